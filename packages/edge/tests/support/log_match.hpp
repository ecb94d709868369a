#pragma once
// One logged event checked whole: its level, its target and the fields named.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace ombrix::testing {

// Expects `event` at `level` from `target`, with each of `fields` holding its
// value (other fields are not looked at).
inline void expect_event(const log::Event& event, log::Level level, std::string_view target,
                         std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  EXPECT_EQ(event.level, level) << event.message;
  EXPECT_EQ(event.target, target) << event.message;
  for (const auto& [name, value] : fields) {
    const std::string* got = event.field(name);
    EXPECT_TRUE(got && *got == value) << event.message << ": " << name << " is "
                                      << (got ? *got : std::string("missing")) << ", not " << value;
  }
}

}  // namespace ombrix::testing
