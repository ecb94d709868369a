#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <date/date.h>

#include "base/log.hpp"
#include "platform/open_files.hpp"
#include "recording/segment_scan.hpp"
#include "support/proc.hpp"
#include "support/tempdir.hpp"

namespace ombrix {
namespace {

using namespace std::chrono;
using namespace std::string_literals;
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::string seg(const std::string& stem) { return "seg_" + stem + ".mp4"; }

std::vector<std::string> ids(const std::vector<FinishedSegment>& segs) {
  std::vector<std::string> out;
  for (const auto& s : segs) out.push_back(s.segment_id);
  return out;
}

TEST(SegmentStem, AcceptsOnlyTheExactSegmentName) {
  struct Row {
    const char* name;
    std::optional<std::string> stem;
  };
  const Row rows[] = {
      {"seg_20260301T081500.mp4", "20260301T081500"},
      {"/a/b/seg_20261301T081500.mp4", "20261301T081500"},  // not a real date, still a name
      {"SEG_20260301T081500.mp4", std::nullopt},
      {"seg_20260301T081500.MP4", std::nullopt},
      {"seg_20260301T081500.mp4.tmp", std::nullopt},
      {"seg_2026031T081500.mp4", std::nullopt},
      {"seg_20260301t081500.mp4", std::nullopt},
      {"seg_20260301T08150x.mp4", std::nullopt},
      {"seg_20260301T081560.mp4", std::nullopt},  // second 60 would name the next minute
      {"seg_20260301T081559.mp4", "20260301T081559"},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_segment_stem(r.name), r.stem) << r.name;
}

TEST(SegmentStem, StartIsReadAsUtcAndMustBeARealTime) {
  EXPECT_EQ(segment_start("20260301T081500"), sys_days{2026y / 3 / 1} + 8h + 15min);
  EXPECT_EQ(segment_start("20261301T081500"), std::nullopt);
  EXPECT_EQ(segment_start("20260230T081500"), std::nullopt);
  EXPECT_EQ(segment_start("20260301T250000"), std::nullopt);
  EXPECT_EQ(segment_start("20260301T086100"), std::nullopt);
}

TEST(SegmentStem, ListingIsSortedAndSkipsOtherNames) {
  TempDir dir;
  write_file(dir / seg("20260301T081530"), "x");
  write_file(dir / seg("20260301T081500"), "x");
  write_file(dir / "notes.txt", "x");
  fs::create_directory(dir / seg("20260301T081515"));  // folders count too
  EXPECT_EQ(list_segment_stems(dir.path()),
            (std::vector<std::string>{"20260301T081500", "20260301T081515", "20260301T081530"}));
  EXPECT_TRUE(list_segment_stems(dir / "missing").empty());
}

// MP4 boxes: a 32-bit big-endian size, the type, the payload.
std::string box(const std::string& type, const std::string& payload) {
  std::uint32_t n = static_cast<std::uint32_t>(8 + payload.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + type + payload;
}
const std::string kHeader = box("ftyp", "iso5\0\0\0\0"s) + box("moov", box("mvhd", std::string(100, '\0')));
const std::string kFragment = box("moof", box("mfhd", std::string(8, '\0'))) + box("mdat", std::string(500, 'v'));

TEST(SegmentMedia, OnlyWholeBoxesWithSamplesCount) {
  struct Row {
    const char* what;
    std::string bytes;
    bool media;
  };
  const std::string mdat = box("mdat", std::string(300, 'v'));
  std::string large = "\0\0\0\1mdat"s + "\0\0\0\0\0\0\0\x18"s + std::string(8, 'v');  // 64-bit size
  const Row rows[] = {
      {"fragmented, one fragment", kHeader + kFragment, true},
      {"fragmented, cut inside the second fragment", kHeader + kFragment + kFragment.substr(0, 40), true},
      {"headers only", kHeader, false},
      {"fragment cut inside its data", kHeader + kFragment.substr(0, kFragment.size() - 10), false},
      {"plain, index at the end", box("ftyp", "isom") + mdat + box("moov", std::string(50, 'm')), true},
      {"plain, cut before its index", box("ftyp", "isom") + mdat, false},
      {"plain, empty data", box("ftyp", "isom") + box("mdat", "") + box("moov", "m"), false},
      {"64-bit data size after a fragment header", kHeader + box("moof", "x") + large, true},
      {"data to the end of the file", kHeader + box("moof", "x") + "\0\0\0\0mdat"s + "vvvv", true},
      {"no boxes", std::string(4096, '\0'), false},
      {"text", "old but good", false},
  };
  TempDir dir;
  for (const auto& r : rows) {
    write_file(dir / "f.mp4", r.bytes);
    std::error_code ec;
    EXPECT_EQ(segment_has_media(dir / "f.mp4", ec), r.media) << r.what;
    EXPECT_FALSE(ec) << r.what;
  }
  // Not read is no judgement: the error says why.
  std::error_code ec;
  EXPECT_FALSE(segment_has_media(dir / "missing.mp4", ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

// A segment file as ffmpeg writes one: created, written while open, closed.
struct Writer {
  std::ofstream out;
  Writer(const fs::path& p, const std::string& bytes) : out(p, std::ios::binary) { out << bytes << std::flush; }
  void close() { out.close(); }
};

const sys_seconds kNow = sys_days{2026y / 3 / 1} + 9h;
std::string stem_at(seconds offset) { return segment_stem_at(kNow + offset); }

// The test process stands in for ffmpeg: the files it holds open are being written.
struct Scan {
  TempDir dir;
  SegmentScanner scanner{SegmentFolder{dir.path(), "cam1", StreamKind::Sub, 30}};
  log::ScopedCapture capture;

  Scan() { scanner.set_writer(platform::this_process_id()); }

  std::vector<std::string> start(StreamBaseline b = {}, std::uint64_t* removed = nullptr) {
    std::uint64_t r = 0;
    auto out = ids(scanner.start(b, kNow, r));
    if (removed) *removed = r;
    return out;
  }
  std::vector<std::string> pass() { return ids(scanner.pass(kNow)); }
  fs::path file(const std::string& stem) const { return dir / seg(stem); }
  void write(const std::string& stem, const std::string& bytes = kHeader + kFragment) { write_file(file(stem), bytes); }
};

using Stems = std::vector<std::string>;

TEST(SegmentScan, AFileIsAnnouncedWhenClosedNeverWhileWritten) {
  Scan s;
  EXPECT_EQ(s.start(), Stems{});
  Writer growing(s.file(stem_at(0s)), kHeader + kFragment);
  EXPECT_EQ(s.pass(), Stems{});
  s.write(stem_at(30s));  // a newer name proves nothing
  s.write("20991231T235959");  // nor one in the future
  auto both = s.pass();
  EXPECT_EQ(both, (Stems{stem_at(30s), "20991231T235959"}));
  growing.out << kFragment << std::flush;
  EXPECT_EQ(s.pass(), Stems{});
  growing.close();
  auto closed = s.scanner.pass(kNow);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].segment_id, stem_at(0s));
  EXPECT_EQ(closed[0].camera_id, "cam1");
  EXPECT_EQ(closed[0].path, s.file(stem_at(0s)));
  EXPECT_EQ(closed[0].start, kNow);
  EXPECT_EQ(closed[0].dur_ms, 30000u);
  EXPECT_EQ(closed[0].bytes, fs::file_size(s.file(stem_at(0s))));
  EXPECT_EQ(closed[0].stream, StreamKind::Sub);
  // Written and closed again: still announced once.
  std::ofstream(s.file(stem_at(0s)), std::ios::app) << "x";
  EXPECT_EQ(s.pass(), Stems{});
  // Closed after its header and opened again at once, as ffmpeg does with its
  // first file: finished only at its last close.
  s.write(stem_at(40s), kHeader);
  std::ofstream again(s.file(stem_at(40s)), std::ios::app | std::ios::binary);
  EXPECT_EQ(s.pass(), Stems{});
  again << kFragment;
  again.close();
  EXPECT_EQ(s.pass(), Stems{stem_at(40s)});
  EXPECT_TRUE(s.capture.find("Segment holds no media; not announced").empty());
  // Named below what was announced (a clock stepped back): announced all the same.
  s.write(stem_at(-3600s));
  EXPECT_EQ(s.pass(), Stems{stem_at(-3600s)});
}

TEST(SegmentScan, WhereTheWritersFilesCannotBeReadAClosedFileWaitsUntilItIsNoLongerTheNewest) {
  // An unprivileged scanner, and a writer whose descriptor table it may not
  // read (init's), as with an execute-only ffmpeg. Exit code: the failed step.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(90);
    }
    Scan s;
    s.start();
    s.scanner.set_writer(1);
    // Closed once with media in it, then written on: ffmpeg's first file.
    s.write(stem_at(0s));
    if (s.pass() != Stems{}) ::_exit(1);
    std::ofstream(s.file(stem_at(0s)), std::ios::app | std::ios::binary) << kFragment;
    if (s.pass() != Stems{}) ::_exit(2);
    // A newer file: only that one may still be written.
    s.write(stem_at(30s));
    if (s.pass() != Stems{stem_at(0s)}) ::_exit(3);
    if (!s.pass().empty()) ::_exit(4);
    // The writer gone: the last file is finished too.
    s.scanner.set_writer(std::nullopt);
    ::_exit(s.pass() == Stems{stem_at(30s)} ? 0 : 5);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SegmentScan, FilesWithoutMediaAreLeftAndEmptyOnesDeleted) {
  Scan s;
  s.start();
  s.write(stem_at(0s), kHeader);
  s.write(stem_at(30s), "");
  s.write("20261301T081500");  // month 13: not a time, left alone
  EXPECT_EQ(s.pass(), Stems{});
  auto warns = s.capture.find("Segment holds no media; not announced");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, log::Level::Warn);
  EXPECT_EQ(*warns[0].field("segment_id"), stem_at(0s));
  EXPECT_EQ(*warns[0].field("stream"), "sub");
  EXPECT_EQ(*warns[0].field("bytes"), std::to_string(kHeader.size()));
  EXPECT_TRUE(fs::exists(s.file(stem_at(0s))));
  EXPECT_FALSE(fs::exists(s.file(stem_at(30s))));
  EXPECT_TRUE(fs::exists(s.file("20261301T081500")));
  // Closed again and again without media: reported once.
  for (int i = 0; i < 5; ++i) {
    std::ofstream(s.file(stem_at(0s)), std::ios::app | std::ios::binary).close();
    EXPECT_EQ(s.pass(), Stems{});
  }
  EXPECT_EQ(s.capture.find("Segment holds no media; not announced").size(), 1u);
  // Should the file left be written and closed again, it is judged again.
  std::ofstream(s.file(stem_at(0s)), std::ios::app | std::ios::binary) << kFragment;
  EXPECT_EQ(s.pass(), Stems{stem_at(0s)});
}

TEST(SegmentScan, StartUpAnnouncesWhatFollowsTheNewestManifestLineOfTheLastDay) {
  // Present at start: seconds relative to now.
  const std::vector<seconds> present = {-25h, -2h, -60s, -30s, 0s, 10min};
  struct Row {
    const char* what;
    StreamBaseline baseline;
    Stems expected;
    std::uint64_t removed;  // the empty file, when it is among the newest names after the line
  };
  const Row rows[] = {
      {"no line yet: nothing", {false, std::nullopt}, {}, 1},
      {"after the newest line, in order", {true, stem_at(-2h)}, {stem_at(-60s), stem_at(-30s)}, 1},
      {"after a line of the last hour (looked up by name)", {true, stem_at(-10min)}, {stem_at(-60s), stem_at(-30s)}, 1},
      {"no line within the day: the whole day", {true, std::nullopt}, {stem_at(-2h), stem_at(-60s), stem_at(-30s)}, 1},
      {"the newest line is the newest file", {true, stem_at(-30s)}, {}, 0},
  };
  for (const auto& r : rows) {
    Scan s;
    for (auto at : present) s.write(stem_at(at));
    s.write(stem_at(-90s), "");  // an empty file: removed and counted where start-up looks
    Writer open(s.file(stem_at(0s)), kHeader + kFragment);  // a writer still at it
    std::uint64_t removed = 0;
    EXPECT_EQ(s.start(r.baseline, &removed), r.expected) << r.what;
    EXPECT_EQ(removed, r.removed) << r.what;
    EXPECT_EQ(s.pass(), Stems{}) << r.what;
    open.close();
    // The file being written at start is announced on its close, once there are lines.
    EXPECT_EQ(s.pass(), r.baseline.has_lines && r.baseline.newest_stem != stem_at(0s) ? Stems{stem_at(0s)} : Stems{})
        << r.what;
  }
}

// The recorder starts ffmpeg before the folder is watched: the first pass
// watches it and lists it, so nothing done in between is missed or early.
TEST(SegmentScan, AStartWithoutTheWatchLeavesItToTheFirstPassAndMissesNothing) {
  Scan s;
  s.write(stem_at(-60s));
  std::uint64_t removed = 0;
  EXPECT_EQ(ids(s.scanner.start({true, stem_at(-90s)}, kNow, removed, false)), Stems{stem_at(-60s)});
  EXPECT_FALSE(s.scanner.watching());
  s.write(stem_at(-30s));  // written and closed before any watch
  Writer open(s.file(stem_at(0s)), kHeader + kFragment);
  EXPECT_EQ(s.pass(), Stems{stem_at(-30s)});
  EXPECT_TRUE(s.scanner.watching());
  EXPECT_EQ(s.pass(), Stems{});
  open.close();  // its close is seen by the watch
  EXPECT_EQ(s.pass(), Stems{stem_at(0s)});
}

TEST(SegmentScan, LostEventsAreMadeGoodByAListingThatAnnouncesNothingTwice) {
  int limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  Scan s;
  s.start({true, stem_at(-1h)});
  for (int i = 0; i < 600; ++i) s.write(stem_at(seconds(i - 1200)));
  EXPECT_EQ(s.pass().size(), 600u);
  EXPECT_LE(s.scanner.seen().size(), SeenStems::kTrimAbove);
  // Two files being written, known from their events.
  auto before = std::make_unique<Writer>(s.file(stem_at(0s)), kHeader + kFragment);
  auto after = std::make_unique<Writer>(s.file(stem_at(10s)), kHeader + kFragment);
  EXPECT_EQ(s.pass(), Stems{});
  // One closes with its event queued behind the flood, the other once the
  // queue has overflowed; a third is made and closed unseen, a fourth opened unseen.
  before->close();
  fs::create_directory(s.dir / "noise");
  for (int i = 0; i < limit / 2 + 2; ++i) write_file(s.dir / ("n" + std::to_string(i)), "");
  after->close();
  s.write(stem_at(30s));
  Writer open(s.file(stem_at(60s)), kHeader + kFragment);
  EXPECT_EQ(s.pass(), (Stems{stem_at(0s), stem_at(10s), stem_at(30s)}));
  EXPECT_EQ(s.pass(), Stems{});
  open.close();
  EXPECT_EQ(s.pass(), Stems{stem_at(60s)});
}

TEST(SegmentScan, AFolderRemovedAndMadeAgainIsWatchedAgain) {
  Scan s;
  s.start({true, stem_at(-1h)});
  fs::remove_all(s.dir.path());
  EXPECT_EQ(s.pass(), Stems{});
  fs::create_directories(s.dir.path());
  s.write(stem_at(0s));  // before the watch is back: found by its listing
  EXPECT_EQ(s.pass(), Stems{stem_at(0s)});
  s.write(stem_at(30s));
  EXPECT_EQ(s.pass(), Stems{stem_at(30s)});
}

// A sanitizer checks memory by writing it into a pipe of its own: with no
// descriptor left it reports a valid object as invalid. These cases run in the
// plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_SANITIZER() GTEST_SKIP() << "a sanitizer needs descriptors of its own"
#else
#define SKIP_UNDER_SANITIZER() static_cast<void>(0)
#endif

// Holds every descriptor the process may still open until released.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
  }
  ~NoDescriptorsLeft() { release(); }
  void release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

TEST(SegmentScan, AFileThatCannotBeReadIsReportedWithItsErrorAndTriedAgain) {
  SKIP_UNDER_SANITIZER();
  Scan s;
  s.start({true, stem_at(-1h)});
  s.write(stem_at(0s));
  s.write(stem_at(30s));  // the writer's files are unreadable too: only the older one is finished
  NoDescriptorsLeft none;
  EXPECT_EQ(s.pass(), Stems{});
  EXPECT_EQ(s.pass(), Stems{});
  auto warns = s.capture.find("Segment cannot be read; trying again at the next pass");
  ASSERT_EQ(warns.size(), 1u);  // once, however many passes it waits
  EXPECT_EQ(*warns[0].field("segment_id"), stem_at(0s));
  EXPECT_NE(warns[0].field("error")->find("Too many open files"), std::string::npos);
  EXPECT_TRUE(s.capture.find("Segment holds no media; not announced").empty());
  none.release();
  EXPECT_EQ(s.pass(), (Stems{stem_at(0s), stem_at(30s)}));
  EXPECT_EQ(s.pass(), Stems{});
}

TEST(SegmentScan, AStartThatCannotListTheFolderListsItAtTheNextPass) {
  SKIP_UNDER_SANITIZER();
  Scan s;
  s.write(stem_at(-60s));
  s.write(stem_at(-30s));
  {
    NoDescriptorsLeft none;
    EXPECT_EQ(s.start({true, stem_at(-90s)}), Stems{});
    EXPECT_EQ(s.pass(), Stems{});
  }
  ASSERT_EQ(s.capture.find("Segment folder cannot be listed; listing it again at the next pass").size(), 1u);
  EXPECT_EQ(s.pass(), (Stems{stem_at(-60s), stem_at(-30s)}));
  s.write(stem_at(0s));
  EXPECT_EQ(s.pass(), Stems{stem_at(0s)});
}

TEST(SegmentScan, StartUpRemovesEmptyFilesOnlyAmongTheNewestNames) {
  Scan s;
  s.write(stem_at(-2h), "");  // long past: left to retention
  for (int i = 0; i < 10; ++i) s.write(stem_at(seconds(-600 + 30 * i)));
  s.write(stem_at(0s), "");  // what an unclean stop leaves
  std::uint64_t removed = 0;
  s.start({true, stem_at(-1s)}, &removed);
  EXPECT_EQ(removed, 1u);
  EXPECT_FALSE(fs::exists(s.file(stem_at(0s))));
  EXPECT_TRUE(fs::exists(s.file(stem_at(-2h))));
}

TEST(SegmentScan, AWriterOpeningAFileInATightLoopNeitherSignalsNorStopsTheScan) {
  Scan s;
  s.start();
  s.write(stem_at(0s), kHeader);
  // A shell opening the header-only file for writing and closing it, over and over.
  testing::Command loop;
  loop.program = "sh";
  loop.args = {"-c", "while :; do : >>" + s.file(stem_at(0s)).string() + "; done"};
  testing::Process writer(loop);
  s.scanner.set_writer(writer.pid());
  const auto until = steady_clock::now() + 3s;
  int i = 0;
  std::size_t announced = 0;
  while (steady_clock::now() < until) {
    s.write(stem_at(seconds(30 + i++)));  // closed segments keep coming meanwhile
    announced += s.pass().size();
    std::error_code ec;
    (void)platform::files_open_for_writing(writer.pid(), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  EXPECT_EQ(writer.wait(0ms), std::nullopt);  // still looping
  announced += s.pass().size();
  EXPECT_EQ(announced, static_cast<std::size_t>(i));
  EXPECT_LE(s.capture.find("Segment holds no media; not announced").size(), 1u);
}

TEST(SegmentScan, ANewWriterWaitsUntilTheSecondOfTheNewestNameHasPassed) {
  struct Row {
    const char* what;
    seconds newest;  // relative to now, a file already in the folder
    std::optional<milliseconds> wait;
  };
  const Row rows[] = {
      {"named this very second", 0s, 700ms},
      {"named a second ago", -1s, std::nullopt},
      {"named in the next second (a clock set back a little)", 1s, 1700ms},
      {"named far ahead", 30s, std::nullopt},
  };
  for (const auto& r : rows) {
    Scan s;
    s.write(stem_at(-10s));
    s.start();
    EXPECT_EQ(s.scanner.wait_for_fresh_name(kNow + 300ms), std::nullopt) << r.what;
    s.write(stem_at(r.newest));  // found by its event
    s.pass();
    EXPECT_EQ(s.scanner.wait_for_fresh_name(kNow + 300ms), r.wait) << r.what;
  }
  // Known from the start-up listing too.
  Scan s;
  s.write(stem_at(0s));
  s.start();
  EXPECT_EQ(s.scanner.wait_for_fresh_name(kNow), 1000ms);
}

// ffmpeg opens an existing name truncated: after the clock stepped back, a new
// writer's names follow the newest name known up to a day ahead, and a running
// writer whose clock fell behind a known name must be replaced.
TEST(SegmentScan, NewNamesFollowTheNewestNameUpToADayAhead) {
  struct Row {
    const char* what;
    std::string newest;  // a file already in the folder besides one 10 s old
    seconds shift;
  };
  const Row rows[] = {
      {"all behind the clock", stem_at(-1s), 0s},
      {"this very second", stem_at(0s), 1s},
      {"22 s ahead", stem_at(22s), 23s},
      {"an hour ahead", stem_at(1h), 1h + 1s},
      {"a day ahead", stem_at(24h), 24h + 1s},
      {"further ahead: holds nothing up", stem_at(24h + 1s), 0s},
      {"planted far ahead", "20991231T235959", 0s},
  };
  for (const auto& r : rows) {
    for (bool at_start : {true, false}) {
      SCOPED_TRACE(std::string(r.what) + (at_start ? ", listed at start" : ", seen by its event"));
      Scan s;
      s.write(stem_at(-10s));
      if (at_start) s.write(r.newest);
      s.start();
      if (!at_start) {
        s.write(r.newest);
        s.pass();
      }
      EXPECT_EQ(s.scanner.name_shift_needed(kNow + 300ms), r.shift);
      // A writer whose naming clock is behind that name may take it next.
      auto ahead = r.shift > 1s ? std::optional<seconds>(r.shift - 1s) : std::nullopt;
      EXPECT_EQ(s.scanner.names_ahead_of_writer(kNow + 300ms), ahead);
      s.scanner.set_name_shift(r.shift);
      EXPECT_EQ(s.scanner.names_ahead_of_writer(kNow + 300ms), std::nullopt);
      EXPECT_EQ(s.scanner.names_ahead_of_writer(kNow + 300ms, true), std::nullopt);
      if (r.shift == 0s) continue;
      // Naming within that name's second: its own, unless the clock just
      // stepped back, when its next file may open within that second.
      s.scanner.set_name_shift(r.shift - 1s);
      EXPECT_EQ(s.scanner.names_ahead_of_writer(kNow + 300ms), std::nullopt);
      EXPECT_EQ(s.scanner.names_ahead_of_writer(kNow + 300ms, true), 0s);
    }
  }
}

TEST(SegmentScan, ShiftedNamesAreAnnouncedWithTheirShiftAndReconciledAtTheNextStart) {
  Scan s;
  s.start({true, stem_at(-30s)});
  s.scanner.set_name_shift(1h);
  s.write(stem_at(1h));  // named an hour ahead of the clock, as the shifted writer does
  auto segs = s.scanner.pass(kNow);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].segment_id, stem_at(1h));
  EXPECT_EQ(segs[0].name_ahead, 1h);
  EXPECT_EQ(segs[0].start - segs[0].name_ahead, kNow);
  // A later start whose newest line is ahead of the clock takes what follows
  // it up to a day ahead, and no earlier name.
  s.write(stem_at(1h + 30s));
  s.write(stem_at(1h + 60s));
  Scan next;
  for (auto at : {-30s, 3600s, 3630s, 3660s}) next.write(stem_at(at));
  EXPECT_EQ(next.start({true, stem_at(1h + 30s)}), Stems{stem_at(1h + 60s)});
  EXPECT_EQ(next.scanner.name_shift_needed(kNow), 1h + 61s);
  // A clean stop left every file with its line: the newest line is the name to follow.
  Scan clean;
  for (auto at : {-30s, 20s}) clean.write(stem_at(at));
  EXPECT_EQ(clean.start({true, stem_at(20s)}), Stems{});
  EXPECT_EQ(clean.scanner.name_shift_needed(kNow), 21s);
}

TEST(SegmentScan, AgeIsTruncatedWholeSeconds) {
  sys_seconds start = sys_days{2026y / 3 / 1} + 8h;
  EXPECT_EQ(segment_age_s(start, start + 31700ms), 31u);
  EXPECT_EQ(segment_age_s(start, start - 5s), 0u);
  EXPECT_EQ(segment_age_s(start, start - 300ms), 0u);
}

TEST(StreamStatus, TransitionTable) {
  struct Step {
    enum { Announce, Down } what;
    StreamKind stream;
    const char* state;
    bool main_up, sub_up;
  };
  using S = StreamKind;
  const std::vector<std::vector<Step>> sequences = {
      // each row alone, from a fresh entry
      {{Step::Announce, S::Main, "offline", true, false}},
      {{Step::Announce, S::Sub, "recording", false, true}},
      {{Step::Down, S::Main, "offline", false, false}},
      {{Step::Down, S::Sub, "offline", false, false}},
      // main fails while sub records: degraded, stays so, main back: recording
      {{Step::Announce, S::Sub, "recording", false, true},
       {Step::Announce, S::Main, "recording", true, true},
       {Step::Down, S::Main, "degraded", false, true},
       {Step::Announce, S::Sub, "degraded", false, true},
       {Step::Announce, S::Main, "recording", true, true}},
      // sub down while main records: offline until a sub segment
      {{Step::Announce, S::Sub, "recording", false, true},
       {Step::Announce, S::Main, "recording", true, true},
       {Step::Down, S::Sub, "offline", true, false},
       {Step::Announce, S::Main, "offline", true, false},
       {Step::Announce, S::Sub, "recording", true, true}},
  };
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    CameraStatus st;
    for (std::size_t j = 0; j < sequences[i].size(); ++j) {
      const auto& step = sequences[i][j];
      if (step.what == Step::Announce) {
        apply_segment_announced(st, step.stream, 7);
      } else {
        apply_stream_down(st, step.stream);
      }
      EXPECT_EQ(st.state, step.state) << "sequence " << i << " step " << j;
      EXPECT_EQ(st.main_up, step.main_up) << "sequence " << i << " step " << j;
      EXPECT_EQ(st.sub_up, step.sub_up) << "sequence " << i << " step " << j;
    }
  }
  CameraStatus st;
  apply_segment_announced(st, StreamKind::Main, 9);
  EXPECT_EQ(st.last_segment_age_s, 0u);  // only sub segments carry the age
  apply_segment_announced(st, StreamKind::Sub, 31);
  EXPECT_EQ(st.last_segment_age_s, 31u);
}

}  // namespace
}  // namespace ombrix
