#include "base/timefmt.hpp"

#include <date/date.h>
#include <fmt/format.h>

namespace ombrix::timefmt {

using namespace std::chrono;

std::string rfc3339_seconds(system_clock::time_point t) {
  return date::format("%Y-%m-%dT%H:%M:%S+00:00", floor<seconds>(t));
}

std::string rfc3339(system_clock::time_point t) {
  auto secs = floor<seconds>(t);
  auto ns = duration_cast<nanoseconds>(t - secs).count();
  std::string out = date::format("%Y-%m-%dT%H:%M:%S", secs);
  if (ns != 0) {
    if (ns % 1'000'000 == 0) {
      out += fmt::format(".{:03}", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      out += fmt::format(".{:06}", ns / 1'000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  return out + "+00:00";
}

}  // namespace ombrix::timefmt
