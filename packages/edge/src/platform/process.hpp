#pragma once
// Child processes with null stdin/stdout and a piped stderr.
//
//   auto env = platform::current_environment();
//   platform::set_env(env, "TZ", "UTC");
//   platform::Child child = platform::Child::spawn(executor, {"ffmpeg", args, env});
//   boost::asio::readable_pipe err = child.take_stderr();  // give it to a reader task
//   if (auto status = child.try_wait()) log(status->to_string());  // "exit status: 3"
//   child.kill();  co_await child.wait();
//
// The program is looked up on the PATH of the given environment (or of this
// process when that has none). The child gets exactly the given environment,
// stdin and stdout on the null device, stderr on a pipe, no other descriptor,
// an empty signal mask and default signal dispositions, a process group of its
// own (signals to the agent's group do not reach it; only the agent stops it),
// and it is killed when the thread that spawned it ends (so it never outlives a
// killed agent).
// Releasing a Child whose exit has not been seen kills it and reaps it.
//
// A Child is used from one strand at a time.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>

namespace ombrix::platform {

// How a child ended.
struct ExitStatus {
  std::optional<int> code;    // it exited with this code
  std::optional<int> signal;  // it was killed by this signal
  bool core_dumped = false;

  bool success() const { return code == 0; }
  // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)"
  std::string to_string() const;
  bool operator==(const ExitStatus&) const = default;
};

struct ChildSpec {
  std::string program;            // a name looked up on PATH, or a path holding "/"
  std::vector<std::string> args;  // the words after argv[0]
  std::vector<std::string> env;   // "NAME=value": the child's whole environment
  // Standard output onto the stderr pipe too, for a program's report of itself
  // (`ffmpeg -version`); else the null device.
  bool stdout_on_pipe = false;
};

// This process's environment, "NAME=value" each.
std::vector<std::string> current_environment();
// Sets (replacing every earlier entry of) `name`.
void set_env(std::vector<std::string>& env, const std::string& name, const std::string& value);

// An operating-system error code as text: "No such file or directory (os error 2)".
std::string os_error_text(int code);

// The file a start of `program` with `env` would execute (looked up as the
// start looks it up), or none when there is none.
std::optional<std::string> find_program(const std::string& program, const std::vector<std::string>& env);

class Child {
 public:
  // Starts the program. Throws ombrix::Error with the operating system's text
  // when it cannot be started (not found, not executable, out of resources).
  static Child spawn(const boost::asio::any_io_executor& ex, const ChildSpec& spec);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();  // kills and reaps a child whose exit has not been seen

  int pid() const;

  // The read end of the child's stderr; empty (closed) after the first call.
  boost::asio::readable_pipe take_stderr();

  // The exit status when the child has ended, else nullopt; never waits.
  // Throws ombrix::Error when the status cannot be queried.
  std::optional<ExitStatus> try_wait();
  // Waits (cancellably) until the child has ended. The Child must live until
  // the wait completes.
  boost::asio::awaitable<ExitStatus> wait();

  // SIGTERM / SIGKILL; nothing once the exit has been seen. (Windows: Ctrl-Break
  // to the child's process group, or a kill where it cannot be sent / TerminateProcess.)
  void terminate();
  void kill();
  // SIGKILL to the child's process group: what it started goes with it.
  // Nothing once its exit has been seen.
  void kill_group();

 private:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrix::platform
