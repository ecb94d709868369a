/*
 * Turns SIGINT, SIGQUIT, SIGHUP and SIGTERM into events an asio coroutine can await. The handler
 * only sets a per-signal atomic flag and writes one byte to a non-blocking pipe. wait() suspends
 * until the pipe's read end is readable, then drains it, and arrived() reports the flags of the
 * signals being listened to. Only one ConsoleEvents may exist at a time, since the handler reaches
 * it through globals.
 */
#include "platform/console_events.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>

#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace asio = boost::asio;

namespace ombrix::platform {

namespace {

constexpr int kSignals[4] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

// Index i belongs to kSignals[i]; set by the handler, cleared on listen and release.
std::atomic<bool> g_arrived[4];
std::atomic<int> g_wake_fd{-1};
std::atomic<bool> g_exists{false};

int index_of(int sig) {
  for (int i = 0; i < 4; ++i) {
    if (kSignals[i] == sig) return i;
  }
  return -1;
}

// Runs in signal context: it touches only atomics and write(2), and restores errno so the
// interrupted code sees its own value.
void on_signal(int sig) {
  int saved = errno;
  int i = index_of(sig);
  if (i >= 0) g_arrived[i].store(true);
  int fd = g_wake_fd.load();
  if (fd >= 0) {
    char byte = 1;
    [[maybe_unused]] auto n = ::write(fd, &byte, 1);  // a full pipe already wakes the reader
  }
  errno = saved;
}

}  // namespace

struct ConsoleEvents::Impl {
  std::optional<asio::posix::stream_descriptor> wake_read;
  int wake_write = -1;
  bool listening[4] = {false, false, false, false};
};

ConsoleEvents::ConsoleEvents(const asio::any_io_executor& ex) : impl_(std::make_unique<Impl>()) {
  // The handler's globals serve a single instance, so a second one throws.
  if (g_exists.exchange(true)) throw FatalError("console events are already being listened to");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_exists.store(false);
    throw Error(os_error_text(errno));
  }
  impl_->wake_read.emplace(ex, fds[0]);
  impl_->wake_write = fds[1];
  for (auto& a : g_arrived) a.store(false);
  g_wake_fd.store(fds[1]);
}

ConsoleEvents::~ConsoleEvents() {
  release_all();
  // Cleared before closing, so a signal arriving afterwards finds no descriptor to write to.
  g_wake_fd.store(-1);
  ::close(impl_->wake_write);
  g_exists.store(false);
}

std::error_code ConsoleEvents::listen(ConsoleEvent event) {
  int i = static_cast<int>(event);
  if (impl_->listening[i]) return {};
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // the main thread's blocking calls are not cut short
  // Cleared before installing, so a signal from an earlier listening period is not reported.
  g_arrived[i].store(false);
  if (::sigaction(kSignals[i], &sa, nullptr) != 0) return {errno, std::system_category()};
  impl_->listening[i] = true;
  return {};
}

void ConsoleEvents::release(ConsoleEvent event) {
  int i = static_cast<int>(event);
  if (!impl_->listening[i]) return;
  // Back to the default action (not to whatever was inherited): a second
  // stop request must end the process at once.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(kSignals[i], &dfl, nullptr);
  impl_->listening[i] = false;
  g_arrived[i].store(false);
}

void ConsoleEvents::release_all() {
  for (auto e : kConsoleEvents) release(e);
}

std::array<bool, 4> ConsoleEvents::arrived() const {
  std::array<bool, 4> out{};
  for (int i = 0; i < 4; ++i) out[i] = impl_->listening[i] && g_arrived[i].load();
  return out;
}

// Several signals may leave several bytes. Reading until the non-blocking pipe is empty lets the
// next wait sleep until a new signal arrives.
asio::awaitable<void> ConsoleEvents::wait() {
  co_await impl_->wake_read->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
  char buf[64];
  while (::read(impl_->wake_read->native_handle(), buf, sizeof buf) > 0) {
  }
}

}  // namespace ombrix::platform
