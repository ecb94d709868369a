#include <gtest/gtest.h>

#include "base/health_state.hpp"
#include "base/timefmt.hpp"

namespace ombrix {
namespace {

using namespace std::chrono;

TEST(Rfc3339, UsesTheFewestExactFractionDigitsAndAnExplicitOffset) {
  sys_seconds base = sys_days{2026y / 12 / 15} + 7h + 10min + 37s;
  EXPECT_EQ(timefmt::rfc3339(base), "2026-12-15T07:10:37+00:00");
  EXPECT_EQ(timefmt::rfc3339(base + 123ms), "2026-12-15T07:10:37.123+00:00");
  EXPECT_EQ(timefmt::rfc3339(base + 123400us), "2026-12-15T07:10:37.123400+00:00");
  EXPECT_EQ(timefmt::rfc3339(base + 100ns), "2026-12-15T07:10:37.000000100+00:00");
  EXPECT_EQ(timefmt::rfc3339_seconds(base + 999ms), "2026-12-15T07:10:37+00:00");
}

TEST(HealthState, ConditionsKeepTheirFirstOnsetUntilCleared) {
  HealthState h = new_health_state();
  EXPECT_EQ(h.disk_free_pct, 100.0);
  auto t0 = sys_days{2026y / 1 / 1} + 0s;
  set_condition(h.conditions, "spool_backlog", true, t0);
  set_condition(h.conditions, "spool_backlog", true, t0 + 5s);
  EXPECT_EQ(h.conditions.at("spool_backlog"), "2026-01-01T00:00:00+00:00");
  set_condition(h.conditions, "spool_backlog", false, t0);
  set_condition(h.conditions, "spool_backlog", false, t0);
  EXPECT_TRUE(h.conditions.empty());
  set_condition(h.conditions, "spool_backlog", true, t0 + 7s);
  EXPECT_EQ(h.conditions.at("spool_backlog"), "2026-01-01T00:00:07+00:00");

  CameraStatus& s = camera_status_entry(h.cameras, "cam1");
  EXPECT_EQ(s.state, "");
  s.segments_today = 3;
  EXPECT_EQ(camera_status_entry(h.cameras, "cam1").segments_today, 3u);
}

}  // namespace
}  // namespace ombrix
