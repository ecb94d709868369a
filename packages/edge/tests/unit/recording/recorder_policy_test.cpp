/*
 * Drives RecorderPolicy through tables of events and checks each answer. The policy handles one
 * recording child and keeps its own timers; each on() call gets an event, the time and the running
 * flag, and returns one action. The caller performs that action and feeds back its outcome as the
 * next event. Each table therefore spells out the protocol the real loop follows. Started leads to
 * Spawn, and Spawned to a 1 s sleep. Slept leads to Poll, a running child to Scan, and Done to
 * another sleep or a space check. The file closes with tests of the ffmpeg argument list and the
 * environment builder.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "recording/recorder_policy.hpp"
#include "support/scoped_env.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
using A = RecorderAction::Kind;
using E = RecorderEvent::Kind;

// One step of a table: the event fed at `at` (ms after the start) with the
// running flag, and the action the policy must answer with.
struct Step {
  // The event fed in. It is either a bare kind or one carrying a measured free space or a list of
  // files open for writing.
  RecorderEvent event;
  std::chrono::milliseconds at;
  bool running;
  // Compared whole, so any duration, free space or threshold the action carries must match too.
  RecorderAction expect;
};

RecorderEvent ev(E k) { return RecorderEvent{k}; }
RecorderEvent measured(std::optional<double> gb) { return RecorderEvent{E::SpaceMeasured, gb}; }
RecorderAction act(A k) { return RecorderAction{k}; }
// The second field of an action is a duration: the sleep length here, and the stall limit for
// StopStalled.
RecorderAction sleep_for(std::chrono::milliseconds d) { return RecorderAction{A::Sleep, d}; }
// Space actions carry the measured free space and the threshold it was judged against, so the
// limit that applied shows in the action.
RecorderAction stop_for_space(double free, double threshold) { return RecorderAction{A::StopForSpace, 0ms, free, threshold}; }
RecorderAction resume(double free) { return RecorderAction{A::ResumeForSpace, 0ms, free}; }

// A fresh policy per table. Steps share its state, so each row depends on the rows before it.
void run_table(const char* name, StreamKind stream, double min_free, const std::vector<Step>& steps) {
  RecorderPolicy p(stream, min_free);
  // An arbitrary start well after the clock's epoch. Every step's time is an offset from it.
  auto t0 = RecorderPolicy::Clock::time_point{} + 1000h;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    auto got = p.on(s.event, t0 + s.at, s.running);
    // The kind is checked alone first so a mismatch prints as a plain number, before the full
    // comparison.
    EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(s.expect.kind)) << name << " step " << i;
    EXPECT_EQ(got, s.expect) << name << " step " << i;
  }
}

// After a scan that keeps the child, the policy watches again in 1 s. A flag cleared during that
// sleep ends the run at the next wake.
TEST(RecorderPolicy, SpawnWatchScanAndStop) {
  run_table("normal", StreamKind::Sub, 20, {
      {ev(E::Started), 0ms, true, act(A::Spawn)},
      {ev(E::Spawned), 0ms, true, sleep_for(1s)},
      {ev(E::Slept), 1s, true, act(A::Poll)},
      {ev(E::ChildRunning), 1s, true, act(A::Scan)},
      {ev(E::Done), 1s, true, sleep_for(1s)},  // child kept: watch again
      {ev(E::Slept), 2s, false, act(A::Finish)},  // flag cleared during the watch
  });
  // A flag already cleared at start finishes without ever spawning.
  run_table("cleared at the top", StreamKind::Main, 20, {
      {ev(E::Started), 0ms, false, act(A::Finish)},
  });
}

// An exit or a failed spawn marks the stream down and pauses 5 s before the next spawn. With the 1
// s watch, attempts come about 6 s apart.
TEST(RecorderPolicy, ExitAndFailedStartPauseFiveSecondsAndQueryFailureDoesNot) {
  run_table("exit", StreamKind::Sub, 20, {
      {ev(E::Started), 0ms, true, act(A::Spawn)},
      {ev(E::Spawned), 0ms, true, sleep_for(1s)},
      {ev(E::Slept), 1s, true, act(A::Poll)},
      {ev(E::ChildExited), 1s, true, act(A::MarkDown)},
      {ev(E::Done), 1s, true, sleep_for(5s)},
      {ev(E::Slept), 6s, true, act(A::Spawn)},  // about 6 s between attempts
      {ev(E::SpawnFailed), 6s, true, act(A::MarkDown)},
      {ev(E::Done), 6s, true, sleep_for(5s)},
      {ev(E::Slept), 11s, true, act(A::Spawn)},
      {ev(E::Spawned), 11s, true, sleep_for(1s)},
      {ev(E::Slept), 12s, true, act(A::Poll)},
      {ev(E::QueryFailed), 12s, true, act(A::Spawn)},  // no pause, no mark-down
      {ev(E::SpawnFailed), 12s, true, act(A::MarkDown)},
      {ev(E::Done), 12s, true, sleep_for(5s)},
      {ev(E::Slept), 17s, false, act(A::Finish)},  // the pause itself ignores the flag
  });
  // A child stopped on purpose is replaced at once, with neither pause nor mark-down.
  run_table("stopped to be started again", StreamKind::Sub, 20, {
      {ev(E::Started), 0ms, true, act(A::Spawn)},
      {ev(E::Spawned), 0ms, true, sleep_for(1s)},
      {ev(E::Slept), 1s, true, act(A::Poll)},
      {ev(E::ChildRunning), 1s, true, act(A::Scan)},
      {ev(E::ChildStopped), 1s, true, act(A::Spawn)},  // no pause, no mark-down
      {ev(E::Spawned), 1s, true, sleep_for(1s)},
  });
}

TEST(RecorderPolicy, AFileOpenPastThreeSegmentsAndAMinuteStopsTheChildAsAFrozenStream) {
  // The limit is three segment lengths but never under a minute: 10 s segments give 60 s, 30 s
  // segments give 90 s.
  EXPECT_EQ(RecorderPolicy(StreamKind::Sub, 20, {}, 10).stall_after(), 60s);  // at least a minute
  EXPECT_EQ(RecorderPolicy(StreamKind::Main, 20, {}, 30).stall_after(), 90s);

  const platform::FileId a{1, 10}, b{1, 11}, frame{1, 12};
  // Builds the Done that ends a scan, carrying the files the child holds open. An empty optional
  // means they could not be read.
  auto scanned = [](std::optional<std::vector<platform::FileId>> writing) {
    RecorderEvent e{E::Done};
    e.writing = std::move(writing);
    return e;
  };
  RecorderAction stalled{A::StopStalled, 90s};
  RecorderPolicy p(StreamKind::Sub, 20, {}, 30);
  const auto t0 = RecorderPolicy::Clock::time_point{} + 1000h;
  std::vector<Step> steps;
  // A watch, a poll of a running child and a scan that saw `writing`, at `at`.
  auto pass = [&](std::optional<std::vector<platform::FileId>> writing, std::chrono::milliseconds at,
                  RecorderAction expect) {
    steps.push_back({ev(E::Slept), at, true, act(A::Poll)});
    steps.push_back({ev(E::ChildRunning), at, true, act(A::Scan)});
    steps.push_back({scanned(std::move(writing)), at, true, expect});
  };
  steps.push_back({ev(E::Started), 0ms, true, act(A::Spawn)});
  steps.push_back({ev(E::Spawned), 0ms, true, sleep_for(1s)});
  // a and frame are first seen at 1 s. They are absent at 29 s, so neither keeps its first sight.
  pass({{a, frame}}, 1s, sleep_for(1s));
  // Segments that close in time: each file is judged from its own first sight.
  pass({{b}}, 29s, sleep_for(1s));
  // b was first seen at 29 s, so it has been open 89 s here, under the limit. The 30 s space check
  // falls due instead.
  pass({{b}}, 118s, act(A::MeasureSpace));
  steps.push_back({measured(100), 118s, true, sleep_for(1s)});
  // Unreadable open files judge nothing.
  pass(std::nullopt, 119s, sleep_for(1s));
  // b has now been open 90 s, reaching the limit. frame, reappearing, counts only from now.
  pass({{b, frame}}, 119s, stalled);
  // A stall is handled like an exit: mark the stream down, then pause 5 s.
  steps.push_back({ev(E::Done), 120s, true, act(A::MarkDown)});  // stopped and scanned: down, as a frozen stream
  steps.push_back({ev(E::Done), 120s, true, sleep_for(5s)});
  steps.push_back({ev(E::Slept), 125s, true, act(A::Spawn)});
  // A new child starts the count afresh, whatever the file's identity.
  steps.push_back({ev(E::Spawned), 125s, true, sleep_for(1s)});
  pass({{b}}, 126s, sleep_for(1s));
  // b under the new child was first seen at 126 s, so it is only 89 s old here. The space check
  // wins instead.
  pass({{b}}, 215s, act(A::MeasureSpace));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    EXPECT_EQ(p.on(s.event, t0 + s.at, s.running), s.expect) << "step " << i;
  }
}

// The first check comes a full 30 s after Started: at 29999 ms only a poll runs. The next one
// falls due at 60 s.
TEST(RecorderPolicy, FreeSpaceIsMeasuredEveryThirtySecondsFromTheStart) {
  run_table("first check at +30 s", StreamKind::Main, 20, {
      {ev(E::Started), 0ms, true, act(A::Spawn)},
      {ev(E::Spawned), 0ms, true, sleep_for(1s)},
      {ev(E::Slept), 29999ms, true, act(A::Poll)},
      {ev(E::ChildRunning), 29999ms, true, act(A::Scan)},
      {ev(E::Done), 29999ms, true, sleep_for(1s)},
      {ev(E::Slept), 30s, true, act(A::Poll)},
      {ev(E::ChildRunning), 30s, true, act(A::Scan)},
      {ev(E::Done), 30s, true, act(A::MeasureSpace)},
      {measured(25.0), 30s, true, sleep_for(1s)},
      {ev(E::Slept), 31s, true, act(A::Poll)},
      {ev(E::ChildRunning), 31s, true, act(A::Scan)},
      {ev(E::Done), 59999ms, true, sleep_for(1s)},
      {ev(E::Slept), 60s, true, act(A::Poll)},
      {ev(E::ChildRunning), 60s, true, act(A::Scan)},
      {ev(E::Done), 60s, true, act(A::MeasureSpace)},
  });
}

// Main stops when free space falls below the floor (12 < 20). Stopped, it skips spawning and
// rechecks space once a second. The Slept at 30999 ms only sleeps, since a second has not yet
// passed since the 30 s check.
TEST(RecorderPolicy, MainStopsBelowTheFloorAndResumesInTheSamePass) {
  // While stopped the volume is measured every second: the janitor is called
  // at once, so recording resumes as soon as its recycling is done.
  run_table("main", StreamKind::Main, 20, {
      {ev(E::Started), 0ms, true, act(A::Spawn)},
      {ev(E::Spawned), 0ms, true, sleep_for(1s)},
      {ev(E::Slept), 30s, true, act(A::Poll)},
      {ev(E::ChildRunning), 30s, true, act(A::Scan)},
      {ev(E::Done), 30s, true, act(A::MeasureSpace)},
      {measured(12.0), 30s, true, stop_for_space(12.0, 20.0)},
      {ev(E::Done), 30s, true, sleep_for(1s)},  // stopped: 1 s passes, no spawn
      {ev(E::Slept), 30999ms, true, sleep_for(1s)},
      {ev(E::Slept), 31s, true, act(A::MeasureSpace)},
      {measured(std::nullopt), 31s, true, sleep_for(1s)},  // unmeasurable: stays stopped
      {ev(E::Slept), 32s, true, act(A::MeasureSpace)},
      {measured(5.0), 32s, true, sleep_for(1s)},  // already stopped: nothing again
      {ev(E::Slept), 33s, true, act(A::MeasureSpace)},
      {measured(20.0), 33s, true, resume(20.0)},  // equal to the floor resumes
      {ev(E::Done), 33s, true, act(A::Spawn)},
      {ev(E::Spawned), 33s, true, sleep_for(1s)},
      {ev(E::Slept), 62999ms, true, act(A::Poll)},  // recording again: every 30 s
      {ev(E::ChildRunning), 62999ms, true, act(A::Scan)},
      {ev(E::Done), 63s, true, act(A::MeasureSpace)},
  });
  // A space check that falls due during the pause after a failed spawn comes before the retry.
  // After it, a cleared flag still finishes.
  run_table("stopped while stopped for space", StreamKind::Main, 20, {
      {ev(E::Started), 0ms, true, act(A::Spawn)},
      {ev(E::SpawnFailed), 0ms, true, act(A::MarkDown)},
      {ev(E::Done), 0ms, true, sleep_for(5s)},
      {ev(E::Slept), 30s, true, act(A::MeasureSpace)},
      {measured(1.0), 30s, true, stop_for_space(1.0, 20.0)},
      {ev(E::Done), 30s, true, sleep_for(1s)},
      {ev(E::Slept), 31s, false, act(A::Finish)},
  });
}

// Sub stops only below half the floor: at a floor of 20, readings of 12, exactly 10 and 25 keep
// recording.
TEST(RecorderPolicy, SubKeepsRecordingDownToHalfTheFloor) {
  for (double free : {12.0, 10.0, 25.0}) {
    run_table("sub", StreamKind::Sub, 20, {
        {ev(E::Started), 0ms, true, act(A::Spawn)},
        {ev(E::Spawned), 0ms, true, sleep_for(1s)},
        {ev(E::Slept), 30s, true, act(A::Poll)},
        {ev(E::ChildRunning), 30s, true, act(A::Scan)},
        {ev(E::Done), 30s, true, act(A::MeasureSpace)},
        {measured(free), 30s, true, sleep_for(1s)},
    });
  }
  // Below that line the stop reports half the floor, 10, as its threshold.
  run_table("sub below half", StreamKind::Sub, 20, {
      {ev(E::Started), 0ms, true, act(A::Spawn)},
      {ev(E::Spawned), 0ms, true, sleep_for(1s)},
      {ev(E::Slept), 30s, true, act(A::Poll)},
      {ev(E::ChildRunning), 30s, true, act(A::Scan)},
      {ev(E::Done), 30s, true, act(A::MeasureSpace)},
      {measured(9.99), 30s, true, stop_for_space(9.99, 10.0)},
  });
}

// The time-out option name is passed in and set to 3000000. Main gets 25 arguments. Sub gets 36:
// two more before -i for the single-threaded decoder, and nine more at the end for the still-frame
// output.
TEST(FfmpegCommandLine, MainAndSubArguments) {
  auto main = ffmpeg_arguments(StreamKind::Main, "rtsp://h/main", "/v/cam1/main", 30, std::nullopt, "-timeout");
  ASSERT_EQ(main.size(), 25u);
  const std::vector<std::string> expected_main = {
      "-nostdin", "-hide_banner", "-y", "-loglevel", "warning", "-rtsp_transport", "tcp", "-timeout",
      "3000000", "-i", "rtsp://h/main", "-c", "copy", "-an", "-f", "segment", "-segment_time", "30",
      "-segment_format_options", "movflags=+frag_keyframe+empty_moov+default_base_moof:flush_packets=1",
      "-reset_timestamps", "1", "-strftime", "1", "/v/cam1/main/seg_%Y%m%dT%H%M%S.mp4"};
  EXPECT_EQ(main, expected_main);

  auto sub = ffmpeg_arguments(StreamKind::Sub, "rtsp://h/sub", "/v/100%/cam1/sub", 6,
                              std::filesystem::path("/v/100%/frames/cam1/current.jpg"), "-stimeout");
  ASSERT_EQ(sub.size(), 36u);
  EXPECT_EQ(sub[7], "-stimeout");
  EXPECT_EQ(sub[8], "3000000");
  // The still frame's decoder is single-threaded: an input option, before -i.
  const std::vector<std::string> head(sub.begin() + 9, sub.begin() + 13);
  EXPECT_EQ(head, (std::vector<std::string>{"-threads", "1", "-i", "rtsp://h/sub"}));
  EXPECT_EQ(sub[19], "6");
  EXPECT_EQ(sub[21], expected_main[19]);
  // The folder's % is doubled in the segment pattern so -strftime reads it as a literal. The frame
  // path keeps its single %.
  EXPECT_EQ(sub[26], "/v/100%%/cam1/sub/seg_%Y%m%dT%H%M%S.mp4");
  const std::vector<std::string> tail(sub.begin() + 27, sub.end());
  const std::vector<std::string> expected_tail = {"-vf", "fps=1,scale=640:360", "-q:v", "5", "-atomic_writing",
                                                  "1", "-update", "1", "/v/100%/frames/cam1/current.jpg"};
  EXPECT_EQ(tail, expected_tail);
}

// Any TZ= entry is removed and TZ=UTC appended last, so strftime segment names are UTC. TZX
// survives because only the exact name is matched.
TEST(FfmpegCommandLine, EnvironmentForcesUtc) {
  auto env = ffmpeg_environment({"PATH=/bin", "TZ=America/New_York", "TZX=keep", "HOME=/root"});
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "TZX=keep", "HOME=/root", "TZ=UTC"}));
}

}  // namespace
}  // namespace ombrix
