#pragma once
// The stop request of `run`:
//
//   co_await runtime::wait_for_shutdown_signal();   // on the main body's context
//
// Listens for Ctrl-Break, console close and system shutdown (in that order),
// then Ctrl-C, and waits for the first of them; logs its one INFO line
// (target "ombrix") and releases every listener, so a second event takes the
// system's default action. Throws ombrix::Error with the operating system's
// text when a listener cannot be installed (after releasing those installed).
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/console_events.hpp"

namespace ombrix::runtime {

boost::asio::awaitable<void> wait_for_shutdown_signal();

// The same, listening from construction on: an event that arrives before
// wait() (while the agent is still starting its tasks) is kept for it instead
// of ending the process. Constructed and waited on the main body's context;
// must outlive the wait.
class ShutdownListener {
 public:
  explicit ShutdownListener(const boost::asio::any_io_executor& ex);
  ShutdownListener(const ShutdownListener&) = delete;
  ShutdownListener& operator=(const ShutdownListener&) = delete;

  boost::asio::awaitable<void> wait();

 private:
  platform::ConsoleEvents events_;
};

// The first ready event, checking from `start` in the order Ctrl-C,
// Ctrl-Break, console close, system shutdown and wrapping around.
std::optional<platform::ConsoleEvent> choose_ready(const std::array<bool, 4>& ready, std::size_t start);

// "Received Ctrl-C, shutting down..." and the other three.
std::string_view shutdown_message(platform::ConsoleEvent event);

}  // namespace ombrix::runtime
