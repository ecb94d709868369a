/*
 * Builds the environment given to children, formats statuses and results for failure messages, and
 * runs a command to its end through Process::finish.
 */
#include "support/proc.hpp"

#include <string>

namespace ombrix::testing {

namespace fs = std::filesystem;

// ---- Environment ----------------------------------------------------------

Environment Environment::for_tests() {
  // Starts from the test's own variables. Proxy settings are removed, and so are OMBRIX_LOG and
  // OMBRIX_WORKER_THREADS, so the test process's values of these never reach the child.
  Environment env = inherited();
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                           "OMBRIX_LOG", "OMBRIX_WORKER_THREADS"}) {
    env.unset(name);
  }
  env.set("no_proxy", "127.0.0.1,localhost").set("NO_PROXY", "127.0.0.1,localhost").set("NO_COLOR", "1");
  return env;
}

Environment& Environment::set(const std::string& name, const std::string& value) {
  vars_[name] = value;
  return *this;
}

Environment& Environment::unset(const std::string& name) {
  vars_.erase(name);
  return *this;
}

std::optional<std::string> Environment::get(const std::string& name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Environment::entries() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  // The map keeps names sorted and unique, so entries come out in name order with one entry per
  // name.
  for (const auto& [name, value] : vars_) out.push_back(name + "=" + value);
  return out;
}

// ---- printing -------------------------------------------------------------

std::ostream& operator<<(std::ostream& os, const ExitStatus& status) {
  // A nonzero signal takes precedence over the code.
  if (status.signal != 0) return os << "killed by signal " << status.signal << " (" << signal_name(status.signal) << ")";
  return os << "exit code " << status.code;
}

std::ostream& operator<<(std::ostream& os, const Result& result) {
  os << result.status;
  if (result.timed_out) os << " after the time limit";
  return os << "\n--- stdout ---\n" << result.out << "\n--- stderr ---\n" << result.err << "\n--------------";
}

Result run(Command command, std::chrono::milliseconds limit) {
  // p is destroyed on return, after finish has reaped the child and joined the reader.
  Process p(std::move(command));
  return p.finish(limit);
}

Result run_ombrix(std::vector<std::string> args, std::chrono::milliseconds limit) {
  // Command's defaults supply the built binary and the test environment.
  Command c;
  c.args = std::move(args);
  return run(std::move(c), limit);
}

}  // namespace ombrix::testing
