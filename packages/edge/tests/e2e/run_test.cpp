// `ombrix run` as a process with the fake ffmpeg first on PATH: the stop
// events, the stop sequence and the configuration failures.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>

#include "support/agent_fixture.hpp"
#include "support/proc.hpp"
#include "support/rtsp_server.hpp"
#include "support/tempdir.hpp"
#include "support/wait.hpp"
#include "support/text_match.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::wait_until;

testing::Command agent_command(const testing::TempDir& dir, const std::string& mode) {
  testing::Command cmd;
  cmd.args = {"run", "--config", (dir / "config.toml").string()};
  auto path = cmd.env.get("PATH").value_or("/usr/bin:/bin");
  cmd.env.set("PATH", testing::fake_ffmpeg_dir() + ":" + path);
  cmd.env.set("FAKE_FFMPEG_MODE", mode);
  return cmd;
}

// Whether `pid` has a handler installed for `sig` (its caught-signals mask in /proc).
bool catches(int pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1u;
  }
  return false;
}

std::vector<testing::AgentCamera> one_camera() {
  return {{"cam1", "rtsp://127.0.0.1:9/sub", "rtsp://127.0.0.1:9/main"}};
}

TEST(RunStop, EachStopEventLogsItsLineAndEndsWithStatusZero) {
  const std::pair<int, const char*> rows[] = {
      {SIGINT, "Received Ctrl-C, shutting down..."},
      {SIGQUIT, "Received Ctrl-Break, shutting down..."},
      {SIGHUP, "Console closing, shutting down..."},
      {SIGTERM, "System shutting down, stopping..."},
  };
  for (const auto& [sig, line] : rows) {
    SCOPED_TRACE(line);
    testing::TempDir dir;
    testing::write_file(dir / "config.toml", testing::agent_config(dir.path(), one_camera()));
    testing::Process agent(agent_command(dir, "segments"));
    ASSERT_TRUE(wait_until([&] { return testing::count_of(agent.out(), "Spawned ffmpeg") == 2; }, 10s)) << agent.out();
    auto children = testing::child_pids(agent.pid());
    EXPECT_EQ(children.size(), 2u);

    auto signalled = std::chrono::steady_clock::now();
    agent.signal(sig);
    auto status = agent.wait(10s);
    auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (testing::ExitStatus{0, 0})) << agent.err();
    EXPECT_GE(took, testing::kStopGrace - 100ms);
    EXPECT_LT(took, testing::kStopLimit);
    std::string out = agent.out();
    EXPECT_EQ(testing::count_of(out, line), 1u) << out;
    EXPECT_EQ(testing::count_of(out, "shutting down...") + testing::count_of(out, "stopping..."), 1u) << out;
    EXPECT_EQ(testing::count_of(out, "Recorder stopped"), 2u) << out;
    for (int pid : children) EXPECT_FALSE(testing::process_alive(pid)) << pid;
  }
}

TEST(RunStop, ASecondSignalDuringTheStopEndsTheProcessAtOnce) {
  const std::pair<int, const char*> rows[] = {{SIGINT, "Received Ctrl-C, shutting down..."},
                                              {SIGTERM, "System shutting down, stopping..."}};
  for (const auto& [sig, line] : rows) {
    SCOPED_TRACE(line);
    testing::TempDir dir;
    testing::write_file(dir / "config.toml", testing::agent_config(dir.path(), one_camera()));
    // A child that ignores SIGTERM keeps the recorders busy in their stop.
    testing::Process agent(agent_command(dir, "ignore-term"));
    ASSERT_TRUE(wait_until([&] { return testing::count_of(agent.out(), "Spawned ffmpeg") == 2; }, 10s)) << agent.out();
    auto children = testing::child_pids(agent.pid());
    ASSERT_TRUE(catches(agent.pid(), sig));
    agent.signal(sig);
    ASSERT_TRUE(wait_until([&] { return agent.out().find(line) != std::string::npos; }, 10s));
    // The listeners are released after the line: wait until the signal has its default action again.
    ASSERT_TRUE(wait_until([&] { return !catches(agent.pid(), sig); }, 10s));
    agent.signal(sig);
    auto status = agent.wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, sig);
    std::string out = agent.out();
    EXPECT_EQ(out.find("Recorder stopped"), std::string::npos) << out;
    for (int pid : children) {
      EXPECT_TRUE(wait_until([&] { return !testing::process_alive(pid); }, 10s)) << pid;
    }
  }
}

TEST(RunStop, RecordsNothingWithoutFfmpegButStillStops) {
  testing::TempDir dir;
  testing::write_file(dir / "config.toml", testing::agent_config(dir.path(), one_camera()));
  testing::Command cmd;
  cmd.args = {"run", "--config", (dir / "config.toml").string()};
  cmd.env.set("PATH", (dir / "no-bin").string());
  testing::Process agent(std::move(cmd));
  ASSERT_TRUE(wait_until([&] { return testing::count_of(agent.out(), "Failed to spawn ffmpeg") >= 2; }, 10s)) << agent.out();
  EXPECT_NE(agent.out().find("ffmpeg not found. Install ffmpeg to record video."), std::string::npos);
  agent.signal(SIGINT);
  auto status = agent.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (testing::ExitStatus{0, 0}));
}

// Every stream failing at once puts all recorders in their pause together;
// their teardown once hung for good. The real ffmpeg, against a port nothing
// listens on.
TEST(RunStop, AStopWithSixteenFailingCamerasEndsEveryTime) {
  std::vector<testing::AgentCamera> cameras;
  for (int i = 1; i <= 16; ++i) {
    cameras.push_back({"cam" + std::to_string(i), "rtsp://127.0.0.1:9/sub", "rtsp://127.0.0.1:9/main"});
  }
  constexpr int kTries = 10;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    SCOPED_TRACE("try " + std::to_string(attempt));
    testing::TempDir dir;
    testing::write_file(dir / "config.toml", testing::agent_config(dir.path(), cameras));
    auto agent = testing::start_agent(dir / "config.toml");
    ASSERT_TRUE(agent);
    ASSERT_TRUE(wait_until([&] { return testing::count_of(agent->out(), "ffmpeg exited") >= 32; }, 20s))
        << agent->out();
    auto signalled = std::chrono::steady_clock::now();
    agent->signal(SIGINT);
    auto status = agent->wait(10s);
    auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(status.has_value()) << agent->out();
    EXPECT_EQ(*status, (testing::ExitStatus{0, 0})) << agent->err();
    EXPECT_LT(took, testing::kStopLimit) << agent->out();
  }
}

TEST(RunConfig, AnInvalidConfigurationStartsNothing) {
  testing::TempDir dir;
  testing::write_file(dir / "config.toml", testing::agent_config(dir.path(), {}));
  auto r = testing::run(agent_command(dir, "segments"), 10s);
  EXPECT_EQ(r.status, (testing::ExitStatus{1, 0})) << r.out << r.err;
  EXPECT_NE(r.out.find("Loading configuration"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Starting ombrix-edge agent"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Error: Invalid configuration: At least one camera must be configured"), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(dir / "video"));
  EXPECT_FALSE(fs::exists(dir / "spool"));
}

}  // namespace
}  // namespace ombrix
