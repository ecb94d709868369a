#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "platform/child_parts.hpp"

extern char** environ;

namespace asio = boost::asio;

namespace ombrix::platform {

struct Child::Impl {
  asio::any_io_executor ex;
  pid_t pid = -1;
  std::optional<ExitStatus> status;
  std::optional<asio::readable_pipe> err;
  std::optional<asio::posix::stream_descriptor> pidfd;  // readable once the child has ended

  ~Impl() {
    if (pid <= 0 || status) return;
    // Kill on release: the child must not run on unsupervised.
    ::kill(pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
};

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

[[noreturn]] void throw_os(int code) { throw Error(os_error_text(code)); }

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      found = e.substr(name.size() + 1);
    }
  }
  return found;
}

// The file to execute: `program` itself when it names a path, else the first
// executable regular file of that name on PATH.
std::string resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) throw_os(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  std::string path;
  if (auto p = env_value(env, "PATH")) {
    path = *p;
  } else if (const char* own = std::getenv("PATH")) {
    path = own;
  } else {
    path = "/usr/local/bin:/usr/bin:/bin";
  }
  int failure = ENOENT;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      failure = EACCES;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  throw_os(failure);
}

ExitStatus decode(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
    s.core_dumped = WCOREDUMP(st);
  }
  return s;
}

// Makes `fd` the descriptor `target` in the child, without close-on-exec.
void move_to(int fd, int target) {
  if (fd == target) {
    ::fcntl(target, F_SETFD, 0);
  } else {
    ::dup2(fd, target);
  }
}

struct ExecArgs {
  pid_t parent = -1;
  int null_fd = -1;
  int stderr_fd = -1;
  int stdout_fd = -1;
  int max_fd = 1024;
  const char* file = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  volatile int exec_errno = 0;  // written by the child, read after vfork returns
};

// The vfork child: system calls only, on data the parent prepared.
[[noreturn, gnu::noinline]] void exec_child(ExecArgs* a) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  }
  // A group of its own: a terminal's Ctrl-C or a signal to the agent's group
  // must not reach the child before the agent's own orderly stop does.
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != a->parent) ::_exit(127);  // the spawner is already gone
  move_to(a->null_fd, 0);
  move_to(a->stdout_fd, 1);
  move_to(a->stderr_fd, 2);
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    for (int fd = 3; fd < a->max_fd; ++fd) ::close(fd);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(a->file, a->argv, a->envp);
  a->exec_errno = errno;
  ::_exit(127);
}

}  // namespace

std::string ExitStatus::to_string() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (signal) {
    std::string text = "signal: " + std::to_string(*signal);
    if (const char* name = ::sigabbrev_np(*signal)) text += std::string(" (SIG") + name + ")";
    if (core_dumped) text += " (core dumped)";
    return text;
  }
  return "unknown exit status";
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

void set_env(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  std::erase_if(env, [&](const std::string& e) {
    return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
  });
  env.push_back(name + "=" + value);
}

std::optional<std::string> find_program(const std::string& program, const std::vector<std::string>& env) {
  try {
    return resolve_program(program, env);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string os_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

int Child::pid() const { return impl_ ? impl_->pid : -1; }

// posix_spawn cannot set PR_SET_PDEATHSIG, so this is the same vfork + exec
// that it does inside, with that one step added. Between vfork and exec the
// child shares our memory: it only makes system calls on data prepared here.
Child Child::spawn(const asio::any_io_executor& ex, const ChildSpec& spec) {
  std::string file = resolve_program(spec.program, spec.env);

  std::vector<std::string> words{spec.program};
  words.insert(words.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = spec.env;
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);

  Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd.get() < 0) throw_os(errno);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw_os(errno);
  Fd err_read(pipe_fds[0]);
  Fd err_write(pipe_fds[1]);
  // Closed by the child once its parent-death signal is set (its descriptors
  // above 2 go before exec). Where vfork is a plain fork (under sanitizers)
  // the spawner would otherwise run on, and could end before the child set it.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw_os(errno);
  Fd set_read(pipe_fds[0]);
  Fd set_write(pipe_fds[1]);

  struct rlimit lim {};
  ExecArgs args;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    args.max_fd = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20));
  }
  args.parent = ::getpid();
  args.null_fd = null_fd.get();
  args.stderr_fd = err_write.get();
  args.stdout_fd = spec.stdout_on_pipe ? err_write.get() : null_fd.get();
  args.file = file.c_str();
  args.argv = argv.data();
  args.envp = envp.data();

  // No handler of ours may run in the child while it shares our memory.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::vfork();
  if (pid == 0) exec_child(&args);
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) throw_os(fork_errno);
  err_write.reset();
  set_write.reset();
  char byte;
  while (::read(set_read.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  if (args.exec_errno != 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    throw_os(args.exec_errno);
  }

  auto impl = std::make_unique<Impl>();
  impl->ex = ex;
  impl->pid = pid;
  impl->err.emplace(ex, err_read.release());
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    impl->pidfd.emplace(ex, pidfd);
  }
  return Child(std::move(impl));
}

asio::readable_pipe Child::take_stderr() { return child_parts::take_stderr(impl_.get()); }

std::optional<ExitStatus> Child::try_wait() {
  if (!impl_ || impl_->pid <= 0) throw_os(ECHILD);
  if (impl_->status) return impl_->status;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(impl_->pid, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) throw_os(errno);
  if (r == 0) return std::nullopt;
  impl_->status = decode(st);
  impl_->pidfd.reset();
  return impl_->status;
}

asio::awaitable<ExitStatus> Child::wait() {
  for (;;) {
    if (auto s = try_wait()) co_return *s;
    if (impl_->pidfd) {
      co_await impl_->pidfd->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    } else {
      asio::steady_timer poll(impl_->ex, std::chrono::milliseconds(10));
      co_await poll.async_wait(asio::use_awaitable);
    }
  }
}

void Child::terminate() {
  if (impl_ && impl_->pid > 0 && !impl_->status) ::kill(impl_->pid, SIGTERM);
}

void Child::kill() {
  if (impl_ && impl_->pid > 0 && !impl_->status) ::kill(impl_->pid, SIGKILL);
}

void Child::kill_group() {
  // Unreaped, its pid is still the group's id and cannot name another group.
  if (impl_ && impl_->pid > 0 && !impl_->status) ::kill(-impl_->pid, SIGKILL);
}

}  // namespace ombrix::platform
