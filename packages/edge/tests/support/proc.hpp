#pragma once
// Runs a program (usually the built `ombrix`) as a child process with a given
// argv, environment and working folder, capturing its stdout and stderr.
//
// The child starts in its own process group, with default signal dispositions,
// an empty signal mask and no core files, and with every other descriptor of
// the test process closed. A Process that is destroyed while its child still
// runs kills the child's whole group.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace ombrix::testing {

// The built agent binary.
std::filesystem::path ombrix_binary();

// An environment for a child, as name -> value.
class Environment {
 public:
  // The test process's own environment.
  static Environment inherited();
  // inherited() with NO_COLOR=1, no proxy variables and no_proxy for loopback.
  static Environment for_tests();
  // Nothing at all.
  static Environment empty() { return Environment(); }

  Environment& set(const std::string& name, const std::string& value);
  Environment& unset(const std::string& name);
  std::optional<std::string> get(const std::string& name) const;
  std::vector<std::string> entries() const;  // "NAME=value"

 private:
  std::map<std::string, std::string> vars_;
};

struct Command {
  // Run as given when it holds a "/", else looked up on the test process's PATH.
  std::filesystem::path program = ombrix_binary();
  std::vector<std::string> args;     // the words after argv[0]
  std::optional<std::string> argv0;  // default: `program` as given
  Environment env = Environment::for_tests();
  std::filesystem::path cwd;         // empty: the test process's own
  std::string stdin_data;            // written to the child's stdin
  bool keep_stdin_open = false;      // else stdin is closed after `stdin_data`
  // Start with stdout on a file instead of a pipe (for example "/dev/full").
  std::optional<std::filesystem::path> stdout_file;
};

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
  int code = -1;   // -1 when killed by a signal
  int signal = 0;  // 0 when it exited
  bool operator==(const ExitStatus&) const = default;
};
std::ostream& operator<<(std::ostream& os, const ExitStatus& status);
// The system's name for a signal number, for messages.
std::string signal_name(int sig);

struct Result {
  ExitStatus status;
  bool timed_out = false;  // killed by the runner after the time limit
  std::string out;
  std::string err;
};
std::ostream& operator<<(std::ostream& os, const Result& result);

class Process {
 public:
  // Starts the child; throws std::runtime_error when it cannot be started.
  explicit Process(Command command);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const;
  // Sends `sig` to the child (not its group).
  void signal(int sig);
  void write_stdin(const std::string& data);
  void close_stdin();

  // What the child has written so far.
  std::string out() const;
  std::string err() const;

  // Waits up to `limit` for the child to end; nullopt on time-out (it runs on).
  std::optional<ExitStatus> wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits up to `limit`, then kills the child's group; collects all output.
  Result finish(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Starts `command`, waits up to `limit` and returns everything.
Result run(Command command, std::chrono::milliseconds limit = std::chrono::seconds(10));
// The built `ombrix` with `args` and the test environment.
Result run_ombrix(std::vector<std::string> args, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace ombrix::testing
