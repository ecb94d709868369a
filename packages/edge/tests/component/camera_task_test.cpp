// Segment spooler (docs/design/spool-handover.md): each notice is spooled,
// offered to the manifest and handed to the sampler, one at a time.
#include <gtest/gtest.h>

#include "camera_task.hpp"
#include "log.hpp"
#include "support/tempdir.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using ombrix::testing::read_file;
using ombrix::testing::TempDir;
using ombrix::testing::write_file;

FinishedSegment sub_segment(const fs::path& video, const std::string& stem) {
  FinishedSegment s;
  s.camera_id = "cam_1";
  s.segment_id = stem;
  s.path = video / "cam_1/sub" / ("seg_" + stem + ".mp4");
  s.start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  s.dur_ms = 30'000;
  s.stream = StreamKind::Sub;
  return s;
}

TEST(SpoolSegment, LogsEachOutcome) {
  TempDir tmp;
  const fs::path spool = tmp / "spool";
  fs::create_directories(spool);
  log::ScopedCapture logs;

  FinishedSegment seg = sub_segment(tmp / "video", "20250301T101500");
  write_file(seg.path, "segment");
  EXPECT_TRUE(spool_segment(spool, seg));
  const fs::path pending = spool / "segment_cam_1_20250301T101500.mp4.pending";
  EXPECT_TRUE(fs::equivalent(pending, seg.path));
  // Again: already there, reported as queued.
  EXPECT_TRUE(spool_segment(spool, seg));
  auto queued = logs.find("Segment queued for upload");
  ASSERT_EQ(queued.size(), 2u);
  for (const auto& e : queued) {
    EXPECT_EQ(e.level, log::Level::Debug);
    EXPECT_EQ(e.target, "ombrix");
    EXPECT_EQ(*e.field("spooled"), pending.string());
  }

  FinishedSegment gone = sub_segment(tmp / "video", "20250301T101530");
  FinishedSegment bad_id = sub_segment(tmp / "video", "20250301T101600");
  bad_id.camera_id = "../cam";
  write_file(bad_id.path, "segment");
  EXPECT_FALSE(spool_segment(spool, gone));
  EXPECT_FALSE(spool_segment(spool, bad_id));
  auto failed = logs.find("Could not queue segment for upload; it stays local only");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].level, log::Level::Error);
  EXPECT_EQ(failed[0].target, "ombrix");
  EXPECT_EQ(*failed[0].field("segment_id"), "20250301T101530");
  EXPECT_EQ(*failed[0].field("error"), "No such file or directory");
  EXPECT_EQ(*failed[1].field("segment_id"), "20250301T101600");
  EXPECT_EQ(std::distance(fs::directory_iterator(spool), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(tmp / "segment_.._cam_20250301T101600.mp4.pending"));
}

}  // namespace
}  // namespace ombrix
