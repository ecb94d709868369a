// `ombrix run` with the real ffmpeg against GStreamer's RTSP server.
#include <gtest/gtest.h>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

#include "recording/segment_scan.hpp"
#include "support/agent_fixture.hpp"
#include "support/media.hpp"
#include "support/proc.hpp"
#include "support/rtsp_server.hpp"
#include "support/tempdir.hpp"
#include "support/text_match.hpp"
#include "support/wait.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::playable;
using testing::wait_until;

// One test's agent: the temp folder holds config.toml, video and spool, since the root-based
// agent_config puts both stores under it, and process is the running agent after start.
struct Agent {
  testing::TempDir dir;
  std::unique_ptr<testing::Process> process;

  void start(const std::vector<testing::AgentCamera>& cameras) {
    // The 2 is segment_seconds, so new segment files appear every two seconds and the 60 s waits
    // below leave wide room.
    testing::write_file(dir / "config.toml", testing::agent_config(dir.path(), cameras, 2));
    process = testing::start_agent(dir / "config.toml");
    ASSERT_NE(process, nullptr);
  }
  // Only a camera with the id cam1 can be inspected this way, because the camera folder is fixed
  // here.
  std::vector<std::string> stems(const std::string& stream) const {
    return list_segment_stems(dir / "video" / "cam1" / stream);
  }
};

// Ctrl-C at a terminal reaches the agent's whole process group; the ffmpeg
// children are in groups of their own, so that only the agent stops them and
// each one finishes its last segment.
TEST(RunWithCamera, RecordsBothStreamsAndStopsCleanlyOnCtrlC) {
  // The same run is checked twice: first with SIGINT to the agent's pid alone, then to its whole
  // group as a terminal would send it.
  for (bool to_group : {false, true}) {
    SCOPED_TRACE(to_group ? "SIGINT to the agent's process group" : "SIGINT to the agent");
    testing::RtspServer server;
    Agent agent;
    agent.start({{"cam1", server.url("sub"), server.url("main")}});
    // The frame comes from the decoding branch, which may lag behind the copied segments.
    ASSERT_TRUE(wait_until(
        [&] {
          return agent.stems("sub").size() >= 3 && agent.stems("main").size() >= 3 &&
                 fs::exists(agent.dir / "video" / "frames" / "cam1" / "current.jpg");
        },
        60s))
        << agent.process->out();
    auto children = testing::child_pids(agent.process->pid());
    EXPECT_EQ(children.size(), 2u);
    // getpgid(pid) == pid means each child leads its own group, so a group-wide SIGINT cannot
    // reach it directly.
    for (int pid : children) EXPECT_EQ(::getpgid(pid), pid);

    auto signalled = std::chrono::steady_clock::now();
    if (to_group) {
      // A negative pid makes kill signal every process in that group.
      ASSERT_EQ(::kill(-agent.process->pid(), SIGINT), 0);  // the test started it as a group leader
    } else {
      agent.process->signal(SIGINT);
    }
    auto status = agent.process->wait(10s);
    auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (testing::ExitStatus{0, 0}));
    // The stop may take no less than kStopGrace, with 100 ms of slack for timing, and must end
    // before kStopLimit.
    EXPECT_GE(took, testing::kStopGrace - 100ms);
    EXPECT_LT(took, testing::kStopLimit);
    std::string out = agent.process->out();
    EXPECT_EQ(testing::count_of(out, "Received Ctrl-C, shutting down..."), 1u) << out;
    EXPECT_EQ(testing::count_of(out, "Recorder stopped"), 2u) << out;
    EXPECT_EQ(testing::count_of(out, "Spawned ffmpeg"), 2u) << out;
    // No child may be reported as having exited on its own: both were stopped by the agent.
    EXPECT_EQ(out.find("ffmpeg exited"), std::string::npos) << out;
    for (int pid : children) EXPECT_FALSE(testing::process_alive(pid)) << pid;

    for (const char* stream : {"sub", "main"}) {
      for (const auto& stem : agent.stems(stream)) {
        EXPECT_TRUE(playable(agent.dir / "video" / "cam1" / stream / ("seg_" + stem + ".mp4"))) << stream << stem;
      }
    }
  }
}

TEST(RunWithCamera, FootageIsClosedToOtherAccountsEvenUnderAnOpenUmask) {
  testing::RtspServer server;
  Agent agent;
  // The agent is started by an account whose umask gives everything away.
  const mode_t previous = ::umask(0);
  agent.start({{"cam1", server.url("sub"), server.url("main")}});
  ::umask(previous);
  ASSERT_TRUE(wait_until(
      [&] {
        return agent.stems("sub").size() >= 2 && agent.stems("main").size() >= 2 &&
               fs::exists(agent.dir / "video" / "manifest");
      },
      60s))
      << agent.process->out();
  agent.process->signal(SIGINT);
  ASSERT_TRUE(agent.process->wait(10s).has_value());
  std::size_t files = 0, folders = 0;
  for (const char* top : {"video", "spool"}) {
    // Masking with perms::mask keeps only the permission bits, and symlink_status looks at a link
    // itself rather than its target.
    EXPECT_EQ(fs::status(agent.dir / top).permissions() & fs::perms::mask, fs::perms(0750)) << top;
    for (const auto& entry : fs::recursive_directory_iterator(agent.dir / top)) {
      const auto mode = entry.symlink_status().permissions() & fs::perms::mask;
      if (entry.is_directory()) {
        ++folders;
        EXPECT_EQ(mode, fs::perms(0750)) << entry.path();
      } else {
        ++files;
        EXPECT_EQ(mode, fs::perms(0640)) << entry.path();
      }
    }
  }
  EXPECT_GE(folders, 5u);  // cam1, its two streams, frames, manifest
  EXPECT_GE(files, 5u);
}

TEST(RunWithCamera, AKilledAgentLeavesNoFfmpegRunning) {
  testing::RtspServer server;
  Agent agent;
  agent.start({{"cam1", server.url("sub"), server.url("main")}});
  // The snapshot waits until both children exist; otherwise it could miss one.
  ASSERT_TRUE(wait_until([&] { return testing::child_pids(agent.process->pid()).size() == 2; }, 10s));
  auto children = testing::child_pids(agent.process->pid());
  agent.process->signal(SIGKILL);
  auto status = agent.process->wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
  for (int pid : children) {
    // Each child must go within 10 s of the agent's death, without any signal from the test.
    EXPECT_TRUE(wait_until([&] { return !testing::process_alive(pid); }, 10s)) << pid;
  }
}

}  // namespace
}  // namespace ombrix
