#include "platform/folder_watch.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <sys/inotify.h>
#include <unistd.h>

#include "platform/folder_events.hpp"

namespace ombrix::platform {

namespace {

constexpr std::uint32_t kMask = IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                IN_ATTRIB | IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// One watch's side: what it has not taken yet.
struct Subscriber : FolderEventQueue {
  int wd = -1;
};

// The one inotify instance of the process and the watches reading from it. The
// kernel gives one watch descriptor per folder and instance, so two watches of
// one folder share it.
struct Hub {
  std::mutex mutex;
  int fd = -1;
  std::unordered_map<int, std::vector<std::shared_ptr<Subscriber>>> watches;

  // Reads every queued event and hands it to its watches; under `mutex`.
  void drain(std::error_code& ec) {
    if (fd < 0) return;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, std::generic_category());
        return;
      }
      if (n == 0) return;
      for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
        inotify_event ev;
        std::memcpy(&ev, buf + at, sizeof ev);
        const char* name_at = buf + at + sizeof(inotify_event);
        std::string name(name_at, ::strnlen(name_at, ev.len));
        at += sizeof(inotify_event) + ev.len;
        dispatch(ev, std::move(name));
      }
    }
  }

  void dispatch(const inotify_event& ev, std::string name) {
    if (ev.mask & IN_Q_OVERFLOW) {
      for (auto& [wd, subs] : watches)
        for (auto& s : subs) s->push(FolderChange::Overflow);
      return;
    }
    auto it = watches.find(ev.wd);
    if (it == watches.end()) return;  // a watch already closed
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
      // A moved folder would go on reporting under its new name: stop that.
      if (!(ev.mask & IN_IGNORED)) ::inotify_rm_watch(fd, ev.wd);
      for (auto& s : it->second) s->push(FolderChange::Gone);
      watches.erase(it);
      return;
    }
    if (name.empty()) return;  // the folder's own metadata
    auto each = [&](FolderChange c) {
      for (auto& s : it->second) s->push(c, name);
    };
    // One event may carry several bits only for the folder itself; check all anyway.
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) each(FolderChange::Added);
    // Setting the last-write time alone is reported as a modification, like a
    // write, which sets it too.
    if (ev.mask & (IN_ATTRIB | IN_MODIFY)) each(FolderChange::Attributes);
    if (ev.mask & IN_CLOSE_WRITE) each(FolderChange::Closed);
    if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) each(FolderChange::Removed);
  }
};

Hub& hub() {
  static Hub* h = new Hub;  // never destroyed: a watch may outlive static teardown
  return *h;
}

}  // namespace

bool folder_watch_reports_closes() noexcept { return true; }

struct FolderWatch::Impl {
  std::shared_ptr<Subscriber> sub;
};

FolderWatch::FolderWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FolderWatch::~FolderWatch() {
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  const auto& sub = impl_->sub;
  if (sub->gone) return;
  auto it = h.watches.find(sub->wd);
  if (it == h.watches.end()) return;
  std::erase(it->second, sub);
  if (it->second.empty()) {
    ::inotify_rm_watch(h.fd, sub->wd);
    h.watches.erase(it);
  }
}

std::unique_ptr<FolderWatch> FolderWatch::open(const std::filesystem::path& dir, std::error_code& ec) {
  ec.clear();
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  if (h.fd < 0) {
    h.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (h.fd < 0) {
      ec.assign(errno, std::generic_category());
      return nullptr;
    }
  }
  // Events queued before this watch existed belong to the others.
  std::error_code drain_ec;
  h.drain(drain_ec);
  int wd = ::inotify_add_watch(h.fd, dir.c_str(), kMask);
  if (wd < 0) {
    ec.assign(errno, std::generic_category());
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->sub = std::make_shared<Subscriber>();
  impl->sub->wd = wd;
  h.watches[wd].push_back(impl->sub);
  return std::unique_ptr<FolderWatch>(new FolderWatch(std::move(impl)));
}

std::vector<FolderEvent> FolderWatch::take(std::error_code& ec) {
  ec.clear();
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  h.drain(ec);
  std::vector<FolderEvent> out;
  out.swap(impl_->sub->queue);
  return out;
}

}  // namespace ombrix::platform
