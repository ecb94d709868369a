// redact_url on any bytes: no crash, the zero-copy contract, and a masked text
// that masks nothing more when redacted again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/redact.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of its own, so ASan sees a read past the end of the text.
  const std::string input(reinterpret_cast<const char*>(data), size);
  ombrix::Redacted r = ombrix::redact_url(input);
  if (r.borrowed()) {
    OMBRIX_FUZZ_CHECK(r.view().data() == input.data());
    OMBRIX_FUZZ_CHECK(r.view().size() == input.size());
    OMBRIX_FUZZ_CHECK(!r.changed());
  } else {
    // A password that is already "***" is masked to the same text.
    OMBRIX_FUZZ_CHECK(r.changed());
    OMBRIX_FUZZ_CHECK(r.view().find("***") != std::string_view::npos);
    const std::string once = r.str();
    ombrix::Redacted again = ombrix::redact_url(once);
    OMBRIX_FUZZ_CHECK(again.view() == once);
  }
  const ombrix::Redacted copy(r);
  OMBRIX_FUZZ_CHECK(copy.view() == r.view());
  return 0;
}
