#pragma once
// Console stop events: Ctrl-C, Ctrl-Break, console close and system shutdown
// (on POSIX: SIGINT, SIGQUIT, SIGHUP and SIGTERM).
//
// While a listener for an event exists, that event does not end the process;
// it is recorded and wakes wait(). Before listen() and after release() the
// system's default action applies. One ConsoleEvents at a time per process,
// used on one thread; worker threads must block these signals.
//
//   platform::ConsoleEvents events(executor);
//   if (auto ec = events.listen(ConsoleEvent::CtrlBreak)) return ec;
//   while (!any(events.arrived())) co_await events.wait();
#include <array>
#include <memory>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace ombrix::platform {

enum class ConsoleEvent { CtrlC = 0, CtrlBreak = 1, Close = 2, Shutdown = 3 };
inline constexpr std::array<ConsoleEvent, 4> kConsoleEvents{ConsoleEvent::CtrlC, ConsoleEvent::CtrlBreak,
                                                             ConsoleEvent::Close, ConsoleEvent::Shutdown};

class ConsoleEvents {
 public:
  explicit ConsoleEvents(const boost::asio::any_io_executor& ex);
  ~ConsoleEvents();  // releases every listener
  ConsoleEvents(const ConsoleEvents&) = delete;
  ConsoleEvents& operator=(const ConsoleEvents&) = delete;

  // Installs the listener for `event`; the operating system's error if it cannot.
  std::error_code listen(ConsoleEvent event);
  // Removes it: the event takes the default action again.
  void release(ConsoleEvent event);
  void release_all();

  // Which events have arrived while listened to, indexed by ConsoleEvent.
  std::array<bool, 4> arrived() const;
  // Completes once an event may have arrived (spurious wake-ups possible).
  // Cancellable. The ConsoleEvents must outlive the wait.
  boost::asio::awaitable<void> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrix::platform
