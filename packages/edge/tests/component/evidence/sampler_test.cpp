// Frame sampler steps on real files with a chosen clock
// (docs/design/spool-handover.md for the archives they hand over).
#include <gtest/gtest.h>

#include <chrono>

#include <date/date.h>

#include "base/log.hpp"
#include "evidence/sampler.hpp"
#include "support/tempdir.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ombrix::testing::read_file;
using ombrix::testing::TempDir;
using ombrix::testing::write_file;

system_clock::time_point at(unsigned day, int h, int m, int s, nanoseconds extra = 0ns) {
  return system_clock::time_point(date::sys_days{date::year{2025} / 3 / day}.time_since_epoch()) + hours{h} +
         minutes{m} + seconds{s} + extra;
}

class SamplerSteps : public ::testing::Test {
 protected:
  TempDir tmp;
  log::ScopedCapture logs;
  FrameSampling sampling{"cam_1", tmp / "video", tmp / "spool"};
  file_clock::time_point version = file_clock::now() - hours{1};

  void SetUp() override {
    fs::create_directories(tmp / "spool");
    ASSERT_FALSE(sampling.start());
  }
  // ffmpeg rewrites current.jpg: new content and a later write time.
  void rewrite(const std::string& content) {
    write_file(sampling.current_frame(), content);
    version += seconds{1};
    fs::last_write_time(sampling.current_frame(), version);
  }
  fs::path day(const char* d) const { return tmp / "video/frames/cam_1" / d; }
};

TEST_F(SamplerSteps, StartLogsAndCreatesTheFramesFolder) {
  EXPECT_TRUE(fs::is_directory(tmp / "video/frames/cam_1"));
  auto start = logs.find("Starting frame sampler");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].level, log::Level::Info);
  EXPECT_EQ(start[0].target, "ombrix::sampler");
  EXPECT_EQ(*start[0].field("camera_id"), "cam_1");

  // A frames folder that cannot be made is an ERROR, not the sampler's end:
  // the camera's segments are spooled all the same.
  write_file(tmp / "file", "");
  EXPECT_FALSE(FrameSampling("cam_1", tmp / "file", tmp / "spool").start());
  auto error = logs.find("Frames folder cannot be created; sampling waits for it");
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(error[0].level, log::Level::Error);
  EXPECT_EQ(*error[0].field("dir"), (tmp / "file" / "frames" / "cam_1").string());
  EXPECT_TRUE(FrameSampling("..", tmp / "video", tmp / "spool").start());
}

TEST_F(SamplerSteps, CopiesEachNewVersionOnceNamedByTheClock) {
  // Left from an earlier run: copied at the first tick.
  rewrite("v1");
  const auto t1 = at(1, 14, 23, 5, 42'123'456ns);
  sampling.on_tick(t1);
  ASSERT_EQ(sampling.buffer().size(), 1u);
  EXPECT_EQ(sampling.buffer()[0].path, day("2025-03-01") / "142305.042_cam_1.jpg");
  EXPECT_EQ(sampling.buffer()[0].captured_at, t1);
  EXPECT_EQ(read_file(sampling.buffer()[0].path), "v1");

  // Not rewritten: nothing, silently.
  logs.sink().clear();
  sampling.on_tick(t1 + 1s);
  EXPECT_EQ(sampling.buffer().size(), 1u);
  EXPECT_TRUE(logs.events().empty());

  // Two rewrites between ticks: the version present at the tick, once.
  rewrite("v2");
  rewrite("v3");
  sampling.on_tick(t1 + 2s);
  sampling.on_tick(t1 + 3s);
  ASSERT_EQ(sampling.buffer().size(), 2u);
  EXPECT_EQ(read_file(sampling.buffer()[1].path), "v3");
  EXPECT_EQ(sampling.buffer()[1].path.filename(), "142307.042_cam_1.jpg");
}

TEST_F(SamplerSteps, ClockSteppedBackKeepsSamplingAndReplacesNoFrame) {
  // ffmpeg renames each new image over current.jpg; after a step back of the
  // clock its write time is earlier than the last one copied.
  const auto t = at(1, 10, 0, 0, 250'000'000ns);
  rewrite("before");
  sampling.on_tick(t);
  write_file(tmp / "next.jpg", "after");
  fs::last_write_time(tmp / "next.jpg", version - hours{1});
  fs::rename(tmp / "next.jpg", sampling.current_frame());
  // The clock reads what it read at the first copy, to the millisecond.
  sampling.on_tick(t);
  ASSERT_EQ(sampling.buffer().size(), 2u);
  EXPECT_EQ(read_file(sampling.buffer()[0].path), "before");
  EXPECT_EQ(read_file(sampling.buffer()[1].path), "after");
  EXPECT_EQ(sampling.buffer()[1].path, day("2025-03-01") / "100000.251_cam_1.jpg");
  EXPECT_EQ(sampling.buffer()[1].captured_at, t);

  // The same content written again in place (same file, new write time) is a new version too.
  write_file(sampling.current_frame(), "after");
  fs::last_write_time(sampling.current_frame(), version - hours{2});
  sampling.on_tick(t + 1s);
  EXPECT_EQ(sampling.buffer().size(), 3u);
  sampling.on_tick(t + 2s);
  EXPECT_EQ(sampling.buffer().size(), 3u);
}

// A segment open while the clock steps, either way, keeps the frames taken
// after the step in its window, and the next one, named by the new clock,
// gets its own: no archive is lost to a step.
TEST_F(SamplerSteps, FramesTakenAcrossAStepEitherWayStayWithTheirSegment) {
  struct Case {
    const char* name;
    seconds step;
  };
  auto steady0 = steady_clock::time_point{} + 1000h;
  for (const Case& c : {Case{"back 30 s", -30s}, Case{"back an hour", -1h}, Case{"forward 10 min", 10min}}) {
    SCOPED_TRACE(c.name);
    steady0 += 1h;
    logs.sink().clear();
    for (const auto& f : fs::directory_iterator(tmp / "spool")) fs::remove(f.path());
    const auto wall0 = at(1, 10, 0, 0, 200ms);
    // Segment A opens at 10:00:00; the clock steps 1.5 s later; segment B
    // opens 4 s after A, named by the new clock.
    for (int i = 0; i < 8; ++i) {
      rewrite("f" + std::to_string(i));
      const auto wall = wall0 + seconds{i} + (i >= 2 ? c.step : 0s);
      sampling.on_tick(wall, steady0 + seconds{i});
    }
    const auto a = floor<seconds>(wall0);
    const auto b = floor<seconds>(wall0 + 4s + c.step);
    ASSERT_EQ(sampling.naming_lead(a), nanoseconds(a.time_since_epoch() + 200ms) - steady0.time_since_epoch());
    auto seg = [](sys_seconds start) {
      return FinishedSegment{"cam_1", date::format("%Y%m%dT%H%M%S", start), "seg.mp4", start, 4'000, 1, StreamKind::Sub};
    };
    sampling.on_notice(seg(a));
    sampling.on_notice(seg(b));
    EXPECT_TRUE(logs.find("Segment closed with no frames in window; sidecar skipped").empty());
    auto made = logs.find("Created sidecar tarball");
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(*made[0].field("frames"), "4");
    EXPECT_EQ(*made[1].field("frames"), "4");
    EXPECT_TRUE(sampling.buffer().empty());
  }
}

TEST_F(SamplerSteps, DayFolderFollowsTheClockAcrossMidnight) {
  rewrite("a");
  sampling.on_tick(at(1, 23, 59, 59, 990'000'000ns));
  rewrite("b");
  sampling.on_tick(at(2, 0, 0, 0, 990'000'000ns));
  ASSERT_EQ(sampling.buffer().size(), 2u);
  EXPECT_EQ(sampling.buffer()[0].path, day("2025-03-01") / "235959.990_cam_1.jpg");
  EXPECT_EQ(sampling.buffer()[1].path, day("2025-03-02") / "000000.990_cam_1.jpg");
}

TEST_F(SamplerSteps, FailedVersionIsNotRetried) {
  struct Case {
    const char* message;
    void (*block)(const fs::path& day, const fs::path& frame);
  };
  const Case cases[] = {
      {"Failed to create day dir", [](const fs::path& d, const fs::path&) { write_file(d, "file in the way"); }},
      {"Failed to copy current frame", [](const fs::path&, const fs::path& f) { fs::create_directories(f / "x"); }},
  };
  unsigned d = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    logs.sink().clear();
    const std::string day_text = date::format("%Y-%m-%d", date::sys_days{date::year{2025} / 3 / d});
    const fs::path day_dir = day(day_text.c_str());
    c.block(day_dir, day_dir / "120000.000_cam_1.jpg");
    rewrite("x");
    sampling.on_tick(at(d, 12, 0, 0));
    auto warn = logs.find(c.message);
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, log::Level::Warn);
    EXPECT_EQ(*warn[0].field("camera_id"), "cam_1");
    EXPECT_FALSE(warn[0].field("error")->empty());
    EXPECT_TRUE(sampling.buffer().empty());

    // The obstacle goes; the same version is still not copied.
    fs::remove_all(day_dir);
    sampling.on_tick(at(d, 12, 0, 1));
    EXPECT_TRUE(sampling.buffer().empty());
    EXPECT_EQ(logs.events().size(), 1u);
    ++d;
  }
}

TEST_F(SamplerSteps, TheHundredTwentyFirstFrameTrimsToSixty) {
  std::vector<fs::path> copied;
  for (int i = 0; i < 121; ++i) {
    rewrite(std::to_string(i));
    sampling.on_tick(at(1, 10, 0, 0) + seconds{i});
    if (i < 120) {
      ASSERT_EQ(sampling.buffer().size(), static_cast<std::size_t>(i + 1));
    }
    copied.push_back(sampling.buffer().back().path);
  }
  ASSERT_EQ(sampling.buffer().size(), 60u);
  EXPECT_EQ(sampling.buffer().front().path, copied[61]);
  EXPECT_EQ(sampling.buffer().back().path, copied[120]);
  for (std::size_t i = 0; i < copied.size(); ++i) EXPECT_EQ(fs::exists(copied[i]), i >= 61) << i;
  auto warn = logs.find("Frame buffer overran; dropped oldest frames");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(*warn[0].field("camera_id"), "cam_1");
}

TEST_F(SamplerSteps, NoticePacksItsWindowAndFinishCleansUp) {
  for (int i = 0; i < 4; ++i) {
    rewrite("f" + std::to_string(i));
    sampling.on_tick(at(1, 10, 15, 28 + i));
  }
  FinishedSegment seg{"cam_1", "20250301T101500", tmp / "seg.mp4",
                      sys_seconds(date::sys_days{date::year{2025} / 3 / 1}) + hours{10} + minutes{15},
                      30'000, 1, StreamKind::Sub};
  sampling.on_notice(seg);
  EXPECT_TRUE(fs::exists(tmp / "spool/frames_cam_1_20250301T101500.tar.pending"));
  ASSERT_EQ(sampling.buffer().size(), 2u);  // 10:15:30 and :31 belong to the next segment
  auto left = sampling.buffer();

  sampling.finish();
  EXPECT_TRUE(sampling.buffer().empty());
  for (const auto& f : left) EXPECT_FALSE(fs::exists(f.path));
  EXPECT_FALSE(fs::exists(sampling.current_frame()));
  EXPECT_TRUE(fs::is_empty(day("2025-03-01")));
}

}  // namespace
}  // namespace ombrix
