/*
 * Checks the exact text format_error_report writes for an error and its causes, using a table of
 * rows run as one parameterised test, plus a wrapped Error and a fatal report. The rows pin the
 * rules down. A single cause is indented without a number. Several causes are numbered from 0,
 * with the numbers right-aligned. A cause's later lines are indented to line up with its first.
 */
#include "app.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ombrix {
namespace {

struct Row {
  const char* name;
  std::string message;
  std::vector<std::string> causes;
  std::string expected;
};

// Makes gtest print a row by its name instead of as raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class ErrorReport : public ::testing::TestWithParam<Row> {};

TEST_P(ErrorReport, ExactText) {
  const Row& row = GetParam();
  EXPECT_EQ(format_error_report(Error(row.message, row.causes)), row.expected);
}

// Eleven causes make the index two digits wide, so 0 is padded to the width of 10: "    0: c0"
// against "   10: c10".
std::vector<std::string> eleven_causes() {
  std::vector<std::string> causes;
  for (int i = 0; i < 11; ++i) causes.push_back("c" + std::to_string(i));
  return causes;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ErrorReport,
    ::testing::Values(
        Row{"no_cause", "Configuration file not found at /x.toml", {}, "Error: Configuration file not found at /x.toml\n"},
        Row{"one_cause", "outer", {"inner"}, "Error: outer\n\nCaused by:\n    inner\n"},
        Row{"one_multi_line_cause", "outer", {"line 1\nline 2\n\nline 4"},
            "Error: outer\n\nCaused by:\n    line 1\n    line 2\n    \n    line 4\n"},
        Row{"cause_ending_in_line_break", "outer", {"inner\n"}, "Error: outer\n\nCaused by:\n    inner\n    \n"},
        Row{"three_causes_multi_line_middle", "outer", {"a", "b1\nb2", "c"},
            "Error: outer\n\nCaused by:\n    0: a\n    1: b1\n       b2\n    2: c\n"},
        Row{"eleven_causes", "outer", eleven_causes(),
            "Error: outer\n\nCaused by:\n    0: c0\n    1: c1\n    2: c2\n    3: c3\n    4: c4\n    5: c5\n    6: c6\n"
            "    7: c7\n    8: c8\n    9: c9\n   10: c10\n"},
        Row{"multi_line_message_unchanged", "first\nsecond", {}, "Error: first\nsecond\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The inner error's message and its causes become the outer error's causes, in order.
TEST(ErrorReport, WrappedErrorsKeepTheirChain) {
  Error inner("parse failed", std::vector<std::string>{"line 3: expected '='"});
  Error outer("Failed to load configuration", inner);
  EXPECT_EQ(format_error_report(outer),
            "Error: Failed to load configuration\n\nCaused by:\n    0: parse failed\n    1: line 3: expected '='\n");
}

TEST(FatalReport, NamesThreadLocationAndMessage) {
  FatalError fatal("it broke");
  std::string report = format_fatal_report("main", fatal.what(), &fatal.where());
  EXPECT_TRUE(report.starts_with("fatal internal error on thread 'main' at ")) << report;
  // The report must name a location in this file, where fatal was made.
  EXPECT_NE(report.find("app_test.cpp:"), std::string::npos) << report;
  EXPECT_TRUE(report.ends_with(":\nit broke\n")) << report;
}

}  // namespace
}  // namespace ombrix
