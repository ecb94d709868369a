// Spool file names: the grammar shared by the producers and the uploader
// (docs/design/spool-handover.md).
#include <gtest/gtest.h>

#include <chrono>

#include <date/date.h>

#include "base/text.hpp"
#include "evidence/spool.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::string_literals;

sys_seconds utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_seconds{date::sys_days{date::year{y} / mo / d}.time_since_epoch()} + hours{h} +
         minutes{mi} + seconds{s};
}

TEST(SpoolKind, PropertiesInDeclaredOrder) {
  struct Row {
    SpoolKind kind;
    const char* prefix;
    const char* ingest;
    const char* type;
    std::optional<std::string_view> marker;
    const char* suffix;
  };
  const Row rows[] = {
      {SpoolKind::Segments, "segment_", "/ingest/segments", "video/mp4", ".mp4", "mp4"},
      {SpoolKind::Frames, "frames_", "/ingest/frames", "application/x-tar", ".tar", "tar"},
      {SpoolKind::Txns, "txns_", "/ingest/txns", "application/json", std::nullopt, "json"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(static_cast<std::size_t>(r.kind), i);
    EXPECT_EQ(spool_kinds[i], r.kind);
    EXPECT_EQ(prefix(r.kind), r.prefix);
    EXPECT_EQ(ingest_path(r.kind), r.ingest);
    EXPECT_EQ(content_type(r.kind), r.type);
    EXPECT_EQ(camera_end_marker(r.kind), r.marker);
    EXPECT_EQ(content_suffix(r.kind), r.suffix);
  }
  EXPECT_EQ(state_extension(SpoolState::Pending), "pending");
  EXPECT_EQ(state_extension(SpoolState::Uploaded), "uploaded");
  EXPECT_EQ(state_extension(SpoolState::Rejected), "rejected");
  EXPECT_EQ(heartbeat_snapshot_name, "heartbeat-last.json");
}

TEST(SpoolNames, Builders) {
  EXPECT_EQ(segment_spool_name("cam_0a1b2c3d", "20250301T101500"),
            "segment_cam_0a1b2c3d_20250301T101500.mp4.pending");
  EXPECT_EQ(frames_spool_name("cam_0a1b2c3d", "20250301T101500"),
            "frames_cam_0a1b2c3d_20250301T101500.tar.pending");
  // Truncated to the second, never rounded up.
  EXPECT_EQ(txns_spool_name(utc(2025, 3, 1, 10, 15, 12) + milliseconds{999}),
            "txns_20250301T101512.json.pending");
  EXPECT_EQ(txns_spool_name(utc(2025, 12, 31, 23, 59, 59) + nanoseconds{999'999'999}),
            "txns_20251231T235959.json.pending");

  // Ids that would put the file outside the spool folder are refused.
  for (std::string bad : {"a/b"s, "../x"s, "..\\x"s, "a\0b"s}) {
    EXPECT_EQ(segment_spool_name(bad, "20250301T101500"), std::nullopt) << bad;
    EXPECT_EQ(frames_spool_name(bad, "20250301T101500"), std::nullopt) << bad;
    EXPECT_EQ(frames_spool_name("cam", bad), std::nullopt) << bad;
  }
  EXPECT_EQ(segment_spool_name("..", "20250301T101500"), "segment_.._20250301T101500.mp4.pending");
}

TEST(ParseSpoolName, Table) {
  using R = std::variant<SpoolName, ParkReason>;
  const auto seg = [](sys_seconds t, std::optional<std::string> id) {
    return R{SpoolName{SpoolKind::Segments, t, std::move(id)}};
  };
  const sys_seconds t0 = utc(2025, 3, 1, 10, 15, 0);
  struct Row {
    std::string name;
    R expected;
  };
  const Row rows[] = {
      {"segment_cam_0a1b2c3d_20250301T101500.mp4.pending", seg(t0, "cam_0a1b2c3d")},
      {"frames_cam_0a1b2c3d_20250301T101500.tar.pending",
       SpoolName{SpoolKind::Frames, t0, "cam_0a1b2c3d"}},
      {"txns_20250301T101512.json.pending",
       SpoolName{SpoolKind::Txns, utc(2025, 3, 1, 10, 15, 12), std::nullopt}},
      // Only the file name counts.
      {"/var/spool/ombrix/segment_cam_20250301T101500.mp4.pending", seg(t0, "cam")},
      // Every ".pending" goes, in one pass: what the removal joins stays.
      {"segment_a.pending_20250301T101500.mp4.pending", seg(t0, "a")},
      {"segment_a.pe.pendingnding_20250301T101500.mp4.pending", seg(t0, "a.pending")},
      {"segment_cam_20250301T101500.mp4.pending", seg(t0, "cam")},
      {"segment_cam_20250301T101500.mp4.uploaded", seg(t0, "cam")},
      // The first stamp-like piece wins, even inside the camera id.
      {"segment_x_20240101T000000_20250301T101500.mp4.pending",
       seg(utc(2024, 1, 1, 0, 0, 0), "x_20240101T000000")},
      {"segment_cam_20251399T999999_20250301T101500.mp4.pending", ParkReason::NoTimestamp},
      {"segment__20250301T101500.mp4.pending", seg(t0, std::nullopt)},
      {"segment_20250301T101500.mp4.pending", seg(t0, std::nullopt)},
      {"segment_cam_20250301T101500.pending", seg(t0, std::nullopt)},
      {"Segment_cam_20250301T101500.mp4.pending", ParkReason::Unrecognised},
      {"segmentcam_20250301T101500.mp4.pending", ParkReason::Unrecognised},
      {"segment_cam_20250229T101500.mp4.pending", ParkReason::NoTimestamp},
      {"segment_cam_20240229T235959.mp4.pending", seg(utc(2024, 2, 29, 23, 59, 59), "cam")},
      {"segment_cam_20250301T235960.mp4.pending", ParkReason::NoTimestamp},
      {"segment_cam_20250301T240000.mp4.pending", ParkReason::NoTimestamp},
      {"segment_cam_2025+301T101500.mp4.pending", ParkReason::NoTimestamp},
      {"segment_cam_20250301T1015.mp4.pending", ParkReason::NoTimestamp},
      {"txns_.json.pending", ParkReason::NoTimestamp},
      // 15 bytes with 'T' at byte 8 but a multi-byte character: qualifies, fails.
      {"segment_cam_202503\xC3\xA9T101500.mp4.pending", ParkReason::NoTimestamp},
      // 15 characters but 16 bytes: not a candidate; the later stamp is used.
      {"segment_cam_20250301T10150\xC3\xA9_20250301T101500.mp4.pending",
       seg(t0, "cam_20250301T10150\xC3\xA9")},
      // A byte that is not UTF-8 reads as U+FFFD.
      {"segment_cam\xFF_20250301T101500.mp4.pending", seg(t0, "cam\xEF\xBF\xBD")},
      {"", ParkReason::Unrecognised},
      {"/var/spool/", ParkReason::Unrecognised},
      {"notes.txt", ParkReason::Unrecognised},
      {"heartbeat-last.json", ParkReason::Unrecognised},
  };
  for (const Row& r : rows) {
    fs::path name;
    try {
      name = text::path_from_utf8(r.name);
    } catch (const fs::filesystem_error&) {
      continue;  // ill-formed UTF-8: no name on a system of UTF-16 names
    }
    EXPECT_EQ(parse_spool_name(name), r.expected) << r.name;
  }
  EXPECT_EQ(park_reason_text(ParkReason::Unrecognised), "unrecognised spool file name");
  EXPECT_EQ(park_reason_text(ParkReason::NoTimestamp),
            "no parseable timestamp in the file name (written by an older agent?)");
}

TEST(ParseSpoolName, RoundTripsTheBuilders) {
  const sys_seconds t = utc(2026, 12, 15, 7, 10, 37);
  for (std::string id : {"cam"s, "cam_0a1b2c3d"s, "front_door_left"s, "till.2"s, "kasse-\xC3\xBC"s}) {
    auto seg = parse_spool_name(text::path_from_utf8(*segment_spool_name(id, "20261215T071037")));
    EXPECT_EQ(seg, (std::variant<SpoolName, ParkReason>{SpoolName{SpoolKind::Segments, t, id}})) << id;
    auto frames = parse_spool_name(text::path_from_utf8(*frames_spool_name(id, "20261215T071037")));
    EXPECT_EQ(frames, (std::variant<SpoolName, ParkReason>{SpoolName{SpoolKind::Frames, t, id}})) << id;
  }
  auto txns = parse_spool_name(txns_spool_name(t + milliseconds{250}));
  EXPECT_EQ(txns, (std::variant<SpoolName, ParkReason>{SpoolName{SpoolKind::Txns, t, std::nullopt}}));
}

// Every stamp a name can hold is said as it is, far beyond the range of a
// nanosecond clock (1677 to 2262).
TEST(RecordedAtText, EveryFourDigitYear) {
  struct Row {
    std::string stamp;
    std::string text;
  };
  const Row rows[] = {
      {"20250301T101500", "2025-03-01T10:15:00+00:00"},
      {"00000101T000000", "0000-01-01T00:00:00+00:00"},
      {"16770921T001243", "1677-09-21T00:12:43+00:00"},
      {"19700101T000000", "1970-01-01T00:00:00+00:00"},
      {"22620411T234717", "2262-04-11T23:47:17+00:00"},
      {"22990615T120000", "2299-06-15T12:00:00+00:00"},
      {"99991231T235959", "9999-12-31T23:59:59+00:00"},
  };
  for (const Row& r : rows) {
    auto parsed = parse_spool_name(fs::path("txns_" + r.stamp + ".json.pending"));
    ASSERT_TRUE(std::holds_alternative<SpoolName>(parsed)) << r.stamp;
    EXPECT_EQ(recorded_at_text(std::get<SpoolName>(parsed).recorded_at), r.text);
  }
}

TEST(WithState, ReplacesOnlyTheLastExtension) {
  struct Row {
    const char* in;
    SpoolState state;
    const char* out;
  };
  const Row rows[] = {
      {"/s/segment_c_20250301T101500.mp4.pending", SpoolState::Uploaded,
       "/s/segment_c_20250301T101500.mp4.uploaded"},
      {"frames_c_20250301T101500.tar.pending", SpoolState::Rejected,
       "frames_c_20250301T101500.tar.rejected"},
      {"txns_20250301T101512.json.uploaded", SpoolState::Pending, "txns_20250301T101512.json.pending"},
  };
  for (const Row& r : rows) {
    const fs::path in = r.in;
    EXPECT_EQ(with_state(in, r.state), fs::path(r.out)) << r.in;
    EXPECT_EQ(in, fs::path(r.in));
  }
}

}  // namespace
}  // namespace ombrix
