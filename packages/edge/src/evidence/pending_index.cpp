#include "evidence/pending_index.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "base/timefmt.hpp"
#include "evidence/spool.hpp"
#include "platform/dir_scan.hpp"
#include "platform/folder_watch.hpp"
#include "runtime/runtime.hpp"
#include "runtime/wake.hpp"

namespace ombrix {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ombrix::uploader";
constexpr std::size_t kBatch = 4096;

bool older(const PendingFile& a, const PendingFile& b) { return std::tie(a.mtime, a.name) < std::tie(b.mtime, b.name); }

struct Older {
  bool operator()(const PendingFile& a, const PendingFile& b) const { return older(a, b); }
};

// Whether a file named `name` whose last write is not before its name's stamp
// must be later than `than`: then it need not be looked at.
bool name_proves_later(std::string_view name, const platform::FileTime& than) {
  std::optional<std::int64_t> stamp = timefmt::stamp_in_name(name);
  return stamp && platform::FileTime{*stamp, 0} > than;
}

// The held files: ordered by (time, name), found by name.
class HeldSet {
 public:
  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  bool contains(std::string_view name) const { return by_name_.contains(name); }
  const PendingFile& min() const { return *order_.begin(); }
  const PendingFile& max() const { return *order_.rbegin(); }
  void clear() {
    by_name_.clear();
    order_.clear();
  }
  bool erase(std::string_view name) {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return false;
    auto node = it->second;
    by_name_.erase(it);
    order_.erase(node);
    return true;
  }
  void put(PendingFile f) {
    erase(f.name);
    auto node = order_.insert(std::move(f)).first;
    by_name_.emplace(std::string_view(node->name), node);
  }
  void pop_max() { erase(max().name); }
  template <typename F>
  void each(F fn) const {
    for (const auto& f : order_) fn(f);
  }
  // The oldest for which `fn` holds, or nullptr.
  template <typename F>
  const PendingFile* first_where(F fn) const {
    for (const auto& f : order_) {
      if (fn(f)) return &f;
    }
    return nullptr;
  }

 private:
  std::set<PendingFile, Older> order_;
  std::unordered_map<std::string_view, std::set<PendingFile, Older>::const_iterator> by_name_;
};

// The `limit` oldest of what a walk offers, in a max-heap.
class OldestOf {
 public:
  explicit OldestOf(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}
  bool full() const { return heap_.size() >= limit_; }
  const PendingFile& max() const { return heap_.front(); }
  // Whether something was left out (then nothing later than max() is known).
  bool cut() const { return cut_; }
  void cut_one() { cut_ = true; }
  void offer(PendingFile f) {
    if (!full()) {
      heap_.push_back(std::move(f));
      std::push_heap(heap_.begin(), heap_.end(), older);
      return;
    }
    cut_ = true;
    if (!older(f, heap_.front())) return;
    std::pop_heap(heap_.begin(), heap_.end(), older);
    heap_.back() = std::move(f);
    std::push_heap(heap_.begin(), heap_.end(), older);
  }
  const std::vector<PendingFile>& files() const { return heap_; }
  std::vector<PendingFile> take() { return std::move(heap_); }

 private:
  std::size_t limit_;
  bool cut_ = false;
  std::vector<PendingFile> heap_;
};

enum class Walk { None, Full, Refill };

// What happened to a name while a walk ran.
struct Dirty {
  bool first_added = false;  // its first change was an arrival
  bool removed = false;
  bool known_read = false;   // the walk had read it before its first change
  bool was_held = false;     // held at its first change: read by the walk only if known_read
  std::uint32_t reads = 0;   // times the walk read it after its first change
};

}  // namespace

bool is_pending_name(std::string_view name) { return name.ends_with(".pending"); }

PendingSummary summarize_pending(const fs::path& spool_dir, std::error_code& ec) {
  PendingSummary s;
  ec.clear();
  auto scan = platform::DirectoryScan::open(spool_dir, ec);
  if (!scan) {
    if (ec == std::errc::no_such_file_or_directory) ec.clear();
    return s;
  }
  while (std::optional<std::string_view> name = scan->next(ec)) {
    if (!is_pending_name(*name)) continue;
    // Only what run would deliver: the uploader parks a link, folder or FIFO unsent.
    const std::optional<platform::EntryKind> listed = scan->listed_kind();
    if (listed && *listed != platform::EntryKind::Regular) continue;
    const bool known_later = s.oldest && name_proves_later(*name, *s.oldest);
    if (listed && known_later) {
      ++s.count;
      continue;
    }
    std::error_code info_ec;
    auto info = scan->entry(*name, info_ec);
    if (!info || info->kind != platform::EntryKind::Regular) continue;
    ++s.count;
    if (!s.oldest || info->mtime < *s.oldest) s.oldest = info->mtime;
  }
  return s;
}

struct PendingIndex::Core {
  Core(fs::path d, PendingIndexOptions o)
      : dir(std::move(d)), options(o), started(platform::to_file_time(std::chrono::system_clock::now())) {
    options.held = std::max<std::size_t>(options.held, 1);
    options.offer_every = std::max<std::size_t>(options.offer_every, 1);
  }

  const fs::path dir;
  PendingIndexOptions options;
  const platform::FileTime started;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::unique_ptr<platform::FolderWatch> watch;
  bool watch_warned = false;
  bool watch_failed = false;  // could not be opened on a folder that is there
  HeldSet held;
  std::uint64_t count = 0;
  bool complete = false;  // every pending file is held
  bool ready = false;
  bool deliverable = false;
  bool stopping = false;
  Walk running = Walk::None;
  bool want_full = true;
  bool first_walk_done = false;
  int ambiguous_retries = 0;
  std::unordered_map<std::string, Dirty> dirty;  // while a walk runs
  std::unordered_set<std::string> read_held;      // held names the running walk has read
  std::uint64_t events_seen = 0;
  std::optional<std::uint64_t> barren_refill_at;  // events_seen after a refill that found nothing new
  std::set<std::string, std::less<>> skipped;
  std::uint64_t listings = 0;
  std::uint64_t refills = 0;
  std::chrono::steady_clock::time_point last_full{};
  std::exception_ptr failure;
  std::vector<std::function<void()>> on_ready;
  std::vector<std::function<void()>> on_deliverable;

  std::size_t low_water() const { return std::max<std::size_t>(options.held / 8, 1); }

  std::optional<platform::FileInfo> look(std::string_view name) const {
    std::error_code ec;
    return platform::entry_info(dir / text::path_from_utf8(name), ec);
  }

  // Puts `name` at `mtime` among the held files when the held files stay the
  // oldest; `bound` is the latest held key before the change.
  void consider(std::string name, platform::FileTime mtime, const std::optional<PendingFile>& bound) {
    PendingFile f{std::move(name), mtime};
    if (!complete && !(bound && !older(*bound, f))) return;
    held.put(std::move(f));
    if (held.size() > options.held) {
      held.pop_max();
      complete = false;
    }
  }

  void on_event(platform::FolderChange change, const std::string& name) {
    ++events_seen;
    if (running != Walk::None) note_dirty(name, change == platform::FolderChange::Added);
    if (running != Walk::None && change == platform::FolderChange::Removed) dirty[name].removed = true;
    if (auto s = skipped.find(name); s != skipped.end()) {
      // A name skipped for a file that has gone is free for a new one; it
      // was no longer counted.
      if (change == platform::FolderChange::Removed) skipped.erase(s);
      return;
    }
    std::optional<PendingFile> bound;
    if (!held.empty()) bound = held.max();
    const bool was_held = held.erase(name);
    if (change == platform::FolderChange::Removed) {
      if (count > 0) --count;
      return;
    }
    // An arrival under a name already held replaced that file.
    if (change == platform::FolderChange::Added && !was_held) ++count;
    // Whatever the event says, the entry as it is now gives the time; a file
    // already gone again has its removal queued behind this event.
    if (auto info = look(name)) consider(name, info->mtime, bound);
  }

  void note_dirty(const std::string& name, bool added) {
    auto [it, fresh] = dirty.try_emplace(name);
    if (!fresh) return;
    Dirty& d = it->second;
    d.was_held = held.contains(name);
    d.first_added = added && !d.was_held;
    d.known_read = read_held.contains(name);
  }

  void take_events() {
    if (!watch) return;
    std::error_code ec;
    std::vector<platform::FolderEvent> events = watch->take(ec);
    if (ec) {
      watch.reset();
      want_full = true;
      return;
    }
    for (const auto& e : events) {
      switch (e.change) {
        case platform::FolderChange::Overflow:
          want_full = true;
          break;
        case platform::FolderChange::Gone:
          watch.reset();
          want_full = true;
          break;
        default:
          if (is_pending_name(e.name)) on_event(e.change, e.name);
          break;
      }
    }
  }

  // The candidates of a walk, checked against what changed meanwhile, as the
  // new held files; `also` are files known current (the held ones, for a refill).
  void install(OldestOf& local, std::vector<PendingFile> also) {
    const bool cut = local.cut() && local.full();
    std::optional<PendingFile> cutoff;
    if (cut) cutoff = local.max();
    // Moved, not copied: at most the walk's candidates, the held files and
    // the changed names at once.
    std::vector<PendingFile> pick = std::move(also);
    pick.reserve(pick.size() + local.files().size() + dirty.size());
    for (auto& f : local.take()) pick.push_back(std::move(f));
    std::erase_if(pick, [&](const PendingFile& f) { return dirty.contains(f.name); });
    for (const auto& [name, d] : dirty) {
      if (auto info = look(name)) pick.push_back(PendingFile{name, info->mtime});
    }
    std::erase_if(pick, [&](const PendingFile& f) {
      // Beyond the walk's cut-off other files may be older: not known here.
      return skipped.contains(f.name) || (cutoff && older(*cutoff, f));
    });
    std::sort(pick.begin(), pick.end(), older);
    pick.erase(std::unique(pick.begin(), pick.end(),
                           [](const PendingFile& x, const PendingFile& y) { return x.name == y.name; }),
               pick.end());
    if (pick.size() > options.held) pick.resize(options.held);
    held.clear();
    for (auto& f : pick) held.put(std::move(f));
    complete = held.size() == count;
  }

  // The count of a full walk, corrected by what changed meanwhile; whether
  // some change left it unsure.
  bool settle_count(std::uint64_t walked) {
    for (const auto& name : skipped) dirty.try_emplace(name);
    std::uint64_t c = walked;
    bool unsure = false;
    for (const auto& [name, d] : dirty) {
      // A name that stayed throughout was read exactly once.
      bool stayed = !d.first_added && !d.removed;
      std::uint64_t counted = d.reads + ((d.known_read || (stayed && d.reads == 0)) ? 1 : 0);
      // Removed mid-walk, not held: read before its removal, or never.
      if (d.reads == 0 && !d.known_read && !d.was_held && d.removed && !d.first_added) {
        unsure = true;  // removed during the walk: read before, or never
        counted = 1;
      }
      c -= std::min(c, counted);
      if (!skipped.contains(name) && look(name)) ++c;
    }
    count = c;
    return unsure;
  }

  void offer_first(const OldestOf& local) {
    take_events();
    OldestOf copy = local;
    install(copy, {});
    complete = false;
    // What is offered was read by this walk.
    held.each([&](const PendingFile& f) { read_held.insert(f.name); });
    deliverable = true;
  }

  std::vector<std::function<void()>> take_callbacks() {
    std::vector<std::function<void()>> out;
    if (stopping) return out;
    if (deliverable) {
      for (auto& fn : on_deliverable) out.push_back(std::move(fn));
      on_deliverable.clear();
    }
    if (ready) {
      for (auto& fn : on_ready) out.push_back(std::move(fn));
      on_ready.clear();
    }
    return out;
  }
};

namespace {

void run_callbacks(std::vector<std::function<void()>> callbacks) {
  for (auto& fn : callbacks) fn();
}

// One walk of the folder: names only, the time of a name looked up only when
// it can be among the oldest. A large folder is read in parts side by side
// (each reader takes the next part not yet taken), so that a pending file
// late in the listing is found in a fraction of the time one reader takes.
void walk(const std::shared_ptr<PendingIndex::Core>& core, Walk kind) {
  PendingIndex::Core& c = *core;
  bool first = false;
  {
    std::lock_guard lock(c.mutex);
    first = !c.first_walk_done;
  }
  // What the readers share, behind `m` (taken before the index's own mutex).
  struct Shared {
    std::mutex m;
    std::condition_variable done;
    OldestOf local;
    std::uint64_t walked = 0;
    std::uint64_t partials_removed = 0;
    std::uint64_t names_since_offer = 0;
    std::uint64_t found_since_offer = 0;
    bool offered = false;
    std::exception_ptr failure;
    unsigned readers = 0;  // started and still reading
    bool finished = false;  // a helper that starts later has nothing to do
    std::atomic<unsigned> next_part{0};
    std::atomic<bool> stopped{false};
    explicit Shared(std::size_t held) : local(held) {}
  };
  auto shared = std::make_shared<Shared>(c.options.held);
  unsigned parts = 1;
  {
    std::error_code ec;
    if (auto info = platform::resolved_info(c.dir, ec)) {
      const std::uint64_t by_size = info->size / std::max<std::uint64_t>(c.options.walk_part_bytes, 1);
      parts = static_cast<unsigned>(std::clamp<std::uint64_t>(by_size, 1, std::max(c.options.walk_parts, 1u)));
    }
  }

  // Reads one part; sets `stopped` when the index is going away.
  auto read_part = [&c, kind, first, shared](platform::DirectoryScan& scan) {
    Shared& w = *shared;
    std::vector<std::string> batch;
    batch.reserve(kBatch);
    // Counted in names of every kind: a spool that is mostly delivered must
    // not hold its few pending files back until the end of the walk.
    std::uint64_t names_since_flush = 0;
    // The end of a part offers nothing of its own: a small folder is offered
    // whole at the end of the walk, as before it was read in parts.
    auto flush = [&](bool may_offer) {
      {
        std::lock_guard lock(c.mutex);
        if (c.stopping) {
          w.stopped = true;
          return;
        }
        c.take_events();
        for (const auto& name : batch) {
          if (auto it = c.dirty.find(name); it != c.dirty.end()) {
            ++it->second.reads;
          } else if (c.held.contains(name)) {
            c.read_held.insert(name);
          }
        }
      }
      std::optional<platform::FileTime> bound;
      {
        std::lock_guard lock(w.m);
        if (w.local.full()) bound = w.local.max().mtime;
      }
      std::vector<PendingFile> found;
      std::uint64_t cut = 0;
      for (auto& name : batch) {
        if (bound && name_proves_later(name, *bound)) {
          ++cut;
          continue;
        }
        std::error_code info_ec;
        if (auto info = scan.entry(name, info_ec)) found.push_back(PendingFile{std::move(name), info->mtime});
      }
      std::vector<std::function<void()>> callbacks;
      {
        std::lock_guard lock(w.m);
        w.walked += batch.size();
        if (cut > 0) w.local.cut_one();
        for (auto& f : found) w.local.offer(std::move(f));
        w.found_since_offer += batch.size();
        w.names_since_offer += std::exchange(names_since_flush, 0);
        // The first find is offered at once, later ones every `offer_every` names.
        if (may_offer && kind == Walk::Full && first && w.found_since_offer > 0 &&
            (!w.offered || w.names_since_offer >= c.options.offer_every)) {
          w.offered = true;
          w.names_since_offer = 0;
          w.found_since_offer = 0;
          std::lock_guard core_lock(c.mutex);
          c.offer_first(w.local);
          callbacks = c.take_callbacks();
        }
      }
      batch.clear();
      run_callbacks(std::move(callbacks));
    };
    std::error_code ec;
    while (std::optional<std::string_view> name = scan.next(ec)) {
      ++names_since_flush;
      if (is_pending_name(*name)) {
        batch.emplace_back(*name);
      } else if (first && name->ends_with(partial_suffix)) {
        // Left by a copy or an archive that was killed: nothing will finish it.
        std::error_code info_ec;
        auto info = scan.entry(*name, info_ec);
        if (info && info->kind != platform::EntryKind::Directory && info->mtime < c.started) {
          std::error_code rm_ec;
          if (fs::remove(c.dir / text::path_from_utf8(*name), rm_ec)) {
            std::lock_guard lock(w.m);
            ++w.partials_removed;
          }
        }
      }
      if (batch.size() >= kBatch || (first && kind == Walk::Full && names_since_flush >= kBatch)) {
        flush(true);
        if (w.stopped) return;
      }
    }
    if (ec) throw Error("Cannot list the spool folder " + text::display(c.dir) + ": " + ec.message());
    flush(false);
  };
  // Takes parts until none is left or one fails.
  auto reader = [core, parts, shared, read_part] {
    PendingIndex::Core& c = *core;
    Shared& w = *shared;
    {
      std::lock_guard lock(w.m);
      if (w.finished) return;
      ++w.readers;
    }
    try {
      for (unsigned part; !w.stopped && (part = w.next_part++) < parts;) {
        std::error_code ec;
        auto scan = platform::DirectoryScan::open_part(c.dir, part, parts, ec);
        // A folder that is not there holds nothing; one that cannot be listed is
        // unknown, and the figures of the last walk stand until a walk succeeds.
        if (!scan) {
          if (ec && ec != std::errc::no_such_file_or_directory) {
            throw Error("Cannot list the spool folder " + text::display(c.dir) + ": " + ec.message());
          }
          continue;
        }
        read_part(*scan);
      }
    } catch (...) {
      std::lock_guard lock(w.m);
      if (!w.failure) w.failure = std::current_exception();
      w.stopped = true;
    }
    std::lock_guard lock(w.m);
    --w.readers;
    w.done.notify_all();
  };
  // Helpers from the blocking pool; where the system lists in one part only,
  // they find nothing left to take and end.
  if (runtime::Runtime* rt = runtime::Runtime::current(); rt && parts > 1) {
    const std::size_t helpers =
        std::min<std::size_t>({c.options.walk_helpers, parts - 1, runtime::Runtime::kBlockingThreads - 1});
    for (std::size_t i = 0; i < helpers; ++i) {
      try {
        boost::asio::post(rt->blocking_pool(), reader);
      } catch (...) {
        break;  // this thread reads what no helper takes
      }
    }
  }
  reader();
  {
    // Every part is taken: wait for the helpers still reading, not for those
    // that have not started.
    std::unique_lock lock(shared->m);
    shared->done.wait(lock, [&] { return shared->readers == 0; });
    shared->finished = true;
    if (shared->failure) std::rethrow_exception(shared->failure);
    if (shared->stopped) return;
  }
  OldestOf& local = shared->local;
  const std::uint64_t walked = shared->walked;
  const std::uint64_t partials_removed = shared->partials_removed;
  if (partials_removed > 0) {
    log::info(kTarget, "Removed partial spool files left by an interrupted write",
              {{"spool_dir", text::display(c.dir)}, {"removed", partials_removed}});
  }
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(c.mutex);
    if (c.stopping) return;
    c.take_events();
    if (kind == Walk::Full) {
      bool unsure = c.settle_count(walked);
      c.install(local, {});
      c.first_walk_done = true;
      c.ready = true;
      c.deliverable = true;
      ++c.listings;
      c.last_full = std::chrono::steady_clock::now();
      // A file removed mid-walk may or may not have been read: list again,
      // a few times at most.
      if (unsure && c.ambiguous_retries < 3) {
        ++c.ambiguous_retries;
        c.want_full = true;
      } else {
        c.ambiguous_retries = 0;
      }
    } else {
      std::vector<PendingFile> current;
      c.held.each([&](const PendingFile& f) { current.push_back(f); });
      const std::size_t before = c.held.size();
      c.install(local, std::move(current));
      ++c.refills;
      // Nothing more to find until something changes.
      if (c.held.size() <= before) c.barren_refill_at = c.events_seen;
    }
    c.dirty.clear();
    c.read_held.clear();
    c.running = Walk::None;
    callbacks = c.take_callbacks();
  }
  c.changed.notify_all();
  run_callbacks(std::move(callbacks));
}

// The watch before the walk, so that nothing that changes during the walk is
// missed; opened here, off the asking task's thread, as watching a folder
// costs the kernel a pass over every entry it has cached.
void open_watch(PendingIndex::Core& c) {
  {
    std::lock_guard lock(c.mutex);
    if (c.watch) return;
  }
  std::error_code ec;
  auto watch = platform::FolderWatch::open(c.dir, ec);
  bool warn = false;
  {
    std::lock_guard lock(c.mutex);
    if (watch) {
      c.watch = std::move(watch);
      c.watch_warned = false;
      c.watch_failed = false;
    } else {
      std::error_code dir_ec;
      // A folder that does not exist yet is no failure of the facility.
      c.watch_failed = fs::is_directory(c.dir, dir_ec);
      warn = !c.watch_warned && c.watch_failed;
      if (warn) c.watch_warned = true;
    }
  }
  if (warn) {
    log::warn(kTarget, "cannot watch the spool folder for changes; listing it again every few seconds",
              {{"spool_dir", text::display(c.dir)}});
  }
}

void run_walk(const std::shared_ptr<PendingIndex::Core>& core, Walk kind) {
  std::vector<std::function<void()>> waiters;
  try {
    if (kind == Walk::Full) open_watch(*core);
    walk(core, kind);
  } catch (...) {
    std::lock_guard lock(core->mutex);
    core->failure = std::current_exception();
    core->dirty.clear();
    core->read_held.clear();
    core->running = Walk::None;
    core->want_full = true;
    // The waiters look again and meet the failure.
    waiters.swap(core->on_ready);
    for (auto& fn : core->on_deliverable) waiters.push_back(std::move(fn));
    core->on_deliverable.clear();
  }
  core->changed.notify_all();
  run_callbacks(std::move(waiters));
}

}  // namespace

PendingIndex::PendingIndex(fs::path spool_dir, PendingIndexOptions options)
    : spool_dir_(std::move(spool_dir)), core_(std::make_shared<Core>(spool_dir_, options)) {}

PendingIndex::~PendingIndex() {
  std::lock_guard lock(core_->mutex);
  core_->stopping = true;
  core_->on_ready.clear();
  core_->on_deliverable.clear();
}

std::shared_ptr<PendingIndex> PendingIndex::shared_for(const fs::path& spool_dir) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<PendingIndex>> registry;
  const std::string key = text::utf8_of(spool_dir.lexically_normal() / "");
  std::lock_guard lock(registry_mutex);
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  if (auto alive = registry[key].lock()) return alive;
  auto made = std::make_shared<PendingIndex>(spool_dir);
  registry[key] = made;
  return made;
}

void PendingIndex::start_work() const {
  Core& c = *core_;
  Walk kind = Walk::None;
  {
    std::lock_guard lock(c.mutex);
    if (c.failure) std::rethrow_exception(std::exchange(c.failure, nullptr));
    if (c.running != Walk::None || c.stopping) return;
    c.take_events();
    const auto now = std::chrono::steady_clock::now();
    if (!c.watch) {
      // The full walk opens it first (see run_walk).
      if (!c.watch_failed || now - c.last_full >= c.options.unwatched_relist_period) c.want_full = true;
    } else if (now - c.last_full >= c.options.relist_period) {
      c.want_full = true;
    }
    if (c.want_full) {
      kind = Walk::Full;
      c.want_full = false;
    } else if (c.ready && !c.complete && c.held.size() < c.low_water() &&
               c.barren_refill_at != c.events_seen) {
      kind = Walk::Refill;
    }
    if (kind != Walk::None) {
      c.running = kind;
      c.dirty.clear();
      c.read_held.clear();
      c.barren_refill_at.reset();
    }
  }
  if (kind == Walk::None) return;
  runtime::Runtime* rt = runtime::Runtime::current();
  if (!rt) {
    run_walk(core_, kind);
    std::lock_guard lock(c.mutex);
    if (c.failure) std::rethrow_exception(std::exchange(c.failure, nullptr));
    return;
  }
  try {
    boost::asio::post(rt->blocking_pool(), [core = core_, kind] { run_walk(core, kind); });
  } catch (...) {
    std::lock_guard lock(c.mutex);
    c.running = Walk::None;
    c.want_full = kind == Walk::Full || c.want_full;
    throw;
  }
}

bool PendingIndex::ready() const {
  std::lock_guard lock(core_->mutex);
  return core_->ready;
}

bool PendingIndex::deliverable() const {
  std::lock_guard lock(core_->mutex);
  return core_->deliverable;
}

bool PendingIndex::wait_ready(std::chrono::milliseconds limit) const {
  start_work();
  std::unique_lock lock(core_->mutex);
  return core_->changed.wait_for(lock, limit, [&] { return core_->ready; });
}

bool PendingIndex::watched() const {
  std::lock_guard lock(core_->mutex);
  return core_->watch != nullptr;
}

std::uint64_t PendingIndex::listings() const {
  std::lock_guard lock(core_->mutex);
  return core_->listings;
}

std::uint64_t PendingIndex::refills() const {
  std::lock_guard lock(core_->mutex);
  return core_->refills;
}

std::optional<PendingFile> PendingIndex::oldest() { return oldest_except({}); }

std::optional<PendingFile> PendingIndex::oldest_except(const std::function<bool(std::string_view)>& leave_out) {
  start_work();  // takes the events first
  Core& c = *core_;
  std::lock_guard lock(c.mutex);
  c.take_events();
  // A held file may be gone before its removal is reported: after lost
  // events, and on a system whose watch reports after the change returns
  // (the uploader's own rename, on Windows). The uploader is not sent after a
  // ghost; the removal, once reported or walked, settles the count.
  for (;;) {
    const PendingFile* f = nullptr;
    if (!leave_out) {
      if (!c.held.empty()) f = &c.held.min();
    } else {
      f = c.held.first_where([&](const PendingFile& p) { return !leave_out(p.name); });
    }
    if (!f) return std::nullopt;
    if (c.look(f->name)) return *f;
    std::string name = f->name;
    if (c.running != Walk::None) c.note_dirty(name, false);
    c.held.erase(name);
  }
}

PendingSummary PendingIndex::summary() {
  start_work();  // takes the events first
  std::lock_guard lock(core_->mutex);
  core_->take_events();
  PendingSummary s;
  s.count = core_->count;
  if (!core_->held.empty()) s.oldest = core_->held.min().mtime;
  return s;
}

void PendingIndex::when_ready(std::function<void()> fn) {
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->ready) {
      core_->on_ready.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void PendingIndex::when_deliverable(std::function<void()> fn) {
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->deliverable) {
      core_->on_deliverable.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

namespace {

// `index` must outlive the wait; any strand may call it.
boost::asio::awaitable<void> wait_for(PendingIndex& index, bool deliverable) {
  auto met = [&] { return deliverable ? index.deliverable() : index.ready(); };
  index.start_work();
  if (met()) co_return;
  auto wake = std::make_shared<runtime::WakeSignal>(co_await boost::asio::this_coro::executor);
  if (deliverable) {
    index.when_deliverable([wake] { wake->notify(); });
  } else {
    index.when_ready([wake] { wake->notify(); });
  }
  while (!met()) {
    co_await wake->wait();
    wake->take();
    // A walk that failed is started again, or its failure ends the caller.
    index.start_work();
  }
}

}  // namespace

boost::asio::awaitable<void> wait_until_ready(PendingIndex& index) { return wait_for(index, false); }

boost::asio::awaitable<void> wait_until_deliverable(PendingIndex& index) { return wait_for(index, true); }

void PendingIndex::skip(std::string_view name) {
  Core& c = *core_;
  std::lock_guard lock(c.mutex);
  c.take_events();
  if (c.skipped.contains(name)) return;
  // Only a file that is there is left out; a gone one has its removal queued.
  if (!c.look(name)) return;
  std::string n(name);
  if (c.running != Walk::None) c.note_dirty(n, false);
  c.held.erase(n);
  if (c.count > 0) --c.count;
  c.skipped.insert(std::move(n));
}

}  // namespace ombrix
