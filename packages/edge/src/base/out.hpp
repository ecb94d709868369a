#pragma once
// Checked standard output for command handlers: every write is flushed, and a
// failed write is a fatal internal error (status 101), never silently lost.
#include <string_view>

namespace ombrix::out {

// Writes `text` and flushes; throws FatalError when the write fails.
void write(std::string_view text);
// Writes `text` followed by a line feed, then flushes.
void line(std::string_view text = {});

}  // namespace ombrix::out
