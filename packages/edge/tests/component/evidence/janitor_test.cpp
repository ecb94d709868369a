/*
 * Tests the retention janitor on real temporary folders: age-based purges of the video and spool
 * folders, the retention sweep that combines them and logs a summary, and the space recycler that
 * runs ordered passes when free space falls below min_free_gb. Every file time is set relative to
 * the fixed kJanitorNow, so results never depend on the wall clock. Sparse files give
 * gigabyte-sized listed sizes without using disk. Free space comes from an injected callback,
 * except in the tmpfs tests, which use the real query on small mounts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <limits>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "evidence/janitor.hpp"
#include "support/proc.hpp"
#include "support/tempdir.hpp"
#include "support/tmpfs.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t kGiB = 1ull << 30;
// The nanosecond fraction matters: the purge tests step 1ns and 1s either side of the cut-off, so
// any comparison that rounds to seconds would move a file across it.
const system_clock::time_point kJanitorNow = sys_days{2026y / 12 / 15} + 7h + 10min + 37s + 123456789ns;

void touch(const fs::path& p, system_clock::time_point t) {
  // last_write_time takes file_clock, so the system time is converted first; a file keeps the
  // exact fraction of kJanitorNow only where the platform stores one.
  fs::last_write_time(p, file_clock::from_sys(t));
}

void make_aged(const fs::path& p, system_clock::time_point t, const std::string& content = "x") {
  // The write must come before the touch: writing after it would reset the time to the moment of
  // the write.
  write_file(p, content);
  touch(p, t);
}

// A file of the given apparent size that takes no space (sizes are what the
// listing reports).
void make_sparse(const fs::path& p, std::uint64_t size, system_clock::time_point t) {
  write_file(p, "");
  // The time is set after the resize, because the resize itself updates the modification time.
  fs::resize_file(p, size);
  touch(p, t);
}

StorageConfig storage(const fs::path& root, std::uint32_t days) {
  StorageConfig s;
  s.video_dir = root / "video";
  s.spool_dir = root / "spool";
  s.retention_days = days;
  // The recycle tests are built around this floor: 19.9 free means recycling starts, while 20.0
  // free does not.
  s.min_free_gb = 20.0;
  return s;
}

TEST(JanitorPurge, DeletesStrictlyOlderFilesAndKeepsFolders) {
  TempDir tmp;
  const auto day = 24h;
  auto v = tmp / "video";
  make_aged(v / "cam1" / "sub" / "over.mp4", kJanitorNow - day - 1ns);
  make_aged(v / "cam1" / "sub" / "exact.mp4", kJanitorNow - day);
  make_aged(v / "cam1" / "sub" / "under.mp4", kJanitorNow - day + 1s);
  make_aged(v / "manifest" / "2026-12-13.jsonl", kJanitorNow - 2 * day);
  make_aged(v / "future.mp4", kJanitorNow + 1h);
  fs::create_directories(v / "empty");
  touch(v / "empty", kJanitorNow - 10 * day);

  // 86'400 seconds is one day. Only over.mp4 (a day and 1ns old) and the two-day manifest are
  // strictly older, so 2; exact.mp4 at exactly a day stays, and folders stay even when their own
  // time is old.
  EXPECT_EQ(purge_files_older_than(v, kJanitorNow, 86'400, false), 2u);
  EXPECT_FALSE(fs::exists(v / "cam1" / "sub" / "over.mp4"));
  EXPECT_FALSE(fs::exists(v / "manifest" / "2026-12-13.jsonl"));
  for (auto kept : {"cam1/sub/exact.mp4", "cam1/sub/under.mp4", "future.mp4", "empty", "manifest"}) {
    EXPECT_TRUE(fs::exists(v / kept)) << kept;
  }
  // Zero days: everything before now goes, the future stays.
  EXPECT_EQ(purge_files_older_than(v, kJanitorNow, 0, false), 2u);
  // With zero days the cut-off is now itself, so both remaining past files went and only the file
  // dated an hour ahead survives.
  EXPECT_TRUE(fs::exists(v / "future.mp4"));
  // A root that does not exist counts as nothing deleted rather than an error.
  EXPECT_EQ(purge_files_older_than(tmp / "missing", kJanitorNow, 0, false), 0u);
}

TEST(JanitorPurge, OnlyUploadedInTheSpoolWithExactCase) {
  TempDir tmp;
  auto s = tmp / "spool";
  auto old = kJanitorNow - 48h;
  for (auto name : {"a.mp4.uploaded", "sub/e.uploaded", "b.mp4.pending", "c.tar.rejected", "d.UPLOADED",
                    "heartbeat-last.json", ".uploaded"}) {
    make_aged(s / name, old);
  }
  make_aged(s / "f.mp4.pending.partial", kJanitorNow - 3601s);
  make_aged(s / "g.tar.pending.partial", kJanitorNow - 3599s);
  // In spool mode only a non-empty name ending in exactly ".uploaded" qualifies, so ".UPLOADED", a
  // bare ".uploaded", pending, rejected and other files stay. Partial files follow a much shorter
  // limit than the one-day retention: 3601s goes and 3599s stays. The result is 3: a, sub/e and f.
  EXPECT_EQ(purge_files_older_than(s, kJanitorNow, 86'400, true), 3u);
  for (auto gone : {"a.mp4.uploaded", "sub/e.uploaded", "f.mp4.pending.partial"}) {
    EXPECT_FALSE(fs::exists(s / gone)) << gone;
  }
  for (auto kept : {"b.mp4.pending", "c.tar.rejected", "d.UPLOADED", "heartbeat-last.json", ".uploaded",
                    "g.tar.pending.partial", "sub"}) {
    EXPECT_TRUE(fs::exists(s / kept)) << kept;
  }
}

// A file is never older than the stamp its name carries, so the sweep looks
// only at files whose stamp is past the cut-off (or that carry none). A file
// that breaks the rule shows which of the two decided. A stamp ahead of the
// clock bounds nothing: such a file goes by its own time.
TEST(JanitorPurge, ANameStampedAfterTheCutOffIsKeptWithoutALook) {
  struct Case {
    std::string name;
    system_clock::time_point mtime;
    bool deleted;
  };
  const auto day = 24h;
  // The cut-off is kJanitorNow minus a day. A stamp that parses and lies before the clock, but
  // after the cut-off's second, keeps the file unread. A stamp that fails to parse, or that lies
  // ahead of the clock, leaves the decision to the file's own time.
  const std::vector<Case> cases = {
      {"seg_20261214T071037.mp4", kJanitorNow - day - 1s, true},    // stamp at the cut-off's second: looked at
      {"seg_20261214T071038.mp4", kJanitorNow - 10 * day, false},  // stamp after it: the time is never read
      {"seg_20261201T000000.mp4", kJanitorNow - day + 1s, false},  // an old stamp, a young file: its time decides
      {"seg_20261201T000000x.mp4", kJanitorNow - 10 * day, true},  // no stamp (a 16-byte piece): its time decides
      {"seg_20261399T000000.mp4", kJanitorNow - 10 * day, true},   // no valid stamp: its time decides
      {"current.jpg", kJanitorNow - 10 * day, true},
      {"seg_20991231T000000.mp4", kJanitorNow - 20 * day, true},  // named ahead of the clock: its time decides
      {"seg_20261215T071038.mp4", kJanitorNow - 10 * day, true},  // a second ahead: likewise
      {"seg_20991231T000001.mp4", kJanitorNow - day + 1s, false},  // ahead and young: kept
  };
  TempDir tmp;
  auto v = tmp / "video";
  for (const auto& c : cases) make_aged(v / "cam1" / "sub" / c.name, c.mtime);
  // A folder is always walked, whatever its name says.
  make_aged(v / "cam1_20261215T070000" / "old.mp4", kJanitorNow - 10 * day);
  // Six cases are marked deleted, plus old.mp4 in the stamp-named folder, giving 7.
  EXPECT_EQ(purge_files_older_than(v, kJanitorNow, 86'400, false), 7u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(v / "cam1" / "sub" / c.name), !c.deleted) << c.name;
  EXPECT_FALSE(fs::exists(v / "cam1_20261215T070000" / "old.mp4"));

  auto s = tmp / "spool";
  make_aged(s / "segment_c_20261215T070000.mp4.uploaded", kJanitorNow - 10 * day);  // young name: kept
  make_aged(s / "segment_c_20261201T070000.mp4.uploaded", kJanitorNow - 10 * day);
  make_aged(s / "segment_c_20261201T070000.mp4.pending", kJanitorNow - 10 * day);
  make_aged(s / "segment_c_20991231T000000.mp4.uploaded", kJanitorNow - 10 * day);  // ahead of the clock: by its time
  // Only the two uploaded files decide here: the stamp one day old and the stamp ahead of the
  // clock, both aged ten days. The young-named uploaded file is skipped by name, and the pending
  // file is never a spool candidate.
  EXPECT_EQ(purge_files_older_than(s, kJanitorNow, 86'400, true), 2u);
  EXPECT_TRUE(fs::exists(s / "segment_c_20261215T070000.mp4.uploaded"));
  EXPECT_TRUE(fs::exists(s / "segment_c_20261201T070000.mp4.pending"));
}

TEST(JanitorPurge, NeverFollowsSymbolicLinks) {
  TempDir tmp;
  auto v = tmp / "video";
  auto outside = tmp / "elsewhere";
  make_aged(outside / "precious.mp4", kJanitorNow - 100 * 24h);
  make_aged(outside / "deep" / "precious.jpg", kJanitorNow - 100 * 24h);
  fs::create_directories(v);
  fs::create_directory_symlink(outside, v / "to_elsewhere");
  fs::create_directory_symlink(v, v / "loop");
  fs::create_symlink(outside / "precious.mp4", v / "file_link.mp4");

  // With zero days every real old file would go, so the outside files surviving shows that neither
  // the directory links nor the file link were followed.
  purge_files_older_than(v, kJanitorNow, 0, false);
  std::vector<CollectedFile> listed;
  collect_files_by_extension(v, {"mp4", "jpg"}, listed);
  EXPECT_TRUE(listed.empty());
  // Reporting 0.0 GiB free keeps the recycler below the floor, so every pass runs over the links.
  RetentionJanitor j(storage(tmp.path(), 0), [](const fs::path&) { return std::optional<double>(0.0); });
  j.recycle_storage();

  EXPECT_TRUE(fs::exists(outside / "precious.mp4"));
  EXPECT_TRUE(fs::exists(outside / "deep" / "precious.jpg"));
  // The link to its own folder survives too: links are not removed, and the walk does not loop
  // through it.
  EXPECT_TRUE(fs::is_symlink(v / "loop"));
}

// Links are neither followed nor deleted, however old their own time: a camera
// folder linked to another disk keeps its link.
TEST(JanitorSweep, LinksOlderThanTheRetentionPeriodStay) {
  TempDir tmp;
  StorageConfig cfg = storage(tmp.path(), 1);
  auto other_disk = tmp / "other_disk";
  make_aged(other_disk / "seg.mp4", kJanitorNow - 100 * 24h);
  make_aged(cfg.video_dir / "old.mp4", kJanitorNow - 100 * 24h);
  fs::create_directory_symlink(other_disk, cfg.video_dir / "link_to_dir");
  fs::create_symlink(other_disk / "seg.mp4", cfg.video_dir / "link_to_file.mp4");
  fs::create_directories(cfg.spool_dir);
  fs::create_symlink(other_disk / "seg.mp4", cfg.spool_dir / "segment_c_20250101T000000.mp4.uploaded");
  for (auto link : {cfg.video_dir / "link_to_dir", cfg.video_dir / "link_to_file.mp4",
                    cfg.spool_dir / "segment_c_20250101T000000.mp4.uploaded"}) {
    testing::Command touch;
    touch.program = "/usr/bin/touch";
    // touch -h sets the link's own time, not its target's, so each link is 50 days old against a
    // one-day retention.
    touch.args = {"-h", "-d", "@" + std::to_string(system_clock::to_time_t(kJanitorNow - 50 * 24h)), link.string()};
    ASSERT_EQ(testing::run(touch).status.code, 0);
  }
  // Links survive both the video sweep and the spool sweep, including a link whose name has the
  // ".uploaded" ending and an old stamp.
  RetentionJanitor(cfg).retention_sweep(kJanitorNow);
  EXPECT_FALSE(fs::exists(cfg.video_dir / "old.mp4"));
  EXPECT_TRUE(fs::is_symlink(cfg.video_dir / "link_to_dir"));
  EXPECT_TRUE(fs::is_symlink(cfg.video_dir / "link_to_file.mp4"));
  EXPECT_TRUE(fs::is_symlink(cfg.spool_dir / "segment_c_20250101T000000.mp4.uploaded"));
  EXPECT_TRUE(fs::exists(other_disk / "seg.mp4"));
}

TEST(JanitorSweep, RetentionIsCountedInDays) {
  TempDir tmp;
  StorageConfig cfg = storage(tmp.path(), 3);
  make_aged(cfg.video_dir / "cam1" / "main" / "two_days.mp4", kJanitorNow - 2 * 24h);
  make_aged(cfg.video_dir / "cam1" / "main" / "four_days.mp4", kJanitorNow - 4 * 24h);
  make_aged(cfg.spool_dir / "segment_cam1_a.mp4.uploaded", kJanitorNow - 2 * 24h);
  make_aged(cfg.spool_dir / "segment_cam1_b.mp4.uploaded", kJanitorNow - 4 * 24h);
  // Retention is three days: the two-day files stay in both folders, and the four-day files go
  // from both.
  RetentionJanitor(cfg).retention_sweep(kJanitorNow);
  EXPECT_TRUE(fs::exists(cfg.video_dir / "cam1" / "main" / "two_days.mp4"));
  EXPECT_FALSE(fs::exists(cfg.video_dir / "cam1" / "main" / "four_days.mp4"));
  EXPECT_TRUE(fs::exists(cfg.spool_dir / "segment_cam1_a.mp4.uploaded"));
  EXPECT_FALSE(fs::exists(cfg.spool_dir / "segment_cam1_b.mp4.uploaded"));
}

TEST(JanitorSweep, ASpoolInsideTheVideoFolderKeepsItsOwnRules) {
  TempDir tmp;
  log::ScopedCapture cap;
  StorageConfig cfg = storage(tmp.path(), 1);
  cfg.spool_dir = cfg.video_dir / "spool";
  auto old = kJanitorNow - 48h;
  make_aged(cfg.video_dir / "cam1" / "main" / "seg_1.mp4", old);
  make_aged(cfg.spool_dir / "segment_cam1_x_1.mp4.pending", old);
  make_aged(cfg.spool_dir / "frames_cam1_x_1.tar.uploaded", old);
  RetentionJanitor j(cfg);
  // The video sweep must leave the nested spool to the spool rules: the pending file survives a
  // two-day age against one-day retention, and only the uploaded file goes.
  j.retention_sweep(kJanitorNow);
  EXPECT_FALSE(fs::exists(cfg.video_dir / "cam1" / "main" / "seg_1.mp4"));
  EXPECT_TRUE(fs::exists(cfg.spool_dir / "segment_cam1_x_1.mp4.pending"));
  EXPECT_FALSE(fs::exists(cfg.spool_dir / "frames_cam1_x_1.tar.uploaded"));
  auto ev = cap.find("Janitor retention sweep complete");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].target, "ombrix::janitor");
  EXPECT_EQ(ev[0].level, log::Level::Info);
  // Each counter is 1: the nested spool's file counts under spool and is not counted under video.
  EXPECT_EQ(*ev[0].field("deleted_video"), "1");
  EXPECT_EQ(*ev[0].field("deleted_spool"), "1");

  // Nothing deleted: no event. A huge retention neither overflows nor deletes.
  cap.sink().clear();
  cfg.retention_days = std::numeric_limits<std::uint32_t>::max();
  // The file's time is decades back, yet with retention at the largest uint32 count of days it
  // still stays, so the cut-off cannot have wrapped into the future.
  make_aged(cfg.video_dir / "ancient.mp4", sys_days{1971y / 1 / 1});
  RetentionJanitor(cfg).retention_sweep(kJanitorNow);
  EXPECT_TRUE(fs::exists(cfg.video_dir / "ancient.mp4"));
  EXPECT_TRUE(cap.find("Janitor retention sweep complete").empty());
}

TEST(JanitorRecycle, GibToBytesSaturates) {
  // NaN and negative inputs give 0.
  EXPECT_EQ(gib_to_bytes_saturating(std::nan("")), 0u);
  EXPECT_EQ(gib_to_bytes_saturating(-1.0), 0u);
  EXPECT_EQ(gib_to_bytes_saturating(0.5), kGiB / 2);
  EXPECT_EQ(gib_to_bytes_saturating(2.1), static_cast<std::uint64_t>(2.1 * kGiB));
  // 17179869184 is 2^34 GiB, just past the uint64 range, so it clamps to the maximum, as do the
  // larger value and infinity.
  EXPECT_EQ(gib_to_bytes_saturating(17179869184.0), std::numeric_limits<std::uint64_t>::max());  // 2^64 bytes
  EXPECT_EQ(gib_to_bytes_saturating(1e300), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(gib_to_bytes_saturating(INFINITY), std::numeric_limits<std::uint64_t>::max());
}

struct RecycleFixture : ::testing::Test {
  TempDir tmp;
  StorageConfig cfg = storage(tmp.path(), 30);
  // Empty means the free-space query failed; the fixture returns whatever this holds at the moment
  // of the call.
  std::optional<double> free_gb;
  log::ScopedCapture cap;

  RetentionJanitor janitor() {
    // The callback captures the fixture, so a change to free_gb between calls is seen, and it
    // checks that only the video folder is ever asked about.
    return RetentionJanitor(cfg, [this](const fs::path& p) {
      EXPECT_EQ(p, cfg.video_dir);
      return free_gb;
    });
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    // Only the message texts, in logging order, so tests can compare the sequence of events.
    for (const auto& e : cap.events()) out.push_back(e.message);
    return out;
  }
};

TEST_F(RecycleFixture, NothingAtTheMinimumOrWhenUnknown) {
  make_aged(cfg.spool_dir / "a.uploaded", kJanitorNow);
  // Exactly at the floor, above it, or unknown: nothing is deleted and nothing is logged, so
  // recycling needs free space strictly below min_free_gb.
  for (auto f : {std::optional<double>(20.0), std::optional<double>(25.0), std::optional<double>()}) {
    free_gb = f;
    janitor().recycle_storage();
  }
  EXPECT_TRUE(fs::exists(cfg.spool_dir / "a.uploaded"));
  EXPECT_TRUE(cap.events().empty());
}

TEST_F(RecycleFixture, AllPassesRunInOrderWhenTheTargetIsOutOfReach) {
  // free_gb never changes, and every file here is one byte, so no pass reaches the target and
  // every pass runs.
  free_gb = 19.9;
  make_aged(cfg.spool_dir / "a.mp4.uploaded", kJanitorNow);
  make_aged(cfg.spool_dir / "b.tar.rejected", kJanitorNow);
  make_aged(cfg.spool_dir / "c.mp4.pending", kJanitorNow - 48h);
  make_aged(cfg.spool_dir / "heartbeat-last.json", kJanitorNow - 48h);
  make_aged(cfg.spool_dir / "nested" / "d.uploaded", kJanitorNow);
  make_aged(cfg.video_dir / "cam1" / "main" / "A.MP4", kJanitorNow);
  make_aged(cfg.video_dir / "cam1" / "frames" / "x.JPEG", kJanitorNow);
  make_aged(cfg.video_dir / "cam1" / "frames" / "current.jpg", kJanitorNow);
  make_aged(cfg.video_dir / "cam1" / "x.tar", kJanitorNow);
  make_aged(cfg.video_dir / "manifest" / "2026-12-15.jsonl", kJanitorNow - 48h);
  janitor().recycle_storage();

  for (auto gone : {"spool/a.mp4.uploaded", "spool/b.tar.rejected", "video/cam1/main/A.MP4",
                    "video/cam1/frames/x.JPEG", "video/cam1/frames/current.jpg", "video/cam1/x.tar"}) {
    EXPECT_FALSE(fs::exists(tmp / gone)) << gone;
  }
  for (auto kept : {"spool/c.mp4.pending", "spool/heartbeat-last.json", "spool/nested/d.uploaded",
                    "video/manifest/2026-12-15.jsonl"}) {
    EXPECT_TRUE(fs::exists(tmp / kept)) << kept;
  }
  EXPECT_EQ(messages(), (std::vector<std::string>{"Disk below min_free_gb, recycling oldest files", "Recycling complete"}));
  auto start = cap.events()[0];
  EXPECT_EQ(*start.field("free_gb"), "19.9");
  // A target of 22.0 with 19.9 free gives a need of 22.0 - 19.9 = 2.1; the one-byte files round
  // down to 0 MB reclaimed.
  EXPECT_EQ(*start.field("target_gb"), "22.0");
  EXPECT_EQ(*start.field("needed_gb"), "2.1");
  EXPECT_EQ(*cap.events()[1].field("reclaimed_mb"), "0");
}

TEST_F(RecycleFixture, TheSpoolPurgeRemovesEveryDeliveredFileAndCanSuffice) {
  free_gb = 19.5;  // needs 2.5 GiB
  // Three 1 GiB listed files. The spool pass removes all of them even though two would cover the
  // 2.5 GiB need, and the 3072 MB total then makes the segment pass unnecessary.
  for (auto name : {"a.uploaded", "b.uploaded", "c.rejected"}) make_sparse(cfg.spool_dir / name, kGiB, kJanitorNow);
  make_aged(cfg.video_dir / "cam1" / "main" / "old.mp4", kJanitorNow - 48h);
  janitor().recycle_storage();
  EXPECT_TRUE(fs::is_empty(cfg.spool_dir));
  EXPECT_TRUE(fs::exists(cfg.video_dir / "cam1" / "main" / "old.mp4"));
  EXPECT_EQ(messages().back(), "Recycling complete (spool purge sufficient)");
  EXPECT_EQ(*cap.events().back().field("reclaimed_mb"), "3072");
}

TEST_F(RecycleFixture, SegmentsGoOldestFirstUntilEnoughIsFreed) {
  free_gb = 19.5;  // needs 2.5 GiB
  make_sparse(cfg.spool_dir / "a.uploaded", kGiB, kJanitorNow);
  make_sparse(cfg.video_dir / "cam2" / "sub" / "seg_2.mp4", kGiB, kJanitorNow - 2h);
  make_sparse(cfg.video_dir / "cam1" / "main" / "seg_1.mp4", kGiB, kJanitorNow - 3h);
  make_sparse(cfg.video_dir / "cam1" / "main" / "seg_3.mp4", kGiB, kJanitorNow - 1h);
  make_aged(cfg.video_dir / "cam1" / "frames" / "old.jpg", kJanitorNow - 30h);
  // After the 1 GiB spool file, 1.5 GiB is still needed. seg_1 (3h) leaves 0.5 and seg_2 (2h)
  // finishes it, so seg_3 and the frame are never reached.
  janitor().recycle_storage();
  EXPECT_FALSE(fs::exists(cfg.video_dir / "cam1" / "main" / "seg_1.mp4"));
  EXPECT_FALSE(fs::exists(cfg.video_dir / "cam2" / "sub" / "seg_2.mp4"));
  EXPECT_TRUE(fs::exists(cfg.video_dir / "cam1" / "main" / "seg_3.mp4"));
  EXPECT_TRUE(fs::exists(cfg.video_dir / "cam1" / "frames" / "old.jpg"));
  EXPECT_EQ(messages().back(), "Recycling complete (segments reclaimed)");
  EXPECT_EQ(*cap.events().back().field("reclaimed_mb"), "3072");
}

TEST_F(RecycleFixture, ASpoolFileLinkedToASegmentFreesNothingSoThePassesGoOn) {
  free_gb = 19.5;  // needs 2.5 GiB
  fs::path seg = cfg.video_dir / "cam1" / "sub" / "seg_0.mp4";
  make_sparse(seg, 3 * kGiB, kJanitorNow - 3h);
  fs::create_directories(cfg.spool_dir);
  // A second name for the segment: removing it frees no bytes, so it must not count toward the
  // need.
  fs::create_hard_link(seg, cfg.spool_dir / "segment_cam1_0.mp4.uploaded");
  make_sparse(cfg.video_dir / "cam1" / "sub" / "seg_1.mp4", kGiB, kJanitorNow - 1h);
  janitor().recycle_storage();
  EXPECT_FALSE(fs::exists(cfg.spool_dir / "segment_cam1_0.mp4.uploaded"));
  EXPECT_FALSE(fs::exists(seg));  // its last name: now its bytes are freed
  EXPECT_TRUE(fs::exists(cfg.video_dir / "cam1" / "sub" / "seg_1.mp4"));
  EXPECT_EQ(messages().back(), "Recycling complete (segments reclaimed)");
  // Only the segment's 3 GiB is counted; the spool link adds nothing, and seg_1 is spared.
  EXPECT_EQ(*cap.events().back().field("reclaimed_mb"), "3072");
}

TEST_F(RecycleFixture, ASpoolOnAVolumeOfItsOwnIsLeftAlone) {
  // Purging it would give the video volume nothing: its files stay, and the
  // segments go.
  testing::TmpfsMount spool_volume(1 << 20);
  ASSERT_TRUE(spool_volume.mounted());
  cfg.spool_dir = spool_volume.path();
  free_gb = 19.5;  // needs 2.5 GiB
  for (auto name : {"a.uploaded", "b.rejected", "c.uploaded"}) make_sparse(cfg.spool_dir / name, kGiB, kJanitorNow);
  make_sparse(cfg.video_dir / "cam1" / "main" / "seg_1.mp4", 2 * kGiB, kJanitorNow - 3h);
  make_sparse(cfg.video_dir / "cam1" / "main" / "seg_2.mp4", kGiB, kJanitorNow - 2h);
  make_sparse(cfg.video_dir / "cam1" / "main" / "seg_3.mp4", kGiB, kJanitorNow - 1h);
  // The spool files stay on their own volume; the 2 GiB seg_1 plus the 1 GiB seg_2 cover the 2.5
  // GiB need, so seg_3 stays, and the call returns true.
  EXPECT_TRUE(janitor().recycle_storage());
  for (auto name : {"a.uploaded", "b.rejected", "c.uploaded"}) EXPECT_TRUE(fs::exists(cfg.spool_dir / name)) << name;
  EXPECT_FALSE(fs::exists(cfg.video_dir / "cam1" / "main" / "seg_2.mp4"));
  EXPECT_TRUE(fs::exists(cfg.video_dir / "cam1" / "main" / "seg_3.mp4"));
  EXPECT_EQ(messages().back(), "Recycling complete (segments reclaimed)");
  EXPECT_EQ(*cap.events().back().field("reclaimed_mb"), "3072");
}

TEST(JanitorRecycle, OldestFirstAcrossMoreFilesThanOneBatchHolds) {
  // Several walks, each keeping a bounded batch: exactly the oldest go, in
  // order, and equal times by path.
  TempDir tmp;
  auto v = tmp / "video";
  constexpr int kFiles = 10'000;
  for (int i = 0; i < kFiles; ++i) {
    // Spread over folders, times not in name order; pairs share a time.
    int age = (i * 7919) % kFiles / 2;
    make_aged(v / ("cam" + std::to_string(i % 7)) / fmt::format("s{:05}.mp4", i), kJanitorNow - seconds(age));
  }
  std::vector<std::pair<platform::FileTime, std::string>> all;
  for (const auto& e : fs::recursive_directory_iterator(v))
    if (e.is_regular_file()) all.emplace_back(platform::to_file_time(file_clock::to_sys(e.last_write_time())), text::utf8_of(e.path()));
  std::sort(all.begin(), all.end());  // oldest first, then by path
  // Each file holds one byte, so 6'001 bytes means exactly 6'001 files. Ties sit at sorted
  // positions 2k and 2k+1, so the cut at 6'001 splits the pair at 6000 and 6001, and only the path
  // order can pick which one goes. Batches of 500 growing to 2'000 force several walks.
  const std::uint64_t freed = delete_oldest_files(v, {"mp4"}, 6'001, std::nullopt, RecycleBatches{.first = 500, .max = 2'000});
  EXPECT_EQ(freed, 6'001u);
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(fs::exists(all[i].second), i >= 6'001) << i;
}

TEST(JanitorList, OldestFirstKeepsTiesInCollectionOrder) {
  TempDir tmp;
  auto v = tmp / "video";
  for (int i = 0; i < 6; ++i) make_aged(v / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".mp4"), kJanitorNow - 1h);
  make_aged(v / "newest.mp4", kJanitorNow);
  make_aged(v / "oldest.Mp4", kJanitorNow - 2h);
  make_aged(v / "noext", kJanitorNow - 3h);
  make_aged(v / ".mp4", kJanitorNow - 3h);
  make_aged(v / "x.mp4.pending", kJanitorNow - 3h);
  std::vector<CollectedFile> collected;
  // Extension matching ignores letter case ("oldest.Mp4" counts) but needs a real stem and a final
  // extension: "noext", ".mp4" and "x.mp4.pending" are left out, giving 6 + 2 = 8.
  collect_files_by_extension(v, {"mp4"}, collected);
  auto sorted = list_files_oldest_first(v, {"mp4"});
  ASSERT_EQ(sorted.size(), 8u);
  EXPECT_EQ(sorted.front().first, v / "oldest.Mp4");
  EXPECT_EQ(sorted.back().first, v / "newest.mp4");
  std::vector<fs::path> ties;
  for (const auto& c : collected) {
    if (c.mtime == platform::to_file_time(kJanitorNow - 1h)) ties.push_back(c.path);
  }
  ASSERT_EQ(ties.size(), 6u);
  // The six equal-time files come right after the oldest, in the same order the collection found
  // them, so the sort keeps ties in place.
  for (std::size_t i = 0; i < ties.size(); ++i) EXPECT_EQ(sorted[i + 1].first, ties[i]);
}

// A real small volume: the real free-space query drives the passes. A volume
// mounted inside the video folder holds the oldest segments: deleting them
// frees nothing here, so they stay.
TEST(JanitorRecycle, OnASmallVolumeDeletesInPassOrderAndStops) {
  // 64 MiB of real tmpfs. The nine 4 MiB files written below use 36 MiB, leaving at most 28 MiB
  // free, under the floor set here.
  testing::TmpfsMount vol(64ull << 20);
  ASSERT_TRUE(vol.mounted());
  StorageConfig cfg = storage(vol.path(), 30);
  // A separate mount inside the video folder: its files count toward neither the video volume's
  // used space nor its free space.
  testing::TmpfsMount archive(8ull << 20, cfg.video_dir / "archive");
  ASSERT_TRUE(archive.mounted());
  for (int i = 0; i < 20; ++i) make_aged(archive / "cam1" / fmt::format("old_{}.mp4", i), kJanitorNow - 400h, "old");
  make_aged(archive / "old.jpg", kJanitorNow - 400h);
  // 0.03 GiB is 30.72 MiB, more than the at most 28 MiB that is free.
  cfg.min_free_gb = 0.03;  // about 30.7 MiB
  const std::string four_mib(4u << 20, 's');
  make_aged(cfg.spool_dir / "segment_a.mp4.uploaded", kJanitorNow, four_mib);
  make_aged(cfg.spool_dir / "segment_b.mp4.pending", kJanitorNow - 48h, four_mib);
  for (int i = 0; i < 6; ++i) {
    make_aged(cfg.video_dir / "cam1" / "main" / fmt::format("seg_{}.mp4", i), kJanitorNow - std::chrono::hours(10 - i), four_mib);
  }
  // Its listed size covers the rest of the need; it is the fourth oldest segment.
  make_sparse(cfg.video_dir / "cam1" / "main" / "seg_big.mp4", 3 * kGiB, kJanitorNow - 7h - 30min);
  make_aged(cfg.video_dir / "cam1" / "frames" / "current.jpg", kJanitorNow - 20h, four_mib);
  auto before = free_space_gb(cfg.video_dir);
  ASSERT_TRUE(before);
  ASSERT_LT(*before, cfg.min_free_gb);

  RetentionJanitor(cfg).recycle_storage();
  EXPECT_FALSE(fs::exists(cfg.spool_dir / "segment_a.mp4.uploaded"));
  // The pending spool file stays, while the delivered one goes in the spool pass.
  EXPECT_TRUE(fs::exists(cfg.spool_dir / "segment_b.mp4.pending"));
  for (int i = 0; i < 6; ++i) {
    // The three oldest 4 MiB segments and the 3 GiB sparse one go. current.jpg survives, so the
    // frames pass was never needed.
    EXPECT_EQ(fs::exists(cfg.video_dir / "cam1" / "main" / fmt::format("seg_{}.mp4", i)), i >= 3) << i;
  }
  EXPECT_FALSE(fs::exists(cfg.video_dir / "cam1" / "main" / "seg_big.mp4"));
  EXPECT_TRUE(fs::exists(cfg.video_dir / "cam1" / "frames" / "current.jpg"));
  // The real free-space query must confirm that the volume actually gained space.
  EXPECT_GT(*free_space_gb(cfg.video_dir), *before);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(fs::exists(archive / "cam1" / fmt::format("old_{}.mp4", i))) << i;
  EXPECT_TRUE(fs::exists(archive / "old.jpg"));
}

}  // namespace
}  // namespace ombrix
