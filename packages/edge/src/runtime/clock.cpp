/*
 * Provides a process-wide clock that tests can freeze. Clock::now reads steady_clock unless a
 * TestClock has raised the frozen flag; then it returns the stored tick count, which advance()
 * moves forward. While frozen, the timer traits cap every real wait at one millisecond, so Asio
 * wakes up, re-reads the frozen time and notices an advance. The sleep helpers build a Timer on
 * the calling coroutine's executor.
 */
#include "runtime/clock.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ombrix::runtime {

namespace {
std::atomic<bool> g_frozen{false};
std::atomic<Clock::rep> g_frozen_ticks{0};

// A frozen clock gives no hint when the test will move it: poll.
constexpr Clock::duration kFrozenPoll = std::chrono::milliseconds(1);
}  // namespace

Clock::time_point Clock::now() noexcept {
  if (g_frozen.load(std::memory_order_acquire)) {
    return time_point(duration(g_frozen_ticks.load(std::memory_order_acquire)));
  }
  return std::chrono::steady_clock::now();
}

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::duration& d) {
  if (g_frozen.load(std::memory_order_acquire)) return std::min(d, kFrozenPoll);
  return d;
}

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::time_point& t) {
  auto now = Clock::now();
  // A deadline at or before now gives a zero wait, so the timer fires at once.
  Clock::duration d = t <= now ? Clock::duration::zero() : t - now;
  return to_wait_duration(d);
}

boost::asio::awaitable<void> sleep_for(Clock::duration d) {
  Timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> sleep_until(Clock::time_point t) {
  Timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_at(t);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

TestClock::TestClock() {
  // The ticks are stored before the flag is raised, so a now() that sees the flag reads the start
  // instant.
  g_frozen_ticks.store(std::chrono::steady_clock::now().time_since_epoch().count());
  bool was = g_frozen.exchange(true);
  assert(!was && "one TestClock at a time");
  (void)was;
}

// After unfreezing, now() returns real steady time again.
TestClock::~TestClock() { g_frozen.store(false); }

void TestClock::advance(Clock::duration d) { g_frozen_ticks.fetch_add(d.count()); }

}  // namespace ombrix::runtime
