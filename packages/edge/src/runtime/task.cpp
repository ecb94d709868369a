/*
 * Runs each task as a coroutine on its own strand, with a shared TaskState that both the
 * TaskHandle and the completion handler hold. spawn_task binds the state's cancellation slot to
 * co_spawn, so TaskHandle::abort can post a terminal emit to that strand. When the body ends,
 * TaskCompletion marks the state done, reports any failure other than cancellation, and then sets
 * the atomic `finished`. A failure is written to standard error and passed to every live
 * FailureWatch, which the global weak-pointer list g_watches tracks. Each watch keeps only the
 * first failure and wakes its waiter through a WakeSignal.
 */
#include "runtime/task.hpp"

#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/error.hpp"
#include "platform/stderr.hpp"
#include "runtime/lock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/wake.hpp"

namespace asio = boost::asio;

namespace ombrix::runtime {

namespace {

// Rethrows to reach the exception, then joins error_chain with ": ". Example: a chain {"open
// failed", "access denied"} gives "open failed: access denied".
std::string failure_text(std::exception_ptr e) {
  std::string text;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    auto chain = error_chain(ex);
    for (std::size_t i = 0; i < chain.size(); ++i) {
      if (i > 0) text += ": ";
      text += chain[i];
    }
  } catch (...) {
    text += "unknown exception";
  }
  return text;
}

// The live watches; a failure is handed to each of them.
std::mutex g_watches_mutex;
// The pointers are weak, so the registry never keeps a destroyed watch's state alive. Expired
// entries are pruned on each construction and destruction.
std::vector<std::weak_ptr<FailureWatch::State>> g_watches;

void tell_watches(const TaskFailure& failure);

void report_task_failure(const std::string& name, std::exception_ptr e) {
  TaskFailure failure{name, failure_text(e)};
  platform::write_stderr("task '" + name + "' failed: " + failure.error + "\n");
  tell_watches(failure);
}

// Runs on the task's strand (co_spawn dispatches the completion to it).
struct TaskCompletion {
  std::shared_ptr<detail::TaskState> state;

  void operator()(std::exception_ptr e) const {
    // Setting done makes any abort still queued on the strand skip its emit after the body has
    // ended.
    state->done = true;
    state->signal.slot().clear();
    // Reported first: whoever sees the task finished also sees its report.
    if (e && !is_cancellation(e)) report_task_failure(state->name, e);
    // Stored last, so a thread that reads finished as true also sees the report.
    state->finished.store(true);
  }
};

}  // namespace

struct FailureWatch::State {
  explicit State(const asio::any_io_executor& ex) : wake(ex) {}
  mutable std::mutex mutex;
  std::optional<TaskFailure> first;
  WakeSignal wake;
};

namespace {

void tell_watches(const TaskFailure& failure) {
  // Strong references are copied under the global mutex, so each watch's own mutex is never taken
  // while that global lock is held.
  std::vector<std::shared_ptr<FailureWatch::State>> watches;
  {
    std::lock_guard lock(g_watches_mutex);
    for (const auto& weak : g_watches) {
      if (auto watch = weak.lock()) watches.push_back(std::move(watch));
    }
  }
  for (const auto& watch : watches) {
    with_lock(watch->mutex, [&] {
      // Only the first failure is kept, but every failure still rings the watch.
      if (!watch->first) watch->first = failure;
    });
    // Outside the lock: ringing may resume the waiter.
    watch->wake.notify();
  }
}

}  // namespace

FailureWatch::FailureWatch(const asio::any_io_executor& ex) : state_(std::make_shared<State>(ex)) {
  std::lock_guard lock(g_watches_mutex);
  std::erase_if(g_watches, [](const auto& weak) { return weak.expired(); });
  g_watches.push_back(state_);
}

FailureWatch::~FailureWatch() {
  std::lock_guard lock(g_watches_mutex);
  // Removes this watch's entry together with any that have expired.
  std::erase_if(g_watches, [this](const auto& weak) {
    auto watch = weak.lock();
    return !watch || watch == state_;
  });
}

std::optional<TaskFailure> FailureWatch::first() const {
  return with_lock(state_->mutex, [&] { return state_->first; });
}

asio::awaitable<TaskFailure> FailureWatch::wait() {
  // The state is held here: the watch may go while this is cancelled.
  std::shared_ptr<State> state = state_;
  for (;;) {
    // Checked before waiting, so a failure recorded before wait() is returned at once. One
    // recorded between the check and the wait leaves the signal pending, so the wait returns.
    auto first = with_lock(state->mutex, [&] { return state->first; });
    if (first) co_return std::move(*first);
    co_await state->wake.wait();
    // Clears the pending ring so the next pass waits again instead of spinning.
    state->wake.take();
  }
}

void TaskHandle::abort() const {
  // A default-constructed handle has no task to stop.
  if (!state_) return;
  // Emitting from another thread would race with the coroutine: post it.
  asio::post(state_->strand, [state = state_] {
    if (!state->done) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const { return !state_ || state_->finished.load(); }

const std::string& TaskHandle::name() const {
  // A static string gives empty handles a reference that stays valid.
  static const std::string empty;
  return state_ ? state_->name : empty;
}

TaskHandle spawn_task(const asio::any_io_executor& ex, std::string name, asio::awaitable<void> body) {
  // Each task gets its own strand, so one task's steps never overlap while different tasks can run
  // in parallel on the pool.
  auto state = std::make_shared<detail::TaskState>(std::move(name), asio::make_strand(ex));
  asio::co_spawn(state->strand, std::move(body),
                 asio::bind_cancellation_slot(state->signal.slot(), TaskCompletion{state}));
  return TaskHandle(state);
}

TaskHandle spawn_task(std::string name, asio::awaitable<void> body) {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) throw FatalError("spawn_task called without a runtime");
  return spawn_task(rt->workers().get_executor(), std::move(name), std::move(body));
}

bool is_cancellation(const boost::system::error_code& ec) {
  // Both the asio abort code and the channel's cancelled code count as cancellation.
  return ec == asio::error::operation_aborted || ec == asio::experimental::error::channel_cancelled;
}

bool is_cancellation(std::exception_ptr e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return is_cancellation(se.code());
  } catch (const asio::multiple_exceptions& me) {
    // Both sides of an awaitable `||` failed, as they do when the task is aborted.
    return is_cancellation(me.first_exception());
  } catch (...) {
    // Any other exception type counts as a real failure.
    return false;
  }
}

void rethrow_if_cancelled() {
  auto e = std::current_exception();
  // Returns normally for other exceptions, so the catch block goes on.
  if (is_cancellation(e)) std::rethrow_exception(e);
}

asio::awaitable<void> checkpoint() {
  // Posting to the task's own executor suspends it once. A pending cancellation surfaces at this
  // co_await, and other handlers on the strand get a turn.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace ombrix::runtime
