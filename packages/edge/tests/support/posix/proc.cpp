/*
 * Starts a child with posix_spawn in a process group of its own, with its stdin, stdout and stderr
 * on pipes. A reader thread polls the two read ends and appends what it reads to strings under a
 * mutex. wait() polls waitpid, and once the child has ended it asks the reader to catch up so the
 * output is complete. The destructor kills and reaps the group, then stops and joins the reader.
 */
#include "support/proc.hpp"
#include "support/proc_common.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ombrix::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Environment Environment::inherited() {
  Environment env;
  // Entries with no '=' or an empty name are skipped; only the first '=' splits, so a value may
  // itself contain '='.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env.vars_[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

std::string signal_name(int sig) { return strsignal(sig); }

// ---- Process --------------------------------------------------------------

namespace {

// Setting the field to -1 makes a second call on it do nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void make_pipe(int fds[2]) {
  // O_CLOEXEC keeps these ends out of children spawned at the same time by other threads; the
  // child receives its own ends through dup2, which clears the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
}

// Once per test process: a child's closed stdin must give EPIPE here, not kill
// the test, and no child may leave a core file behind.
void prepare_test_process() {
  static std::once_flag once;
  // call_once runs this a single time, even when Processes are built on several threads.
  std::call_once(once, [] {
    std::signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    if (::getrlimit(RLIMIT_CORE, &limit) == 0) {
      limit.rlim_cur = 0;
      ::setrlimit(RLIMIT_CORE, &limit);
    }
  });
}

// A status that is neither an exit nor a signal keeps the defaults, code -1 and signal 0.
ExitStatus decode_status(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  }
  return s;
}

}  // namespace

// The reader thread uses out and err until it is joined; pid, in and exited are used only by the
// caller's thread, and the fields from mutex down are shared under the lock.
struct Process::State {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
  // Set once the child is reaped; after that the pid may belong to another process, so kill_group
  // and signal() stop sending.
  std::optional<ExitStatus> exited;

  mutable std::mutex mutex;
  std::condition_variable drained_cv;
  bool drained = false;
  // A caller's request to have read all the child wrote so far, and the last
  // one met: the reader meets a request when the pipes are found empty after it.
  std::uint64_t catch_up_asked = 0;
  std::uint64_t catch_up_met = 0;
  std::string out_text;
  std::string err_text;
  std::atomic<bool> stop{false};
  std::thread reader;

  // Polls the open pipes in 20 ms rounds. End-of-file or a read error closes that pipe, and the
  // loop ends when both are closed, when poll fails, or when stop is raised.
  void read_loop() {
    char buf[65536];
    while (!stop.load()) {
      std::uint64_t asked = 0;
      {
        std::lock_guard lock(mutex);
        // The request is read before polling, so a round that then times out with nothing to read
        // proves the pipes were empty after it.
        asked = catch_up_asked;
      }
      pollfd fds[2];
      nfds_t n = 0;
      if (out >= 0) fds[n++] = {out, POLLIN, 0};
      if (err >= 0) fds[n++] = {err, POLLIN, 0};
      if (n == 0) break;
      int r = ::poll(fds, n, 20);
      if (r < 0 && errno != EINTR) break;
      if (r == 0) {
        std::lock_guard lock(mutex);
        // Example: catch_up makes asked 3; this round reads 3, finds nothing, sets met to 3 and
        // wakes the waiter.
        catch_up_met = asked;
        drained_cv.notify_all();
        continue;
      }
      for (nfds_t i = 0; i < n && r > 0; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        std::lock_guard lock(mutex);
        // Compared before close_fd, which sets the descriptor to -1.
        bool is_out = fds[i].fd == out;
        if (got <= 0) {
          close_fd(is_out ? out : err);
        } else {
          (is_out ? out_text : err_text).append(buf, static_cast<std::size_t>(got));
        }
      }
    }
    std::lock_guard lock(mutex);
    drained = true;
    drained_cv.notify_all();
  }

  void reap_blocking() {
    if (exited) return;
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    exited = decode_status(raw);
  }

  // kill(-pid) reaches every process still in the child's group, whose id is the child's pid;
  // kill(pid) reaches the child itself.
  void kill_group() {
    if (exited) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }

  // The child has ended: what it wrote is in the pipes. Waits (bounded, for
  // a descendant that goes on writing) until the reader has taken it all, so
  // that out() and err() hold the child's last words once wait() returns.
  void catch_up() {
    if (!reader.joinable()) return;
    std::unique_lock lock(mutex);
    // Each call takes a new ticket, which only a poll round that began after it and found both
    // pipes empty can meet.
    const std::uint64_t ticket = ++catch_up_asked;
    // Returns after 2 s even when unmet, so a descendant that keeps writing holds wait() no longer
    // than that.
    drained_cv.wait_for(lock, std::chrono::seconds(2), [&] { return drained || catch_up_met >= ticket; });
  }

  // Output may still arrive after the exit (buffers, or a grandchild holding
  // the pipe); give it a moment, then stop reading.
  void finish_reading(std::chrono::milliseconds grace) {
    if (!reader.joinable()) return;
    {
      std::unique_lock lock(mutex);
      // Waits up to grace for both pipes to close by themselves; after that, stop is raised either
      // way.
      drained_cv.wait_for(lock, grace, [&] { return drained; });
    }
    stop = true;
    reader.join();
    // Closed only after the join, because the reader uses these descriptors without the lock.
    close_fd(out);
    close_fd(err);
  }
};

// argv and envp point into argv_words and env_words, so those strings must stay alive until the
// spawn call returns.
Process::Process(Command command) : state_(std::make_unique<State>()) {
  prepare_test_process();
  State& s = *state_;

  fs::path program = command.program;
  std::string program_text = program.string();
  bool has_slash = program_text.find('/') != std::string::npos;
  // A relative path containing a slash would otherwise resolve against the new cwd.
  if (has_slash && program.is_relative()) program_text = fs::absolute(program).string();  // survives the chdir

  std::vector<std::string> argv_words;
  argv_words.push_back(command.argv0.value_or(command.program.string()));
  argv_words.insert(argv_words.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& w : argv_words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_words = command.env.entries();
  std::vector<char*> envp;
  for (auto& w : env_words) envp.push_back(w.data());
  envp.push_back(nullptr);

  // out_pipe starts at -1, so the cleanup below can tell whether a stdout pipe was made.
  int in_pipe[2], out_pipe[2] = {-1, -1}, err_pipe[2];
  make_pipe(in_pipe);
  if (!command.stdout_file) make_pipe(out_pipe);
  make_pipe(err_pipe);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  if (command.stdout_file) {
    // File actions run in the order they are added, so this open comes before the chdir and
    // resolves a relative path against the test's cwd.
    posix_spawn_file_actions_addopen(&actions, 1, command.stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // Other Processes' pipes stay out of this child, so it cannot keep their readers from seeing
  // end-of-file.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!command.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Restores every signal to its default, which undoes the SIGPIPE ignore the child would
  // otherwise inherit.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 creates a new group whose id is the child's pid, which kill_group relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  // posix_spawnp searches the test process's PATH, not the PATH held in envp.
  int rc = has_slash ? posix_spawn(&pid, program_text.c_str(), &actions, &attr, argv.data(), envp.data())
                     : posix_spawnp(&pid, program_text.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  ::close(in_pipe[0]);
  // The parent closes the child's ends, so the reader sees end-of-file once the child and its
  // descendants have closed theirs.
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  s.in = in_pipe[1];
  s.out = out_pipe[0];
  s.err = err_pipe[0];
  // ~Process does not run when the constructor throws, so the parent's ends are closed here.
  if (rc != 0) {
    close_fd(s.in);
    close_fd(s.out);
    close_fd(s.err);
    throw std::runtime_error("cannot start " + program_text + ": " + std::strerror(rc));
  }
  s.pid = pid;
  // The unique_ptr keeps State at one address, so the reference the thread holds stays valid.
  s.reader = std::thread([&s] { s.read_loop(); });

  if (!command.stdin_data.empty()) write_stdin(command.stdin_data);
  if (!command.keep_stdin_open) close_stdin();
}

// Kills and reaps a child that is still running, closes stdin, then gives the pipes 500 ms to
// close before the reader is stopped.
Process::~Process() {
  State& s = *state_;
  if (s.pid > 0) {
    s.kill_group();
    s.reap_blocking();
  }
  close_fd(s.in);
  s.finish_reading(500ms);
}

int Process::pid() const { return state_->pid; }

void Process::signal(int sig) {
  if (!state_->exited) ::kill(state_->pid, sig);
}

void Process::write_stdin(const std::string& data) {
  std::size_t done = 0;
  // A short write continues from done; the loop stops when stdin is closed or every byte has been
  // written.
  while (state_->in >= 0 && done < data.size()) {
    ssize_t n = ::write(state_->in, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Because SIGPIPE is ignored, a closed read end shows up here as EPIPE and the test goes on.
      return;  // the child closed its stdin
    }
    done += static_cast<std::size_t>(n);
  }
}

void Process::close_stdin() { close_fd(state_->in); }

// Copies under the mutex, giving a snapshot while the reader keeps appending.
std::string Process::out() const { return detail::gathered(*state_, &State::out_text); }

std::string Process::err() const { return detail::gathered(*state_, &State::err_text); }

std::optional<ExitStatus> Process::wait(std::chrono::milliseconds limit) {
  State& s = *state_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!s.exited) {
    int raw = 0;
    // Polled every 2 ms with WNOHANG; once the child is reaped, later calls return the stored
    // status at once.
    pid_t r = ::waitpid(s.pid, &raw, WNOHANG);
    if (r == s.pid) {
      s.exited = decode_status(raw);
      // The child is reaped before the catch-up, so out() and err() also hold what it wrote just
      // before exiting.
      s.catch_up();
      break;
    }
    if (r < 0 && errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    // The deadline is checked after each try, so a limit of 0 still polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
  return s.exited;
}

Result Process::finish(std::chrono::milliseconds limit) { return detail::finish(*this, *state_, limit); }

}  // namespace ombrix::testing
