/*
 * Turns console events into one shutdown trigger. ShutdownListener installs its listeners when it
 * is constructed, so events that arrive early are kept. wait() sleeps until at least one event has
 * arrived, picks one with choose_ready from a random start, releases the listeners and logs that
 * event's line. wait_for_shutdown_signal builds a listener on the calling coroutine's executor and
 * awaits it.
 */
#include "runtime/shutdown.hpp"

#include <random>

#include <boost/asio/this_coro.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "platform/process.hpp"

namespace ombrix::runtime {

using platform::ConsoleEvent;

std::optional<ConsoleEvent> choose_ready(const std::array<bool, 4>& ready, std::size_t start) {
  // Scans all four slots from `start`, wrapping around. Example: with ready
  // {false,true,false,true}, start 3 gives index 3 and start 0 gives index 1.
  for (std::size_t k = 0; k < ready.size(); ++k) {
    std::size_t i = (start + k) % ready.size();
    if (ready[i]) return platform::kConsoleEvents[i];
  }
  return std::nullopt;
}

std::string_view shutdown_message(ConsoleEvent event) {
  switch (event) {
    case ConsoleEvent::CtrlC: return "Received Ctrl-C, shutting down...";
    case ConsoleEvent::CtrlBreak: return "Received Ctrl-Break, shutting down...";
    case ConsoleEvent::Close: return "Console closing, shutting down...";
    case ConsoleEvent::Shutdown: return "System shutting down, stopping...";
  }
  return "";
}

ShutdownListener::ShutdownListener(const boost::asio::any_io_executor& ex) : events_(ex) {
  for (auto e : {ConsoleEvent::CtrlBreak, ConsoleEvent::Close, ConsoleEvent::Shutdown, ConsoleEvent::CtrlC}) {
    // On the first failure the listeners installed so far are released before throwing, so none is
    // left behind.
    if (auto ec = events_.listen(e)) {
      events_.release_all();
      throw Error(platform::os_error_text(ec.value()));
    }
  }
}

boost::asio::awaitable<void> ShutdownListener::wait() {
  // A fresh random start on each pass means that when several events are ready, no fixed one
  // always wins.
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<std::size_t> pick(0, 3);
  std::optional<ConsoleEvent> winner;
  while (!(winner = choose_ready(events_.arrived(), pick(random)))) {
    // This wakes when an event arrives, and the loop then looks at all four flags again.
    co_await events_.wait();
  }
  // Released before the line: whoever sees it may rely on a second event
  // taking the default action.
  events_.release_all();
  log::info("ombrix", shutdown_message(*winner));
}

boost::asio::awaitable<void> wait_for_shutdown_signal() {
  ShutdownListener listener(co_await boost::asio::this_coro::executor);
  co_await listener.wait();
}

}  // namespace ombrix::runtime
