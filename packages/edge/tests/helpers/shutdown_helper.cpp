// A small program for the stop-request tests: waits for a console stop event
// like `run` does, then stays alive for its stop delay.
//
//   ombrix_shutdown_helper <stop_delay_ms> [pending]
//
// "ready" goes to stderr once every listener is installed. With "pending",
// SIGINT and SIGTERM are raised while blocked before the wait and unblocked
// after it began, so both are ready at once.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "platform/signals.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"

namespace asio = boost::asio;

namespace {

asio::awaitable<void> stop_after_request(std::chrono::milliseconds delay) {
  co_await ombrix::runtime::wait_for_shutdown_signal();
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  ombrix::log::info("ombrix", "Stopped");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::chrono::milliseconds delay(std::stoi(argv[1]));
  bool pending = argc > 2 && std::string(argv[2]) == "pending";

  ombrix::runtime::Runtime runtime(2);
  ombrix::log::init_logging();
  // Blocks them on this thread (POSIX); they wait there until it goes.
  std::optional<ombrix::platform::StopSignalsBlocked> blocked;
  if (pending) {
    blocked.emplace();
    std::raise(SIGINT);
    std::raise(SIGTERM);
  }
  asio::io_context main_ctx;
  asio::co_spawn(main_ctx, stop_after_request(delay), asio::detached);
  asio::post(main_ctx, [&] {
    std::fputs("ready\n", stderr);
    std::fflush(stderr);
    blocked.reset();
  });
  main_ctx.run();
  runtime.shutdown();
  return 0;
}
