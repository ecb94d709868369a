#pragma once
// A real camera for the tests: GStreamer's RTSP server on 127.0.0.1, serving
// /main and /sub with a live moving test pattern (rtsp_server.py).
#include <memory>
#include <optional>
#include <string>

#include "support/proc.hpp"

namespace ombrix::testing {

struct RtspServerOptions {
  int port = 0;  // 0: a free one
  int fps = 10;
  std::optional<std::string> user;
  std::optional<std::string> password;
  bool digest = false;
};

class RtspServer {
 public:
  // Starts the server and waits for it to listen; throws when it cannot.
  explicit RtspServer(RtspServerOptions options = {});
  ~RtspServer();

  int port() const { return port_; }
  // rtsp://[user:password@]127.0.0.1:PORT/<path>; `credentials` is put in as given.
  std::string url(const std::string& path, const std::string& credentials = "") const;

  void stop();    // SIGTERM, then wait
  void freeze();  // SIGSTOP: the connection stays open, nothing is sent
  void thaw();    // SIGCONT
  int pid() const;

 private:
  RtspServerOptions options_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

// The folder holding the fake `ffmpeg` script, for the front of PATH.
std::string fake_ffmpeg_dir();

}  // namespace ombrix::testing
