#pragma once
// The error type of handlers and the functions they call: a message and an
// ordered chain of causes, outermost first. Context is added by wrapping.
#include <exception>
#include <string>
#include <vector>

#include "base/source_location.hpp"

namespace ombrix {

class Error : public std::exception {
 public:
  explicit Error(std::string message);
  Error(std::string message, std::vector<std::string> causes);
  // Wraps `cause`: its message becomes the first cause, its own causes follow.
  Error(std::string message, const std::exception& cause);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::vector<std::string>& causes() const noexcept { return causes_; }

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// The message followed by every cause; for a plain std::exception its what().
std::vector<std::string> error_chain(const std::exception& e);

// Ends the process with `status` once the runtime has shut down, without an
// error report (help screens, usage errors, doctor's failed checks).
struct ExitRequest {
  int status;
};

// An unrecoverable failure on the main thread: status 101. It remembers where
// it was raised for the fatal report.
class FatalError : public std::exception {
 public:
  explicit FatalError(std::string message, SourceLocation where = SourceLocation::current())
      : message_(std::move(message)), where_(where) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const SourceLocation& where() const noexcept { return where_; }

 private:
  std::string message_;
  SourceLocation where_;
};

}  // namespace ombrix
