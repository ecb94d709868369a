// Delivery through the built `ombrix run`, the real ffmpeg and the local
// ingest server while another part of the store is in trouble: a spool volume
// that is full for a while, and a manifest writer that is held up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <thread>

#include <date/date.h>

#include "support/agent_fixture.hpp"
#include "support/evidence_audit.hpp"
#include "support/ingest_server.hpp"
#include "support/proc.hpp"
#include "support/rtsp_server.hpp"
#include "support/tempdir.hpp"
#include "support/text_match.hpp"
#include "support/tmpfs.hpp"
#include "support/wait.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::count_of;
using testing::wait_until;

constexpr unsigned kSegmentSeconds = 2;

testing::IngestServerOptions ingest_options() {
  testing::IngestServerOptions o;
  o.device_id = "dev-test";
  return o;
}

// "YYYY-mm-ddTHH:MM:SS+00:00" -> "YYYYmmddTHHMMSS"
std::string stem_of(const std::string& recorded_at) {
  std::string out;
  for (char c : recorded_at.substr(0, 19)) {
    if (c != '-' && c != ':') out.push_back(c);
  }
  return out;
}

struct Store {
  testing::RtspServer camera;
  testing::IngestServer ingest{ingest_options()};
  testing::TempDir dir{"ombrix-delivery"};
  fs::path video = dir / "video";
  fs::path spool = dir / "spool";
  std::unique_ptr<testing::Process> agent;

  void start(bool with_main = false) {
    fs::create_directories(spool);
    testing::AgentConfigOptions o = testing::agent_storage(video, spool, kSegmentSeconds);
    o.cloud_url = ingest.url();
    o.device_token = ingest.options().token;
    testing::write_file(dir / "config.toml", testing::agent_config({{"cam1", camera.url("sub"), with_main ? camera.url("main") : ""}}, o));
    agent = testing::start_agent(dir / "config.toml");
    ASSERT_NE(agent, nullptr);
  }
  std::string out() const { return agent->out(); }
  std::vector<std::string> closed_sub() const { return testing::closed_stems(video / "cam1" / "sub"); }
  // How often each segment of `kind` was stored, by its stem.
  std::map<std::string, int> stored(const char* kind) const {
    std::map<std::string, int> out;
    for (const auto& r : ingest.stored(kind)) ++out[stem_of(*r.header("X-Recorded-At"))];
    return out;
  }
  bool skipped(const std::string& stem) const {
    return out().find("sidecar skipped camera_id=cam1 segment_id=" + stem) != std::string::npos;
  }
  void stop() {
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait(10s), (testing::ExitStatus{0, 0})) << agent->err();
  }
};

constexpr const char* kSubLine = "\"stream\":\"sub\"";

// Sub-stream lines of every day file of the manifest.
std::size_t sub_manifest_lines(const fs::path& video) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(video / "manifest", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".jsonl") n += count_of(testing::read_file(it->path()), kSubLine);
  }
  return n;
}

// Takes every byte left on the volume of `path`.
void fill(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::string block(1 << 16, 'f');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
  }
  std::string small(512, 'f');
  while (std::fwrite(small.data(), 1, small.size(), f) == small.size() && std::fflush(f) == 0) {
  }
  std::fclose(f);
}

TEST(RunDeliveryFullSpool, WhatTheFullVolumeRefusedIsDeliveredOnceAfterSpaceReturns) {
  testing::TmpfsMount volume(64ull << 20);
  ASSERT_TRUE(volume.mounted());
  Store s;
  s.spool = volume / "spool";
  s.start();
  ASSERT_TRUE(wait_until([&] { return s.stored("segments").size() >= 2; }, 60s)) << s.out();

  // Full for a minute, and until every producer has failed at least once (a
  // point-of-sale export comes every 30 s).
  const fs::path filler = volume / "filler";
  fill(filler);
  const auto filled = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string out = s.out();
        return std::chrono::steady_clock::now() - filled >= 60s && count_of(out, "POS export cycle failed") >= 1 &&
               count_of(out, "Could not queue segment for upload; it will be tried again") >= 10 &&
               count_of(out, "Failed to create sidecar tarball") >= 10;
      },
      120s))
      << s.out();
  const std::size_t pos_failures = count_of(s.out(), "POS export cycle failed");
  fs::remove(filler);
  const auto freed = fs::file_time_type::clock::now();
  const auto freed_steady = std::chrono::steady_clock::now();

  // Every sub segment closed until then reaches the cloud once, with its frame archive.
  std::vector<std::string> expected;
  ASSERT_TRUE(wait_until(
      [&] {
        expected.clear();
        for (const auto& stem : s.closed_sub()) {
          if (fs::last_write_time(s.video / "cam1" / "sub" / ("seg_" + stem + ".mp4")) < freed) expected.push_back(stem);
        }
        auto segments = s.stored("segments");
        auto frames = s.stored("frames");
        for (const auto& stem : expected) {
          if (!segments.contains(stem) || (!frames.contains(stem) && !s.skipped(stem))) return false;
        }
        // Written again, and delivered: the uploader takes each export a moment after it is written.
        const std::string out = s.out();
        return count_of(out, "Wrote POS export after an earlier failure") >= pos_failures &&
               s.ingest.stored("txns").size() >= count_of(out, "Wrote POS export");
      },
      90s))
      << s.out();
  s.stop();
  auto segments = s.stored("segments");
  auto frames = s.stored("frames");
  for (const auto& stem : expected) {
    SCOPED_TRACE(stem);
    EXPECT_EQ(segments[stem], 1);
    // A 2 s window at one frame a second can hold no frame when ffmpeg or the
    // sampler is held up by load: the sampler says so and has nothing to send.
    if (!s.skipped(stem)) {
      EXPECT_EQ(frames[stem], 1);
    }
  }
  const std::string out = s.out();
  EXPECT_GE(count_of(out, "Segment queued for upload after an earlier failure"), 10u);
  // Every archive the full volume refused was made again, none given up.
  EXPECT_GE(count_of(out, "Failed to create sidecar tarball"), 10u);
  EXPECT_EQ(count_of(out, "Created sidecar tarball after an earlier failure"),
            count_of(out, "Failed to create sidecar tarball"))
      << out;
  EXPECT_EQ(count_of(out, "Frame buffer overran"), 0u);
  // Each export once: as many as were written, none twice.
  std::map<std::string, int> txns;
  for (const auto& r : s.ingest.stored("txns")) ++txns[*r.header("X-Recorded-At")];
  for (const auto& [at, n] : txns) EXPECT_EQ(n, 1) << at;
  EXPECT_EQ(txns.size(), count_of(out, "Wrote POS export"));
  std::printf("full for %.0f s: %zu sub segments, %zu frame archives and %zu point-of-sale exports refused, "
              "then each delivered once\n",
              std::chrono::duration<double>(freed_steady - filled).count(),
              count_of(out, "Could not queue segment for upload; it will be tried again"),
              count_of(out, "Failed to create sidecar tarball"), pos_failures);
}

TEST(RunDeliveryManifest, AHeldUpManifestWriterDelaysNoUploadAndLosesNoFrameArchive) {
  // Today's day file is a FIFO for two minutes: the manifest writer writes no
  // line into it (it would hold the writer, and the agent's stop, until read),
  // and every segment closed meanwhile waits in its certification queue.
  Store s;
  const fs::path manifest = s.video / "manifest";
  fs::create_directories(manifest);
  const std::string day = date::format("%F", std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
  const fs::path day_file = manifest / (day + ".jsonl");
  const fs::path hold = s.video / "hold.fifo";
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  fs::create_hard_link(hold, day_file);
  // The main stream's notices fill the manifest queue within the hold.
  s.start(true);
  const auto held_until = std::chrono::steady_clock::now() + 2min;
  ASSERT_TRUE(wait_until([&] { return s.stored("segments").size() >= 3; }, 60s)) << s.out();
  ASSERT_TRUE(wait_until([&] { return std::chrono::steady_clock::now() >= held_until; }, 3min));
  // No number used, one ERROR.
  EXPECT_FALSE(fs::exists(manifest / ".seq-cam1-sub"));
  EXPECT_FALSE(fs::exists(manifest / ".seq-cam1-main"));
  EXPECT_EQ(count_of(s.out(), "Manifest day file is not a regular file; its lines wait until it is"), 1u);

  // Meanwhile every closed sub segment went within one upload cycle of
  // being closed (the next segment's start announces it), with its archive.
  const auto checked = fs::file_time_type::clock::now();
  auto requests = s.ingest.stored("segments");
  std::map<std::string, double> arrived;
  for (const auto& r : requests) arrived[stem_of(*r.header("X-Recorded-At"))] = r.time;
  auto frames = s.stored("frames");
  std::size_t checked_stems = 0;
  double worst = 0;
  for (const auto& stem : s.closed_sub()) {
    const fs::path file = s.video / "cam1" / "sub" / ("seg_" + stem + ".mp4");
    const auto closed = fs::last_write_time(file);
    if (closed + 10s > checked) continue;
    SCOPED_TRACE(stem);
    ++checked_stems;
    ASSERT_TRUE(arrived.contains(stem));
    const double closed_at = std::chrono::duration<double>(
        std::chrono::file_clock::to_sys(closed).time_since_epoch()).count();
    worst = std::max(worst, arrived[stem] - closed_at);
    if (!s.skipped(stem)) {
      EXPECT_TRUE(frames.contains(stem));
    }
  }
  EXPECT_GE(checked_stems, 40u);
  std::printf("held 2 min: slowest of %zu sub segments delivered %.2f s after it closed\n", checked_stems, worst);
  // Closed, announced at the next segment's start, spooled, picked within a 2 s cycle.
  EXPECT_LT(worst, kSegmentSeconds + 2 + 3.0) << "the slowest segment took " << worst << " s";
  EXPECT_EQ(count_of(s.out(), "Frame buffer overran"), 0u);

  // Released: the lines come late, none lost.
  testing::write_file(s.video / "day.tmp", "");
  fs::rename(s.video / "day.tmp", day_file);
  ASSERT_TRUE(wait_until([&] { return sub_manifest_lines(s.video) >= checked_stems; }, 60s)) << s.out();
  s.stop();
  EXPECT_EQ(count_of(s.out(), "Manifest writer lags far behind"), 0u);
}

}  // namespace
}  // namespace ombrix
