#include "platform/open_files.hpp"

namespace ombrix::platform {

// The same on every system: the identities of what open_files_for_writing finds.
std::vector<FileId> files_open_for_writing(int pid, std::error_code& ec) {
  std::vector<FileId> ids;
  for (OpenFile& f : open_files_for_writing(pid, ec)) ids.push_back(f.id);
  return ids;
}

}  // namespace ombrix::platform
