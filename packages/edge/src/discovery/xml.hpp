#pragma once
// A small XML pull tokenizer of our own.
//
// Why not libxml2: its reader parses ahead and fails before delivering the
// elements that precede an undeclared entity, a bare "&" or a mismatched end
// tag; it merges references into text and keeps undeclared prefixes in local
// names. The discovery readers need each of those cases handled their way.
//
// Contract:
// - No DTD processing, no entity expansion, no I/O: a DOCTYPE is skipped as
//   one event, and references are reported by name for the caller to resolve.
//   One pass, linear in the input, no recursion.
// - A text run goes from the end of markup or of a reference up to the next
//   "<" or "&".
// - "&" starts a reference when a ";" follows before any "<", "&", blank,
//   tab, CR or LF; the name is the bytes in between, as written ("amp",
//   "#x41", "#+65", "nbsp", even ""). Otherwise the "&" is dangling: Lenient
//   mode treats it as text, Plain mode reports an Error.
// - Markup: "<?...?>" (Decl when the target is exactly "xml", else PI),
//   "<!--...-->" (contents not checked), "<![CDATA[...]]>", "<!DOCTYPE ...>"
//   with quoted strings and an internal "[...]" subset. A tag's name runs to
//   the first white space, "/" or ">"; a ">" inside a quoted attribute value
//   does not end the tag; a "/" right before the ">" makes it Empty. An end
//   tag holds its name and optional white space only.
// - Errors: an unterminated tag, comment, CDATA, PI or DOCTYPE; a "<" at the
//   end of the input or inside a tag outside quotes; an empty tag name; any
//   other "<!" markup.
// - Plain mode keeps the stack of open qualified names: an End must equal the
//   innermost open name, an End with nothing open is an Error, and the end of
//   the input with elements still open is an Error. Text is delivered as it
//   stands.
// - Lenient mode checks no nesting and skips blank, tab, CR and LF at the
//   start of every text run; a run left empty gives no event.
// - After Eof or Error, next() keeps returning that same event.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::discovery::xml {

enum class Mode { Plain, Lenient };

enum class EventKind { Start, Empty, End, Text, CData, Ref, Comment, Decl, PI, DocType, Eof, Error };

// Views refer to the tokenizer's input (the error message to static text).
struct Event {
  EventKind kind = EventKind::Eof;
  // Start, Empty, End: the qualified name. Ref: the reference name.
  std::string_view name;
  // Start, Empty: the raw attribute text after the name. Text: the text.
  // CData: the content. Error: the message.
  std::string_view text;
};

class XmlPull {
 public:
  XmlPull(std::string_view input, Mode mode) : in_(input), mode_(mode) {}
  Event next();
  // Byte offset of the next unread input byte.
  std::size_t offset() const { return pos_; }

 private:
  Event markup();
  Event tag();
  Event fail(std::string_view message);

  std::string_view in_;
  Mode mode_;
  std::size_t pos_ = 0;
  std::optional<Event> final_;
  std::vector<std::string_view> open_;  // Plain mode only
};

struct RawAttr {
  std::string_view name;   // qualified
  std::string_view value;  // between the quotes, references unresolved
};

// `name = "v"` or `name='v'` pairs, white space allowed around "=";
// malformed pairs (no "=", no quotes, no name) are skipped.
std::vector<RawAttr> parse_attrs(std::string_view raw);

// The character of a reference name: "lt", "gt", "amp", "apos", "quot", or
// "#" then an optional "x"/"X" (base 16) and an unsigned 32-bit number with
// an optional "+", naming a Unicode scalar value. nullopt for anything else.
std::optional<std::string> resolve_reference(std::string_view name);

}  // namespace ombrix::discovery::xml
