#include "platform/folder_watch.hpp"

#include <cstddef>
#include <cstring>
#include <mutex>

#include "platform/folder_events.hpp"
#include "platform/windows/win.hpp"

namespace ombrix::platform {

namespace {

// The most a folder's change buffer may hold over a network share.
constexpr DWORD kBuffer = 64 * 1024;

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_ATTRIBUTES |
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;

}  // namespace

bool folder_watch_reports_closes() noexcept { return false; }

struct FolderWatch::Impl : FolderEventQueue {
  std::mutex mutex;
  std::filesystem::path dir;
  FileInfo identity;  // of the folder when it was opened
  windows::Handle folder;
  windows::Handle event;
  OVERLAPPED ov{};
  bool reading = false;  // a read is outstanding
  alignas(DWORD) unsigned char buf[kBuffer];
  HANDLE wait = nullptr;  // the thread pool's wait for each completion

  ~Impl() {
    // Waits for a callback under way; none starts after.
    if (wait) ::UnregisterWaitEx(wait, INVALID_HANDLE_VALUE);
    if (reading) {
      DWORD n = 0;
      ::CancelIoEx(folder.get(), &ov);
      ::GetOverlappedResult(folder.get(), &ov, &n, TRUE);  // the buffer must outlive the read
    }
  }

  // A completed read is taken and the next one issued at once, not at the
  // next take(): what changes in between may be reported by no read (wine
  // drops it), and a read outstanding keeps the system's buffer small.
  static void CALLBACK on_completion(PVOID self, BOOLEAN /*timed_out*/) {
    auto* impl = static_cast<Impl*>(self);
    std::lock_guard lock(impl->mutex);
    std::error_code ec;
    impl->drain(ec);
    if (!impl->reading) ::ResetEvent(impl->event.get());  // no read left to reset it
  }

  std::error_code issue() {
    ov = OVERLAPPED{};
    ov.hEvent = event.get();
    if (!::ReadDirectoryChangesW(folder.get(), buf, kBuffer, FALSE, kFilter, nullptr, &ov, nullptr)) {
      reading = false;
      return windows::last_error();
    }
    reading = true;
    return {};
  }

  void parse(DWORD n) {
    // An entry is as long as its name: one of a single character is shorter
    // than the structure's own size.
    constexpr std::size_t kHead = offsetof(FILE_NOTIFY_INFORMATION, FileName);
    for (DWORD at = 0; at + kHead <= n;) {
      FILE_NOTIFY_INFORMATION head{};
      std::memcpy(&head, buf + at, kHead);
      const std::size_t name_at = at + kHead;
      const std::size_t chars = std::min<std::size_t>(head.FileNameLength, n - name_at) / sizeof(wchar_t);
      std::wstring wname(chars, L'\0');
      std::memcpy(wname.data(), buf + name_at, chars * sizeof(wchar_t));
      std::string name = windows::utf8(wname);
      switch (head.Action) {
        case FILE_ACTION_ADDED:
        case FILE_ACTION_RENAMED_NEW_NAME:
          push(FolderChange::Added, std::move(name));
          break;
        case FILE_ACTION_REMOVED:
        case FILE_ACTION_RENAMED_OLD_NAME:
          push(FolderChange::Removed, std::move(name));
          break;
        case FILE_ACTION_MODIFIED:
          push(FolderChange::Attributes, std::move(name));
          break;
        default:
          break;
      }
      if (head.NextEntryOffset == 0) break;
      at += head.NextEntryOffset;
    }
  }

  // Everything completed so far, without waiting; the next read issued.
  void drain(std::error_code& ec) {
    while (reading && !gone) {
      DWORD n = 0;
      if (!::GetOverlappedResult(folder.get(), &ov, &n, FALSE)) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_IO_INCOMPLETE) return;
        reading = false;
        if (e == ERROR_NOTIFY_ENUM_DIR) {
          push(FolderChange::Overflow);
        } else {
          // The folder was removed (its handle refuses further reads).
          push(FolderChange::Gone);
          return;
        }
      } else {
        reading = false;
        if (n == 0) {
          push(FolderChange::Overflow);  // more changes than the buffer held
        } else {
          parse(n);
        }
      }
      if (auto err = issue()) {
        ec = err;
        push(FolderChange::Gone);
        return;
      }
    }
  }

  // The handle goes on reporting for a folder moved elsewhere, or removed while
  // we hold it: the watch ends when its name no longer reaches it.
  void check_still_there() {
    if (gone) return;
    // Removed while this handle holds it open, it waits for the handle to go.
    FILE_STANDARD_INFO standard{};
    if (::GetFileInformationByHandleEx(folder.get(), FileStandardInfo, &standard, sizeof standard) &&
        standard.DeletePending) {
      push(FolderChange::Gone);
      return;
    }
    std::error_code ec;
    auto now = resolved_info(dir, ec);
    if (!now || now->device != identity.device || now->inode != identity.inode) push(FolderChange::Gone);
  }
};

FolderWatch::FolderWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FolderWatch::~FolderWatch() = default;

std::unique_ptr<FolderWatch> FolderWatch::open(const std::filesystem::path& dir, std::error_code& ec) {
  ec.clear();
  auto impl = std::make_unique<Impl>();
  impl->dir = dir;
  // A link to a folder is followed, as the handle below follows it.
  auto info = resolved_info(dir, ec);
  if (!info) return nullptr;
  if (info->kind != EntryKind::Directory) {
    ec.assign(ERROR_DIRECTORY, std::system_category());
    return nullptr;
  }
  impl->identity = *info;
  impl->folder = windows::Handle(::CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY, windows::kShareAll, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                                               nullptr));
  if (!impl->folder) {
    ec = windows::last_error();
    return nullptr;
  }
  impl->event = windows::Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!impl->event) {
    ec = windows::last_error();
    return nullptr;
  }
  if (auto err = impl->issue()) {
    ec = err;
    return nullptr;
  }
  if (!::RegisterWaitForSingleObject(&impl->wait, impl->event.get(), &Impl::on_completion, impl.get(), INFINITE,
                                     WT_EXECUTEDEFAULT)) {
    impl->wait = nullptr;
    ec = windows::last_error();
    return nullptr;
  }
  return std::unique_ptr<FolderWatch>(new FolderWatch(std::move(impl)));
}

std::vector<FolderEvent> FolderWatch::take(std::error_code& ec) {
  ec.clear();
  std::lock_guard lock(impl_->mutex);
  impl_->drain(ec);
  impl_->check_still_there();
  std::vector<FolderEvent> out;
  out.swap(impl_->queue);
  return out;
}

}  // namespace ombrix::platform
