#pragma once
// What each system's sync_file tells after a successful flush
// (platform/file_sync.cpp holds the observer that set_sync_observer sets).
#include <cstdint>

namespace ombrix::platform {

// Hands the flushed file's identity to the observer, if one is set.
void report_synced(std::uint64_t device, std::uint64_t inode);

// Whether an observer is set: a system need not look up what nobody reads.
bool sync_observed();

}  // namespace ombrix::platform
