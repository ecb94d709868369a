/*
 * Table-driven tests pin down three things: the event stream of the pull reader, the attribute
 * splitter, and reference resolution. Each case in the first test runs a fresh XmlPull to its end
 * through events(). That helper renders every event as a short token, so one string comparison
 * checks event kinds, names, raw attribute text and the final Eof or Error together. Plain mode
 * checks nesting and rejects a bare '&'. Lenient mode accepts both and trims the leading blanks of
 * text runs. A separate test relies on the reader repeating its final event once it has been
 * reached.
 */
#include <gtest/gtest.h>

#include "discovery/xml.hpp"

namespace ombrix::discovery::xml {
namespace {

// The whole event sequence in a compact form, up to Eof or Error.
std::string events(std::string_view input, Mode mode) {
  // A new reader is built for each call, so no state carries over from one case to the next.
  XmlPull reader(input, mode);
  std::string out;
  // The guard caps the loop at 1000 events, so a reader that never reaches Eof or Error ends the
  // string with "..." instead of hanging the test.
  for (int guard = 0; guard < 1000; ++guard) {
    Event e = reader.next();
    if (!out.empty()) out += ' ';
    switch (e.kind) {
      // Start and Empty show the name, then the raw attribute text after it with its leading blank
      // kept, so <a x="1"> renders as S(a| x="1").
      case EventKind::Start: out += "S(" + std::string(e.name) + "|" + std::string(e.text) + ")"; break;
      case EventKind::Empty: out += "M(" + std::string(e.name) + "|" + std::string(e.text) + ")"; break;
      case EventKind::End: out += "E(" + std::string(e.name) + ")"; break;
      case EventKind::Text: out += "T(" + std::string(e.text) + ")"; break;
      case EventKind::CData: out += "C(" + std::string(e.text) + ")"; break;
      // A reference shows only its name as written between '&' and ';', so "&#x41;" renders as
      // R(#x41) and "&;" renders as R().
      case EventKind::Ref: out += "R(" + std::string(e.name) + ")"; break;
      // Comment, Decl, PI and DocType render as bare markers, so their contents are never
      // compared.
      case EventKind::Comment: out += "#"; break;
      case EventKind::Decl: out += "?xml"; break;
      case EventKind::PI: out += "?pi"; break;
      case EventKind::DocType: out += "!doctype"; break;
      // Eof and Error end the string at once, so anything the reader might yield after them is not
      // checked here.
      case EventKind::Eof: return out + "EOF";
      case EventKind::Error: return out + "ERR(" + std::string(e.text) + ")";
    }
  }
  return out + "...";
}

// One row holds an input, the mode to read it in, and the full rendering that events() must
// produce.
struct XmlCase {
  std::string_view input;
  Mode mode;
  std::string expected;
};

// Short aliases keep each case row on one line.
constexpr Mode P = Mode::Plain;
constexpr Mode L = Mode::Lenient;

TEST(XmlPull, ReportsEventsAsTheContractSays) {
  const XmlCase cases[] = {
      {R"(<?xml version="1.0"?><a x="1"><b/>hi</a>)", P, R"(?xml S(a| x="1") M(b|) T(hi) E(a) EOF)"},
      {"<?xml-stylesheet href='x'?><a/>", P, "?pi M(a|) EOF"},
      // References are their own events, named as written.
      {"<a>x&amp;y&#65;&#x41;&#+65;&nbsp;&#xD800;&;</a>", P,
       "S(a|) T(x) R(amp) T(y) R(#65) R(#x41) R(#+65) R(nbsp) R(#xD800) R() E(a) EOF"},
      // Plain keeps text as it stands; Lenient drops the leading blanks of every run.
      {"<a> A &amp; B </a>", P, "S(a|) T( A ) R(amp) T( B ) E(a) EOF"},
      {"<a> A &amp; B </a>", L, "S(a|) T(A ) R(amp) T(B ) E(a) EOF"},
      {"<a>\n  <b>x</b>\n</a>", L, "S(a|) S(b|) T(x) E(b) E(a) EOF"},
      {"<a>\n  <b>x</b>\n</a>", P, "S(a|) T(\n  ) S(b|) T(x) E(b) T(\n) E(a) EOF"},
      // A dangling "&" is text in Lenient mode and an error in Plain mode.
      {"<u>a=1&b=2&amp;c</u>", L, "S(u|) T(a=1) T(&b=2) R(amp) T(c) E(u) EOF"},
      {"<u>a & b</u>", L, "S(u|) T(a ) T(& b) E(u) EOF"},
      {"<u>a=1&b=2</u>", P, "S(u|) T(a=1) ERR('&' that starts no reference)"},
      {"<u>x&</u>", L, "S(u|) T(x) T(&) E(u) EOF"},
      // Nesting: checked in Plain mode only.
      {"<a><b></a>", P, "S(a|) S(b|) ERR(end tag does not match the open element)"},
      {"<a><b></a>", L, "S(a|) S(b|) E(a) EOF"},
      {"</a><a/>", P, "ERR(end tag without an open element)"},
      {"</a><a/>", L, "E(a) M(a|) EOF"},
      {"<s:a></s:a >", P, "S(s:a|) E(s:a) EOF"},
      // ">" inside quoted attribute values does not end the tag.
      {R"(<a x="1>2" y='>'/><b z=">">t</b>)", L, R"(M(a| x="1>2" y='>') S(b| z=">") T(t) E(b) EOF)"},
      // DOCTYPE with an internal subset is skipped whole; nothing is expanded.
      {"<!DOCTYPE r [<!ENTITY e \"boom>\"> <!-- ] > --> ]><r>&e;</r>", P, "!doctype S(r|) R(e) E(r) EOF"},
      {"<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r/>", P, "!doctype M(r|) EOF"},
      {"<a><!-- x -- <b> --><![CDATA[<b>&amp;]]></a>", P, "S(a|) # C(<b>&amp;) E(a) EOF"},
      // Cut short, unterminated or otherwise broken markup.
      {"<a><!-- open", L, "S(a|) ERR(unterminated comment)"},
      {"<a><![CDATA[x", L, "S(a|) ERR(unterminated CDATA section)"},
      {"<?xml version='1.0'", L, "ERR(unterminated processing instruction)"},
      {"<!DOCTYPE r [", L, "ERR(unterminated DOCTYPE)"},
      {"<a><b x=\"1>", L, "S(a|) ERR(unterminated attribute value)"},
      {"<a><b", L, "S(a|) ERR(unterminated tag)"},
      {"<a></b", L, "S(a|) ERR(unterminated tag)"},
      {"<a><", L, "S(a|) ERR('<' at the end of the input)"},
      {"<a><b <c>", L, "S(a|) ERR('<' inside a tag)"},
      {"<a><>", L, "S(a|) ERR(tag without a name)"},
      {"< a>", L, "ERR(tag without a name)"},
      {"<a></a x>", L, "S(a|) ERR(unexpected text in an end tag)"},
      {"<!ELEMENT a>", L, "ERR(unsupported '<!' markup)"},
      {"<a><b>text", P, "S(a|) S(b|) T(text) ERR(end of input inside an open element)"},
      {"<a><b>text", L, "S(a|) S(b|) T(text) EOF"},
      {"", P, "EOF"},
      {"just text", P, "T(just text) EOF"},
  };
  // The input is printed on failure so the failing row can be found among the cases.
  for (const auto& c : cases) EXPECT_EQ(events(c.input, c.mode), c.expected) << c.input;
}

// Once Error or Eof has been returned, further next() calls return the same kind again rather than
// reading on; both endings are checked twice.
TEST(XmlPull, KeepsReturningTheFinalEvent) {
  XmlPull reader("<a", Mode::Lenient);
  EXPECT_EQ(reader.next().kind, EventKind::Error);
  EXPECT_EQ(reader.next().kind, EventKind::Error);
  XmlPull done("", Mode::Plain);
  EXPECT_EQ(done.next().kind, EventKind::Eof);
  EXPECT_EQ(done.next().kind, EventKind::Eof);
}

TEST(ParseAttrs, ReadsQuotedPairsAndSkipsMalformedOnes) {
  // Each pair becomes name=[value] followed by a blank, so an empty result means no pair survived.
  auto render = [](std::string_view raw) {
    std::string out;
    for (const auto& a : parse_attrs(raw)) out += std::string(a.name) + "=[" + std::string(a.value) + "] ";
    return out;
  };
  // Blanks around '=' are allowed, a prefixed name is kept whole, and the other kind of quote may
  // appear inside a value.
  EXPECT_EQ(render(R"( token="p1" tt:x = 'a"b' )"), "token=[p1] tt:x=[a\"b] ");
  EXPECT_EQ(render(R"( flag token="p1")"), "token=[p1] ");
  // An unquoted value, a missing name, a stray quoted string or an unterminated value drops only
  // that item; the pairs around it are still read.
  EXPECT_EQ(render(R"( a=unquoted b="2")"), "b=[2] ");
  EXPECT_EQ(render(R"( ="x" c="3")"), "c=[3] ");
  EXPECT_EQ(render(R"( "stray" d="4")"), "d=[4] ");
  EXPECT_EQ(render(R"( e="5" f="unterminated)"), "e=[5] ");
  EXPECT_EQ(render(R"( g=)"), "");
  EXPECT_EQ(render(""), "");
}

// Only the five named entities resolve, and they match with case. A numeric reference may be
// decimal, or hex after x or X, and may carry a '+' right after '#' or after the x. A sign before
// the x, trailing junk, the range D800 to DFFF, values above 10FFFF and numbers too large to hold
// are all rejected. Leading zeros are accepted.
TEST(ResolveReference, GivesTheFiveEntitiesAndScalarValuesOnly) {
  struct Ref {
    std::string_view name;
    std::optional<std::string> expected;
  };
  const Ref cases[] = {
      {"lt", "<"},         {"gt", ">"},          {"amp", "&"},           {"apos", "'"},
      {"quot", "\""},      {"AMP", std::nullopt}, {"nbsp", std::nullopt}, {"", std::nullopt},
      {"#65", "A"},        {"#x41", "A"},        {"#X41", "A"},          {"#+65", "A"},
      {"#x+41", "A"},      {"#+x41", std::nullopt}, {"#-65", std::nullopt}, {"#", std::nullopt},
      {"#x", std::nullopt}, {"#x1g", std::nullopt}, {"#65a", std::nullopt},
      {"#xE9", "\xC3\xA9"}, {"#x1F600", "\xF0\x9F\x98\x80"}, {"#xD7FF", "\xED\x9F\xBF"},
      {"#xD800", std::nullopt}, {"#xDFFF", std::nullopt}, {"#xE000", "\xEE\x80\x80"},
      {"#x10FFFF", "\xF4\x8F\xBF\xBF"}, {"#x110000", std::nullopt}, {"#4294967296", std::nullopt},
      {"#x0000000041", "A"},
  };
  // The reference name is printed on failure to identify the row.
  for (const auto& c : cases) EXPECT_EQ(resolve_reference(c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace ombrix::discovery::xml
