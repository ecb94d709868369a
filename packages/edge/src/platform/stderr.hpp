#pragma once
// Unbuffered standard error for the process's own reports.
#include <string_view>

namespace ombrix::platform {

// Writes `text` to standard error in one write call (looping only over partial
// writes), so that a report is never interleaved; failures are ignored.
void write_stderr(std::string_view text) noexcept;

}  // namespace ombrix::platform
