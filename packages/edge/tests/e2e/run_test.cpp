// `ombrix run` as a process with the fake ffmpeg first on PATH: the stop
// events, the stop sequence, the configuration failures, a failed task
// ending the agent and a folder fault that does not (docs/design/task-failure.md).
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <string>

#include "support/agent_fixture.hpp"
#include "support/ingest_server.hpp"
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

// ffmpeg's version is read once at the start and the recorders' command line
// follows it: before 5.0 the socket time-out is -stimeout ("-timeout" would
// make ffmpeg wait as an RTSP server).
TEST(RunFfmpeg, TheVersionReadAtTheStartChoosesTheSocketTimeOutOption) {
  testing::TempDir dir;
  testing::write_file(dir / "config.toml", testing::agent_config(dir.path(), one_camera()));
  testing::Command cmd = agent_command(dir, "segments");
  cmd.env.set("FAKE_FFMPEG_VERSION", "4.4.2-0ubuntu0.22.04.1").set("FAKE_FFMPEG_LOG", (dir / "fake-log").string());
  testing::Process agent(std::move(cmd));
  auto arg_files = [&] {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir / "fake-log", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".args") files.push_back(it->path());
    }
    return files;
  };
  ASSERT_TRUE(wait_until([&] { return arg_files().size() == 2; }, 10s)) << agent.out();
  for (const auto& f : arg_files()) {
    const std::string args = testing::read_file(f);
    EXPECT_NE(args.find("\n-stimeout\n3000000\n"), std::string::npos) << args;
    EXPECT_EQ(args.find("\n-timeout\n"), std::string::npos) << args;
  }
  EXPECT_EQ(testing::count_of(agent.out(), "Found ffmpeg version=4.4.2-0ubuntu0.22.04.1"), 1u) << agent.out();
  agent.signal(SIGTERM);
  auto status = agent.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (testing::ExitStatus{0, 0})) << agent.err();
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

// The first heartbeat of a start reports the backlog the spool holds, not the
// zeros of a health record nothing has measured yet.
TEST(RunHeartbeat, TheFirstHeartbeatOfAStartCountsTheWholeBacklog) {
  testing::TempDir dir;
  testing::write_file(dir / "config.toml", testing::agent_config(dir.path(), one_camera()));
  constexpr int kPending = 20'000;
  fs::create_directories(dir / "spool");
  for (int i = 0; i < kPending; ++i) {
    std::ofstream(dir / "spool" / ("segment_cam1_20250301T" + std::to_string(100000 + i % 86400).substr(0, 6) + "_" +
                                   std::to_string(i) + ".mp4.pending"))
        << "x";
  }
  testing::Process agent(agent_command(dir, "exit"));  // nothing records: the backlog is what there is
  const fs::path snapshot = dir / "spool" / "heartbeat-last.json";
  ASSERT_TRUE(wait_until([&] { return fs::exists(snapshot); }, 60s)) << agent.out();
  const std::string first = testing::read_file(snapshot);
  const auto at = first.find("\"spool_pending\": ");
  ASSERT_NE(at, std::string::npos) << first;
  const auto pending = std::stoull(first.substr(at + 17));
  EXPECT_GE(pending, static_cast<unsigned long long>(kPending)) << first;  // with the exporter's first file, maybe
  EXPECT_LE(pending, static_cast<unsigned long long>(kPending) + 1) << first;
  std::cout << "first heartbeat: spool_pending " << pending << " of " << kPending << " pending files\n";
  agent.signal(SIGINT);
  ASSERT_EQ(agent.wait(10s), (testing::ExitStatus{0, 0})) << agent.out() << agent.err();
}

// A folder fault is retried, never the end of the agent: with its manifest
// folder unmakeable at the start, the agent records and spools on, and
// certifies what waited once the folder can be made.
TEST(RunFailure, AManifestFolderThatCannotBeMadeIsAnErrorThatEndsNothing) {
  testing::TempDir dir;
  testing::write_file(dir / "config.toml", testing::agent_config(dir.path(), one_camera()));
  testing::write_file(dir / "video" / "manifest", "the manifest writer cannot make its folder here");
  testing::Process agent(agent_command(dir, "segments"));
  const std::string error = "ERROR ombrix::manifest: Manifest folder cannot be created; its lines wait until it can dir=" +
                            (dir / "video" / "manifest").string() + " error=\"Not a directory\"";
  auto spooled = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir / "spool")) n += e.path().filename().string().starts_with("segment_");
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return testing::count_of(agent.out(), error) == 1 && spooled() >= 2; }, 30s))
      << agent.out();
  EXPECT_EQ(agent.wait(0ms), std::nullopt) << agent.out();

  fs::remove(dir / "video" / "manifest");
  ASSERT_TRUE(wait_until([&] { return fs::is_directory(dir / "video" / "manifest") &&
                                      !fs::is_empty(dir / "video" / "manifest"); }, 15s))
      << agent.out();
  agent.signal(SIGINT);
  ASSERT_EQ(agent.wait(10s), (testing::ExitStatus{0, 0})) << agent.out() << agent.err();
  EXPECT_EQ(testing::count_of(agent.out(), "Manifest folder usable again"), 1u) << agent.out();
  EXPECT_EQ(agent.out().find("A task the agent cannot run without has failed"), std::string::npos);
}

// Under a limit on the user's tasks the agent either delivers or ends with a
// non-zero status and its report; it never runs on without delivering.
// RLIMIT_NPROC counts every task of the user, so the agent runs under a user
// id of its own; the runtime alone takes 7 threads here (main, 2 workers, 4
// blocking).
TEST(RunFailure, UnderATaskLimitTheAgentDeliversOrEndsNonZero) {
  const std::string uid = std::to_string(2'000'100'000 + ::getpid() % 100'000);
  const std::string backlog = "txns_20250301T101512.json.pending";
  for (int limit : {7, 8, 16}) {
    SCOPED_TRACE("nproc " + std::to_string(limit));
    testing::IngestServerOptions sink;
    sink.device_id = "dev-test";
    testing::IngestServer ingest(sink);
    testing::TempDir dir;
    auto options = testing::agent_storage(dir / "video", dir / "spool", 2);
    options.cloud_url = ingest.url();
    options.device_token = ingest.options().token;
    testing::write_file(dir / "config.toml", testing::agent_config(one_camera(), options));
    testing::write_file(dir / "spool" / backlog, "{\"backlog\":true}");
    testing::Command chown;
    chown.program = "chown";
    chown.args = {"-R", uid + ":" + uid, dir.path().string()};
    ASSERT_EQ(testing::run(chown).status.code, 0);

    testing::Command c;
    c.program = "prlimit";
    c.args = {"--nproc=" + std::to_string(limit), "/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
              testing::ombrix_binary().string(), "run", "--config", (dir / "config.toml").string()};
    c.env.set("OMBRIX_WORKER_THREADS", "2");
    c.env.set("PATH", (dir / "no-bin").string());  // no ffmpeg: no children to count
    testing::Process agent(std::move(c));
    auto delivered = [&] {
      for (const auto& r : ingest.stored("txns")) {
        const std::string* at = r.header("X-Recorded-At");
        if (at && *at == "2025-03-01T10:15:12+00:00") return true;
      }
      return false;
    };
    std::optional<testing::ExitStatus> ended;
    ASSERT_TRUE(wait_until([&] { return delivered() || (ended = agent.wait(0ms)).has_value(); }, 20s))
        << "neither delivered nor ended\n" << agent.out() << agent.err();
    if (ended) {
      EXPECT_NE(ended->code, 0) << agent.out() << agent.err();
      EXPECT_NE(agent.out().find("A task the agent cannot run without has failed; stopping"), std::string::npos)
          << agent.out();
      EXPECT_NE(agent.err().find("Error: Task '"), std::string::npos) << agent.err();
      std::cout << "nproc " << limit << ": ended with " << *ended << "\n";
    } else {
      agent.signal(SIGINT);
      auto status = agent.wait(10s);
      EXPECT_EQ(status, (testing::ExitStatus{0, 0})) << agent.out() << agent.err();
      std::cout << "nproc " << limit << ": delivered\n";
    }
  }
}

}  // namespace
}  // namespace ombrix
