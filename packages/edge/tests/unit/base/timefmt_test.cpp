// The stamp a file name carries: the walks trust it as a bound on the file's
// age, so it is the earliest valid time among the pieces, and none without one.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/timefmt.hpp"

namespace ombrix {
namespace {

TEST(StampInName, TheEarliestValidPieceGivesTheTime) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> stamp;
  };
  const std::vector<Case> cases = {
      {"seg_20250301T101500.mp4", 1'740'824'100},
      {"segment_cam_0a1b2c3d_20250301T101500.mp4.pending", 1'740'824'100},
      {"txns_19700101T000000.json.pending", 0},
      {"frames_x_20240101T000000_20250301T101500.tar.pending", 1'704'067'200},  // the earlier one
      {"frames_x_20990101T000000_20250301T101500.tar.pending", 1'740'824'100},  // a camera id's piece
      {"seg_20240229T235959.mp4", 1'709'251'199},                              // a leap day
      {"seg_20250229T000000.mp4", std::nullopt},                               // no such day
      {"seg_20251399T999999.mp4", std::nullopt},
      {"seg_20251399T999999_20250301T101500.mp4", 1'740'824'100},  // one that does not parse is passed over
      {"seg_20250301T246000.mp4", std::nullopt},
      {"seg_20250301T235960.mp4", std::nullopt},
      {"seg_2025030xT101500.mp4", std::nullopt},
      {"seg_20250301T1015000.mp4", std::nullopt},  // 16 bytes
      {"seg20250301T101500.mp4", std::nullopt},    // not its own piece
      {"heartbeat-last.json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(timefmt::stamp_in_name(c.name), c.stamp) << c.name;
}

}  // namespace
}  // namespace ombrix
