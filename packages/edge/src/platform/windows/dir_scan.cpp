#include "platform/dir_scan.hpp"

#include <string>

#include "platform/windows/win.hpp"

namespace ombrix::platform {

struct DirectoryScan::Impl {
  std::filesystem::path dir;
  HANDLE find = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data{};
  bool pending = false;  // `data` holds an entry next() has not returned yet
  bool ended = false;
  std::string name;      // UTF-8 of the entry returned last
  DWORD attributes = 0;  // of the entry returned last
  DWORD reparse_tag = 0;
  ~Impl() {
    if (find != INVALID_HANDLE_VALUE) ::FindClose(find);
  }
};

DirectoryScan::DirectoryScan(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DirectoryScan::~DirectoryScan() = default;

std::unique_ptr<DirectoryScan> DirectoryScan::open(const std::filesystem::path& dir, std::error_code& ec) {
  ec.clear();
  auto impl = std::make_unique<Impl>();
  impl->dir = dir;
  // A file named like a folder must fail as one, not list as empty.
  DWORD attributes = ::GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    ec = windows::last_error();
    return nullptr;
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ec.assign(ERROR_DIRECTORY, std::system_category());
    return nullptr;
  }
  std::wstring pattern = dir.native();
  if (pattern.empty()) pattern = L".";
  if (pattern.back() != L'\\' && pattern.back() != L'/') pattern.push_back(L'\\');
  pattern.push_back(L'*');
  impl->find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &impl->data, FindExSearchNameMatch, nullptr,
                                  FIND_FIRST_EX_LARGE_FETCH);
  if (impl->find == INVALID_HANDLE_VALUE) {
    // A volume's empty root has not even "." to report.
    if (::GetLastError() != ERROR_FILE_NOT_FOUND) {
      ec = windows::last_error();
      return nullptr;
    }
    impl->ended = true;
  } else {
    impl->pending = true;
  }
  return std::unique_ptr<DirectoryScan>(new DirectoryScan(std::move(impl)));
}

// FindFirstFileExW cannot start a listing part-way: part 0 lists it all.
std::unique_ptr<DirectoryScan> DirectoryScan::open_part(const std::filesystem::path& dir, unsigned part,
                                                        unsigned /*parts*/, std::error_code& ec) {
  auto scan = open(dir, ec);
  if (scan && part > 0) scan->impl_->ended = true;
  return scan;
}

std::optional<std::string_view> DirectoryScan::next(std::error_code& ec) {
  ec.clear();
  Impl& s = *impl_;
  for (;;) {
    if (s.ended) return std::nullopt;
    if (!s.pending) {
      if (!::FindNextFileW(s.find, &s.data)) {
        if (::GetLastError() != ERROR_NO_MORE_FILES) ec = windows::last_error();
        s.ended = true;
        return std::nullopt;
      }
    }
    s.pending = false;
    const std::wstring_view w(s.data.cFileName);
    if (w == L"." || w == L"..") continue;
    s.name = windows::utf8(w);
    s.attributes = s.data.dwFileAttributes;
    s.reparse_tag = (s.attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? s.data.dwReserved0 : 0;
    return std::string_view(s.name);
  }
}

std::optional<EntryKind> DirectoryScan::listed_kind() const {
  if ((impl_->attributes & FILE_ATTRIBUTE_REPARSE_POINT) && windows::is_link_tag(impl_->reparse_tag)) {
    return EntryKind::Symlink;
  }
  if (impl_->attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Directory;
  if (impl_->attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::Other;
  return EntryKind::Regular;
}

// The listing's own times and sizes lag behind a file still being written
// (NTFS updates the folder's copy lazily), so both look at the file itself.
std::optional<FileTime> DirectoryScan::mtime(std::string_view name, std::error_code& ec) const {
  auto info = resolved_info(impl_->dir / windows::path_of(name), ec);
  if (!info) return std::nullopt;
  return info->mtime;
}

std::optional<FileInfo> DirectoryScan::entry(std::string_view name, std::error_code& ec) const {
  return entry_info(impl_->dir / windows::path_of(name), ec);
}

}  // namespace ombrix::platform
