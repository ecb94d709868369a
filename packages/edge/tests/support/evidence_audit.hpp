#pragma once
// Read-back checks of what a running or killed agent left on disk: the spool's
// pending files, its frame archives, the segment manifest. Shared by the
// RTSP, crash and disk-full tests, which judge the same guarantees.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ombrix::testing {

struct TarMember {
  std::string name;
  std::int64_t size = 0;
  unsigned mode = 0;
  std::string data;
};

// Every member of a GNU tar archive, or none when the archive is cut short or
// damaged (libarchive's reader).
std::optional<std::vector<TarMember>> read_tar(const std::filesystem::path& tar);

// Whether `data` starts like a JPEG picture (SOI marker).
bool looks_like_jpeg(const std::string& data);

// The inode of `path` (on Windows its file index), or 0 when it cannot be read.
std::uint64_t inode_of(const std::filesystem::path& path);

// 64 lowercase hex digits from the system's sha256sum (on Windows, BCrypt).
std::string sha256sum_of(const std::filesystem::path& path);
// The same for many files at once (a few sha256sum runs): path -> digest; a
// file that could not be read has no entry.
std::map<std::filesystem::path, std::string> sha256sums(const std::vector<std::filesystem::path>& files);

struct ManifestLine {
  std::filesystem::path file;
  std::uint64_t seq = 0;
  std::string camera_id;
  std::string stream;
  std::string segment_id;
  std::uint64_t bytes = 0;
  std::string sha256;
};

struct ManifestAudit {
  std::vector<ManifestLine> lines;
  // "file:line: text" of every line that fails the strict parser (a final
  // fragment without its line feed included).
  std::vector<std::string> bad_lines;
  // "camera/stream seq N" for every sequence number used more than once.
  std::vector<std::string> repeated_seqs;

  // The lines of one camera stream, in file order.
  std::vector<ManifestLine> of(const std::string& camera_id, const std::string& stream) const;
  // segment_id -> how many lines name it, for one camera stream.
  std::map<std::string, int> segment_counts(const std::string& camera_id, const std::string& stream) const;
};

// Reads every "*.jsonl" day file of `manifest_dir` with the product's strict
// line parser.
ManifestAudit audit_manifest(const std::filesystem::path& manifest_dir);

// Stems of the closed segments of a stream folder: every segment placed in
// it (a closed file waits in the staging folder for a second at most).
std::vector<std::string> closed_stems(const std::filesystem::path& stream_dir);
// Those of its staging folder but the one written last (the one ffmpeg may
// still be writing): closed, not placed yet.
std::vector<std::string> staged_closed_stems(const std::filesystem::path& stream_dir);

// Segment files of each stream folder (keyed as given), and whether every
// folder now holds at least `more` beyond such a count.
using StreamFolders = std::map<std::string, std::filesystem::path>;
std::map<std::string, std::size_t> segment_files_per_stream(const StreamFolders& streams);
bool each_stream_has_more(const StreamFolders& streams, const std::map<std::string, std::size_t>& before,
                          std::size_t more);

}  // namespace ombrix::testing
