#pragma once
// Process entry: builds the runtime, runs the main body on the main thread,
// and turns its outcome into the exit status.
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/source_location.hpp"

namespace ombrix {

// The exit statuses of the process.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFatal = 101;

// Status 0 on success, 1 with the error report on standard error when the
// handler failed, the parser's or doctor's own status on ExitRequest, and 101
// with a fatal report for anything else that escapes.
// `words` is the command line as UTF-8, words[0] naming the program.
int process_entry(std::vector<std::string> words);
int process_entry(int argc, char** argv);  // the words as the system gave them

// Builds the runtime, blocks the main thread on async_main, shuts the runtime
// down and only then hands back async_main's outcome (rethrown).
void runtime_main();

// Parses the command line and runs exactly one handler, adding no context.
boost::asio::awaitable<void> async_main();

// "Error: <message>", then for causes "\n\nCaused by:" with each cause indented
// (four spaces for one; numbered "    0: " with seven-space continuations for
// several), then "\n".
std::string format_error_report(const Error& error);

// The report of a fatal internal error: thread, source location and message.
std::string format_fatal_report(std::string_view thread, std::string_view message,
                                const SourceLocation* where = nullptr);

}  // namespace ombrix
