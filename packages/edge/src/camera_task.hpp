#pragma once
// The camera task and its segment spooler: each closed sub-stream segment is
// placed in the spool as a pending file, offered to the manifest writer and
// handed to the camera's frame sampler, strictly one notice at a time.
#include <filesystem>

#include "segment.hpp"

namespace ombrix {

// The spooling step for one notice: nothing when its pending segment file
// exists already, else a hard link, else a copy (see link_or_copy_into_spool).
// Logs DEBUG "Segment queued for upload" or ERROR "Could not queue segment
// for upload; it stays local only" (target "ombrix"); returns whether the
// segment is in the spool.
bool spool_segment(const std::filesystem::path& spool_dir, const FinishedSegment& notice);

}  // namespace ombrix
