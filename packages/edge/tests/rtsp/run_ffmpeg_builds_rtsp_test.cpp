// `ombrix run` and `doctor` with each real ffmpeg this machine can have first
// on PATH: Debian's 5.1 and the static 4.1 build that scripts/setup installs,
// which names itself by a git revision ("N-47683-g0e8eb07980-static").
// Before 5.0 "-timeout" is RTSP's listen time-out: a 4.x driven with it
// records nothing, so the socket time-out option must follow the build.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>

#include "recording/manifest.hpp"
#include "support/agent_fixture.hpp"
#include "support/evidence_audit.hpp"
#include "support/ingest_server.hpp"
#include "support/media.hpp"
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

std::vector<std::string> cmdline_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  return args;
}

// Manifest lines with a digest that matches the file, per stream.
std::map<std::string, std::size_t> certified(const fs::path& video) {
  std::map<std::string, std::size_t> out;
  std::error_code ec;
  for (fs::directory_iterator it(video / "manifest", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".jsonl") continue;
    std::ifstream in(it->path());
    for (std::string line; std::getline(in, line);) {
      auto e = parse_manifest_line(line);
      if (!e || e->sha256.empty()) continue;
      const fs::path file = video / e->camera_id / e->stream / ("seg_" + e->segment_id + ".mp4");
      if (testing::sha256sum_of(file) == e->sha256) ++out[e->stream];
    }
  }
  return out;
}

struct Build {
  const char* name;
  fs::path ffmpeg;
  const char* option;  // the socket time-out option it must be given
  const char* doctor_verdict;
};

TEST(RunWithFfmpegBuild, RecordsCertifiesDeliversAndRestartsAFrozenCameraWithTheBuildsTimeOutOption) {
  const fs::path static41 = testing::ffmpeg_4_1();
  std::vector<Build> builds = {
      {"Debian", "/usr/bin/ffmpeg", "-timeout", nullptr},
      {"4.1 static", static41, "-stimeout",
       "ok (N-47683-g0e8eb07980-static, libavformat 58; recording uses -stimeout)"},
  };
  for (const Build& b : builds) {
    SCOPED_TRACE(b.name);
    if (b.ffmpeg.empty()) {
      ADD_FAILURE() << "SKIPPED LOUDLY: the static ffmpeg 4.1 is not installed (scripts/setup installs it from "
                       "npm; set OMBRIX_FFMPEG41 to its path): the 4.x case did not run";
      continue;
    }
    testing::TempDir dir;
    fs::create_directories(dir / "bin");
    fs::create_symlink(b.ffmpeg, dir / "bin" / "ffmpeg");
    const std::string path =
        (dir / "bin").string() + ":" + testing::Environment::inherited().get("PATH").value_or("/usr/bin:/bin");

    testing::RtspServer camera;
    testing::IngestServerOptions ingest_options;
    ingest_options.device_id = "dev-test";  // the fixture's configuration names it
    testing::IngestServer ingest(ingest_options);
    testing::AgentConfigOptions options = testing::agent_storage(dir / "video", dir / "spool", 2);
    options.cloud_url = ingest.url();
    options.device_token = ingest.options().token;
    std::string config = testing::agent_config({{"cam1", camera.url("sub"), camera.url("main")}}, options);
    config = "site_id = \"s1\"\n" + config;
    testing::write_file(dir / "config.toml", config);

    if (b.doctor_verdict) {
      testing::Command doctor;
      doctor.args = {"doctor", "--config", (dir / "config.toml").string()};
      doctor.env.set("PATH", path);
      const testing::Result r = testing::run(std::move(doctor), 60s);
      EXPECT_NE(r.out.find(std::string("ffmpeg version... ") + b.doctor_verdict + "\n"), std::string::npos) << r.out;
    }

    testing::Command run;
    run.args = {"run", "--config", (dir / "config.toml").string()};
    run.env.set("PATH", path);
    testing::Process agent(std::move(run));
    auto spawned = [&](const char* stream) {
      std::size_t n = 0;
      const std::string& out = agent.out();
      const std::string needle = std::string("Spawned ffmpeg camera_id=cam1 stream=") + stream;
      for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
      return n;
    };
    // The two recording children, each known by its input: a child read while
    // the kernel still loads ffmpeg into it, or as it ends, has no command
    // line to read.
    std::vector<std::vector<std::string>> recorders;
    ASSERT_TRUE(wait_until(
        [&] {
          recorders.clear();
          for (int pid : testing::child_pids(agent.pid())) {
            auto args = cmdline_of(pid);
            if (std::find(args.begin(), args.end(), "-i") != args.end()) recorders.push_back(std::move(args));
          }
          return recorders.size() == 2;
        },
        30s))
        << agent.out() << agent.err();
    for (const auto& args : recorders) {
      auto at = std::find(args.begin(), args.end(), b.option);
      ASSERT_NE(at, args.end()) << agent.out();
      EXPECT_EQ(*(at + 1), "3000000");
      EXPECT_EQ(std::find(args.begin(), args.end(), std::string(b.option) == "-timeout" ? "-stimeout" : "-timeout"),
                args.end());
    }

    // Recorded, certified (each line's digest is the file's) and delivered.
    ASSERT_TRUE(wait_until(
        [&] {
          auto c = certified(dir / "video");
          return c["sub"] >= 3 && c["main"] >= 3 && ingest.stored("segments").size() >= 2;
        },
        90s))
        << agent.out();
    for (const auto& r : ingest.stored("segments")) EXPECT_TRUE(testing::playable(r.stored)) << r.stored;
    for (const auto& r : ingest.requests()) EXPECT_EQ(r.problem, "") << r.path;
    EXPECT_EQ(spawned("sub"), 1u) << agent.out();
    EXPECT_EQ(spawned("main"), 1u) << agent.out();

    // A camera that stops sending: each stream's ffmpeg gives up on the
    // socket and is started again.
    camera.freeze();
    const auto frozen_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return spawned("sub") >= 2 && spawned("main") >= 2; }, 30s)) << agent.out();
    EXPECT_LT(std::chrono::steady_clock::now() - frozen_at, 15s) << agent.out();
    camera.thaw();
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(testing::kStopLimit), (testing::ExitStatus{0, 0})) << agent.out();
  }
}

}  // namespace
}  // namespace ombrix
