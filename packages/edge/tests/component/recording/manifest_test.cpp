// Encodes docs/design/segment-manifest.md: one line per announced segment, the
// sequence number used up before the append, and a day file that never keeps a fragment.
#include <gtest/gtest.h>

#include <cstdio>
#include <fmt/chrono.h>
#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/log.hpp"
#include "platform/open_path.hpp"
#include "recording/manifest.hpp"
#include "runtime/runtime.hpp"
#include "support/evidence_audit.hpp"
#include "support/log_match.hpp"
#include "support/tempdir.hpp"
#include "support/tmpfs.hpp"
#include "support/wait.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string date_stamp(sys_seconds t) { return fmt::format("{:%Y%m%dT%H%M%S}", t); }

FinishedSegment segment(const fs::path& file, std::string cam, StreamKind kind, sys_seconds start) {
  FinishedSegment s;
  s.camera_id = std::move(cam);
  s.segment_id = date_stamp(start);
  s.path = file;
  s.start = start;
  s.dur_ms = 30000;
  s.bytes = 5;
  s.stream = kind;
  return s;
}

class ManifestWriterTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path video = tmp / "video";
  fs::path dir = video / "manifest";
  HealthCell health;
  sys_seconds day1 = sys_days{2026y / 12 / 15} + 7h;

  void SetUp() override { ASSERT_FALSE(create_manifest_dir(video)); }

  fs::path seg_file(const std::string& name, const std::string& content = "hello") {
    auto p = video / "cam1" / "sub" / name;
    write_file(p, content);
    return p;
  }

  CameraStatus status(const std::string& cam) {
    return health.read([&](const HealthState& h) { return h.cameras.at(cam); });
  }
};

TEST_F(ManifestWriterTest, SequenceFilesSeedAndCarryEachStreamSeparately) {
  struct Case {
    std::optional<std::string> file;
    std::uint64_t expect;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 1}, {"41\n", 42}, {"abc", 1}, {"+7", 8}, {" 7 ", 8},
      {"\xC2\xA0" "7\xE3\x80\x80", 8}, {"", 1}, {"-3", 1}, {"18446744073709551616", 1}, {"4\xFF", 1},
  };
  for (const auto& c : cases) {
    fs::remove(seq_file_path(dir, "cam1", StreamKind::Sub));
    if (c.file) write_file(seq_file_path(dir, "cam1", StreamKind::Sub), *c.file);
    ManifestWriter writer(dir);
    EXPECT_EQ(writer.next_seq("cam1", StreamKind::Sub), c.expect) << (c.file ? *c.file : "(none)");
    EXPECT_EQ(read_file(seq_file_path(dir, "cam1", StreamKind::Sub)), std::to_string(c.expect));
  }

  write_file(seq_file_path(dir, "cam1", StreamKind::Sub), "41\n");
  ManifestWriter writer(dir);
  EXPECT_EQ(writer.next_seq("cam1", StreamKind::Sub), 42u);
  EXPECT_EQ(writer.next_seq("cam1", StreamKind::Main), 1u);
  // Once the stream has a number, the file is not read again.
  write_file(seq_file_path(dir, "cam1", StreamKind::Sub), "100");
  EXPECT_EQ(writer.next_seq("cam1", StreamKind::Sub), 43u);
  EXPECT_EQ(writer.next_seq("cam1", StreamKind::Main), 2u);
  EXPECT_EQ(read_file(dir / ".seq-cam1-sub"), "43");
  EXPECT_EQ(read_file(dir / ".seq-cam1-main"), "2");
  // Rewritten through a temporary name: nothing else is left in the folder.
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  EXPECT_EQ(n, 2u);
}

TEST_F(ManifestWriterTest, DigestMatchesSha256sum) {
  auto big = seg_file("big.mp4", random_bytes(3 * 1024 * 1024 + 4097, 1));
  auto empty = seg_file("empty.mp4", "");
  for (const auto& p : {big, empty}) {
    std::error_code ec;
    auto d = sha256_file(p, ec);
    ASSERT_TRUE(d) << ec.message();
    EXPECT_EQ(*d, testing::sha256sum_of(p));
  }
  std::error_code ec;
  EXPECT_EQ(sha256_file(video / "missing.mp4", ec), std::nullopt);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_EQ(sha256_file(video, ec), std::nullopt);  // a folder cannot be read
  EXPECT_TRUE(ec);
}

// A segment cut short while it is hashed (a disk tool, a sweep): an error or
// the digest of a length the file had, never a signal that ends the agent.
TEST_F(ManifestWriterTest, ASegmentTruncatedWhileItIsHashedIsAnErrorNeverASignal) {
  const std::string full = random_bytes(std::size_t{16} << 20, 7);
  const std::vector<std::size_t> cuts = {std::size_t{12} << 20, std::size_t{8} << 20, std::size_t{4} << 20,
                                         std::size_t{1} << 20, 0};
  std::set<std::string> valid;
  for (std::size_t n : cuts) {
    std::error_code ec;
    valid.insert(sha256_file(seg_file("prefix.mp4", full.substr(0, n)), ec).value_or("?"));
  }
  const fs::path p = seg_file("cut.mp4", full);
  std::error_code ec;
  valid.insert(sha256_file(p, ec).value_or("?"));
  int errors = 0;
  for (int round = 0; round < 20; ++round) {
    write_file(p, full);
    std::atomic<bool> go = false;
    std::thread cutter([&] {
      while (!go.load()) {
      }
      for (std::size_t n : cuts) {
        std::this_thread::sleep_for(microseconds(100 * (round % 5)));
        fs::resize_file(p, n);
      }
    });
    go = true;
    auto digest = sha256_file(p, ec);
    cutter.join();
    if (digest) {
      EXPECT_TRUE(valid.contains(*digest)) << "round " << round;
    } else {
      EXPECT_EQ(ec, std::errc::io_error) << ec.message();
      ++errors;
    }
  }
  EXPECT_GT(errors, 0);  // the cuts did land while it was hashed
}

TEST_F(ManifestWriterTest, RecordsExactLinesAndTheCameraFigures) {
  log::ScopedCapture cap;
  ManifestWriter writer(dir);
  auto s1 = segment(seg_file("seg_20261215T070000.mp4"), "cam1", StreamKind::Sub, day1);
  auto s2 = segment(video / "cam1" / "sub" / "vanished.mp4", "cam1", StreamKind::Sub, day1 + 30s);
  auto m1 = segment(seg_file("main.mp4", "main!"), "cam1", StreamKind::Main, day1);
  ASSERT_TRUE(writer.record(s1, health));
  EXPECT_FALSE(writer.record(s2, health));  // no line without its digest
  ASSERT_TRUE(writer.record(m1, health));

  const std::string main_sha = testing::sha256sum_of(video / "cam1" / "sub" / "main.mp4");
  auto lines = read_file(dir / "2026-12-15.jsonl");
  EXPECT_EQ(lines,
            R"({"seq":1,"camera_id":"cam1","stream":"sub","segment_id":"20261215T070000","start":"2026-12-15T07:00:00.000Z","dur_ms":30000,"bytes":5,"sha256":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"})"
            "\n"
            R"({"seq":1,"camera_id":"cam1","stream":"main","segment_id":"20261215T070000","start":"2026-12-15T07:00:00.000Z","dur_ms":30000,"bytes":5,"sha256":")" +
                main_sha + "\"}\n");
  EXPECT_EQ(main_sha.size(), 64u);

  auto warn = cap.find("Could not hash segment; its line waits until it can be hashed");
  ASSERT_EQ(warn.size(), 1u);
  testing::expect_event(warn[0], log::Level::Warn, "ombrix::manifest",
                        {{"camera_id", "cam1"},
                         {"stream", "sub"},
                         {"segment_id", "20261215T070030"},
                         {"file", s2.path.string()}});
  // The system's own text for a missing file (code 2 on both systems).
  EXPECT_EQ(*warn[0].field("error"), std::system_category().message(2));
  auto appended = cap.find("Manifest entry appended");
  ASSERT_EQ(appended.size(), 2u);
  EXPECT_EQ(appended[1].level, log::Level::Debug);
  EXPECT_EQ(*appended[1].field("seq"), "1");
  EXPECT_EQ(*appended[1].field("stream"), "main");
  EXPECT_EQ(*appended[1].field("camera_id"), "cam1");

  // The main-stream line leaves the sub-stream figures as they are.
  EXPECT_EQ(status("cam1").segments_today, 1u);
  EXPECT_EQ(status("cam1").gaps_today, 0u);
}

TEST_F(ManifestWriterTest, TheStartDayChoosesTheFileAndTheFigures) {
  ManifestWriter writer(dir);
  auto late = sys_days{2026y / 12 / 15} + 23h + 59min + 50s;
  ASSERT_TRUE(writer.record(segment(seg_file("a.mp4"), "cam1", StreamKind::Sub, late), health));
  ASSERT_TRUE(writer.record(segment(seg_file("b.mp4"), "cam1", StreamKind::Sub, late + 30s), health));
  ASSERT_TRUE(writer.record(segment(seg_file("c.mp4"), "cam1", StreamKind::Sub, late + 60s), health));
  EXPECT_EQ(parse_manifest_line(read_file(dir / "2026-12-15.jsonl"))->seq, 1u);
  EXPECT_EQ(status("cam1").segments_today, 2u);  // 16 Dec: seqs 2 and 3
  // A main segment of the day before sets the sub figures of that day.
  ASSERT_TRUE(writer.record(segment(seg_file("m.mp4"), "cam1", StreamKind::Main, late - 60s), health));
  EXPECT_EQ(status("cam1").segments_today, 1u);
  // A camera with only a main stream keeps 0/0.
  ASSERT_TRUE(writer.record(segment(seg_file("n.mp4"), "cam2", StreamKind::Main, late), health));
  EXPECT_EQ(status("cam2").segments_today, 0u);
  EXPECT_EQ(status("cam2").gaps_today, 0u);
}

// Something else under a day file's name (here a folder; a FIFO would hold
// the writer): refused before a number is used, once reported; the segment
// keeps its queue entry for a later try.
TEST_F(ManifestWriterTest, ADayFileThatIsNoFileIsRefusedWithoutUsingANumber) {
  log::ScopedCapture cap;
  ManifestWriter writer(dir);
  ASSERT_TRUE(writer.record(segment(seg_file("a.mp4"), "cam1", StreamKind::Sub, day1), health));
  fs::create_directories(dir / "2026-12-16.jsonl");
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(writer.record(segment(seg_file("b.mp4"), "cam1", StreamKind::Sub, day1 + 24h), health));
  }
  auto err = cap.find("Manifest day file is not a regular file; its lines wait until it is");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].level, log::Level::Error);
  EXPECT_EQ(*err[0].field("path"), (dir / "2026-12-16.jsonl").string());
  EXPECT_TRUE(cap.find("Failed to append manifest entry").empty());
  auto e = writer.record(segment(seg_file("c.mp4"), "cam1", StreamKind::Sub, day1 + 60s), health);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->seq, 2u);
  EXPECT_EQ(status("cam1").segments_today, 2u);
  EXPECT_EQ(status("cam1").gaps_today, 0u);
}

TEST_F(ManifestWriterTest, AFragmentLeftByACrashGetsItsOwnLine) {
  auto file = dir / "2026-12-15.jsonl";
  auto first = *format_manifest_line({1, "cam1", "sub", "x", "y", 1, 1, ""});
  write_file(file, first + "\n" + first.substr(0, 20));
  ManifestWriter writer(dir);
  write_file(seq_file_path(dir, "cam1", StreamKind::Sub), "1");
  auto e = writer.record(segment(seg_file("a.mp4"), "cam1", StreamKind::Sub, day1), health);
  ASSERT_TRUE(e);
  EXPECT_EQ(read_file(file), first + "\n" + first.substr(0, 20) + "\n" + *format_manifest_line(*e) + "\n");
  EXPECT_EQ(status("cam1").segments_today, 2u);
  EXPECT_EQ(status("cam1").gaps_today, 0u);
}

TEST(ManifestHash, AHashInProgressEndsWhenTheRuntimeStops) {
  // A sparse 64 GiB segment reads as zeros for far longer than the stop may take.
  TempDir dir;
  const fs::path huge = dir / "seg.mp4";
  write_file(huge, "");
  testing::set_file_size(huge, 64ull << 30);
  std::atomic<bool> started{false};
  std::error_code result;
  std::optional<std::string> digest = "unset";
  auto stop_took = steady_clock::duration::zero();
  {
    runtime::Runtime rt(1);
    boost::asio::post(rt.blocking_pool(), [&] {
      started = true;
      digest = sha256_file(huge, result);
    });
    ASSERT_TRUE(testing::wait_until([&] { return started.load(); }));
    const auto began = steady_clock::now();
    rt.shutdown();
    stop_took = steady_clock::now() - began;
  }
  EXPECT_LT(stop_took, 3s);
  EXPECT_EQ(digest, std::nullopt);
  EXPECT_EQ(result, std::errc::operation_canceled);
}

TEST(ManifestAppend, AShortWriteOnAFullVolumeIsTruncatedBack) {
#ifdef _WIN32
  GTEST_SKIP() << "wine lacks a volume of a set size to mount (tmpfs)";
#endif
  testing::TmpfsMount vol(64 * 1024);
  ASSERT_TRUE(vol.mounted());
  auto file = vol / "2026-12-15.jsonl";
  write_file(file, "{}\n");
  // Fill the volume so that only part of the next line fits.
  auto avail = fs::space(vol.path()).available;
  ASSERT_GT(avail, 16u * 1024);
  write_file(vol / "filler", std::string(avail - 16 * 1024, 'x'));
  ASSERT_LE(fs::space(vol.path()).available, 16u * 1024);
  ASSERT_GT(fs::space(vol.path()).available, 0u);
  std::string line(200 * 1024, 'a');  // cannot fit in any case
  auto ec = append_manifest_line(file, line);
  EXPECT_TRUE(ec);
  EXPECT_EQ(read_file(file), "{}\n");
}

// The incremental recount gives what a full re-read gives, after every step.
TEST(ManifestRecount, TheTallyMatchesAFullReadAfterEveryAppend) {
  TempDir tmp;
  auto file = tmp / "day.jsonl";
  std::mt19937 gen(7);
  DayTally tally;
  std::string content;
  const std::vector<std::string> cams = {"cam1", "cam2"};
  for (int step = 0; step < 400; ++step) {
    std::string piece;
    auto pick = gen() % 20;
    std::uint64_t seq = gen() % 60;
    const std::string& cam = cams[gen() % 2];
    std::string line = *format_manifest_line({seq, cam, gen() % 4 ? "sub" : "main", "s", "t", 1, 1, ""});
    if (pick < 12) {
      piece = line + "\n";
    } else if (pick < 14) {
      piece = line + "\r\n";
    } else if (pick < 15) {
      piece = line.substr(0, gen() % line.size());  // a fragment, maybe completed later
    } else if (pick < 16) {
      piece = "\n";
    } else if (pick < 17 && step > 300) {
      piece = "\xFF\n";  // late, so that most steps see valid text
    } else if (pick < 18) {
      // Shrink: the file is cut back.
      content.resize(content.size() / 2);
      write_file(file, content);
    } else if (pick < 19) {
      // Replaced by another file of the same content and more.
      content += line + "\n";
      write_file(tmp / "other", content);
      fs::rename(tmp / "other", file);
    } else {
      piece = line;
    }
    if (!piece.empty()) {
      std::error_code ec;
      std::FILE* f = platform::open_stdio_file(file, "ab", ec);
      ASSERT_NE(f, nullptr);
      std::fwrite(piece.data(), 1, piece.size(), f);
      std::fclose(f);
      content += piece;
    }
    for (const auto& c : cams) {
      ASSERT_EQ(tally.recount(file, c), recount_day_text(content, c)) << "step " << step << " camera " << c;
    }
  }
  EXPECT_EQ(tally.recount(tmp / "missing.jsonl", "cam1"), (DayFigures{}));
}

// Read in pieces: lines and characters cut by the pieces' ends count as a
// whole read counts them; a line longer than any the writer makes is only
// checked as text, and then counts as one that does not parse.
TEST(ManifestRecount, ADayFileLargerThanItsReadsCountsAsAWholeRead) {
  TempDir tmp;
  auto file = tmp / "day.jsonl";
  auto entry = [](std::uint64_t seq, const std::string& extra) {
    std::string line = *format_manifest_line({seq, "cam1", "sub", "s", "t", 1, 1, ""});
    return extra.empty() ? line : line.substr(0, line.size() - 1) + ",\"note\":\"" + extra + "\"}";
  };
  std::string many;
  for (std::uint64_t seq = 1; seq <= 4000; ++seq) many += entry(seq == 2000 ? 9000 : seq, "") + "\n";
  std::string wide;  // two-byte characters, so that some read ends inside one
  for (int i = 0; i < 150'000; ++i) wide += "\xC3\xA9";
  const std::string longest(1024 * 1024 + 10, 'x');
  struct Case {
    std::string content;
    DayFigures want;
  };
  const Case cases[] = {
      {many, {4000, 2}},
      {many + entry(4001, wide) + "\n", {4001, 2}},
      {many + entry(4001, wide), {4001, 2}},  // the last line, still open
      {many + entry(4001, longest) + "\n" + entry(4002, "") + "\n", {4001, 3}},
      {many + entry(4001, wide.substr(0, 200'001)) + "\n", {}},  // a character cut off: not UTF-8
      {many + longest + "\xFF\n", {}},
  };
  for (const Case& c : cases) {
    write_file(file, c.content);
    DayTally tally;
    EXPECT_EQ(tally.recount(file, "cam1"), c.want) << c.content.size();
    if (c.content.find(longest) == std::string::npos) {
      EXPECT_EQ(recount_day_text(c.content, "cam1"), c.want);
    }
    // Once more after an append, from where the last read stopped.
    std::string more = c.content + (c.content.ends_with("\n") ? "" : "\n") + entry(5000, "") + "\n";
    write_file(file, more);
    DayTally fresh;
    EXPECT_EQ(tally.recount(file, "cam1"), fresh.recount(file, "cam1")) << c.content.size();
  }
}

}  // namespace
}  // namespace ombrix
