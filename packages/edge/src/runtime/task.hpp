#pragma once
// Tasks: coroutines running on the worker pool, each on its own strand.
//
//   boost::asio::awaitable<void> heartbeat(SharedConfig cfg);   // parameters by value
//   runtime::TaskHandle h = runtime::spawn_task("heartbeat", heartbeat(cfg));
//   ...
//   h.abort();   // the task stops at its next co_await; its frame unwinds
//
// Releasing a handle does nothing to the task (it runs on, detached). A task
// that ends by an exception other than cancellation writes one fatal line to
// standard error ("task '<name>' failed: ...") and ends only itself; a body
// that cannot go on without its tasks learns of it through a FailureWatch:
//
//   runtime::FailureWatch failures(co_await this_coro::executor);  // before spawning
//   auto first = co_await (stop.wait() || failures.wait());        // TaskFailure
//
//
// Cancellation rule: a catch around a co_await must let cancellation through:
//
//   try { co_await step(); }
//   catch (...) { runtime::rethrow_if_cancelled(); log_and_retry_next_cycle(); }
//
// After abort every later co_await throws again, so even a swallowed abort
// ends the task at its next suspension point outside the try.
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

namespace ombrix::runtime {

namespace detail {
struct TaskState {
  TaskState(std::string n, boost::asio::strand<boost::asio::any_io_executor> s)
      : name(std::move(n)), strand(std::move(s)) {}
  std::string name;
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal signal;  // touched on the strand only
  bool done = false;                        // touched on the strand only
  std::atomic<bool> finished{false};
};
}  // namespace detail

class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  // Requests a terminal cancellation, delivered on the task's strand: the task
  // stops at its next suspension point, never in the middle of a synchronous
  // step. Safe from any thread, any number of times, also after the end.
  void abort() const;
  // Whether the task's body has ended (returned, failed or cancelled).
  bool finished() const;
  const std::string& name() const;
  bool valid() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState> state_;
};

struct TaskFailure {
  std::string task;   // its name
  std::string error;  // its error and causes, as in the fatal line

  bool operator==(const TaskFailure&) const = default;
};

class WakeSignal;

// Sees every task of the process, wherever it was spawned (a task's own
// sub-tasks too), that fails from the watch's construction until its
// destruction; keeps the first failure. Made and waited on one executor.
class FailureWatch {
 public:
  explicit FailureWatch(const boost::asio::any_io_executor& ex);
  ~FailureWatch();
  FailureWatch(const FailureWatch&) = delete;
  FailureWatch& operator=(const FailureWatch&) = delete;

  std::optional<TaskFailure> first() const;
  // Completes with the first failure, at once when there is one. Cancellable.
  boost::asio::awaitable<TaskFailure> wait();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Starts `body` on a new strand of `ex`.
TaskHandle spawn_task(const boost::asio::any_io_executor& ex, std::string name,
                      boost::asio::awaitable<void> body);
// Starts `body` on the workers of Runtime::current().
TaskHandle spawn_task(std::string name, boost::asio::awaitable<void> body);

// Whether `ec` / the exception means "this task was cancelled".
bool is_cancellation(const boost::system::error_code& ec);
bool is_cancellation(std::exception_ptr e);
// Inside a catch block: rethrows the current exception when it is cancellation.
void rethrow_if_cancelled();

// Throws operation_aborted when the calling task was aborted, and lets other
// tasks of the strand run; for long synchronous loops.
boost::asio::awaitable<void> checkpoint();

}  // namespace ombrix::runtime
