/*
 * Reads back the evidence a test agent left on disk: GNU tar archives through libarchive's
 * in-memory reader, manifest day files through the product's strict line parser, and segment stems
 * through the recording module's folder listing. audit_manifest collects every parsed line plus
 * two failure lists, and ManifestAudit's queries then filter that collected vector for one camera
 * stream. The segment-count helpers work as a pair: take segment_files_per_stream as a baseline
 * first, then poll each_stream_has_more against that baseline.
 */
#include "support/evidence_audit.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "recording/manifest.hpp"
#include "recording/segment_scan.hpp"
#include "support/proc.hpp"
#include "support/tempdir.hpp"

namespace ombrix::testing {

namespace fs = std::filesystem;

// Returns a value only when the reader reaches the end marker and every member's data came back at
// full length. A missing file, a failed open, a header error or a short member read all give
// nullopt.
std::optional<std::vector<TarMember>> read_tar(const fs::path& tar) {
  archive* a = archive_read_new();
  archive_read_support_format_gnutar(a);
  std::optional<std::vector<TarMember>> out;
  // Read whole first: libarchive's file names are narrow, which on Windows
  // means the ANSI code page.
  std::error_code ec;
  // A missing or non-regular path reads nothing and the open below is skipped, so `out` stays
  // empty.
  const std::string bytes = fs::is_regular_file(tar, ec) ? read_file(tar) : std::string();
  if (fs::is_regular_file(tar, ec) && archive_read_open_memory(a, bytes.data(), bytes.size()) == ARCHIVE_OK) {
    std::vector<TarMember> members;
    archive_entry* e = nullptr;
    int rc = ARCHIVE_OK;
    bool whole = true;
    while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
      TarMember m{archive_entry_pathname(e), archive_entry_size(e), static_cast<unsigned>(archive_entry_perm(e)), {}};
      // A negative size is clamped to zero before the buffer is sized. For a 10-byte member the
      // read must return exactly 10, or the whole archive counts as damaged.
      m.data.resize(static_cast<std::size_t>(std::max<std::int64_t>(m.size, 0)));
      auto got = archive_read_data(a, m.data.data(), m.data.size());
      if (got != static_cast<la_ssize_t>(m.data.size())) whole = false;
      members.push_back(std::move(m));
    }
    // A header error leaves rc at a warning or fatal code rather than EOF, so a truncated archive
    // gives nullopt even when its earlier members read whole.
    if (rc == ARCHIVE_EOF && whole) out = std::move(members);
  }
  archive_read_free(a);
  return out;
}

// Matches the FF D8 start marker and the FF that opens the next marker. It needs at least four
// bytes, so a 3-byte string is rejected.
bool looks_like_jpeg(const std::string& data) {
  return data.size() > 3 && static_cast<unsigned char>(data[0]) == 0xFF &&
         static_cast<unsigned char>(data[1]) == 0xD8 && static_cast<unsigned char>(data[2]) == 0xFF;
}

std::vector<ManifestLine> ManifestAudit::of(const std::string& camera_id, const std::string& stream) const {
  std::vector<ManifestLine> out;
  for (const auto& l : lines) {
    if (l.camera_id == camera_id && l.stream == stream) out.push_back(l);
  }
  return out;
}

// Each line naming a segment adds one, so a segment_id counted 2 was recorded twice for that
// stream.
std::map<std::string, int> ManifestAudit::segment_counts(const std::string& camera_id,
                                                         const std::string& stream) const {
  std::map<std::string, int> out;
  for (const auto& l : of(camera_id, stream)) ++out[l.segment_id];
  return out;
}

ManifestAudit audit_manifest(const fs::path& manifest_dir) {
  ManifestAudit audit;
  std::vector<fs::path> days;
  std::error_code ec;
  // A missing or unreadable folder ends the walk without raising an error, which gives an empty
  // audit.
  for (fs::directory_iterator it(manifest_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".jsonl") days.push_back(it->path());
  }
  // Sorting the paths puts the day files in name order, so lines keep a stable file-then-line
  // order.
  std::sort(days.begin(), days.end());
  std::map<std::pair<std::string, std::string>, std::set<std::uint64_t>> seen;
  for (const auto& day : days) {
    std::string text = read_file(day);
    std::string_view rest = text;
    // `number` counts lines from 1 within each file and only labels the bad_lines entries.
    for (int number = 1; !rest.empty(); ++number) {
      auto lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
      auto entry = parse_manifest_line(line);
      if (!entry || lf == std::string_view::npos) {
        audit.bad_lines.push_back(day.filename().string() + ":" + std::to_string(number) + ": " + std::string(line));
        continue;
      }
      // Sequence numbers are checked per camera/stream pair across all day files. A repeat is
      // recorded, but the line is still kept in `lines`.
      if (!seen[{entry->camera_id, entry->stream}].insert(entry->seq).second) {
        audit.repeated_seqs.push_back(entry->camera_id + "/" + entry->stream + " seq " + std::to_string(entry->seq));
      }
      audit.lines.push_back(
          {day, entry->seq, entry->camera_id, entry->stream, entry->segment_id, entry->bytes, entry->sha256});
    }
  }
  return audit;
}

std::vector<std::string> closed_stems(const fs::path& stream_dir) { return list_segment_stems(stream_dir); }

std::vector<std::string> staged_closed_stems(const fs::path& stream_dir) {
  // All but the one written last, which ffmpeg may still be writing.
  std::vector<std::pair<fs::file_time_type, std::string>> staged;
  for (const auto& stem : list_segment_stems(staging_dir(stream_dir))) {
    std::error_code ec;
    auto t = fs::last_write_time(staging_dir(stream_dir) / ("seg_" + stem + ".mp4"), ec);
    if (!ec) staged.emplace_back(t, stem);
  }
  // Pairs sort by write time first, so the last element is the newest file; equal times fall back
  // to stem order.
  std::sort(staged.begin(), staged.end());
  if (!staged.empty()) staged.pop_back();
  std::vector<std::string> out;
  for (auto& [t, stem] : staged) out.push_back(std::move(stem));
  return out;
}

std::map<std::string, std::size_t> segment_files_per_stream(const StreamFolders& streams) {
  std::map<std::string, std::size_t> out;
  for (const auto& [stream, folder] : streams) out[stream] = list_segment_stems(folder).size();
  return out;
}

bool each_stream_has_more(const StreamFolders& streams, const std::map<std::string, std::size_t>& before,
                          std::size_t more) {
  const auto now = segment_files_per_stream(streams);
  for (const auto& [stream, count] : now) {
    // before.at throws when a stream is missing from the baseline, so the baseline must come from
    // the same StreamFolders map.
    if (count < before.at(stream) + more) return false;
  }
  return true;
}

}  // namespace ombrix::testing
