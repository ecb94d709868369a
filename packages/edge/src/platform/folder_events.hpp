#pragma once
// What a folder watch holds untaken, the same on every system
// (platform/folder_events.cpp); each system's watch pushes into it.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/folder_watch.hpp"

namespace ombrix::platform {

struct FolderEventQueue {
  // Events a watch may hold untaken before they are dropped for one Overflow.
  static constexpr std::size_t kMaxQueued = 16384;

  bool gone = false;  // the folder went: nothing follows
  std::vector<FolderEvent> queue;

  void push(FolderChange change, std::string name = {});
};

}  // namespace ombrix::platform
