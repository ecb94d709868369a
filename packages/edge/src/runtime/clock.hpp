#pragma once
// The agent's monotonic clock, its timer and sleeps.
//
// Every timer of a task uses `runtime::Timer` (never asio::steady_timer), so
// that tests can freeze and advance time:
//
//   runtime::Timer t(co_await asio::this_coro::executor);
//   co_await runtime::sleep_for(std::chrono::seconds(5));
//
//   // in a test
//   runtime::TestClock clock;            // freezes Clock::now()
//   clock.advance(std::chrono::seconds(30));
//   testing::wait_until(...);            // the 30 s wait has fired
//
// While a TestClock exists, timers re-check the frozen clock every
// millisecond of real time, so an advance is seen within a millisecond or two.
#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>

namespace ombrix::runtime {

// steady_clock, unless a TestClock has frozen it.
struct Clock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

struct ClockWaitTraits {
  static Clock::duration to_wait_duration(const Clock::duration& d);
  static Clock::duration to_wait_duration(const Clock::time_point& t);
};

using Timer = boost::asio::basic_waitable_timer<Clock, ClockWaitTraits>;

// Waits on the calling coroutine's executor; cancellable (abort).
boost::asio::awaitable<void> sleep_for(Clock::duration d);
boost::asio::awaitable<void> sleep_until(Clock::time_point t);

// Freezes Clock for its lifetime (one at a time, tests only).
class TestClock {
 public:
  TestClock();
  ~TestClock();
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  Clock::time_point now() const { return Clock::now(); }
  void advance(Clock::duration d);
};

}  // namespace ombrix::runtime
