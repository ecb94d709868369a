#pragma once
// Bounded polling for tests: never a bare sleep, and a failure names the caller.
#include <chrono>
#include <functional>
#include <source_location>
#include <thread>

#include <gtest/gtest.h>

namespace ombrix::testing {

// Polls `condition` every few milliseconds until it holds or `limit` passes;
// returns whether it held, and records a test failure at the caller otherwise.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(5),
                       std::source_location where = std::source_location::current()) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
          << "condition not met within " << limit.count() << " ms";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace ombrix::testing
