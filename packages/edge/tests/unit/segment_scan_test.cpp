/*
 * Unit tests for how a recording folder is scanned for segment files: parsing and checking names
 * and UTC start times, sorted listing, announcing finished segments, deleting empty ones, and the
 * camera status changes driven by announcements and stream failures. One SeenStems object is
 * passed through repeated collect_finished_segments calls on the same SegmentFolder, so the order
 * of calls within a test matters: each call must see the stems that earlier calls recorded. Each
 * test works in its own TempDir.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <date/date.h>

#include "segment_scan.hpp"
#include "support/tempdir.hpp"

namespace ombrix {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::string seg(const std::string& stem) { return "seg_" + stem + ".mp4"; }

// Keeps the input order, so comparing against a literal vector also checks the order of the
// results.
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
  // The name check is purely lexical: a path prefix is allowed, but case, extension, stem length,
  // digits and seconds up to 59 are strict. An impossible calendar date such as month 13 still
  // passes here and is rejected later by segment_start.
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

// Month 13, 30 February, hour 25 and minute 61 each give nullopt, so a name can be well formed and
// still have no start time.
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
  // A directory with a matching name is listed too, and it sorts between the two files.
  fs::create_directory(dir / seg("20260301T081515"));  // folders count too
  EXPECT_EQ(list_segment_stems(dir.path()),
            (std::vector<std::string>{"20260301T081500", "20260301T081515", "20260301T081530"}));
  // A folder that does not exist gives an empty list rather than an error.
  EXPECT_TRUE(list_segment_stems(dir / "missing").empty());
}

// The newest stem is held back because it may still be recording. With a single file there is
// nothing to announce; once a newer file appears, the older one is reported exactly once.
TEST(SegmentScan, AnnouncesEveryFileButTheNewestOnce) {
  TempDir dir;
  SegmentFolder folder{dir.path(), "cam1", StreamKind::Sub, 30};
  SeenStems seen;
  write_file(dir / seg("20260301T081500"), "abc");
  EXPECT_TRUE(collect_finished_segments(folder, seen).empty());

  write_file(dir / seg("20260301T081530"), "");
  auto segs = collect_finished_segments(folder, seen);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].camera_id, "cam1");
  EXPECT_EQ(segs[0].segment_id, "20260301T081500");
  EXPECT_EQ(segs[0].path, dir / seg("20260301T081500"));
  EXPECT_EQ(segs[0].start, sys_days{2026y / 3 / 1} + 8h + 15min);
  // dur_ms is the folder's configured 30 seconds times 1000, and bytes is the file size of "abc",
  // which is 3.
  EXPECT_EQ(segs[0].dur_ms, 30000u);
  EXPECT_EQ(segs[0].bytes, 3u);
  EXPECT_EQ(segs[0].stream, StreamKind::Sub);
  EXPECT_TRUE(collect_finished_segments(folder, seen).empty());
  EXPECT_TRUE(fs::exists(dir / seg("20260301T081530")));  // the newest stays, even empty
}

// Sorted order is 081500 (empty, deleted, not announced), 081506 (announced), month 13 (skipped,
// kept on disk), then 20270101 (newest, kept even though empty).
TEST(SegmentScan, DeletesEmptyOlderFilesAndLeavesUnrealDates) {
  TempDir dir;
  SegmentFolder folder{dir.path(), "cam1", StreamKind::Main, 6};
  SeenStems seen;
  write_file(dir / seg("20260301T081500"), "");
  write_file(dir / seg("20261301T081500"), "data");  // month 13
  write_file(dir / seg("20260301T081506"), "data");
  write_file(dir / seg("20270101T000000"), "");
  auto segs = collect_finished_segments(folder, seen);
  EXPECT_EQ(ids(segs), (std::vector<std::string>{"20260301T081506"}));
  // This folder is configured for 6 seconds, so dur_ms is 6000.
  EXPECT_EQ(segs[0].dur_ms, 6000u);
  EXPECT_FALSE(fs::exists(dir / seg("20260301T081500")));
  EXPECT_TRUE(fs::exists(dir / seg("20261301T081500")));
  EXPECT_TRUE(fs::exists(dir / seg("20270101T000000")));
  EXPECT_TRUE(collect_finished_segments(folder, seen).empty());
}

// Seeding SeenStems with the startup listing marks those files as already handled. When 081530
// stops being the newest it is still not announced, and only files created after startup are
// reported.
TEST(SegmentScan, SeededStemsAreNeverAnnounced) {
  TempDir dir;
  write_file(dir / seg("20260301T081500"), "a");
  write_file(dir / seg("20260301T081530"), "a");
  SeenStems seen(list_segment_stems(dir.path()));
  SegmentFolder folder{dir.path(), "cam1", StreamKind::Sub, 30};
  EXPECT_TRUE(collect_finished_segments(folder, seen).empty());
  write_file(dir / seg("20260301T081600"), "a");
  EXPECT_TRUE(collect_finished_segments(folder, seen).empty());  // 081530 was present at start
  write_file(dir / seg("20260301T081630"), "a");
  EXPECT_EQ(ids(collect_finished_segments(folder, seen)), (std::vector<std::string>{"20260301T081600"}));
}

TEST(SegmentScan, TrimmingKeepsEveryFileAnnouncedAtMostOnce) {
  TempDir dir;
  SegmentFolder folder{dir.path(), "cam1", StreamKind::Sub, 30};
  SeenStems seen;
  auto stem = [](int i) {
    // Step i is i*30 seconds after midnight UTC, so i=1 gives 20260301T000030 and i=600 falls
    // exactly at 05:00.
    auto t = sys_days{2026y / 3 / 1} + seconds(i * 30);
    return date::format("%Y%m%dT%H%M%S", t);
  };
  for (int i = 0; i < 600; ++i) write_file(dir / seg(stem(i)), "a");
  auto first = collect_finished_segments(folder, seen);
  // 600 files minus the held-back newest leaves 599 announcements.
  EXPECT_EQ(first.size(), 599u);
  // The seen set is trimmed down to kKeep entries, yet the next calls re-announce none of the
  // trimmed older stems. Adding stem 600 releases only stem 599.
  EXPECT_EQ(seen.size(), SeenStems::kKeep);
  EXPECT_TRUE(collect_finished_segments(folder, seen).empty());
  write_file(dir / seg(stem(600)), "a");
  EXPECT_EQ(ids(collect_finished_segments(folder, seen)), (std::vector<std::string>{stem(599)}));
  EXPECT_TRUE(std::is_sorted(first.begin(), first.end(),
                             [](const auto& a, const auto& b) { return a.segment_id < b.segment_id; }));
}

// Only empty files with segment names are deleted and counted, here 2. An empty other.mp4 is left
// alone, and a missing folder counts 0.
TEST(SegmentScan, StartUpCleanUpCountsEmptySegments) {
  TempDir dir;
  write_file(dir / seg("20260301T081500"), "");
  write_file(dir / seg("20260301T081530"), "");
  write_file(dir / seg("20260301T081600"), "data");
  write_file(dir / "other.mp4", "");
  EXPECT_EQ(remove_empty_segments(dir.path()), 2u);
  EXPECT_EQ(list_segment_stems(dir.path()), (std::vector<std::string>{"20260301T081600"}));
  EXPECT_TRUE(fs::exists(dir / "other.mp4"));
  EXPECT_EQ(remove_empty_segments(dir / "missing"), 0u);
}

TEST(SegmentScan, AgeIsTruncatedWholeSeconds) {
  sys_seconds start = sys_days{2026y / 3 / 1} + 8h;
  // 31.7 seconds truncates to 31. A start time in the future, by whole or fractional seconds,
  // clamps to 0.
  EXPECT_EQ(segment_age_s(start, start + 31700ms), 31u);
  EXPECT_EQ(segment_age_s(start, start - 5s), 0u);
  EXPECT_EQ(segment_age_s(start, start - 300ms), 0u);
}

// Each step sets main_up or sub_up. The state is recording only while sub is up and main has not
// failed; a main failure with sub up gives degraded, and sub down gives offline. Main
// announcements alone never leave offline.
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
    // A fresh CameraStatus for each sequence keeps the rows independent of one another.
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
  // The age passed with a main announcement is ignored. Only a sub announcement sets
  // last_segment_age_s.
  EXPECT_EQ(st.last_segment_age_s, 0u);  // only sub segments carry the age
  apply_segment_announced(st, StreamKind::Sub, 31);
  EXPECT_EQ(st.last_segment_age_s, 31u);
}

}  // namespace
}  // namespace ombrix
