/*
 * Queues one finished segment for upload by linking or copying it into the spool under a name
 * built from its camera and segment ids, logging either outcome.
 */
#include "camera_task.hpp"

#include "log.hpp"
#include "spool.hpp"
#include "text.hpp"

namespace ombrix {

namespace fs = std::filesystem;

bool spool_segment(const fs::path& spool_dir, const FinishedSegment& notice) {
  std::string error;
  if (auto name = segment_spool_name(notice.camera_id, notice.segment_id)) {
    SpoolOutcome out = link_or_copy_into_spool(notice.path, spool_dir, *name);
    if (out.spooled) {
      log::debug("ombrix", "Segment queued for upload", {{"spooled", text::display(spool_dir / *name)}});
      return true;
    }
    error = std::move(out.error);
  } else {
    // A camera id that yields no spool name is reported like a failed copy.
    error = unusable_camera_id_error;
  }
  log::error("ombrix", "Could not queue segment for upload; it stays local only",
             {{"segment_id", notice.segment_id}, {"error", error}});
  return false;
}

}  // namespace ombrix
