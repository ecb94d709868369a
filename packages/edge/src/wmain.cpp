// The process entry on Windows: the command line arrives as UTF-16 and goes
// on as UTF-8, so no word passes through the console's ANSI code page.
#include <string>
#include <vector>

#include "app.hpp"
#include "platform/text_encoding.hpp"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> words;
  words.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) words.push_back(ombrix::platform::utf8_from_wide(argv[i]));
  return ombrix::process_entry(std::move(words));
}
