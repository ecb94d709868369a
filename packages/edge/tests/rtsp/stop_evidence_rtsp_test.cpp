// Encodes docs/design/segment-announcement.md against the built `ombrix run`,
// the real ffmpeg and GStreamer's RTSP server: whatever ends a run (a
// terminal's Ctrl-C to the whole group, a kill of the agent, a stop to its
// pid, a kill of one ffmpeg), every segment left on disk with media is
// playable, has exactly one manifest line with its digest (seq 1..n per
// stream) and, for the sub stream, one pending spool file; one cut before any
// media is never announced; a file named in the future changes none of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <set>

#include "recording/segment_scan.hpp"
#include "support/agent_fixture.hpp"
#include "support/evidence_audit.hpp"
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
using testing::wait_until;

const std::string kPlanted = "20991231T235959";

struct StopStore {
  testing::TempDir dir;
  fs::path video = dir / "video";
  fs::path spool = dir / "spool";

  explicit StopStore(const testing::RtspServer& server) {
    testing::write_file(dir / "config.toml",
                        testing::agent_config({{"cam1", server.url("sub"), server.url("main")}},
                                              testing::agent_storage(video, spool, 2)));
  }
  fs::path stream_dir(const std::string& stream) const { return video / "cam1" / stream; }
  std::vector<std::string> stems(const std::string& stream) const {
    auto all = list_segment_stems(stream_dir(stream));
    std::erase(all, kPlanted);
    return all;
  }
  // Files recorded, placed or still in the staging folder (where ffmpeg goes
  // on writing while the agent is held still).
  std::size_t recorded(const std::string& stream) const {
    return stems(stream).size() + list_segment_stems(staging_dir(stream_dir(stream))).size();
  }

  // Starts the agent and waits until each stream has `more` new segment files.
  std::unique_ptr<testing::Process> run(std::size_t more = 3) {
    std::map<std::string, std::size_t> before;
    for (const char* s : {"sub", "main"}) before[s] = recorded(s);
    auto agent = testing::start_agent(dir / "config.toml");
    if (!agent) return nullptr;
    bool grew = wait_until([&] { return stems("sub").size() >= before["sub"] + more &&
                                        stems("main").size() >= before["main"] + more; },
                           60s);
    EXPECT_TRUE(grew) << agent->out();
    return agent;
  }

  // Waits until no ffmpeg of this store is left (a killed agent's children die with it).
  void await_no_ffmpeg() const {
    EXPECT_TRUE(wait_until([&] { return testing::processes_naming(video.string()).empty(); }, 5s));
  }

  // Every segment file on disk with media: playable, exactly one manifest line
  // carrying its size and digest (seq 1..n), and for sub one pending spool file.
  // A file cut before its first fragment (or its index) holds none: never
  // announced, reported, at most `cut` of them per stream (one per abrupt end).
  void expect_every_segment_kept(const std::string& transcript, std::size_t cut) const {
    const auto audit = testing::audit_manifest(video / "manifest");
    EXPECT_TRUE(audit.bad_lines.empty()) << audit.bad_lines.front();
    EXPECT_TRUE(audit.repeated_seqs.empty()) << audit.repeated_seqs.front();
    for (const char* stream : {"sub", "main"}) {
      SCOPED_TRACE(stream);
      const auto lines = audit.of("cam1", stream);
      std::vector<std::uint64_t> seqs;  // day files hold them in start order, not seq order
      for (const auto& l : lines) seqs.push_back(l.seq);
      std::sort(seqs.begin(), seqs.end());
      for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1) << transcript;
      auto counts = audit.segment_counts("cam1", stream);
      std::vector<fs::path> files;
      for (const auto& stem : stems(stream)) files.push_back(stream_dir(stream) / ("seg_" + stem + ".mp4"));
      const auto digests = testing::sha256sums(files);
      std::set<std::string> on_disk;
      if (fs::exists(stream_dir(stream) / ("seg_" + kPlanted + ".mp4"))) on_disk.insert(kPlanted);
      std::size_t without_media = 0;
      for (const auto& stem : stems(stream)) {
        SCOPED_TRACE(stem);
        on_disk.insert(stem);
        const fs::path file = stream_dir(stream) / ("seg_" + stem + ".mp4");
        std::error_code ec;
        const bool media = segment_has_media(file, ec);
        ASSERT_FALSE(ec) << ec.message();
        if (!media) {
          ++without_media;
          EXPECT_EQ(counts[stem], 0);
          EXPECT_NE(transcript.find("Segment holds no media; not announced"), std::string::npos);
          EXPECT_NE(transcript.find("segment_id=" + stem), std::string::npos) << transcript;
          continue;
        }
        EXPECT_TRUE(testing::playable(file));
        // The last one a stop placed may wait in its queue for the next start's line.
        if (counts[stem] == 0 && stem == stems(stream).back() &&
            fs::exists(uncertified_dir(stream_dir(stream)) / ("seg_" + stem + ".mp4"))) {
          continue;
        }
        EXPECT_EQ(counts[stem], 1) << transcript;
        for (const auto& line : lines) {
          if (line.segment_id != stem) continue;
          EXPECT_EQ(line.bytes, fs::file_size(file));
          EXPECT_EQ(line.sha256, digests.at(file));
        }
        if (std::string(stream) == "sub") {
          EXPECT_TRUE(fs::exists(spool / ("segment_cam1_" + stem + ".mp4.pending")));
        }
      }
      EXPECT_LE(without_media, cut);
      for (const auto& line : lines) EXPECT_TRUE(on_disk.contains(line.segment_id)) << line.segment_id;
    }
  }
};

TEST(StopEvidence, GroupCtrlCThenAKillThenAStopLoseNoSegment) {
  testing::RtspServer server;
  StopStore store(server);
  std::string transcript;
  {
    auto agent = store.run();
    ASSERT_NE(agent, nullptr);
    ::kill(-agent->pid(), SIGINT);  // a terminal's Ctrl-C reaches the whole group
    EXPECT_EQ(agent->wait(10s), (testing::ExitStatus{0, 0})) << agent->out();
    transcript += agent->out();
  }
  store.await_no_ffmpeg();
  {
    auto agent = store.run();
    ASSERT_NE(agent, nullptr);
    agent->signal(SIGKILL);
    const auto killed = agent->wait(10s);
    ASSERT_TRUE(killed.has_value()) << agent->out();
    EXPECT_EQ(killed->signal, SIGKILL);
    transcript += agent->out();
  }
  store.await_no_ffmpeg();
  {
    auto agent = store.run();
    ASSERT_NE(agent, nullptr);
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait(10s), (testing::ExitStatus{0, 0})) << agent->out();
    transcript += agent->out();
  }
  store.await_no_ffmpeg();
  store.expect_every_segment_kept(transcript, 2);
}

TEST(StopEvidence, AKilledFfmpegsCutSegmentIsAnnouncedOnceWhenItHoldsMedia) {
  testing::RtspServer server;
  StopStore store(server);
  auto agent = store.run(2);
  ASSERT_NE(agent, nullptr);
  auto ffmpeg = testing::processes_naming(store.stream_dir("main").string());
  ASSERT_EQ(ffmpeg.size(), 1u);
  const auto cut = store.stems("main").back();
  ::kill(ffmpeg[0], SIGKILL);  // as an out-of-memory kill would
  ASSERT_TRUE(wait_until([&] { return testing::count_of(agent->out(), "ffmpeg exited") >= 1; }, 10s));
  // The next ffmpeg writes newer files.
  ASSERT_TRUE(wait_until([&] { return store.stems("main").size() >= 2 && store.stems("main").back() > cut; }, 30s))
      << agent->out();
  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(10s), (testing::ExitStatus{0, 0})) << agent->out();
  const fs::path cut_file = store.stream_dir("main") / ("seg_" + cut + ".mp4");
  std::error_code ec;
  const bool media = segment_has_media(cut_file, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(testing::audit_manifest(store.video / "manifest").segment_counts("cam1", "main")[cut], media ? 1 : 0);
  store.expect_every_segment_kept(agent->out(), 1);
}

// A file named in the future (planted, or left by a clock set ahead) proves
// nothing about the files being written, and later ones are announced all the
// same, in this run and after a restart.
TEST(StopEvidence, AFutureNamedFileNeitherFinishesAGrowingOneNorStopsLaterOnes) {
  testing::RtspServer server;
  StopStore store(server);
  std::string transcript;
  {
    auto agent = store.run(2);
    ASSERT_NE(agent, nullptr);
    const fs::path model = store.stream_dir("main") / ("seg_" + store.stems("main").front() + ".mp4");
    for (const char* stream : {"sub", "main"}) {
      fs::copy_file(model, store.stream_dir(stream) / ("seg_" + kPlanted + ".mp4"));
    }
    const auto before = store.stems("main").size();
    ASSERT_TRUE(wait_until([&] { return store.stems("main").size() >= before + 3; }, 30s));
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait(10s), (testing::ExitStatus{0, 0})) << agent->out();
    transcript += agent->out();
  }
  store.await_no_ffmpeg();
  {
    auto agent = store.run(3);
    ASSERT_NE(agent, nullptr);
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait(10s), (testing::ExitStatus{0, 0})) << agent->out();
    transcript += agent->out();
  }
  store.await_no_ffmpeg();
  // Each line's size and digest are those of the finished file: none was announced growing.
  store.expect_every_segment_kept(transcript, 0);
}

// An agent held still while its ffmpeg children go on, its shared event queue
// flooded meanwhile: the file open at the stop and every file written during
// it are announced once the agent runs again, though their events were lost.
TEST(StopEvidence, AnAgentHeldStillWhileFfmpegGoesOnLosesNoSegmentToLostEvents) {
  int limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  testing::RtspServer server;
  StopStore store(server);
  auto agent = store.run(2);
  ASSERT_NE(agent, nullptr);
  // Held still just after the pass that announced the file before the newest:
  // that pass has also taken the newest one's creation, so the newest awaits
  // its close, whose event is then lost.
  std::string open_at_stop;
  ASSERT_TRUE(wait_until([&] {
    auto stems = store.stems("sub");
    if (stems.size() < 2) return false;
    open_at_stop = stems.back();
    return fs::exists(store.spool / ("segment_cam1_" + stems[stems.size() - 2] + ".mp4.pending"));
  }, 30s));
  agent->signal(SIGSTOP);
  std::map<std::string, std::size_t> before;
  for (const char* s : {"sub", "main"}) before[s] = store.recorded(s);
  // Far more events than the queue holds, in a folder the agent watches.
  for (int i = 0; i < std::max(20000, limit); ++i) testing::write_file(store.spool / ("flood" + std::to_string(i)), "");
  const bool grew = wait_until([&] { return store.recorded("sub") >= before["sub"] + 2 &&
                                            store.recorded("main") >= before["main"] + 2; },
                               30s);
  agent->signal(SIGCONT);
  ASSERT_TRUE(grew);
  for (const char* s : {"sub", "main"}) before[s] = store.stems(s).size();
  ASSERT_TRUE(wait_until([&] { return store.stems("sub").size() >= before["sub"] + 2 &&
                                      store.stems("main").size() >= before["main"] + 2; },
                         30s))
      << agent->out();
  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(10s), (testing::ExitStatus{0, 0})) << agent->out();
  EXPECT_TRUE(fs::exists(store.spool / ("segment_cam1_" + open_at_stop + ".mp4.pending"))) << agent->out();
  store.expect_every_segment_kept(agent->out(), 1);
}

}  // namespace
}  // namespace ombrix
