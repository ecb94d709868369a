/*
 * Finds processes on Windows from one snapshot of the process table. pids_where walks the snapshot
 * and keeps the ids whose entry passes a predicate. child_pids matches entries on their parent id,
 * and processes_naming matches them on a command line read by command_line_of. Both keep only
 * processes that process_alive still finds running.
 */
#include "support/agent_fixture.hpp"

#include <windows.h>
#include <winternl.h>
#include <tlhelp32.h>

#include "support/windows/text.hpp"

namespace ombrix::testing {

namespace {

template <typename Keep>
std::vector<int> pids_where(Keep keep) {
  std::vector<int> out;
  // No ids are returned when the snapshot cannot be taken.
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (keep(entry)) out.push_back(static_cast<int>(entry.th32ProcessID));
  }
  ::CloseHandle(snapshot);
  return out;
}

// The command line another process was started with ("" when it cannot be read).
std::string command_line_of(DWORD pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {};
  // The query fills the buffer with a UNICODE_STRING whose Length counts bytes, so it is divided
  // by sizeof(wchar_t). A failed (negative) status leaves the result empty.
  constexpr auto kProcessCommandLineInformation = static_cast<PROCESSINFOCLASS>(60);
  std::vector<char> buffer(64 * 1024);
  ULONG got = 0;
  std::string out;
  if (::NtQueryInformationProcess(process, kProcessCommandLineInformation, buffer.data(),
                                  static_cast<ULONG>(buffer.size()), &got) >= 0) {
    const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
    out = utf8_of(std::wstring_view(text->Buffer, text->Length / sizeof(wchar_t)));
  }
  ::CloseHandle(process);
  return out;
}

}  // namespace

bool process_alive(int pid) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  // A zero timeout only tests the handle: WAIT_TIMEOUT means the process has not ended. A process
  // that cannot be opened counts as not alive.
  bool alive = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return alive;
}

std::vector<int> child_pids(int pid) {
  return pids_where([pid](const PROCESSENTRY32W& e) {
    // The alive check drops children that ended after the snapshot was taken.
    return e.th32ParentProcessID == static_cast<DWORD>(pid) && process_alive(static_cast<int>(e.th32ProcessID));
  });
}

std::vector<int> processes_naming(const std::string& text) {
  return pids_where([&text](const PROCESSENTRY32W& e) {
    // A process whose command line cannot be read is searched as "".
    return command_line_of(e.th32ProcessID).find(text) != std::string::npos &&
           process_alive(static_cast<int>(e.th32ProcessID));
  });
}

}  // namespace ombrix::testing
