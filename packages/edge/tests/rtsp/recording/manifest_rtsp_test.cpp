// The segment manifest (docs/design/segment-manifest.md) through the built
// `ombrix run` with the real ffmpeg: one line per closed segment of either
// stream with the file's SHA-256, sequence numbers that carry on across a
// restart, and lines that survive SIGKILL at any moment.
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <thread>

#include "recording/segment_scan.hpp"
#include "support/agent_fixture.hpp"
#include "support/evidence_audit.hpp"
#include "support/proc.hpp"
#include "support/rtsp_server.hpp"
#include "support/tempdir.hpp"
#include "support/wait.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::wait_until;

const std::string kCameraPassword = "Cam-Pw-7781";

testing::Command run_command(const fs::path& config) {
  testing::Command cmd;
  cmd.args = {"run", "--config", config.string()};
  return cmd;
}

TEST(RunManifest, EveryClosedSegmentHasOneLineWithItsDigestAndSeqCarriesOnAcrossARestart) {
  testing::RtspServer server({.user = "viewer", .password = kCameraPassword});
  testing::TempDir dir;
  const std::string auth = "viewer:" + kCameraPassword;
  testing::write_file(dir / "config.toml",
                      testing::agent_config({{"cam1", server.url("sub", auth), server.url("main", auth)}},
                                            testing::agent_storage(dir / "video", dir / "spool", 2)));
  const testing::StreamFolders streams = {{"sub", dir / "video" / "cam1" / "sub"},
                                          {"main", dir / "video" / "cam1" / "main"}};
  // The newest segment at each stop is never announced (the next run seeds it as seen).
  std::set<std::string> unannounced;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto before = testing::segment_files_per_stream(streams);
    testing::Process agent(run_command(dir / "config.toml"));
    ASSERT_TRUE(wait_until([&] { return testing::each_stream_has_more(streams, before, 3); }, 60s)) << agent.out();
    agent.signal(SIGINT);
    ASSERT_EQ(agent.wait(10s), (testing::ExitStatus{0, 0})) << agent.out();
    for (const auto& [stream, folder] : streams) unannounced.insert(stream + "/" + list_segment_stems(folder).back());
    EXPECT_EQ(agent.out().find(kCameraPassword), std::string::npos);
    EXPECT_EQ(agent.err().find(kCameraPassword), std::string::npos);
  }

  const auto audit = testing::audit_manifest(dir / "video" / "manifest");
  EXPECT_TRUE(audit.bad_lines.empty()) << audit.bad_lines.front();
  EXPECT_TRUE(audit.repeated_seqs.empty());
  for (const auto& [stream, folder] : streams) {
    SCOPED_TRACE(stream);
    auto lines = audit.of("cam1", stream);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].seq, i + 1) << lines[i].segment_id;
    auto counts = audit.segment_counts("cam1", stream);
    std::size_t checked = 0;
    for (const auto& stem : list_segment_stems(folder)) {
      if (unannounced.contains(stream + "/" + stem)) continue;
      SCOPED_TRACE(stem);
      EXPECT_EQ(counts[stem], 1);
      const fs::path file = folder / ("seg_" + stem + ".mp4");
      for (const auto& line : lines) {
        if (line.segment_id != stem) continue;
        EXPECT_EQ(line.sha256, testing::sha256sum_of(file));
        EXPECT_EQ(line.bytes, fs::file_size(file));
      }
      ++checked;
    }
    EXPECT_GE(checked, 4u);
  }

  testing::Result status = testing::run_ombrix({"status", "--config", (dir / "config.toml").string()});
  EXPECT_EQ(status.status, (testing::ExitStatus{0, 0})) << status;
  const std::string port = std::to_string(server.port());
  const std::vector<std::string> summary = {"Cameras:     1", "Cloud URL:   http://127.0.0.1:9", "Video Dir:   " + (dir / "video").string(),
        "Spool Dir:   " + (dir / "spool").string(), "  [cam1] cam1 (unknown)",
        "      sub:  rtsp://viewer:***@127.0.0.1:" + port + "/sub",
        "      main: rtsp://viewer:***@127.0.0.1:" + port + "/main"};
  for (const auto& line : summary) {
    EXPECT_NE(status.out.find(line + "\n"), std::string::npos) << line << "\n" << status.out;
  }
  EXPECT_EQ(status.out.find(kCameraPassword), std::string::npos) << status.out;
}

// Kills at random moments of a busy manifest (two cameras, both streams, one
// line a second each); every restart must carry on without a damaged line or
// a number used twice.
TEST(RunManifest, SigkillAtRandomMomentsNeverDamagesALineNorRepeatsASeq) {
  testing::RtspServer server;
  testing::TempDir dir;
  testing::write_file(dir / "config.toml", testing::agent_config({{"cam1", server.url("sub"), server.url("main")},
                                                                  {"cam2", server.url("sub"), server.url("main")}},
                                                                 testing::agent_storage(dir / "video", dir / "spool", 1)));
  std::mt19937 rng(std::random_device{}());
  // Killed at a random moment after this run wrote its first line, while more are coming.
  std::uniform_int_distribution<int> delay_ms(0, 2000);
  const int cycles = 8;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    const int delay = delay_ms(rng);
    SCOPED_TRACE("cycle " + std::to_string(cycle) + ", killed " + std::to_string(delay) + " ms after a line");
    const auto before = testing::audit_manifest(dir / "video" / "manifest").lines.size();
    testing::Process agent(run_command(dir / "config.toml"));
    ASSERT_TRUE(wait_until([&] { return testing::audit_manifest(dir / "video" / "manifest").lines.size() > before; },
                           60s))
        << agent.out();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    auto children = testing::child_pids(agent.pid());
    agent.signal(SIGKILL);
    ASSERT_EQ(agent.wait(5s), (testing::ExitStatus{-1, SIGKILL}));
    for (int pid : children) EXPECT_TRUE(wait_until([&] { return !testing::process_alive(pid); }, 5s)) << pid;
    const auto audit = testing::audit_manifest(dir / "video" / "manifest");
    ASSERT_TRUE(audit.bad_lines.empty()) << audit.bad_lines.front();
    ASSERT_TRUE(audit.repeated_seqs.empty()) << audit.repeated_seqs.front();
  }
  // The kills did land while lines were being written: there are many.
  const auto audit = testing::audit_manifest(dir / "video" / "manifest");
  EXPECT_GE(audit.lines.size(), static_cast<std::size_t>(cycles));
}

}  // namespace
}  // namespace ombrix
