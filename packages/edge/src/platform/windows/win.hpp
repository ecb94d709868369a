#pragma once
// What the Windows units share: UTF-8 <-> UTF-16 at every system call, the
// last error as an error_code, owned handles, and a file's metadata read
// through an open handle.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/file_info.hpp"

namespace ombrix::platform::windows {

inline std::error_code last_error() noexcept {
  DWORD e = ::GetLastError();
  return {static_cast<int>(e != 0 ? e : ERROR_GEN_FAILURE), std::system_category()};
}

inline std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

inline std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  }
  return out;
}

// A path from a UTF-8 name, never through the ANSI code page.
inline std::filesystem::path path_of(std::string_view utf8_name) { return std::filesystem::path(wide(utf8_name)); }

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset() {
    if (h_) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Every handle the agent opens lets others read, write, delete and rename the
// file: a writer's atomic replace of it must never fail because we look.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens `path` for its metadata only (no data access: never refused for
// sharing), a link itself or what it resolves to, a folder as well as a file.
inline Handle open_for_metadata(const std::filesystem::path& path, bool follow) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  return Handle(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
}

// FILETIME counts 100 ns from 1601; FileTime counts from 1970.
inline FileTime file_time_of(FILETIME ft) noexcept {
  constexpr std::int64_t kEpochDelta = 116444736000000000LL;  // 1601 to 1970 in 100 ns
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) -
      kEpochDelta;
  std::int64_t sec = ticks / 10'000'000;
  std::int64_t rem = ticks % 10'000'000;
  if (rem < 0) {
    rem += 10'000'000;
    sec -= 1;
  }
  return FileTime{sec, static_cast<std::uint32_t>(rem * 100)};
}

inline bool is_link_tag(DWORD tag) noexcept { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }

// The metadata of what `h` has open: identity is the volume serial number and
// the file index.
inline std::optional<FileInfo> info_of(HANDLE h, std::error_code& ec) noexcept {
  BY_HANDLE_FILE_INFORMATION bh{};
  if (!::GetFileInformationByHandle(h, &bh)) {
    ec = last_error();
    return std::nullopt;
  }
  ec.clear();
  FileInfo info;
  if (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) && is_link_tag(tag.ReparseTag)) {
      info.kind = EntryKind::Symlink;
    }
  }
  if (info.kind != EntryKind::Symlink) {
    if (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      info.kind = EntryKind::Directory;
    } else if (::GetFileType(h) == FILE_TYPE_DISK) {
      info.kind = EntryKind::Regular;
    }
  }
  info.size = (static_cast<std::uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
  info.mtime = file_time_of(bh.ftLastWriteTime);
  info.device = bh.dwVolumeSerialNumber;
  info.inode = (static_cast<std::uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
  info.links = bh.nNumberOfLinks;
  return info;
}

}  // namespace ombrix::platform::windows
