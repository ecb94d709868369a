// The agent killed with SIGKILL at random moments, run after run, while it
// records two cameras from the RTSP test server and delivers to the local
// ingest server. After every kill, what it left on disk must be whole: spool
// files never shorter than their source, a manifest whose every line parses
// with no number used twice, a configuration nobody rewrote, no ffmpeg left
// behind, and every segment closed well before the kill on the manifest.
//
// OMBRIX_CRASH_CYCLES sets the number of kills (default: 5 per processor,
// 30 to 40); OMBRIX_CRASH_SEED replays the moments of a failed run.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <thread>
#include <variant>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "evidence/spool.hpp"
#include "recording/segment_scan.hpp"
#include "support/agent_fixture.hpp"
#include "support/evidence_audit.hpp"
#include "support/ingest_server.hpp"
#include "support/paths.hpp"
#include "support/proc.hpp"
#include "support/rtsp_server.hpp"
#include "support/secrets_audit.hpp"
#include "support/tempdir.hpp"
#include "support/text_match.hpp"
#include "support/wait.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = fs::file_time_type::clock;
using testing::wait_until;

const std::vector<std::string> kCameras = {"front_door", "till2"};
const std::vector<std::string> kStreams = {"sub", "main"};
const std::string kCameraPassword = "crash-cam-pw-93b1";
const std::string kDeviceToken = "crash-device-token-5d20e8";
// A segment closed longer ago than this before a kill must be on the
// manifest: the recorder's one-second watch finds it, the rest is hand-offs.
constexpr auto kAnnounceMargin = 2500ms;
// Kills fall anywhere from the start (configuration, connecting, ffmpeg's
// first seconds of probing) to several segments in.
constexpr int kLatestKillMs = 14000;

int env_number(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

int cycle_count() {
  const int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return env_number("OMBRIX_CRASH_CYCLES", std::clamp(5 * cpus, 30, 40));
}

testing::IngestServerOptions ingest_options() {
  testing::IngestServerOptions o;
  o.device_id = "dev-test";
  o.token = kDeviceToken;
  return o;
}

testing::RtspServerOptions camera_options() {
  testing::RtspServerOptions o;
  o.user = "viewer";
  o.password = kCameraPassword;
  return o;
}

// Holds the agent at the moment it opens a new, empty file in a folder and
// kills it there, before it wrote a byte: what a crash at the worst moment of
// a producer's write leaves behind. A permission event (fanotify, root only)
// keeps the opener waiting until it is answered; every other open is let
// through at once, the test's own reads included.
class KillAtNewFile {
 public:
  explicit KillAtNewFile(const fs::path& dir)
      : fd_(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY)) {
    if (fd_ >= 0 && ::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, dir.c_str()) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) responder_ = std::thread([this] { respond(); });
  }
  ~KillAtNewFile() {
    stop_ = true;
    if (responder_.joinable()) responder_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  KillAtNewFile(const KillAtNewFile&) = delete;
  KillAtNewFile& operator=(const KillAtNewFile&) = delete;

  bool available() const { return fd_ >= 0; }
  // Kills `pid` at its next open of an empty file, or after `limit`.
  void kill_at_next(int pid, std::chrono::milliseconds limit) {
    fired_ = false;
    target_ = pid;
    for (auto end = std::chrono::steady_clock::now() + limit; !fired_ && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(1ms);
    }
    target_ = 0;
    if (!fired_) ::kill(pid, SIGKILL);
  }
  bool fired() const { return fired_; }

 private:
  void respond() {
    alignas(fanotify_event_metadata) char buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      const auto n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (auto left = static_cast<int>(n); FAN_EVENT_OK(m, left); m = FAN_EVENT_NEXT(m, left)) {
        if (m->fd < 0) continue;
        struct stat st {};
        const int target = target_;
        if (target != 0 && m->pid == target && ::fstat(m->fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
          ::kill(target, SIGKILL);
          target_ = 0;
          fired_ = true;
        }
        fanotify_response r{m->fd, FAN_ALLOW};
        (void)::write(fd_, &r, sizeof r);
        ::close(m->fd);
      }
    }
  }

  int fd_;
  std::thread responder_;
  std::atomic<bool> stop_{false};
  std::atomic<int> target_{0};
  std::atomic<bool> fired_{false};
};

// One run of the agent: from its start to the kill.
struct Run {
  Clock::time_point started;
  Clock::time_point killed;
  std::string log;  // its standard output
};

struct CrashRig {
  testing::RtspServer cameras{camera_options()};
  testing::IngestServer ingest{ingest_options()};
  testing::TempDir dir{"ombrix-crash"};
  fs::path config = dir / "etc" / "config.toml";
  fs::path video = dir / "video";
  fs::path spool = dir / "spool";
  std::string config_text;
  fs::file_time_type config_mtime;
  std::vector<Run> runs;
  std::vector<testing::CapturedOutput> outputs;

  CrashRig() {
    testing::AgentConfigOptions o = testing::agent_storage(video, spool, 1);
    o.cloud_url = ingest.url();
    o.device_token = kDeviceToken;
    const std::string auth = "viewer:" + kCameraPassword;
    // The second camera has the paths the other way round, so no two streams hold the same bytes.
    config_text = testing::agent_config({{kCameras[0], cameras.url("sub", auth), cameras.url("main", auth)},
                                         {kCameras[1], cameras.url("main", auth), cameras.url("sub", auth)}},
                                        o);
    fs::create_directories(config.parent_path());
    testing::write_file(config, config_text);
    config_mtime = fs::last_write_time(config);
  }

  // The agent with the product's periods, but a point-of-sale export every
  // 1.5 s, so that transaction files are being written when kills land.
  std::unique_ptr<testing::Process> start() {
    testing::Command cmd;
    cmd.program = testing::agent_helper();
    cmd.args = {config.string(), "30000", "300000", "1500"};
    // Each segment's way through the agent, for a failure's report (and for
    // the secrets audit, which reads the debug lines too).
    cmd.env.set("OMBRIX_LOG", "ombrix::recorder=debug,ombrix::manifest=debug,ombrix::uploader=debug,"
                              "ombrix::sampler=debug,ombrix::heartbeat=debug");
    runs.push_back({Clock::now(), {}, {}});
    return std::make_unique<testing::Process>(std::move(cmd));
  }

  fs::path segment(const std::string& camera, const std::string& stream, const std::string& stem) const {
    return video / camera / stream / ("seg_" + stem + ".mp4");
  }
};

// The spool's files after a kill: each settled name (pending, uploaded) whole.
void check_spool(const CrashRig& rig) {
  std::error_code ec;
  for (fs::directory_iterator it(rig.spool, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    SCOPED_TRACE(name);
    // A producer's temporary: never picked up, whatever its state.
    if (name.ends_with(".partial")) continue;
    if (name == "heartbeat-last.json") {
      EXPECT_TRUE(nlohmann::json::accept(testing::read_file(path)));
      continue;
    }
    ASSERT_TRUE(name.ends_with(".pending") || name.ends_with(".uploaded")) << "unexpected spool file";
    const auto parsed = parse_spool_name(path);
    ASSERT_TRUE(std::holds_alternative<SpoolName>(parsed)) << "unexpected spool file";
    const SpoolName& spooled = std::get<SpoolName>(parsed);
    switch (spooled.kind) {
      case SpoolKind::Segments: {
        const fs::path source =
            rig.segment(spooled.camera_id.value_or(""), "sub", date::format("%Y%m%dT%H%M%S", spooled.recorded_at));
        // The same file as the segment (same volume): never a shorter copy.
        EXPECT_EQ(testing::inode_of(path), testing::inode_of(source)) << source;
        EXPECT_NE(testing::inode_of(path), 0u);
        break;
      }
      case SpoolKind::Frames: {
        auto members = testing::read_tar(path);
        ASSERT_TRUE(members.has_value()) << "the archive does not read back";
        EXPECT_FALSE(members->empty());
        for (const auto& m : *members) EXPECT_TRUE(testing::looks_like_jpeg(m.data)) << m.name;
        break;
      }
      case SpoolKind::Txns: {
        const std::string text = testing::read_file(path);
        ASSERT_TRUE(nlohmann::json::accept(text)) << text;
        EXPECT_TRUE(nlohmann::json::parse(text).is_object());
        break;
      }
    }
  }
}

// The run during which a file last changed, if any.
const Run* run_of(const std::vector<Run>& runs, Clock::time_point mtime) {
  for (const auto& run : runs) {
    if (mtime >= run.started && mtime <= run.killed + 1s) return &run;
  }
  return nullptr;
}

// Every segment closed more than the margin before the kill of its run has
// its one manifest line, and a sub-stream one its spool file. Returns how
// many segments that asked of.
std::size_t check_closed_segments_reached_the_manifest(const CrashRig& rig, const testing::ManifestAudit& audit) {
  std::size_t required = 0;
  for (const auto& camera : kCameras) {
    for (const auto& stream : kStreams) {
      auto counts = audit.segment_counts(camera, stream);
      for (const auto& stem : list_segment_stems(rig.video / camera / stream)) {
        const fs::path file = rig.segment(camera, stream, stem);
        std::error_code ec;
        const auto mtime = fs::last_write_time(file, ec);
        if (ec) continue;
        const Run* run = run_of(rig.runs, mtime);
        if (!run || mtime + kAnnounceMargin > run->killed) continue;
        ++required;
        SCOPED_TRACE(file.string());
        EXPECT_EQ(counts[stem], 1)
            << "closed " << std::chrono::duration_cast<std::chrono::milliseconds>(run->killed - mtime).count()
            << " ms before the kill; what its run said of it:\n"
            << testing::lines_with(run->log, {stem, "ERROR", "falling behind"});
        if (stream == "sub") {
          const std::string base = fmt::format("segment_{}_{}.mp4", camera, stem);
          EXPECT_TRUE(fs::exists(rig.spool / (base + ".pending")) || fs::exists(rig.spool / (base + ".uploaded")))
              << "not in the spool";
        }
      }
    }
  }
  return required;
}

TEST(Crash, SigkillAtRandomMomentsLeavesEveryFileWholeAndLosesNoClosedSegment) {
  CrashRig rig;
  fs::create_directories(rig.spool);
  KillAtNewFile gate(rig.spool);
  if (!gate.available()) std::cerr << "no fanotify here: every kill falls at a random moment\n";
  const int cycles = cycle_count();
  const unsigned seed = static_cast<unsigned>(env_number("OMBRIX_CRASH_SEED", static_cast<int>(std::random_device{}())));
  SCOPED_TRACE(fmt::format("OMBRIX_CRASH_SEED={} OMBRIX_CRASH_CYCLES={}", seed, cycles));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_ms(0, kLatestKillMs);

  std::size_t required = 0;
  int kills_at_a_write = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    const int delay = delay_ms(rng);
    // Every other kill waits, after the delay, for the next file the agent
    // starts to write in the spool.
    const bool at_a_write = cycle % 2 == 1 && gate.available();
    SCOPED_TRACE(fmt::format("cycle {}: killed {} ms after the start{}", cycle, delay,
                             at_a_write ? ", at the next spool write" : ""));
    auto agent = rig.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    ASSERT_FALSE(agent->wait(0ms).has_value()) << "the agent ended by itself\n" << agent->out() << agent->err();
    if (at_a_write) {
      gate.kill_at_next(agent->pid(), 5s);
      kills_at_a_write += gate.fired() ? 1 : 0;
    }
    agent->signal(SIGKILL);
    rig.runs.back().killed = Clock::now();
    ASSERT_EQ(agent->wait(5s), (testing::ExitStatus{-1, SIGKILL}));
    rig.runs.back().log = agent->out();
    rig.outputs.push_back({fmt::format("cycle {} stdout", cycle), agent->out()});
    rig.outputs.push_back({fmt::format("cycle {} stderr", cycle), agent->err()});

    // Its ffmpeg children die with it.
    EXPECT_TRUE(wait_until([&] { return testing::processes_naming(rig.video.string()).empty(); }, 5s))
        << "ffmpeg left running";
    EXPECT_EQ(testing::read_file(rig.config), rig.config_text);
    EXPECT_EQ(fs::last_write_time(rig.config), rig.config_mtime);
    EXPECT_EQ(std::distance(fs::directory_iterator(rig.config.parent_path()), fs::directory_iterator()), 1)
        << "a file beside the configuration";
    check_spool(rig);
    const auto audit = testing::audit_manifest(rig.video / "manifest");
    ASSERT_TRUE(audit.bad_lines.empty()) << audit.bad_lines.front();
    ASSERT_TRUE(audit.repeated_seqs.empty()) << audit.repeated_seqs.front();
    required = check_closed_segments_reached_the_manifest(rig, audit);
    if (::testing::Test::HasFailure()) break;
  }
  // The kills fell among closed segments, spooled files and deliveries
  // (fewer when a loaded machine makes ffmpeg slow to start).
  if (gate.available() && !::testing::Test::HasFailure()) {
    EXPECT_GE(kills_at_a_write, cycles / 4) << "too few kills at the start of a write";
  }
  EXPECT_GE(required, static_cast<std::size_t>(cycles / 4)) << "too few segments were closed before a kill";
  EXPECT_FALSE(rig.ingest.stored("segments").empty());
  EXPECT_FALSE(rig.ingest.stored("txns").empty());

  // A last start, stopped cleanly: every segment closed across all the kills
  // has exactly one line, and every sub segment is in the spool.
  {
    auto agent = rig.start();
    ASSERT_TRUE(wait_until([&] { return agent->out().find("Spawned ffmpeg") != std::string::npos; }, 30s));
    std::this_thread::sleep_for(3s);
    agent->signal(SIGINT);
    ASSERT_EQ(agent->wait(15s), (testing::ExitStatus{0, 0})) << agent->out();
    const auto last = testing::audit_manifest(rig.video / "manifest");
    std::size_t segments = 0;
    for (const auto& camera : kCameras) {
      for (const auto& stream : kStreams) {
        const auto counts = last.segment_counts(camera, stream);
        for (const auto& stem : list_segment_stems(rig.video / camera / stream)) {
          std::error_code ec;
          if (!segment_has_media(rig.segment(camera, stream, stem), ec)) continue;  // cut before any media
          SCOPED_TRACE(rig.segment(camera, stream, stem).string());
          ++segments;
          EXPECT_EQ(counts.contains(stem) ? counts.at(stem) : 0, 1);
          if (stream == "sub") {
            const std::string base = fmt::format("segment_{}_{}.mp4", camera, stem);
            EXPECT_TRUE(fs::exists(rig.spool / (base + ".pending")) || fs::exists(rig.spool / (base + ".uploaded")))
                << "not in the spool";
          }
        }
        EXPECT_TRUE(fs::is_empty(uncertified_dir(rig.video / camera / stream))) << camera << "/" << stream;
      }
    }
    std::cout << segments << " segments across " << cycles << " kills, each with one line\n";
  }

  // Each manifest line still describes its file: nothing rewrote a segment.
  const auto audit = testing::audit_manifest(rig.video / "manifest");
  std::vector<fs::path> files;
  for (const auto& line : audit.lines) files.push_back(rig.segment(line.camera_id, line.stream, line.segment_id));
  const auto digests = testing::sha256sums(files);
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].string());
    ASSERT_TRUE(digests.contains(files[i])) << "a manifested segment is gone";
    EXPECT_EQ(digests.at(files[i]), audit.lines[i].sha256);
    EXPECT_EQ(audit.lines[i].sha256.size(), 64u) << "a line without its digest";
    EXPECT_EQ(fs::file_size(files[i]), audit.lines[i].bytes);
  }
  // Every request the agent made, across all the kills, was right (but
  // those a kill cut short).
  for (const auto& r : rig.ingest.requests()) {
    if (r.outcome != "short body") {
      EXPECT_EQ(r.problem, "") << r.path;
    }
  }

  std::vector<fs::path> places = {rig.dir.path()};
  for (const char* kind : {"segments", "frames", "txns", "heartbeat"}) places.push_back(rig.ingest.folder(kind));
  auto found = testing::audit_secrets({.paths = places,
                                       .outputs = rig.outputs,
                                       .secrets = {{"device token", kDeviceToken}, {"camera password", kCameraPassword}},
                                       .config_file = rig.config});
  EXPECT_TRUE(found.empty()) << testing::describe(found);
}

}  // namespace
}  // namespace ombrix
