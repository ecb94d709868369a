#include <gtest/gtest.h>

#include <stdexcept>

#include "base/error.hpp"

namespace ombrix {
namespace {

TEST(Error, WrappingKeepsTheCauseChainOutermostFirst) {
  Error inner("could not open file", std::vector<std::string>{"No such file or directory"});
  Error outer("failed to load", inner);
  EXPECT_STREQ(outer.what(), "failed to load");
  EXPECT_EQ(outer.causes(), (std::vector<std::string>{"could not open file", "No such file or directory"}));
  EXPECT_EQ(error_chain(std::runtime_error("plain")), std::vector<std::string>{"plain"});
}

}  // namespace
}  // namespace ombrix
