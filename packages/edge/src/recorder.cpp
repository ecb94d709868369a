/*
 * Builds a recorder's settings and shared state, and reports its segments and stream state into
 * the shared health record. scan_segments gives each finished segment that the folder scan returns
 * to the consumer channel, after storing the segment's age in the camera's health entry. A full or
 * closed channel drops the segment with a warning rather than blocking. mark_stream_down records
 * the stream as down in the same entry.
 */
#include "recorder.hpp"

#include "error.hpp"
#include "log.hpp"
#include "text.hpp"

namespace ombrix {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ombrix::recorder";

log::Fields ids(const Recorder& rec) {
  return {{"camera_id", rec.camera_id}, {"stream", stream_label(rec.stream)}};
}

// The extra fields follow the camera id and stream label.
log::Fields ids(const Recorder& rec, log::Fields more) {
  auto f = ids(rec);
  for (auto& x : more) f.push_back(std::move(x));
  return f;
}

}  // namespace

Recorder new_recorder(std::string camera_id, StreamKind stream, std::string rtsp_url, fs::path video_dir,
                      std::uint32_t segment_seconds, double min_free_gb, SharedHealth health,
                      runtime::Sender<FinishedSegment> segment_tx) {
  Recorder rec;
  // Both paths are built before camera_id is moved from; moving it first would build them from an
  // emptied string.
  rec.segment_dir = video_dir / camera_id / std::string(stream_label(stream));
  // Only the sub stream gets a frame file; for other streams frame_file keeps its default.
  if (stream == StreamKind::Sub) rec.frame_file = video_dir / "frames" / camera_id / "current.jpg";
  rec.camera_id = std::move(camera_id);
  rec.stream = stream;
  rec.rtsp_url = std::move(rtsp_url);
  rec.video_dir = std::move(video_dir);
  rec.segment_seconds = segment_seconds;
  rec.min_free_gb = min_free_gb;
  // Copies of the Recorder share running and stderr_tail, since both are shared pointers. running
  // starts false.
  rec.running = std::make_shared<std::atomic<bool>>(false);
  rec.stderr_tail = std::make_shared<StderrTail>();
  rec.health = std::move(health);
  rec.segment_tx = std::move(segment_tx);
  return rec;
}

void scan_segments(Recorder& rec, SeenStems& seen, std::chrono::system_clock::time_point now) {
  SegmentFolder folder{rec.segment_dir, rec.camera_id, rec.stream, rec.segment_seconds};
  for (auto& seg : collect_finished_segments(folder, seen)) {
    auto age = segment_age_s(seg.start, now);
    // Health is updated before the send, so the segment is recorded as announced even when the
    // channel refuses it.
    rec.health->write([&](HealthState& h) {
      apply_segment_announced(camera_status_entry(h.cameras, rec.camera_id), rec.stream, age);
    });
    // The id is copied before seg is moved into the channel, so the warning can still name it.
    std::string segment_id = seg.segment_id;
    auto sent = rec.segment_tx.try_send(std::move(seg));
    if (sent == runtime::TrySend::Ok) continue;
    log::warn(kTarget, "Segment channel full; consumer is falling behind",
              ids(rec, {{"segment_id", segment_id},
                        {"error", sent == runtime::TrySend::Full ? "no available capacity" : "channel closed"}}));
  }
}

void mark_stream_down(const Recorder& rec) {
  rec.health->write([&](HealthState& h) {
    apply_stream_down(camera_status_entry(h.cameras, rec.camera_id), rec.stream);
  });
}

}  // namespace ombrix
