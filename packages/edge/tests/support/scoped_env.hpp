#pragma once
// Sets or clears environment variables for one test, restoring them after.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ombrix::testing {

// The process's environment, as the C library and the system see it.
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const char* name, const std::string& value) {
    remember(name);
    set_env(name, value);
    return *this;
  }
  ScopedEnv& unset(const char* name) {
    remember(name);
    unset_env(name);
    return *this;
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) set_env(it->first, *it->second);
      else unset_env(it->first);
    }
  }

 private:
  void remember(const char* name) {
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace ombrix::testing
