#include "evidence/pending_index.hpp"

#include <algorithm>
#include <atomic>

#include <boost/asio/this_coro.hpp>
#include <system_error>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "evidence/spool.hpp"
#include "platform/dir_scan.hpp"
#include "platform/folder_watch.hpp"
#include "runtime/wake.hpp"

namespace ombrix {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ombrix::uploader";

std::vector<PendingFile> list_pending_in_order(const fs::path& spool_dir,
                                               std::optional<platform::FileTime> remove_partials_before,
                                               std::uint64_t* partials_removed,
                                               const std::atomic<bool>* stop = nullptr) {
  std::vector<PendingFile> out;
  std::error_code ec;
  auto scan = platform::DirectoryScan::open(spool_dir, ec);
  if (!scan) return out;
  // A failed read ends the listing; what was seen so far counts.
  std::uint64_t seen = 0;
  while (std::optional<std::string_view> name = scan->next(ec)) {
    // A shutdown does not wait for a listing of millions of names.
    if (stop && ++seen % 4096 == 0 && stop->load(std::memory_order_relaxed)) break;
    if (is_pending_name(*name)) {
      std::error_code info_ec;
      if (auto info = scan->entry(*name, info_ec)) out.push_back({std::string(*name), info->mtime});
    } else if (remove_partials_before && name->ends_with(partial_suffix)) {
      // Left by a copy or an archive that was killed: nothing will finish it.
      std::error_code info_ec;
      auto info = scan->entry(*name, info_ec);
      if (!info || info->kind == platform::EntryKind::Directory || !(info->mtime < *remove_partials_before)) continue;
      std::error_code rm_ec;
      if (fs::remove(spool_dir / std::string(*name), rm_ec) && partials_removed) ++*partials_removed;
    }
  }
  return out;
}

}  // namespace

bool is_pending_name(std::string_view name) { return name.ends_with(".pending"); }

PendingSummary summarize_pending(const fs::path& spool_dir) {
  PendingSummary s;
  for (const auto& f : list_pending_in_order(spool_dir, std::nullopt, nullptr)) {
    ++s.count;
    if (!s.oldest || f.mtime < *s.oldest) s.oldest = f.mtime;
  }
  return s;
}

void PendingIndex::Table::put(const std::string& name, platform::FileTime mtime) {
  auto it = by_name.find(name);
  if (it != by_name.end()) {
    if (it->second.mtime == mtime) return;
    order.erase(Key{it->second.mtime, it->second.seq});
    it->second = Entry{mtime, next_seq++};
  } else {
    it = by_name.emplace(name, Entry{mtime, next_seq++}).first;
  }
  order.emplace(Key{mtime, it->second.seq}, name);
}

void PendingIndex::Table::erase(const std::string& name) {
  auto it = by_name.find(name);
  if (it == by_name.end()) return;
  order.erase(Key{it->second.mtime, it->second.seq});
  by_name.erase(it);
}

PendingIndex::PendingIndex(fs::path spool_dir, PendingIndexOptions options)
    : spool_dir_(std::move(spool_dir)),
      options_(options),
      started_(platform::to_file_time(std::chrono::system_clock::now())) {
  thread_ = std::thread([this] { run(); });
}

PendingIndex::~PendingIndex() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    on_ready_.clear();
  }
  stop_listing_.store(true);
  changed_.notify_all();
  thread_.join();
}

std::shared_ptr<PendingIndex> PendingIndex::shared_for(const fs::path& spool_dir) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<PendingIndex>> registry;
  const std::string key = (spool_dir.lexically_normal() / "").string();
  std::lock_guard lock(registry_mutex);
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  if (auto alive = registry[key].lock()) return alive;
  auto made = std::make_shared<PendingIndex>(spool_dir);
  registry[key] = made;
  return made;
}

bool PendingIndex::ready() const {
  std::lock_guard lock(mutex_);
  return ready_;
}

bool PendingIndex::wait_ready(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return ready_; });
}

std::uint64_t PendingIndex::listings() const {
  std::lock_guard lock(mutex_);
  return listings_;
}

void PendingIndex::refresh(std::unique_lock<std::mutex>& lock) {
  if (!watch_ && ready_) {
    // The folder was replaced or missing: watch it again as soon as it is
    // there, and list it once, rather than answer from a stale table.
    lock.unlock();
    if (open_watch()) rebuild(false);
    lock.lock();
  }
  take_events_locked();
}

std::optional<PendingFile> PendingIndex::oldest() {
  std::unique_lock lock(mutex_);
  refresh(lock);
  if (table_.order.empty()) return std::nullopt;
  const auto& [key, name] = *table_.order.begin();
  return PendingFile{name, key.first};
}

PendingSummary PendingIndex::summary() {
  std::unique_lock lock(mutex_);
  refresh(lock);
  PendingSummary s;
  s.count = table_.by_name.size();
  if (!table_.order.empty()) s.oldest = table_.order.begin()->first.first;
  return s;
}

void PendingIndex::when_ready(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (!ready_) {
      on_ready_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

boost::asio::awaitable<void> wait_until_ready(PendingIndex& index) {
  if (index.ready()) co_return;
  auto wake = std::make_shared<runtime::WakeSignal>(co_await boost::asio::this_coro::executor);
  index.when_ready([wake] { wake->notify(); });
  while (!index.ready()) co_await wake->wait();
}

void PendingIndex::skip(std::string_view name) {
  std::lock_guard lock(mutex_);
  std::string n(name);
  skipped_.insert(n);
  table_.erase(n);
}

void PendingIndex::take_events_locked() {
  if (!watch_) return;
  std::error_code ec;
  std::vector<platform::FolderEvent> events = watch_->take(ec);
  if (ec) {
    watch_.reset();
    relist_wanted_ = true;
    changed_.notify_all();
    return;
  }
  for (const auto& e : events) {
    switch (e.change) {
      case platform::FolderChange::Overflow:
        relist_wanted_ = true;
        changed_.notify_all();
        break;
      case platform::FolderChange::Gone:
        watch_.reset();
        relist_wanted_ = true;
        changed_.notify_all();
        break;
      case platform::FolderChange::Removed:
        // A name skipped for a file that has gone is free for a new one.
        skipped_.erase(e.name);
        recheck_locked(e.name);
        break;
      default:
        // Whatever the event says, the entry as it is now decides.
        recheck_locked(e.name);
        break;
    }
  }
}

void PendingIndex::recheck_into(Table& table, const std::string& name) const {
  std::error_code ec;
  auto info = platform::entry_info(spool_dir_ / name, ec);
  if (info && !skipped_.contains(name)) {
    table.put(name, info->mtime);
  } else {
    table.erase(name);
  }
}

void PendingIndex::recheck_locked(const std::string& name) {
  if (!is_pending_name(name)) return;
  recheck_into(table_, name);
  if (listing_) dirty_.insert(name);
}

bool PendingIndex::open_watch() {
  std::error_code ec;
  std::unique_ptr<platform::FolderWatch> watch = platform::FolderWatch::open(spool_dir_, ec);
  std::lock_guard lock(mutex_);
  if (!watch) return false;
  if (!watch_) watch_ = std::move(watch);  // else another caller was first
  return true;
}

void PendingIndex::rebuild(bool first) {
  std::lock_guard one_at_a_time(rebuild_mutex_);
  {
    std::lock_guard lock(mutex_);
    listing_ = true;
    dirty_.clear();
  }
  std::uint64_t removed = 0;
  std::vector<PendingFile> listed =
      list_pending_in_order(spool_dir_, first ? std::optional(started_) : std::nullopt, &removed, &stop_listing_);
  if (removed > 0) {
    log::info(kTarget, "Removed partial spool files left by an interrupted write",
              {{"spool_dir", text::display(spool_dir_)}, {"removed", removed}});
  }
  Table fresh;
  for (const auto& f : listed) fresh.put(f.name, f.mtime);
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    // What changed while the folder was being listed is looked at again.
    for (const auto& name : dirty_) recheck_into(fresh, name);
    dirty_.clear();
    for (auto it = skipped_.begin(); it != skipped_.end();) {
      if (fresh.by_name.contains(*it)) {
        fresh.erase(*it);
        ++it;
      } else {
        std::error_code ec;
        it = platform::entry_info(spool_dir_ / *it, ec) ? std::next(it) : skipped_.erase(it);
      }
    }
    table_ = std::move(fresh);
    listing_ = false;
    ready_ = true;
    ++listings_;
    if (!stopping_) callbacks.swap(on_ready_);
  }
  changed_.notify_all();
  for (auto& fn : callbacks) fn();
}

void PendingIndex::run() {
  // The watch first: nothing that changes during the listing is missed.
  bool warned = false;
  auto warn_once = [&] {
    std::error_code ec;
    // A folder that does not exist yet is no failure of the facility.
    if (warned || !fs::is_directory(spool_dir_, ec)) return;
    log::warn(kTarget, "cannot watch the spool folder for changes; listing it again every few seconds",
              {{"spool_dir", text::display(spool_dir_)}});
    warned = true;
  };
  if (!open_watch()) warn_once();
  rebuild(true);
  auto last_listing = std::chrono::steady_clock::now();
  for (;;) {
    bool relist = false;
    bool unwatched = false;
    {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, options_.poll_period, [&] { return stopping_ || relist_wanted_; });
      if (stopping_) return;
      take_events_locked();
      const auto period = watch_ ? options_.relist_period : options_.unwatched_relist_period;
      relist = relist_wanted_ || std::chrono::steady_clock::now() - last_listing >= period;
      relist_wanted_ = false;
      unwatched = !watch_;
    }
    if (unwatched) {
      if (open_watch()) {
        relist = true;
        warned = false;
      } else {
        warn_once();
      }
    }
    if (relist) {
      rebuild(false);
      last_listing = std::chrono::steady_clock::now();
    }
  }
}

}  // namespace ombrix
