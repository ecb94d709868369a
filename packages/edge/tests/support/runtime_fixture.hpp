#pragma once
// A real multi-threaded runtime for tests: tasks spawned through the fixture
// are aborted at the end and must all have finished (nothing left running).
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "wait.hpp"

namespace ombrix::testing {

inline boost::asio::awaitable<void> fire_at(runtime::Clock::time_point t, std::shared_ptr<std::atomic<bool>> fired) {
  co_await runtime::sleep_until(t);
  fired->store(true);
}

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() : rt_(4) {}

  ~RuntimeTest() override {
    for (auto& h : handles_) h.abort();
    for (auto& h : handles_) {
      wait_until([&] { return h.finished(); }, std::chrono::seconds(5));
    }
  }

  runtime::Runtime& rt() { return rt_; }
  boost::asio::any_io_executor workers() { return rt_.workers().get_executor(); }

  runtime::TaskHandle spawn(std::string name, boost::asio::awaitable<void> body) {
    handles_.push_back(runtime::spawn_task(workers(), std::move(name), std::move(body)));
    return handles_.back();
  }

  // Returns once a timer due at `t` has fired on the workers: under a
  // TestClock, the positive sign that the runtime's timers have seen the
  // frozen clock there (a wait due by then has come due with it).
  bool await_timers_at(runtime::Clock::time_point t, std::source_location where = std::source_location::current()) {
    auto fired = std::make_shared<std::atomic<bool>>(false);
    spawn("sentinel", fire_at(t, fired));
    return wait_until([&] { return fired->load(); }, std::chrono::seconds(5), where);
  }

  // Runs `body` on a strand of the workers and waits for its result.
  template <typename T>
  T block_on(boost::asio::awaitable<T> body, std::chrono::milliseconds limit = std::chrono::seconds(5),
             std::source_location where = std::source_location::current()) {
    auto fut = boost::asio::co_spawn(boost::asio::make_strand(rt_.workers()), std::move(body),
                                     boost::asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "coroutine did not finish";
      std::abort();  // the frame still refers to the test's locals
    }
    return fut.get();
  }

 private:
  runtime::Runtime rt_;
  std::vector<runtime::TaskHandle> handles_;
};

}  // namespace ombrix::testing
