// The agent on a volume that fills up: video folder and spool on a small tmpfs
// mounted in a private mount namespace (so nothing is left mounted on the
// machine if the test dies). The agent is the real `run` with shorter
// free-space and recycling periods (ombrix_agent_helper), recording the real
// ffmpeg from GStreamer's RTSP server.
//
// It must stop each stream at its threshold, recycle old video, resume,
// survive a completely full volume without crashing or damaging the
// manifest, and record again in full once space is freed.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "recording/disk.hpp"
#include "recording/segment_scan.hpp"
#include "support/agent_fixture.hpp"
#include "support/evidence_audit.hpp"
#include "support/paths.hpp"
#include "support/proc.hpp"
#include "support/rtsp_server.hpp"
#include "support/tempdir.hpp"
#include "support/wait.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::wait_until;

constexpr std::uint64_t kVolume = 16ull << 20;
constexpr double kMinFreeGb = 0.006;  // main stops below 6.4 MB free, sub below 3.2 MB
constexpr std::uint64_t kFloor = static_cast<std::uint64_t>(kMinFreeGb * (1ull << 30));
constexpr std::uint64_t kOldVideo = 2ull << 20;
constexpr std::chrono::milliseconds kRecyclePeriod{3000};

// A tmpfs mounted on `mount_point` inside a private mount namespace that a
// sleeping holder process keeps alive; programs join it with nsenter. The
// test reaches the files through the holder's /proc root.
class PrivateTmpfs {
 public:
  PrivateTmpfs(const fs::path& mount_point, std::uint64_t size) : PrivateTmpfs({{mount_point, size}}) {}
  // Several volumes in one namespace, mounted in order (one may lie inside an earlier one).
  explicit PrivateTmpfs(const std::vector<std::pair<fs::path, std::uint64_t>>& mounts) {
    std::string script;
    for (const auto& [point, size] : mounts) {
      script += "mkdir -p '" + point.string() + "' && mount -t tmpfs -o size=" + std::to_string(size) +
                ",mode=0755 tmpfs '" + point.string() + "' && ";
    }
    testing::Command cmd;
    cmd.program = "unshare";
    cmd.args = {"-m", "--propagation", "private", "sh", "-c", script + "echo mounted && exec sleep 900"};
    holder_ = std::make_unique<testing::Process>(std::move(cmd));
    mounted_ = wait_until([&] { return holder_->out().find("mounted") != std::string::npos; }, 10s);
  }
  bool mounted() const { return mounted_; }
  // The path of `inside` (a path under the mount point) as the test sees it.
  fs::path seen(const fs::path& inside) const {
    return fs::path("/proc/" + std::to_string(holder_->pid()) + "/root") / inside.relative_path();
  }
  // `command` run inside the namespace.
  testing::Command joined(testing::Command command) const {
    std::vector<std::string> args = {"-t", std::to_string(holder_->pid()), "-m", "--", command.program.string()};
    args.insert(args.end(), command.args.begin(), command.args.end());
    command.program = "nsenter";
    command.args = std::move(args);
    return command;
  }

 private:
  std::unique_ptr<testing::Process> holder_;
  bool mounted_ = false;
};

std::size_t count_lines(const std::string& text, const std::vector<std::string>& parts) {
  std::size_t n = 0;
  std::size_t from = 0;
  while (from < text.size()) {
    auto end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + from, end - from);
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string_view::npos;
    n += all;
    from = end + 1;
  }
  return n;
}

// Grows `file` until the volume has `free_bytes` left (or, with 0, until it
// refuses to take one more byte).
void fill_to(const fs::path& file, std::uint64_t free_bytes) {
  auto space = disk_space(file.parent_path());
  ASSERT_TRUE(space);
  if (space->available <= free_bytes) return;
  std::uint64_t grow = space->available - free_bytes;
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out.rdbuf()->pubsetbuf(nullptr, 0);
  const std::string block(4096, 'f');
  while (grow > 0 && out) {
    auto n = std::min<std::uint64_t>(block.size(), grow);
    out.write(block.data(), static_cast<std::streamsize>(n));
    grow -= n;
  }
  if (free_bytes == 0) {
    while (out.write("f", 1)) {
    }
  }
}

std::uint64_t available(const fs::path& folder) {
  auto space = disk_space(folder);
  return space ? space->available : 0;
}

const char* kStop = "Free space below threshold; stopping recording";
const char* kResume = "Free space recovered; resuming recording";

TEST(DiskFull, StopsAtTheThresholdsRecyclesResumesAndRecoversWithAnIntactManifest) {
  testing::RtspServer server;
  testing::TempDir dir;
  const fs::path root = dir / "volume";
  fs::create_directories(root);
  PrivateTmpfs volume(root, kVolume);
  ASSERT_TRUE(volume.mounted());
  const fs::path video = volume.seen(root / "video");
  const fs::path spool = volume.seen(root / "spool");
  const fs::path filler = volume.seen(root / "filler");
  const fs::path manifest = video / "manifest";

  // Old evidence from an earlier day, for the recycling to find; held in place
  // by a mount on itself (removing a mount point fails) until the test lets it go.
  const fs::path old_video_inside = root / "video" / "cam1" / "main" / "seg_20200101T000000.mp4";
  const fs::path old_video = volume.seen(old_video_inside);
  testing::write_file(old_video, std::string(kOldVideo, 'v'));
  fs::last_write_time(old_video, fs::file_time_type::clock::now() - 24h);
  auto in_volume = [&](std::vector<std::string> args) {
    testing::Command cmd;
    cmd.program = args.front();
    cmd.args.assign(args.begin() + 1, args.end());
    return testing::run(volume.joined(std::move(cmd)));
  };
  const auto pinned = in_volume({"mount", "--bind", old_video_inside.string(), old_video_inside.string()});
  ASSERT_EQ(pinned.status, (testing::ExitStatus{0, 0})) << pinned.err;
  testing::write_file(dir / "config.toml",
                      testing::agent_config({{"cam1", server.url("sub"), server.url("main")}},
                                            testing::agent_storage(root / "video", root / "spool", 1, kMinFreeGb)));
  testing::Command cmd;
  cmd.program = testing::agent_helper();
  cmd.args = {(dir / "config.toml").string(), "500", std::to_string(kRecyclePeriod.count())};
  testing::Process agent(volume.joined(std::move(cmd)));
  auto out = [&] { return agent.out(); };
  auto lines_of = [&](const std::string& stream) { return testing::audit_manifest(manifest).of("cam1", stream).size(); };
  auto alive = [&] { return !agent.wait(0ms).has_value(); };
  const char* kRecycling = "Disk below min_free_gb, recycling oldest files";

  // Recording normally.
  ASSERT_TRUE(wait_until([&] { return lines_of("sub") >= 2 && lines_of("main") >= 2; }, 60s)) << out();

  // Below the floor: main stops, sub goes on. The recycling runs but cannot
  // rescue the volume while the old video is held (the recorded footage is a
  // few hundred KB); once it is let go, the recycling frees it and main resumes.
  fill_to(filler, kFloor - kOldVideo / 2);
  ASSERT_TRUE(wait_until([&] { return count_lines(out(), {kStop, "stream=main"}) == 1; }, 20s)) << out();
  ASSERT_TRUE(wait_until([&] { return count_lines(out(), {"Recycling complete"}) >= 1; }, 20s)) << out();
  EXPECT_NE(out().find(kRecycling), std::string::npos);
  EXPECT_TRUE(fs::exists(old_video));
  EXPECT_EQ(count_lines(out(), {kResume, "stream=main"}), 0u) << out();
  const auto released = in_volume({"umount", old_video_inside.string()});
  ASSERT_EQ(released.status, (testing::ExitStatus{0, 0})) << released.err;
  ASSERT_TRUE(wait_until([&] { return count_lines(out(), {kResume, "stream=main"}) == 1; }, 20s)) << out();
  EXPECT_FALSE(fs::exists(old_video));
  EXPECT_EQ(count_lines(out(), {kStop, "stream=sub"}), 0u) << out();

  // Completely full: both stop, everything that writes fails, nothing crashes.
  fill_to(filler, 0);
  ASSERT_TRUE(wait_until(
      [&] { return count_lines(out(), {kStop, "stream=main"}) == 2 && count_lines(out(), {kStop, "stream=sub"}) == 1; },
      20s))
      << out();
  // Two recycling passes on the full volume (every writer has been failing meanwhile): still running.
  const auto passes = count_lines(out(), {kRecycling});
  ASSERT_TRUE(wait_until([&] { return count_lines(out(), {kRecycling}) >= passes + 2; }, 20s)) << out();
  ASSERT_TRUE(alive()) << out() << agent.err();
  EXPECT_LT(available(video), kFloor / 2);
  {
    auto audit = testing::audit_manifest(manifest);
    EXPECT_TRUE(audit.bad_lines.empty()) << audit.bad_lines.front();
    EXPECT_TRUE(audit.repeated_seqs.empty()) << audit.repeated_seqs.front();
  }

  // Space freed: both resume and every part of the pipeline works again.
  const auto sub_before = lines_of("sub");
  const auto main_before = lines_of("main");
  fs::remove(filler);
  ASSERT_TRUE(wait_until(
      [&] {
        return count_lines(out(), {kResume, "stream=main"}) == 2 && count_lines(out(), {kResume, "stream=sub"}) == 1;
      },
      20s))
      << out();
  ASSERT_TRUE(wait_until([&] { return lines_of("sub") >= sub_before + 3 && lines_of("main") >= main_before + 3; }, 60s))
      << out();
  const auto audit = testing::audit_manifest(manifest);
  const auto newest = audit.of("cam1", "sub").back();
  // Its frame archive, or the agent's word that its window held no frame: a
  // frame is sampled once a second, and a step late on a busy machine can
  // miss a second-long segment.
  EXPECT_TRUE(wait_until(
      [&] {
        return fs::exists(spool / ("frames_cam1_" + newest.segment_id + ".tar.pending")) ||
               out().find("sidecar skipped camera_id=cam1 segment_id=" + newest.segment_id) != std::string::npos;
      },
      10s))
      << newest.segment_id << "\n" << out();
  EXPECT_TRUE(fs::exists(spool / ("segment_cam1_" + newest.segment_id + ".mp4.pending"))) << newest.segment_id;

  agent.signal(SIGINT);
  ASSERT_EQ(agent.wait(10s), (testing::ExitStatus{0, 0})) << out() << agent.err();
  EXPECT_EQ(agent.err().find("fatal"), std::string::npos) << agent.err();

  const auto final_audit = testing::audit_manifest(manifest);
  EXPECT_TRUE(final_audit.bad_lines.empty()) << final_audit.bad_lines.front();
  EXPECT_TRUE(final_audit.repeated_seqs.empty()) << final_audit.repeated_seqs.front();
  for (const auto& e : fs::directory_iterator(spool)) {
    const std::string name = e.path().filename().string();
    SCOPED_TRACE(name);
    EXPECT_FALSE(name.ends_with(".partial"));
    if (name.starts_with("frames_")) {
      EXPECT_TRUE(testing::read_tar(e.path()));
    }
    if (name.starts_with("segment_")) {
      // A full copy: the recorded segment itself, or its only remaining name after recycling.
      std::string stem = name.substr(std::string("segment_cam1_").size(), 15);
      fs::path source = video / "cam1" / "sub" / ("seg_" + stem + ".mp4");
      if (fs::exists(source)) {
        EXPECT_EQ(testing::inode_of(source), testing::inode_of(e.path()));
      }
    }
  }
}

// Where the floor that stops a main stream is also the one that starts the
// recycling, the recycling must run at once: every main stream pauses for
// seconds, never until the janitor's next five-minute check. The spool lies
// on a volume of its own, whose delivered files free nothing for the video.
TEST(DiskFull, FourCamerasPauseForSecondsWhenTheVideoVolumeCrossesTheFloor) {
  constexpr std::uint64_t kVideoVolume = 64ull << 20;
  constexpr double kFloorGb = 0.0156;  // about 16 MiB
  constexpr std::uint64_t kFloorBytes = static_cast<std::uint64_t>(kFloorGb * (1ull << 30));
  constexpr std::uint64_t kOldPerCamera = 4ull << 20;
  const std::vector<std::string> cams = {"cam1", "cam2", "cam3", "cam4"};
  testing::RtspServer server;
  testing::TempDir dir;
  const fs::path video_inside = dir / "video", spool_inside = dir / "spool";
  fs::create_directories(video_inside);
  fs::create_directories(spool_inside);
  // A volume mounted inside the video folder holds its oldest footage.
  PrivateTmpfs volumes({{video_inside, kVideoVolume}, {spool_inside, 16ull << 20}, {video_inside / "archive", 4ull << 20}});
  ASSERT_TRUE(volumes.mounted());
  const fs::path video = volumes.seen(video_inside), spool = volumes.seen(spool_inside);
  const fs::path archive = video / "archive" / "cam1";
  for (int i = 0; i < 20; ++i) {
    const fs::path old = archive / ("seg_201901" + fmt::format("{:02}", i + 1) + "T000000.mp4");
    testing::write_file(old, "old");
    fs::last_write_time(old, fs::file_time_type::clock::now() - 400 * 24h);
  }
  // Old footage on the video volume; delivered files on the spool's, whose
  // sizes (3 GiB, sparse) would cover the whole need if they counted.
  std::vector<testing::AgentCamera> cameras;
  for (const auto& cam : cams) {
    const fs::path old = video / cam / "main" / "seg_20200101T000000.mp4";
    testing::write_file(old, std::string(kOldPerCamera, 'v'));
    fs::last_write_time(old, fs::file_time_type::clock::now() - 24h);
    cameras.push_back({cam, server.url("sub"), server.url("main")});
  }
  for (int i = 0; i < 3; ++i) {
    const fs::path delivered = spool / ("segment_cam1_2020010" + std::to_string(i + 1) + "T000000.mp4.uploaded");
    testing::write_file(delivered, "");
    fs::resize_file(delivered, 1ull << 30);
  }
  testing::write_file(dir / "config.toml",
                      testing::agent_config(cameras, testing::agent_storage(video_inside, spool_inside, 2, kFloorGb)));
  // The product's five-minute recycling period: only a call can bring the recycling sooner.
  testing::Command cmd;
  cmd.program = testing::agent_helper();
  cmd.args = {(dir / "config.toml").string(), "2000", "300000"};
  testing::Process agent(volumes.joined(std::move(cmd)));
  auto out = [&] { return agent.out(); };

  // When each main stream's segments were first seen.
  std::map<std::string, std::map<std::string, std::chrono::steady_clock::time_point>> seen;
  auto observe = [&] {
    const auto now = std::chrono::steady_clock::now();
    for (const auto& cam : cams) {
      for (const auto& stem : list_segment_stems(video / cam / "main")) seen[cam].try_emplace(stem, now);
    }
  };
  auto new_segments = [&](const std::string& cam) { return seen[cam].size() - (seen[cam].contains("20200101T000000") ? 1 : 0); };
  ASSERT_TRUE(wait_until([&] {
    observe();
    return std::all_of(cams.begin(), cams.end(), [&](const std::string& c) { return new_segments(c) >= 2; });
  }, 60s)) << out();

  fill_to(volumes.seen(video_inside / "filler"), kFloorBytes - (1ull << 20));
  const auto filled = std::chrono::steady_clock::now();
  // The first recorder to measure calls the recycling (a sub stream's call
  // may even spare the main streams their stop); every stopped one resumes.
  ASSERT_TRUE(wait_until([&] {
    observe();
    const std::string o = out();
    return count_lines(o, {"Recycling complete"}) >= 1 &&
           count_lines(o, {kResume, "stream=main"}) == count_lines(o, {kStop, "stream=main"});
  }, 60s)) << out();
  std::map<std::string, std::size_t> at_resume;
  for (const auto& cam : cams) at_resume[cam] = seen[cam].size();
  ASSERT_TRUE(wait_until([&] {
    observe();
    return std::all_of(cams.begin(), cams.end(), [&](const std::string& c) { return seen[c].size() >= at_resume[c] + 3; });
  }, 60s)) << out();
  EXPECT_EQ(agent.wait(0ms), std::nullopt) << out();

  // No main stream went more than 15 s without a new segment.
  for (const auto& cam : cams) {
    std::vector<std::chrono::steady_clock::time_point> times;
    for (const auto& [stem, t] : seen[cam]) {
      if (stem != "20200101T000000") times.push_back(t);
    }
    std::sort(times.begin(), times.end());
    std::chrono::steady_clock::duration longest{};
    for (std::size_t i = 1; i < times.size(); ++i) longest = std::max(longest, times[i] - times[i - 1]);
    const auto longest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
    RecordProperty("longest_gap_ms_" + cam, std::to_string(longest_ms));
    EXPECT_LE(longest, 15s) << cam << ": " << longest_ms << " ms" << out();
  }
  // The recycling ran at the call, counting only what it freed on the video volume.
  const std::string o = out();
  EXPECT_EQ(count_lines(o, {"Recycling complete (spool purge sufficient)"}), 0u) << o;
  const auto done = o.find("Recycling complete");
  ASSERT_NE(done, std::string::npos) << o;
  const auto mb_at = o.find("reclaimed_mb=", done);
  ASSERT_NE(mb_at, std::string::npos);
  const auto reclaimed_mb = std::stoull(o.substr(mb_at + 13));
  RecordProperty("reclaimed_mb", std::to_string(reclaimed_mb));
  EXPECT_GE(reclaimed_mb, cams.size() * kOldPerCamera >> 20) << o;
  EXPECT_LT(reclaimed_mb, 64u) << o;  // the video volume's size: nothing of the spool's 3 GiB
  for (const auto& cam : cams) EXPECT_FALSE(fs::exists(video / cam / "main" / "seg_20200101T000000.mp4")) << cam;
  // Deleting them would free nothing here: all 20 stay.
  std::size_t archived = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(archive)) ++archived;
  EXPECT_EQ(archived, 20u);
  EXPECT_LT(std::chrono::steady_clock::now() - filled, 300s);

  agent.signal(SIGINT);
  ASSERT_EQ(agent.wait(10s), (testing::ExitStatus{0, 0})) << out() << agent.err();
}

}  // namespace
}  // namespace ombrix
