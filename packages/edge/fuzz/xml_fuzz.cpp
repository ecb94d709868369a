// The XML pull tokenizer in both modes: no crash, every event but the last
// consumes input, views stay inside the input, and the final event repeats.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "discovery/xml.hpp"
#include "fuzz.hpp"

namespace xml = ombrix::discovery::xml;

namespace {

// An empty view counts as inside anything. std::less_equal gives a total order even for pointers
// into different buffers, where plain <= would be unspecified.
bool inside(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  std::less_equal<const char*> le;
  return le(whole.data(), part.data()) && le(part.data() + part.size(), whole.data() + whole.size());
}

void tokenize(std::string_view input, xml::Mode mode) {
  xml::XmlPull reader(input, mode);
  std::size_t last_offset = 0;
  // At most size + 1 events may come before Eof or Error, and the offset must never go backwards
  // or past the end. Together these show every event but the last consumes input.
  for (std::size_t n = 0;; ++n) {
    OMBRIX_FUZZ_CHECK(n <= input.size() + 1);
    xml::Event e = reader.next();
    OMBRIX_FUZZ_CHECK(reader.offset() <= input.size());
    OMBRIX_FUZZ_CHECK(reader.offset() >= last_offset);
    last_offset = reader.offset();
    if (e.kind == xml::EventKind::Error) {
      OMBRIX_FUZZ_CHECK(!e.text.empty());
    } else {
      OMBRIX_FUZZ_CHECK(inside(e.name, input));
      OMBRIX_FUZZ_CHECK(inside(e.text, input));
    }
    if (e.kind == xml::EventKind::Start || e.kind == xml::EventKind::Empty) {
      OMBRIX_FUZZ_CHECK(!e.name.empty());
      for (const auto& attr : xml::parse_attrs(e.text)) {
        OMBRIX_FUZZ_CHECK(inside(attr.name, e.text));
        OMBRIX_FUZZ_CHECK(inside(attr.value, e.text));
      }
    }
    if (e.kind == xml::EventKind::Text && mode == xml::Mode::Lenient) OMBRIX_FUZZ_CHECK(!e.text.empty());
    if (e.kind == xml::EventKind::Ref) (void)xml::resolve_reference(e.name);
    // After Eof or Error, a further call must give the same kind and text, so the reader stays in
    // its final state.
    if (e.kind == xml::EventKind::Eof || e.kind == xml::EventKind::Error) {
      xml::Event again = reader.next();
      OMBRIX_FUZZ_CHECK(again.kind == e.kind);
      OMBRIX_FUZZ_CHECK(again.text == e.text);
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  tokenize(input, xml::Mode::Plain);
  tokenize(input, xml::Mode::Lenient);
  // Reference names are also fed directly: the numeric forms need exact digits.
  if (size <= 16) (void)xml::resolve_reference(input);
  return 0;
}
