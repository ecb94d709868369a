#pragma once
// The local ingest server (ingest_server.py) run as a child process: the
// cloud's four ingest paths on 127.0.0.1, checking the bearer token and the
// agent's headers in order and spelling, storing each delivered body under a
// folder by kind, recording every request, and failing on command.
//
//   IngestServer ingest;                       // port 0: a free one
//   config cloud_url = ingest.url(), device_id/device_token = ingest.options()
//   ingest.fail(IngestFailure::Down);          // connections refused ...
//   ingest.recover();                          // ... until now
//   for (auto& r : ingest.requests()) EXPECT_EQ(r.problem, "");
//
// Bodies that pass are answered 200 and stored as
// <dir>/<kind>/<number>[_<camera>][_<recorded-at>].<mp4|tar|json>. A failed
// check is answered 401 (token or device id) or 400, with `problem` saying why.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_server.hpp"
#include "support/proc.hpp"
#include "support/tempdir.hpp"

namespace ombrix::testing {

struct IngestServerOptions {
  std::string device_id = "dev-ingest-test";
  std::string token = "ingest-test-token-7f3a9c";
  std::string terminal_id = "unknown";  // the X-Terminal-Id uploads must carry
  // What follows the address in cloud_url ("/base?key=K"): the ingest paths are
  // served below its path and with its query only.
  std::string base;
  std::filesystem::path dir;            // empty: a temporary folder, removed with the server
  std::uint16_t port = 0;               // 0: a free one
  int receive_buffer = 0;               // bytes per connection; 0: the system's
};

struct IngestRequest {
  std::uint64_t number = 0;  // 1-based, in arrival order
  double time = 0;           // seconds since the epoch, when the body was in
  std::string method;
  std::string path;
  std::string kind;  // "segments", "frames", "txns", "heartbeat"; empty for other paths
  HeaderList headers;  // in arrival order, spelling kept
  std::optional<std::uint64_t> content_length;
  std::uint64_t received = 0;  // body bytes read
  std::string sha256;          // of the body read
  std::optional<int> status;   // none: stalled, reset or cut short
  // "stored", "refused", "probe" (a GET elsewhere, answered 200), "failed: <status|stall|reset|down>",
  // "short body"
  std::string outcome;
  std::string problem;         // the failed check; empty when the request was right
  std::filesystem::path stored;  // absolute path of the stored body; empty unless stored

  // The first header of that name (case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
};

enum class IngestFailure {
  Status,  // answer `status` to every request
  Stall,   // read each request, never answer
  Reset,   // read each request, then reset the connection
  Down,    // stop listening and drop open connections (connection refused)
  Slow,    // read each body at `status` bytes a second, then serve as usual
};

class IngestServer {
 public:
  explicit IngestServer(IngestServerOptions options = {});
  ~IngestServer();
  IngestServer(const IngestServer&) = delete;
  IngestServer& operator=(const IngestServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"
  const IngestServerOptions& options() const { return options_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path folder(std::string_view kind) const { return dir_ / kind; }

  // Fails every request from now on; `for_how_long` set: comes back by itself
  // after it. Returns once the server has taken the command. `status` is the
  // answer of Status and the rate of Slow.
  void fail(IngestFailure how, int status = 503, std::optional<std::chrono::milliseconds> for_how_long = {});
  void recover();

  // Every request so far, in arrival order.
  std::vector<IngestRequest> requests() const;
  // Those of `kind` that were stored.
  std::vector<IngestRequest> stored(std::string_view kind) const;

  void stop();

 private:
  void command(const std::string& line);

  IngestServerOptions options_;
  std::unique_ptr<TempDir> own_dir_;
  std::filesystem::path dir_;
  std::unique_ptr<Process> process_;
  std::uint16_t port_ = 0;
  int commands_ = 0;
};

}  // namespace ombrix::testing
