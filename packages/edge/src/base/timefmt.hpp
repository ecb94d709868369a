#pragma once
// UTC time stamps in the forms the agent writes.
#include <chrono>
#include <string>

namespace ombrix::timefmt {

// RFC 3339 with "+00:00" and the fewest of 0, 3, 6 or 9 fraction digits that
// represent the instant exactly, e.g. "2026-12-15T07:10:37.123+00:00".
std::string rfc3339(std::chrono::system_clock::time_point t);

// RFC 3339 in whole seconds (truncated), e.g. "2026-12-15T07:10:37+00:00".
std::string rfc3339_seconds(std::chrono::system_clock::time_point t);

}  // namespace ombrix::timefmt
