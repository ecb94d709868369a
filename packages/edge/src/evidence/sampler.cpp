#include "evidence/sampler.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <archive.h>
#include <archive_entry.h>
#include <date/date.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "evidence/spool.hpp"
#include "platform/file_info.hpp"
#include "platform/file_io.hpp"
#include "platform/open_path.hpp"
#include "runtime/interval.hpp"

namespace ombrix {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

struct ArchiveWriter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

std::string archive_failure(archive* a, std::string_view step) {
  const char* why = archive_error_string(a);
  std::string text = fmt::format("{}: {}", step, why != nullptr ? why : "unknown archive error");
  // libarchive's own text leaves out the system's reason.
  if (int code = archive_errno(a); code > 0) {
    text += ": " + std::error_code(code, std::generic_category()).message();
  }
  return text;
}

std::string errno_text() {
  return std::error_code(errno != 0 ? errno : EIO, std::generic_category()).message();
}

std::int64_t whole_seconds(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::floor<std::chrono::seconds>(sys).time_since_epoch().count();
}

// Appends one file as a member; returns the failure text.
std::optional<std::string> append_frame(archive* a, const fs::path& frame, std::uintmax_t size,
                                        fs::file_time_type mtime) {
  std::error_code ec;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(platform::open_stdio_file(frame, "rb", ec), &std::fclose);
  if (!in) return fmt::format("cannot open {}: {}", text::display(frame), ec.message());

  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  archive_entry_copy_pathname(entry.get(), text::utf8_of(frame.filename()).c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), frame_member_mode);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
  archive_entry_set_uid(entry.get(), 0);
  archive_entry_set_gid(entry.get(), 0);
  archive_entry_set_mtime(entry.get(), whole_seconds(mtime), 0);
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) return archive_failure(a, "writing a member header");

  std::array<char, 64 * 1024> chunk;
  std::uintmax_t copied = 0;
  while (true) {
    std::size_t n = std::fread(chunk.data(), 1, chunk.size(), in.get());
    if (n > 0) {
      if (archive_write_data(a, chunk.data(), n) != static_cast<la_ssize_t>(n)) {
        return archive_failure(a, "writing member data");
      }
      copied += n;
    }
    if (n < chunk.size()) break;
  }
  if (std::ferror(in.get()) != 0) return fmt::format("cannot read {}: {}", text::display(frame), errno_text());
  // The header promised `size` bytes; a file that shrank would be padded silently.
  if (copied != size) return fmt::format("{} changed while it was packed", text::display(frame));
  return std::nullopt;
}

// Frame names tried after a step back before the copy gives up.
constexpr int kFrameNameTries = 1000;

void remove_quietly(const fs::path& p) {
  std::error_code ignore;
  fs::remove(p, ignore);
}

// A still frame is a few hundred kilobytes; anything far larger is no frame of ffmpeg's.
constexpr std::size_t kMaxFrameBytes = std::size_t{64} << 20;

// ffmpeg replaces the still frame by renaming a new one onto it. On Windows
// that rename fails while any handle holds the old one, and the frame would
// stay frozen: it is read whole at once and let go before it is written out.
std::error_code copy_current_frame(const fs::path& from, const fs::path& to) {
  std::string data;
  platform::ReadRefusal refusal = platform::ReadRefusal::None;
  if (auto ec = platform::read_regular_file(from, data, kMaxFrameBytes, refusal)) return ec;
  if (refusal == platform::ReadRefusal::TooLarge) return std::make_error_code(std::errc::file_too_large);
  if (refusal == platform::ReadRefusal::NotRegular) return std::make_error_code(std::errc::invalid_argument);
  std::error_code ec;
  std::FILE* out = platform::open_stdio_file(to, "wbx", ec);
  if (out == nullptr) return ec;
  const bool written = std::fwrite(data.data(), 1, data.size(), out) == data.size();
  const int err = errno;
  if (std::fclose(out) != 0 || !written) {
    const int code = written ? errno : err;
    return {code != 0 ? code : EIO, std::generic_category()};
  }
  return {};
}

}  // namespace

namespace {

// `name` is the archive's name; `placed` gets the one it took (the next free
// second where a clock that stepped back names a segment again).
std::optional<std::string> pack_frames(const fs::path& spool_dir, std::string& name,
                                       const std::vector<SampledFrame>& pack) {
  std::vector<fs::path> paths;
  paths.reserve(pack.size());
  for (const SampledFrame& f : pack) paths.push_back(f.path);
  return write_spool_file(
      spool_dir, name, [&paths](const fs::path& partial) { return write_frame_archive(partial, paths); },
      SpoolPlacement::NextFreeSecond, &name);
}

}  // namespace

std::optional<std::string> write_frame_archive(const fs::path& out, const std::vector<fs::path>& frames) {
  std::unique_ptr<archive, ArchiveWriter> a(archive_write_new());
  if (!a) return std::string("cannot create the archive writer");
  if (archive_write_set_format_gnutar(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK) {
    return archive_failure(a.get(), "setting up the archive");
  }
  if (platform::archive_write_open_path(a.get(), out) != ARCHIVE_OK) {
    return archive_failure(a.get(), "creating the archive");
  }
  for (const fs::path& frame : frames) {
    std::error_code ec;
    auto size = fs::file_size(frame, ec);
    if (ec) continue;
    auto mtime = fs::last_write_time(frame, ec);
    if (ec) continue;
    if (auto failure = append_frame(a.get(), frame, size, mtime)) return failure;
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return archive_failure(a.get(), "finishing the archive");
  return std::nullopt;
}

void build_sidecar_tarball(std::string_view camera_id, const fs::path& spool_dir,
                           const FinishedSegment& notice, std::vector<SampledFrame>& buffer,
                           std::vector<SampledFrame>* unpacked, std::optional<std::chrono::nanoseconds> clock_lead) {
  const system_clock::time_point start = notice.start;
  const system_clock::time_point end = start + std::chrono::milliseconds(notice.dur_ms);
  // On the clock that named the segment.
  auto placed = [&clock_lead](const SampledFrame& f) {
    if (!clock_lead || !f.steady) return f.captured_at;
    return system_clock::time_point(
        std::chrono::duration_cast<system_clock::duration>(f.steady->time_since_epoch() + *clock_lead));
  };

  std::vector<SampledFrame> pack;
  std::vector<SampledFrame> keep;
  for (SampledFrame& frame : buffer) {
    const system_clock::time_point at = placed(frame);
    if (at < start) {
      remove_quietly(frame.path);
    } else if (at < end) {
      pack.push_back(std::move(frame));
    } else {
      keep.push_back(std::move(frame));
    }
  }
  buffer = std::move(keep);

  if (pack.empty()) {
    log::warn(sampler_target, "Segment closed with no frames in window; sidecar skipped",
              {{"camera_id", camera_id}, {"segment_id", notice.segment_id}});
    return;
  }

  auto name = frames_spool_name(camera_id, notice.segment_id);
  std::optional<std::string> failure = name ? pack_frames(spool_dir, *name, pack)
                                            : std::optional<std::string>(unusable_camera_id_error);
  if (failure) {
    log::error(sampler_target, "Failed to create sidecar tarball", {{"camera_id", camera_id}, {"error", *failure}});
    if (name && unpacked) *unpacked = std::move(pack);
    return;
  }
  log::info(sampler_target, "Created sidecar tarball",
            {{"camera_id", camera_id},
             {"segment_id", notice.segment_id},
             {"frames", pack.size()},
             {"tarball", text::display(spool_dir / text::path_from_utf8(*name))}});
  for (const SampledFrame& f : pack) remove_quietly(f.path);
}

FrameSampling::FrameSampling(std::string camera_id, fs::path video_dir, fs::path spool_dir)
    : camera_id_(std::move(camera_id)),
      spool_dir_(std::move(spool_dir)),
      frames_dir_(video_dir / "frames" / text::path_from_utf8(camera_id_)),
      current_(frames_dir_ / "current.jpg") {}

std::error_code FrameSampling::start() {
  log::info(sampler_target, "Starting frame sampler", {{"camera_id", camera_id_}});
  // The id names a folder whose content is deleted at the end: it must be one
  // plain path component (validation refuses anything else already).
  if (camera_id_.empty() || camera_id_ == "." || camera_id_ == ".." || !spool_name_part_ok(camera_id_)) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  // A folder that cannot be made now is an ERROR, and is made again when a
  // frame needs it: the camera's segments are spooled meanwhile.
  std::error_code ec;
  fs::create_directories(frames_dir_, ec);
  if (ec) {
    log::error(sampler_target, "Frames folder cannot be created; sampling waits for it",
               {{"camera_id", camera_id_}, {"dir", text::display(frames_dir_)}, {"error", ec.message()}});
  }
  return {};
}

namespace {

// A change of the lead this large is a step of the clock, not drift.
constexpr std::chrono::milliseconds kStep{500};
// How far a segment's opening may lie outside the span of its lead: the
// sampler sees a step a tick late, and a name may be a free second later.
constexpr std::chrono::seconds kLeadSlack{3};
constexpr std::chrono::minutes kLeadMemory{10};
constexpr std::size_t kMaxLeads = 16;

}  // namespace

void FrameSampling::on_tick(system_clock::time_point now, std::chrono::steady_clock::time_point steady) {
  note_lead(now, steady);
  sample(now, steady);
  trim();
  retry_archives(steady);
}

void FrameSampling::note_lead(system_clock::time_point now, std::chrono::steady_clock::time_point steady) {
  const std::chrono::nanoseconds lead = now.time_since_epoch() - steady.time_since_epoch();
  if (!leads_.empty() && std::chrono::abs(lead - leads_.back().lead) < kStep) {
    leads_.back().lead = lead;  // follows the clock's slow drift
    leads_.back().to = steady;
  } else {
    leads_.push_back({lead, steady, steady});
  }
  while (leads_.size() > kMaxLeads || (leads_.size() > 1 && steady - leads_.front().to > kLeadMemory)) {
    leads_.pop_front();
  }
}

std::optional<std::chrono::nanoseconds> FrameSampling::naming_lead(system_clock::time_point start) const {
  // A lead whose own span holds the opening comes first, the newest of them;
  // only then one that holds it within the slack.
  for (auto slack : {std::chrono::seconds{0}, kLeadSlack}) {
    for (auto it = leads_.rbegin(); it != leads_.rend(); ++it) {
      const std::chrono::steady_clock::time_point opened(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(start.time_since_epoch() - it->lead));
      if (opened >= it->from - slack && opened <= it->to + slack) return it->lead;
    }
  }
  return std::nullopt;
}

void FrameSampling::sample(system_clock::time_point now, std::chrono::steady_clock::time_point steady) {
  std::error_code ec;
  auto info = platform::resolved_info(current_, ec);
  if (!info) return;
  const platform::FileVersion version = platform::version_of(*info);
  if (last_copied_ == version) return;
  // Stored before the copy: a version whose copy fails is not tried again.
  last_copied_ = version;

  auto ms = std::chrono::floor<std::chrono::milliseconds>(now);
  const fs::path day = frames_dir_ / date::format("%Y-%m-%d", ms);
  fs::create_directories(day, ec);
  if (ec) {
    log::warn(sampler_target, "Failed to create day dir", {{"camera_id", camera_id_}, {"error", ec.message()}});
    return;
  }
  // After a step back the clock may name a frame still waiting for its
  // archive: the copy takes the next free millisecond instead of replacing it.
  fs::path frame;
  for (int bump = 0; bump < kFrameNameTries; ++bump) {
    frame = day / text::path_from_utf8(date::format("%H%M%S", ms + std::chrono::milliseconds(bump)) + "_" +
                                       camera_id_ + ".jpg");
    ec = copy_current_frame(current_, frame);
    std::error_code look;
    if (ec != std::errc::file_exists || !fs::is_regular_file(fs::symlink_status(frame, look))) break;
  }
  if (ec) {
    log::warn(sampler_target, "Failed to copy current frame", {{"camera_id", camera_id_}, {"error", ec.message()}});
    return;
  }
  buffer_.push_back({frame, now, steady});
}

void FrameSampling::trim() {
  if (buffer_.size() <= max_frames) return;
  const std::size_t drop = buffer_.size() - trim_keep;
  for (std::size_t i = 0; i < drop; ++i) remove_quietly(buffer_[i].path);
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
  log::warn(sampler_target, "Frame buffer overran; dropped oldest frames", {{"camera_id", camera_id_}});
}

void FrameSampling::on_notice(const FinishedSegment& notice) {
  std::vector<SampledFrame> unpacked;
  build_sidecar_tarball(camera_id_, spool_dir_, notice, buffer_, &unpacked,
                        naming_lead(notice.start));
  if (unpacked.empty()) return;
  if (unarchived_.size() >= max_unarchived) {
    log::warn(sampler_target, "Too many frame archives wait for the spool; the oldest is given up",
              {{"camera_id", camera_id_}, {"segment_id", unarchived_.front().segment_id}});
    unarchived_.pop_front();
  }
  unarchived_.push_back({notice.segment_id, std::move(unpacked)});
}

void FrameSampling::retry_archives(std::chrono::steady_clock::time_point now) {
  if (unarchived_.empty() || (last_retry_ && now - *last_retry_ < retry_every)) return;
  last_retry_ = now;
  while (!unarchived_.empty()) {
    Unarchived& next = unarchived_.front();
    // The janitor may have taken frames meanwhile: only what is left is packed.
    std::erase_if(next.frames, [](const SampledFrame& f) {
      std::error_code ec;
      return fs::symlink_status(f.path, ec).type() == fs::file_type::not_found;  // a failed look keeps it
    });
    if (next.frames.empty()) {
      log::warn(sampler_target, "Frames of a segment left the video folder before the spool took their archive",
                {{"camera_id", camera_id_}, {"segment_id", next.segment_id}});
      unarchived_.pop_front();
      continue;
    }
    auto name = frames_spool_name(camera_id_, next.segment_id);
    if (!name || pack_frames(spool_dir_, *name, next.frames)) return;
    log::info(sampler_target, "Created sidecar tarball after an earlier failure",
              {{"camera_id", camera_id_},
               {"segment_id", next.segment_id},
               {"frames", next.frames.size()},
               {"tarball", text::display(spool_dir_ / text::path_from_utf8(*name))}});
    for (const SampledFrame& f : next.frames) remove_quietly(f.path);
    unarchived_.pop_front();
  }
}

void FrameSampling::finish() {
  retry_archives(std::chrono::steady_clock::now() + retry_every * 2);
  for (const SampledFrame& f : buffer_) remove_quietly(f.path);
  buffer_.clear();
  remove_quietly(current_);
}

// g++ 12 pairs Asio's aligned frame allocation with the sized delete once
// this coroutine is inlined and warns falsely (-Wmismatched-new-delete).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<std::error_code> run_sampler(FrameSampler sampler, SamplerTimings timings) {
  using namespace boost::asio::experimental::awaitable_operators;
  sampler.running->store(true);
  FrameSampling steps(sampler.camera_id, sampler.video_dir, sampler.spool_dir);
  if (std::error_code ec = steps.start()) co_return ec;

  runtime::Interval ticker(co_await boost::asio::this_coro::executor, timings.tick, runtime::MissedTick::Skip);
  std::minstd_rand coin(std::random_device{}());
  runtime::Receiver<FinishedSegment>& rx = sampler.segment_rx;
  runtime::WakeSignal& wake = *sampler.segment_wake;

  while (sampler.running->load()) {
    // Whichever of a notice and a due tick is looked at first is drawn anew
    // each time, so neither is preferred when both are ready.
    (void)wake.take();
    bool notice_first = (coin() & 1U) != 0;
    bool handled = false;
    for (int turn = 0; turn < 2 && !handled; ++turn) {
      if ((turn == 0) == notice_first) {
        if (auto notice = rx.try_recv()) {
          steps.on_notice(*notice);
          handled = true;
        }
      } else if (ticker.take_due()) {
        steps.on_tick(system_clock::now());
        handled = true;
      }
    }
    if (handled) continue;
    if (rx.ended()) break;
    // Neither wait consumes anything, so the one that loses the race loses nothing.
    co_await (wake.wait() || ticker.wait_due());
  }

  while (auto notice = rx.try_recv()) steps.on_notice(*notice);
  steps.finish();
  co_return std::error_code{};
}

#pragma GCC diagnostic pop

}  // namespace ombrix
