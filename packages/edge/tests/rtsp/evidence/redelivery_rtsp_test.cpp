// The spool hand-over (docs/design/spool-handover.md) across a restart that
// announces delivered segments again: the built `ombrix run`, the real ffmpeg
// against GStreamer's RTSP server and the local ingest server. With the day's
// manifest file moved away, start-up reconciliation announces every segment
// already on disk once more; none may be sent in a loop, and what is recorded
// after the restart must still go out.
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <map>
#include <set>

#include "recording/segment_scan.hpp"
#include "support/agent_fixture.hpp"
#include "support/evidence_audit.hpp"
#include "support/ingest_server.hpp"
#include "support/proc.hpp"
#include "support/rtsp_server.hpp"
#include "support/tempdir.hpp"
#include "support/wait.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::wait_until;

// "20250301T101500" -> "2025-03-01T10:15:00+00:00", as X-Recorded-At carries it.
std::string recorded_at(const std::string& stem) {
  return stem.substr(0, 4) + "-" + stem.substr(4, 2) + "-" + stem.substr(6, 2) + "T" + stem.substr(9, 2) + ":" +
         stem.substr(11, 2) + ":" + stem.substr(13, 2) + "+00:00";
}

// POSTs per spool file (kind, camera, recorded-at), heartbeats aside.
std::map<std::string, int> posts_per_file(const testing::IngestServer& ingest) {
  std::map<std::string, int> out;
  for (const auto& r : ingest.requests()) {
    if (r.method != "POST" || (r.kind != "segments" && r.kind != "frames" && r.kind != "txns")) continue;
    const std::string* camera = r.header("X-Camera-Id");
    const std::string* at = r.header("X-Recorded-At");
    ++out[r.kind + " " + (camera ? *camera : "") + " " + (at ? *at : "")];
  }
  return out;
}

std::set<std::string> delivered_segments(const testing::IngestServer& ingest) {
  std::set<std::string> out;
  for (const auto& r : ingest.stored("segments")) {
    if (const std::string* at = r.header("X-Recorded-At")) out.insert(*at);
  }
  return out;
}

TEST(RunRedelivery, ARestartWithoutTheDaysManifestSendsNothingInALoopAndDeliversWhatItRecords) {
  testing::RtspServer camera;
  testing::IngestServerOptions sink;
  sink.device_id = "dev-test";
  testing::IngestServer ingest(sink);
  testing::TempDir dir;
  auto options = testing::agent_storage(dir / "video", dir / "spool", 2);
  options.cloud_url = ingest.url();
  options.device_token = ingest.options().token;
  testing::write_file(dir / "config.toml", testing::agent_config({{"cam1", camera.url("sub"), camera.url("main")}}, options));
  const fs::path sub = dir / "video" / "cam1" / "sub";
  // Waits are for what was closed when they began: recording goes on, and the
  // newest segment is always a moment ahead of its delivery.
  auto undelivered = [&](const std::vector<std::string>& stems) {
    std::string out;
    auto got = delivered_segments(ingest);
    for (const auto& stem : stems) {
      if (!got.contains(recorded_at(stem))) out += " " + stem;
    }
    return out;
  };
  auto delivered = [&](const std::vector<std::string>& stems) {
    return [&undelivered, stems] { return undelivered(stems).empty(); };
  };

  // A first run delivers a few segments and stops cleanly.
  auto agent = testing::start_agent(dir / "config.toml");
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(wait_until([&] { return testing::closed_stems(sub).size() >= 3; }, 60s)) << agent->out();
  const auto first_closed = testing::closed_stems(sub);
  ASSERT_TRUE(wait_until(delivered(first_closed), 30s))
      << "closed, not delivered:" << undelivered(first_closed) << "\n" << agent->out();
  agent->signal(SIGINT);
  ASSERT_EQ(agent->wait(10s), (testing::ExitStatus{0, 0})) << agent->out();
  const auto first_run = list_segment_stems(sub);

  // The day files go: every segment on disk lies after the newest line now.
  std::size_t moved = 0;
  fs::create_directories(dir / "elsewhere");
  for (const auto& e : fs::directory_iterator(dir / "video" / "manifest")) {
    if (e.path().extension() != ".jsonl") continue;
    fs::rename(e.path(), dir / "elsewhere" / e.path().filename());
    ++moved;
  }
  ASSERT_GE(moved, 1u);

  agent = testing::start_agent(dir / "config.toml");
  ASSERT_NE(agent, nullptr);
  // At least 20 s of recording after the restart, however loaded the machine.
  ASSERT_TRUE(wait_until([&] { return testing::closed_stems(sub).size() >= first_run.size() + 10; }, 90s))
      << agent->out();
  ASSERT_TRUE(agent->wait(0ms) == std::nullopt) << agent->out() << agent->err();
  // Everything closed by now was recorded before or during that time.
  const auto closed = testing::closed_stems(sub);
  ASSERT_TRUE(wait_until(delivered(closed), 30s))
      << "closed, not delivered:" << undelivered(closed) << "\n" << agent->out();
  agent->signal(SIGINT);
  ASSERT_EQ(agent->wait(10s), (testing::ExitStatus{0, 0})) << agent->out();

  EXPECT_GE(closed.size(), first_run.size() + 10) << "the second run recorded too little";
  const auto posts = posts_per_file(ingest);
  int total = 0;
  for (const auto& [file, count] : posts) {
    EXPECT_LE(count, 2) << file;
    total += count;
  }
  std::cout << posts.size() << " spool files, " << total << " POSTs in both runs\n";
  // Each segment went out; one recorded in the second run went out once.
  const std::set<std::string> before(first_run.begin(), first_run.end());
  for (const auto& stem : closed) {
    auto it = posts.find("segments cam1 " + recorded_at(stem));
    ASSERT_NE(it, posts.end()) << stem;
    if (!before.contains(stem)) {
      EXPECT_EQ(it->second, 1) << stem;
    }
  }
  // No pending name is left beside its delivered one.
  for (const auto& e : fs::directory_iterator(dir / "spool")) {
    const fs::path p = e.path();
    if (p.extension() != ".pending") continue;
    fs::path uploaded = p;
    uploaded.replace_extension(".uploaded");
    EXPECT_FALSE(fs::exists(uploaded)) << p;
  }
}

}  // namespace
}  // namespace ombrix
