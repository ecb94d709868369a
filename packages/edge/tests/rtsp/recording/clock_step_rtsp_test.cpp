// The wall clock steps, back and forth: the built `ombrix run` under
// libfaketime (the agent and its ffmpeg children on one faked clock, which the
// test moves by rewriting the clock file), the real ffmpeg against GStreamer's
// RTSP server and the local ingest server. Whatever the clock does, every
// segment's name, manifest start and X-Recorded-At are the clock's time at its
// recording, no segment is overwritten, every file has its one manifest line
// that matches it, every sub segment is delivered once, and recording goes on
// through a step.
#include <gtest/gtest.h>

#include <date/date.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "evidence/spool.hpp"
#include "recording/segment_scan.hpp"
#include "support/agent_fixture.hpp"
#include "support/evidence_audit.hpp"
#include "support/ingest_server.hpp"
#include "support/paths.hpp"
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

const fs::path kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
const char* const kStreams[] = {"sub", "main"};
constexpr const char* kStepWarn = "Clock stepped back; segments keep the time of their recording";

// The media length of a file in seconds, by ffprobe.
double duration_s(const fs::path& file) {
  testing::Command cmd;
  cmd.program = "ffprobe";
  cmd.args = {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()};
  auto r = testing::run(std::move(cmd), 30s);
  return std::stod(r.out.empty() ? "0" : r.out);
}

double mtime_s(const fs::path& file) {
  auto t = fs::last_write_time(file);
  return std::chrono::duration<double>(std::chrono::file_clock::to_sys(t).time_since_epoch()).count();
}

struct ClockStore {
  testing::RtspServer camera;
  testing::IngestServer ingest{[] {
    testing::IngestServerOptions o;
    o.device_id = "dev-test";
    return o;
  }()};
  testing::TempDir dir;
  fs::path video = dir / "video";
  fs::path spool = dir / "spool";
  fs::path clock_file = dir / "faketimerc";
  std::string transcript;
  std::vector<std::set<std::string>> runs;  // sub and main stems first seen in each run
  // Digest and last write of every file when its run ended: the test camera's
  // segments can be byte for byte the same, so only the time shows a rewrite.
  std::map<fs::path, std::pair<std::string, fs::file_time_type>> certified;

  explicit ClockStore(unsigned segment_seconds = 2) {
    auto options = testing::agent_storage(video, spool, segment_seconds);
    options.cloud_url = ingest.url();
    options.device_token = ingest.options().token;
    testing::write_file(dir / "config.toml",
                        testing::agent_config({{"cam1", camera.url("sub"), camera.url("main")}}, options));
    set_clock(0s);
  }
  fs::path stream_dir(const std::string& stream) const { return video / "cam1" / stream; }
  fs::path file(const std::string& stream, const std::string& stem) const {
    return stream_dir(stream) / ("seg_" + stem + ".mp4");
  }
  // The faked clock's offset from the real one; the agent and ffmpeg read it at
  // every look, so it is replaced whole, never seen half written.
  void set_clock(std::chrono::seconds offset) {
    fs::path next = clock_file;
    next += ".new";
    std::lock_guard lock(mutex_);
    testing::write_file(next, (offset < 0s ? "" : "+") + std::to_string(offset.count()) + "\n");
    fs::rename(next, clock_file);
    previous_offset_ = std::exchange(offset_, offset);
    stepped_at_ = std::chrono::system_clock::now();
  }
  // Notes, for every file ffmpeg opens in a staging folder, the faked clock
  // when it appeared (within a tenth of a second of its opening); the placed
  // file is the same inode. Runs until the store ends.
  void watch_recordings() {
    watcher_ = std::thread([this] {
      while (!done_) {
        for (const char* s : kStreams) {
          std::error_code ec;
          for (fs::directory_iterator it(staging_dir(stream_dir(s)), ec), end; !ec && it != end; it.increment(ec)) {
            const auto inode = testing::inode_of(it->path());
            std::lock_guard lock(mutex_);
            if (inode == 0 || seen_.contains(inode)) continue;
            const auto real = std::chrono::system_clock::now();
            // Just after a step either clock may have named it.
            std::vector<std::chrono::system_clock::time_point> clocks = {real + offset_};
            if (real - stepped_at_ < 1500ms) clocks.push_back(real + previous_offset_);
            seen_[inode] = {it->path().filename().string(), clocks};
          }
        }
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~ClockStore() {
    done_ = true;
    if (watcher_.joinable()) watcher_.join();
  }
  // Every segment placed from a watched recording: its name, its manifest
  // start and the X-Recorded-At of its delivery within 2 s of the clock at
  // its recording. Returns how many were checked.
  std::size_t expect_times_of_recording() {
    std::lock_guard lock(mutex_);
    std::size_t checked = 0, renamed = 0;
    for (const char* stream : kStreams) {
      for (const auto& stem : list_segment_stems(stream_dir(stream))) {
        const auto it = seen_.find(testing::inode_of(file(stream, stem)));
        if (it == seen_.end()) continue;
        SCOPED_TRACE(std::string(stream) + "/" + stem + " recorded as " + it->second.first);
        ++checked;
        renamed += it->second.first != "seg_" + stem + ".mp4";
        const auto named = *segment_start(stem);
        bool near = false;
        for (const auto& c : it->second.second) {
          near = near || std::chrono::abs(std::chrono::floor<std::chrono::seconds>(c) - named) <= 2s;
        }
        EXPECT_TRUE(near) << "named " << stem << ", recorded at "
                          << date::format("%FT%T", std::chrono::floor<std::chrono::milliseconds>(
                                                       it->second.second.front()));
        // The manifest's segment_id and start are the name's (the writer formats the start from it).
        std::error_code ec;
        if (!segment_has_media(file(stream, stem), ec)) continue;
        if (std::string(stream) == "sub" && !fs::exists(spool / ("segment_cam1_" + stem + ".mp4.pending"))) {
          EXPECT_EQ(sends_of(file(stream, stem)), 1) << "X-Recorded-At " << recorded_at_text(named);
        }
      }
    }
    std::cout << checked << " segments named within 2 s of the clock at their recording, " << renamed
              << " of them under the next free second\n";
    EXPECT_GT(renamed, 0u) << "no name came round again";
    return checked;
  }
  std::set<std::string> all_stems() const {
    std::set<std::string> out;
    for (const char* s : kStreams) {
      for (auto& stem : list_segment_stems(stream_dir(s))) out.insert(std::string(s) + "/" + stem);
    }
    return out;
  }
  std::size_t count(const std::string& stream) const { return list_segment_stems(stream_dir(stream)).size(); }

  std::unique_ptr<testing::Process> start() {
    EXPECT_TRUE(fs::exists(kFaketime)) << "libfaketime is missing: run scripts/setup";
    testing::Command cmd;
    cmd.args = {"run", "--config", (dir / "config.toml").string()};
    // The timerfd shim first: it, not libfaketime, answers those calls.
    cmd.env.set("LD_PRELOAD", testing::kernel_timerfd().string() + ":" + kFaketime.string())
        .set("FAKETIME_TIMESTAMP_FILE", clock_file.string())
        .set("FAKETIME_NO_CACHE", "1")
        .set("FAKETIME_DONT_FAKE_MONOTONIC", "1");
    auto agent = std::make_unique<testing::Process>(std::move(cmd));
    before_ = all_stems();
    EXPECT_TRUE(wait_until([&] { return agent->out().find("Starting ombrix-edge agent") != std::string::npos; }, 10s))
        << agent->out() << agent->err();
    return agent;
  }
  // Waits until each stream has `more` new files.
  void record(testing::Process& agent, std::size_t more) const {
    std::map<std::string, std::size_t> from;
    for (const char* s : kStreams) from[s] = count(s);
    EXPECT_TRUE(wait_until([&] { return count("sub") >= from["sub"] + more && count("main") >= from["main"] + more; },
                           60s))
        << agent.out();
  }
  // Every sub segment closed by now delivered, then a clean stop; what the run
  // closed is certified. The wait is for what was closed when it began:
  // recording goes on, and the newest segment is always a moment ahead of its
  // delivery.
  void stop(std::unique_ptr<testing::Process> agent) {
    awaited_.clear();
    for (const auto& stem : testing::closed_stems(stream_dir("sub"))) {
      std::error_code ec;
      // One cut before any media by a restart is never announced.
      if (segment_has_media(file("sub", stem), ec)) awaited_.insert(stem);
    }
    auto undelivered = [&] {
      std::vector<std::string> out;
      for (const auto& stem : awaited_) {
        if (sends_of(file("sub", stem)) == 0) out.push_back(stem);
      }
      return out;
    };
    EXPECT_TRUE(wait_until([&] { return undelivered().empty(); }, 30s))
        << ::testing::PrintToString(undelivered()) << agent->out();
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait(10s), (testing::ExitStatus{0, 0})) << agent->out();
    transcript += agent->out();
    std::set<std::string> mine;
    for (const auto& s : all_stems()) {
      if (!before_.contains(s)) mine.insert(s);
    }
    runs.push_back(std::move(mine));
    std::vector<fs::path> files;
    for (const char* s : kStreams) {
      for (const auto& stem : list_segment_stems(stream_dir(s))) {
        std::error_code ec;
        if (segment_has_media(file(s, stem), ec)) files.push_back(file(s, stem));  // an empty one may go
      }
    }
    for (auto& [path, digest] : testing::sha256sums(files)) {
      certified.emplace(path, std::pair(digest, fs::last_write_time(path)));
    }
  }
  // How often the ingest server stored a segment recorded at this one's stamp
  // (the test camera's segments can be byte for byte the same).
  int sends_of(const fs::path& segment) const {
    const std::string at = recorded_at_text(*segment_start(*parse_segment_stem(segment)));
    int n = 0;
    for (const auto& r : ingest.stored("segments")) {
      const std::string* h = r.header("X-Recorded-At");
      n += h && *h == at ? 1 : 0;
    }
    return n;
  }

  // Nothing overwritten, one matching line per file, each sub segment sent
  // once (what the last run closed during its stop may wait), and within a
  // run no gap in the footage beyond 10 s, by the real times the files were
  // written.
  void expect_all_evidence_kept() const {
    for (const auto& [path, kept] : certified) {
      EXPECT_EQ(testing::sha256sum_of(path), kept.first) << path;
      EXPECT_EQ(fs::last_write_time(path), kept.second) << path << " was written again";
    }
    const auto audit = testing::audit_manifest(video / "manifest");
    EXPECT_TRUE(audit.bad_lines.empty()) << audit.bad_lines.front();
    EXPECT_TRUE(audit.repeated_seqs.empty()) << audit.repeated_seqs.front();
    for (const char* stream : kStreams) {
      SCOPED_TRACE(stream);
      const auto stems = list_segment_stems(stream_dir(stream));
      const auto counts = audit.segment_counts("cam1", stream);
      const std::set<std::string> last_run = runs.back();
      std::map<std::string, const testing::ManifestLine*> line_of;
      for (const auto& l : audit.lines) {
        if (l.camera_id == "cam1" && l.stream == stream) line_of[l.segment_id] = &l;
      }
      for (const auto& [stem, n] : counts) {
        EXPECT_TRUE(fs::exists(file(stream, stem))) << stem;
      }
      for (const auto& stem : stems) {
        SCOPED_TRACE(stem);
        const fs::path f = file(stream, stem);
        std::error_code ec;
        if (!segment_has_media(f, ec)) continue;  // cut before any media by a stop: never announced
        // The file the last stop closed may be announced only by the next start,
        // when the stop's grace ran out first.
        if (!counts.contains(stem) && last_run.contains(stream + ("/" + stem)) &&
            fs::exists(uncertified_dir(stream_dir(stream)) / ("seg_" + stem + ".mp4"))) {
          continue;
        }
        ASSERT_TRUE(counts.contains(stem)) << transcript;
        EXPECT_EQ(counts.at(stem), 1);
        EXPECT_EQ(line_of.at(stem)->bytes, fs::file_size(f));
        EXPECT_EQ(line_of.at(stem)->sha256, testing::sha256sum_of(f));
        if (std::string(stream) != "sub") continue;
        const int sends = sends_of(f);
        const bool waiting = fs::exists(spool / ("segment_cam1_" + stem + ".mp4.pending"));
        EXPECT_EQ(sends, waiting ? 0 : 1);
        // Only what the last run closed after its stop's wait began.
        if (waiting) {
          EXPECT_TRUE(last_run.contains("sub/" + stem) && !awaited_.contains(stem));
        }
      }
      for (std::size_t r = 0; r < runs.size(); ++r) {
        const auto& run = runs[r];
        double widest = 0;
        std::vector<std::string> mine;
        for (const auto& s : run) {
          if (s.starts_with(std::string(stream) + "/")) mine.push_back(s.substr(s.find('/') + 1));
        }
        // In the order recorded: after a step back names no longer follow it.
        std::sort(mine.begin(), mine.end(), [&](const std::string& a, const std::string& b) {
          return mtime_s(file(stream, a)) < mtime_s(file(stream, b));
        });
        for (std::size_t i = 1; i < mine.size(); ++i) {
          const fs::path a = file(stream, mine[i - 1]), b = file(stream, mine[i]);
          const double gap = mtime_s(b) - duration_s(b) - mtime_s(a);
          EXPECT_LT(gap, 10.0) << mine[i - 1] << " to " << mine[i];
          widest = std::max(widest, gap);
        }
        std::cout << stream << " run " << r + 1 << ": " << mine.size() << " files, widest gap " << widest << " s\n";
      }
    }
    if (::testing::Test::HasFailure()) std::cout << "The agent's output:\n" << transcript;
  }

 private:
  std::mutex mutex_;
  std::chrono::seconds offset_{0}, previous_offset_{0};
  std::chrono::system_clock::time_point stepped_at_{};
  std::map<std::uint64_t, std::pair<std::string, std::vector<std::chrono::system_clock::time_point>>> seen_;
  std::atomic<bool> done_{false};
  std::thread watcher_;
  std::set<std::string> before_;
  std::set<std::string> awaited_;  // the sub segments the last stop waited to see delivered
};

TEST(ClockSteps, NamesAndStampsFollowTheClockThroughEveryStepAndNothingCertifiedChanges) {
  ClockStore store;
  store.watch_recordings();
  auto agent = store.start();
  ASSERT_NE(agent, nullptr);
  // Longer than the first step back: the names it brings round again are taken.
  store.record(*agent, 18);
  // 30 s back while running, then an hour further back, then a step forward.
  store.set_clock(-30s);
  store.record(*agent, 6);
  EXPECT_TRUE(wait_until([&] { return testing::count_of(agent->out(), kStepWarn) >= 2; }, 10s)) << agent->out();
  store.set_clock(-3630s);
  store.record(*agent, 6);
  EXPECT_TRUE(wait_until([&] { return testing::count_of(agent->out(), kStepWarn) >= 4; }, 10s)) << agent->out();
  store.set_clock(-3030s);
  store.record(*agent, 4);
  EXPECT_EQ(testing::count_of(agent->out(), kStepWarn), 4u) << "one per stream and step back, none forward";
  EXPECT_TRUE(agent->out().find("stepped_back_s=3600") != std::string::npos ||
              agent->out().find("stepped_back_s=3599") != std::string::npos)
      << agent->out();
  store.stop(std::move(agent));

  // A start an hour behind the newest names: nothing stepped.
  store.set_clock(-3700s);
  agent = store.start();
  ASSERT_NE(agent, nullptr);
  store.record(*agent, 4);
  EXPECT_EQ(testing::count_of(agent->out(), "Clock stepped"), 0u) << agent->out();
  store.stop(std::move(agent));

  // A stray file named a day ahead changes no name.
  store.set_clock(0s);
  const auto ahead = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 24h;
  testing::write_file(store.file("sub", segment_stem_at(ahead)), "stray");
  agent = store.start();
  ASSERT_NE(agent, nullptr);
  store.record(*agent, 4);
  EXPECT_EQ(testing::count_of(agent->out(), "Clock stepped"), 0u) << agent->out();
  store.stop(std::move(agent));
  fs::remove(store.file("sub", segment_stem_at(ahead)));

  EXPECT_GE(store.expect_times_of_recording(), 60u);
  store.expect_all_evidence_kept();
}

// Delivered names left by other recordings (a spool restored or reused, a
// clock stepped back) hide nothing: each segment is sent, once, and its
// delivered name ends up on it.
TEST(ClockSteps, StaleDeliveredNamesOfOtherRecordingsHideNoSegment) {
  ClockStore store(5);
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  fs::create_directories(store.spool);
  for (int i = 0; i < 60; ++i) {
    testing::write_file(store.spool / ("segment_cam1_" + segment_stem_at(now + std::chrono::seconds(i)) + ".mp4.uploaded"),
                        "stale " + std::to_string(i));
  }
  auto agent = store.start();
  ASSERT_NE(agent, nullptr);
  store.record(*agent, 6);
  store.stop(std::move(agent));
  std::size_t replaced = 0;
  for (const auto& stem : testing::closed_stems(store.stream_dir("sub"))) {
    const fs::path uploaded = store.spool / ("segment_cam1_" + stem + ".mp4.uploaded");
    // One the stop placed may wait in the spool.
    if (!fs::exists(uploaded) || fs::exists(store.spool / ("segment_cam1_" + stem + ".mp4.pending"))) continue;
    EXPECT_TRUE(fs::equivalent(uploaded, store.file("sub", stem))) << stem;
    ++replaced;
  }
  EXPECT_GE(replaced, 5u);
  store.expect_all_evidence_kept();
}


// Still frames follow the clock they are taken by: after a step either way,
// every sub segment closed has its frame archive, delivered under its stamp.
TEST(ClockSteps, EverySubSegmentClosedAfterAStepHasItsFrameArchive) {
  ClockStore store(4);
  auto agent = store.start();
  ASSERT_NE(agent, nullptr);
  store.record(*agent, 2);
  struct Step {
    const char* name;
    std::chrono::seconds offset;  // from the real clock
  };
  const Step steps[] = {{"30 s back", -30s}, {"an hour back", -3630s}, {"10 min forward", -3030s}};
  std::vector<std::pair<const char*, std::vector<std::string>>> after;  // sub stems first seen after each step
  std::size_t cut_short = 0;
  for (const Step& s : steps) {
    const auto before = testing::closed_stems(store.stream_dir("sub"));
    store.set_clock(s.offset);
    store.record(*agent, 5);
    std::vector<std::string> mine;
    for (const auto& stem : testing::closed_stems(store.stream_dir("sub"))) {
      if (std::find(before.begin(), before.end(), stem) != before.end()) continue;
      // A file cut within its first second holds no still frame.
      if (duration_s(store.file("sub", stem)) < 1.0) {
        ++cut_short;
        continue;
      }
      mine.push_back(stem);
    }
    after.emplace_back(s.name, std::move(mine));
  }
  auto archived = [&](const std::string& stem) {
    const std::string at = recorded_at_text(*segment_start(stem));
    for (const auto& r : store.ingest.stored("frames")) {
      const std::string* h = r.header("X-Recorded-At");
      if (h && *h == at) return true;
    }
    return false;
  };
  for (const auto& [name, stems] : after) {
    SCOPED_TRACE(name);
    EXPECT_GE(stems.size(), 4u);
    std::vector<std::string> missing;
    EXPECT_TRUE(wait_until([&] {
      missing.clear();
      for (const auto& stem : stems) {
        if (!archived(stem)) missing.push_back(stem);
      }
      return missing.empty();
    }, 30s)) << ::testing::PrintToString(missing) << " of " << ::testing::PrintToString(stems);
    std::cout << name << ": " << stems.size() - missing.size() << " of " << stems.size() << " sub segments archived\n";
  }
  store.stop(std::move(agent));
  // Only those cut short may lack one (a frame may still fall in such a window).
  EXPECT_LE(testing::count_of(store.transcript, "Segment closed with no frames in window"), cut_short)
      << store.transcript;
  std::cout << cut_short << " sub segments cut within their first second\n";
}

}  // namespace
}  // namespace ombrix
