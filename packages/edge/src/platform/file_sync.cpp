/*
 * Keeps one process-wide flush observer behind a mutex: set_sync_observer replaces it,
 * sync_observed asks whether one is set, and report_synced calls it with a device and inode.
 */
#include "platform/file_sync.hpp"

#include <mutex>
#include <utility>

#include "platform/file_io.hpp"

namespace ombrix::platform {

namespace {

std::mutex sync_observer_mutex;
SyncObserver sync_observer;

}  // namespace

void set_sync_observer(SyncObserver observer) {
  std::lock_guard lock(sync_observer_mutex);
  sync_observer = std::move(observer);
}

bool sync_observed() {
  std::lock_guard lock(sync_observer_mutex);
  return static_cast<bool>(sync_observer);
}

void report_synced(std::uint64_t device, std::uint64_t inode) {
  std::lock_guard lock(sync_observer_mutex);
  // The observer runs under the lock, so an observer that calls set_sync_observer would deadlock.
  if (sync_observer) sync_observer(device, inode);
}

}  // namespace ombrix::platform
