/*
 * Ignores SIGPIPE for the whole process. Blocks stop signals on the calling thread for a scope,
 * then restores that thread's previous mask.
 */
#include "platform/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <csignal>

namespace ombrix::platform {

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

struct StopSignalsBlocked::Saved {
  sigset_t mask;
};

StopSignalsBlocked::StopSignalsBlocked(bool all) : saved_(std::make_unique<Saved>()) {
  sigset_t set;
  sigemptyset(&set);
  if (all) sigfillset(&set);
  // With `all`, every signal is blocked. Either way these four are included.
  for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, &saved_->mask);
}

StopSignalsBlocked::~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_->mask, nullptr); }

}  // namespace ombrix::platform
