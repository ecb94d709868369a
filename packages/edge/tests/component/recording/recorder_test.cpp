// The recorder's supervision against a fake ffmpeg: the cases the real one
// cannot drive (a missing program, an instant exit with given output, a child
// that ignores SIGTERM) and the free-space rule with an injected measurement.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

#include "support/evidence_audit.hpp"
#include "support/recorder_fixture.hpp"
#include "support/rtsp_server.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::fast_timings;
using testing::wait_until;

std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Pids of every fake ffmpeg start, from the argument files it leaves.
std::vector<int> fake_pids(const fs::path& log_dir) {
  std::vector<int> pids;
  std::error_code ec;
  for (fs::directory_iterator it(log_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".args") pids.push_back(std::stoi(it->path().stem().string()));
  }
  return pids;
}

bool pid_alive(int pid) { return ::kill(pid, 0) == 0; }

class FakeFfmpegTest : public testing::RecorderTest {
 protected:
  FakeFfmpegTest() {
    prepend_path(testing::fake_ffmpeg_dir());
    ::setenv("FAKE_FFMPEG_LOG", log_dir().c_str(), 1);
    ::setenv("TZ", "America/New_York", 1);
  }
  ~FakeFfmpegTest() override {
    for (const char* v : {"FAKE_FFMPEG_LOG", "FAKE_FFMPEG_MODE", "FAKE_FFMPEG_STDERR", "FAKE_FFMPEG_STATUS",
                          "FAKE_FFMPEG_STDERR_ONCE", "FAKE_FFMPEG_VERSION", "FAKE_FFMPEG_PERIOD", "FAKE_FFMPEG_DELAY", "FAKE_FFMPEG_TERM",
                          "FAKE_FFMPEG_REPORT", "FAKE_FFMPEG_HANG", "FAKE_FFMPEG_RTSP_HELP", "FAKE_FFMPEG_SLOW",
                          "FAKE_FFMPEG_REFUSE", "FAKE_FFMPEG_REFUSE_TEXT", "TZ"}) {
      ::unsetenv(v);
    }
  }
  fs::path log_dir() const { return dir_ / "fake-log"; }
};

TEST_F(FakeFfmpegTest, StartsFfmpegWithTheCommandLineAndUtcAndNoStdin) {
  ::setenv("FAKE_FFMPEG_MODE", "segments", 1);
  Recorder rec = make_recorder(StreamKind::Sub, "rtsp://u:pw@127.0.0.1:9/sub", 2);
  auto expected =
      ffmpeg_arguments(rec.stream, rec.rtsp_url, staging_dir(rec.segment_dir), 2, rec.frame_file, "-timeout");
  auto running = start(std::move(rec));
  ASSERT_TRUE(wait_until([&] { return fake_pids(log_dir()).size() == 1; }));
  int pid = fake_pids(log_dir())[0];
  auto lines = read_lines(log_dir() / (std::to_string(pid) + ".args"));
  ASSERT_EQ(lines.size(), expected.size() + 2);
  const auto n = static_cast<std::ptrdiff_t>(expected.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + n), expected);
  EXPECT_EQ(lines[expected.size()], "TZ=UTC");
  EXPECT_EQ(lines[expected.size() + 1], "STDIN=eof");
  EXPECT_EQ(events("Starting recorder").size(), 1u);
  EXPECT_EQ(events("Spawned ffmpeg").size(), 1u);
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ / "frames" / "cam1" / "current.jpg"); }));

  // Two files make the first one closed: announced once, stream up.
  ASSERT_TRUE(wait_until([&] { return announced_->size() >= 1; }, 8s));
  // A segment is handed on before the stream's status is updated: wait for the status.
  EXPECT_TRUE(wait_until([&] { return status().state == "recording"; }, 10s)) << status().state;
  EXPECT_TRUE(status().sub_up);

  running->store(false);
  ASSERT_TRUE(wait_until([&] { return events("Recorder stopped").size() == 1; }));
  EXPECT_FALSE(pid_alive(pid));  // SIGTERM was enough: the fake exits on it
  auto segs = announced_->get();
  for (std::size_t i = 1; i < segs.size(); ++i) EXPECT_LT(segs[i - 1].segment_id, segs[i].segment_id);
}

constexpr std::string_view kUntold =
    "Could not tell which socket time-out option ffmpeg takes; using that of current releases";
constexpr std::string_view kUnanswered =
    "ffmpeg did not tell what it is; recording with the socket time-out option of current releases";

// The socket time-out option of the child's first command line, or "".
std::string timeout_option_of(const std::vector<std::string>& args) {
  for (const char* o : {"-stimeout", "-timeout"}) {
    auto at = std::find(args.begin(), args.end(), o);
    if (at != args.end() && at + 1 != args.end() && *(at + 1) == "3000000" &&
        at < std::find(args.begin(), args.end(), "-i")) {  // an input option, in microseconds
      return o;
    }
  }
  return "";
}

// Before 5.0 "-timeout" is RTSP's listen time-out (seconds): ffmpeg would wait
// as a server and record nothing. What the build is, read from every line of
// its report or from its RTSP reader's options, chooses the option.
TEST_F(FakeFfmpegTest, TheSocketTimeOutOptionFollowsWhatTheBuildIs) {
  ::setenv("FAKE_FFMPEG_MODE", "segments", 1);
  struct Case {
    const char* report;
    const char* rtsp_help;
    const char* option;
    bool warned;  // nothing told it: the fallback, with a WARN
  };
  const Case cases[] = {
      {"ffmpeg version 4.4.2-0ubuntu0.22.04.1 Copyright", "", "-stimeout", false},
      {"ffmpeg version 5.1.2-3 Copyright", "", "-timeout", false},
      {"ffmpeg: /lib/x86_64-linux-gnu/libm.so.6: no version information available (required by ffmpeg)\n"
       "ffmpeg version 4.4.2 Copyright",
       "", "-stimeout", false},
      {"ffmpeg version N-47683-g0e8eb07980-static https://johnvansickle.com/ffmpeg/\n"
       "libavformat    58. 24.100 / 58. 24.100",
       "", "-stimeout", false},
      {"ffmpeg version N-1-gabc", "  -stimeout          <int>        .D....... set timeout (in microseconds) of socket",
       "-stimeout", false},
      {"something else entirely", "", "-timeout", true},
  };
  std::size_t stops = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    ::setenv("FAKE_FFMPEG_REPORT", c.report, 1);
    ::setenv("FAKE_FFMPEG_RTSP_HELP", c.rtsp_help, 1);
    const std::size_t warns_before = events(kUntold).size();
    for (int pid : fake_pids(log_dir())) fs::remove(log_dir() / (std::to_string(pid) + ".args"));
    auto running = start(make_recorder(StreamKind::Sub, "rtsp://127.0.0.1:9/sub", 2));
    ASSERT_TRUE(wait_until([&] { return !fake_pids(log_dir()).empty(); }));
    EXPECT_EQ(timeout_option_of(read_lines(log_dir() / (std::to_string(fake_pids(log_dir())[0]) + ".args"))), c.option);
    EXPECT_EQ(events(kUntold).size() - warns_before, c.warned ? 1u : 0u);
    running->store(false);
    ++stops;
    ASSERT_TRUE(wait_until([&] { return events("Recorder stopped").size() == stops; }));
  }
}

// ffmpeg could not be run when the agent started; one installed since is
// asked what it is before it is started.
TEST_F(FakeFfmpegTest, AVersionNotReadAtTheStartIsReadBeforeTheStart) {
  ::setenv("FAKE_FFMPEG_MODE", "segments", 1);
  ::setenv("FAKE_FFMPEG_VERSION", "4.3.8-0+deb11u1", 1);
  const fs::path bin = dir_ / "late-bin";
  fs::create_directories(bin);
  auto env = platform::current_environment();
  platform::set_env(env, "PATH", bin.string());  // "-version" needs no other program
  auto probe = std::make_shared<SharedFfmpegProbe>(env);
  EXPECT_FALSE(block_on(probe->get()).started);
  fs::create_symlink(fs::path(testing::fake_ffmpeg_dir()) / "ffmpeg", bin / "ffmpeg");
  Recorder rec = make_recorder(StreamKind::Main, "rtsp://127.0.0.1:9/main");
  rec.ffmpeg_probe = probe;
  auto running = start(std::move(rec));
  ASSERT_TRUE(wait_until([&] { return fake_pids(log_dir()).size() == 1; }));
  EXPECT_EQ(timeout_option_of(read_lines(log_dir() / (std::to_string(fake_pids(log_dir())[0]) + ".args"))), "-stimeout")
      << transcript();
  EXPECT_EQ(events("Found ffmpeg").size(), 1u);
  running->store(false);
  ASSERT_TRUE(wait_until([&] { return events("Recorder stopped").size() == 1; }));
}

// A `-version` that never ends holds each start up by its time-out only, as
// an answer late once (a slow disk at boot) is asked again; it is logged once
// and takes what it started with it.
TEST_F(FakeFfmpegTest, AHungProbeDelaysEachStartByItsTimeOutAndIsSaidOnce) {
  ::setenv("FAKE_FFMPEG_MODE", "exit", 1);
  ::setenv("FAKE_FFMPEG_HANG", "1", 1);
  Recorder rec = make_recorder(StreamKind::Main, "rtsp://127.0.0.1:9/main");
  rec.ffmpeg_probe = std::make_shared<SharedFfmpegProbe>(platform::current_environment(), 1s);
  const auto t0 = std::chrono::steady_clock::now();
  auto running = start(std::move(rec));
  ASSERT_TRUE(wait_until([&] { return !events("Spawned ffmpeg").empty(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  auto warned = events(kUnanswered);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].field("option"), "-timeout");
  int hung = std::stoi(read_lines(log_dir() / "hung.pid").at(0));
  EXPECT_TRUE(wait_until([&] { return !pid_alive(hung); }));
  // The fake exits at once: each next start follows the pause and another probe.
  ASSERT_TRUE(wait_until([&] { return events("Spawned ffmpeg").size() >= 3; }, 20s));
  EXPECT_EQ(warned.size(), events(kUnanswered).size());
  auto asked = events("Asking ffmpeg again what it is");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(*asked[0].field("reason"), "ffmpeg did not answer in time");
  const auto spawns = events("Spawned ffmpeg");
  EXPECT_GE(spawns[2].time - spawns[1].time, 1s);
  running->store(false);
  ASSERT_TRUE(wait_until([&] { return events("Recorder stopped").size() == 1; }));
}

// The socket time-out option of every start so far, in the order of the starts.
std::vector<std::string> start_options(const fs::path& log_dir) {
  std::vector<std::pair<fs::file_time_type, std::string>> starts;
  for (int pid : fake_pids(log_dir)) {
    const fs::path args = log_dir / (std::to_string(pid) + ".args");
    starts.emplace_back(fs::last_write_time(args), timeout_option_of(read_lines(args)));
  }
  std::sort(starts.begin(), starts.end());
  std::vector<std::string> out;
  for (auto& s : starts) out.push_back(std::move(s.second));
  return out;
}

// The answer of `-version` is asked again when ffmpeg may be another: the
// start after ffmpeg refused its option, or after the answer came too late, or
// after the program on the search path changed, uses the option of the build
// that runs.
TEST_F(FakeFfmpegTest, TheOptionFollowsTheFfmpegThatRunsWithinOneStartOfItsRefusal) {
  ::setenv("FAKE_FFMPEG_MODE", "segments", 1);
  const std::string fake = fs::path(testing::fake_ffmpeg_dir()) / "ffmpeg";
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  // A build of the version in `version` that refuses the other line's option in its own words.
  auto program = [&](const fs::path& at, const std::string& version) {
    const fs::path tmp = at.string() + ".new";
    std::ofstream(tmp) << "#!/bin/sh\nv=" << version << "\n"
                       << "case \"$v\" in 4*) r=-timeout t='[rtsp @ 0x5] Unable to open RTSP for listening' ;;\n"
                       << "  *) r=-stimeout t=\"Unrecognized option 'stimeout'.|Error splitting the argument list\" ;; esac\n"
                       << "FAKE_FFMPEG_VERSION=$v FAKE_FFMPEG_REFUSE=$r FAKE_FFMPEG_REFUSE_TEXT=$t exec " << fake
                       << " \"$@\"\n";
    fs::permissions(tmp, fs::perms::owner_all);
    fs::rename(tmp, at);
  };
  auto kill_newest = [&] {
    for (int pid : fake_pids(log_dir())) ::kill(pid, SIGKILL);
  };
  const char* asked = "Asking ffmpeg again what it is";
  struct Case {
    const char* name;
    std::function<void()> change;  // while the first child records
    std::vector<std::string> options;
    std::string reason;
  };
  const Case cases[] = {
      // Upgraded behind a program that stays the same (a wrapper): refused once.
      {"upgraded behind the program",
       [&] { std::ofstream(dir_ / "version") << "5.1.2"; },
       {"-stimeout", "-stimeout", "-timeout"},
       "ffmpeg refused its command line with -stimeout"},
      // Replaced on the search path: asked again before the next start.
      {"replaced on the search path", [&] { program(bin / "ffmpeg", "5.1.2"); }, {"-stimeout", "-timeout"},
       "another ffmpeg on the search path"},
  };
  prepend_path(bin.string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(log_dir());
    std::ofstream(dir_ / "version") << "4.4.2";
    program(bin / "ffmpeg", "$(cat " + (dir_ / "version").string() + ")");
    const auto asked_before = events(asked).size();
    const auto announced_before = announced_->size();
    Recorder rec = make_recorder(StreamKind::Main, "rtsp://127.0.0.1:9/main");
    rec.ffmpeg_probe = std::make_shared<SharedFfmpegProbe>(platform::current_environment(), 5s);
    auto running = start(std::move(rec));
    ASSERT_TRUE(wait_until([&] { return start_options(log_dir()).size() == 1; })) << transcript();
    c.change();
    kill_newest();
    ASSERT_TRUE(wait_until([&] { return start_options(log_dir()).size() == c.options.size(); }, 10s)) << transcript();
    // Recording again: the last start keeps running and no further start comes.
    ASSERT_TRUE(wait_until([&] { return announced_->size() > announced_before; }, 10s)) << transcript();
    EXPECT_EQ(start_options(log_dir()), c.options);
    auto said = events(asked);
    ASSERT_EQ(said.size(), asked_before + 1);
    EXPECT_EQ(*said.back().field("reason"), c.reason);
    running->store(false);
    ASSERT_TRUE(wait_until([&] { return events("Recorder stopped").size() == static_cast<std::size_t>(&c - cases + 1); }));
  }
}

// A `-version` slower than the probe's time-out (a slow disk at boot) leaves
// the first start on the option of current releases, which a 4.x build takes
// as the listen time-out and refuses: the next start is asked again.
TEST_F(FakeFfmpegTest, ASlowVersionRecordsAgainWithinOneStartOfTheRefusal) {
  ::setenv("FAKE_FFMPEG_MODE", "segments", 1);
  ::setenv("FAKE_FFMPEG_VERSION", "4.1.11", 1);
  ::setenv("FAKE_FFMPEG_SLOW", "3", 1);
  ::setenv("FAKE_FFMPEG_REFUSE", "-timeout", 1);
  ::setenv("FAKE_FFMPEG_REFUSE_TEXT", "[rtsp @ 0x5] Unable to open RTSP for listening|rtsp://127.0.0.1:9/sub: Cannot assign requested address", 1);
  Recorder rec = make_recorder(StreamKind::Sub, "rtsp://127.0.0.1:9/sub");
  rec.ffmpeg_probe = std::make_shared<SharedFfmpegProbe>(platform::current_environment(), 1s);
  auto running = start(std::move(rec));
  ASSERT_TRUE(wait_until([&] { return announced_->size() >= 1; }, 15s)) << transcript();
  EXPECT_EQ(start_options(log_dir()), (std::vector<std::string>{"-timeout", "-stimeout"}));
  EXPECT_EQ(events(kUnanswered).size(), 1u);
  EXPECT_EQ(events("Found ffmpeg").size(), 1u);
  EXPECT_EQ(events("Asking ffmpeg again what it is").size(), 1u);
  running->store(false);
  ASSERT_TRUE(wait_until([&] { return events("Recorder stopped").size() == 1; }));
}

// A segment muxer that never cuts (timestamps that jumped back are clamped)
// keeps ffmpeg alive and writing one file: the stream is stalled, restarted as
// a frozen one, its file announced once closed, and its age grows meanwhile.
TEST_F(FakeFfmpegTest, AFileOpenFarPastItsLengthRestartsFfmpegAndTheAgeGrows) {
  ::setenv("FAKE_FFMPEG_MODE", "segments", 1);
  ::setenv("FAKE_FFMPEG_PERIOD", "1000", 1);
  Recorder rec = make_recorder(StreamKind::Sub, "rtsp://127.0.0.1:9/sub", 1);
  rec.timings.stall_floor = 2s;  // 3 × 1 s, at least 2 s: 3 s
  auto running = start(std::move(rec));
  const char* stalled = "Segment stays open far past its length; restarting ffmpeg";
  ASSERT_TRUE(wait_until([&] { return fake_pids(log_dir()).size() == 1; }));
  const auto spawned = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return events(stalled).size() == 1; }, 10s)) << transcript();
  // Judged from the first pass that saw the file; reported within a watch of the bound.
  EXPECT_GE(std::chrono::steady_clock::now() - spawned, 3s);
  EXPECT_LT(std::chrono::steady_clock::now() - spawned, 5s);
  auto warn = events(stalled)[0];
  EXPECT_EQ(warn.level, log::Level::Warn);
  EXPECT_EQ(*warn.field("stream"), "sub");
  EXPECT_EQ(*warn.field("segment_seconds"), "1");
  EXPECT_GE(std::stoi(*warn.field("open_s")), 3);
  // The file is kept and announced; the stream went down and is started again after the pause.
  ASSERT_TRUE(wait_until([&] { return announced_->size() == 1; }, 5s)) << transcript();
  ASSERT_TRUE(wait_until([&] { return fake_pids(log_dir()).size() == 2; }, 5s)) << transcript();
  EXPECT_EQ(events("Spawned ffmpeg").size(), 2u);
  EXPECT_TRUE(fs::exists(announced_->get()[0].path));

  // Stuck again: the age read at each look grows from that announcement.
  const auto first = segment_age_now(status(), std::chrono::steady_clock::now());
  ASSERT_TRUE(wait_until([&] { return segment_age_now(status(), std::chrono::steady_clock::now()) >= first + 2; }, 5s));
  EXPECT_EQ(announced_->size(), 1u);
  ASSERT_TRUE(wait_until([&] { return events(stalled).size() == 2; }, 10s)) << transcript();
  running->store(false);
  ASSERT_TRUE(wait_until([&] { return events("Recorder stopped").size() == 1; }));
}

TEST_F(FakeFfmpegTest, MissingFfmpegIsRetriedAndMarksTheStreamDown) {
  set_path((dir_ / "empty-bin").string());
  start(make_recorder(StreamKind::Main, "rtsp://127.0.0.1:9/main"));
  ASSERT_TRUE(wait_until([&] { return events("Failed to spawn ffmpeg").size() >= 2; }));
  auto e = events("Failed to spawn ffmpeg")[0];
  EXPECT_EQ(e.level, log::Level::Warn);
  EXPECT_EQ(*e.field("error"), "ffmpeg not found. Install ffmpeg to record video.");
  EXPECT_EQ(*e.field("stream"), "main");
  EXPECT_EQ(status().state, "offline");
  EXPECT_FALSE(status().main_up);
}

TEST_F(FakeFfmpegTest, AnExitIsReportedWithStatusAndStderrAndRetriedAfterThePause) {
  ::setenv("FAKE_FFMPEG_STDERR", "first|rtsp://admin:s3cret@127.0.0.1:9/sub: 401 Unauthorized", 1);
  ::setenv("FAKE_FFMPEG_STATUS", "3", 1);
  auto running = start(make_recorder(StreamKind::Sub, "rtsp://admin:s3cret@127.0.0.1:9/sub"));
  const char* exited = "ffmpeg exited; recording stopped for this stream";
  ASSERT_TRUE(wait_until([&] { return events(exited).size() >= 2; }));
  auto exits = events(exited);
  EXPECT_EQ(exits[0].level, log::Level::Error);
  EXPECT_EQ(*exits[0].field("status"), "exit status: 3");
  EXPECT_EQ(*exits[0].field("stderr"), "first | rtsp://admin:***@127.0.0.1:9/sub: 401 Unauthorized");
  auto gap = exits[1].time - exits[0].time;  // watch + pause, scaled
  EXPECT_GE(gap, 550ms);
  EXPECT_LT(gap, 3s);
  EXPECT_EQ(status().state, "offline");
  auto warned = events("ffmpeg: first");
  ASSERT_FALSE(warned.empty());
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  running->store(false);
  ASSERT_TRUE(wait_until([&] { return events("Recorder stopped").size() == 1; }, 3s));
  for (const auto& e : all_events()) {
    EXPECT_EQ(e.message.find("s3cret"), std::string::npos) << e.message;
    for (const auto& f : e.fields) EXPECT_EQ(f.value.find("s3cret"), std::string::npos) << f.value;
  }
}

// The exit can be seen before the reader has taken the last lines out of the
// pipe: the report waits for the end of the error output, but not for long.
TEST_F(FakeFfmpegTest, TheReportHoldsErrorOutputThatEndsJustAfterTheExit) {
  ::setenv("FAKE_FFMPEG_MODE", "late-stderr", 1);
  ::setenv("FAKE_FFMPEG_STDERR", "last words", 1);
  ::setenv("FAKE_FFMPEG_DELAY", "0.3", 1);
  Recorder rec = make_recorder(StreamKind::Main, "rtsp://127.0.0.1:9/main");
  rec.timings.stderr_drain = 5s;  // generous: the end of the output is what ends the wait
  start(std::move(rec));
  const char* exited = "ffmpeg exited; recording stopped for this stream";
  ASSERT_TRUE(wait_until([&] { return !events(exited).empty(); }, 8s));
  EXPECT_EQ(*events(exited)[0].field("stderr"), "last words");
}

TEST_F(FakeFfmpegTest, ErrorOutputHeldOpenPastTheExitDelaysTheReportOnlyBriefly) {
  ::setenv("FAKE_FFMPEG_MODE", "late-stderr", 1);
  ::setenv("FAKE_FFMPEG_STDERR", "too late", 1);
  ::setenv("FAKE_FFMPEG_DELAY", "4", 1);
  Recorder rec = make_recorder(StreamKind::Main, "rtsp://127.0.0.1:9/main");
  auto drain = rec.timings.stderr_drain;
  auto running = start(std::move(rec));
  const char* exited = "ffmpeg exited; recording stopped for this stream";
  ASSERT_TRUE(wait_until([&] { return !events(exited).empty(); }));
  auto exit = events(exited)[0];
  EXPECT_EQ(*exit.field("stderr"), "<no stderr captured>");
  auto gap = exit.time - events("Spawned ffmpeg")[0].time;  // watch + the bounded wait
  EXPECT_GE(gap, drain);
  EXPECT_LT(gap, 3s);
  running->store(false);
  ASSERT_TRUE(wait_until([&] { return events("Recorder stopped").size() == 1; }));
}

// Each exit quotes its own child's lines: a failed attempt's words must not
// stand in the report of a later child that said nothing.
TEST_F(FakeFfmpegTest, AnExitQuotesOnlyThatChildsErrorOutput) {
  ::setenv("FAKE_FFMPEG_STDERR", "461 Unsupported transport", 1);
  ::setenv("FAKE_FFMPEG_STDERR_ONCE", "1", 1);
  auto running = start(make_recorder(StreamKind::Sub, "rtsp://127.0.0.1:9/sub"));
  const char* exited = "ffmpeg exited; recording stopped for this stream";
  ASSERT_TRUE(wait_until([&] { return events(exited).size() >= 3; }));
  auto exits = events(exited);
  EXPECT_EQ(*exits[0].field("stderr"), "461 Unsupported transport");
  EXPECT_EQ(*exits[1].field("stderr"), "<no stderr captured>");
  EXPECT_EQ(*exits[2].field("stderr"), "<no stderr captured>");
  running->store(false);
  ASSERT_TRUE(wait_until([&] { return events("Recorder stopped").size() == 1; }, 3s));
}

TEST_F(FakeFfmpegTest, AnExitWithoutStderrSaysSo) {
  ::setenv("FAKE_FFMPEG_STATUS", "0", 1);
  start(make_recorder(StreamKind::Main, "rtsp://127.0.0.1:9/main"));
  ASSERT_TRUE(wait_until([&] { return !events("ffmpeg exited; recording stopped for this stream").empty(); }));
  auto e = events("ffmpeg exited; recording stopped for this stream")[0];
  EXPECT_EQ(*e.field("status"), "exit status: 0");
  EXPECT_EQ(*e.field("stderr"), "<no stderr captured>");
}

TEST_F(FakeFfmpegTest, StartUpRemovesEmptySegmentsAndNeverAnnouncesOldFiles) {
  ::setenv("FAKE_FFMPEG_MODE", "segments", 1);
  Recorder rec = make_recorder(StreamKind::Main, "rtsp://127.0.0.1:9/main");
  // A killed child's empty files in the staging folder; footage kept in the segment folder.
  testing::write_file(staging_dir(rec.segment_dir) / "seg_20200101T000000.mp4", "");
  testing::write_file(staging_dir(rec.segment_dir) / "seg_20200101T000030.mp4", "");
  testing::write_file(rec.segment_dir / "seg_20200101T000100.mp4", "old but good");
  auto running = start(std::move(rec));
  ASSERT_TRUE(wait_until([&] { return announced_->size() >= 1; }, 8s));
  auto removed = events("Removed zero-byte segments left by an unclean shutdown");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(*removed[0].field("removed"), "2");
  for (const auto& s : announced_->get()) EXPECT_NE(s.segment_id, "20200101T000100");
  EXPECT_TRUE(fs::exists(dir_ / "cam1" / "main" / "seg_20200101T000100.mp4"));
  EXPECT_FALSE(fs::exists(staging_dir(dir_ / "cam1" / "main") / "seg_20200101T000000.mp4"));
  running->store(false);
  ASSERT_TRUE(wait_until([&] { return events("Recorder stopped").size() == 1; }));
}

TEST_F(FakeFfmpegTest, AChildIgnoringSigtermIsKilledAfterTheGracePeriod) {
  ::setenv("FAKE_FFMPEG_MODE", "ignore-term", 1);
  auto running = start(make_recorder(StreamKind::Main, "rtsp://127.0.0.1:9/main"));
  ASSERT_TRUE(wait_until([&] { return fake_pids(log_dir()).size() == 1; }));
  int pid = fake_pids(log_dir())[0];
  ASSERT_TRUE(wait_until([&] { return !events("Spawned ffmpeg").empty(); }));
  auto stop_at = std::chrono::steady_clock::now();
  running->store(false);
  ASSERT_TRUE(wait_until([&] { return events("Recorder stopped").size() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - stop_at, fast_timings().stop_grace);
  EXPECT_FALSE(pid_alive(pid));
}

TEST_F(FakeFfmpegTest, AbortingTheTaskKillsTheChild) {
  ::setenv("FAKE_FFMPEG_MODE", "ignore-term", 1);
  Recorder rec = make_recorder(StreamKind::Main, "rtsp://127.0.0.1:9/main");
  auto task = spawn("recorder", main_recorder_task(std::move(rec)));
  ASSERT_TRUE(wait_until([&] { return fake_pids(log_dir()).size() == 1; }));
  int pid = fake_pids(log_dir())[0];
  ASSERT_TRUE(wait_until([&] { return !events("Spawned ffmpeg").empty(); }));
  task.abort();
  ASSERT_TRUE(wait_until([&] { return task.finished(); }));
  EXPECT_FALSE(pid_alive(pid));
  EXPECT_TRUE(events("Recorder stopped").empty());
  ASSERT_TRUE(wait_until([&] { return announced_->is_closed(); }));  // the sender went with the task
}

// The agent aborts a recorder whose stop outlasts its grace period (here: a
// child that ignores SIGTERM); what had closed before the stop is announced
// all the same.
TEST_F(FakeFfmpegTest, SegmentsClosedBeforeTheStopAreAnnouncedEvenWhenTheStopIsCutShort) {
  ::setenv("FAKE_FFMPEG_MODE", "segments", 1);
  ::setenv("FAKE_FFMPEG_PERIOD", "1", 1);
  ::setenv("FAKE_FFMPEG_TERM", "ignore", 1);
  Recorder rec = make_recorder(StreamKind::Main, "rtsp://127.0.0.1:9/main");
  rec.timings.watch = 2500ms;  // periodic scans far apart
  rec.timings.stop_grace = 20s;
  const fs::path dir = rec.segment_dir;
  const auto watch = rec.timings.watch;
  auto running = rec.running;
  auto task = spawn("recorder", main_recorder_task(std::move(rec)));
  // Right after a periodic scan, let a segment close that only the stop can announce.
  ASSERT_TRUE(wait_until([&] { return announced_->size() >= 1; }, 10s));
  std::this_thread::sleep_for(1300ms);
  auto closed = testing::closed_stems(dir);
  for (auto& stem : testing::staged_closed_stems(dir)) closed.push_back(stem);
  running->store(false);
  std::this_thread::sleep_for(watch + 1s);  // the stop has begun, the child is still there
  task.abort();
  ASSERT_TRUE(wait_until([&] { return task.finished(); }));
  EXPECT_TRUE(events("Recorder stopped").empty());
  std::vector<std::string> announced;
  for (const auto& s : announced_->get()) announced.push_back(s.segment_id);
  for (const auto& stem : closed) {
    EXPECT_NE(std::find(announced.begin(), announced.end(), stem), announced.end()) << stem << "\n" << transcript();
  }
}

// The free-space rule, driven by an injected measurement.
struct Space {
  std::mutex mutex;
  std::optional<double> gb;
  std::atomic<int> reads{0};  // measurements taken: each one decides before the next
  void set(std::optional<double> v) {
    std::lock_guard lock(mutex);
    gb = v;
  }
  std::optional<double> get() {
    std::lock_guard lock(mutex);
    ++reads;
    return gb;
  }
  // Waits until the recorder has measured `n` more times.
  bool measured(int n) {
    const int from = reads.load();
    return testing::wait_until([&] { return reads.load() >= from + n; });
  }
};

TEST_F(FakeFfmpegTest, MainStopsBelowTheFloorAndResumesWhenSpaceIsBack) {
  ::setenv("FAKE_FFMPEG_MODE", "segments", 1);
  auto space = std::make_shared<Space>();
  space->set(25.0);
  Recorder rec = make_recorder(StreamKind::Main, "rtsp://127.0.0.1:9/main");
  rec.min_free_gb = 20.0;
  rec.free_space = [space](const fs::path&) { return space->get(); };
  auto running = start(std::move(rec));
  ASSERT_TRUE(wait_until([&] { return fake_pids(log_dir()).size() == 1; }));
  int first = fake_pids(log_dir())[0];

  space->set(12.0);
  ASSERT_TRUE(wait_until([&] { return !events("Free space below threshold; stopping recording").empty(); }));
  auto stop = events("Free space below threshold; stopping recording")[0];
  EXPECT_EQ(stop.level, log::Level::Error);
  EXPECT_EQ(*stop.field("free_gb"), "12");
  EXPECT_EQ(*stop.field("threshold_gb"), "20");
  ASSERT_TRUE(wait_until([&] { return !pid_alive(first); }));
  EXPECT_TRUE(wait_until([&] { return disk_full(); }));

  space->set(std::nullopt);  // unmeasurable: stays stopped
  ASSERT_TRUE(space->measured(3));
  EXPECT_EQ(fake_pids(log_dir()).size(), 1u);
  EXPECT_TRUE(events("Free space recovered; resuming recording").empty());

  space->set(20.0);  // equal to the floor resumes
  ASSERT_TRUE(wait_until([&] { return !events("Free space recovered; resuming recording").empty(); }));
  ASSERT_TRUE(wait_until([&] { return fake_pids(log_dir()).size() == 2; }));
  EXPECT_TRUE(wait_until([&] { return !disk_full(); }));
  EXPECT_EQ(events("Free space below threshold; stopping recording").size(), 1u);
  EXPECT_TRUE(events("ffmpeg exited; recording stopped for this stream").empty());
  running->store(false);
  ASSERT_TRUE(wait_until([&] { return events("Recorder stopped").size() == 1; }));
}

TEST_F(FakeFfmpegTest, SubKeepsRecordingAtHalfTheFloor) {
  ::setenv("FAKE_FFMPEG_MODE", "segments", 1);
  Recorder rec = make_recorder(StreamKind::Sub, "rtsp://127.0.0.1:9/sub");
  rec.min_free_gb = 20.0;
  auto space = std::make_shared<Space>();
  space->set(10.0);
  rec.free_space = [space](const fs::path&) { return space->get(); };
  auto running = start(std::move(rec));
  ASSERT_TRUE(space->measured(3));
  EXPECT_TRUE(events("Free space below threshold; stopping recording").empty());
  EXPECT_EQ(fake_pids(log_dir()).size(), 1u);
  running->store(false);
  ASSERT_TRUE(wait_until([&] { return events("Recorder stopped").size() == 1; }));
}

}  // namespace
}  // namespace ombrix
