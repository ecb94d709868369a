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

#include <csignal>
#include <fstream>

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
  PrivateTmpfs(const fs::path& mount_point, std::uint64_t size) : mount_point_(mount_point) {
    testing::Command cmd;
    cmd.program = "unshare";
    cmd.args = {"-m", "--propagation", "private", "sh", "-c",
                "mount -t tmpfs -o size=" + std::to_string(size) + ",mode=0755 tmpfs '" + mount_point.string() +
                    "' && echo mounted && exec sleep 900"};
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
  fs::path mount_point_;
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
  EXPECT_TRUE(wait_until([&] { return fs::exists(spool / ("frames_cam1_" + newest.segment_id + ".tar.pending")); }, 10s));
  EXPECT_TRUE(fs::exists(spool / ("segment_cam1_" + newest.segment_id + ".mp4.pending")));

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

}  // namespace
}  // namespace ombrix
