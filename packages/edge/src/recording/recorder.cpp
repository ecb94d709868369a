#include "recording/recorder.hpp"

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "runtime/blocking.hpp"
#include "runtime/clock.hpp"

namespace ombrix {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ombrix::recorder";

log::Fields ids(const Recorder& rec, log::Fields more = {}) {
  return stream_fields(rec.camera_id, rec.stream, std::move(more));
}

}  // namespace

Recorder new_recorder(std::string camera_id, StreamKind stream, std::string rtsp_url, fs::path video_dir,
                      std::uint32_t segment_seconds, double min_free_gb, SharedHealth health,
                      runtime::Sender<FinishedSegment> segment_tx) {
  Recorder rec;
  rec.segment_dir = video_dir / text::path_from_utf8(camera_id) / std::string(stream_label(stream));
  if (stream == StreamKind::Sub) rec.frame_file = video_dir / "frames" / text::path_from_utf8(camera_id) / "current.jpg";
  rec.camera_id = std::move(camera_id);
  rec.stream = stream;
  rec.rtsp_url = std::move(rtsp_url);
  rec.recycle = RecycleRequest::shared_for(video_dir);
  rec.video_dir = std::move(video_dir);
  rec.segment_seconds = segment_seconds;
  rec.min_free_gb = min_free_gb;
  rec.running = std::make_shared<std::atomic<bool>>(false);
  rec.health = std::move(health);
  rec.segment_tx = std::move(segment_tx);
  return rec;
}

namespace {

// The status update of one segment handed on.
void mark_announced(Recorder& rec, const FinishedSegment& seg, std::chrono::system_clock::time_point now) {
  auto age = segment_age_s(seg.start, now);
  // The age is read from the monotonic clock later on: a step of the wall clock does not change it.
  const auto elapsed = now - seg.start;
  const auto at = runtime::Clock::now();
  rec.health->write([&](HealthState& h) {
    CameraStatus& status = camera_status_entry(h.cameras, rec.camera_id);
    apply_segment_announced(status, rec.stream, age);
    if (rec.stream == StreamKind::Sub) note_segment_age(status, elapsed, at);
  });
}

// Hands on what a pass returned, in order, without waiting.
void hand_on(Recorder& rec, SegmentScanner& scanner, const std::vector<FinishedSegment>& segments,
             std::chrono::system_clock::time_point now) {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto sent = rec.segment_tx.try_send(segments[i]);
    if (sent == runtime::TrySend::Ok) {
      mark_announced(rec, segments[i], now);
      continue;
    }
    // Delayed, never dropped: this one and the rest wait, in order, for the next pass.
    if (scanner.stall_begins()) {
      log::warn(kTarget, "Segment channel full; consumer is falling behind",
                ids(rec, {{"segment_id", segments[i].segment_id},
                          {"error", sent == runtime::TrySend::Full ? "no available capacity" : "channel closed"}}));
    }
    for (std::size_t j = i; j < segments.size(); ++j) scanner.give_back(segments[j]);
    return;
  }
  scanner.handed_on();  // nothing waits: a stall, if there was one, is over
}

// Where the start-up work runs: a named executor, and no co_await inside ?:
// (g++ 12 destroys such temporaries twice).
boost::asio::any_io_executor startup_executor(const Recorder& rec) {
  return rec.startup_lane ? *rec.startup_lane : runtime::Runtime::current()->blocking_pool().get_executor();
}

}  // namespace

void scan_segments(Recorder& rec, SegmentScanner& scanner, std::chrono::system_clock::time_point now) {
  hand_on(rec, scanner, scanner.pass(), now);
}

boost::asio::awaitable<void> start_scanner(Recorder& rec, SegmentScanner& scanner) {
  std::uint64_t removed = 0;
  // Off the workers, which the other tasks need. `rec` and `scanner` live in
  // the caller's frame, which the step's completion keeps until it has returned.
  auto step = [&scanner, &removed] { return scanner.start(removed); };
  boost::asio::any_io_executor lane = startup_executor(rec);
  std::vector<FinishedSegment> segments = co_await runtime::run_blocking(lane, std::move(step));
  if (removed > 0) {
    log::info(kTarget, "Removed zero-byte segments left by an unclean shutdown", ids(rec, {{"removed", removed}}));
  }
  hand_on(rec, scanner, segments, std::chrono::system_clock::now());
}

void mark_stream_down(const Recorder& rec) {
  rec.health->write([&](HealthState& h) {
    apply_stream_down(camera_status_entry(h.cameras, rec.camera_id), rec.stream);
  });
}

}  // namespace ombrix
