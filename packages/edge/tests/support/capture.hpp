#pragma once
// Runs a command handler's body in-process and captures what it printed.
#include <exception>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace ombrix::testing {

// Runs `fn`; returns what it printed, or "error: <message>" when it threw (a
// handler must print nothing before it fails).
inline std::string output_of(const std::function<void()>& fn) {
  ::testing::internal::CaptureStdout();
  std::string error;
  try {
    fn();
  } catch (const std::exception& e) {
    error = std::string("error: ") + e.what();
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  if (!error.empty()) {
    EXPECT_EQ(out, "") << "printed before failing";
    return error;
  }
  return out;
}

}  // namespace ombrix::testing
