#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "recording/recorder.hpp"
#include "support/tempdir.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;

TEST(NewRecorder, DerivesItsFoldersAndTouchesNothing) {
  testing::TempDir dir;
  auto health = make_shared_health();
  Recorder sub = new_recorder("cam1", StreamKind::Sub, "rtsp://h/sub", dir / "v", 30, 20.0, health, {});
  EXPECT_EQ(sub.segment_dir, dir / "v" / "cam1" / "sub");
  EXPECT_EQ(sub.frame_file, dir / "v" / "frames" / "cam1" / "current.jpg");
  EXPECT_FALSE(sub.running->load());
  Recorder main = new_recorder("cam1", StreamKind::Main, "rtsp://h/main", dir / "v", 30, 20.0, health, {});
  EXPECT_EQ(main.segment_dir, dir / "v" / "cam1" / "main");
  EXPECT_EQ(main.frame_file, std::nullopt);
  EXPECT_NE(main.running, sub.running);
  EXPECT_FALSE(fs::exists(dir / "v"));
}

TEST(ScanSegments, AnnouncesUpdatesTheStatusAndWarnsOnAFullOrClosedQueue) {
  log::ScopedCapture capture;
  testing::TempDir dir;
  boost::asio::io_context ctx;
  auto health = make_shared_health();
  auto [tx, rx] = runtime::make_queue<FinishedSegment>(ctx.get_executor(), 1);
  Recorder rec = new_recorder("cam1", StreamKind::Sub, "rtsp://h/sub", dir.path(), 30, 20.0, health, tx);
  tx.reset();
  SegmentScanner scanner(SegmentFolder{rec.segment_dir, rec.camera_id, rec.stream, 30});
  std::uint64_t removed = 0;
  fs::create_directories(rec.segment_dir);
  auto start = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(8) +
               std::chrono::minutes(15);
  EXPECT_TRUE(scanner.start({}, start, removed).empty());
  // Whole boxes with data: a fragment header and its samples.
  const std::string media = std::string("\0\0\0\x09moofx", 9) + std::string("\0\0\0\x0cmdatdata", 12);
  for (const char* stem : {"20260301T081500", "20260301T081530"}) {
    testing::write_file(rec.segment_dir / (std::string("seg_") + stem + ".mp4"), media);
  }
  scan_segments(rec, scanner, start + std::chrono::milliseconds(61700));
  auto drops = capture.find("Segment channel full; consumer is falling behind");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].level, log::Level::Warn);
  EXPECT_EQ(*drops[0].field("camera_id"), "cam1");
  EXPECT_EQ(*drops[0].field("stream"), "sub");
  EXPECT_EQ(*drops[0].field("segment_id"), "20260301T081530");
  EXPECT_EQ(*drops[0].field("error"), "no available capacity");
  auto status = health->read([](const HealthState& h) { return h.cameras.at("cam1"); });
  EXPECT_EQ(status.state, "recording");
  EXPECT_EQ(status.last_segment_age_s, 31u);  // the dropped one still updated the status

  rx.reset();
  testing::write_file(rec.segment_dir / "seg_20260301T081600.mp4", media);
  scan_segments(rec, scanner, start);
  drops = capture.find("Segment channel full; consumer is falling behind");
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_EQ(*drops[1].field("segment_id"), "20260301T081600");
  EXPECT_EQ(*drops[1].field("error"), "channel closed");
  scan_segments(rec, scanner, start);
  EXPECT_EQ(capture.find("Segment channel full; consumer is falling behind").size(), 2u);

  mark_stream_down(rec);
  status = health->read([](const HealthState& h) { return h.cameras.at("cam1"); });
  EXPECT_EQ(status.state, "offline");
  EXPECT_FALSE(status.sub_up);
}

}  // namespace
}  // namespace ombrix
