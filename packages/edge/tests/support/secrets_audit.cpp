/*
 * Searches files, file names and captured outputs for each secret, both as written and
 * percent-encoded, and reports every hit with the bytes around it. forms_of turns the secrets into
 * the byte strings to look for. audit_secrets gathers the regular files under the given paths into
 * a sorted set and runs search over each file's content, its path and each output. Only in the
 * configuration file are hits skipped, and only those on the lines of allowed keys. Each finding
 * carries the place, the secret's name, the byte offset and up to 40 bytes on either side.
 */
#include "support/secrets_audit.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "support/tempdir.hpp"

namespace ombrix::testing {

namespace fs = std::filesystem;

namespace {

// One byte string to look for, with the name reported when it is found.
struct Form {
  std::string name;
  std::string bytes;
};

// Keeps letters, digits and "-._~" and writes every other byte as "%XX" in uppercase hex; for
// example "p@ss w" becomes "p%40ss%20w".
std::string percent_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Throws before anything is searched if any secret is under 6 bytes. A secret gives one form when
// encoding leaves it unchanged, and otherwise two or three: the raw value, the encoded text, and
// the whole encoded text lowercased when that differs, since percent-escapes may be written in
// either case.
std::vector<Form> forms_of(const std::vector<Secret>& secrets) {
  std::vector<Form> out;
  for (const auto& s : secrets) {
    if (s.value.size() < 6) throw std::invalid_argument("secret too short to audit: " + s.name);
    out.push_back({s.name, s.value});
    std::string encoded = percent_encode(s.value);
    if (encoded != s.value) {
      out.push_back({s.name + " (percent-encoded)", encoded});
      if (lower(encoded) != encoded) out.push_back({s.name + " (percent-encoded)", lower(encoded)});
    }
  }
  return out;
}

// A hit at 10 of 8 bytes in a 100-byte text gives bytes 0 to 58. Control and non-ASCII bytes
// become '.', so hits in binary files still print.
std::string context_around(std::string_view text, std::size_t at, std::size_t length) {
  std::size_t from = at > 40 ? at - 40 : 0;
  std::size_t to = std::min(text.size(), at + length + 40);
  std::string out(text.substr(from, to - from));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '.';
  }
  return out;
}

// The key of the TOML line holding `at` ("key = ..."), or "".
std::string key_of_line(std::string_view text, std::size_t at) {
  // A hit on the first line has no line feed before it, so the line starts at 0. A hit on the last
  // line runs to the end of the text.
  std::size_t start = text.rfind('\n', at);
  start = start == std::string_view::npos ? 0 : start + 1;
  std::size_t end = text.find('\n', at);
  std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  // Only the text before the first '=' counts, trimmed of spaces and tabs; for "  device_token =
  // abc" the key is "device_token".
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return "";
  std::string_view key = line.substr(0, eq);
  while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
  return std::string(key);
}

void search(std::string_view place, std::string_view text, const std::vector<Form>& forms, bool is_config,
            const std::vector<std::string>& allowed_keys, std::vector<SecretFinding>& out) {
  for (const auto& form : forms) {
    // Restarting one byte after each hit counts overlapping ones, so "aaaaaa" is found twice in
    // "aaaaaaa".
    for (std::size_t at = text.find(form.bytes); at != std::string_view::npos; at = text.find(form.bytes, at + 1)) {
      if (is_config) {
        std::string key = key_of_line(text, at);
        // A hit on an allowed key's line is skipped; anywhere else in the configuration file it is
        // reported.
        if (std::find(allowed_keys.begin(), allowed_keys.end(), key) != allowed_keys.end()) continue;
      }
      out.push_back({std::string(place), form.name, at, context_around(text, at, form.bytes.size())});
    }
  }
}

}  // namespace

std::vector<SecretFinding> audit_secrets(const SecretsAuditScope& scope) {
  const std::vector<Form> forms = forms_of(scope.secrets);
  std::vector<SecretFinding> out;
  std::error_code ec;
  // Canonicalised so that a file reached through another spelling of the same path still compares
  // equal below.
  const fs::path config = scope.config_file.empty() ? fs::path() : fs::weakly_canonical(scope.config_file, ec);

  std::set<fs::path> files;
  for (const auto& p : scope.paths) {
    // The walk stops at its first error and keeps what it has gathered so far. Because the set is
    // sorted and unique, each file is read once, in path order, even when the given paths overlap.
    if (fs::is_directory(p, ec)) {
      for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) files.insert(it->path());
      }
      ec.clear();
    } else if (fs::is_regular_file(p, ec)) {
      files.insert(p);
    }
  }
  for (const auto& file : files) {
    // With no config file set, no file gets allowed keys and every hit is reported.
    bool is_config = !config.empty() && fs::weakly_canonical(file, ec) == config;
    std::string text = read_file(file);
    search(file.string(), text, forms, is_config, scope.config_keys, out);
    // A secret in a file's name is as visible as in its content.
    search(file.string() + " (name)", file.string(), forms, false, {}, out);
  }
  // Captured outputs are searched with no allowed keys.
  for (const auto& output : scope.outputs) search(output.name, output.text, forms, false, {}, out);
  return out;
}

std::string describe(const std::vector<SecretFinding>& findings) {
  std::string out;
  for (const auto& f : findings) {
    // Each finding gives one line: "<secret> in <place> at <offset>: <context>".
    out += fmt::format("{} in {} at {}: {}\n", f.secret, f.place, f.offset, f.context);
  }
  return out;
}

}  // namespace ombrix::testing
