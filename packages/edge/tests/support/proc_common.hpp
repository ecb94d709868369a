#pragma once
// What both systems' Process does alike once its State is known: the output
// its reader threads gathered, and the finish that waits, kills and collects.
// Included by support/posix/proc.cpp and support/windows/proc.cpp only.
#include <chrono>
#include <mutex>
#include <string>

#include "support/proc.hpp"

namespace ombrix::testing::detail {

template <class State>
std::string gathered(State& s, std::string State::*text) {
  std::lock_guard lock(s.mutex);
  return s.*text;
}

template <class State>
Result finish(Process& p, State& s, std::chrono::milliseconds limit) {
  Result result;
  if (!p.wait(limit)) {
    result.timed_out = true;
    s.kill_group();
    s.reap_blocking();
  }
  p.close_stdin();
  s.finish_reading(std::chrono::seconds(2));
  result.status = *s.exited;
  std::lock_guard lock(s.mutex);
  result.out = s.out_text;
  result.err = s.err_text;
  return result;
}

}  // namespace ombrix::testing::detail
