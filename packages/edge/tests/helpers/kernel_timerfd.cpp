// Preloaded ahead of libfaketime: timerfd times go to the kernel unchanged.
// libfaketime moves an absolute time on a monotonic timerfd by the faked
// clock's offset, and Asio arms its timerfd at 1 ns absolute for a timer
// already due: behind the real clock by more than the uptime it fires late
// by the difference, ahead of it the call fails; the agent's timers stall.
// A real wall clock step moves no monotonic timer.
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

extern "C" {

int timerfd_settime(int fd, int flags, const struct itimerspec* new_value, struct itimerspec* old_value) {
  return static_cast<int>(syscall(SYS_timerfd_settime, fd, flags, new_value, old_value));
}

int timerfd_gettime(int fd, struct itimerspec* curr_value) {
  return static_cast<int>(syscall(SYS_timerfd_gettime, fd, curr_value));
}

}  // extern "C"
