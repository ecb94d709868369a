#include "platform/stderr.hpp"

#include <string>

#include "platform/windows/win.hpp"

namespace ombrix::platform {

void write_stderr(std::string_view text) noexcept {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  try {
    if (::GetConsoleMode(h, &mode)) {
      // A console shows UTF-16 as it is, whatever its code page.
      std::wstring w = windows::wide(text);
      std::wstring_view rest(w);
      while (!rest.empty()) {
        DWORD n = 0;
        if (!::WriteConsoleW(h, rest.data(), static_cast<DWORD>(rest.size()), &n, nullptr) || n == 0) return;
        rest.remove_prefix(n);
      }
      return;
    }
  } catch (...) {
    return;  // out of memory: the report is lost, as a failed write is
  }
  while (!text.empty()) {
    DWORD n = 0;
    if (!::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n == 0) return;
    text.remove_prefix(n);
  }
}

}  // namespace ombrix::platform
