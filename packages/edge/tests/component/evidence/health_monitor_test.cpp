/*
 * These tests check HealthMonitor::run_once, which reads a volume's free space and a spool folder,
 * then writes the free percentage, pending counts and conditions into a HealthCell through its
 * write and read callbacks. Most tests inject the space query as a lambda, while the last one uses
 * a real tmpfs. Conditions are keyed by kind and hold their onset time as text. A monitor can also
 * ring a RecycleRequest below a set minimum, and the heartbeat payload is built from the same
 * cell.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "cloud/heartbeat.hpp"
#include "evidence/health.hpp"
#include "support/tempdir.hpp"
#include "support/tmpfs.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::TempDir;
using testing::write_file;

// The half second in this time shows up as ".500" in the onset strings.
const system_clock::time_point kNow = sys_days{2026y / 12 / 15} + 7h + 10min + 37s + 500ms;

// The file's modification time is set to t, so run_once(kNow) sees an age of kNow - t.
void make(const fs::path& p, system_clock::time_point t) {
  write_file(p, "x");
  fs::last_write_time(p, file_clock::from_sys(t));
}

// Returns the condition kinds, sorted, so they compare as a plain vector.
std::vector<std::string> condition_kinds(const HealthState& h) {
  std::vector<std::string> out;
  for (const auto& [k, v] : h.conditions) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

// Free percentage = available / total * 100. Example: 49/1000 gives 4.9, which raises both
// conditions, while exactly 5.0 raises only video_disk_low. An unknown result, or a zero total,
// counts as 100 % and logs a warning.
TEST(HealthMonitor, FreePercentageRaisesTheDiskConditionsStrictly) {
  struct Case {
    std::optional<DiskSpace> space;
    double pct;
    std::vector<std::string> conditions;
    bool warns;
  };
  const std::vector<Case> cases = {
      {DiskSpace{49, 1000}, 4.9, {"video_disk_full", "video_disk_low"}, false},
      {DiskSpace{50, 1000}, 5.0, {"video_disk_low"}, false},
      {DiskSpace{150, 1000}, 15.0, {}, false},
      {DiskSpace{1000, 1000}, 100.0, {}, false},
      {std::nullopt, 100.0, {}, true},
      {DiskSpace{0, 0}, 100.0, {}, true},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    HealthCell health;
    // video_disk_full is raised in advance to show that the monitor clears it whenever the volume
    // is above the limit.
    health.write([](HealthState& h) { set_condition(h.conditions, "video_disk_full", true); });
    HealthMonitor monitor(tmp / "video", tmp / "spool", [&](const fs::path&) { return c.space; });
    monitor.run_once(kNow, health);
    health.read([&](const HealthState& h) {
      EXPECT_DOUBLE_EQ(h.disk_free_pct, c.pct);
      EXPECT_EQ(condition_kinds(h), c.conditions) << c.pct;
    });
    auto warn = cap.find("could not read free space; assuming the volume is healthy");
    ASSERT_EQ(warn.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(warn[0].level, log::Level::Warn);
      EXPECT_EQ(warn[0].target, "ombrix::health");
      EXPECT_EQ(*warn[0].field("path"), (tmp / "video").string());
    }
  }
}

// This checks the boundary: one byte under 20 GiB free out of 100 GiB rings the request, exactly
// 20 GiB does not, and an unknown space never rings it.
TEST(HealthMonitor, CallsRecyclingAtOnceBelowTheMinimum) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  struct Case {
    std::optional<DiskSpace> space;
    bool rings;
  };
  const std::vector<Case> cases = {
      {DiskSpace{20 * kGiB - 1, 100 * kGiB}, true},
      {DiskSpace{20 * kGiB, 100 * kGiB}, false},
      {std::nullopt, false},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    HealthCell health;
    HealthMonitor monitor(tmp / "video", tmp / "spool", [&](const fs::path&) { return c.space; });
    auto request = std::make_shared<RecycleRequest>();
    monitor.call_recycling_below(20.0, request);
    monitor.run_once(kNow, health);
    EXPECT_EQ(request->take(), c.rings) << (c.space ? c.space->available : 0);
  }
}

// Only top-level .pending entries count. a.mp4.pending, future.pending and the dangling link make
// three. inner.pending in the subfolder is ignored, or the oldest age would be 100 h.
TEST(HealthMonitor, SpoolBacklogCountsPendingFilesOnlyAndAgesTheOldest) {
  TempDir tmp;
  auto spool = tmp / "spool";
  make(spool / "a.mp4.pending", kNow - 21600s);
  make(spool / "b.uploaded", kNow - 300h);  // delivered and parked files are no backlog
  make(spool / "old.rejected", kNow - 300h);
  make(spool / "heartbeat-last.json", kNow - 300h);
  make(spool / "future.pending", kNow + 1h);  // counted, not aged
  make(spool / "sub" / "inner.pending", kNow - 100h);
  fs::create_symlink(tmp / "nowhere", spool / "dangling.pending");  // counted by its own time (now, after kNow)

  HealthCell health;
  HealthMonitor monitor(tmp / "video", spool, [](const fs::path&) { return DiskSpace{500, 1000}; });
  monitor.run_once(kNow, health);
  auto h = health.read([](const HealthState& s) { return s; });
  EXPECT_EQ(h.spool_pending, 3u);
  // At 21600 s the oldest entry is not yet a backlog; one second more, at 21601 s, raises
  // spool_backlog.
  EXPECT_EQ(h.spool_oldest_age_s, 21600u);
  EXPECT_TRUE(h.conditions.empty());

  make(spool / "c.pending", kNow - 21601s);
  monitor.run_once(kNow, health);
  h = health.read([](const HealthState& s) { return s; });
  EXPECT_EQ(h.spool_pending, 4u);
  EXPECT_EQ(h.spool_oldest_age_s, 21601u);
  // The onset is the run_once time, kNow, written with milliseconds and offset.
  EXPECT_EQ(h.conditions.at("spool_backlog"), "2026-12-15T07:10:37.500+00:00");

  // Delivered: no longer pending, no longer a backlog.
  fs::rename(spool / "c.pending", spool / "c.uploaded");
  monitor.run_once(kNow + 60s, health);
  h = health.read([](const HealthState& s) { return s; });
  EXPECT_EQ(h.spool_pending, 3u);
  // With c gone, the oldest is a again, now 60 s older: 21600 + 60.
  EXPECT_EQ(h.spool_oldest_age_s, 21660u);
  EXPECT_EQ(h.conditions.at("spool_backlog"), "2026-12-15T07:10:37.500+00:00");  // the onset stays

  // A missing spool clears it silently.
  log::ScopedCapture cap;
  fs::remove_all(spool);
  monitor.run_once(kNow + 120s, health);
  h = health.read([](const HealthState& s) { return s; });
  EXPECT_EQ(h.spool_pending, 0u);
  EXPECT_EQ(h.spool_oldest_age_s, 0u);
  EXPECT_TRUE(h.conditions.empty());
  EXPECT_TRUE(cap.events().empty());

  // Made again: seen again, a new onset.
  make(spool / "d.pending", kNow - 30h);
  monitor.run_once(kNow + 180s, health);
  // The new onset is the run_once time: kNow + 180 s.
  EXPECT_EQ(health.read([](const HealthState& s) { return s.conditions.at("spool_backlog"); }),
            "2026-12-15T07:13:37.500+00:00");
}

TEST(HealthMonitor, AStoreThatKeepsDeliveredFilesReportsOnlyItsPendingOnesInTheHeartbeat) {
  // 40 delivered files two days old and 2 fresh pending ones.
  TempDir tmp;
  auto spool = tmp / "spool";
  auto now = system_clock::now();
  // Forty delivered files are two days old, while the two pending ones are 5 s and 3 s old.
  for (int i = 0; i < 40; ++i) make(spool / ("segment_c_" + std::to_string(i) + ".mp4.uploaded"), now - 48h);
  make(spool / "segment_c_20261215T070000.mp4.pending", now - 5s);
  make(spool / "txns_20261215T070000.json.pending", now - 3s);
  auto health = make_shared_health();
  HealthMonitor monitor(tmp / "video", spool, [](const fs::path&) { return DiskSpace{500, 1000}; });
  monitor.run_once(now, *health);
  Config config;
  config.device_id = "dev-1";
  config.storage.spool_dir = spool;
  std::string sent = heartbeat_compact_json(build_heartbeat_payload(config, health, std::chrono::steady_clock::now()));
  EXPECT_NE(sent.find("\"spool_pending\":2,"), std::string::npos) << sent;
  // The oldest pending file is the segment, made 5 s before now.
  EXPECT_NE(sent.find("\"spool_oldest_age_s\":5,"), std::string::npos) << sent;
  // Two young pending files raise no backlog, so the key must be missing from the payload.
  EXPECT_EQ(sent.find("spool_backlog"), std::string::npos) << sent;
}

TEST(HealthMonitor, VideoDiskFullStaysWhileARecorderIsStoppedForSpace) {
  TempDir tmp;
  HealthCell health;
  DiskSpace space{100, 1000};  // 10 %: the monitor alone would not raise it
  HealthMonitor monitor(tmp / "video", tmp / "spool", [&](const fs::path&) { return space; });
  auto full = [&] { return health.read([](const HealthState& h) { return h.conditions.contains("video_disk_full"); }); };
  monitor.run_once(kNow, health);
  EXPECT_FALSE(full());
  // Two recorders stop for space (their own GiB limit); the monitor's next
  // cycles keep the condition and its onset until both have resumed.
  health.write([](HealthState& h) { set_video_disk_full(h, true); });
  // Two recorders each raise the flag, and it stays until each has cleared it. One clear at 834 is
  // not enough; the second at 837 ends it.
  health.write([](HealthState& h) { set_video_disk_full(h, true); });
  auto onset = health.read([](const HealthState& h) { return h.conditions.at("video_disk_full"); });
  monitor.run_once(kNow + 60s, health);
  EXPECT_TRUE(full());
  EXPECT_EQ(health.read([](const HealthState& h) { return h.conditions.at("video_disk_full"); }), onset);
  health.write([](HealthState& h) { set_video_disk_full(h, false); });
  monitor.run_once(kNow + 120s, health);
  EXPECT_TRUE(full());
  health.write([](HealthState& h) { set_video_disk_full(h, false); });
  EXPECT_FALSE(full());
  // Below 5 %, a recorder's resume does not clear what the volume says.
  space = DiskSpace{40, 1000};
  monitor.run_once(kNow + 180s, health);
  // At 4 % free the monitor itself holds video_disk_full, so one recorder's raise and clear leave
  // it set.
  health.write([](HealthState& h) { set_video_disk_full(h, true); });
  health.write([](HealthState& h) { set_video_disk_full(h, false); });
  EXPECT_TRUE(full());
  space = DiskSpace{100, 1000};
  monitor.run_once(kNow + 240s, health);
  // Back at 10 %, the next cycle clears the condition.
  EXPECT_FALSE(full());
}

// The real volume query on a small tmpfs.
TEST(HealthMonitor, MeasuresARealNearlyFullVolume) {
  // The test mounts a 64 MiB tmpfs. fill reopens the file with "wb", which truncates it, so the 90
  // % fill shrinks the file written at 96 %.
  testing::TmpfsMount vol(64ull << 20);
  ASSERT_TRUE(vol.mounted());
  auto total = fs::space(vol.path()).capacity;
  auto fill = [&](double used_share) {
    auto want = static_cast<std::uint64_t>(static_cast<double>(total) * used_share);
    std::FILE* f = std::fopen((vol / "filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string block(1u << 20, 'x');
    for (std::uint64_t done = 0; done < want; done += block.size()) {
      ASSERT_EQ(std::fwrite(block.data(), 1, std::min<std::uint64_t>(block.size(), want - done), f) > 0, true);
    }
    std::fclose(f);
  };
  HealthCell health;
  HealthMonitor monitor(vol.path(), vol / "spool");
  fill(0.96);
  monitor.run_once(kNow, health);
  auto h = health.read([](const HealthState& s) { return s; });
  // The 0.2 margin allows for the difference between what is written and what the volume reports.
  EXPECT_NEAR(h.disk_free_pct, 4.0, 0.2);
  EXPECT_EQ(condition_kinds(h), (std::vector<std::string>{"video_disk_full", "video_disk_low"}));
  fill(0.90);
  monitor.run_once(kNow, health);
  h = health.read([](const HealthState& s) { return s; });
  EXPECT_NEAR(h.disk_free_pct, 10.0, 0.2);
  EXPECT_EQ(condition_kinds(h), (std::vector<std::string>{"video_disk_low"}));
}

}  // namespace
}  // namespace ombrix
