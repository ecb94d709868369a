/*
 * Wraps libcurl's easy interface as a blocking HTTP client that runs one GET or POST at a time per
 * client. perform checks the URL scheme, the headers and the body kind first. Then, under the
 * client's mutex, it creates the single reusable handle on first use, configures it from scratch
 * through configure, and runs the transfer. The header, write, read, seek and progress callbacks
 * share one Transfer that records the final response head, the capped body, the file-read state,
 * cancellation and stalls. Afterwards a seen final status becomes an HttpResponse; otherwise the
 * Transfer's flags and libcurl's code become an HttpError whose URL goes through
 * redact_url_and_query.
 */
#include "cloud/http.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/redact.hpp"
#include "base/text.hpp"
#include "platform/file_reader.hpp"
#include "platform/proxy.hpp"
#include "platform/socket_queue.hpp"

namespace ombrix {

void http_global_init() {
  static std::once_flag once;
  // call_once makes curl_global_init run once per process even when clients are built on several
  // threads; its return code is not checked.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The size is taken once, at open. It is later announced as the POST length, and on_read flags a
// file that has since shrunk.
std::optional<FileBody> FileBody::open(const std::filesystem::path& path, std::error_code& ec) {
  std::shared_ptr<const platform::FileReader> file = platform::FileReader::open(path, ec);
  if (!file) return std::nullopt;
  FileBody body;
  body.size = file->size();
  body.file = std::move(file);
  return body;
}

// Held through a shared_ptr, so the handle and its mutex live as long as their last owner.
struct HttpClient::Impl {
  std::mutex busy;  // one transfer at a time on the handle
  CURL* handle = nullptr;
  // The connection socket opened last and not yet closed: the one a transfer
  // uses (libcurl names it only after the transfer). Touched under `busy`
  // or in the handle's cleanup.
  std::intptr_t socket = -1;
  HttpClientOptions options;

  // The handle is created lazily in perform, so it may still be null here.
  ~Impl() {
    if (handle) curl_easy_cleanup(handle);
  }
};

// Rejects every control byte except tab, and also DEL. For example, "a\r\nX: y" fails, so a value
// cannot end its header line early.
bool http_header_value_ok(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

namespace {

constexpr long kUploadBufferBytes = 512 * 1024;

// Token characters of an HTTP field name. `c | 0x20` folds ASCII capitals to lower case. The `c !=
// 0` test is needed because strchr also matches the string's terminating NUL.
bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_tchar(static_cast<unsigned char>(c));
  });
}

bool valid_header_value(std::string_view value) { return http_header_value_ok(value); }

// Trailing CR and LF are stripped as well, because libcurl hands header lines over with their
// CRLF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Produces text such as "error sending request for url (<redacted url>): <cause>". timed_out
// starts false and perform sets it.
HttpError make_error(HttpErrorKind kind, std::optional<std::string_view> url, std::string_view cause) {
  std::string text;
  switch (kind) {
    case HttpErrorKind::Builder: text = "builder error"; break;
    case HttpErrorKind::Request: text = "error sending request"; break;
    case HttpErrorKind::Redirect: text = "error following redirect"; break;
  }
  if (url) {
    text += " for url (";
    // A query value of the URL may be a key, as a password may be.
    text += redact_url_and_query(*url).view();
    text += ")";
  }
  if (!cause.empty()) {
    text += ": ";
    text += cause;
  }
  return HttpError{kind, std::move(text), false};
}

// Only http and https, parsed the way libcurl will parse it, no scheme guessing.
std::optional<std::string> check_url(const std::string& url) {
  // Returns the problem text, or nullopt for an acceptable URL. Every path that allocated the
  // CURLU handle frees it.
  CURLU* u = curl_url();
  if (!u) return "out of memory";
  std::optional<std::string> problem;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    problem = curl_url_strerror(rc);
  } else {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme ||
        (std::strcmp(scheme, "http") != 0 && std::strcmp(scheme, "https") != 0)) {
      problem = "URL scheme is not allowed";
    }
    curl_free(scheme);
  }
  curl_url_cleanup(u);
  return problem;
}

// Everything one transfer touches, alive until the transfer has ended.
struct Transfer {
  // Holds a reference to the request, so the request must outlive the Transfer; perform keeps both
  // on its own stack.
  Transfer(const HttpRequest& r, CURL* h, HttpCancelFlag c, HttpCancelFlag s)
      : request(r), handle(h), cancel(std::move(c)), stop(std::move(s)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  const HttpRequest& request;
  CURL* handle = nullptr;
  HttpCancelFlag cancel;
  HttpCancelFlag stop;
  // Read by on_progress to find the socket whose send queue it measures.
  const std::intptr_t* socket = nullptr;  // HttpClient::Impl::socket
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* header_list = nullptr;

  // response heads
  std::string head_content_type;
  bool head_has_location = false;
  std::optional<std::uint64_t> head_content_length;
  // Set once, when the deciding head arrives. Header lines after that are trailers and are
  // ignored.
  bool final_seen = false;
  int final_status = 0;
  std::string final_content_type;
  bool want_body = false;
  bool body_started = false;
  std::string body;
  bool truncated = false;
  // Marks aborts made deliberately by a callback, so perform still hands back a truncated body.
  bool stopped_on_purpose = false;

  // stall watch: the most bytes the peer had taken, and since when
  curl_off_t moved = 0;
  // Starts at construction, so a transfer that never moves is judged stalled after stall_timeout.
  std::chrono::steady_clock::time_point moved_at = std::chrono::steady_clock::now();
  bool stalled = false;

  // request body
  std::uint64_t file_offset = 0;
  std::error_code file_error;
  bool file_short = false;

  ~Transfer() { curl_slist_free_all(header_list); }

  bool cancelled() const {
    // Relaxed loads are enough: this is only a yes/no poll repeated on every progress call.
    return (cancel && cancel->load(std::memory_order_relaxed)) || (stop && stop->load(std::memory_order_relaxed));
  }

  bool follows_redirects() const {
    // POST never follows a redirect, so a 3xx answer to a POST is always final.
    return request.method == HttpMethod::Get && request.max_redirects > 0;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (t->final_seen) return n;  // trailers
  // Each status line begins a new head, so the Content-Type, Location and length of an interim or
  // redirect head cannot carry over to the final one.
  if (line.starts_with("HTTP/")) {
    t->head_content_type.clear();
    t->head_has_location = false;
    t->head_content_length.reset();
    return n;
  }
  if (trim(line).empty()) {
    // End of a head. Only a final one decides the outcome: 1xx heads and proxy
    // CONNECT answers give a response code below 200, and a redirect that
    // libcurl is about to follow is not final either.
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return n;
    // 304 is excluded because it is a cache answer, not a redirect.
    const bool redirect = code >= 300 && code <= 399 && code != 304;  // libcurl's rule
    if (redirect && t->head_has_location && t->follows_redirects()) return n;
    t->final_seen = true;
    t->final_status = static_cast<int>(code);
    t->final_content_type = t->head_content_type;
    const bool success = code >= 200 && code <= 299;
    // Whether the body is kept depends on whether the status is a success.
    t->want_body = success ? t->request.read_body_on_2xx : t->request.read_body_otherwise;
    if (!t->want_body) {
      // A small declared body is drained so that the connection can be kept;
      // anything else would only hold the caller until the time-out. Where the
      // caller says so, a 2xx head is the whole answer: a body that is declared
      // but never sent must not hold it either.
      const bool none = code == 204 || code == 304 || (t->head_content_length && *t->head_content_length == 0);
      const bool drain = !(success && t->request.end_at_2xx_head);
      const bool small = none || (drain && t->head_content_length && *t->head_content_length <= kMaxErrorBodyBytes);
      // Example: a 200 with end_at_2xx_head and Content-Length 500 gives none false, drain false
      // and small false, so the transfer stops here. perform still returns the status, because
      // final_seen is already set.
      if (!small) {
        t->stopped_on_purpose = true;
        // Returning fewer bytes than received makes libcurl abort with a write error;
        // stopped_on_purpose tells perform this was intended.
        return 0;
      }
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = trim(line.substr(0, colon));
  std::string_view value = trim(line.substr(colon + 1));
  if (text::ascii_iequals(name, "content-type")) {
    t->head_content_type = std::string(value);
  } else if (text::ascii_iequals(name, "location")) {
    t->head_has_location = true;
  } else if (text::ascii_iequals(name, "content-length")) {
    std::uint64_t v = 0;
    // At most 19 digits, so the value always fits in uint64 (nine followed by eighteen nines is
    // under 2^64). A malformed length leaves the length unknown, so that head never counts as
    // small.
    bool ok = !value.empty() && value.size() <= 19;
    for (char c : value) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (ok) t->head_content_length = v;
  }
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Bytes that arrive before the final head, or that are not wanted, are accepted and dropped so
  // that the connection is drained.
  if (!t->final_seen || !t->want_body) return n;  // drained
  t->body_started = true;
  // An explicit max_body_bytes wins. Otherwise the cap depends on the status class.
  const std::size_t cap = t->request.max_body_bytes > 0                   ? t->request.max_body_bytes
                          : t->final_status >= 200 && t->final_status <= 299 ? kMaxSuccessBodyBytes
                                                                             : kMaxErrorBodyBytes;
  // The body never exceeds cap. Example: cap 1000, body 900 and a 300-byte chunk append 100 bytes,
  // set truncated and abort.
  const std::size_t room = cap - t->body.size();
  if (n > room) {
    t->body.append(data, room);
    t->truncated = true;
    t->stopped_on_purpose = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body.append(data, n);
  return n;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Registered only for a FileBody request, so std::get cannot throw here.
  const auto& file = std::get<FileBody>(t->request.body);
  // `left` is measured against the size taken at open. Returning 0 once it reaches 0 tells libcurl
  // the body is complete.
  const std::uint64_t left = file.size - t->file_offset;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * count));
  if (want == 0) return 0;
  std::size_t got = file.file->read_at(t->file_offset, buffer, want, t->file_error);
  // Any read error aborts the upload; perform reports file_error as the cause.
  if (t->file_error) return CURL_READFUNC_ABORT;
  if (got == 0) {
    // The file shrank below the size announced in Content-Length.
    t->file_short = true;
    return CURL_READFUNC_ABORT;
  }
  t->file_offset += got;
  return got;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  const auto& file = std::get<FileBody>(t->request.body);
  // Only absolute seeks within [0, size] are honoured. libcurl uses them to rewind a body it has
  // to send again.
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > file.size)
    return CURL_SEEKFUNC_CANTSEEK;
  t->file_offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Progress is what the peer took: bytes received, and bytes sent less those
// the system still holds unacknowledged (a send buffer swallows megabytes at
// once and a slow link then carries them for minutes).
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero return makes libcurl end with CURLE_ABORTED_BY_CALLBACK. perform tells cancellation
  // and stall apart by the flags.
  if (t->cancelled()) return 1;
  if (!t->request.stall_timeout) return 0;
  curl_off_t taken = dlnow + ulnow;
  if (*t->socket >= 0) {
    if (auto queued = platform::unacknowledged_bytes(*t->socket)) {
      // The subtraction is capped at ulnow. Example: dlnow 0, ulnow 4 MB with 3 MB still queued
      // gives taken 1 MB.
      taken -= std::min(static_cast<curl_off_t>(*queued), ulnow);
    }
  }
  const auto now = std::chrono::steady_clock::now();
  // Only a new maximum counts as progress and restarts the clock, so a shrinking figure never
  // resets it.
  if (taken > t->moved) {
    t->moved = taken;
    t->moved_at = now;
    return 0;
  }
  if (now - t->moved_at < *t->request.stall_timeout) return 0;
  t->stalled = true;
  return 1;
}

// Returns the first bad header found, in request order.
std::optional<std::string> header_problem(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name)) return "invalid HTTP header name";
    if (!valid_header_value(value)) return "invalid HTTP header value for " + name;
  }
  return std::nullopt;
}

bool has_header(const HttpRequest& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const auto& h) { return text::ascii_iequals(h.first, name); });
}

// Only the main connection socket is recorded, not sockets opened for other purposes.
int on_socket_open(void* user, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) *static_cast<std::intptr_t*>(user) = static_cast<std::intptr_t>(socket);
  return CURL_SOCKOPT_OK;
}

int on_socket_close(void* user, curl_socket_t socket) {
  auto* last = static_cast<std::intptr_t*>(user);
  if (*last == static_cast<std::intptr_t>(socket)) *last = -1;
  // Installing a close callback replaces libcurl's own close, so the socket must actually be
  // closed here. The recorded value is cleared first when it names this socket.
  return platform::close_socket(static_cast<std::intptr_t>(socket));
}

// Sets every option from scratch: the handle keeps only its connections, DNS
// and TLS session caches from earlier transfers.
bool configure(CURL* h, Transfer& t, const HttpClientOptions& options, std::intptr_t* socket) {
  const HttpRequest& r = t.request;
  // Clears every option from the previous request, so nothing set for an earlier request leaks
  // into this one.
  curl_easy_reset(h);
  bool ok = true;
  // After the first failed setopt, `ok` stays false and the remaining calls are skipped by
  // short-circuiting.
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK; };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, t.errbuf);
  set(CURLOPT_URL, r.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (options.test_ca_file) set(CURLOPT_CAINFO, text::utf8_of(*options.test_ca_file).c_str());
  // Unset: libcurl reads the proxy variables; "": no proxy at all.
  if (r.proxy == HttpProxy::None) {
    set(CURLOPT_PROXY, "");
  } else if (auto proxy = platform::system_proxy_for(r.url)) {
    set(CURLOPT_PROXY, proxy->c_str());
  }
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // 0 lets libcurl wait as long as the transfer moves.
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(0, r.timeout.count())));
  // The stall itself is judged in on_progress.
  if (r.stall_timeout) {
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, r.stall_timeout->count())));
  }
  set(CURLOPT_VERBOSE, 0L);
  // Must agree with follows_redirects, which on_header uses to decide whether a 3xx head is final.
  if (t.follows_redirects()) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, static_cast<long>(r.max_redirects));
  } else {
    set(CURLOPT_FOLLOWLOCATION, 0L);
  }

  for (const auto& [name, value] : r.headers) {
    // "Name:" would tell libcurl to drop the header; "Name;" sends it empty.
    std::string line = trim(value).empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(t.header_list, line.c_str());
    if (!next) return false;
    t.header_list = next;
  }
  // A POST without its own Content-Type is sent as application/octet-stream.
  if (r.method == HttpMethod::Post && !has_header(r, "content-type")) {
    curl_slist* next = curl_slist_append(t.header_list, "Content-Type: application/octet-stream");
    if (!next) return false;
    t.header_list = next;
  }
  // An empty "Expect:" stops libcurl from adding Expect: 100-continue, so the body goes out
  // without waiting for an interim answer.
  curl_slist* next = curl_slist_append(t.header_list, "Expect:");
  if (!next) return false;
  t.header_list = next;
  set(CURLOPT_HTTPHEADER, t.header_list);

  if (r.method == HttpMethod::Post) {
    set(CURLOPT_POST, 1L);
    // POSTFIELDS points into the request's own string, which stays alive for the whole transfer
    // because the request outlives the Transfer.
    if (const auto* bytes = std::get_if<std::string>(&r.body)) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
      set(CURLOPT_POSTFIELDS, bytes->data());
    } else if (const auto* file = std::get_if<FileBody>(&r.body)) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(file->size));
      set(CURLOPT_READFUNCTION, &on_read);
      set(CURLOPT_READDATA, &t);
      set(CURLOPT_SEEKFUNCTION, &on_seek);
      set(CURLOPT_SEEKDATA, &t);
      set(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
    } else {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      set(CURLOPT_POSTFIELDS, "");
    }
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }

  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, &on_write);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(CURLOPT_XFERINFODATA, &t);
  set(CURLOPT_SOCKOPTFUNCTION, &on_socket_open);
  set(CURLOPT_SOCKOPTDATA, socket);
  set(CURLOPT_CLOSESOCKETFUNCTION, &on_socket_close);
  set(CURLOPT_CLOSESOCKETDATA, socket);
  // False if any option could not be set; perform then reports a builder error.
  return ok;
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_shared<Impl>()) {
  // Global libcurl initialisation comes before any handle is created.
  http_global_init();
  impl_->options = std::move(options);
}

HttpResult HttpClient::perform(const HttpRequest& request, const HttpCancelFlag& cancel,
                               const HttpCancelFlag& stop) const {
  if (auto problem = check_url(request.url)) {
    // A URL that does not parse is not shown: its password could not be masked.
    bool parsed = problem->find("scheme is not allowed") != std::string::npos;
    return make_error(HttpErrorKind::Builder, parsed ? std::optional<std::string_view>(request.url) : std::nullopt,
                      *problem);
  }
  if (auto problem = header_problem(request)) {
    return make_error(HttpErrorKind::Builder, request.url, *problem);
  }
  // Index 0 of the body variant means no body; a GET with anything else is refused.
  if (request.method == HttpMethod::Get && request.body.index() != 0) {
    return make_error(HttpErrorKind::Builder, request.url, "a GET request carries no body");
  }
  if (const auto* file = std::get_if<FileBody>(&request.body); file && !file->file) {
    return make_error(HttpErrorKind::Builder, request.url, "the body file is not open");
  }

  // Held for the whole blocking transfer, so other callers on the same client wait until it ends.
  std::lock_guard lock(impl_->busy);
  if (!impl_->handle) {
    impl_->handle = curl_easy_init();
    if (!impl_->handle) return make_error(HttpErrorKind::Builder, request.url, "cannot create a transfer handle");
  }
  Transfer t(request, impl_->handle, cancel, stop);
  t.socket = &impl_->socket;
  if (!configure(impl_->handle, t, impl_->options, &impl_->socket)) {
    return make_error(HttpErrorKind::Builder, request.url, "cannot set up the transfer");
  }
  CURLcode rc = curl_easy_perform(impl_->handle);

  // Once a final head is seen, its status is returned even if libcurl then failed or was stopped.
  // The body is kept only if it was wanted and the transfer either completed or was stopped on
  // purpose; a body cut short by a network error is dropped.
  if (t.final_seen && t.final_status > 0) {
    HttpResponse response;
    response.status = t.final_status;
    response.content_type = std::move(t.final_content_type);
    if (t.want_body && (rc == CURLE_OK || t.stopped_on_purpose)) {
      response.body = std::move(t.body);
      response.body_truncated = t.truncated;
    }
    return response;
  }

  // After redirects the error names the URL where the transfer ended, not the one requested.
  long redirects = 0;
  curl_easy_getinfo(impl_->handle, CURLINFO_REDIRECT_COUNT, &redirects);
  std::string url = request.url;
  if (redirects > 0) {
    char* effective = nullptr;
    if (curl_easy_getinfo(impl_->handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
      url = effective;
  }
  HttpErrorKind kind = HttpErrorKind::Request;
  // A malformed or unsupported URL counts as a redirect error only when it came from a followed
  // redirect.
  if (rc == CURLE_TOO_MANY_REDIRECTS ||
      (redirects > 0 && (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL)))
    kind = HttpErrorKind::Redirect;

  std::string cause;
  // File problems are checked first because they also end the transfer with an abort code, which
  // would otherwise hide their cause.
  if (t.file_error) {
    cause = "cannot read the body file: " + t.file_error.message();
  } else if (t.file_short) {
    cause = "the body file is shorter than when it was opened";
  } else if (rc == CURLE_ABORTED_BY_CALLBACK && t.cancelled()) {
    cause = "the transfer was cancelled";
  } else if (rc == CURLE_ABORTED_BY_CALLBACK && t.stalled) {
    cause = fmt::format("no progress for {} ms", request.stall_timeout->count());
  } else if (t.errbuf[0] != '\0') {
    cause = t.errbuf;
  } else if (rc == CURLE_OK) {
    cause = "no HTTP response";
  } else {
    cause = curl_easy_strerror(rc);
  }
  HttpError error = make_error(kind, url, cause);
  // Both libcurl's overall time-out and a detected stall count as timed out.
  error.timed_out = rc == CURLE_OPERATION_TIMEDOUT || t.stalled;
  return error;
}

}  // namespace ombrix
