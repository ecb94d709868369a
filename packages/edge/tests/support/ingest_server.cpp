/*
 * Runs ingest_server.py under python3 as a child process and drives it over its standard streams.
 * The constructor learns the port from a "READY port=" line on the child's stdout. Each command
 * writes one numbered line to stdin and waits for the matching ACK or ERROR on stdout; fail and
 * recover are built on it. Requests are read back from requests.jsonl in the server's folder. stop
 * sends SIGTERM, then SIGKILL, and the destructor calls it and swallows any exception.
 */
#include "support/ingest_server.hpp"
#include "support/paths.hpp"

#include <algorithm>
#include <csignal>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ombrix::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Lengths must match first; then each byte is compared after tolower on its unsigned value, so
// "Content-Type" equals "content-type" but not "content-types".
bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// at() throws on any missing key, so every line must carry all of them. A null content_length or
// status leaves the optional empty, and a null stored leaves the path empty. Otherwise stored is
// joined onto dir, so it comes out absolute. Each header is a two-element array: name, then value.
IngestRequest from_json(const nlohmann::json& j, const fs::path& dir) {
  IngestRequest r;
  r.number = j.at("n").get<std::uint64_t>();
  r.time = j.at("time").get<double>();
  r.method = j.at("method").get<std::string>();
  r.path = j.at("path").get<std::string>();
  r.kind = j.at("kind").get<std::string>();
  for (const auto& h : j.at("headers")) r.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
  if (!j.at("content_length").is_null()) r.content_length = j.at("content_length").get<std::uint64_t>();
  r.received = j.at("received").get<std::uint64_t>();
  r.sha256 = j.at("sha256").get<std::string>();
  if (!j.at("status").is_null()) r.status = j.at("status").get<int>();
  r.outcome = j.at("outcome").get<std::string>();
  r.problem = j.at("problem").get<std::string>();
  if (!j.at("stored").is_null()) r.stored = dir / j.at("stored").get<std::string>();
  return r;
}

}  // namespace

const std::string* IngestRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals_ascii(k, name)) return &v;
  }
  return nullptr;
}

IngestServer::IngestServer(IngestServerOptions options) : options_(std::move(options)) {
  // With no folder given, the server owns a temporary one, which goes when own_dir_ is destroyed.
  if (options_.dir.empty()) {
    own_dir_ = std::make_unique<TempDir>("ombrix-ingest");
    dir_ = own_dir_->path();
  } else {
    dir_ = options_.dir;
  }
  Command cmd;
  cmd.program = "/usr/bin/python3";
  cmd.args = {support_dir() + "/ingest_server.py",
              "--port", std::to_string(options_.port),
              "--dir", dir_.string(),
              "--device-id", options_.device_id,
              "--token", options_.token,
              "--terminal-id", options_.terminal_id,
              "--base", options_.base,
              "--quiet"};
  // --rcvbuf is passed only when positive, so 0 leaves the system's buffer size.
  if (options_.receive_buffer > 0) {
    cmd.args.push_back("--rcvbuf");
    cmd.args.push_back(std::to_string(options_.receive_buffer));
  }
  // stdin stays open because command() sends its lines over it.
  cmd.keep_stdin_open = true;
  process_ = std::make_unique<Process>(std::move(cmd));
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = process_->out();
    auto pos = out.find("READY port=");
    // Reading the port only once a line feed follows the marker keeps a half-written number from
    // being parsed. 11 is the length of "READY port=": "READY port=41237\n" gives 41237, since
    // stoi stops at the line feed.
    if (pos != std::string::npos && out.find('\n', pos) != std::string::npos) {
      port_ = static_cast<std::uint16_t>(std::stoi(out.substr(pos + 11)));
      return;
    }
    // wait returns true once the child has exited, so a crash at startup ends the loop instead of
    // waiting out the 15 s.
    if (process_->wait(20ms)) break;
  }
  // Only a timeout or an exit reaches here, and the child's stderr goes into the exception.
  std::string err = process_->err();
  process_.reset();
  throw std::runtime_error("the ingest server did not start: " + err);
}

IngestServer::~IngestServer() {
  try {
    stop();
  } catch (...) {
  }
}

std::string IngestServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void IngestServer::command(const std::string& line) {
  if (!process_) throw std::logic_error("the ingest server is stopped");
  // out holds all output so far, including earlier acknowledgements, so each command gets its own
  // number. The trailing space in the pattern keeps "ACK 1 " from matching "ACK 12 ".
  ++commands_;
  process_->write_stdin(line + "\n");
  const std::string ack = fmt::format("ACK {} ", commands_);
  const std::string error = fmt::format("ERROR {} ", commands_);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = process_->out();
    if (out.find(ack) != std::string::npos) return;
    if (out.find(error) != std::string::npos) throw std::runtime_error("ingest server refused: " + line);
    std::this_thread::sleep_for(5ms);
  }
  throw std::runtime_error("ingest server did not take: " + line + "\n" + process_->err());
}

void IngestServer::fail(IngestFailure how, int status, std::optional<std::chrono::milliseconds> for_how_long) {
  std::string line = "fail ";
  switch (how) {
    case IngestFailure::Status: line += "status " + std::to_string(status); break;
    case IngestFailure::Stall: line += "stall"; break;
    case IngestFailure::Reset: line += "reset"; break;
    case IngestFailure::Down: line += "down"; break;
    // Slow reuses `status` as the rate in bytes a second.
    case IngestFailure::Slow: line += "slow " + std::to_string(status); break;
  }
  // The duration is sent in seconds with three decimals: 1500 ms becomes " 1.500".
  if (for_how_long) line += fmt::format(" {:.3f}", static_cast<double>(for_how_long->count()) / 1000.0);
  command(line);
}

void IngestServer::recover() { command("ok"); }

std::vector<IngestRequest> IngestServer::requests() const {
  std::vector<IngestRequest> out;
  std::string text = read_file(dir_ / "requests.jsonl");
  std::istringstream in(text);
  std::string line;
  // A line is written whole; one without its line feed is still being written.
  while (std::getline(in, line)) {
    // getline sets eof only when the last line had no line feed, so that partial line is skipped.
    // A file ending in "\n" ends on the next, failing getline instead.
    if (in.eof()) break;
    if (line.empty()) continue;
    out.push_back(from_json(nlohmann::json::parse(line), dir_));
  }
  return out;
}

std::vector<IngestRequest> IngestServer::stored(std::string_view kind) const {
  std::vector<IngestRequest> out;
  // Each call reads the file afresh through requests().
  for (auto& r : requests()) {
    if (r.kind == kind && r.outcome == "stored") out.push_back(std::move(r));
  }
  return out;
}

void IngestServer::stop() {
  // A second stop, or the destructor after stop, does nothing because process_ has been reset.
  if (!process_) return;
  process_->signal(SIGTERM);
  if (!process_->wait(5s)) process_->signal(SIGKILL);
  process_->wait(5s);
  process_.reset();
}

}  // namespace ombrix::testing
