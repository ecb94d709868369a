/*
 * Runs the RTSP test server as a python3 child and takes the port it reports on stdout; stop,
 * freeze and thaw control it with signals. The constructor waits up to 15 s for a complete READY
 * line. If the server exits first or never reports, it throws with the server's stderr.
 */
#include "support/paths.hpp"
#include "support/rtsp_server.hpp"

#include <csignal>
#include <stdexcept>
#include <thread>

namespace ombrix::testing {

RtspServer::RtspServer(RtspServerOptions options) : options_(std::move(options)) {
  Command cmd;
  cmd.program = "/usr/bin/python3";
  cmd.args = {support_dir() + "/rtsp_server.py", "--port", std::to_string(options_.port),
              "--fps", std::to_string(options_.fps)};
  if (options_.user) {
    cmd.args.insert(cmd.args.end(), {"--user", *options_.user, "--password", options_.password.value_or(""),
                                     "--auth", options_.digest ? "digest" : "basic"});
  }
  // Stdin stays open until the Process is destroyed.
  cmd.keep_stdin_open = true;
  process_ = std::make_unique<Process>(std::move(cmd));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = process_->out();
    auto pos = out.find("READY port=");
    // The newline must also be present, so a port that is still being written is never read in
    // part; for example, "READY port=8554\n" gives 8554, offset 11 being the length of "READY
    // port=".
    if (pos != std::string::npos && out.find('\n', pos) != std::string::npos) {
      port_ = std::stoi(out.substr(pos + 11));
      return;
    }
    // A child that has exited will print nothing more, so the loop gives up at once; the 20 ms
    // wait also paces the polling.
    if (process_->wait(std::chrono::milliseconds(20))) break;
  }
  std::string err = process_->err();
  // Destroying the Process kills the server's group before the throw.
  process_.reset();
  throw std::runtime_error("the RTSP test server did not start: " + err);
}

RtspServer::~RtspServer() {
  try {
    stop();
  } catch (...) {
  }
}

std::string RtspServer::url(const std::string& path, const std::string& credentials) const {
  std::string auth = credentials.empty() ? "" : credentials + "@";
  return "rtsp://" + auth + "127.0.0.1:" + std::to_string(port_) + "/" + path;
}

void RtspServer::stop() {
  if (!process_) return;
  // SIGCONT comes first, so a frozen server can act on SIGTERM instead of leaving it pending.
  process_->signal(SIGCONT);
  process_->signal(SIGTERM);
  // The server gets 5 s to end after SIGTERM, then SIGKILL and 5 s more.
  if (!process_->wait(std::chrono::seconds(5))) process_->signal(SIGKILL);
  process_->wait(std::chrono::seconds(5));
  process_.reset();
}

void RtspServer::freeze() { process_->signal(SIGSTOP); }
void RtspServer::thaw() { process_->signal(SIGCONT); }
// -1 once stopped.
int RtspServer::pid() const { return process_ ? process_->pid() : -1; }

std::string fake_ffmpeg_dir() { return support_dir() + "/fake_ffmpeg"; }

}  // namespace ombrix::testing
