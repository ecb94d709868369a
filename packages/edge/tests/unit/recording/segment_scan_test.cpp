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

const sys_seconds kScanNow = sys_days{2026y / 3 / 1} + 9h;
std::string stem_at(seconds offset) { return segment_stem_at(kScanNow + offset); }

// The test process stands in for ffmpeg: the files it holds open are being
// written. `dir` is the segment folder; ffmpeg writes into its staging folder.
struct Scan {
  TempDir dir;
  SegmentFolder folder{dir.path(), "cam1", StreamKind::Sub, 30};
  SegmentScanner scanner{folder};
  log::ScopedCapture capture;

  Scan() {
    fs::create_directories(staging_dir(dir.path()));
    scanner.set_writer(platform::this_process_id());
  }

  std::vector<std::string> start(std::uint64_t* removed = nullptr) {
    std::uint64_t r = 0;
    auto out = ids(scanner.start(r));
    if (removed) *removed = r;
    return out;
  }
  std::vector<std::string> pass() { return ids(scanner.pass()); }
  fs::path staged(const std::string& stem) const { return staging_dir(dir.path()) / seg(stem); }
  fs::path placed(const std::string& stem) const { return dir / seg(stem); }
  void write(const std::string& stem, const std::string& bytes = kHeader + kFragment) {
    write_file(staged(stem), bytes);
  }
  bool queued(const std::string& stem) const {
    return fs::exists(uncertified_dir(dir.path()) / seg(stem)) && fs::exists(unspooled_dir(dir.path()) / seg(stem));
  }
};

using Stems = std::vector<std::string>;

TEST(SegmentScan, AFileIsPlacedAndAnnouncedWhenClosedNeverWhileWritten) {
  Scan s;
  EXPECT_EQ(s.start(), Stems{});
  Writer growing(s.staged(stem_at(0s)), kHeader + kFragment);
  EXPECT_EQ(s.pass(), Stems{});
  s.write(stem_at(30s));  // a newer name proves nothing
  s.write("20991231T235959");  // nor one in the future
  EXPECT_EQ(s.pass(), (Stems{stem_at(30s), "20991231T235959"}));
  growing.out << kFragment << std::flush;
  EXPECT_EQ(s.pass(), Stems{});
  growing.close();
  auto closed = s.scanner.pass();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].segment_id, stem_at(0s));
  EXPECT_EQ(closed[0].camera_id, "cam1");
  EXPECT_EQ(closed[0].path, s.placed(stem_at(0s)));
  EXPECT_EQ(closed[0].start, kScanNow);
  EXPECT_EQ(closed[0].dur_ms, 30000u);
  EXPECT_EQ(closed[0].bytes, fs::file_size(s.placed(stem_at(0s))));
  EXPECT_EQ(closed[0].stream, StreamKind::Sub);
  EXPECT_FALSE(fs::exists(s.staged(stem_at(0s))));
  // In both durable queues, as second names of the placed file.
  EXPECT_TRUE(s.queued(stem_at(0s)));
  EXPECT_TRUE(fs::equivalent(uncertified_dir(s.dir.path()) / seg(stem_at(0s)), s.placed(stem_at(0s))));
  // Closed after its header and opened again at once, as ffmpeg does with its
  // first file: finished only at its last close.
  s.write(stem_at(40s), kHeader);
  std::ofstream again(s.staged(stem_at(40s)), std::ios::app | std::ios::binary);
  EXPECT_EQ(s.pass(), Stems{});
  again << kFragment;
  again.close();
  EXPECT_EQ(s.pass(), Stems{stem_at(40s)});
  EXPECT_TRUE(s.capture.find("Segment holds no media; not announced").empty());
  // Named below what was announced (a clock stepped back): announced all the same.
  s.write(stem_at(-3600s));
  EXPECT_EQ(s.pass(), Stems{stem_at(-3600s)});
}

// A clock stepped back brings names round again: the certified file keeps its
// name and bytes, the new one takes the next free second.
TEST(SegmentScan, ANameTakenGoesToTheNextFreeSecondAndNoCertifiedFileChanges) {
  Scan s;
  s.start();
  write_file(s.placed(stem_at(0s)), "certified 0");
  write_file(s.placed(stem_at(1s)), "certified 1");
  // Certified already and out of the queue, yet a queue entry left for a name
  // whose file retention took keeps that name taken too.
  fs::create_directories(uncertified_dir(s.dir.path()));
  write_file(uncertified_dir(s.dir.path()) / seg(stem_at(3s)), "waits for its line");
  s.write(stem_at(0s));
  s.write(stem_at(2s));
  s.write(stem_at(3s));
  EXPECT_EQ(s.pass(), (Stems{stem_at(2s), stem_at(4s), stem_at(5s)}));
  EXPECT_EQ(testing::read_file(s.placed(stem_at(0s))), "certified 0");
  EXPECT_EQ(testing::read_file(s.placed(stem_at(1s))), "certified 1");
  EXPECT_EQ(testing::read_file(s.placed(stem_at(2s))), kHeader + kFragment);
  EXPECT_FALSE(fs::exists(s.placed(stem_at(3s))));
  EXPECT_TRUE(fs::is_empty(staging_dir(s.dir.path())));
}

// A kill between the steps of a placement: the next start finishes it under
// the same name, once, with its queue entries.
TEST(SegmentScan, APlacementCutShortIsFinishedByTheNextStartUnderTheSameName) {
  struct Row {
    const char* what;
    bool placed, uncertified, unspooled;
  };
  const Row rows[] = {
      {"before the link", false, false, false},
      {"after the placed name", true, false, false},
      {"after one queue entry", true, true, false},
      {"before the staged name went", true, true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Scan s;
    write_file(s.placed(stem_at(0s)), "taken");  // so the file's place is the next second
    s.write(stem_at(0s));
    const std::string name = seg(stem_at(1s));
    if (r.placed) fs::create_hard_link(s.staged(stem_at(0s)), s.dir / name);
    fs::create_directories(uncertified_dir(s.dir.path()));
    fs::create_directories(unspooled_dir(s.dir.path()));
    if (r.uncertified) fs::create_hard_link(s.staged(stem_at(0s)), uncertified_dir(s.dir.path()) / name);
    if (r.unspooled) fs::create_hard_link(s.staged(stem_at(0s)), unspooled_dir(s.dir.path()) / name);
    std::uint64_t removed = 0;
    const Stems started = s.start(&removed);
    // The spool queue's entry and the staged file are one segment, announced once.
    EXPECT_EQ(started, Stems{stem_at(1s)});
    EXPECT_EQ(removed, 0u);
    EXPECT_TRUE(s.queued(stem_at(1s)));
    EXPECT_TRUE(fs::is_empty(staging_dir(s.dir.path())));
    EXPECT_EQ(list_segment_stems(s.dir.path()), (Stems{stem_at(0s), stem_at(1s)}));
  }
}

TEST(SegmentScan, AStartPlacesWhatAKilledChildLeftAndOffersWhatTheSpoolQueueHolds) {
  Scan s;
  // Spooled already, but the notice of an older one was lost with the run.
  write_file(s.placed(stem_at(-90s)), kHeader + kFragment);
  fs::create_directories(unspooled_dir(s.dir.path()));
  fs::create_hard_link(s.placed(stem_at(-90s)), unspooled_dir(s.dir.path()) / seg(stem_at(-90s)));
  // Its placed name taken by retention: nothing left to spool.
  write_file(unspooled_dir(s.dir.path()) / seg(stem_at(-120s)), "gone");
  s.write(stem_at(-30s));
  s.write(stem_at(0s), "");  // what a killed child had just created
  s.write(stem_at(1s), kHeader);  // cut before its first fragment
  // The footage kept is never read: a month of names would change nothing.
  for (int i = 0; i < 50; ++i) write_file(s.placed(stem_at(seconds(-86400 + 30 * i))), "old");
  std::uint64_t removed = 0;
  EXPECT_EQ(s.start(&removed), (Stems{stem_at(-90s), stem_at(-30s)}));
  EXPECT_EQ(removed, 1u);
  EXPECT_FALSE(fs::exists(unspooled_dir(s.dir.path()) / seg(stem_at(-120s))));
  // Without media: left in the segment folder, in no queue, reported once.
  EXPECT_TRUE(fs::exists(s.placed(stem_at(1s))));
  EXPECT_FALSE(fs::exists(uncertified_dir(s.dir.path()) / seg(stem_at(1s))));
  EXPECT_EQ(s.capture.find("Segment holds no media; not announced").size(), 1u);
  EXPECT_TRUE(fs::is_empty(staging_dir(s.dir.path())));
  EXPECT_EQ(s.pass(), Stems{});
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
    std::ofstream(s.staged(stem_at(0s)), std::ios::app | std::ios::binary) << kFragment;
    if (s.pass() != Stems{}) ::_exit(2);
    // A newer file, named earlier (the clock stepped back): only that one may still be written.
    s.write(stem_at(-30s));
    if (s.pass() != Stems{stem_at(0s)}) ::_exit(3);
    if (!s.pass().empty()) ::_exit(4);
    // The writer gone: the last file is finished too.
    s.scanner.set_writer(std::nullopt);
    ::_exit(s.pass() == Stems{stem_at(-30s)} ? 0 : 5);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SegmentScan, FilesWithoutMediaWaitWhileWrittenAndEmptyOnesAreDeleted) {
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
  EXPECT_TRUE(fs::exists(s.staged(stem_at(0s))));
  EXPECT_FALSE(fs::exists(s.staged(stem_at(30s))));
  EXPECT_TRUE(fs::exists(s.staged("20261301T081500")));
  // Closed again and again without media: reported once.
  for (int i = 0; i < 5; ++i) {
    std::ofstream(s.staged(stem_at(0s)), std::ios::app | std::ios::binary).close();
    EXPECT_EQ(s.pass(), Stems{});
  }
  EXPECT_EQ(s.capture.find("Segment holds no media; not announced").size(), 1u);
  // Written and closed again, it is judged again.
  std::ofstream(s.staged(stem_at(0s)), std::ios::app | std::ios::binary) << kFragment;
  EXPECT_EQ(s.pass(), Stems{stem_at(0s)});
  // Once nobody writes, one without media leaves the staging folder unannounced.
  s.write(stem_at(60s), kHeader);
  s.scanner.set_writer(std::nullopt);
  EXPECT_EQ(s.pass(), Stems{});
  EXPECT_TRUE(fs::exists(s.placed(stem_at(60s))));
  EXPECT_TRUE(fs::exists(s.staged("20261301T081500")));
}

TEST(SegmentScan, AStagingFolderRemovedAndMadeAgainIsListedAgain) {
  Scan s;
  s.start();
  fs::remove_all(staging_dir(s.dir.path()));
  EXPECT_EQ(s.pass(), Stems{});
  EXPECT_TRUE(s.capture.find("Segment folder cannot be listed; listing it again at the next pass").empty());
  fs::create_directories(staging_dir(s.dir.path()));
  s.write(stem_at(0s));
  EXPECT_EQ(s.pass(), Stems{stem_at(0s)});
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

TEST(SegmentScan, AStagingFolderThatCannotBeListedIsReportedOnceAndListedAtTheNextPass) {
  SKIP_UNDER_SANITIZER();
  Scan s;
  s.write(stem_at(-60s));
  s.write(stem_at(-30s));
  {
    NoDescriptorsLeft none;
    EXPECT_EQ(s.start(), Stems{});
    EXPECT_EQ(s.pass(), Stems{});
  }
  ASSERT_EQ(s.capture.find("Segment folder cannot be listed; listing it again at the next pass").size(), 1u);
  s.scanner.set_writer(std::nullopt);
  EXPECT_EQ(s.pass(), (Stems{stem_at(-60s), stem_at(-30s)}));
}

TEST(SegmentScan, AWriterOpeningAFileInATightLoopNeitherSignalsNorStopsTheScan) {
  Scan s;
  s.start();
  s.write(stem_at(0s), kHeader);
  // A shell opening the header-only file for writing and closing it, over and over.
  testing::Command loop;
  loop.program = "sh";
  loop.args = {"-c", "while :; do : >>" + s.staged(stem_at(0s)).string() + "; done"};
  testing::Process writer(loop);
  s.scanner.set_writer(writer.pid());
  const auto until = steady_clock::now() + 3s;
  int i = 0;
  std::size_t announced = 0;
  while (steady_clock::now() < until) {
    s.write(stem_at(seconds(30 + i++)));  // closed segments keep coming meanwhile
    announced += s.pass().size();
    std::error_code ec;
    const fs::path staged[] = {s.staged(stem_at(0s))};
    (void)platform::files_open_for_writing(writer.pid(), staged, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  EXPECT_EQ(writer.wait(0ms), std::nullopt);  // still looping
  announced += s.pass().size();
  EXPECT_EQ(announced, static_cast<std::size_t>(i));
  EXPECT_LE(s.capture.find("Segment holds no media; not announced").size(), 1u);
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
