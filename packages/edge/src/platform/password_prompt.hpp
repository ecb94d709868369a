#pragma once
// The hidden password prompt on the controlling terminal: nothing typed is
// echoed, and the terminal's previous mode is restored on every path.
#include <string>
#include <string_view>

namespace ombrix::platform {

// Opens the controlling terminal, writes `prompt` there and reads one line
// with echo off. Backspace/DEL remove the last character (code point); Enter
// ends the line and moves to a new one. Ctrl-C restores the terminal and
// raises SIGINT, then (if the process lives on) fails with "interrupted";
// Ctrl-D on an empty entry fails with an end-of-file error. Throws
// ombrix::Error.
std::string prompt_hidden(std::string_view prompt);

// The same on an already open terminal descriptor (tests use a pty).
std::string prompt_hidden_on(int tty, std::string_view prompt);

}  // namespace ombrix::platform
