// The spool hand-over (docs/design/spool-handover.md) through the built
// `ombrix run` with the real ffmpeg against GStreamer's RTSP server: closed
// sub-stream segments become pending spool files with a frame archive, main
// segments never do, a copy onto another volume never shows a short pending
// file, and a stop drains what the spooler was given.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "recording/segment.hpp"
#include "recording/segment_scan.hpp"
#include "support/agent_fixture.hpp"
#include "support/evidence_audit.hpp"
#include "support/proc.hpp"
#include "support/rtsp_server.hpp"
#include "support/tempdir.hpp"
#include "support/tmpfs.hpp"
#include "support/wait.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::wait_until;

struct SpoolAgent {
  testing::TempDir dir;
  fs::path video;
  fs::path spool;
  std::unique_ptr<testing::Process> process;

  SpoolAgent() : video(dir / "video"), spool(dir / "spool") {}

  void start(const std::vector<testing::AgentCamera>& cameras, unsigned segment_seconds) {
    testing::write_file(dir / "config.toml", testing::agent_config(cameras, testing::agent_storage(video, spool, segment_seconds)));
    process = testing::start_agent(dir / "config.toml");
    ASSERT_NE(process, nullptr);
  }
  fs::path stream_dir(const std::string& camera, const std::string& stream) const { return video / camera / stream; }
  // SIGINT, then the exit status and how long the stop took.
  std::pair<std::optional<testing::ExitStatus>, std::chrono::steady_clock::duration> interrupt() {
    auto signalled = std::chrono::steady_clock::now();
    process->signal(SIGINT);
    auto status = process->wait(10s);
    return {status, std::chrono::steady_clock::now() - signalled};
  }
};

// Milliseconds of the day of a frame member "HHMMSS.mmm_<camera>.jpg", or -1.
long member_ms_of_day(const std::string& name, const std::string& camera) {
  if (name.size() != 10 + 1 + camera.size() + 4 || name[6] != '.' || name.substr(10) != "_" + camera + ".jpg") {
    return -1;
  }
  auto digits = [&](std::size_t at, std::size_t n) { return std::stol(name.substr(at, n)); };
  return ((digits(0, 2) * 60 + digits(2, 2)) * 60 + digits(4, 2)) * 1000 + digits(7, 3);
}

// Every member is a JPEG frame from [start, start + dur), read-only, in order.
// No archive only where the agent logged that the window held no frame (the
// first segment may be all probing burst).
void expect_frames_of_window(const fs::path& tar, const std::string& camera, const std::string& stem,
                             long dur_ms, const std::string& out) {
  SCOPED_TRACE(tar.filename().string());
  if (!fs::exists(tar) &&
      out.find("sidecar skipped camera_id=" + camera + " segment_id=" + stem) != std::string::npos) {
    return;
  }
  auto members = testing::read_tar(tar);
  ASSERT_TRUE(members) << (fs::exists(tar) ? "the archive does not read back whole" : "no archive and no skip") << "\n"
                       << out;
  ASSERT_FALSE(members->empty());
  auto start = segment_start(stem);
  ASSERT_TRUE(start);
  const long start_ms =
      static_cast<long>((*start - std::chrono::floor<std::chrono::days>(*start)).count()) * 1000;
  long previous = -1;
  for (const auto& m : *members) {
    long at = member_ms_of_day(m.name, camera);
    ASSERT_GE(at, 0) << m.name;
    if (at < start_ms) at += 86'400'000;  // a window across midnight
    EXPECT_GE(at, start_ms) << m.name;
    EXPECT_LT(at, start_ms + dur_ms) << m.name;
    EXPECT_GT(at, previous) << m.name << " out of order";
    previous = at;
    EXPECT_TRUE(testing::looks_like_jpeg(m.data)) << m.name;
    EXPECT_EQ(static_cast<std::int64_t>(m.data.size()), m.size);
    EXPECT_EQ(m.mode, 0444u) << m.name;
  }
}

std::set<std::string> pending_segment_names(const fs::path& spool) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(spool)) {
    auto name = e.path().filename().string();
    if (name.starts_with("segment_") && name.ends_with(".pending")) out.insert(name);
  }
  return out;
}

TEST(RunSpool, ClosedSubSegmentsAreLinkedWithAFrameArchiveAndMainNeverIs) {
  testing::RtspServer server;
  SpoolAgent agent;
  agent.start({{"cam1", server.url("sub"), server.url("main")}}, 2);
  ASSERT_TRUE(wait_until([&] { return testing::closed_stems(agent.stream_dir("cam1", "sub")).size() >= 3; }, 60s))
      << agent.process->out();
  auto [status, took] = agent.interrupt();
  ASSERT_EQ(status, (testing::ExitStatus{0, 0})) << agent.process->out();
  // All it printed: its last lines may still be on their way when it has ended.
  const std::string out = agent.process->finish().out;

  // After a stop every sub segment is closed, the last one too.
  const auto sub = list_segment_stems(agent.stream_dir("cam1", "sub"));
  std::set<std::string> expected;
  for (const auto& stem : sub) {
    SCOPED_TRACE(stem);
    const std::string name = "segment_cam1_" + stem + ".mp4.pending";
    expected.insert(name);
    const fs::path segment = agent.stream_dir("cam1", "sub") / ("seg_" + stem + ".mp4");
    ASSERT_TRUE(fs::exists(agent.spool / name));
    EXPECT_EQ(testing::inode_of(agent.spool / name), testing::inode_of(segment)) << "not the same file";
    expect_frames_of_window(agent.spool / ("frames_cam1_" + stem + ".tar.pending"), "cam1", stem, 2000, out);
  }
  // Only sub segments, never a main one.
  EXPECT_EQ(pending_segment_names(agent.spool), expected);
  std::set<std::uint64_t> main_inodes;
  for (const auto& stem : list_segment_stems(agent.stream_dir("cam1", "main"))) {
    main_inodes.insert(testing::inode_of(agent.stream_dir("cam1", "main") / ("seg_" + stem + ".mp4")));
  }
  EXPECT_GE(main_inodes.size(), 2u);
  for (const auto& name : pending_segment_names(agent.spool)) {
    EXPECT_FALSE(main_inodes.contains(testing::inode_of(agent.spool / name))) << name;
  }
}

// Polls the spool folder as fast as it can and remembers the smallest size
// each pending file was ever seen with.
class SpoolWatcher {
 public:
  explicit SpoolWatcher(fs::path spool) : spool_(std::move(spool)), thread_([this] { loop(); }) {}
  ~SpoolWatcher() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::map<std::string, std::uintmax_t> smallest() {
    std::lock_guard lock(mutex_);
    return smallest_;
  }
  std::uint64_t rounds() const { return rounds_; }

 private:
  void loop() {
    while (!done_) {
      std::error_code ec;
      for (fs::directory_iterator it(spool_, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (!name.ends_with(".pending")) continue;
        std::error_code size_ec;
        auto size = fs::file_size(it->path(), size_ec);
        if (size_ec) continue;
        std::lock_guard lock(mutex_);
        auto [pos, fresh] = smallest_.emplace(name, size);
        if (!fresh) pos->second = std::min(pos->second, size);
      }
      ++rounds_;
    }
  }

  fs::path spool_;
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> rounds_{0};
  std::mutex mutex_;
  std::map<std::string, std::uintmax_t> smallest_;
  std::thread thread_;
};

TEST(RunSpool, OnAnotherVolumeSegmentsAreCopiedAndNoPendingFileIsEverSeenShort) {
  testing::TmpfsMount volume(256ull << 20);
  ASSERT_TRUE(volume.mounted());
  testing::RtspServer server;
  SpoolAgent agent;
  agent.spool = volume / "spool";
  fs::create_directories(agent.spool);
  SpoolWatcher watcher(agent.spool);
  agent.start({{"cam1", server.url("sub"), server.url("main")}}, 2);
  ASSERT_TRUE(wait_until([&] { return testing::closed_stems(agent.stream_dir("cam1", "sub")).size() >= 4; }, 60s))
      << agent.process->out();
  auto [status, took] = agent.interrupt();
  ASSERT_EQ(status, (testing::ExitStatus{0, 0})) << agent.process->out();
  const std::string out = agent.process->finish().out;
  watcher.stop();
  EXPECT_GT(watcher.rounds(), 1000u);

  const auto sub = testing::closed_stems(agent.stream_dir("cam1", "sub"));
  for (const auto& stem : sub) {
    SCOPED_TRACE(stem);
    const fs::path spooled = agent.spool / ("segment_cam1_" + stem + ".mp4.pending");
    const fs::path segment = agent.stream_dir("cam1", "sub") / ("seg_" + stem + ".mp4");
    ASSERT_TRUE(fs::exists(spooled));
    EXPECT_NE(testing::inode_of(spooled), testing::inode_of(segment));
    EXPECT_EQ(testing::read_file(spooled), testing::read_file(segment)) << "the copy differs";
    expect_frames_of_window(agent.spool / ("frames_cam1_" + stem + ".tar.pending"), "cam1", stem, 2000, out);
  }
  auto seen = watcher.smallest();
  EXPECT_GE(seen.size(), sub.size() + 1);
  for (const auto& [name, size] : seen) {
    std::error_code ec;
    auto final_size = fs::file_size(agent.spool / name, ec);
    ASSERT_FALSE(ec) << name;
    EXPECT_EQ(size, final_size) << name << " was visible before it was complete";
  }
  for (const auto& e : fs::directory_iterator(agent.spool)) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".partial")) << e.path();
  }
  EXPECT_EQ(out.find("Could not queue segment"), std::string::npos) << out;
}

// A stop right after segments closed: the final scan's notices are still in
// the queues; each one is spooled, offered to the manifest and handed to the
// sampler (an archive, or its "no frames" warning), within the stop's grace.
// A segment the stop itself places (ffmpeg may open one more before its
// recorder sees the stop) can come as the grace ends: what the stop did not
// finish with it waits in the durable queues for the next start.
TEST(RunSpool, AStopDrainsEveryNoticeTheSpoolerWasGiven) {
  testing::RtspServer server;
  SpoolAgent agent;
  const std::vector<std::string> ids = {"cam1", "cam2", "cam3"};
  std::vector<testing::AgentCamera> cameras;
  for (const auto& id : ids) cameras.push_back({id, server.url("sub"), ""});
  agent.start(cameras, 1);
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& id : ids) {
          if (testing::closed_stems(agent.stream_dir(id, "sub")).size() < 2) return false;
        }
        return true;
      },
      60s))
      << agent.process->out();
  // Stop just after a segment boundary, before the next scan announced it.
  auto before = list_segment_stems(agent.stream_dir("cam1", "sub")).size();
  ASSERT_TRUE(wait_until([&] { return list_segment_stems(agent.stream_dir("cam1", "sub")).size() > before; }, 10s));
  // Placed, and so announced, before the stop.
  std::map<std::string, std::set<std::string>> announced;
  for (const auto& id : ids) {
    for (const auto& stem : testing::closed_stems(agent.stream_dir(id, "sub"))) announced[id].insert(stem);
  }
  auto [status, took] = agent.interrupt();
  ASSERT_EQ(status, (testing::ExitStatus{0, 0})) << agent.process->out();
  EXPECT_LT(took, testing::kStopLimit);

  const std::string out = agent.process->finish().out;  // all it printed
  const auto audit = testing::audit_manifest(agent.video / "manifest");
  EXPECT_TRUE(audit.bad_lines.empty());
  for (const auto& id : ids) {
    const fs::path sub = agent.stream_dir(id, "sub");
    auto lines = audit.segment_counts(id, "sub");
    for (const auto& stem : testing::closed_stems(sub)) {
      SCOPED_TRACE(id + " " + stem);
      const std::string file = "seg_" + stem + ".mp4";
      const bool spooled = fs::exists(agent.spool / ("segment_" + id + "_" + stem + ".mp4.pending"));
      EXPECT_LE(lines[stem], 1);
      if (!announced[id].contains(stem)) {
        EXPECT_TRUE(spooled || fs::exists(unspooled_dir(sub) / file));
        EXPECT_TRUE(lines[stem] == 1 || fs::exists(uncertified_dir(sub) / file));
        continue;
      }
      EXPECT_TRUE(spooled);
      EXPECT_EQ(lines[stem], 1);
      bool archived = fs::exists(agent.spool / ("frames_" + id + "_" + stem + ".tar.pending"));
      bool skipped = out.find("sidecar skipped camera_id=" + id + " segment_id=" + stem) != std::string::npos;
      EXPECT_TRUE(archived || skipped) << out;
    }
  }
}

}  // namespace
}  // namespace ombrix
