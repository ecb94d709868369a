/*
 * Checks the recorder's setup and the scan step that moves finished segments into the bounded
 * queue of FinishedSegment and keeps the shared camera health up to date. The queue holds a single
 * item, and the test keeps the receiving end. Taking items frees the slot, and dropping the
 * receiver closes the queue. Log output is captured so each stall warning can be counted.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "recording/recorder.hpp"
#include "support/tempdir.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;

// The segment folder is root/camera/stream. Only sub gets a still frame, under root/frames/camera.
// Each recorder has its own running flag, and nothing is created on disk.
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

TEST(ScanSegments, AFullQueueDelaysSegmentsInOrderAndWarnsOncePerStall) {
  log::ScopedCapture capture;
  testing::TempDir dir;
  boost::asio::io_context ctx;
  auto health = make_shared_health();
  // Capacity 1: a second undrained segment already finds the queue full.
  auto [tx, rx] = runtime::make_queue<FinishedSegment>(ctx.get_executor(), 1);
  Recorder rec = new_recorder("cam1", StreamKind::Sub, "rtsp://h/sub", dir.path(), 30, 20.0, health, tx);
  tx.reset();
  SegmentScanner scanner(SegmentFolder{rec.segment_dir, rec.camera_id, rec.stream, 30});
  std::uint64_t removed = 0;
  fs::create_directories(staging_dir(rec.segment_dir));
  auto start = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(8) +
               std::chrono::minutes(15);
  // Staging is empty, so start announces nothing.
  EXPECT_TRUE(scanner.start(removed).empty());
  // Whole boxes with data: a fragment header and its samples.
  const std::string media = std::string("\0\0\0\x09moofx", 9) + std::string("\0\0\0\x0cmdatdata", 12);
  auto write = [&](const char* stem) {
    testing::write_file(staging_dir(rec.segment_dir) / (std::string("seg_") + stem + ".mp4"), media);
  };
  auto status = [&] { return health->read([](const HealthState& h) { return h.cameras.at("cam1"); }); };
  auto take = [&] {
    auto seg = rx.try_recv();
    return seg ? seg->segment_id : std::string();
  };
  const char* kFull = "Segment channel full; consumer is falling behind";
  for (const char* stem : {"20260301T081500", "20260301T081530", "20260301T081600"}) write(stem);
  // At +61.7 s the first segment fills the slot and the second meets a full queue. The third waits
  // behind it, and all of this produces one warning only.
  scan_segments(rec, scanner, start + std::chrono::milliseconds(61700));
  auto stalls = capture.find(kFull);
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_EQ(stalls[0].level, log::Level::Warn);
  EXPECT_EQ(*stalls[0].field("camera_id"), "cam1");
  EXPECT_EQ(*stalls[0].field("stream"), "sub");
  EXPECT_EQ(*stalls[0].field("segment_id"), "20260301T081530");
  EXPECT_EQ(*stalls[0].field("error"), "no available capacity");
  EXPECT_EQ(status().state, "recording");
  // 61.7 s since the start of the only segment handed on, truncated to whole seconds.
  EXPECT_EQ(status().last_segment_age_s, 61u);  // only what was handed on
  // Still full: nothing dropped, nothing more logged for this stall.
  scan_segments(rec, scanner, start + std::chrono::seconds(70));
  EXPECT_EQ(capture.find(kFull).size(), 1u);
  // Room again: the delayed ones follow in order, each once, before a newer one.
  EXPECT_EQ(take(), "20260301T081500");
  write("20260301T081630");
  for (const char* expected : {"20260301T081530", "20260301T081600", "20260301T081630"}) {
    scan_segments(rec, scanner, start + std::chrono::seconds(100));
    EXPECT_EQ(take(), expected);
  }
  scan_segments(rec, scanner, start + std::chrono::seconds(100));
  EXPECT_EQ(take(), "");
  // 100 s minus the 90 s start offset of 081630.
  EXPECT_EQ(status().last_segment_age_s, 10u);
  EXPECT_EQ(capture.find(kFull).size(), 1u);

  // A new stall is reported again; a closed queue says so, and keeps the segment.
  rx.reset();
  write("20260301T081700");
  scan_segments(rec, scanner, start);
  scan_segments(rec, scanner, start);
  stalls = capture.find(kFull);
  ASSERT_EQ(stalls.size(), 2u);
  EXPECT_EQ(*stalls[1].field("segment_id"), "20260301T081700");
  EXPECT_EQ(*stalls[1].field("error"), "channel closed");
  EXPECT_EQ(scanner.waiting(), 1u);

  // A down sub stream turns the camera offline and clears sub_up.
  mark_stream_down(rec);
  EXPECT_EQ(status().state, "offline");
  EXPECT_FALSE(status().sub_up);
}

}  // namespace
}  // namespace ombrix
