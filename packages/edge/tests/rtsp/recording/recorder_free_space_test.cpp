// The free-space rule on a real small volume (a 64 MiB tmpfs, root only) with
// the real ffmpeg recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "recording/disk.hpp"
#include "support/agent_fixture.hpp"
#include "support/proc.hpp"
#include "support/recorder_fixture.hpp"
#include "support/rtsp_server.hpp"
#include "support/tmpfs.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::wait_until;

constexpr std::uint64_t kVolume = 64ull << 20;

class SmallVolumeTest : public testing::RecorderTest {
 protected:
  testing::TmpfsMount volume_{kVolume};
};

// Fills the volume until `free_gb` GiB are left available.
void fill_to(const fs::path& file, double free_gb) {
  auto space = disk_space(file.parent_path());
  ASSERT_TRUE(space);
  std::error_code ec;
  auto current = fs::file_size(file, ec);
  if (ec) current = 0;
  double target_free = free_gb * (1ull << 30);
  auto grow = static_cast<std::int64_t>(space->available) - static_cast<std::int64_t>(target_free);
  if (grow <= 0) {
    auto keep = std::max<std::int64_t>(0, static_cast<std::int64_t>(current) + grow);
    if (current > 0) fs::resize_file(file, static_cast<std::uint64_t>(keep));
    return;
  }
  // Appended, never rewritten: a rewrite frees the space for a moment, and the
  // recorders may measure just then and resume.
  std::ofstream out(file, std::ios::binary | std::ios::app);
  std::string block(1 << 20, 'x');
  auto size = static_cast<std::uint64_t>(grow);
  for (std::uint64_t written = 0; written < size;) {
    auto n = std::min<std::uint64_t>(block.size(), size - written);
    out.write(block.data(), static_cast<std::streamsize>(n));
    written += n;
  }
}

TEST_F(SmallVolumeTest, AnEmptyTmpfsIsAllAvailable) {
  ASSERT_TRUE(volume_.mounted());
  auto space = disk_space(volume_.path());
  ASSERT_TRUE(space);
  EXPECT_EQ(space->total, kVolume);
  EXPECT_EQ(space->available, kVolume);
}

TEST_F(SmallVolumeTest, MainStopsBelowTheFloorSubBelowHalfAndBothResume) {
  ASSERT_TRUE(volume_.mounted());
  testing::RtspServer server;
  const double floor_gb = 0.04;  // 43 MB of a 67 MB volume
  auto make = [&](StreamKind stream) {
    Recorder rec = make_recorder(stream, server.url(stream == StreamKind::Sub ? "sub" : "main"), 2);
    rec.video_dir = volume_.path() / "video";
    rec.segment_dir = rec.video_dir / "cam1" / std::string(stream_label(stream));
    if (rec.frame_file) rec.frame_file = rec.video_dir / "frames" / "cam1" / "current.jpg";
    rec.min_free_gb = floor_gb;
    return rec;
  };
  fs::create_directories(volume_.path() / "video");
  auto sub = start(make(StreamKind::Sub));
  auto main = start(make(StreamKind::Main));
  ASSERT_TRUE(wait_until([&] { return events("Spawned ffmpeg").size() == 2; }, 30s)) << transcript();

  const fs::path filler = volume_.path() / "filler";
  const char* stopped = "Free space below threshold; stopping recording";
  const char* resumed = "Free space recovered; resuming recording";
  auto count_for = [&](const char* message, const char* stream) {
    std::size_t n = 0;
    for (const auto& e : events(message)) n += *e.field("stream") == stream;
    return n;
  };

  // A stopped stream has no ffmpeg writing into its folder.
  auto recording = [&](const char* stream) {
    return !testing::processes_naming((staging_dir(volume_.path() / "video" / "cam1" / stream) / "seg_").string()).empty();
  };
  ASSERT_TRUE(recording("main") && recording("sub"));

  fill_to(filler, 0.03);  // between half the floor and the floor
  ASSERT_TRUE(wait_until([&] { return count_for(stopped, "main") == 1; }, 30s)) << transcript();
  EXPECT_TRUE(wait_until([&] { return disk_full(); }, 10s));
  EXPECT_TRUE(wait_until([&] { return !recording("main"); }, 10s));
  // Two more sub segments of 2 s each: the sub recorder has measured the low
  // volume several times over, between its scans, and kept going.
  auto sub_segments = [&] {
    auto segs = announced_->get();
    return std::count_if(segs.begin(), segs.end(), [](const FinishedSegment& s) { return s.stream == StreamKind::Sub; });
  };
  const auto sub_before = sub_segments();
  ASSERT_TRUE(wait_until([&] { return sub_segments() >= sub_before + 2; }, 30s)) << transcript();
  EXPECT_EQ(count_for(stopped, "sub"), 0u) << transcript();
  EXPECT_FALSE(recording("main"));
  EXPECT_TRUE(recording("sub"));

  fill_to(filler, 0.01);  // below half the floor
  ASSERT_TRUE(wait_until([&] { return count_for(stopped, "sub") == 1; }, 30s)) << transcript();
  EXPECT_TRUE(wait_until([&] { return !recording("sub"); }, 10s));

  fs::remove(filler);
  ASSERT_TRUE(wait_until([&] { return count_for(resumed, "main") == 1 && count_for(resumed, "sub") == 1; }, 30s))
      << transcript();
  ASSERT_TRUE(wait_until([&] { return events("Spawned ffmpeg").size() == 4; }, 30s)) << transcript();
  EXPECT_TRUE(recording("main") && recording("sub"));
  EXPECT_FALSE(disk_full());
  EXPECT_TRUE(events("ffmpeg exited; recording stopped for this stream").empty()) << transcript();

  sub->store(false);
  main->store(false);
  ASSERT_TRUE(wait_until([&] { return events("Recorder stopped").size() == 2; }, 10s)) << transcript();
}

}  // namespace
}  // namespace ombrix
