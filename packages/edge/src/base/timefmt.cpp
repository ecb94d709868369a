/*
 * Formats UTC instants as RFC 3339 text and reads the earliest valid compact stamp out of a file
 * name. The formatters floor to whole seconds with the date library and add any fraction by hand.
 * stamp_in_name splits names at '.' and '_' and converts each candidate piece to epoch seconds.
 */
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
    // Picks the shortest exact width: 123000000 ns prints .123, 123456000 prints .123456 and
    // 123456789 prints .123456789. Flooring keeps ns non-negative even before the epoch.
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

namespace ombrix::timefmt {

namespace {

std::optional<int> digits(std::string_view s) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::optional<std::int64_t> stamp_in_name(std::string_view name) {
  // Hand-rolled: the walks of large folders call this for every name.
  std::optional<std::int64_t> earliest;
  std::size_t begin = 0;
  while (begin <= name.size()) {
    std::size_t end = name.find_first_of("._", begin);
    if (end == std::string_view::npos) end = name.size();
    std::string_view piece = name.substr(begin, end - begin);
    // When end is the size, begin becomes size + 1 and the loop stops; a trailing separator still
    // yields one last, empty piece.
    begin = end + 1;
    if (piece.size() != 15 || piece[8] != 'T') continue;
    auto y = digits(piece.substr(0, 4));
    auto mo = digits(piece.substr(4, 2));
    auto d = digits(piece.substr(6, 2));
    auto h = digits(piece.substr(9, 2));
    auto mi = digits(piece.substr(11, 2));
    auto s = digits(piece.substr(13, 2));
    // Month and day ranges are left to ymd.ok() below, which also rejects day 30 of month 02.
    if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) continue;
    date::year_month_day ymd{date::year{*y}, date::month{static_cast<unsigned>(*mo)},
                             date::day{static_cast<unsigned>(*d)}};
    if (!ymd.ok()) continue;
    auto day = date::sys_days{ymd}.time_since_epoch().count();
    // Example: a piece ending T071037 adds 7*3600 + 10*60 + 37 = 25837 seconds to the day count
    // times 86400.
    std::int64_t t = static_cast<std::int64_t>(day) * 86'400 + *h * 3'600 + *mi * 60 + *s;
    if (!earliest || t < *earliest) earliest = t;
  }
  return earliest;
}

}  // namespace ombrix::timefmt
