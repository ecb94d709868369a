#include "platform/open_files.hpp"

#include <memory>
#include <mutex>

#include "platform/windows/win.hpp"

namespace ombrix::platform {

namespace {

// The system's handle table as NtQuerySystemInformation reports it for its
// class 64 (every handle of every process, with the access it was granted).
constexpr ULONG kExtendedHandleInformation = 64;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);

struct HandleEntry {
  PVOID object;
  ULONG_PTR process_id;
  ULONG_PTR handle;
  ULONG granted_access;
  USHORT creator_back_trace_index;
  USHORT object_type_index;
  ULONG attributes;
  ULONG reserved;
};

struct HandleTable {
  ULONG_PTR count;
  ULONG_PTR reserved;
  HandleEntry entries[1];
};

using QuerySystemInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

QuerySystemInformation query_function() {
  static const QuerySystemInformation f = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<QuerySystemInformation>(
                       reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQuerySystemInformation")))
                 : nullptr;
  }();
  return f;
}

// The whole table, into a buffer kept for the next call (it is large).
bool read_table(std::unique_ptr<unsigned char[]>& buf, ULONG& size, std::error_code& ec) {
  QuerySystemInformation query = query_function();
  if (query == nullptr) {
    ec.assign(ERROR_PROC_NOT_FOUND, std::system_category());
    return false;
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (!buf) buf.reset(new unsigned char[size]);
    ULONG needed = 0;
    LONG status = query(kExtendedHandleInformation, buf.get(), size, &needed);
    if (status >= 0) return true;
    if (status != kInfoLengthMismatch) {
      ec.assign(static_cast<int>(status), std::system_category());
      return false;
    }
    // The table grows between calls: leave room for that.
    size = std::max(size * 2, needed + needed / 4);
    buf.reset();
  }
  ec.assign(ERROR_INSUFFICIENT_BUFFER, std::system_category());
  return false;
}

// The name the system gives the open file now ("Z:\\dir\\file", a share as
// "\\\\server\\share\\file"); empty when it cannot say.
std::filesystem::path final_path(HANDLE h) {
  std::wstring name(MAX_PATH, L'\0');
  for (int tries = 0; tries < 3; ++tries) {
    DWORD n = ::GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < name.size()) {
      name.resize(n);
      std::wstring_view v(name);
      if (v.starts_with(LR"(\\?\UNC\)")) return std::filesystem::path(L"\\\\" + std::wstring(v.substr(8)));
      if (v.starts_with(LR"(\\?\)")) v.remove_prefix(4);
      return std::filesystem::path(std::wstring(v));
    }
    name.assign(n, L'\0');
  }
  return {};
}

// Writes data, or appends it (how ffmpeg's files are opened).
constexpr ULONG kWriteAccess = FILE_WRITE_DATA | FILE_APPEND_DATA;

}  // namespace

std::vector<OpenFile> open_files_for_writing(int pid, std::error_code& ec) {
  ec.clear();
  std::vector<OpenFile> out;
  windows::Handle process(::OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                        static_cast<DWORD>(pid)));
  if (!process) {
    // A process that has ended holds none.
    if (::GetLastError() != ERROR_INVALID_PARAMETER) ec = windows::last_error();
    return out;
  }
  static std::mutex mutex;
  static std::unique_ptr<unsigned char[]> buf;
  static ULONG size = 1u << 20;
  std::lock_guard lock(mutex);
  if (!read_table(buf, size, ec)) return out;
  const auto* table = reinterpret_cast<const HandleTable*>(buf.get());
  const std::size_t fits = (size - offsetof(HandleTable, entries)) / sizeof(HandleEntry);
  const std::size_t count = std::min<std::size_t>(table->count, fits);
  for (std::size_t i = 0; i < count; ++i) {
    const HandleEntry& e = table->entries[i];
    if (e.process_id != static_cast<ULONG_PTR>(pid) || (e.granted_access & kWriteAccess) == 0) continue;
    HANDLE dup = nullptr;
    // A copy of the child's handle; the child is not asked anything.
    if (!::DuplicateHandle(process.get(), reinterpret_cast<HANDLE>(e.handle), ::GetCurrentProcess(), &dup, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
      continue;  // closed since the table was read, or no file at all
    }
    windows::Handle h(dup);
    // Only files on disk: a pipe's or device's handle is never asked more
    // (a query on a synchronous pipe can block).
    if (::GetFileType(h.get()) != FILE_TYPE_DISK) continue;
    std::error_code info_ec;
    auto info = windows::info_of(h.get(), info_ec);
    if (!info || info->kind != EntryKind::Regular) continue;
    out.push_back(OpenFile{FileId{info->device, info->inode}, final_path(h.get())});
  }
  return out;
}

int this_process_id() noexcept { return static_cast<int>(::GetCurrentProcessId()); }

}  // namespace ombrix::platform
