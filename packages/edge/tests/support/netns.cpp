/*
 * Wraps iproute2 for tests. Netns adds and deletes named namespaces with `ip netns`, link_veth
 * joins two of them, and exec rewrites a Command to run under `ip netns exec`. InNetns moves the
 * calling thread with setns and moves it back when destroyed. Names carry the test process's pid,
 * so remove_stale can delete those whose process is gone. FakeCamera writes a scenario into its
 * own temporary folder, starts the helper inside a namespace and waits for READY.
 */
#include "support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "support/paths.hpp"
#include "support/wait.hpp"

namespace ombrix::testing {

namespace fs = std::filesystem;

namespace {

// Counts per process, so two namespaces with the same role still get distinct names.
std::atomic<int> g_sequence{0};

Result run_ip(const std::vector<std::string>& args) {
  Command c;
  c.program = ip_program();
  c.args = args;
  return run(std::move(c), std::chrono::seconds(10));
}

std::string joined(const std::vector<std::string>& args) {
  std::ostringstream o;
  for (const auto& a : args) o << " " << a;
  return o.str();
}

void check_ip(const std::vector<std::string>& args) {
  Result r = run_ip(args);
  // Any status other than ExitStatus{0, 0} throws with ip's stderr. joined puts a space before
  // each argument, so the message reads "ip netns add ... failed".
  if (r.status != ExitStatus{0, 0}) throw std::runtime_error("ip" + joined(args) + " failed: " + r.err);
}

// Namespaces left behind by a test process that was killed.
void remove_stale() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/run/netns", ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("ombx-")) continue;
    // atoi stops at the '-' after the pid: "ombx-4312-2-cam" gives 4312. The namespace is deleted
    // only when kill reports ESRCH, so a live process, or one we may not signal (EPERM), keeps its
    // namespaces. A missing /run/netns just yields no entries, through ec.
    int pid = std::atoi(name.c_str() + 5);
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) run_ip({"netns", "del", name});
  }
}

}  // namespace

fs::path ip_program() {
  // The first executable candidate wins; if none is executable, the bare name is returned.
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "ip";
}

bool netns_required() {
  const char* ci = std::getenv("CI");
  // Required only when CI is set and non-empty.
  return ci && *ci;
}

std::string netns_unavailable_reason() {
  // The static is filled on the first call only, so the stale cleanup and the add/delete probe run
  // once per process. An empty string means namespaces can be made.
  static const std::string reason = [] {
    if (geteuid() != 0) return std::string("not root (needs CAP_NET_ADMIN and CAP_SYS_ADMIN)");
    remove_stale();
    std::string probe = "ombx-" + std::to_string(getpid()) + "-probe";
    Result r = run_ip({"netns", "add", probe});
    if (r.status != ExitStatus{0, 0}) return "ip netns add failed: " + r.err;
    run_ip({"netns", "del", probe});
    return std::string();
  }();
  return reason;
}

Netns::Netns(const std::string& role)
    : name_("ombx-" + std::to_string(getpid()) + "-" + std::to_string(++g_sequence) + "-" + role) {
  check_ip({"netns", "add", name_});
  // If bringing lo up fails, the namespace is deleted before rethrowing, since the destructor
  // never runs for an object whose constructor threw.
  try {
    ip({"link", "set", "lo", "up"});
  } catch (...) {
    run_ip({"netns", "del", name_});
    throw;
  }
}

Netns::~Netns() { run_ip({"netns", "del", name_}); }

void Netns::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> full{"-n", name_};
  full.insert(full.end(), args.begin(), args.end());
  check_ip(full);
}

Command Netns::exec(Command command) const {
  // The original program becomes the argument after the namespace name, and ip becomes the
  // program; the other fields of the Command are kept.
  std::vector<std::string> args{"netns", "exec", name_, command.program.string()};
  args.insert(args.end(), command.args.begin(), command.args.end());
  command.args = std::move(args);
  command.program = ip_program();
  return command;
}

void link_veth(const Netns& a, const std::string& a_if, const std::string& a_cidr, const Netns& b,
               const std::string& b_if, const std::string& b_cidr) {
  // Created inside `a` with its peer moved straight into `b`: neither end
  // ever exists in the machine's own namespace.
  a.ip({"link", "add", a_if, "type", "veth", "peer", "name", b_if, "netns", b.name()});
  a.ip({"addr", "add", a_cidr, "dev", a_if});
  b.ip({"addr", "add", b_cidr, "dev", b_if});
  a.ip({"link", "set", a_if, "up"});
  b.ip({"link", "set", b_if, "up"});
}

InNetns::InNetns(const Netns& ns) {
  // thread-self saves only this thread's namespace, the one setns changes. The descriptor stays
  // open so the destructor can return to exactly that namespace.
  previous_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (previous_ < 0) throw std::runtime_error("cannot open this thread's network namespace");
  int target = open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0 || setns(target, CLONE_NEWNET) != 0) {
    if (target >= 0) close(target);
    close(previous_);
    throw std::runtime_error("cannot enter network namespace " + ns.name());
  }
  // Once setns succeeds, the thread stays in the namespace without the descriptor, so it is
  // closed.
  close(target);
}

InNetns::~InNetns() {
  if (setns(previous_, CLONE_NEWNET) != 0) std::abort();  // never run on in the wrong namespace
  close(previous_);
}

FakeCamera::FakeCamera(const Netns& ns, nlohmann::json scenario) : dir_("ombrix-fake-camera") {
  // The log is put in the camera's own folder, where requests() reads it. A 60 s lifetime is set
  // unless the scenario gives one.
  scenario["log"] = (dir_ / "requests.log").string();
  if (!scenario.contains("lifetime_s")) scenario["lifetime_s"] = 60;
  write_file(dir_ / "scenario.json", scenario.dump());
  Command c;
  c.program = fake_onvif_camera();
  c.args = {(dir_ / "scenario.json").string()};
  process_ = std::make_unique<Process>(ns.exec(std::move(c)));
  Process* p = process_.get();
  // The wait ends on READY or on the helper exiting. The second check then throws on an exit
  // without READY as well as on a timeout.
  if (!wait_until([p] { return p->out().find("READY") != std::string::npos || p->wait(std::chrono::milliseconds(0)); },
                  std::chrono::seconds(10)) ||
      p->out().find("READY") == std::string::npos) {
    throw std::runtime_error("the fake camera did not start: " + p->err());
  }
}

FakeCamera::~FakeCamera() = default;  // Process kills the helper's group

std::vector<std::string> FakeCamera::requests() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(dir_ / "requests.log"));
  // Every line is returned, a partly written last line included.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Result discover_in(const Netns& ns, std::vector<std::string> args, std::string input,
                   std::chrono::milliseconds limit) {
  Command c;
  c.args = {"discover-cameras"};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.stdin_data = std::move(input);
  return run(ns.exec(std::move(c)), limit);
}

const nlohmann::json* device_by_host(const nlohmann::json& list, const std::string& host) {
  for (const auto& d : list) {
    // Returns the first match; an entry without "host" does not match.
    if (d["host"] == host) return &d;
  }
  return nullptr;
}

}  // namespace ombrix::testing
