// The loops of the manifest writer, the health monitor and the janitor on a
// real runtime with a frozen clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "evidence/health.hpp"
#include "evidence/janitor.hpp"
#include "recording/manifest.hpp"
#include "recording/segment.hpp"
#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "support/evidence_audit.hpp"
#include "support/runtime_fixture.hpp"
#include "support/tempdir.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::read_file;
using testing::TempDir;
using testing::wait_until;
using testing::write_file;

// The frozen moments of a callback's calls, from the moment it was made.
struct Moments {
  const runtime::Clock::time_point origin = runtime::Clock::now();
  mutable std::mutex mutex;
  std::vector<runtime::Clock::duration> at;

  void note() {
    std::lock_guard lock(mutex);
    at.push_back(runtime::Clock::now() - origin);
  }
  std::size_t size() const {
    std::lock_guard lock(mutex);
    return at.size();
  }
  std::vector<seconds> in_seconds() const {
    std::lock_guard lock(mutex);
    std::vector<seconds> out;
    for (auto d : at) out.push_back(duration_cast<seconds>(d));
    return out;
  }
};

class EvidenceTasks : public testing::RuntimeTest {
 protected:
  TempDir tmp;
  log::ScopedCapture cap;

  std::vector<std::string> messages(std::string_view target) {
    std::vector<std::string> out;
    for (const auto& e : cap.events()) {
      if (e.target == target) out.push_back(e.message);
    }
    return out;
  }
};

TEST_F(EvidenceTasks, ManifestWriterDrainsTheQueueThenStops) {
  auto video = tmp / "video";
  auto [tx, rx] = runtime::make_queue<FinishedSegment>(workers(), 64);
  for (int i = 0; i < 3; ++i) {
    FinishedSegment s;
    s.camera_id = "cam1";
    s.segment_id = "20261215T07000" + std::to_string(i);
    s.path = video / "cam1" / "sub" / (s.segment_id + ".mp4");
    write_file(s.path, "seg" + std::to_string(i));
    s.start = sys_days{2026y / 12 / 15} + 7h + seconds(i);
    ASSERT_EQ(tx.try_send(std::move(s)), runtime::TrySend::Ok);
  }
  tx.reset();  // the last sender: the writer drains, then ends
  auto health = make_shared_health();
  block_on(run_manifest_writer(video, std::move(rx), health));
  EXPECT_EQ(messages("ombrix::manifest"),
            (std::vector<std::string>{"Starting manifest writer", "Manifest entry appended", "Manifest entry appended",
                                      "Manifest entry appended", "Manifest writer stopped"}));
  EXPECT_EQ(*cap.find("Starting manifest writer")[0].field("dir"), video.string());
  auto text = read_file(video / "manifest" / "2026-12-15.jsonl");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_EQ(health->read([](const HealthState& h) { return h.cameras.at("cam1").segments_today; }), 3u);
}

TEST_F(EvidenceTasks, ManifestWriterRemovesSequenceFileLeftoversAtStart) {
  auto video = tmp / "video";
  auto manifest = video / "manifest";
  // What a kill between a sequence file's write and its rename leaves.
  const std::vector<std::string> leftovers = {"..seq-cam1-sub.tmp5d2c1a9f0", "..seq-cam2-main.tmp"};
  // Not temporaries of a sequence file.
  const std::vector<std::string> kept = {".seq-cam1-sub", "2026-12-15.jsonl", "..seq-cam1-sub", ".seq-cam1-sub.tmp1",
                                         "x..seq-cam1-sub.tmp1"};
  for (const auto& n : leftovers) write_file(manifest / n, "4");
  for (const auto& n : kept) write_file(manifest / n, n == ".seq-cam1-sub" ? "41" : "");
  fs::create_directories(manifest / "..seq-folder.tmp1");  // a folder is not ours to remove

  auto [tx, rx] = runtime::make_queue<FinishedSegment>(workers(), 64);
  FinishedSegment s;
  s.camera_id = "cam1";
  s.segment_id = "20261215T070000";
  s.path = video / "cam1" / "sub" / (s.segment_id + ".mp4");
  write_file(s.path, "seg");
  s.start = sys_days{2026y / 12 / 15} + 7h;
  ASSERT_EQ(tx.try_send(std::move(s)), runtime::TrySend::Ok);
  tx.reset();
  block_on(run_manifest_writer(video, std::move(rx), make_shared_health()));

  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(manifest)) names.insert(e.path().filename().string());
  std::set<std::string> want(kept.begin(), kept.end());
  want.insert("..seq-folder.tmp1");
  EXPECT_EQ(names, want);
  EXPECT_EQ(read_file(manifest / ".seq-cam1-sub"), "42");  // the stream goes on from its saved number
  std::set<std::string> removed, want_removed;
  for (const auto& e : cap.find("Removed a leftover sequence file")) removed.insert(*e.field("path"));
  for (const auto& n : leftovers) want_removed.insert((manifest / n).string());
  EXPECT_EQ(removed, want_removed);
}

TEST_F(EvidenceTasks, ManifestWriterKeepsTakingSegmentsWhileItsFolderCannotBeMadeAndWritesThemOnceItCan) {
  auto video = tmp / "video";
  write_file(video / "manifest", "a file, not a folder");
  write_file(video / "cam1" / "sub" / "seg.mp4", "seg");
  auto [tx, rx] = runtime::make_queue<FinishedSegment>(workers(), 64);
  auto h = spawn("manifest", run_manifest_writer(video, std::move(rx), make_shared_health(), 10ms));
  auto segment = [&](int i) {
    FinishedSegment s;
    s.camera_id = "cam1";
    s.segment_id = fmt::format("20261215T07{:04d}", i);
    s.path = video / "cam1" / "sub" / "seg.mp4";
    s.start = sys_days{2026y / 12 / 15} + 7h + seconds(i);
    return s;
  };
  // More than the queue holds: the writer keeps taking them, so no sender waits.
  constexpr int kSegments = 100;
  for (int i = 0; i < kSegments; ++i) {
    ASSERT_TRUE(wait_until([&] { return tx.try_send(segment(i)) == runtime::TrySend::Ok; })) << i;
  }
  ASSERT_TRUE(wait_until([&] { return !cap.find("Manifest folder cannot be created; its lines wait until it can").empty(); }));
  auto error = cap.find("Manifest folder cannot be created; its lines wait until it can");
  EXPECT_EQ(*error[0].field("dir"), (video / "manifest").string());
  EXPECT_EQ(*error[0].field("error"), "Not a directory");
  EXPECT_EQ(error[0].level, log::Level::Error);

  fs::remove(video / "manifest");
  const auto day = video / "manifest" / "2026-12-15.jsonl";
  // A hundred lines, each synced: under wine on two busy processors seconds.
  // The writer is done with a line once it has logged it: until then it may
  // still hold the day file, which Windows will not let the folder's removal
  // below take.
  ASSERT_TRUE(wait_until([&] { return cap.find("Manifest entry appended").size() == kSegments; }, 30s));
  ASSERT_EQ(std::ranges::count(read_file(day), '\n'), kSegments);
  EXPECT_EQ(cap.find("Manifest folder cannot be created; its lines wait until it can").size(), 1u);
  EXPECT_EQ(cap.find("Manifest folder usable again").size(), 1u);
  EXPECT_TRUE(cap.find("Failed to append manifest entry").empty());
  // In the order received, every one hashed.
  const std::string all = read_file(day);
  std::string_view rest = all;
  for (int i = 0; i < kSegments; ++i) {
    auto e = read_manifest_entry(rest);
    ASSERT_TRUE(e) << i;
    EXPECT_EQ(e->seq, static_cast<std::uint64_t>(i + 1));
    EXPECT_EQ(e->segment_id, segment(i).segment_id);
    EXPECT_EQ(e->sha256.size(), 64u);
  }

  // Removed while running: made again when next needed.
  fs::remove_all(video / "manifest");
  ASSERT_EQ(tx.try_send(segment(kSegments)), runtime::TrySend::Ok);
  tx.reset();
  ASSERT_TRUE(wait_until([&] { return h.finished(); }));
  EXPECT_EQ(std::ranges::count(read_file(day), '\n'), 1);
  EXPECT_EQ(messages("ombrix::manifest").back(), "Manifest writer stopped");
}

// The durable queues: what they hold at the start, and what a full queue let
// go later, each gets its one line with its digest; a line written before a
// kill took the queue entry is not written twice; an entry that is no file is
// left alone.
TEST_F(EvidenceTasks, ManifestWriterCertifiesWhatTheQueuesHoldOnceEachAndNeverWithoutADigest) {
  auto video = tmp / "video";
  const auto day = video / "manifest" / "2026-12-15.jsonl";
  auto place = [&](const std::string& camera, const char* stream, int i) {
    const fs::path dir = video / camera / stream;
    const std::string name = fmt::format("seg_20261215T0700{:02d}.mp4", i);
    write_file(dir / name, fmt::format("{} {} {}", camera, stream, i));
    fs::create_directories(uncertified_dir(dir));
    fs::create_hard_link(dir / name, uncertified_dir(dir) / name);
  };
  place("cam1", "main", 0);
  place("cam1", "sub", 0);
  place("cam2", "main", 1);
  // Certified, but killed before its queue entry went.
  place("cam2", "main", 2);
  write_file(day, R"({"seq":7,"camera_id":"cam2","stream":"main","segment_id":"20261215T070002","start":"2026-12-15T07:00:02.000Z","dur_ms":2000,"bytes":11,"sha256":"x"})"
                  "\n");
  // No file of the recorder's.
  fs::create_directories(uncertified_dir(video / "cam3" / "main"));
  fs::create_directory(uncertified_dir(video / "cam3" / "main") / "seg_20261215T070003.mp4");
  auto [tx, rx] = runtime::make_queue<FinishedSegment>(workers(), 4);
  auto h = spawn("manifest", run_manifest_writer(video, std::move(rx), make_shared_health(), 10ms, 2, 200ms));
  auto queued = [&] {
    std::size_t n = 0;
    for (const char* q : {"cam1/main", "cam1/sub", "cam2/main"}) {
      n += static_cast<std::size_t>(std::distance(fs::directory_iterator(uncertified_dir(video / q)), {}));
    }
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return queued() == 0; }));
  // A notice its sender's full queue let go: found again once the writer is idle.
  place("cam1", "main", 4);
  FinishedSegment notice;  // and one that comes after its line: not written twice
  notice.camera_id = "cam1";
  notice.stream = StreamKind::Sub;
  notice.segment_id = "20261215T070000";
  notice.path = video / "cam1" / "sub" / "seg_20261215T070000.mp4";
  notice.start = sys_days{2026y / 12 / 15} + 7h;
  ASSERT_EQ(tx.try_send(notice), runtime::TrySend::Ok);
  ASSERT_TRUE(wait_until([&] { return queued() == 0; }));
  tx.reset();
  ASSERT_TRUE(wait_until([&] { return h.finished(); }));
  std::map<std::string, int> lines;
  std::string text = read_file(day);
  std::string_view rest = text;
  while (auto e = read_manifest_entry(rest)) {
    ++lines[e->camera_id + "/" + e->stream + "/" + e->segment_id];
    if (e->seq == 7) continue;  // the one written before the kill
    const fs::path file = video / e->camera_id / e->stream / ("seg_" + e->segment_id + ".mp4");
    EXPECT_EQ(e->sha256, testing::sha256sum_of(file)) << file;
    EXPECT_EQ(e->bytes, fs::file_size(file));
    EXPECT_EQ(e->dur_ms, 2000u);
  }
  EXPECT_EQ(lines, (std::map<std::string, int>{{"cam1/main/20261215T070000", 1},
                                               {"cam1/main/20261215T070004", 1},
                                               {"cam1/sub/20261215T070000", 1},
                                               {"cam2/main/20261215T070001", 1},
                                               {"cam2/main/20261215T070002", 1}}));
  EXPECT_TRUE(fs::exists(uncertified_dir(video / "cam3" / "main") / "seg_20261215T070003.mp4"));
  EXPECT_TRUE(cap.find("Failed to append manifest entry").empty());
}

// A stop while lines wait for the folder: the writer ends at once, whatever
// its retry period, and names what it could not write.
TEST_F(EvidenceTasks, AStopWhileLinesWaitForTheManifestFolderEndsTheWriterAndReportsThem) {
  auto video = tmp / "video";
  write_file(video / "manifest", "a file, not a folder");
  write_file(video / "cam1" / "sub" / "seg.mp4", "seg");
  auto [tx, rx] = runtime::make_queue<FinishedSegment>(workers(), 4);
  auto h = spawn("manifest", run_manifest_writer(video, std::move(rx), make_shared_health(), std::chrono::hours(1)));
  FinishedSegment s;
  s.camera_id = "cam1";
  s.segment_id = "20261215T070000";
  s.path = video / "cam1" / "sub" / "seg.mp4";
  s.start = sys_days{2026y / 12 / 15} + 7h;
  ASSERT_EQ(tx.try_send(s), runtime::TrySend::Ok);
  ASSERT_TRUE(wait_until([&] { return !cap.find("Manifest folder cannot be created; its lines wait until it can").empty(); }));
  std::this_thread::sleep_for(200ms);  // into its wait for the next try (a stop sooner passes too)
  tx.reset();
  ASSERT_TRUE(wait_until([&] { return h.finished(); }, 3s));
  auto lost = cap.find("Manifest line not written yet; the segment waits in its queue for the next start");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(*lost[0].field("segment_id"), s.segment_id);
  EXPECT_EQ(messages("ombrix::manifest").back(), "Manifest writer stopped");
}

TEST_F(EvidenceTasks, HealthMonitorMeasuresAtOnceThenEveryPeriod) {
  runtime::TestClock clock;
  auto calls = std::make_shared<Moments>();
  HealthMonitor monitor(tmp / "video", tmp / "spool", [calls](const fs::path&) {
    calls->note();
    return std::optional<DiskSpace>(DiskSpace{10, 1000});
  });
  auto health = make_shared_health();
  spawn("health monitor", run_health_monitor(monitor, health, 60s));
  ASSERT_TRUE(wait_until([&] { return calls->size() == 1; }));
  ASSERT_TRUE(wait_until([&] { return health->read([](const HealthState& h) { return h.disk_free_pct == 1.0; }); }));
  clock.advance(59s);
  ASSERT_TRUE(await_timers_at(calls->origin + 59s));
  clock.advance(1s);
  ASSERT_TRUE(wait_until([&] { return calls->size() == 2; }));
  clock.advance(180s);  // missed ticks come back to back
  ASSERT_TRUE(wait_until([&] { return calls->size() == 5; }));
  EXPECT_EQ(calls->in_seconds(), (std::vector<seconds>{0s, 60s, 240s, 240s, 240s}));
}

TEST_F(EvidenceTasks, HealthMonitorTaskCallsTheJanitorsRecyclingBelowMinFreeGb) {
  Config config;
  config.storage.video_dir = tmp / "video";
  config.storage.spool_dir = tmp / "spool";
  config.storage.min_free_gb = 1e12;  // more than any volume holds
  fs::create_directories(config.storage.video_dir);
  auto request = RecycleRequest::shared_for(config.storage.video_dir);
  ASSERT_FALSE(request->pending());
  spawn("health monitor", health_monitor(make_shared_health(), std::make_shared<const Config>(config)));
  EXPECT_TRUE(wait_until([&] { return request->pending(); }));
}

TEST_F(EvidenceTasks, JanitorSkipsTheFirstTicksAndKeepsBothSchedules) {
  runtime::TestClock clock;
  StorageConfig cfg;
  cfg.video_dir = tmp / "video";
  cfg.spool_dir = tmp / "spool";
  cfg.retention_days = 0;
  auto checks = std::make_shared<Moments>();
  RetentionJanitor janitor(cfg, [checks](const fs::path&) {
    checks->note();
    return std::optional<double>(1000.0);  // plenty: nothing to recycle
  });
  auto running = janitor.running;
  write_file(cfg.video_dir / "old.mp4", "x");
  fs::last_write_time(cfg.video_dir / "old.mp4", file_clock::now() - 1h);
  auto h = spawn("janitor", run_janitor_loop(janitor, JanitorTimings{3600s, 300s}));
  ASSERT_TRUE(wait_until([&] { return !cap.find("Starting janitor").empty(); }));

  clock.advance(300s);
  ASSERT_TRUE(wait_until([&] { return checks->size() == 1; }));
  // One loop runs both schedules in turn: work on the first ticks would have come before this check.
  EXPECT_TRUE(fs::exists(cfg.video_dir / "old.mp4"));
  clock.advance(3300s);  // the hour: ten more checks in a burst, and the sweep
  ASSERT_TRUE(wait_until(
      [&] { return checks->size() == 12 && cap.find("Janitor retention sweep complete").size() == 1; }));
  EXPECT_FALSE(fs::exists(cfg.video_dir / "old.mp4"));
  std::vector<seconds> expected(12, 3600s);
  expected[0] = 300s;
  EXPECT_EQ(checks->in_seconds(), expected);

  running->store(false);
  clock.advance(300s);
  ASSERT_TRUE(wait_until([&] { return h.finished(); }));
  EXPECT_EQ(messages("ombrix::janitor").back(), "Janitor stopped");
}

TEST_F(EvidenceTasks, JanitorRecyclesAtOnceWhenCalledAndNotAgainAfterAPassThatFellShort) {
  runtime::TestClock clock;
  StorageConfig cfg;
  cfg.video_dir = tmp / "video";
  cfg.spool_dir = tmp / "spool";
  cfg.min_free_gb = 20.0;
  auto checks = std::make_shared<Moments>();
  RetentionJanitor janitor(cfg, [checks](const fs::path&) {
    checks->note();
    return std::optional<double>(10.0);  // short, and nothing to recycle
  });
  auto request = janitor.recycle;
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request, RecycleRequest::shared_for(cfg.video_dir));  // the recorders' and the monitor's
  request->ring();  // before the janitor listens: kept for it
  auto h = spawn("janitor", run_janitor_loop(janitor, JanitorTimings{3600s, 300s}));
  ASSERT_TRUE(wait_until([&] { return checks->size() == 1; }));
  EXPECT_EQ(checks->in_seconds(), std::vector<seconds>{0s});
  // That pass fell short: a call waits for the next tick.
  request->ring();
  ASSERT_TRUE(wait_until([&] { return !request->pending(); }));
  EXPECT_EQ(checks->size(), 1u);
  clock.advance(300s);
  ASSERT_TRUE(wait_until([&] { return checks->size() == 2; }));
  EXPECT_EQ(checks->in_seconds(), (std::vector<seconds>{0s, 300s}));
  // The pass logs after it measured.
  EXPECT_TRUE(wait_until([&] { return cap.find("Recycling complete").size() == 2; }));
  h.abort();
}

}  // namespace
}  // namespace ombrix
