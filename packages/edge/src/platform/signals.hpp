#pragma once
// What signals may do to the process and to the threads it starts. Windows
// has no signals to speak of here: its console events come on a thread of
// the system's own, and a broken pipe is only a write error.
#include <memory>

namespace ombrix::platform {

// A write to a pipe whose reader has gone must fail with an error, never end
// the process.
void ignore_broken_pipes();

// While one exists, threads that the calling thread starts do not take the
// console stop signals (see console_events.hpp), which the main thread's
// listener owns; with `all`, they take no asynchronous signal at all. The
// calling thread's own mask is restored when it goes.
class StopSignalsBlocked {
 public:
  explicit StopSignalsBlocked(bool all = false);
  ~StopSignalsBlocked();
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace ombrix::platform
