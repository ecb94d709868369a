#include "platform/password_prompt.hpp"

#include <fcntl.h>
#include <io.h>

#include <system_error>

#include "base/error.hpp"
#include "platform/windows/win.hpp"

namespace ombrix::platform {

namespace {

std::string last_error_text() { return windows::last_error().message(); }

void write_console(HANDLE out, std::string_view text) {
  std::wstring w = windows::wide(text);
  std::wstring_view rest(w);
  while (!rest.empty()) {
    DWORD n = 0;
    if (!::WriteConsoleW(out, rest.data(), static_cast<DWORD>(rest.size()), &n, nullptr) || n == 0) {
      throw Error("could not write the password prompt: " + last_error_text());
    }
    rest.remove_prefix(n);
  }
}

// Puts the console input back as it was, whichever way the read ends.
class ConsoleMode {
 public:
  ConsoleMode(HANDLE in, DWORD saved) : in_(in), saved_(saved) {}
  ~ConsoleMode() { restore(); }
  ConsoleMode(const ConsoleMode&) = delete;
  ConsoleMode& operator=(const ConsoleMode&) = delete;
  void restore() {
    if (!restored_) ::SetConsoleMode(in_, saved_);
    restored_ = true;
  }

 private:
  HANDLE in_;
  DWORD saved_;
  bool restored_ = false;
};

void pop_code_point(std::wstring& s) {
  if (s.empty()) return;
  // A character beyond the basic plane is a surrogate pair: both go.
  if (s.size() >= 2 && s.back() >= 0xDC00 && s.back() <= 0xDFFF && s[s.size() - 2] >= 0xD800 &&
      s[s.size() - 2] <= 0xDBFF) {
    s.pop_back();
  }
  s.pop_back();
}

windows::Handle open_console(const wchar_t* name) {
  return windows::Handle(::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr));
}

}  // namespace

// `tty` is a descriptor of the console's input; the prompt goes to the
// console's screen.
std::string prompt_hidden_on(int tty, std::string_view prompt) {
  HANDLE in = reinterpret_cast<HANDLE>(::_get_osfhandle(tty));
  if (in == INVALID_HANDLE_VALUE) throw Error("could not open the terminal for the password prompt: bad descriptor");
  windows::Handle out = open_console(L"CONOUT$");
  if (!out) throw Error("could not open the terminal for the password prompt: " + last_error_text());
  write_console(out.get(), prompt);
  DWORD saved = 0;
  if (!::GetConsoleMode(in, &saved)) throw Error("could not read the terminal mode: " + last_error_text());
  // Processed input off: Ctrl-C arrives as a character, so the mode is
  // restored before the process acts on it. Line input off: every key counts.
  DWORD raw = saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT);
  if (!::SetConsoleMode(in, raw)) throw Error("could not switch terminal echo off: " + last_error_text());
  ConsoleMode mode(in, saved);

  std::wstring entry;
  for (;;) {
    wchar_t c = 0;
    DWORD n = 0;
    if (!::ReadConsoleW(in, &c, 1, &n, nullptr)) throw Error("could not read the password: " + last_error_text());
    if (n == 0) throw Error("end of file while reading the password");
    if (c == L'\r' || c == L'\n') break;
    if (c == 0x7F || c == 0x08) {
      pop_code_point(entry);
    } else if (c == 0x03) {
      mode.restore();
      write_console(out.get(), "\n");
      // What Ctrl-C would have done with processed input on: the console's
      // processes get it, this one's listeners or default action included.
      ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
      throw Error("interrupted");
    } else if (c == 0x04 || c == 0x1A) {
      // Ctrl-D, and Ctrl-Z, the console's own end of input.
      if (entry.empty()) throw Error("end of file while reading the password");
    } else {
      entry.push_back(c);
    }
  }
  write_console(out.get(), "\n");
  return windows::utf8(entry);
}

std::string prompt_hidden(std::string_view prompt) {
  // The console itself, whatever standard input was redirected to.
  windows::Handle in = open_console(L"CONIN$");
  if (!in) throw Error("could not open the terminal for the password prompt: " + last_error_text());
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(in.get()), _O_RDONLY | _O_BINARY);
  if (fd < 0) throw Error("could not open the terminal for the password prompt: out of descriptors");
  in.release();
  struct Closer {
    int fd;
    ~Closer() { ::_close(fd); }
  } closer{fd};
  return prompt_hidden_on(fd, prompt);
}

}  // namespace ombrix::platform
