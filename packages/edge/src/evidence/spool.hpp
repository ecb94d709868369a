#pragma once
// Spool files: the names under which producers hand files to the uploader.
//
// A spool file lies directly in the spool folder and is named
//   <prefix><fields>.<content suffix>.<state>
// e.g. segment_cam_0a1b2c3d_20250301T101500.mp4.pending. The state extension
// is always the last one and is the only part that changes (pending ->
// uploaded | rejected). See docs/design/spool-handover.md for who creates,
// renames and deletes each name.
//
// API for producers and consumers:
//   - SpoolKind with prefix(), ingest_path(), content_type(),
//     camera_end_marker(), content_suffix().
//   - segment_spool_name / frames_spool_name / txns_spool_name: the pending
//     names (camera ids that could leave the folder are refused);
//     heartbeat_snapshot_name for the heartbeat's local copy.
//   - parse_spool_name: the uploader's reading of a name, or a ParkReason.
//   - with_state: the same path under another state extension.
//   - write_spool_file / link_or_copy_into_spool: the only ways a producer
//     creates a spool file. Content is written under "<final>.partial" and
//     renamed into place, so a pending name never shows a partial file; a
//     name stamped by the clock never replaces another file. Both
//     make the spool folder again when it is missing; one that cannot be made
//     is their failure, naming it.
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace ombrix {

enum class SpoolKind { Segments, Frames, Txns };

inline constexpr std::array<SpoolKind, 3> spool_kinds{SpoolKind::Segments, SpoolKind::Frames,
                                                      SpoolKind::Txns};

// "segment_", "frames_", "txns_".
std::string_view prefix(SpoolKind kind);
// "/ingest/segments", "/ingest/frames", "/ingest/txns".
std::string_view ingest_path(SpoolKind kind);
// "video/mp4", "application/x-tar", "application/json".
std::string_view content_type(SpoolKind kind);
// ".mp4", ".tar"; none for Txns (its names carry no camera id).
std::optional<std::string_view> camera_end_marker(SpoolKind kind);
// "mp4", "tar", "json".
std::string_view content_suffix(SpoolKind kind);

enum class SpoolState { Pending, Uploaded, Rejected };

// "pending", "uploaded", "rejected".
std::string_view state_extension(SpoolState state);

// The heartbeat's local copy in the spool folder; it has no state extension,
// so the uploader and the janitor leave it alone.
inline constexpr std::string_view heartbeat_snapshot_name = "heartbeat-last.json";

// Suffix of the temporary name a spool file is written under before it is
// renamed to its final name. Such names never end in ".pending".
inline constexpr std::string_view partial_suffix = ".partial";

// Whether `part` (a camera or segment id) can stand inside a spool file name without the name
// leaving the spool folder (no "/", "\", NUL). Validation refuses such ids
// already; the builders check again.
bool spool_name_part_ok(std::string_view part);

// "segment_<camera_id>_<segment_id>.mp4.pending", or none when an id would
// make the name leave the spool folder.
std::optional<std::string> segment_spool_name(std::string_view camera_id,
                                              std::string_view segment_id);
// "frames_<camera_id>_<segment_id>.tar.pending", or none (as above).
std::optional<std::string> frames_spool_name(std::string_view camera_id,
                                             std::string_view segment_id);
// "txns_YYYYmmddTHHMMSS.json.pending" from `written_at` in UTC, truncated to
// the second.
std::string txns_spool_name(std::chrono::system_clock::time_point written_at);

// The error text a producer logs when a builder refused an id.
inline constexpr std::string_view unusable_camera_id_error =
    "the camera id cannot be part of a spool file name";

struct SpoolName {
  SpoolKind kind;
  std::chrono::sys_seconds recorded_at;
  std::optional<std::string> camera_id;

  bool operator==(const SpoolName&) const = default;
};

enum class ParkReason { Unrecognised, NoTimestamp };

// "unrecognised spool file name" and
// "no parseable timestamp in the file name (written by an older agent?)".
std::string_view park_reason_text(ParkReason reason);

// Reads the kind, the recorded-at time and the camera id back from the file
// name of `path` (only its last component counts). Every ".pending" in the
// name is removed first, in one left-to-right pass; the time is the first
// piece (split at "." and "_") of 15 bytes with 'T' at index 8.
std::variant<SpoolName, ParkReason> parse_spool_name(const std::filesystem::path& path);

// `recorded_at` as RFC 3339 in whole seconds with "+00:00", counted on the
// calendar in seconds, so that every stamp a name can hold (years 0000 to
// 9999) is said as it is: 2025-03-01T10:15:00+00:00.
std::string recorded_at_text(std::chrono::sys_seconds recorded_at);

// `path` with its last extension replaced: X.mp4.pending -> X.mp4.uploaded.
std::filesystem::path with_state(const std::filesystem::path& path, SpoolState state);

// How a written spool file takes its final name.
enum class SpoolPlacement {
  // A name stamped by the clock (an export, a frame archive) that is taken,
  // pending, delivered or parked (a clock that stepped back names a second
  // again), is given the next free second of its stamp; no file is replaced.
  NextFreeSecond,
  // The one name that is rewritten in place: the heartbeat's local copy.
  Replace,
};

// The same name with its stamp (the last piece, split at "." and "_", of 15
// bytes "YYYYmmddTHHMMSS" that reads as a time) one second later; none when
// the name holds no stamp.
std::optional<std::string> next_second_name(std::string_view name);

// Writes the spool file `final_name` in `spool_dir`: `write` fills the given
// temporary path ("<final_name>.partial", to be created or truncated), then
// the temporary's content is synced to the device and it is renamed to the
// final name, or as `placement` says where that name is taken; `placed`
// (when given) gets the name it took.
// `write` returns its failure text, or none on success. On any failure the
// temporary is removed and nothing new appears under a final name; the
// failure text is returned.
using SpoolWriter = std::function<std::optional<std::string>(const std::filesystem::path& partial)>;
std::optional<std::string> write_spool_file(const std::filesystem::path& spool_dir,
                                            std::string_view final_name, const SpoolWriter& write,
                                            SpoolPlacement placement = SpoolPlacement::NextFreeSecond,
                                            std::string* placed = nullptr);
// The same for a document held in memory.
std::optional<std::string> write_spool_file(const std::filesystem::path& spool_dir,
                                            std::string_view final_name, std::string_view content,
                                            SpoolPlacement placement = SpoolPlacement::NextFreeSecond,
                                            std::string* placed = nullptr);

// Delivered: the segment's uploaded or rejected name is there already, on
// this very segment (the same file, or a copy with the same bytes).
enum class Spooled { AlreadyThere, Delivered, Linked, Copied };

struct SpoolOutcome {
  std::optional<Spooled> spooled;  // none: failed, see `error`
  std::string error;               // the copy's error text when it failed
};

// Places `source` in `spool_dir` under `final_name`: nothing when that name
// exists already, or its uploaded or rejected name is this segment; else a hard link (atomic,
// straight to the final name); when linking fails for any reason, a copy
// under the temporary name, renamed to the final name unless one appeared
// meanwhile (then AlreadyThere). The link's error is discarded; a failed copy's
// error (the system's text, e.g. "No space left on device") is the outcome's.
SpoolOutcome link_or_copy_into_spool(const std::filesystem::path& source,
                                     const std::filesystem::path& spool_dir,
                                     std::string_view final_name);

}  // namespace ombrix
