#pragma once
// A fixed-period interval on runtime::Clock. The first tick is due at once;
// later ticks are due at start + k * period (no drift from the work done
// between ticks).
//
//   runtime::Interval every(co_await asio::this_coro::executor, 60s, MissedTick::Burst);
//   for (;;) {
//     co_await every.tick();
//     run_once(system_clock::now());
//   }
//
// Waiting on an interval and something else (a WakeSignal, a second interval)
// without losing either: check, then wait on the raw waits, then check again.
//
//   for (;;) {
//     if (wake->take()) handle_wake();
//     if (every.take_due()) handle_tick();
//     co_await (wake->wait() || every.wait_due());   // awaitable_operators
//   }
//
// `wait_due` never consumes a tick, so the loser of `||` loses nothing.
// The Interval must outlive its waits and is used from one strand.
#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"

namespace ombrix::runtime {

enum class MissedTick {
  Burst,  // every missed tick is delivered, back to back, until caught up
  Skip,   // one tick at once, then the next grid point after now
};

class Interval {
 public:
  Interval(boost::asio::any_io_executor ex, Clock::duration period, MissedTick missed);

  // Waits until the next tick is due and consumes it; returns its scheduled
  // instant. A cancelled wait consumes nothing.
  boost::asio::awaitable<Clock::time_point> tick();

  // Consumes the next tick if it is due now.
  bool take_due();
  // Waits until the next tick is due, without consuming it.
  boost::asio::awaitable<void> wait_due();

  Clock::time_point next() const { return next_; }
  Clock::duration period() const { return period_; }

 private:
  void consume();

  Timer timer_;
  Clock::time_point next_;
  Clock::duration period_;
  MissedTick missed_;
};

}  // namespace ombrix::runtime
