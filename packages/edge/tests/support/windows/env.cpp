#include <cstdlib>

#include "support/scoped_env.hpp"
#include "support/windows/text.hpp"

#include <windows.h>

namespace ombrix::testing {

// _wputenv_s changes the C library's copy and the system's (which children inherit).
void set_env(const std::string& name, const std::string& value) {
  if (value.empty()) {
    // An empty value would remove the variable.
    ::_wputenv_s(utf16_of(name).c_str(), L"");
    ::SetEnvironmentVariableW(utf16_of(name).c_str(), L"");
    return;
  }
  ::_wputenv_s(utf16_of(name).c_str(), utf16_of(value).c_str());
}
void unset_env(const std::string& name) { ::_wputenv_s(utf16_of(name).c_str(), L""); }

}  // namespace ombrix::testing
