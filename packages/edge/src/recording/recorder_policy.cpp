#include "recording/recorder_policy.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "platform/process.hpp"

namespace ombrix {

using Kind = RecorderAction::Kind;
using EventKind = RecorderEvent::Kind;

RecorderPolicy::RecorderPolicy(StreamKind stream, double min_free_gb, RecorderTimings timings,
                               std::uint32_t segment_seconds)
    : threshold_(stream == StreamKind::Sub ? min_free_gb * 0.5 : min_free_gb),
      timings_(timings),
      stall_after_(std::max<std::chrono::milliseconds>(std::chrono::seconds(3 * std::uint64_t{segment_seconds}),
                                                       timings.stall_floor)) {}

RecorderAction RecorderPolicy::after_scan(const std::vector<platform::FileId>* writing, Clock::time_point now,
                                          bool running) {
  if (writing && has_child_) {
    std::erase_if(open_since_, [writing](const auto& seen) {
      return std::find(writing->begin(), writing->end(), seen.first) == writing->end();
    });
    for (const platform::FileId& id : *writing) {
      auto known = std::find_if(open_since_.begin(), open_since_.end(), [&id](const auto& s) { return s.first == id; });
      if (known == open_since_.end()) open_since_.emplace_back(id, now);
    }
    for (const auto& [id, since] : open_since_) {
      if (now - since >= stall_after_) {
        auto a = act(Phase::StoppingStalled, Kind::StopStalled);
        a.duration = std::chrono::duration_cast<std::chrono::milliseconds>(now - since);
        return a;
      }
    }
  }
  return top(now, running);
}

RecorderAction RecorderPolicy::act(Phase phase, Kind kind) {
  phase_ = phase;
  return RecorderAction{kind};
}

RecorderAction RecorderPolicy::sleep(Phase phase, std::chrono::milliseconds d) {
  phase_ = phase;
  return RecorderAction{Kind::Sleep, d};
}

RecorderAction RecorderPolicy::top(Clock::time_point now, bool running) {
  if (!running) return act(Phase::Finished, Kind::Finish);
  if (now - last_space_check_ >= (space_stopped_ ? timings_.space_recheck : timings_.space_check)) {
    last_space_check_ = now;
    return act(Phase::Measuring, Kind::MeasureSpace);
  }
  return after_space();
}

RecorderAction RecorderPolicy::after_space() {
  if (space_stopped_) return sleep(Phase::Waiting, timings_.watch);
  if (!has_child_) return act(Phase::Spawning, Kind::Spawn);
  return sleep(Phase::Watching, timings_.watch);
}

RecorderAction RecorderPolicy::on(const RecorderEvent& event, Clock::time_point now, bool running) {
  switch (event.kind) {
    case EventKind::Started:
      last_space_check_ = now;
      return top(now, running);
    case EventKind::SpaceMeasured: {
      if (!event.free_gb) return after_space();  // unmeasurable: keep the current state
      double free = *event.free_gb;
      if (free < threshold_) {
        if (space_stopped_) return after_space();
        space_stopped_ = true;
        auto a = act(Phase::StoppingForSpace, Kind::StopForSpace);
        a.free_gb = free;
        a.threshold_gb = threshold_;
        return a;
      }
      if (!space_stopped_) return after_space();
      space_stopped_ = false;
      auto a = act(Phase::Resuming, Kind::ResumeForSpace);
      a.free_gb = free;
      return a;
    }
    case EventKind::Done:
      switch (phase_) {
        case Phase::StoppingForSpace:
          has_child_ = false;
          return after_space();
        case Phase::Resuming:
          return after_space();
        case Phase::MarkingDown:
          return sleep(Phase::Pausing, timings_.pause);
        case Phase::Scanning:
          return after_scan(event.writing ? &*event.writing : nullptr, now, running);
        case Phase::StoppingStalled:
          // As a frozen stream: down, then started again after the pause.
          has_child_ = false;
          return act(Phase::MarkingDown, Kind::MarkDown);
        default:
          return top(now, running);
      }
    case EventKind::Spawned:
      has_child_ = true;
      open_since_.clear();
      return sleep(Phase::Watching, timings_.watch);
    case EventKind::SpawnFailed:
      return act(Phase::MarkingDown, Kind::MarkDown);
    case EventKind::Slept:
      if (phase_ == Phase::Watching) {
        if (!running) return act(Phase::Finished, Kind::Finish);
        return act(Phase::Polling, Kind::Poll);
      }
      return top(now, running);
    case EventKind::ChildRunning:
      return act(Phase::Scanning, Kind::Scan);
    case EventKind::ChildExited:
      has_child_ = false;
      return act(Phase::MarkingDown, Kind::MarkDown);
    case EventKind::QueryFailed:
    case EventKind::ChildStopped:
      has_child_ = false;
      return top(now, running);
  }
  return act(Phase::Finished, Kind::Finish);
}

std::vector<std::string> ffmpeg_arguments(StreamKind stream, const std::string& rtsp_url,
                                          const std::filesystem::path& segment_dir, std::uint32_t segment_seconds,
                                          const std::optional<std::filesystem::path>& frame_file,
                                          std::string_view socket_timeout_option) {
  std::string pattern;
  for (char c : text::utf8_of(segment_dir)) {
    if (c == '%') pattern += '%';
    pattern += c;
  }
  if (!pattern.empty() && pattern.back() != '/') pattern += '/';
  pattern += "seg_%Y%m%dT%H%M%S.mp4";

  const bool still_frame = stream == StreamKind::Sub && frame_file;
  std::vector<std::string> args = {
      "-nostdin", "-hide_banner", "-y",
      "-loglevel", "warning",
      "-rtsp_transport", "tcp",
      // Without a socket time-out a camera that stops sending keeps ffmpeg
      // alive forever. A frozen camera costs ffmpeg two of them (the read,
      // then its teardown request): with 3 s it ends after about 6 s and is
      // restarted, after the 5 s pause, well within 15 s.
      std::string(socket_timeout_option), "3000000",
  };
  if (still_frame) {
    // A threaded decoder waits out the time-out once for every frame it
    // holds: minutes on a many-core machine before a frozen camera is seen.
    args.insert(args.end(), {"-threads", "1"});
  }
  args.insert(args.end(), {
      "-i", rtsp_url,
      "-c", "copy", "-an",
      "-f", "segment", "-segment_time", std::to_string(segment_seconds),
      // Fragmented MP4, each fragment written out as it is cut: a segment
      // whose ffmpeg dies (killed, out of memory, out of disk) stays playable
      // up to its last key frame instead of lacking its index.
      "-segment_format_options", "movflags=+frag_keyframe+empty_moov+default_base_moof:flush_packets=1",
      "-reset_timestamps", "1", "-strftime", "1",
      pattern,
  });
  if (still_frame) {
    // The image muxer takes an -update path literally, so it is not escaped.
    for (const char* a : {"-vf", "fps=1,scale=640:360", "-q:v", "5", "-atomic_writing", "1", "-update", "1"}) {
      args.emplace_back(a);
    }
    args.push_back(text::utf8_of(*frame_file));
  }
  return args;
}

std::vector<std::string> ffmpeg_environment(std::vector<std::string> inherited) {
  platform::set_env(inherited, "TZ", "UTC");
  return inherited;
}

}  // namespace ombrix
