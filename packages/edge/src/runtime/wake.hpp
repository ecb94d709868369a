#pragma once
// A wake-up signal: one side notifies, one task waits, possibly together
// with a timer, without ever losing a notification.
//
//   auto wake = std::make_shared<runtime::WakeSignal>(executor);
//   wake->notify();                           // any thread, any time
//   // in the task:
//   for (;;) {
//     if (wake->take()) handle();            // consumes the pending notification
//     if (interval.take_due()) tick();
//     co_await (wake->wait() || interval.wait_due());
//   }
//
// `wait()` only waits for a pending notification and never consumes it, so
// losing a race in `||` loses nothing; it may return spuriously, which the
// check-then-wait loop absorbs.
#include <atomic>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace ombrix::runtime {

class WakeSignal {
 public:
  explicit WakeSignal(const boost::asio::any_io_executor& ex);

  void notify();
  // True (and cleared) when a notification was pending.
  bool take();
  bool pending() const { return pending_.load(); }
  // Completes once a notification is pending. Cancellable.
  boost::asio::awaitable<void> wait();

 private:
  std::atomic<bool> pending_{false};
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> doorbell_;
};

}  // namespace ombrix::runtime
