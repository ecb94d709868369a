#pragma once
// UTF-8 inside the tests, UTF-16 at every Windows call.
#include <string>
#include <string_view>

namespace ombrix::testing {

std::wstring utf16_of(std::string_view text);
std::string utf8_of(std::wstring_view text);

}  // namespace ombrix::testing
