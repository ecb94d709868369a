/*
 * A pull tokenizer that turns XML text into one event per next() call, each holding views into the
 * input; it does not validate. Plain mode keeps a stack of open element names, so mismatched end
 * tags, a stray '&' or input ending inside an element are errors. Lenient mode keeps no stack,
 * trims leading white space from text and lets a dangling '&' start text. An Error or Eof event is
 * stored in final_ and repeated by every later call.
 */
#include "discovery/xml.hpp"

#include <cstdint>

#include "discovery/match.hpp"
#include "discovery/util.hpp"

namespace ombrix::discovery::xml {

namespace {

// Only the four XML white-space characters; other Unicode white space is ordinary text here.
bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Needs pos <= s.size(), else the unsigned subtraction wraps.
bool starts_with_at(std::string_view s, std::size_t pos, std::string_view prefix) {
  return s.size() - pos >= prefix.size() && s.compare(pos, prefix.size(), prefix) == 0;
}

}  // namespace

// Keeping the error in final_ ends the walk for good.
Event XmlPull::fail(std::string_view message) {
  final_ = Event{EventKind::Error, {}, message};
  return *final_;
}

Event XmlPull::next() {
  if (final_) return *final_;
  while (true) {
    if (pos_ >= in_.size()) {
      // Input ending while Plain elements are open is an error; Lenient simply ends with Eof.
      if (mode_ == Mode::Plain && !open_.empty()) return fail("end of input inside an open element");
      final_ = Event{EventKind::Eof, {}, {}};
      return *final_;
    }
    char c = in_[pos_];
    if (c == '<') return markup();
    std::size_t start = pos_;
    if (c == '&') {
      std::size_t i = pos_ + 1;
      while (i < in_.size() && in_[i] != ';' && in_[i] != '<' && in_[i] != '&' && !is_xml_space(in_[i])) ++i;
      if (i < in_.size() && in_[i] == ';') {
        pos_ = i + 1;
        return Event{EventKind::Ref, in_.substr(start + 1, i - start - 1), {}};
      }
      if (mode_ == Mode::Plain) return fail("'&' that starts no reference");
      // Dangling "&": it opens a text run of its own.
      std::size_t end = in_.find_first_of("<&", pos_ + 1);
      if (end == std::string_view::npos) end = in_.size();
      pos_ = end;
      return Event{EventKind::Text, {}, in_.substr(start, end - start)};
    }
    std::size_t end = in_.find_first_of("<&", pos_);
    if (end == std::string_view::npos) end = in_.size();
    pos_ = end;
    // Lenient text loses only its leading XML white space: "  ab \n" becomes "ab \n", and a run of
    // only white space gives no event.
    if (mode_ == Mode::Lenient) {
      while (start < end && is_xml_space(in_[start])) ++start;
      if (start == end) continue;
    }
    return Event{EventKind::Text, {}, in_.substr(start, end - start)};
  }
}

Event XmlPull::markup() {
  const std::size_t start = pos_;
  if (start + 1 >= in_.size()) return fail("'<' at the end of the input");
  if (in_[start + 1] == '?') {
    auto end = in_.find("?>", start + 2);
    if (end == std::string_view::npos) return fail("unterminated processing instruction");
    std::string_view body = in_.substr(start + 2, end - start - 2);
    std::size_t target_end = 0;
    while (target_end < body.size() && !is_xml_space(body[target_end])) ++target_end;
    pos_ = end + 2;
    // The text is the whole body between "<?" and "?>"; only the exact target "xml" makes a Decl,
    // so "xml-stylesheet" is a PI.
    return Event{body.substr(0, target_end) == "xml" ? EventKind::Decl : EventKind::PI, {}, body};
  }
  if (in_[start + 1] == '!') {
    if (starts_with_at(in_, start, "<!--")) {
      // The search starts after the opener, so "<!-->" is not taken as a closed comment.
      auto end = in_.find("-->", start + 4);
      if (end == std::string_view::npos) return fail("unterminated comment");
      pos_ = end + 3;
      return Event{EventKind::Comment, {}, in_.substr(start + 4, end - start - 4)};
    }
    if (starts_with_at(in_, start, "<![CDATA[")) {
      auto end = in_.find("]]>", start + 9);
      if (end == std::string_view::npos) return fail("unterminated CDATA section");
      pos_ = end + 3;
      // CDATA content is passed raw; references in it are not split out.
      return Event{EventKind::CData, {}, in_.substr(start + 9, end - start - 9)};
    }
    if (starts_with_at(in_, start, "<!DOCTYPE")) {
      // Skipped whole: quoted strings, comments and one level of "[...]"
      // subset may hold ">", none of it is interpreted.
      std::size_t i = start + 9;
      bool subset = false;
      while (i < in_.size()) {
        char c = in_[i];
        if (c == '"' || c == '\'') {
          auto close = in_.find(c, i + 1);
          if (close == std::string_view::npos) break;
          i = close + 1;
        } else if (subset && starts_with_at(in_, i, "<!--")) {
          auto close = in_.find("-->", i + 4);
          if (close == std::string_view::npos) break;
          i = close + 3;
        } else if (c == '[' && !subset) {
          subset = true, ++i;
        } else if (c == ']' && subset) {
          subset = false, ++i;
        } else if (c == '>' && !subset) {
          pos_ = i + 1;
          // The text runs from after "<!" to before the closing '>', so it starts with "DOCTYPE".
          return Event{EventKind::DocType, {}, in_.substr(start + 2, i - start - 2)};
        } else {
          ++i;
        }
      }
      return fail("unterminated DOCTYPE");
    }
    // Any other "<!" markup outside a DOCTYPE ends the reader with an Error.
    return fail("unsupported '<!' markup");
  }
  return tag();
}

Event XmlPull::tag() {
  const std::size_t start = pos_;
  // markup() already checked that start + 1 lies inside the input.
  const bool end_tag = in_[start + 1] == '/';
  std::size_t name_begin = start + (end_tag ? 2 : 1);
  std::size_t i = name_begin;
  while (i < in_.size() && !is_xml_space(in_[i]) && in_[i] != '/' && in_[i] != '>' && in_[i] != '<') ++i;
  std::string_view name = in_.substr(name_begin, i - name_begin);
  if (i >= in_.size()) return fail("unterminated tag");
  if (in_[i] == '<') return fail("'<' inside a tag");
  if (name.empty()) return fail("tag without a name");

  if (end_tag) {
    while (i < in_.size() && is_xml_space(in_[i])) ++i;
    if (i >= in_.size()) return fail("unterminated tag");
    if (in_[i] != '>') return fail("unexpected text in an end tag");
    pos_ = i + 1;
    if (mode_ == Mode::Plain) {
      if (open_.empty()) return fail("end tag without an open element");
      // Plain mode matches end tags by the full qualified name, prefix included; Lenient passes
      // every end tag through.
      if (open_.back() != name) return fail("end tag does not match the open element");
      open_.pop_back();
    }
    return Event{EventKind::End, name, {}};
  }

  const std::size_t attrs_begin = i;
  while (i < in_.size()) {
    char c = in_[i];
    // Quoted values are skipped whole, so a '>' inside them does not end the tag.
    if (c == '"' || c == '\'') {
      auto close = in_.find(c, i + 1);
      if (close == std::string_view::npos) return fail("unterminated attribute value");
      i = close + 1;
    } else if (c == '<') {
      return fail("'<' inside a tag");
    } else if (c == '>') {
      pos_ = i + 1;
      // A '/' right before '>' makes an empty tag: for "<a/>", attrs is empty. Empty tags never go
      // on the open stack.
      bool empty = i > attrs_begin && in_[i - 1] == '/';
      std::size_t attrs_end = empty ? i - 1 : i;
      std::string_view attrs = in_.substr(attrs_begin, attrs_end - attrs_begin);
      if (empty) return Event{EventKind::Empty, name, attrs};
      if (mode_ == Mode::Plain) open_.push_back(name);
      return Event{EventKind::Start, name, attrs};
    } else {
      ++i;
    }
  }
  return fail("unterminated tag");
}

// Returns name/value views into `raw` in order, without unescaping, and skips malformed pieces:
// a="1" b c='2' gives (a, 1) and (c, 2), and "b" is dropped for having no '='.
std::vector<RawAttr> parse_attrs(std::string_view raw) {
  std::vector<RawAttr> out;
  std::size_t i = 0;
  const std::size_t n = raw.size();
  while (i < n) {
    while (i < n && is_xml_space(raw[i])) ++i;
    if (i >= n) break;
    std::size_t name_begin = i;
    while (i < n && !is_xml_space(raw[i]) && raw[i] != '=' && raw[i] != '"' && raw[i] != '\'') ++i;
    std::string_view name = raw.substr(name_begin, i - name_begin);
    if (name.empty()) {
      // i < n holds here, and an empty name means raw[i] is '=' or a quote.
      if (raw[i] == '"' || raw[i] == '\'') {  // a stray quoted string
        auto close = raw.find(raw[i], i + 1);
        if (close == std::string_view::npos) break;
        i = close + 1;
      } else {
        ++i;  // a stray "="
      }
      continue;
    }
    std::size_t j = i;
    while (j < n && is_xml_space(raw[j])) ++j;
    // i stays just after the name, so the next token is read as a new name.
    if (j >= n || raw[j] != '=') continue;  // a name without a value
    ++j;
    while (j < n && is_xml_space(raw[j])) ++j;
    if (j >= n) break;
    if (raw[j] != '"' && raw[j] != '\'') {  // an unquoted value: skip it
      while (j < n && !is_xml_space(raw[j])) ++j;
      i = j;
      continue;
    }
    auto close = raw.find(raw[j], j + 1);
    // An unterminated value ends the whole parse, keeping the pairs before it.
    if (close == std::string_view::npos) break;
    out.push_back({name, raw.substr(j + 1, close - j - 1)});
    i = close + 1;
  }
  return out;
}

// Handles the five predefined entities and character references ("#60" decimal, "#x3C" hex, '+'
// allowed after the marker); anything else gives nullopt.
std::optional<std::string> resolve_reference(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "apos") return "'";
  if (name == "quot") return "\"";
  if (name.empty() || name.front() != '#') return std::nullopt;
  name.remove_prefix(1);
  unsigned base = 10;
  if (!name.empty() && (name.front() == 'x' || name.front() == 'X')) {
    base = 16;
    name.remove_prefix(1);
  }
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : name) {
    std::optional<std::uint8_t> digit;
    if (base == 16) {
      digit = hex_digit_value(c);
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint8_t>(c - '0');
    }
    if (!digit) return std::nullopt;
    value = value * base + *digit;
    // Stopping once the value passes 32 bits keeps value * base from overflowing 64 bits on long
    // digit strings.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  // Values past U+10FFFF and the surrogates U+D800..U+DFFF are not scalar values; "#x3C" gives 60
  // and the text "<".
  if (value >= 0x110000 || (value >= 0xD800 && value < 0xE000)) return std::nullopt;
  std::string out;
  append_utf8(out, static_cast<char32_t>(value));
  return out;
}

}  // namespace ombrix::discovery::xml
