// The command-line parser on any words (the input split at NUL bytes): no
// crash, and it ends in a command, help (status 0, stdout) or a usage error
// (status 2, stderr) with a text.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli.hpp"
#include "fuzz.hpp"

namespace {

struct Folders : ombrix::platform::KnownFolders {
  std::optional<std::filesystem::path> roaming_app_data() const override { return std::filesystem::path("/r"); }
  std::optional<std::filesystem::path> profile() const override { return std::filesystem::path("/h"); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words{"ombrix"};
  std::string word;
  for (std::size_t i = 0; i < size && words.size() < 64; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0 && data[size - 1] != 0) words.push_back(word);

  auto result = ombrix::cli::parse_words(words, Folders{});
  if (const auto* exit = std::get_if<ombrix::cli::ParseExit>(&result)) {
    OMBRIX_FUZZ_CHECK(!exit->text.empty());
    OMBRIX_FUZZ_CHECK((exit->status == 0 && exit->stream == ombrix::cli::Stream::Stdout) ||
                      (exit->status == 2 && exit->stream == ombrix::cli::Stream::Stderr));
  }
  return 0;
}
