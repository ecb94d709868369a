#include "evidence/janitor.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <tuple>
#include <limits>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/timefmt.hpp"
#include "evidence/spool.hpp"
#include "platform/dir_scan.hpp"
#include "runtime/blocking.hpp"
#include "runtime/clock.hpp"
#include "runtime/interval.hpp"
#include "runtime/wake.hpp"

namespace ombrix {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr std::string_view kTarget = "ombrix::janitor";

// The text after the last dot of the file name; none without a dot or when
// the only dot leads the name.
std::optional<std::string> extension_of(const fs::path& p) {
  std::string name = text::utf8_of(p.filename());
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool same_folder(const std::optional<FolderIdentity>& skip, const platform::FileInfo& info) {
  return skip && skip->device == info.device && skip->inode == info.inode;
}

struct PurgeRule {
  platform::FileTime now;
  std::uint64_t max_age_s;
  bool only_uploaded;
  std::optional<FolderIdentity> skip;
};

// The text after the last dot of `name`, as extension_of does.
std::optional<std::string_view> extension_of_name(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

// The age limit of a file named `name` under `rule`; none when the rule
// leaves it alone whatever its age.
std::optional<std::uint64_t> max_age_for(std::string_view name, const PurgeRule& rule) {
  if (!rule.only_uploaded) return rule.max_age_s;
  auto ext = extension_of_name(name);
  if (ext && name.ends_with(partial_suffix)) return kPartialSpoolMaxAgeS;  // a write that never finished
  if (ext != "uploaded") return std::nullopt;
  return rule.max_age_s;
}

std::uint64_t purge_walk(const fs::path& folder, const PurgeRule& rule) {
  std::error_code ec;
  auto scan = platform::DirectoryScan::open(folder, ec);
  if (!scan) return 0;
  std::uint64_t deleted = 0;
  while (std::optional<std::string_view> name = scan->next(ec)) {
    const std::optional<platform::EntryKind> listed = scan->listed_kind();
    // A link is neither followed nor deleted: a camera folder linked to
    // another disk keeps its link whatever the link's own time.
    if (listed == platform::EntryKind::Symlink) continue;
    const bool maybe_folder = !listed || listed == platform::EntryKind::Directory;
    // Anything else is judged by its own time and deleted by its own name.
    const std::optional<std::uint64_t> max_age = max_age_for(*name, rule);
    if (!maybe_folder) {
      if (!max_age) continue;
      // A file is never older than the stamp its name carries (the start of
      // its recording, the time of its writing): one that young needs no look.
      // A stamp ahead of the clock was written by a clock that was wrong, and
      // bounds nothing.
      std::optional<std::int64_t> stamp = timefmt::stamp_in_name(*name);
      if (stamp && *stamp <= rule.now.sec &&
          !platform::older_than(platform::FileTime{*stamp, 0}, rule.now, *max_age)) {
        continue;
      }
    }
    std::error_code info_ec;
    auto info = scan->entry(*name, info_ec);
    if (!info) continue;
    const fs::path p = folder / text::path_from_utf8(*name);
    if (info->kind == platform::EntryKind::Directory) {
      if (!same_folder(rule.skip, *info)) deleted += purge_walk(p, rule);
      continue;
    }
    if (info->kind == platform::EntryKind::Symlink || !max_age) continue;
    if (!platform::older_than(info->mtime, rule.now, *max_age)) continue;
    std::error_code rm_ec;
    if (fs::remove(p, rm_ec) && !rm_ec) ++deleted;
  }
  return deleted;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::uint64_t purge_files_older_than(const fs::path& folder, system_clock::time_point now, std::uint64_t max_age_s,
                                     bool only_uploaded, std::optional<FolderIdentity> skip) {
  return purge_walk(folder, PurgeRule{platform::to_file_time(now), max_age_s, only_uploaded, skip});
}

namespace {

using FileVisitor = std::function<void(const fs::path&, const platform::FileInfo&)>;

// Where a walk may go: every volume, or only the one of `device`.
struct VolumeFilter {
  bool any = true;
  std::optional<std::uint64_t> device;

  bool admits(const platform::FileInfo& info) const { return any || (device && info.device == *device); }
};

// Visits the regular files below `folder` whose extension equals one of
// `extensions` (ASCII case ignored), recursively in listing order; entries the
// filter refuses (a volume mounted inside, a file on it) are left out.
void for_each_file_by_extension(const fs::path& folder, const std::vector<std::string_view>& extensions,
                                const std::optional<FolderIdentity>& skip, const VolumeFilter& volume,
                                const FileVisitor& visit) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    std::error_code info_ec;
    auto info = platform::entry_info(p, info_ec);
    if (!info || !volume.admits(*info)) continue;
    if (info->kind == platform::EntryKind::Directory) {
      if (!same_folder(skip, *info)) for_each_file_by_extension(p, extensions, skip, volume, visit);
      continue;
    }
    // Deleting a link frees nothing; only real files are recycled.
    if (info->kind != platform::EntryKind::Regular) continue;
    auto ext = extension_of(p);
    if (!ext || text::utf8_lossy(*ext) != *ext) continue;
    bool wanted = std::any_of(extensions.begin(), extensions.end(),
                              [&](std::string_view e) { return ascii_iequal(*ext, e); });
    if (wanted) visit(p, *info);
  }
}

// What deleting a file frees: its size only when this was its last name (a
// spool file linked to a segment frees nothing while the segment stays).
std::uint64_t freed_by_removal(const platform::FileInfo& info) { return info.links == 1 ? info.size : 0; }

// Recycling frees the video folder's volume: it deletes nothing elsewhere (a
// volume mounted inside the folder, a spool of its own), and nothing at all
// when that volume cannot be told.
VolumeFilter only_volume_of(const fs::path& folder) {
  std::error_code ec;
  auto info = platform::resolved_info(folder, ec);
  return VolumeFilter{false, info ? std::optional<std::uint64_t>(info->device) : std::nullopt};
}

struct RecycleCandidate {
  platform::FileTime mtime;
  fs::path::string_type path;
  std::uint64_t freed = 0;
};

bool older_candidate(const RecycleCandidate& a, const RecycleCandidate& b) {
  return std::tie(a.mtime, a.path) < std::tie(b.mtime, b.path);
}


}  // namespace

void collect_files_by_extension(const fs::path& folder, const std::vector<std::string_view>& extensions,
                                std::vector<CollectedFile>& out, std::optional<FolderIdentity> skip) {
  for_each_file_by_extension(folder, extensions, skip, VolumeFilter{}, [&](const fs::path& p, const platform::FileInfo& info) {
    out.push_back({p, info.size, info.mtime});
  });
}

std::uint64_t delete_oldest_files(const fs::path& folder, const std::vector<std::string_view>& extensions,
                                  std::uint64_t needed, std::optional<FolderIdentity> skip, RecycleBatches batches) {
  std::uint64_t freed = 0;
  std::uint64_t removed = 0;
  std::optional<RecycleCandidate> after;  // everything up to it was dealt with
  std::size_t batch = std::max<std::size_t>(batches.first, 1);
  const VolumeFilter volume = only_volume_of(folder);
  while (freed < needed) {
    // The `batch` oldest files after `after`, in a max-heap: never the whole tree.
    std::vector<RecycleCandidate> heap;
    heap.reserve(batch);
    for_each_file_by_extension(folder, extensions, skip, volume, [&](const fs::path& p, const platform::FileInfo& info) {
      RecycleCandidate c{info.mtime, p.native(), freed_by_removal(info)};
      if (after && !older_candidate(*after, c)) return;
      if (heap.size() < batch) {
        heap.push_back(std::move(c));
        std::push_heap(heap.begin(), heap.end(), older_candidate);
      } else if (older_candidate(c, heap.front())) {
        std::pop_heap(heap.begin(), heap.end(), older_candidate);
        heap.back() = std::move(c);
        std::push_heap(heap.begin(), heap.end(), older_candidate);
      }
    });
    if (heap.empty()) break;
    const bool more = heap.size() == batch;
    std::sort_heap(heap.begin(), heap.end(), older_candidate);
    for (auto& c : heap) {
      if (freed >= needed) break;
      std::error_code rm_ec;
      if (fs::remove(c.path, rm_ec) && !rm_ec) {
        freed = saturating_add(freed, c.freed);
        ++removed;
      }
      after = std::move(c);
    }
    if (!more || freed >= needed) break;
    // Files still needed at the mean size freed so far, with a margin.
    const std::uint64_t mean = removed > 0 && freed > 0 ? std::max<std::uint64_t>(freed / removed, 1) : 0;
    const std::uint64_t estimate = mean > 0 ? (needed - freed) / mean + (needed - freed) / mean / 8 + 1 : batches.max;
    batch = static_cast<std::size_t>(std::clamp<std::uint64_t>(estimate, batch, std::max(batch, batches.max)));
  }
  return freed;
}

std::vector<std::pair<fs::path, std::uint64_t>> list_files_oldest_first(const fs::path& folder,
                                                                        const std::vector<std::string_view>& extensions,
                                                                        std::optional<FolderIdentity> skip) {
  std::vector<CollectedFile> files;
  collect_files_by_extension(folder, extensions, files, skip);
  std::stable_sort(files.begin(), files.end(),
                   [](const CollectedFile& a, const CollectedFile& b) { return a.mtime < b.mtime; });
  std::vector<std::pair<fs::path, std::uint64_t>> out;
  out.reserve(files.size());
  for (auto& f : files) out.emplace_back(std::move(f.path), f.size);
  return out;
}

std::uint64_t gib_to_bytes_saturating(double gib) {
  double bytes = gib * 1073741824.0;
  if (std::isnan(bytes) || bytes <= 0.0) return 0;
  // 2^64 is exactly representable; everything from it up does not fit.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

std::optional<FolderIdentity> folder_identity(const fs::path& path) {
  std::error_code ec;
  auto info = platform::resolved_info(path, ec);
  if (!info || info->kind != platform::EntryKind::Directory) return std::nullopt;
  return FolderIdentity{info->device, info->inode};
}

void RetentionJanitor::retention_sweep(system_clock::time_point now) {
  // 64 bits: retention_days × 86,400 cannot overflow.
  const std::uint64_t max_age = static_cast<std::uint64_t>(settings.retention_days) * 86'400u;
  std::error_code ec;
  std::uint64_t deleted_video = 0;
  std::uint64_t deleted_spool = 0;
  if (fs::exists(settings.video_dir, ec)) {
    deleted_video = purge_files_older_than(settings.video_dir, now, max_age, false, folder_identity(settings.spool_dir));
  }
  if (fs::exists(settings.spool_dir, ec)) {
    deleted_spool = purge_files_older_than(settings.spool_dir, now, max_age, true);
  }
  if (deleted_video > 0 || deleted_spool > 0) {
    log::info(kTarget, "Janitor retention sweep complete",
              {{"deleted_video", deleted_video}, {"deleted_spool", deleted_spool}});
  }
}

bool RetentionJanitor::recycle_storage() {
  auto free = free_space ? free_space(settings.video_dir) : std::nullopt;
  if (!free || !(*free < settings.min_free_gb)) return true;
  const double target = settings.min_free_gb + 2.0;
  const double need = target - *free;
  log::info(kTarget, "Disk below min_free_gb, recycling oldest files",
            {{"free_gb", fmt::format("{:.1f}", *free)},
             {"target_gb", fmt::format("{:.1f}", target)},
             {"needed_gb", fmt::format("{:.1f}", need)}});
  const std::uint64_t needed = gib_to_bytes_saturating(need);
  std::uint64_t freed = 0;
  auto reclaimed_mb = [&] { return freed >> 20; };

  const VolumeFilter volume = only_volume_of(settings.video_dir);
  // Pass 1: every delivered and parked file at the top of the spool.
  std::error_code ec;
  if (fs::is_directory(settings.spool_dir, ec)) {
    fs::directory_iterator it(settings.spool_dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& p = it->path();
      std::error_code info_ec;
      auto info = platform::entry_info(p, info_ec);
      if (!info || info->kind != platform::EntryKind::Regular || !volume.admits(*info)) continue;
      auto ext = extension_of(p);
      if (ext != "uploaded" && ext != "rejected") continue;
      std::error_code rm_ec;
      if (fs::remove(p, rm_ec) && !rm_ec) freed = saturating_add(freed, freed_by_removal(*info));
    }
  }
  if (freed >= needed) {
    log::info(kTarget, "Recycling complete (spool purge sufficient)", {{"reclaimed_mb", reclaimed_mb()}});
    return true;
  }

  auto skip = folder_identity(settings.spool_dir);
  auto delete_oldest = [&](const std::vector<std::string_view>& extensions) {
    if (freed < needed) freed = saturating_add(freed, delete_oldest_files(settings.video_dir, extensions, needed - freed, skip));
  };
  // Pass 2: the oldest segments.
  delete_oldest({"mp4"});
  if (freed >= needed) {
    log::info(kTarget, "Recycling complete (segments reclaimed)", {{"reclaimed_mb", reclaimed_mb()}});
    return true;
  }
  // Pass 3: the oldest archives and pictures.
  delete_oldest({"tar", "jpg", "jpeg"});
  log::info(kTarget, "Recycling complete", {{"reclaimed_mb", reclaimed_mb()}});
  return freed >= needed;
}

namespace {

enum class DueTick { None, Retention, FreeSpace };

// Consumes one due tick; when both are due, a coin decides which goes first.
DueTick take_due_tick(runtime::Interval& retention, runtime::Interval& free_space) {
  thread_local std::minstd_rand coin(std::random_device{}());
  bool retention_first = (coin() & 1u) != 0;
  if (retention_first && retention.take_due()) return DueTick::Retention;
  if (free_space.take_due()) return DueTick::FreeSpace;
  if (!retention_first && retention.take_due()) return DueTick::Retention;
  return DueTick::None;
}

boost::asio::awaitable<bool> recycle_on_pool(std::shared_ptr<RetentionJanitor> janitor) {
  auto job = [janitor] { return janitor->recycle_storage(); };  // named: see run_manifest_writer
  co_return co_await runtime::run_blocking(std::move(job));
}

}  // namespace

// g++ 12 warns falsely (-Wmismatched-new-delete) once the awaitable
// operator's frames are inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<void> run_janitor_loop(RetentionJanitor janitor, JanitorTimings timings) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto shared = std::make_shared<RetentionJanitor>(std::move(janitor));
  shared->running->store(true);
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::Interval retention(ex, timings.retention_period, runtime::MissedTick::Burst);
  runtime::Interval free_space(ex, timings.free_space_period, runtime::MissedTick::Burst);
  auto called = std::make_shared<runtime::WakeSignal>(ex);
  if (shared->recycle) shared->recycle->attach(called);
  // Logged once both schedules are set, so the line also marks where they start.
  log::info(kTarget, "Starting janitor");
  // The first ticks are due at once and do no work.
  co_await retention.tick();
  co_await free_space.tick();
  // After a recycling that fell short (nothing left to delete), calls wait for
  // the next free-space tick: each would walk the whole tree for nothing.
  bool fell_short = false;
  for (;;) {
    if (!shared->running->load()) {
      if (shared->recycle) shared->recycle->attach(nullptr);
      log::info(kTarget, "Janitor stopped");
      co_return;
    }
    called->take();
    if (shared->recycle && shared->recycle->take() && !fell_short) {
      const bool reached = co_await recycle_on_pool(shared);
      fell_short = !reached;
      continue;
    }
    switch (take_due_tick(retention, free_space)) {
      case DueTick::Retention: {
        auto job = [shared] { shared->retention_sweep(); };  // named: see run_manifest_writer
        co_await runtime::run_blocking(std::move(job));
        break;
      }
      case DueTick::FreeSpace: {
        const bool reached = co_await recycle_on_pool(shared);
        fell_short = !reached;
        break;
      }
      case DueTick::None:
        // Both schedules and the call on one wait: until the earliest.
        co_await (called->wait() || runtime::sleep_until(std::min(retention.next(), free_space.next())));
        break;
    }
  }
}
#pragma GCC diagnostic pop

boost::asio::awaitable<void> run_janitor(SharedConfig config) {
  co_await run_janitor_loop(RetentionJanitor(config->storage), JanitorTimings{});
}

}  // namespace ombrix
