#pragma once
// std::source_location where the standard library provides it. libstdc++'s
// needs __builtin_source_location, which clang 14 (the fuzzing compiler) lacks;
// there a small stand-in is filled by the older builtins at the call site.
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
namespace ombrix {
using SourceLocation = std::source_location;
}  // namespace ombrix
#else
#include <cstdint>
namespace ombrix {
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), std::uint_least32_t line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.line_ = line;
    where.function_ = function;
    return where;
  }
  constexpr SourceLocation() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  std::uint_least32_t line_ = 0;
};
}  // namespace ombrix
#endif
