// The recorder's start-up reads the newest manifest line of its stream (see
// docs/design/segment-announcement.md): read from the end of the day files.
#include <gtest/gtest.h>

#include <date/date.h>

#include "recording/manifest.hpp"
#include "support/tempdir.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::TempDir;
using testing::write_file;

// The window passed below runs from 1 March 09:00:00 to 2 March 09:01:00.
const sys_seconds kNow = sys_days{year{2026} / 3 / 2} + 9h;

// Every field except camera, stream and stem is fixed, including the start, so the window in these
// tests is judged by the segment id alone.
std::string line(const std::string& camera, const std::string& stream, const std::string& stem) {
  ManifestEntry e{1, camera, stream, stem, "2026-03-02T09:00:00.000Z", 30000, 10, std::string(64, 'a')};
  return *format_manifest_line(e) + "\n";
}

// Inserts "\r" before the final "\n".
std::string crlf(std::string l) { return l.insert(l.size() - 1, "\r"); }

NewestManifestLine newest(const fs::path& dir, StreamKind stream = StreamKind::Sub) {
  return newest_manifest_line(dir, "cam1", stream, kNow - 24h, kNow + 60s);
}

TEST(NewestManifestLine, TheLastLineOfTheStreamWithinTheDayAndNotInTheFuture) {
  struct Row {
    const char* what;
    std::string today, yesterday;
    std::optional<std::string> expected;
  };
  const std::string others = line("cam2", "sub", "20260302T085930") + line("cam1", "main", "20260302T085945");
  std::string many;  // past several read chunks
  for (int i = 0; i < 2000; ++i) many += line("cam2", "main", "20260302T085959");
  // For example, "20260302T091000" lies past 09:01:00 and is passed over, while "20260301T093000"
  // lies after 1 March 09:00 and is found, but "20260301T083000" lies before it and is not.
  const Row rows[] = {
      {"in order, among other streams",
       line("cam1", "sub", "20260302T085900") + line("cam1", "sub", "20260302T085930") + others, "", "20260302T085930"},
      {"a future name is passed over",
       line("cam1", "sub", "20260302T085930") + line("cam1", "sub", "20260302T091000") + others, "",
       "20260302T085930"},
      {"a damaged line before it",
       line("cam1", "sub", "20260302T085900").insert(0, "{\"seq\":") + line("cam1", "sub", "20260302T085930"),
       "", "20260302T085930"},
      {"far from the end", line("cam1", "sub", "20260302T085800") + many + "{\"seq\":1,\"cam", "",
       "20260302T085800"},
      {"only yesterday, ended by a carriage return and a line feed", others,
       crlf(line("cam1", "sub", "20260301T235930")),
       "20260301T235930"},
      {"yesterday, within the day", "", line("cam1", "sub", "20260301T093000"), "20260301T093000"},
      {"older than the day", line("cam1", "sub", "20260301T083000") + others, "", std::nullopt},
      {"no day file", "", "", std::nullopt},
  };
  for (const auto& r : rows) {
    TempDir dir;
    // A sequence file of "7" gives the stream a number, so has_lines holds for every row, even a
    // row with no matching line or no day file.
    write_file(seq_file_path(dir.path(), "cam1", StreamKind::Sub), "7");
    if (!r.today.empty()) write_file(manifest_file_path(dir.path(), "2026-03-02"), r.today);
    if (!r.yesterday.empty()) write_file(manifest_file_path(dir.path(), "2026-03-01"), r.yesterday);
    auto got = newest(dir.path());
    EXPECT_TRUE(got.has_lines) << r.what;
    EXPECT_EQ(got.segment_id, r.expected) << r.what;
  }
}

TEST(NewestManifestLine, AStreamWithoutANumberHasNoLines) {
  // No file, "0" and text that is not a number all leave the stream without lines, even though a
  // matching main line exists.
  for (const char* seq : {"", "0", "x"}) {
    TempDir dir;
    if (*seq) write_file(seq_file_path(dir.path(), "cam1", StreamKind::Main), seq);
    write_file(manifest_file_path(dir.path(), "2026-03-02"), line("cam1", "main", "20260302T085930"));
    EXPECT_EQ(newest(dir.path(), StreamKind::Main).has_lines, false) << seq;
  }
  TempDir dir;
  write_file(seq_file_path(dir.path(), "cam1", StreamKind::Main), "2\n");
  write_file(manifest_file_path(dir.path(), "2026-03-02"), line("cam1", "main", "20260302T085930"));
  EXPECT_EQ(newest(dir.path(), StreamKind::Main).segment_id, "20260302T085930");
  // The sub stream has no sequence file, so it has no lines, whatever the main stream has.
  EXPECT_EQ(newest(dir.path(), StreamKind::Sub).has_lines, false);
}

}  // namespace
}  // namespace ombrix
