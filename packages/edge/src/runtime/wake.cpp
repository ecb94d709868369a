/*
 * Pairs an atomic pending flag with a one-slot channel that acts as a doorbell. notify sets the
 * flag and tries to ring. wait returns at once if the flag is already set, otherwise it receives a
 * ring. Only take clears the flag.
 */
#include "runtime/wake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace ombrix::runtime {

WakeSignal::WakeSignal(const boost::asio::any_io_executor& ex) : doorbell_(ex, 1) {}

void WakeSignal::notify() {
  pending_.store(true);
  (void)doorbell_.try_send(boost::system::error_code{});  // already rung: fine
}

bool WakeSignal::take() { return pending_.exchange(false); }

boost::asio::awaitable<void> WakeSignal::wait() {
  if (pending_.load()) co_return;
  auto [ec] = co_await doorbell_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  // A receive error, such as cancellation, is raised as operation_aborted so that is_cancellation
  // recognises it.
  if (ec) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace ombrix::runtime
