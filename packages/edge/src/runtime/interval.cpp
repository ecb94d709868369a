/*
 * Keeps the next due instant on a fixed grid. tick() waits through wait_due() and then calls
 * consume(). take_due() consumes only when a tick is already due. consume() moves next_ forward
 * according to the missed-tick policy.
 */
#include "runtime/interval.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace ombrix::runtime {

Interval::Interval(boost::asio::any_io_executor ex, Clock::duration period, MissedTick missed)
    : timer_(std::move(ex)), next_(Clock::now()),
      period_(period > Clock::duration::zero() ? period : Clock::duration(1)), missed_(missed) {}

boost::asio::awaitable<Clock::time_point> Interval::tick() {
  co_await wait_due();
  auto at = next_;
  consume();
  co_return at;
}

bool Interval::take_due() {
  if (Clock::now() < next_) return false;
  consume();
  return true;
}

boost::asio::awaitable<void> Interval::wait_due() {
  if (Clock::now() >= next_) co_return;
  timer_.expires_at(next_);
  co_await timer_.async_wait(boost::asio::use_awaitable);
}

void Interval::consume() {
  if (missed_ == MissedTick::Burst) {
    next_ += period_;
    return;
  }
  auto now = Clock::now();
  if (now < next_ + period_) {
    next_ += period_;
  } else {
    // The first grid point strictly after now.
    next_ += period_ * ((now - next_) / period_ + 1);
  }
}

}  // namespace ombrix::runtime
