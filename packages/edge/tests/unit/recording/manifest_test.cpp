/*
 * Checks the day manifest: each segment is one compact JSON line in a fixed key order. A strict
 * parser reads such lines back and also accepts the same eight fields as a positional array. Small
 * helpers name times, days and files, and a recount tallies one camera's sub-stream lines and the
 * gaps in their sequence numbers. kLine and sample_entry are the same record in text and in struct
 * form, so both directions compare against them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording/manifest.hpp"

namespace ombrix {
namespace {

using namespace std::chrono;

// Rows below cut this text at byte offsets: substr(9) drops exactly `{"seq":7,` and the last 15
// bytes are `,"sha256":"ab"}`. Changing the first or last key breaks those rows.
const std::string kLine =
    R"({"seq":7,"camera_id":"cam1","stream":"sub","segment_id":"20261215T071000","start":"2026-12-15T07:10:00.000Z","dur_ms":30000,"bytes":1234,"sha256":"ab"})";

// Positional, in the order of ManifestEntry's fields, which matches the key order of kLine.
ManifestEntry sample_entry() {
  return {7, "cam1", "sub", "20261215T071000", "2026-12-15T07:10:00.000Z", 30000, 1234, "ab"};
}

TEST(ManifestLine, IsCompactJsonInRecordKeyOrder) {
  EXPECT_EQ(format_manifest_line(sample_entry()), kLine);
  auto e = sample_entry();
  // Valid UTF-8 passes through unescaped, while the quote and the newline are escaped.
  e.camera_id = "kasse-\xC3\xBC\"1\"\n";
  EXPECT_EQ(*format_manifest_line(e),
            R"({"seq":7,"camera_id":"kasse-ü\"1\"\n","stream":"sub","segment_id":"20261215T071000","start":"2026-12-15T07:10:00.000Z","dur_ms":30000,"bytes":1234,"sha256":"ab"})");
  // A byte that is not UTF-8 makes formatting fail as a whole, so a broken line is never written.
  e.camera_id = "bad\xFF";
  EXPECT_EQ(format_manifest_line(e), std::nullopt);
}

// Start text always carries milliseconds and Z. manifest_day takes the UTC date even at 23:59:50.
// Sequence files are hidden, named ".seq-" plus the stream key, and manifests are one ".jsonl"
// file per day.
TEST(ManifestLine, StartTextHasThreeFractionDigitsAndZ) {
  sys_seconds t = sys_days{2026y / 3 / 1} + 8h + 15min;
  EXPECT_EQ(manifest_start_text(t), "2026-03-01T08:15:00.000Z");
  EXPECT_EQ(manifest_start_text(t + 250ms), "2026-03-01T08:15:00.250Z");
  EXPECT_EQ(manifest_day(sys_days{2026y / 3 / 1} + 23h + 59min + 50s), "2026-03-01");
  EXPECT_EQ(stream_key("cam1", StreamKind::Main), "cam1-main");
  EXPECT_EQ(seq_file_path("/v/manifest", "cam1", StreamKind::Sub), "/v/manifest/.seq-cam1-sub");
  EXPECT_EQ(manifest_file_path("/v/manifest", "2026-03-01"), "/v/manifest/2026-03-01.jsonl");
}

TEST(ManifestLine, StrictParserAcceptsExactlyTheRecord) {
  struct Case {
    std::string line;
    bool parses;
  };
  // The array form is positional: exactly eight elements, each of the type its key would have.
  const std::string a8 = R"([7,"cam1","sub","20261215T071000","2026-12-15T07:10:00.000Z",30000,1234,"ab"])";
  // Whitespace around the object is allowed. Unknown keys are skipped with any nested value, even
  // one that holds "seq". seq must be an integer from 0 to 2^64-1. A key given twice, a missing
  // key, or anything after the object rejects the line.
  const std::vector<Case> cases = {
      {kLine, true},
      {"  " + kLine + " \t", true},
      {R"({"extra":{"nested":[1,{"seq":"x"}]},)" + kLine.substr(1), true},
      {R"({"seq":7,"seq":8,)" + kLine.substr(9), false},                                // duplicate key
      {R"({"seq":"7",)" + kLine.substr(9), false},                                      // wrong type
      {R"({"seq":7.0,)" + kLine.substr(9), false},                                      // float
      {R"({"seq":-1,)" + kLine.substr(9), false},                                       // negative
      {R"({"seq":18446744073709551616,)" + kLine.substr(9), false},                     // above u64
      {R"({"seq":18446744073709551615,)" + kLine.substr(9), true},                      // u64 max
      {R"({"seq":{},)" + kLine.substr(9), false},                                       // compound
      {R"({"seq":null,)" + kLine.substr(9), false},
      {kLine.substr(0, kLine.size() - 15) + "}", false},                                // missing sha256
      {kLine.substr(0, 40), false},                                                     // cut off
      {kLine + "x", false},                                                             // trailing garbage
      {kLine + kLine, false},
      {"", false},
      {"7", false},
      {a8, true},
      {R"([7,"cam1","sub","20261215T071000","2026-12-15T07:10:00.000Z",30000,1234])", false},
      {R"([7,"cam1","sub","20261215T071000","2026-12-15T07:10:00.000Z",30000,1234,"ab",1])", false},
      {R"([7,"cam1","sub","20261215T071000","2026-12-15T07:10:00.000Z",30000,[],"ab"])", false},
  };
  for (const auto& c : cases) {
    auto e = parse_manifest_line(c.line);
    EXPECT_EQ(e.has_value(), c.parses) << c.line;
    // Only the exact kLine row is compared field by field. The u64-max row parses to a different
    // seq.
    if (e && c.line == kLine) {
      EXPECT_EQ(*e, sample_entry());
    }
  }
  EXPECT_EQ(parse_manifest_line(a8), sample_entry());
}

// Breaks are gaps in the sorted sequence. For {5,1,2,1} the only break is between 2 and 5, and the
// repeated 1 adds a line but no break.
TEST(ManifestRecount, CountsTheCameraSubStreamLinesAndTheirBreaks) {
  EXPECT_EQ(count_sequence({5, 1, 2, 1}), (DayFigures{4, 1}));
  EXPECT_EQ(count_sequence({}), (DayFigures{0, 0}));
  EXPECT_EQ(count_sequence({3}), (DayFigures{1, 0}));

  auto line = [](std::uint64_t seq, const std::string& cam, const std::string& stream) {
    return *format_manifest_line({seq, cam, stream, "s", "t", 1, 1, ""});
  };
  // An empty line and a cut-off line are skipped; an extra key and CRLF are fine.
  std::string text = line(1, "cam1", "sub") + "\n\n" + line(2, "cam1", "sub").substr(0, 30) + "\n" +
                     R"({"x":1,)" + line(4, "cam1", "sub").substr(1) + "\r\n" + line(9, "cam1", "main") + "\n" +
                     line(5, "cam2", "sub") + "\n" + line(6, "cam1", "sub");
  // Of the cam1 sub lines, seq 2 is cut off, so 1, 4 and 6 remain: three lines and two gaps. The 9
  // is main, and the 5 belongs to cam2.
  EXPECT_EQ(recount_day_text(text, "cam1"), (DayFigures{3, 2}));
  EXPECT_EQ(recount_day_text(text, "cam2"), (DayFigures{1, 0}));
  // One bad trailing byte voids the whole day's text, not just its line, so the figures drop to
  // zero.
  EXPECT_EQ(recount_day_text(text + "\n\xC3", "cam1"), (DayFigures{0, 0}));  // not UTF-8

  // read_manifest_entry advances the view past each line and skips ones that do not parse. It
  // yields every camera and stream in file order.
  std::string_view rest = text;
  std::vector<std::uint64_t> seen;
  while (auto e = read_manifest_entry(rest)) seen.push_back(e->seq);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 4, 9, 5, 6}));
}

}  // namespace
}  // namespace ombrix
