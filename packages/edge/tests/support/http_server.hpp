#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 (ephemeral port) that records every
// request exactly as it arrived, a TLS variant with a certificate made by the
// test, and a recording forward proxy. The cloud ingest API and the cameras'
// SOAP services are played by these in tests.
//
//   ScriptedHttpServer server;
//   server.script(Reply::status(404, "no such device"));   // answers in order
//   server.script(Reply::stall());
//   ... client posts to server.url("/ingest/segments") ...
//   auto reqs = server.requests();   // raw head, method, target, body length and SHA-256
//
// Once the script is used up every further request gets the default reply
// (200 with an empty body unless set_default changes it).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrix::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::size_t connection = 0;  // 0-based index of the connection it came on
  std::string head;            // raw bytes up to and including the blank line
  std::string method;
  std::string target;
  HeaderList headers;          // in arrival order, spelling kept
  std::uint64_t body_length = 0;
  std::string body_sha256;     // lower-case hex (empty when hashing is off)
  std::string body;            // the body itself when it is at most 1 MiB
  std::chrono::steady_clock::time_point arrived;  // when the head was complete

  // The first header of that name (case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
  std::vector<std::string> header_names() const;
};

struct Reply {
  enum class Kind {
    Respond,          // head and body
    StallBeforeHead,  // read the request, then answer nothing, forever
    HeadThenStall,    // send the head (Content-Length from `stalled_length`), then nothing
    ResetBeforeHead,  // read the request, then reset the connection (RST)
    CloseAfterRead,   // read the request, then close without answering
    Drip,             // head, then the body one byte per `drip_every`
  };
  Kind kind = Kind::Respond;
  int status = 200;
  HeaderList headers;  // Content-Length is added unless given
  std::string body;
  std::chrono::milliseconds delay{0};  // before the head
  std::chrono::milliseconds drip_every{100};
  std::uint64_t stalled_length = 1000;
  std::optional<std::string> raw;  // exact bytes in place of the built head and body

  static Reply status_of(int status, std::string body = {}, HeaderList headers = {});
  static Reply stall();
  static Reply head_then_stall(int status, HeaderList headers = {});
  static Reply reset();
  static Reply close();
  static Reply drip(int status, std::string body, std::chrono::milliseconds every);
  static Reply redirect(int status, std::string location);
  static Reply raw_bytes(std::string bytes, Kind then = Kind::Respond);
};

// A CA and a server certificate signed by it for IP:127.0.0.1 only (no DNS
// name), written as PEM files into `dir`.
struct TestCertificate {
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;

  static TestCertificate generate(const std::filesystem::path& dir);
};

struct ServerOptions {
  const TestCertificate* tls = nullptr;  // serve HTTPS with this certificate
  bool hash_bodies = true;               // off for throughput sinks
};

class ScriptedHttpServer {
 public:
  explicit ScriptedHttpServer(ServerOptions options = {});
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  void script(Reply reply);
  void set_default(Reply reply);

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" + path (https for the TLS variant).
  std::string url(std::string_view path = "/") const;

  std::vector<RecordedRequest> requests() const;
  std::size_t connections() const;  // accepted so far (TLS: before the handshake)
  std::size_t open_connections() const;  // accepted and not yet ended by either side
  // Bounded wait until `n` requests were recorded.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A forward proxy on 127.0.0.1: absolute-form requests for http and CONNECT
// tunnels for https, each recorded by its request line. Targets other than
// 127.0.0.1 are refused with 403.
class RecordingProxy {
 public:
  RecordingProxy();
  ~RecordingProxy();
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  // Answer CONNECT with 200 and then never pass a byte either way.
  void stall_tunnels(bool stall);

  std::string url() const;  // "http://127.0.0.1:PORT"
  std::vector<std::string> request_lines() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ombrix::testing
