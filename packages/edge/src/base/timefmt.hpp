#pragma once
// UTC time stamps in the forms the agent writes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::timefmt {

// RFC 3339 with "+00:00" and the fewest of 0, 3, 6 or 9 fraction digits that
// represent the instant exactly, e.g. "2026-12-15T07:10:37.123+00:00".
std::string rfc3339(std::chrono::system_clock::time_point t);

// RFC 3339 in whole seconds (truncated), e.g. "2026-12-15T07:10:37+00:00".
std::string rfc3339_seconds(std::chrono::system_clock::time_point t);

// The UTC stamp a file name carries, in seconds since the epoch: of the
// pieces between "." and "_" separators that are 15 bytes long with "T" at
// index 8 and read as a valid YYYYmmddTHHMMSS, the earliest (a camera id may
// hold such a piece too); none without one. Segments, archives and exports
// are named by a time no later than their last write, so it bounds their age.
std::optional<std::int64_t> stamp_in_name(std::string_view name);

}  // namespace ombrix::timefmt
