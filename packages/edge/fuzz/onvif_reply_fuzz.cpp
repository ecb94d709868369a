// The ONVIF reply readers and the path walk under them: no crash, the walk
// keeps to its depth limit and delivers trimmed, non-empty texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/onvif_reply.hpp"
#include "fuzz.hpp"

namespace discovery = ombrix::discovery;

namespace {

// Tracks the current depth across callbacks. Each start must be exactly one level deeper than
// before and within the limit, text must come at the current depth, and each end must close the
// current depth and step back one.
class Checker : public discovery::XmlPathVisitor {
 public:
  void on_start(const discovery::XmlPath& path, const std::vector<discovery::XmlAttribute>&) override {
    OMBRIX_FUZZ_CHECK(!path.empty());
    OMBRIX_FUZZ_CHECK(path.size() <= discovery::kMaxXmlDepth);
    OMBRIX_FUZZ_CHECK(path.size() == depth_ + 1);
    depth_ = path.size();
  }
  void on_text(const discovery::XmlPath& path, std::string_view text) override {
    OMBRIX_FUZZ_CHECK(path.size() == depth_);
    OMBRIX_FUZZ_CHECK(!text.empty());
  }
  void on_end(const discovery::XmlPath& path) override {
    OMBRIX_FUZZ_CHECK(!path.empty());
    OMBRIX_FUZZ_CHECK(path.size() == depth_);
    depth_ = path.size() - 1;
  }

 private:
  std::size_t depth_ = 0;
};

}  // namespace

// Feeds the same bytes to the walk and to each reader. Only profile tokens are checked for
// content; the other results are discarded, so those calls only have to avoid crashing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  Checker checker;
  discovery::walk_xml(reply, checker);
  (void)discovery::parse_system_date_and_time(reply);
  (void)discovery::parse_services(reply);
  for (const auto& profile : discovery::parse_profiles(reply)) OMBRIX_FUZZ_CHECK(!profile.token.empty());
  (void)discovery::parse_stream_uri(reply);
  (void)discovery::fault_is_auth_failure(reply);
  return 0;
}
