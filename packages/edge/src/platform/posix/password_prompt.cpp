/*
 * Reads a password from the terminal without echoing it. The prompt is written, then the terminal
 * is switched to non-canonical mode with echo and signals off, and bytes are read one at a time
 * until Enter. Backspace removes a whole UTF-8 character. Ctrl-C restores the terminal and raises
 * SIGINT, and Ctrl-D on an empty entry counts as end of file.
 */
#include "platform/password_prompt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/error.hpp"

namespace ombrix::platform {

namespace {

// Must run right after the failing call, before anything else can change errno.
std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error("could not write the password prompt: " + errno_text());
    }
    // A short write leaves the remainder for the next pass.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Puts the terminal back as it was, whichever way the read ends.
class TerminalMode {
 public:
  TerminalMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  ~TerminalMode() { restore(); }
  TerminalMode(const TerminalMode&) = delete;
  TerminalMode& operator=(const TerminalMode&) = delete;
  void restore() {
    if (!restored_) ::tcsetattr(fd_, TCSANOW, &saved_);
    // restored_ makes later calls do nothing, including the destructor's call after an explicit
    // restore.
    restored_ = true;
  }

 private:
  int fd_;
  termios saved_;
  bool restored_ = false;
};

void pop_code_point(std::string& s) {
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s.back());
    s.pop_back();
    // Continuation bytes have the form 10xxxxxx, so for "é" (C3 A9) it pops A9, then C3, and
    // stops.
    if ((c & 0xC0) != 0x80) break;  // stop after the lead byte
  }
}

}  // namespace

std::string prompt_hidden_on(int tty, std::string_view prompt) {
  write_all(tty, prompt);
  termios saved{};
  if (::tcgetattr(tty, &saved) != 0) throw Error("could not read the terminal mode: " + errno_text());
  termios raw = saved;
  // ISIG off: Ctrl-C and Ctrl-Z arrive as bytes, so the mode is restored
  // before the process acts on them. TCSANOW keeps typed-ahead input.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  // read blocks until at least one byte has arrived.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(tty, TCSANOW, &raw) != 0) throw Error("could not switch terminal echo off: " + errno_text());
  TerminalMode mode(tty, saved);

  std::string entry;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(tty, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error("could not read the password: " + errno_text());
    }
    if (n == 0) throw Error("end of file while reading the password");
    if (c == '\r' || c == '\n') break;
    if (c == 0x7F || c == 0x08) {
      pop_code_point(entry);
    } else if (c == 0x03) {
      // The terminal gets echo back before the default action of SIGINT can end the process.
      mode.restore();
      write_all(tty, "\n");
      ::raise(SIGINT);
      throw Error("interrupted");
    } else if (c == 0x04) {
      // Ctrl-D after some text is ignored.
      if (entry.empty()) throw Error("end of file while reading the password");
    } else {
      entry.push_back(c);
    }
  }
  write_all(tty, "\n");
  return entry;
}

std::string prompt_hidden(std::string_view prompt) {
  // /dev/tty is the controlling terminal even when standard input is redirected. O_NOCTTY keeps
  // the open from making it one.
  int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) throw Error("could not open the terminal for the password prompt: " + errno_text());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{tty};
  return prompt_hidden_on(tty, prompt);
}

}  // namespace ombrix::platform
