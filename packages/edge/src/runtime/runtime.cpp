#include "runtime/runtime.hpp"

#include <string>

#include "base/error.hpp"
#include "platform/processors.hpp"
#include "platform/signals.hpp"

namespace ombrix::runtime {

namespace {
Runtime* g_current = nullptr;
}  // namespace

// The pool gets no threads of its own: a pool that fails to start its n-th
// thread would wait for ever on the ones it started. Its threads are ours,
// started and stopped below.
Runtime::Runtime(std::size_t workers) : guard_(workers_.get_executor()), blocking_(0) {
  if (workers == 0) workers = 1;
  try {
    blocking_threads_.reserve(kBlockingThreads);
    threads_.reserve(workers);
    // Worker threads never take the stop signals: the main body's listener
    // owns them. The blocking pool's threads block every signal, as Asio's
    // own pool threads do.
    {
      platform::StopSignalsBlocked all(true);
      for (std::size_t i = 0; i < kBlockingThreads; ++i) {
        blocking_threads_.emplace_back([this] { blocking_.attach(); });
      }
    }
    platform::StopSignalsBlocked block;
    for (std::size_t i = 0; i < workers; ++i) {
      threads_.emplace_back([this] { workers_.run(); });
    }
  } catch (...) {
    stop_and_join();
    throw;
  }
  g_current = this;
}

void Runtime::stop_and_join() {
  stopping_->store(true);
  guard_.reset();
  workers_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  blocking_.stop();
  for (auto& t : blocking_threads_) {
    if (t.joinable()) t.join();
  }
  blocking_.join();
  // With every thread joined, what is left of the tasks is destroyed while
  // both contexts are whole.
  workers_.shutdown();
  blocking_.shutdown();
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  stop_and_join();
  if (g_current == this) g_current = nullptr;
}

Runtime* Runtime::current() { return g_current; }

std::size_t worker_count_from_env(const char* value) {
  if (value == nullptr) return platform::usable_processor_count();
  std::string text(value);
  bool digits = !text.empty() && text.size() <= 9;
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (!digits || std::stoul(text) == 0) {
    throw FatalError("OMBRIX_WORKER_THREADS must be a positive whole number, got \"" + text + "\"");
  }
  return std::stoul(text);
}

}  // namespace ombrix::runtime
