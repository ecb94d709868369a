#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "discovery/match.hpp"
#include "discovery/onvif_reply.hpp"
#include "discovery/xml.hpp"
#include "support/paths.hpp"
#include "support/tempdir.hpp"

namespace ombrix::discovery {
namespace {

// Runs every reader over one input; only crashes and sanitizer reports fail.
void read_everything(std::string_view input) {
  for (auto mode : {xml::Mode::Plain, xml::Mode::Lenient}) {
    xml::XmlPull reader(input, mode);
    for (std::size_t n = 0; n <= input.size() + 1; ++n) {
      xml::Event e = reader.next();
      if (e.kind == xml::EventKind::Start || e.kind == xml::EventKind::Empty) (void)xml::parse_attrs(e.text);
      if (e.kind == xml::EventKind::Ref) (void)xml::resolve_reference(e.name);
      if (e.kind == xml::EventKind::Eof || e.kind == xml::EventKind::Error) break;
      ASSERT_LT(n, input.size() + 1) << "the tokenizer did not advance";
    }
  }
  (void)parse_system_date_and_time(input);
  (void)parse_services(input);
  (void)parse_profiles(input);
  (void)parse_stream_uri(input);
  (void)fault_is_auth_failure(input);
  std::vector<std::string> list{std::string(input)};
  (void)xaddr_host(list);
  (void)scope_name(list);
  (void)probe_match_key({list, list, std::nullopt});
}

TEST(DiscoveryFuzz, RandomBytesAndMutatedFixturesNeverCrashTheReaders) {
  std::mt19937 rng(20241215);
  const std::string alphabet = "<>/&;:=\"' \t\r\n?!-[]#xXaZ09";
  for (int i = 0; i < 300; ++i) {
    std::string input(rng() % 200, '\0');
    for (char& c : input)
      c = rng() % 2 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng() % 256);
    read_everything(input);
  }
  std::vector<std::string> fixtures;
  for (const auto& entry : std::filesystem::directory_iterator(testing::source_dir() +
                                                               "/packages/edge/tests/fixtures/onvif"))
    fixtures.push_back(testing::read_file(entry.path()));
  ASSERT_FALSE(fixtures.empty());
  for (int i = 0; i < 600; ++i) {
    std::string input = fixtures[rng() % fixtures.size()];
    for (int m = 0, count = 1 + static_cast<int>(rng() % 8); m < count && !input.empty(); ++m) {
      std::size_t at = rng() % input.size();
      switch (rng() % 4) {
        case 0: input[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: input.erase(at, 1 + rng() % 16); break;
        case 2: input.insert(at, input.substr(rng() % input.size(), rng() % 64)); break;
        case 3: input.resize(at); break;
      }
    }
    read_everything(input);
  }
}

}  // namespace
}  // namespace ombrix::discovery
