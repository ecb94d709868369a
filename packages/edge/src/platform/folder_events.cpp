#include "platform/folder_events.hpp"

#include <utility>

namespace ombrix::platform {

void FolderEventQueue::push(FolderChange change, std::string name) {
  if (gone) return;
  if (change == FolderChange::Gone) {
    gone = true;
  } else if (change == FolderChange::Overflow) {
    queue.clear();  // a relisting follows: the lost ones are covered by it
  } else if (change == FolderChange::Attributes && !queue.empty() && queue.back().change == change &&
             queue.back().name == name) {
    return;  // a file being written reports every write: one is enough
  } else if (queue.size() >= kMaxQueued) {
    queue.clear();
    change = FolderChange::Overflow;
    name.clear();
  }
  queue.push_back(FolderEvent{change, std::move(name)});
}

}  // namespace ombrix::platform
