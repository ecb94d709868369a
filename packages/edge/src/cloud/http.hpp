#pragma once
// The one HTTP client of the agent: a thin wrapper over a libcurl easy handle.
//
// Usage (uploader, heartbeat, doctor, ONVIF client):
//
//   HttpClient client;                       // one per task; keeps connections for reuse
//   HttpRequest req;
//   req.method = HttpMethod::Post;
//   req.url = base + "/ingest/heartbeat";
//   req.headers = {{"X-Device-Id", id}, {"Authorization", "Bearer " + token},
//                  {"Content-Type", "application/json"}};   // sent in this order
//   req.body = payload_text;                 // or FileBody::open(path, ec) to stream a file
//   req.timeout = std::chrono::seconds(10);  // whole exchange, connecting included
//   req.read_body_otherwise = true;          // keep (up to 64 KiB of) a non-2xx body
//
//   HttpResult r = co_await async_perform(client, std::move(req));  // on the blocking pool
//   if (!r.ok()) log(r.error().text);        // "error sending request for url (...): ..."
//   else if (r.response().is_success()) ...  // status from the final head only
//   else http_status_text(r.response().status)   // "404 Not Found"
//
// `client.perform(req)` is the same exchange, blocking the calling thread.
//
// What the wrapper guarantees whatever the caller sets: only http and https URLs
// (checked before anything is sent, never a guessed scheme); header names must
// be tokens and values free of control characters, or nothing is sent;
// Content-Type is always sent with a body; "Expect: 100-continue" is never
// sent; POSTs never follow redirects; TLS peers and host names are always
// verified; no verbose output, so the bearer token never reaches a log.
// Error texts carry the URL through redact_url.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace ombrix {

namespace platform {
class FileReader;
}

// Initialises libcurl once for the process; call it before any thread starts.
// HttpClient calls it too, so forgetting it is harmless with this libcurl.
void http_global_init();

enum class HttpMethod { Get, Post };

// A file body: streamed from an open file whose size was fixed when it was
// opened; never more than that many bytes are sent.
struct FileBody {
  std::shared_ptr<const platform::FileReader> file;
  std::uint64_t size = 0;

  // Opens `path` for reading without blocking; a folder, a FIFO, a device or an
  // unreadable file sets `ec`.
  static std::optional<FileBody> open(const std::filesystem::path& path, std::error_code& ec);
};

// none | bytes | a streamed file
using HttpBody = std::variant<std::monostate, std::string, FileBody>;

enum class HttpProxy {
  FromEnvironment,  // http_proxy, https_proxy, all_proxy, no_proxy
  None,             // the local network only (ONVIF cameras)
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  // Sent in this order, names and values exactly as given.
  std::vector<std::pair<std::string, std::string>> headers;
  HttpBody body;
  // Bounds the whole exchange, connecting and any body reading included;
  // zero: no bound on the whole (see stall_timeout).
  std::chrono::milliseconds timeout{30'000};
  // Set: connecting may take this long, and the exchange is cut once the
  // peer has taken no byte and sent none for this long. A slow uplink then
  // still delivers a large file; a peer that never answers is cut all the same.
  std::optional<std::chrono::milliseconds> stall_timeout;
  // Whether the final response's body is read (2xx / any other status).
  bool read_body_on_2xx = false;
  bool read_body_otherwise = false;
  // A 2xx ends at its head: not even a small unread body is drained (the
  // connection is then not kept).
  bool end_at_2xx_head = false;
  // Redirects followed for GET; a POST never follows one.
  int max_redirects = 0;
  HttpProxy proxy = HttpProxy::FromEnvironment;
  // Bytes of body kept whatever the status; 0 keeps the caps below.
  std::size_t max_body_bytes = 0;
};

// Kept from a non-2xx body (it ends up in log lines and park reasons).
inline constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;
// Kept from a 2xx body (SOAP replies).
inline constexpr std::size_t kMaxSuccessBodyBytes = 4 * 1024 * 1024;

struct HttpResponse {
  int status = 0;            // of the final response head
  std::string content_type;  // of the final response head; empty when absent
  // The body as received; nullopt when it was not asked for or could not be
  // read (time-out, reset, cancellation while reading).
  std::optional<std::string> body;
  // The body went past the cap and was cut there.
  bool body_truncated = false;

  bool is_success() const { return status >= 200 && status <= 299; }
};

enum class HttpErrorKind {
  Builder,   // the request could not be set up (URL, header, body file)
  Request,   // connecting, name look-up, TLS, sending or the exchange failed
  Redirect,  // following a redirect failed
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Request;
  // One line: what failed, " for url (URL)" when the URL is known, ": " cause.
  std::string text;
  bool timed_out = false;
};

class HttpResult {
 public:
  HttpResult(HttpResponse response) : value_(std::move(response)) {}
  HttpResult(HttpError error) : value_(std::move(error)) {}

  bool ok() const { return value_.index() == 0; }
  const HttpResponse& response() const { return std::get<0>(value_); }
  HttpResponse& response() { return std::get<0>(value_); }
  const HttpError& error() const { return std::get<1>(value_); }

 private:
  std::variant<HttpResponse, HttpError> value_;
};

struct HttpClientOptions {
  // Tests only: trust this CA bundle instead of the system's. Never read from
  // configuration or environment.
  std::optional<std::filesystem::path> test_ca_file;
};

// Raised to stop a transfer; checked at least once a second while it runs.
using HttpCancelFlag = std::shared_ptr<std::atomic<bool>>;

// Copies share one handle; transfers through it run one at a time (a second
// one waits for the first to end).
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  // Either flag raised stops the transfer (`stop`: the runtime's).
  HttpResult perform(const HttpRequest& request, const HttpCancelFlag& cancel = nullptr,
                     const HttpCancelFlag& stop = nullptr) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Runs the exchange on the runtime's blocking pool and resumes on the calling
// coroutine's executor. When the awaiting coroutine is cancelled it resumes at
// once with boost::asio::error::operation_aborted (thrown); the transfer owns
// its own state, is told to stop and ends within about a second.
boost::asio::awaitable<HttpResult> async_perform(HttpClient client, HttpRequest request);

// "404 Not Found" from a fixed table of standard reason phrases; the number and
// "<unknown status code>" for a code the table lacks.
std::string http_status_text(int status);

// The body as UTF-8 text: the charset parameter of `content_type` by the WHATWG
// label table (UTF-8 when none or unknown); a byte-order mark overrides it;
// malformed input becomes U+FFFD. Never fails.
std::string decode_body_text(std::string_view bytes, std::string_view content_type);

// Whether `value` may be sent as a header value (no control character but tab).
bool http_header_value_ok(std::string_view value);

// The charset label of a Content-Type value, when it has one.
std::optional<std::string> content_type_charset(std::string_view content_type);

}  // namespace ombrix
