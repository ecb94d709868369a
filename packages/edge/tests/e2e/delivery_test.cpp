// `ombrix run` delivering a spool that a stalled cloud or stray entries must
// not hold: the stop with a transfer in flight, and junk pending files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <set>

#include <date/date.h>
#include <fmt/format.h>

#include "evidence/spool.hpp"
#include "support/agent_fixture.hpp"
#include "support/ingest_server.hpp"
#include "support/rtsp_server.hpp"
#include "support/proc.hpp"
#include "support/tempdir.hpp"
#include "support/text_match.hpp"
#include "support/wait.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::wait_until;

testing::IngestServerOptions ingest_options() {
  testing::IngestServerOptions o;
  o.device_id = "dev-test";
  return o;
}

struct Agent {
  testing::IngestServer ingest;
  testing::TempDir dir{"ombrix-delivery"};
  fs::path spool = dir / "spool";

  // `cloud_url` empty: the ingest server's; beginning with "/": a path on it.
  explicit Agent(const std::string& cloud_url = "", testing::IngestServerOptions served = ingest_options())
      : ingest(std::move(served)) {
    fs::create_directories(spool);
    testing::AgentConfigOptions o = testing::agent_storage(dir / "video", spool, 2);
    o.cloud_url = cloud_url.empty() || cloud_url.starts_with('/') ? ingest.url() + cloud_url : cloud_url;
    o.device_token = ingest.options().token;
    // A camera whose ffmpeg (the fake one) ends at once: nothing recorded, nothing spooled.
    testing::write_file(dir / "config.toml", testing::agent_config({{"cam1", "rtsp://127.0.0.1:9/sub", ""}}, o));
  }

  std::unique_ptr<testing::Process> start(const std::string& workers = "") const {
    testing::Command cmd;
    cmd.args = {"run", "--config", (dir / "config.toml").string()};
    if (!workers.empty()) cmd.env.set("OMBRIX_WORKER_THREADS", workers);
    cmd.env.set("PATH", testing::fake_ffmpeg_dir() + ":" + cmd.env.get("PATH").value_or("/usr/bin:/bin"));
    return std::make_unique<testing::Process>(std::move(cmd));
  }

  // A pending transaction file, last written `age` ago.
  fs::path pending_txns(int n, std::chrono::seconds age) const {
    fs::path p = spool / fmt::format("txns_20250301T10{:04}.json.pending", n);
    testing::write_file(p, fmt::format("{{\"n\": {}}}", n));
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
    return p;
  }
};

bool delivered(const fs::path& pending) { return fs::exists(with_state(pending, SpoolState::Uploaded)); }

TEST(DeliveryStop, AnUploadInFlightToASilentCloudHoldsNoStopWithAnyNumberOfWorkers) {
  for (const std::string workers : {"1", "2", ""}) {
    SCOPED_TRACE("workers: " + (workers.empty() ? std::string("default") : workers));
    Agent a;
    a.ingest.fail(testing::IngestFailure::Stall);
    const fs::path file = a.pending_txns(0, 60s);
    auto agent = a.start(workers);
    // The body is in and the server keeps silent: the transfer is in flight.
    ASSERT_TRUE(wait_until(
        [&] {
          for (const auto& r : a.ingest.requests()) {
            if (r.kind == "txns" && r.outcome == "failed: stall") return true;
          }
          return false;
        },
        15s))
        << agent->out() << agent->err();
    const auto signalled = std::chrono::steady_clock::now();
    agent->signal(SIGINT);
    auto status = agent->wait(10s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(status.has_value()) << agent->out();
    EXPECT_EQ(*status, (testing::ExitStatus{0, 0})) << agent->err();
    EXPECT_LT(took, 3s);
    std::printf("stop with an upload in flight, workers %s: %.2f s\n", workers.empty() ? "default" : workers.c_str(),
                std::chrono::duration<double>(took).count());
    EXPECT_TRUE(fs::exists(file)) << "the file keeps its pending name";
    EXPECT_EQ(testing::count_of(agent->out(), "Upload failed, will retry"), 0u) << agent->out();

    // Sent again at the next start.
    a.ingest.recover();
    agent = a.start(workers);
    ASSERT_TRUE(wait_until([&] { return delivered(file); }, 15s)) << agent->out();
    EXPECT_EQ(a.ingest.stored("txns").size(), 1u);
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait(10s), (testing::ExitStatus{0, 0}));
  }
}

TEST(DeliveryStart, OnADeliveredStoreTheFirstPendingFileGoesWithinTwoSeconds) {
  // A camera's 30 days as the spool keeps them (a delivered segment and frame
  // archive every 30 s; only names matter to the walk), and one pending file
  // last in the folder's listing: the walk must not hold it back.
  Agent a;
  const auto newest = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 60s;
  for (int i = 0; i < 30 * 2880; ++i) {
    const std::string stem = date::format("%Y%m%dT%H%M%S", newest - std::chrono::seconds(30 * i));
    for (const char* kind : {"segment_cam1_", "frames_cam1_"}) {
      std::FILE* f = std::fopen((a.spool / (kind + stem + (kind[0] == 's' ? ".mp4.uploaded" : ".tar.uploaded"))).c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fclose(f);
    }
  }
  std::vector<fs::path> candidates;
  for (int i = 0; i < 100; ++i) candidates.push_back(a.pending_txns(i, 10s));
  fs::path last;
  for (const auto& e : fs::directory_iterator(a.spool)) {
    if (std::find(candidates.begin(), candidates.end(), e.path()) != candidates.end()) last = e.path();
  }
  for (const auto& c : candidates) {
    if (c != last) fs::remove(c);
  }
  const auto started = std::chrono::system_clock::now();
  auto agent = a.start();
  ASSERT_TRUE(wait_until([&] { return a.ingest.stored("txns").size() == 1; }, 20s)) << agent->out() << agent->err();
  const double took = a.ingest.stored("txns")[0].time -
                      std::chrono::duration<double>(started.time_since_epoch()).count();
  std::printf("delivered store of %d entries: the pending file arrived %.2f s after the start\n", 30 * 2880 * 2, took);
  EXPECT_LT(took, 2.0);
  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(10s), (testing::ExitStatus{0, 0}));
}

TEST(DeliveryJunk, TwoThousandStrayPendingFilesHoldBackNoRealFile) {
  // Another tool's entries among the real ones, older and newer: each stray
  // one is parked without a pause, so every real file goes within 20 s.
  Agent a;
  std::vector<fs::path> real;
  for (int i = 0; i < 2000; ++i) {
    fs::path junk = a.spool / fmt::format("other-tool-{:04}.pending", i);
    testing::write_file(junk, "not a spool file");
    fs::last_write_time(junk, fs::file_time_type::clock::now() - std::chrono::seconds(4000 - i));
    if (i % 400 == 200) real.push_back(a.pending_txns(i, std::chrono::seconds(4000 - i)));
  }
  const auto started = std::chrono::steady_clock::now();
  auto agent = a.start();
  ASSERT_TRUE(wait_until([&] { return std::all_of(real.begin(), real.end(), delivered); }, 20s)) << agent->out() << agent->err();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 20s);
  std::printf("2,000 stray files: every real file delivered %.2f s after the start\n",
              std::chrono::duration<double>(took).count());
  ASSERT_TRUE(wait_until(
      [&] {
        return testing::count_of(agent->out(), "Parked a spool file that will never upload") == 2000;
      },
      20s));
  EXPECT_EQ(a.ingest.stored("txns").size(), real.size());
  std::size_t still_pending = 0;
  for (const auto& e : fs::directory_iterator(a.spool)) still_pending += e.path().extension() == ".pending";
  EXPECT_EQ(still_pending, 0u);
  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(10s), (testing::ExitStatus{0, 0}));
}

TEST(DeliverySecrets, NoLogLineShowsAQueryValueOfTheCloudUrl) {
  // Nothing listens there: the uploader's and the heartbeat's transport
  // errors carry the URL.
  const std::string key = "k-7d41c9e2";
  Agent a("http://127.0.0.1:9/api?key=" + key + "&site=shop-12");
  a.pending_txns(0, 60s);
  auto agent = a.start();
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string out = agent->out();
        return testing::count_of(out, "Upload failed, will retry") >= 1 &&
               testing::count_of(out, "Failed to send heartbeat to cloud") >= 1;
      },
      20s))
      << agent->out();
  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(10s), (testing::ExitStatus{0, 0}));
  const std::string out = agent->out() + agent->err();
  EXPECT_EQ(out.find(key), std::string::npos) << out;
  EXPECT_EQ(out.find("shop-12"), std::string::npos) << out;
  EXPECT_NE(out.find("/api/ingest/txns?key=***&site=***"), std::string::npos) << out;
  EXPECT_NE(out.find("/api/ingest/heartbeat?key=***&site=***"), std::string::npos) << out;
}

TEST(DeliveryUrl, TheIngestPathsGoBeforeTheCloudUrlsQuery) {
  testing::IngestServerOptions served = ingest_options();
  served.base = "/base?key=K-5e1&v=2";
  Agent a("/base//?key=K-5e1&v=2", served);
  const fs::path files[] = {a.pending_txns(0, 60s), a.spool / "segment_cam1_20250301T101500.mp4.pending",
                            a.spool / "frames_cam1_20250301T101500.tar.pending"};
  testing::write_file(files[1], std::string("\0\0\0\x18" "ftypisom", 12) + std::string(100, 'v'));
  testing::write_file(files[2], std::string(1024, '\0'));  // an archive with no member
  auto agent = a.start();
  ASSERT_TRUE(wait_until(
      [&] { return std::all_of(std::begin(files), std::end(files), delivered) && !a.ingest.stored("heartbeat").empty(); },
      20s))
      << agent->out();
  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(10s), (testing::ExitStatus{0, 0}));
  std::set<std::string> kinds;
  for (const auto& r : a.ingest.requests()) {
    EXPECT_EQ(r.path, "/base/ingest/" + r.kind + "?key=K-5e1&v=2");
    EXPECT_EQ(r.outcome, "stored") << r.path << ": " << r.problem;
    kinds.insert(r.kind);
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"frames", "heartbeat", "segments", "txns"}));

  // doctor asks for cloud_url as it is written.
  const auto before = a.ingest.requests().size();
  const testing::Result doctor = testing::run_ombrix({"doctor", "--config", (a.dir / "config.toml").string()});
  EXPECT_NE(doctor.out.find("Cloud URL reachable... ok\n"), std::string::npos) << doctor;
  const auto requests = a.ingest.requests();
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().method, "GET");
  EXPECT_EQ(requests.back().path, "/base//?key=K-5e1&v=2");
  EXPECT_EQ(requests.back().outcome, "probe");
}

}  // namespace
}  // namespace ombrix
