// The recorder's coroutine: owns the ffmpeg child and performs what
// RecorderPolicy decides. Kept thin; the decisions are tested as tables.
#include <array>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/open_files.hpp"
#include "platform/process.hpp"
#include "recording/ffmpeg_version.hpp"
#include "recording/recorder.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace ombrix {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ombrix::recorder";

log::Fields ids(const Recorder& rec, log::Fields more = {}) {
  return stream_fields(rec.camera_id, rec.stream, std::move(more));
}

// Stops a child on purpose: SIGTERM lets ffmpeg write the open segment's
// index; SIGKILL only when it has not exited within the grace period. An
// abort during the wait still kills it, as the handle is then released.
boost::asio::awaitable<void> stop_child(std::optional<platform::Child>& child, RecorderTimings timings) {
  if (!child) co_return;
  try {
    child->terminate();
    auto deadline = runtime::Clock::now() + timings.stop_grace;
    while (!child->try_wait() && runtime::Clock::now() < deadline) {
      co_await runtime::sleep_for(timings.stop_poll);
    }
  } catch (const Error&) {
    // The status cannot be queried: releasing the handle kills and reaps it.
  }
  child.reset();
}

// The exit of a child is often seen before its reader has taken the last
// lines out of the pipe; its report waits for them, but only briefly, as a
// process the child left behind may hold the pipe open.
// GCC warns falsely (-Wmismatched-new-delete) when the operator's frames are inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<void> await_stderr_closed(std::shared_ptr<runtime::WakeSignal> closed,
                                                 std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto deadline = runtime::Clock::now() + limit;
  while (!closed->pending() && runtime::Clock::now() < deadline) {
    co_await (closed->wait() || runtime::sleep_until(deadline));
  }
}
#pragma GCC diagnostic pop

// Before every start: the shared answer stands until the ffmpeg that runs may
// be another (see SharedFfmpegProbe), so the option follows it.
boost::asio::awaitable<void> learn_socket_timeout(Recorder& rec) {
  if (!rec.ffmpeg_probe) {
    rec.ffmpeg_probe = std::make_shared<SharedFfmpegProbe>(ffmpeg_environment(platform::current_environment()));
  }
  FfmpegProbe probe = co_await rec.ffmpeg_probe->get();
  if (probe.started) {
    rec.socket_timeout = probe.chosen_socket_timeout();
    rec.ffmpeg_answer = probe.generation;
  }
}

// A folder the recorder writes: made again whenever it is missing. One that
// cannot be made is an ERROR naming it (once, until it can be made again);
// `failed` keeps that state between calls.
bool recorder_folder(const Recorder& rec, const fs::path& dir, bool& failed, std::string_view error_message,
                     std::string_view recovered_message) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    if (!std::exchange(failed, true)) {
      log::error(kTarget, error_message,
                 ids(rec, {{"dir", text::display(dir)}, {"error", platform::os_error_text(ec.value())}}));
    }
    return false;
  }
  if (std::exchange(failed, false)) log::info(kTarget, recovered_message, ids(rec, {{"dir", text::display(dir)}}));
  return true;
}

constexpr std::string_view kSegmentFolderError = "Segment folder cannot be created; recording waits for it";
constexpr std::string_view kSegmentFolderBack = "Segment folder usable again";
constexpr std::string_view kFrameFolderError =
    "Still-frame folder cannot be created; recording without the still frame";
constexpr std::string_view kFrameFolderBack = "Still-frame folder usable again; restarting ffmpeg with the still frame";

// A scan pass with the current child as the folder's writer: a child whose
// exit has been seen (and reaped) is never named, its pid may be reused.
void scan_with(Recorder& rec, SegmentScanner& scanner, const std::optional<platform::Child>& child) {
  scanner.set_writer(child ? std::optional<int>(child->pid()) : std::nullopt);
  scan_segments(rec, scanner);
}

// The wall clock against the monotonic one: a drop between two looks is a step back.
std::chrono::milliseconds wall_lead() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch() - steady_clock::now().time_since_epoch());
}

// A drop of the wall clock's lead this large is a step back, not drift.
constexpr std::chrono::milliseconds kStepBack{500};

}  // namespace

boost::asio::awaitable<void> read_ffmpeg_stderr(std::string camera_id, boost::asio::readable_pipe pipe,
                                                SharedStderrTail tail, StreamKind stream, std::string secret,
                                                std::shared_ptr<runtime::WakeSignal> closed) {
  FfmpegStderrLog handler(std::move(camera_id), stream, std::move(tail), std::move(secret));
  LineSplitter lines;
  auto on_line = [&handler](std::string_view line) { handler.line(line); };
  std::array<char, 8192> buf;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(boost::asio::buffer(buf),
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
    if (n > 0) lines.feed(std::string_view(buf.data(), n), on_line);
    if (ec) {
      if (runtime::is_cancellation(ec)) {
        closed->notify();
        throw boost::system::system_error(ec);
      }
      break;  // end of the pipe (the child is gone) or a read error
    }
  }
  lines.finish(on_line);
  closed->notify();
}

FfmpegChild spawn_ffmpeg(Recorder& rec, const boost::asio::any_io_executor& ex, bool still_frame) {
  // Its folders are made by the caller, each time, which reports their faults.
  const std::optional<fs::path> frame_file = still_frame ? rec.frame_file : std::nullopt;
  const std::string timeout_option = rec.socket_timeout.value_or(std::string(kFallbackSocketTimeout));
  platform::ChildSpec spec{"ffmpeg",
                           ffmpeg_arguments(rec.stream, rec.rtsp_url, staging_dir(rec.segment_dir), rec.segment_seconds,
                                            frame_file, timeout_option),
                           ffmpeg_environment(platform::current_environment())};
  std::optional<platform::Child> child;
  try {
    child.emplace(platform::Child::spawn(ex, spec));
  } catch (const Error& e) {
    throw Error(ffmpeg_start_error(e));
  }
  auto tail = std::make_shared<StderrTail>();
  auto closed = std::make_shared<runtime::WakeSignal>(ex);
  runtime::spawn_task(ex, "ffmpeg stderr",
                      read_ffmpeg_stderr(rec.camera_id, child->take_stderr(), tail, rec.stream,
                                         url_password(rec.rtsp_url), closed));
  return {std::move(*child), std::move(tail), std::move(closed)};
}

// The same false -Wmismatched-new-delete as above, on this coroutine's frame.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<std::error_code> supervise_recorder(Recorder& rec) {
  using Kind = RecorderAction::Kind;
  using EventKind = RecorderEvent::Kind;
  rec.running->store(true);
  // Folder faults are retried before each start of ffmpeg; this camera's other
  // stream and every other camera go on meanwhile. Without its still-frame
  // folder the sub stream records its segments all the same.
  bool segment_folder_failed = false;
  bool frame_folder_failed = false;
  const std::optional<fs::path> frame_dir =
      rec.frame_file ? std::optional<fs::path>(rec.frame_file->parent_path()) : std::nullopt;
  (void)recorder_folder(rec, staging_dir(rec.segment_dir), segment_folder_failed, kSegmentFolderError,
                        kSegmentFolderBack);
  if (frame_dir) (void)recorder_folder(rec, *frame_dir, frame_folder_failed, kFrameFolderError, kFrameFolderBack);
  bool child_has_frame = true;
  auto last_frame_try = runtime::Clock::now();
  log::info(kTarget, "Starting recorder", ids(rec, {{"dir", text::display(rec.segment_dir)}}));
  SegmentScanner seen(SegmentFolder{rec.segment_dir, rec.camera_id, rec.stream, rec.segment_seconds});
  co_await start_scanner(rec, seen);
  RecorderPolicy policy(rec.stream, rec.min_free_gb, rec.timings, rec.segment_seconds);
  auto ex = co_await boost::asio::this_coro::executor;
  std::optional<platform::Child> child;
  SharedStderrTail stderr_tail;                        // of `child`
  std::shared_ptr<runtime::WakeSignal> stderr_closed;  // of `child`
  RecorderEvent event{EventKind::Started};
  std::chrono::milliseconds last_lead = wall_lead();
  runtime::Clock::time_point spawned_at{};

  for (;;) {
    RecorderAction action = policy.on(event, runtime::Clock::now(), rec.running->load());
    switch (action.kind) {
      case Kind::MeasureSpace: {
        std::optional<double> free = rec.free_space(rec.video_dir);
        if (free && *free < rec.min_free_gb && rec.recycle) rec.recycle->ring();
        event = {EventKind::SpaceMeasured, free};
        break;
      }
      case Kind::StopForSpace:
        log::error(kTarget, "Free space below threshold; stopping recording",
                   ids(rec, {{"free_gb", action.free_gb}, {"threshold_gb", action.threshold_gb}}));
        co_await stop_child(child, rec.timings);
        rec.health->write([](HealthState& h) { set_video_disk_full(h, true); });
        event = {EventKind::Done};
        break;
      case Kind::ResumeForSpace:
        log::info(kTarget, "Free space recovered; resuming recording", ids(rec, {{"free_gb", action.free_gb}}));
        rec.health->write([](HealthState& h) { set_video_disk_full(h, false); });
        event = {EventKind::Done};
        break;
      case Kind::Spawn: {
        co_await learn_socket_timeout(rec);
        // ffmpeg writes into the staging folder, which makes the segment folder too.
        if (!recorder_folder(rec, staging_dir(rec.segment_dir), segment_folder_failed, kSegmentFolderError,
                             kSegmentFolderBack)) {
          event = {EventKind::SpawnFailed};
          break;
        }
        child_has_frame = !frame_dir || recorder_folder(rec, *frame_dir, frame_folder_failed, kFrameFolderError,
                                                        "Still-frame folder usable again");
        last_frame_try = runtime::Clock::now();
        try {
          last_lead = wall_lead();
          FfmpegChild spawned = spawn_ffmpeg(rec, ex, child_has_frame);
          child.emplace(std::move(spawned.child));
          stderr_tail = std::move(spawned.stderr_tail);
          stderr_closed = std::move(spawned.stderr_closed);
          spawned_at = runtime::Clock::now();
          log::info(kTarget, "Spawned ffmpeg", ids(rec));
          event = {EventKind::Spawned};
        } catch (const Error& e) {
          log::warn(kTarget, "Failed to spawn ffmpeg", ids(rec, {{"error", e.message()}}));
          event = {EventKind::SpawnFailed};
        }
        break;
      }
      case Kind::Sleep:
        co_await runtime::sleep_for(action.duration);
        event = {EventKind::Slept};
        break;
      case Kind::Poll: {
        std::optional<platform::ExitStatus> status;
        try {
          status = child->try_wait();
        } catch (const Error& e) {
          log::warn(kTarget, "ffmpeg wait failed", {{"camera_id", rec.camera_id}, {"error", e.message()}});
          child.reset();
          event = {EventKind::QueryFailed};
          break;
        }
        if (!status) {
          event = {EventKind::ChildRunning};
          break;
        }
        co_await await_stderr_closed(stderr_closed, rec.timings.stderr_drain);
        const std::string said = stderr_tail->joined();
        log::error(kTarget, "ffmpeg exited; recording stopped for this stream",
                   ids(rec, {{"status", status->to_string()}, {"stderr", said}}));
        if (rec.ffmpeg_probe && rec.ffmpeg_answer &&
            refused_its_options(said, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          runtime::Clock::now() - spawned_at))) {
          rec.ffmpeg_probe->ask_again(*rec.ffmpeg_answer, "ffmpeg refused its command line with " + rec.socket_timeout.value_or(std::string(kFallbackSocketTimeout)));
        }
        child.reset();
        scan_with(rec, seen, child);  // the exited child's last file is closed: announce it now
        event = {EventKind::ChildExited};
        break;
      }
      case Kind::MarkDown:
        mark_stream_down(rec);
        event = {EventKind::Done};
        break;
      case Kind::Scan: {
        // Names are the clock's: a step back changes none that is placed, and
        // a name it brings round again goes to the next free second.
        const auto lead = wall_lead();
        const auto stepped = std::chrono::duration_cast<std::chrono::seconds>(last_lead - lead);
        if (last_lead - lead >= kStepBack) {
          log::warn(kTarget, "Clock stepped back; segments keep the time of their recording",
                    ids(rec, {{"stepped_back_s", static_cast<std::int64_t>(stepped.count())}}));
        }
        last_lead = lead;
        scan_with(rec, seen, child);
        event = {EventKind::Done};
        // The staged files its pass found ffmpeg writing: only those age towards a stall.
        if (child) event.writing = seen.written();
        // A child started without its still frame is started again once the folder can be made.
        if (!child_has_frame && runtime::Clock::now() - last_frame_try >= rec.timings.pause) {
          last_frame_try = runtime::Clock::now();
          if (recorder_folder(rec, *frame_dir, frame_folder_failed, kFrameFolderError, kFrameFolderBack)) {
            co_await stop_child(child, rec.timings);
            scan_with(rec, seen, child);
            event = {EventKind::ChildStopped};
          }
        }
        break;
      }
      case Kind::StopStalled:
        log::warn(kTarget, "Segment stays open far past its length; restarting ffmpeg",
                  ids(rec, {{"open_s", static_cast<std::int64_t>(action.duration.count() / 1000)},
                            {"segment_seconds", static_cast<std::int64_t>(rec.segment_seconds)}}));
        co_await stop_child(child, rec.timings);
        scan_with(rec, seen, child);  // its file, closed by the stop, is kept and announced
        event = {EventKind::Done};
        break;
      case Kind::Finish:
        // What is closed already is announced before the child's stop, which
        // can outlast the agent's grace period.
        scan_with(rec, seen, child);
        co_await stop_child(child, rec.timings);
        scan_with(rec, seen, child);
        log::info(kTarget, "Recorder stopped", ids(rec));
        co_return std::error_code{};
    }
  }
}
#pragma GCC diagnostic pop

boost::asio::awaitable<void> sub_recorder_task(Recorder rec) { (void)co_await supervise_recorder(rec); }

boost::asio::awaitable<void> main_recorder_task(Recorder rec) { (void)co_await supervise_recorder(rec); }

}  // namespace ombrix
