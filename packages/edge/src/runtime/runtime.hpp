#pragma once
// The process's asynchronous runtime: a worker io_context run by N threads for
// the agent's tasks, and one shared pool for blocking work. The main body runs
// on its own context on the main thread (see app.cpp).
//
// The pieces built on it, one header each:
//   runtime/task.hpp      spawn_task, TaskHandle (abort), rethrow_if_cancelled
//   runtime/queue.hpp     make_queue<T>: Sender<T> (try_send, send), Receiver<T>
//   runtime/clock.hpp     Clock, Timer, sleep_for, TestClock (frozen time for tests)
//   runtime/interval.hpp  Interval (fixed period, MissedTick::Burst / Skip)
//   runtime/wake.hpp      WakeSignal (notify / take / wait, safe with `||`)
//   runtime/blocking.hpp  run_blocking(fn) on the blocking pool
//   runtime/lock.hpp      with_lock, Locked<T> (no lock across a co_await)
//   runtime/shutdown.hpp  wait_for_shutdown_signal
//
// Timings: a component that waits takes its periods and time-outs from its
// own `struct Timings` whose member defaults are the product's values
// (`Timings{}` in production); tests pass shorter ones or freeze the Clock.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace ombrix::runtime {

// The two contexts with their shutdown open: what is left of the tasks holds
// executors of both (a recorder's frame a lane of the pool, a blocking job's
// completion a worker executor), so both contexts destroy their handlers
// before either context is destroyed.
class WorkerContext : public boost::asio::io_context {
 public:
  using boost::asio::execution_context::shutdown;
};
class BlockingPool : public boost::asio::thread_pool {
 public:
  using boost::asio::thread_pool::thread_pool;
  using boost::asio::execution_context::shutdown;
};

class Runtime {
 public:
  // Starts `workers` threads (at least 1) and the blocking pool's threads,
  // with the stop signals blocked. When the system refuses a thread, the
  // threads already started are stopped and joined and the error is thrown.
  explicit Runtime(std::size_t workers);
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& workers() { return workers_; }
  boost::asio::thread_pool& blocking_pool() { return blocking_; }
  std::size_t worker_count() const { return threads_.size(); }

  // Threads of the blocking pool.
  static constexpr std::size_t kBlockingThreads = 4;

  // Raised when the runtime starts to stop, before any thread is joined: a
  // blocking job that can run long (a transfer) watches it and ends, since
  // the abort of its task may never have run.
  const std::shared_ptr<std::atomic<bool>>& stopping() const { return stopping_; }

  // Stops the workers and joins every thread, then destroys what is left of
  // the tasks (their frames unwind, children are killed). Idempotent.
  void shutdown();

  // The runtime of this process; set while one exists.
  static Runtime* current();

 private:
  WorkerContext workers_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  BlockingPool blocking_;
  std::vector<std::thread> threads_;           // workers
  std::vector<std::thread> blocking_threads_;  // attached to blocking_
  bool shut_down_ = false;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);

  void stop_and_join();
};

// The worker count from OMBRIX_WORKER_THREADS (decimal digits, positive), else
// the processors in the affinity mask, else 1. Throws FatalError when the
// variable is set to anything else.
std::size_t worker_count_from_env(const char* value);

}  // namespace ombrix::runtime
