// A spool volume that fills and is freed: each producer's file that the
// spool could not take is written once space returns, in order, while its
// source is there, with one INFO line; nothing is written twice.
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "cloud/pos.hpp"
#include "evidence/camera_task.hpp"
#include "evidence/sampler.hpp"
#include "support/tempdir.hpp"
#include "support/tmpfs.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using std::chrono::system_clock;
using testing::write_file;

// The spool is a 1 MiB tmpfs that each test starts by filling completely, so the first write from
// every producer fails until free_space is called.
struct FullSpool : ::testing::Test {
  testing::TmpfsMount volume{1 << 20};
  testing::TempDir video;
  log::ScopedCapture logs;
  const fs::path filler = volume / "filler";

  void SetUp() override {
    ASSERT_TRUE(volume.mounted());
    fill();
  }
  // Takes every byte left; returns nothing.
  void fill() {
    // Opens in append mode, so a later fill adds to the existing filler instead of truncating it.
    std::FILE* f = std::fopen(filler.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::string block(4096, 'f');
    // Flushing after each block pushes the data onto the volume, so running out of space shows up
    // as a failed write or flush instead of sitting in the stdio buffer.
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  void free_space() { fs::remove(filler); }
  // The filler is left out of the listing, and names are sorted so the comparisons below do not
  // depend on directory order.
  std::vector<std::string> spooled() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(volume.path())) {
      if (e.path() != filler) out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Writes the segment's video file into the video folder (64 KiB by default) so the spool has
  // real bytes to copy once space returns.
  FinishedSegment segment(const std::string& id, std::size_t bytes = 64 * 1024) const {
    FinishedSegment s;
    s.camera_id = "cam1";
    s.segment_id = id;
    s.path = video / ("seg_" + id + ".mp4");
    s.stream = StreamKind::Sub;
    write_file(s.path, std::string(bytes, 's'));
    return s;
  }
};

TEST_F(FullSpool, SegmentsWaitAndAreSpooledInOrderOnceSpaceReturns) {
  SpoolRetries retries;
  std::vector<FinishedSegment> held = {segment("20250301T101500"), segment("20250301T101502"),
                                       segment("20250301T101504")};
  for (const auto& s : held) {
    ASSERT_EQ(spool_segment(volume.path(), s, true), SpoolStep::Retry);
    retries.failed(s);
  }
  // Returns false while the volume is still full, and each held segment is logged once with the
  // retry warning.
  EXPECT_FALSE(retries.retry(volume.path()));
  EXPECT_EQ(logs.find("Could not queue segment for upload; it will be tried again").size(), 3u);
  // The recycler took the second one's file meanwhile.
  fs::remove(held[1].path);
  free_space();
  EXPECT_TRUE(retries.retry(volume.path()));
  EXPECT_EQ(spooled(), (std::vector<std::string>{"segment_cam1_20250301T101500.mp4.pending",
                                                 "segment_cam1_20250301T101504.mp4.pending"}));
  auto queued = logs.find("Segment queued for upload after an earlier failure");
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(*queued[0].field("segment_id"), "20250301T101500");
  EXPECT_EQ(*queued[1].field("segment_id"), "20250301T101504");
  EXPECT_EQ(logs.find("Segment left the video folder before the spool took it; it is not queued").size(), 1u);
  EXPECT_EQ(retries.size(), 0u);
  // Announced again: already there, not copied twice.
  EXPECT_EQ(spool_segment(volume.path(), held[0], true), SpoolStep::Done);
  EXPECT_EQ(spooled().size(), 2u);
}

TEST_F(FullSpool, FrameArchivesKeepTheirFramesAndArePackedOnceSpaceReturns) {
  FrameSampling sampling("cam1", video.path(), volume.path());
  ASSERT_FALSE(sampling.start());
  const auto start = std::chrono::floor<std::chrono::seconds>(system_clock::now()) - 10s;
  const fs::path current = sampling.current_frame();
  auto version = fs::file_time_type::clock::now() - 1h;
  const auto steady = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    write_file(current, "frame " + std::to_string(i));
    version += 1s;
    fs::last_write_time(current, version);
    // Ticks at start+0, +2, +4 and +6 s, so each 4 s segment window ([start, start+4s) and
    // [start+4s, start+8s)) holds exactly two frames.
    sampling.on_tick(start + std::chrono::seconds(i * 2), steady + std::chrono::seconds(i * 2));
  }
  FinishedSegment first = segment("20250301T101500", 10);
  first.start = start;
  first.dur_ms = 4000;
  FinishedSegment second = segment("20250301T101504", 10);
  second.start = start + 4s;
  second.dur_ms = 4000;
  sampling.on_notice(first);
  sampling.on_notice(second);
  EXPECT_EQ(sampling.unarchived(), 2u);
  EXPECT_EQ(logs.find("Failed to create sidecar tarball").size(), 2u);
  EXPECT_TRUE(spooled().empty());

  free_space();
  // The steady time passed is one full retry_every past now, which makes the held archives due for
  // another attempt.
  sampling.retry_archives(std::chrono::steady_clock::now() + FrameSampling::retry_every);
  EXPECT_EQ(sampling.unarchived(), 0u);
  EXPECT_EQ(spooled(), (std::vector<std::string>{"frames_cam1_20250301T101500.tar.pending",
                                                 "frames_cam1_20250301T101504.tar.pending"}));
  auto created = logs.find("Created sidecar tarball after an earlier failure");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(*created[0].field("frames"), "2");
  EXPECT_EQ(*created[1].field("frames"), "2");
  // Packed frames are deleted once their archive is there.
  std::size_t left = 0;
  // Every sampled .jpg packed into an archive is deleted, so only current.jpg is left in the
  // camera's frames tree.
  for (const auto& e : fs::recursive_directory_iterator(video / "frames/cam1")) left += e.path().extension() == ".jpg";
  EXPECT_EQ(left, 1u) << "only current.jpg";
}

TEST_F(FullSpool, AWaitingSegmentOrFrameWhoseLookFailsIsKeptForTheNextTry) {
  // A look that fails says nothing of whether the file is there. Here its
  // folder is replaced by a link to itself, so every look meets a loop.
  auto unreachable = [](const fs::path& folder) {
    fs::rename(folder, folder.string() + ".away");
    // The link's target is the folder's own name, relative to its parent, so resolving it leads
    // back to itself and every lookup through it fails with a loop error.
    fs::create_directory_symlink(folder.filename(), folder);
  };
  auto reachable = [](const fs::path& folder) {
    fs::remove(folder);
    fs::rename(folder.string() + ".away", folder);
  };
  SpoolRetries retries;
  FinishedSegment seg = segment("20250301T101500");
  fs::create_directories(video / "cam1");
  fs::rename(seg.path, video / "cam1" / seg.path.filename());
  seg.path = video / "cam1" / seg.path.filename();
  ASSERT_EQ(spool_segment(volume.path(), seg, true), SpoolStep::Retry);
  retries.failed(seg);

  FrameSampling sampling("cam1", video.path(), volume.path());
  ASSERT_FALSE(sampling.start());
  const auto start = std::chrono::floor<std::chrono::seconds>(system_clock::now()) - 10s;
  write_file(sampling.current_frame(), "frame");
  sampling.on_tick(start);
  FinishedSegment window = segment("20250301T101500", 10);
  window.start = start;
  window.dur_ms = 4000;
  sampling.on_notice(window);
  ASSERT_EQ(sampling.unarchived(), 1u);

  unreachable(video / "cam1");
  unreachable(sampling.frames_dir());
  const auto now = std::chrono::steady_clock::now();
  // The failed lookup counts as unknown, not as gone, so the segment and the archive stay queued
  // and neither "left the video folder" line is logged.
  EXPECT_FALSE(retries.retry(volume.path()));
  sampling.retry_archives(now + FrameSampling::retry_every);
  EXPECT_EQ(retries.size(), 1u);
  EXPECT_EQ(sampling.unarchived(), 1u);
  EXPECT_TRUE(logs.find("Segment left the video folder before the spool took it; it is not queued").empty());
  EXPECT_TRUE(logs.find("Frames of a segment left the video folder before the spool took their archive").empty());

  reachable(video / "cam1");
  reachable(sampling.frames_dir());
  free_space();
  EXPECT_TRUE(retries.retry(volume.path()));
  // Twice retry_every is again a full interval after the previous attempt's time, so the frames
  // are retried now that the folder is reachable and space is free.
  sampling.retry_archives(now + 2 * FrameSampling::retry_every);
  EXPECT_EQ(spooled(), (std::vector<std::string>{"frames_cam1_20250301T101500.tar.pending",
                                                 "segment_cam1_20250301T101500.mp4.pending"}));
}

TEST_F(FullSpool, PointOfSaleExportsAreWrittenInOrderOnceSpaceReturns) {
  PosSimulator sim;
  sim.spool_dir = volume.path();
  sim.site_id = "s";
  auto t = system_clock::time_point(std::chrono::sys_days{std::chrono::year{2025} / 3 / 1}.time_since_epoch()) + 10h;
  for (int i = 0; i < 2; ++i) {
    const auto at = t + std::chrono::seconds(30 * i);
    // Each cycle reads its time from the lambda: 10:00:00, then 10:00:30. Both exports fail on the
    // full volume and are held in unwritten.
    sim.run_cycle([at] { return at; });
  }
  EXPECT_EQ(sim.unwritten.size(), 2u);
  EXPECT_EQ(sim.exports, 0u);
  EXPECT_EQ(logs.find("POS export cycle failed").size(), 2u);
  free_space();
  // The held exports are written in order under their original stamps; exports counts only the
  // writes that succeeded.
  sim.retry_unwritten();
  EXPECT_EQ(spooled(), (std::vector<std::string>{"txns_20250301T100000.json.pending",
                                                 "txns_20250301T100030.json.pending"}));
  EXPECT_EQ(logs.find("Wrote POS export after an earlier failure").size(), 2u);
  EXPECT_EQ(sim.exports, 2u);
  EXPECT_TRUE(sim.unwritten.empty());
}

}  // namespace
}  // namespace ombrix
