// The whole agent end to end: `ombrix run` with the real ffmpeg recording two
// cameras from the RTSP test server and delivering to the local ingest server,
// for about two minutes with short segments, an ingest outage in the middle.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <numeric>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "recording/segment_scan.hpp"
#include "support/agent_fixture.hpp"
#include "support/evidence_audit.hpp"
#include "support/ingest_server.hpp"
#include "support/proc.hpp"
#include "support/rtsp_server.hpp"
#include "support/secrets_audit.hpp"
#include "support/tempdir.hpp"
#include "support/wait.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::IngestFailure;
using testing::IngestRequest;
using testing::wait_until;

constexpr unsigned kSegmentSeconds = 4;
const std::vector<std::string> kCameras = {"front_door", "till2"};
constexpr const char* kCameraUser = "viewer";
constexpr const char* kCameraPassword = "cam-pass-51e2d7";
// A file older than this must have gone its whole way (announced, spooled,
// archived, manifested, delivered).
constexpr auto kSettle = 15s;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

bool ends_with(const std::string& s, std::string_view end) { return s.size() >= end.size() && s.ends_with(end); }

fs::file_time_type::duration age_of(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  return ec ? fs::file_time_type::duration::zero() : fs::file_time_type::clock::now() - t;
}

std::vector<std::string> spool_names(const fs::path& spool, std::string_view state_suffix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(spool, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (ends_with(name, state_suffix)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// "YYYYmmddTHHMMSS" -> "YYYY-mm-ddTHH:MM:SS+00:00"
std::string recorded_at_of(const std::string& stamp) {
  return fmt::format("{}-{}-{}T{}:{}:{}+00:00", stamp.substr(0, 4), stamp.substr(4, 2), stamp.substr(6, 2),
                     stamp.substr(9, 2), stamp.substr(11, 2), stamp.substr(13, 2));
}

testing::RtspServerOptions make_camera_options() {
  testing::RtspServerOptions o;
  o.user = kCameraUser;
  o.password = kCameraPassword;
  return o;
}

struct Pipeline {
  testing::RtspServer cameras{make_camera_options()};
  testing::IngestServer ingest;
  testing::TempDir dir{"ombrix-e2e"};
  fs::path config = dir / "config.toml";
  fs::path video = dir / "video";
  fs::path spool = dir / "spool";
  std::unique_ptr<testing::Process> agent;
  std::chrono::steady_clock::time_point started;

  std::string config_text() const {
    std::string t = fmt::format(
        "device_id = \"{}\"\ndevice_token = \"{}\"\nsite_id = \"store-e2e\"\ncloud_url = \"{}/\"\n",
        ingest.options().device_id, ingest.options().token, ingest.url());
    const std::string credentials = std::string(kCameraUser) + ":" + kCameraPassword;
    for (std::size_t i = 0; i < kCameras.size(); ++i) {
      // The second camera has the paths the other way round, so that no two
      // cameras record the same bytes.
      const char* main = i % 2 == 0 ? "main" : "sub";
      const char* sub = i % 2 == 0 ? "sub" : "main";
      t += fmt::format("\n[[cameras]]\nid = \"{}\"\nlabel = \"Camera {}\"\nrtsp_url_main = \"{}\"\n"
                       "rtsp_url_sub = \"{}\"\n",
                       kCameras[i], kCameras[i], cameras.url(main, credentials), cameras.url(sub, credentials));
    }
    t += "\n[pos]\nkind = \"simulator\"\n";
    t += fmt::format(
        "\n[storage]\nvideo_dir = \"{}\"\nspool_dir = \"{}\"\nretention_days = 14\nmax_spool_size_gb = 1.0\n"
        "segment_seconds = {}\nmin_free_gb = 0.0\n",
        video.string(), spool.string(), kSegmentSeconds);
    t += "\n[network]\nupload_bandwidth_mbps = 10.0\n";
    return t;
  }

  void start() {
    testing::write_file(config, config_text());
    testing::Command cmd;
    cmd.args = {"run", "--config", config.string()};
    cmd.env.set("OMBRIX_LOG",
                "ombrix::recorder=debug,ombrix::heartbeat=debug,ombrix::manifest=debug,ombrix::uploader=debug,"
                "ombrix::sampler=debug,ombrix::pos=debug,ombrix::health=debug");
    agent = std::make_unique<testing::Process>(std::move(cmd));
    started = std::chrono::steady_clock::now();
  }

  std::chrono::seconds since_start() const {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  }

  std::vector<Json> heartbeats() const {
    std::vector<Json> out;
    for (const auto& r : ingest.stored("heartbeat")) out.push_back(Json::parse(testing::read_file(r.stored)));
    return out;
  }

  // No pending spool file older than kSettle: the uploader keeps up.
  bool caught_up() const {
    for (const auto& name : spool_names(spool, ".pending")) {
      if (age_of(spool / name) > kSettle) return false;
    }
    return true;
  }

  // Pending files older than kSettle, for a failure message.
  std::string stale() const {
    std::string out = "stale pending files:";
    for (const auto& name : spool_names(spool, ".pending")) {
      if (age_of(spool / name) > kSettle) out += " " + name;
    }
    return out + "\n";
  }

  // The checks the ingest server failed, each once.
  std::set<std::string> problems() const {
    std::set<std::string> out;
    for (const auto& r : ingest.requests()) {
      if (!r.problem.empty()) out.insert(r.path + ": " + r.problem);
    }
    return out;
  }

  std::string why() const { return agent->out().substr(agent->out().size() > 6000 ? agent->out().size() - 6000 : 0); }
};

// Both cameras "recording" and the conditions the heartbeat's own figures
// call for (no camera offline, no backlog).
void expect_recording(const Json& beat, const std::string& label) {
  SCOPED_TRACE(label + ": " + beat.dump());
  ASSERT_EQ(beat.at("cameras").size(), kCameras.size());
  for (std::size_t i = 0; i < kCameras.size(); ++i) {
    const Json& cam = beat.at("cameras").at(i);
    EXPECT_EQ(cam.at("id"), kCameras[i]);
    EXPECT_EQ(cam.at("state"), "recording");
    EXPECT_GT(cam.at("segments_today").get<std::uint64_t>(), 0u);
    EXPECT_EQ(cam.at("gaps_today").get<std::uint64_t>(), 0u);
    EXPECT_LE(cam.at("last_segment_age_s").get<std::uint64_t>(), 3 * kSegmentSeconds);
  }
  const double pct = beat.at("disk_free_pct").get<double>();
  std::set<std::string> want;
  if (pct < 5.0) want.insert("video_disk_full");
  if (pct < 15.0) want.insert("video_disk_low");
  std::set<std::string> got;
  for (const Json& c : beat.at("conditions")) {
    got.insert(c.at("kind").get<std::string>());
    EXPECT_TRUE(c.at("camera_id").is_null());
  }
  EXPECT_EQ(got, want);
}

TEST(Pipeline, TwoCamerasAreRecordedManifestedAndDeliveredAndAnOutageLosesNothing) {
  Pipeline p;
  p.start();
  ASSERT_TRUE(wait_until([&] { return p.agent->out().find("Starting ombrix-edge agent") != std::string::npos; }, 10s))
      << p.agent->out() << p.agent->err();

  // The first heartbeat goes out at once: nothing recorded yet.
  ASSERT_TRUE(wait_until([&] { return p.heartbeats().size() >= 1; }, 15s)) << p.why();
  {
    Json first = p.heartbeats().front();
    SCOPED_TRACE(first.dump());
    EXPECT_EQ(first.at("device_id"), p.ingest.options().device_id);
    std::set<std::string> offline;
    for (const Json& c : first.at("conditions")) {
      if (c.at("kind") == "camera_offline") {
        offline.insert(c.at("camera_id").get<std::string>());
        EXPECT_EQ(c.at("severity"), "critical");
      }
    }
    EXPECT_EQ(offline, (std::set<std::string>(kCameras.begin(), kCameras.end())));
  }

  // Phase 1: the second heartbeat, a minute in, sees both cameras recording.
  // The day counts start again at midnight UTC: compare them only when no
  // midnight fell between the second heartbeat and the third.
  const auto utc_day = [] { return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()); };
  const auto day_before_second = utc_day();
  ASSERT_TRUE(wait_until([&] { return p.heartbeats().size() >= 2; }, 80s)) << p.why();
  Json second = p.heartbeats().at(1);
  expect_recording(second, "second heartbeat");
  EXPECT_EQ(p.problems(), std::set<std::string>{});
  ASSERT_TRUE(wait_until([&] { return p.caught_up(); }, 20s)) << p.stale() << p.why();
  ASSERT_FALSE(spool_names(p.spool, ".uploaded").empty());

  // status and doctor against the running setup.
  {
    auto status = testing::run_ombrix({"status", "--config", p.config.string()}, 20s);
    EXPECT_EQ(status.status.code, 0) << status;
    for (const auto& id : kCameras) EXPECT_NE(status.out.find("[" + id + "] Camera " + id), std::string::npos);
    EXPECT_NE(status.out.find("Cloud URL:   " + p.ingest.url() + "/"), std::string::npos) << status.out;
    auto doctor = testing::run_ombrix({"doctor", "--config", p.config.string()}, 40s);
    EXPECT_EQ(doctor.status.code, 0) << doctor;
    EXPECT_NE(doctor.out.find("Cloud URL reachable... ok"), std::string::npos) << doctor.out;
    EXPECT_NE(doctor.out.find("Device identity... ok"), std::string::npos) << doctor.out;
    EXPECT_NE(doctor.out.find("All checks passed!"), std::string::npos) << doctor.out;
    p.ingest.fail(IngestFailure::Down, 503, 30s);
    // Kept for the audit.
    testing::write_file(p.dir / "status.out", status.out + status.err);
    testing::write_file(p.dir / "doctor.out", doctor.out + doctor.err);
  }

  // Phase 2: the ingest server is down for 30 s; files wait in the spool.
  const auto outage_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return count(p.agent->out(), "Upload failed, will retry") >= 1; }, 10s)) << p.why();
  std::this_thread::sleep_until(outage_start + 28s);
  const std::vector<std::string> held = spool_names(p.spool, ".pending");
  EXPECT_GE(held.size(), 8u) << "a 28 s outage holds back several files";
  // Back after 30 s; the uploader's next try (32 s after a failure) drains the backlog.
  ASSERT_TRUE(wait_until([&] { return p.caught_up() && spool_names(p.spool, ".pending").size() <= 4; }, 45s))
      << p.stale() << p.why();
  for (const auto& name : held) {
    EXPECT_TRUE(fs::exists(p.spool / (name.substr(0, name.size() - 8) + ".uploaded"))) << name;
  }

  // The heartbeat two minutes in counts more segments.
  ASSERT_TRUE(wait_until([&] { return p.heartbeats().size() >= 3; }, 60s)) << p.why();
  Json third = p.heartbeats().at(2);
  expect_recording(third, "third heartbeat");
  EXPECT_EQ(p.problems(), std::set<std::string>{});
  for (std::size_t i = 0; utc_day() == day_before_second && i < kCameras.size(); ++i) {
    EXPECT_GT(third["cameras"][i]["segments_today"].get<std::uint64_t>(),
              second["cameras"][i]["segments_today"].get<std::uint64_t>());
  }
  ASSERT_TRUE(wait_until([&] { return p.caught_up(); }, 20s)) << p.stale() << p.why();
  const auto checked_at = fs::file_time_type::clock::now();
  auto settled = [&](const fs::path& f) {
    std::error_code ec;
    return fs::last_write_time(f, ec) + kSettle < checked_at && !ec;
  };

  // Every settled sub-stream segment is in the spool as uploaded, with its
  // frame archive (unless the sampler said it had no frame for it).
  const std::string out_so_far = p.agent->out();
  std::map<std::string, std::vector<std::string>> stems;  // "cam/stream" -> stems
  for (const auto& id : kCameras) {
    for (const char* stream : {"sub", "main"}) {
      stems[id + "/" + stream] = list_segment_stems(p.video / id / stream);
      EXPECT_GE(stems[id + "/" + stream].size(), 20u) << id << "/" << stream;
    }
    std::size_t without_frames = 0;
    for (const auto& stem : stems[id + "/sub"]) {
      if (!settled(p.video / id / "sub" / ("seg_" + stem + ".mp4"))) continue;
      EXPECT_TRUE(fs::exists(p.spool / fmt::format("segment_{}_{}.mp4.uploaded", id, stem))) << id << " " << stem;
      if (!fs::exists(p.spool / fmt::format("frames_{}_{}.tar.uploaded", id, stem))) {
        ++without_frames;
        EXPECT_NE(out_so_far.find(fmt::format("sidecar skipped camera_id={} segment_id={}", id, stem)),
                  std::string::npos)
            << "no frame archive and no word why: " << id << " " << stem;
      }
    }
    EXPECT_LE(without_frames, 2u) << id;
  }
  EXPECT_TRUE(spool_names(p.spool, ".rejected").empty());
  EXPECT_GE(spool_names(p.spool, ".json.uploaded").size(), 3u) << "a point-of-sale export every 30 s";

  // The manifest: every settled segment of both streams, digest equal to
  // sha256sum, size equal, numbers 1..n per stream.
  {
    std::vector<Json> lines;
    for (const auto& e : fs::directory_iterator(p.video / "manifest")) {
      if (e.path().extension() != ".jsonl") continue;
      std::istringstream in(testing::read_file(e.path()));
      for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    }
    std::map<std::string, std::vector<std::uint64_t>> seqs;
    std::map<fs::path, Json> by_file;
    for (const Json& l : lines) {
      std::string key = l.at("camera_id").get<std::string>() + "/" + l.at("stream").get<std::string>();
      seqs[key].push_back(l.at("seq").get<std::uint64_t>());
      by_file[p.video / key / ("seg_" + l.at("segment_id").get<std::string>() + ".mp4")] = l;
    }
    std::vector<fs::path> files;
    for (const auto& [key, list] : stems) {
      for (const auto& stem : list) {
        fs::path f = p.video / key / ("seg_" + stem + ".mp4");
        if (settled(f)) {
          EXPECT_TRUE(by_file.contains(f)) << "no manifest line for " << f;
          files.push_back(f);
        }
      }
      auto& s = seqs[key];
      std::sort(s.begin(), s.end());
      std::vector<std::uint64_t> want(s.size());
      std::iota(want.begin(), want.end(), 1);
      EXPECT_EQ(s, want) << key;
    }
    auto digests = testing::sha256sums(files);
    for (const auto& f : files) {
      if (!by_file.contains(f)) continue;
      EXPECT_EQ(by_file[f].at("sha256").get<std::string>(), digests[f]) << f;
      EXPECT_EQ(by_file[f].at("bytes").get<std::uint64_t>(), fs::file_size(f)) << f;
    }
  }

  // Stop: SIGTERM ends the agent with status 0 and leaves no ffmpeg.
  auto children = testing::child_pids(p.agent->pid());
  EXPECT_EQ(children.size(), 2 * kCameras.size());
  p.agent->signal(SIGTERM);
  auto status = p.agent->wait(15s);
  ASSERT_TRUE(status.has_value()) << p.why();
  EXPECT_EQ(*status, (testing::ExitStatus{0, 0})) << p.agent->err();
  for (int pid : children) EXPECT_FALSE(testing::process_alive(pid)) << pid;
  const std::string out = p.agent->out();
  const std::string err = p.agent->err();
  EXPECT_EQ(count(out, "System shutting down, stopping..."), 1u);
  EXPECT_EQ(count(out, "Recorder stopped"), 2 * kCameras.size());

  // Every request the ingest server saw was right; every uploaded file arrived
  // once, byte-exact, under the headers its name calls for.
  const auto requests = p.ingest.requests();
  std::map<std::string, std::vector<const IngestRequest*>> by_digest;
  EXPECT_EQ(p.problems(), std::set<std::string>{});
  std::set<std::string> outcomes;
  for (const auto& r : requests) {
    outcomes.insert(r.outcome);
    if (r.outcome == "stored" && r.kind != "heartbeat") by_digest[r.sha256].push_back(&r);
  }
  // A request caught by the start of the outage fails, and is sent again.
  outcomes.erase("failed: down");
  EXPECT_EQ(outcomes, (std::set<std::string>{"stored", "probe"}));
  std::vector<fs::path> uploaded;
  for (const auto& name : spool_names(p.spool, ".uploaded")) uploaded.push_back(p.spool / name);
  auto digests = testing::sha256sums(uploaded);
  std::size_t matched = 0;
  for (const auto& f : uploaded) {
    const std::string name = f.filename().string();
    SCOPED_TRACE(name);
    auto it = by_digest.find(digests[f]);
    ASSERT_NE(it, by_digest.end()) << "uploaded but never delivered";
    // Twice at most: the outage may cut the answer to a stored request.
    ASSERT_LE(it->second.size(), 2u) << "delivered more than twice";
    const IngestRequest& r = *it->second.front();
    ++matched;
    EXPECT_EQ(testing::read_file(r.stored), testing::read_file(f));
    std::string stem = name.substr(0, name.find('.'));
    std::string stamp = stem.substr(stem.size() - 15);
    EXPECT_EQ(*r.header("X-Recorded-At"), recorded_at_of(stamp));
    if (name.starts_with("txns_")) {
      EXPECT_EQ(r.kind, "txns");
      EXPECT_EQ(r.header("X-Camera-Id"), nullptr);
    } else {
      bool segment = name.starts_with("segment_");
      EXPECT_EQ(r.kind, segment ? "segments" : "frames");
      std::string camera = stem.substr(stem.find('_') + 1, stem.size() - 16 - stem.find('_') - 1);
      EXPECT_EQ(*r.header("X-Camera-Id"), camera);
    }
  }
  // Nothing arrived that the spool does not show as uploaded, but a file in
  // flight at the stop (delivered, still pending) and one repeat after an
  // answer lost to the outage.
  std::size_t stored_files = 0;
  for (const auto& [digest, list] : by_digest) stored_files += list.size();
  EXPECT_LE(stored_files, matched + 2);

  // The local snapshot is the last heartbeat sent.
  auto beats = p.heartbeats();
  ASSERT_FALSE(beats.empty());
  ASSERT_TRUE(fs::exists(p.spool / "heartbeat-last.json"));
  EXPECT_EQ(Json::parse(testing::read_file(p.spool / "heartbeat-last.json")), beats.back());

  // No secret anywhere but in the configuration file.
  std::vector<fs::path> places = {p.dir.path()};
  for (const char* kind : {"segments", "frames", "txns", "heartbeat"}) places.push_back(p.ingest.folder(kind));
  auto found = testing::audit_secrets({.paths = places,
                                       .outputs = {{"agent stdout", out}, {"agent stderr", err}},
                                       .secrets = {{"device token", p.ingest.options().token},
                                                   {"camera password", kCameraPassword}},
                                       .config_file = p.config});
  EXPECT_TRUE(found.empty()) << testing::describe(found);
}

}  // namespace
}  // namespace ombrix
