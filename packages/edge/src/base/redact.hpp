#pragma once
// Masks the password in the user information of every URL in a text.
#include <optional>
#include <string>
#include <string_view>

namespace ombrix {

// Refers to the input when nothing was masked (no copy), else owns the masked text.
class Redacted {
 public:
  explicit Redacted(std::string_view borrowed) : view_(borrowed) {}
  explicit Redacted(std::string owned) : owned_(std::move(owned)), view_(*owned_) {}
  // The view is re-pointed at our own copy: a short string's buffer moves with it.
  Redacted(const Redacted& other) : owned_(other.owned_), view_(owned_ ? std::string_view(*owned_) : other.view_) {}
  Redacted& operator=(const Redacted&) = delete;

  std::string_view view() const { return view_; }
  std::string str() const { return std::string(view_); }
  bool borrowed() const { return !owned_.has_value(); }
  bool changed() const { return owned_.has_value(); }
  operator std::string_view() const { return view_; }

 private:
  std::optional<std::string> owned_;
  std::string_view view_;
};

// Replaces everything from the first ":" of a URL's user information up to the
// last "@" of its authority by "***". The authority ends at Unicode white space
// or one of / ? # " ' < > [ ] ( ) , ` so an unencoded "/" in a password ends it
// early and leaves that URL unmasked (operators percent-encode such passwords).
// The returned value may refer to `text`: keep `text` alive while it is used.
Redacted redact_url(std::string_view text);

// redact_url, and every query value of every URL replaced by "***" as well
// (a `cloud_url` may carry an API key as ?key=...). A value runs from "=" (or
// from "?" or "&" when the parameter has no "=") to the next "&", "#", white
// space or one of " ' < > ` ); names stay readable.
Redacted redact_url_and_query(std::string_view text);

}  // namespace ombrix
