#include "platform/signals.hpp"

namespace ombrix::platform {

// Windows raises no SIGPIPE: a write to a closed pipe fails with
// ERROR_NO_DATA / ERROR_BROKEN_PIPE.
void ignore_broken_pipes() {}

// Console control events reach the process on a thread the system starts for
// the handler, never on the threads the agent starts: nothing to block.
struct StopSignalsBlocked::Saved {};

StopSignalsBlocked::StopSignalsBlocked(bool /*all*/) {}

StopSignalsBlocked::~StopSignalsBlocked() = default;

}  // namespace ombrix::platform
