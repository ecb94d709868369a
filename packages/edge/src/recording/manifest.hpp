#pragma once
// The segment manifest: one line per closed segment of either stream in a
// daily JSON-lines file under <video_dir>/manifest, with a per-stream sequence
// number and the segment's SHA-256 digest.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/health_state.hpp"
#include "recording/segment.hpp"
#include "runtime/queue.hpp"

namespace ombrix {

struct ManifestEntry {
  std::uint64_t seq = 0;
  std::string camera_id;
  std::string stream;
  std::string segment_id;
  std::string start;
  std::uint64_t dur_ms = 0;
  std::uint64_t bytes = 0;
  std::string sha256;

  bool operator==(const ManifestEntry&) const = default;
};

// "<camera id>-<main|sub>"
std::string stream_key(std::string_view camera_id, StreamKind stream);
std::filesystem::path seq_file_path(const std::filesystem::path& manifest_dir, std::string_view camera_id,
                                    StreamKind stream);
std::filesystem::path manifest_file_path(const std::filesystem::path& manifest_dir, std::string_view day);

// "2026-12-15T07:10:37.000Z"
std::string manifest_start_text(std::chrono::sys_time<std::chrono::milliseconds> start);
// "2026-12-15": the UTC date of the start, which names the day file.
std::string manifest_day(std::chrono::sys_seconds start);

// The 64 lowercase hex digits of the file's SHA-256, read in pieces, and in
// `bytes` how many were read; none with `ec` set when the file cannot be
// opened or read whole, or the runtime stops meanwhile.
std::optional<std::string> sha256_file(const std::filesystem::path& path, std::error_code& ec,
                                       std::uint64_t* bytes = nullptr);

// The compact JSON line (without its line feed), keys in record order; none
// when a text is not valid UTF-8.
std::optional<std::string> format_manifest_line(const ManifestEntry& entry);

// Strict parse of one line: one object holding each of the eight keys exactly
// once with the right type (unknown keys ignored), or an array of the eight
// values in key order; only white space around it.
std::optional<ManifestEntry> parse_manifest_line(std::string_view line);

// The next line of `text` that parses, consuming lines from its front; none at
// the end. Lines end at a line feed; one carriage return before it is dropped.
std::optional<ManifestEntry> read_manifest_entry(std::string_view& text);

std::vector<std::uint64_t> seqs_for_stream(const std::vector<ManifestEntry>& entries, std::string_view camera_id,
                                           std::string_view stream);

struct DayFigures {
  std::uint64_t segments_today = 0;
  std::uint64_t gaps_today = 0;

  bool operator==(const DayFigures&) const = default;
};

// Count and breaks of a list of sequence numbers (sorted here).
DayFigures count_sequence(std::vector<std::uint64_t> seqs);

// The camera's sub-stream figures from a day file's whole text; invalid UTF-8
// anywhere gives 0/0.
DayFigures recount_day_text(std::string_view text, std::string_view camera_id);

// Incremental recount of day files: keyed by the file's identity and size, it
// parses only what was appended since the last call and gives the same figures
// as recount_day_text over the whole file. Re-reads in full when the file
// shrank or was replaced.
class DayTally {
 public:
  DayFigures recount(const std::filesystem::path& day_file, std::string_view camera_id);
  // Whether the day file holds a line of this segment, reading what was
  // appended since the last call; a file that cannot be read holds none.
  bool holds(const std::filesystem::path& day_file, std::string_view camera_id, std::string_view stream,
             std::string_view segment_id);

 private:
  struct State {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t parsed_to = 0;  // end of the last complete line taken in
    bool invalid_utf8 = false;
    std::unordered_map<std::string, std::vector<std::uint64_t>> sub_seqs;  // sorted
    std::unordered_set<std::string> segments;  // segment_key of every complete line
    std::string tail_segment;                  // of a final line without its line feed
    std::uint64_t last_use = 0;
  };
  std::unordered_map<std::string, State> files_;
  std::uint64_t uses_ = 0;
};

// Appends `line` and a line feed to the day file, creating it. A non-empty file
// that does not end in a line feed (a crash left a fragment) gets one first; a
// failed or short write truncates the file back to its former size.
std::error_code append_manifest_line(const std::filesystem::path& day_file, std::string_view line);

// The synchronous part of the manifest writer: one segment at a time. A
// segment's line is written once, with its real digest and size, and only
// then does it leave its durable queue (`uncertified_dir` of its folder); a
// segment whose day file holds its line already gets no second one.
class ManifestWriter {
 public:
  // Segments that wait, hashed, for a manifest folder that cannot be made.
  static constexpr std::size_t kMaxWaiting = 4096;

  struct Digest {
    std::string sha256;
    std::uint64_t bytes = 0;
  };

  explicit ManifestWriter(std::filesystem::path manifest_dir) : dir_(std::move(manifest_dir)) {}

  // Digest, sequence number, append and recount, logging as it goes; stores
  // the figures in the camera's status. Returns the appended entry, or none
  // when no line was written (it has one, the hash failed, the append failed).
  std::optional<ManifestEntry> record(const FinishedSegment& segment, HealthCell& health);

  // The writer's step for a received segment: hashed at once, then recorded
  // once the manifest folder exists (made again when missing). While it
  // cannot be made (one ERROR naming it), segments wait in order, at most
  // kMaxWaiting (beyond that the oldest waits in its queue for the next start).
  void take(const FinishedSegment& segment, HealthCell& health);
  // Tries the folder again and records what waits.
  void flush(HealthCell& health);
  std::size_t waiting() const { return waiting_.size(); }
  // Ends the waiting: each line still waiting is left to the next start, with an ERROR.
  void abandon();

  // The next sequence number of the stream, already stored and written out.
  std::uint64_t next_seq(std::string_view camera_id, StreamKind stream);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct Waiting {
    FinishedSegment segment;
    Digest digest;
  };
  bool folder_ready();
  std::filesystem::path day_file(const FinishedSegment& segment) const;
  bool has_line(const FinishedSegment& segment);
  std::optional<ManifestEntry> record(const FinishedSegment& segment, const Digest& digest, HealthCell& health);
  void lose(const Waiting& w, std::string_view why);

  std::filesystem::path dir_;
  std::unordered_map<std::string, std::uint64_t> seqs_;
  DayTally tally_;
  std::deque<Waiting> waiting_;
  bool folder_failed_ = false;  // its ERROR is logged once until it works again
  bool swept_ = false;          // leftovers removed from the folder
  bool day_file_refused_ = false;  // its ERROR is logged once until it is a file again
};

// Every segment the durable queues of `video_dir` hold (each camera's
// main and sub folders), as notices of `segment_seconds`.
std::vector<FinishedSegment> uncertified_segments(const std::filesystem::path& video_dir,
                                                  std::uint32_t segment_seconds);

// How often an idle writer looks for segments whose notice it never got (a
// sender's queue overflowed while it lagged, or a stop came first).
inline constexpr std::chrono::seconds kManifestRelisting{30};

// How often the writer tries a manifest folder it could not make, while segments wait.
inline constexpr std::chrono::milliseconds kManifestFolderRetry{2000};

// Creates <video_dir>/manifest.
std::error_code create_manifest_dir(const std::filesystem::path& video_dir);

// Removes the temporaries ("..seq-*.tmp*") that a kill during a sequence
// file's save leaves behind; the writer's first step once its folder exists.
void remove_seq_leftovers(const std::filesystem::path& manifest_dir);

// The manifest writer task: records every segment received until the queue
// is closed and drained, and what the durable queues hold at its start and,
// when idle, every `relisting` (notices lost to a full queue or a stop). A
// manifest folder that cannot be made ends nothing: the writer keeps taking
// segments (recording never waits for it) and tries the folder again every
// `folder_retry`; sequence-file leftovers are removed once it exists.
boost::asio::awaitable<void> run_manifest_writer(std::filesystem::path video_dir,
                                                 runtime::Receiver<FinishedSegment> rx, SharedHealth health,
                                                 std::chrono::milliseconds folder_retry = kManifestFolderRetry,
                                                 std::uint32_t segment_seconds = 30,
                                                 std::chrono::milliseconds relisting = kManifestRelisting);

}  // namespace ombrix
