#include "config/config.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <set>
#include <span>
#include <string_view>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "platform/file_io.hpp"

namespace ombrix {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

namespace {

constexpr std::string_view kTarget = "ombrix::config";

// Far above any real configuration; what is read is held in memory whole.
constexpr std::size_t kMaxConfigBytes = 4u << 20;

bool valid_utf8(std::string_view s) { return text::utf8_lossy(s) == s; }

// ---- Describing a value that was found -------------------------------------

// A double as positional decimal text from its shortest round-trip digits, with
// ".0" when it has no fraction (1e300 is a 1 and 300 zeros, never its exact
// binary expansion).
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (exp >= 0) {
    auto int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

// The debug form of a string: quoted, with quotes, backslashes and control
// characters escaped; printable non-ASCII kept.
std::string quoted_debug(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += '"';
  return out;
}

std::string found_text(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + redact_url_and_query(quoted_debug(node.as_string()->get())).str();
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
    case toml::node_type::boolean:
      return node.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::array:
      return "sequence";
    default:  // tables, inline tables and every date and time kind
      return "map";
  }
}

std::optional<TomlPosition> position_of(const toml::source_region& src) {
  if (src.begin.line == 0) return std::nullopt;
  return TomlPosition{src.begin.line, src.begin.column};
}

// ---- Masking secrets in the lines an error quotes ------------------------------

// Keys whose whole value is a secret. A typo in such a line (a closing quote
// left out) must not put the token into a support ticket.
constexpr std::string_view kSecretKeys[] = {"device_token", "r2_access_key_id", "r2_secret_access_key",
                                            "connection_string"};

bool is_secret_key(std::string_view key) {
  return std::find(std::begin(kSecretKeys), std::end(kSecretKeys), key) != std::end(kSecretKeys);
}

// Whether a line's key is a secret one as a typo may write it too (letter
// case, a letter or two amiss): a line that fails to parse may be mistyped.
bool secret_like_key(std::string_view key) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::string_view secret : kSecretKeys) {
    // Edit distance, one row at a time.
    std::vector<std::size_t> row(secret.size() + 1);
    for (std::size_t j = 0; j < row.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= key.size(); ++i) {
      std::size_t diagonal = row[0];
      row[0] = i;
      for (std::size_t j = 1; j <= secret.size(); ++j) {
        std::size_t above = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (lower(key[i - 1]) == secret[j - 1] ? 0 : 1)});
        diagonal = above;
      }
    }
    if (row.back() <= 2) return true;
  }
  return false;
}

// Past the blanks and the "=" (or a ":" typed in its place) after a key.
std::size_t past_assignment(std::string_view line, std::size_t i) {
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '=' || line[i] == ':')) ++i;
  return i;
}

// Whether a key as a line writes it (quoted, dotted, with stray characters)
// looks like a secret one, whole or by its last dotted part.
bool secret_like_written_key(std::string_view written) {
  auto clean = [](std::string_view k) {
    std::string out;
    for (char c : k) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
        out.push_back(c);
      }
    }
    return out;
  };
  auto dot = written.rfind('.');
  return secret_like_key(clean(written)) ||
         (dot != std::string_view::npos && secret_like_key(clean(written.substr(dot + 1))));
}

// Where the value of the line's own key begins when that key looks like a
// secret one, however the typo left the line; npos otherwise.
std::size_t leading_secret_value(std::string_view line) {
  std::size_t begin = line.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return begin;
  std::size_t end = std::string_view::npos;
  if (line[begin] == '"' || line[begin] == '\'') {
    end = line.find(line[begin], begin + 1);
    if (end != std::string_view::npos) ++end;
  } else {
    end = line.find_first_of("=:\"'", begin);
  }
  if (end != std::string_view::npos && secret_like_written_key(line.substr(begin, end - begin))) {
    return past_assignment(line, end);
  }
  // No "=" or quote after it: the first word is the key.
  std::size_t word = line.find_first_of(" \t", begin);
  if (word != std::string_view::npos && secret_like_written_key(line.substr(begin, word - begin))) {
    return past_assignment(line, word);
  }
  return std::string_view::npos;
}

// Where the value of a secret key's assignment at or after `from` begins, or
// npos: the line's own key when it looks like a secret one, or a secret key's
// exact name further on (a line break left out).
std::size_t secret_value_start(std::string_view line, std::size_t from) {
  if (from == 0) {
    if (std::size_t v = leading_secret_value(line); v != std::string_view::npos) return v;
  }
  std::size_t best = std::string_view::npos;
  for (std::string_view key : kSecretKeys) {
    // Whatever stands before the name: a line break left out may glue it to anything.
    for (std::size_t at = line.find(key, from); at != std::string_view::npos; at = line.find(key, at + 1)) {
      std::size_t i = at + key.size();
      if (i < line.size() && (line[i] == '"' || line[i] == '\'')) ++i;  // a quoted key
      std::size_t value = past_assignment(line, i);
      if (value == i && i < line.size()) continue;  // a longer name, not this key
      best = std::min(best, value);
      break;
    }
  }
  return best;
}

// Where the string whose content begins at `from` closes (the position of its
// delimiter), or npos; a basic string's delimiter may be escaped.
std::size_t string_close(std::string_view line, std::size_t from, std::string_view delimiter) {
  for (std::size_t i = from; i < line.size(); ++i) {
    if (delimiter[0] == '"' && line[i] == '\\') {
      ++i;
    } else if (line.substr(i, delimiter.size()) == delimiter) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Masks the lines of a document in order: URL passwords and query values, and
// the value of every secret key whatever its form, its delimiters kept so that
// a missing quote still shows. A secret's multi-line string hides the lines it
// runs on.
class LineMasker {
 public:
  std::string mask(std::string_view line) {
    std::string out;
    std::size_t i = 0;
    if (!open_.empty()) {
      std::size_t end = string_close(line, 0, open_);
      if (end == std::string_view::npos) return hide(line);
      out = hide(line.substr(0, end));
      open_.clear();
      i = end;
    }
    for (std::size_t v; (v = secret_value_start(line, i)) != std::string_view::npos;) {
      out += redact_url_and_query(line.substr(i, v - i)).view();
      std::string_view rest = line.substr(v);
      std::string_view delimiter;
      for (std::string_view d : {"\"\"\""sv, "'''"sv, "\""sv, "'"sv}) {
        if (rest.starts_with(d)) {
          delimiter = d;
          break;
        }
      }
      if (delimiter.empty()) return out + hide(rest);
      out += delimiter;
      std::size_t content = v + delimiter.size();
      std::size_t end = string_close(line, content, delimiter);
      if (end == std::string_view::npos) {
        if (delimiter.size() == 3) open_ = delimiter;
        return out + hide(line.substr(content));
      }
      out += hide(line.substr(content, end - content));
      out += delimiter;
      i = end + delimiter.size();
      // Anything but blanks and a comment after the string is more of the value.
      std::size_t after = line.find_first_not_of(" \t", i);
      if (after != std::string_view::npos && line[after] != '#') {
        return out + std::string(line.substr(i, after - i)) + hide(line.substr(after));
      }
    }
    return out + std::string(redact_url_and_query(line.substr(i)).view());
  }

  // Quoted fragments of a parser's description ('x', `x`, "x") that are part of
  // a masked value.
  std::string mask_fragments(std::string_view description) const {
    std::string out;
    std::size_t i = 0;
    while (i < description.size()) {
      char q = description[i];
      std::size_t close = q == '\'' || q == '`' || q == '"' ? description.find(q, i + 1) : std::string_view::npos;
      if (close == std::string_view::npos) {
        out.push_back(q);
        ++i;
        continue;
      }
      std::string_view fragment = description.substr(i + 1, close - i - 1);
      bool secret = !fragment.empty() && std::any_of(hidden_.begin(), hidden_.end(), [&](const std::string& h) {
        return h.find(fragment) != std::string::npos;
      });
      out += q;
      out += secret ? std::string_view("***") : fragment;
      out += q;
      i = close + 1;
    }
    return out;
  }

 private:
  std::string hide(std::string_view secret) {
    if (secret.empty()) return {};
    hidden_.emplace_back(secret);
    return "***";
  }

  std::string open_;  // the delimiter of a secret's multi-line string still open
  std::vector<std::string> hidden_;
};

// The first `n` code points of valid UTF-8 text.
std::string_view first_code_points(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  while (i < s.size() && n > 0) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --n;
  }
  return s.substr(0, i);
}

}  // namespace

// ---- TomlError ---------------------------------------------------------------

TomlError::TomlError(std::string message, std::optional<TomlPosition> position, std::vector<TomlKey> path,
                     std::string_view document)
    : message_(std::move(message)), position_(position), path_(std::move(path)) {
  if (!position_) {
    text_ = message_;
    return;
  }
  text_ = fmt::format("TOML parse error at line {}, column {}\n", position_->line, position_->column);
  if (!document.empty()) {
    // The lines before tell whether the quoted one lies inside a secret's string.
    LineMasker masker;
    std::string_view raw;
    std::size_t start = 0;
    for (std::uint32_t n = 1; start <= document.size(); ++n) {
      std::size_t nl = document.find('\n', start);
      std::string_view l = document.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (n == position_->line) {
        raw = l;
        break;
      }
      (void)masker.mask(l);
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    LineMasker at_caret = masker;
    excerpt_ = masker.mask(raw);
    message_ = masker.mask_fragments(message_);
    auto gutter = std::to_string(position_->line);
    std::string blank(gutter.size(), ' ');
    auto prefix = first_code_points(raw, position_->column > 0 ? position_->column - 1 : 0);
    std::size_t caret = text::code_points(at_caret.mask(prefix));
    std::string pad;
    for (char c : first_code_points(excerpt_, caret)) {
      if (c == '\t') pad.push_back('\t');
      else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) pad.push_back(' ');
    }
    text_ += fmt::format("{0} |\n{1} | {2}\n{0} | {3}^\n", blank, gutter, excerpt_, pad);
  }
  text_ += message_;
}

TomlError TomlError::with_document(std::string_view document) const {
  return TomlError(message_, position_, path_, document);
}

std::string TomlError::path_text() const {
  std::string out;
  for (const auto& k : path_) {
    if (k.index) {
      out += fmt::format("[{}]", *k.index);
    } else {
      if (!out.empty()) out += '.';
      out += k.name;
    }
  }
  return out;
}

// ---- Mapping the document onto the records -----------------------------------

namespace {

class Mapper {
 public:
  [[noreturn]] void fail(std::string message, const toml::node& at) const {
    throw TomlError(std::move(message), position_of(at.source()), path_);
  }
  [[noreturn]] void invalid_type(const toml::node& at, std::string_view expected) const {
    std::string found = found_text(at);
    // A token written without quotes is still the token: only its kind is said.
    if (!path_.empty() && is_secret_key(path_.back().name) && found.ends_with('`')) {
      found = found.substr(0, found.find('`')) + "`***`";
    }
    fail(fmt::format("invalid type: {}, expected {}", found, expected), at);
  }
  [[noreturn]] void missing(std::string_view key, const toml::node& table) const {
    // The root table's position says nothing; nested tables point at their header.
    auto pos = path_.empty() ? std::nullopt : position_of(table.source());
    throw TomlError(fmt::format("missing field `{}`", key), pos, path_);
  }

  void push(TomlKey key) { path_.push_back(std::move(key)); }
  void pop() { path_.pop_back(); }

 private:
  std::vector<TomlKey> path_;
};

template <typename R>
struct FieldSpec {
  std::string_view name;
  void (*convert)(R&, const toml::node&, Mapper&);
  bool required;       // table form: "missing field" when absent
  bool array_default;  // array form: may be left out at the end
};

template <typename R>
struct RecordSpec {
  std::string_view name;
  std::span<const FieldSpec<R>> fields;
};

void convert(const toml::node& n, Mapper& m, std::string& out) {
  if (const auto* s = n.as_string()) {
    out = s->get();
    return;
  }
  m.invalid_type(n, "a string");
}

void convert(const toml::node& n, Mapper& m, std::optional<std::string>& out) {
  convert(n, m, out.emplace());
}

void convert(const toml::node& n, Mapper& m, fs::path& out) {
  if (const auto* s = n.as_string()) {
    out = text::path_from_utf8(s->get());
    return;
  }
  m.invalid_type(n, "path string");
}

void convert(const toml::node& n, Mapper& m, std::optional<fs::path>& out) { convert(n, m, out.emplace()); }

void convert(const toml::node& n, Mapper& m, std::uint32_t& out) {
  if (const auto* i = n.as_integer()) {
    std::int64_t v = i->get();
    if (v < 0 || v > 0xFFFFFFFFLL) m.fail(fmt::format("invalid value: integer `{}`, expected u32", v), n);
    out = static_cast<std::uint32_t>(v);
    return;
  }
  m.invalid_type(n, "u32");
}

void convert(const toml::node& n, Mapper& m, double& out) {
  if (const auto* f = n.as_floating_point()) {
    out = f->get();
    return;
  }
  if (const auto* i = n.as_integer()) {
    out = static_cast<double>(i->get());
    return;
  }
  m.invalid_type(n, "f64");
}

// Table entries in the order in which their keys were first defined in the file.
std::vector<std::pair<const toml::key*, const toml::node*>> document_order(const toml::table& t) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (auto&& [k, v] : t) entries.emplace_back(&k, &v);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return std::tie(pa.line, pa.column) < std::tie(pb.line, pb.column);
  });
  return entries;
}

template <typename R>
R map_table(const toml::table& t, const RecordSpec<R>& spec, Mapper& m) {
  R record{};
  std::vector<bool> given(spec.fields.size(), false);
  for (auto [key, value] : document_order(t)) {
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (spec.fields[i].name != key->str()) continue;
      m.push(TomlKey{std::string(key->str()), std::nullopt});
      spec.fields[i].convert(record, *value, m);
      m.pop();
      given[i] = true;
      break;
    }
  }
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (!given[i] && spec.fields[i].required) m.missing(spec.fields[i].name, t);
  }
  return record;
}

template <typename R>
R map_array(const toml::array& a, const RecordSpec<R>& spec, Mapper& m) {
  R record{};
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (i < a.size()) {
      m.push(TomlKey{{}, i});
      spec.fields[i].convert(record, a[i], m);
      m.pop();
    } else if (!spec.fields[i].array_default) {
      m.fail(fmt::format("invalid length {}, expected struct {} with {} elements", i, spec.name, spec.fields.size()),
             a);
    }
  }
  return record;
}

template <typename R>
R map_record(const toml::node& n, const RecordSpec<R>& spec, Mapper& m) {
  if (const auto* t = n.as_table()) return map_table(*t, spec, m);
  if (const auto* a = n.as_array()) return map_array(*a, spec, m);
  m.invalid_type(n, fmt::format("struct {}", spec.name));
}

template <typename R, auto Member>
void set(R& record, const toml::node& n, Mapper& m) {
  convert(n, m, record.*Member);
}

// Each record's fields in declared order: name, converter, required, array default.
constexpr FieldSpec<CameraConfig> kCameraFields[] = {
    {"id", &set<CameraConfig, &CameraConfig::id>, true, false},
    {"label", &set<CameraConfig, &CameraConfig::label>, true, false},
    {"rtsp_url_main", &set<CameraConfig, &CameraConfig::rtsp_url_main>, false, true},
    {"rtsp_url_sub", &set<CameraConfig, &CameraConfig::rtsp_url_sub>, false, true},
    {"rtsp_url", &set<CameraConfig, &CameraConfig::rtsp_url>, false, true},
    {"position", &set<CameraConfig, &CameraConfig::position>, false, false},
};
constexpr RecordSpec<CameraConfig> kCamera{"CameraConfig", kCameraFields};

constexpr FieldSpec<PosConfig> kPosFields[] = {
    {"kind", &set<PosConfig, &PosConfig::kind>, true, false},
    {"connection_string", &set<PosConfig, &PosConfig::connection_string>, false, false},
    {"export_path", &set<PosConfig, &PosConfig::export_path>, false, false},
};
constexpr RecordSpec<PosConfig> kPos{"PosConfig", kPosFields};

constexpr FieldSpec<StorageConfig> kStorageFields[] = {
    {"video_dir", &set<StorageConfig, &StorageConfig::video_dir>, true, false},
    {"spool_dir", &set<StorageConfig, &StorageConfig::spool_dir>, true, false},
    {"retention_days", &set<StorageConfig, &StorageConfig::retention_days>, true, false},
    {"max_spool_size_gb", &set<StorageConfig, &StorageConfig::max_spool_size_gb>, true, false},
    {"segment_seconds", &set<StorageConfig, &StorageConfig::segment_seconds>, false, true},
    {"min_free_gb", &set<StorageConfig, &StorageConfig::min_free_gb>, false, true},
};
constexpr RecordSpec<StorageConfig> kStorage{"StorageConfig", kStorageFields};

constexpr FieldSpec<NetworkConfig> kNetworkFields[] = {
    {"upload_bandwidth_mbps", &set<NetworkConfig, &NetworkConfig::upload_bandwidth_mbps>, true, false},
    {"trading_hours_start", &set<NetworkConfig, &NetworkConfig::trading_hours_start>, false, false},
    {"trading_hours_end", &set<NetworkConfig, &NetworkConfig::trading_hours_end>, false, false},
};
constexpr RecordSpec<NetworkConfig> kNetwork{"NetworkConfig", kNetworkFields};

void convert(const toml::node& n, Mapper& m, std::vector<CameraConfig>& out) {
  const auto* a = n.as_array();
  if (a == nullptr) m.invalid_type(n, "a sequence");
  out.clear();
  for (std::size_t i = 0; i < a->size(); ++i) {
    m.push(TomlKey{{}, i});
    out.push_back(map_record((*a)[i], kCamera, m));
    m.pop();
  }
}
void convert(const toml::node& n, Mapper& m, PosConfig& out) { out = map_record(n, kPos, m); }
void convert(const toml::node& n, Mapper& m, StorageConfig& out) { out = map_record(n, kStorage, m); }
void convert(const toml::node& n, Mapper& m, NetworkConfig& out) { out = map_record(n, kNetwork, m); }

constexpr FieldSpec<Config> kConfigFields[] = {
    {"device_id", &set<Config, &Config::device_id>, false, false},
    {"device_token", &set<Config, &Config::device_token>, false, false},
    {"site_id", &set<Config, &Config::site_id>, false, false},
    {"terminal_id", &set<Config, &Config::terminal_id>, false, false},
    {"cloud_url", &set<Config, &Config::cloud_url>, true, false},
    {"r2_bucket", &set<Config, &Config::r2_bucket>, false, false},
    {"r2_account_id", &set<Config, &Config::r2_account_id>, false, false},
    {"r2_access_key_id", &set<Config, &Config::r2_access_key_id>, false, false},
    {"r2_secret_access_key", &set<Config, &Config::r2_secret_access_key>, false, false},
    {"cameras", &set<Config, &Config::cameras>, true, false},
    {"pos", &set<Config, &Config::pos>, true, false},
    {"storage", &set<Config, &Config::storage>, true, false},
    {"network", &set<Config, &Config::network>, true, false},
};
constexpr RecordSpec<Config> kConfig{"Config", kConfigFields};

}  // namespace

Config deserialize_config(const toml::table& root) {
  Mapper m;
  return map_table(root, kConfig, m);
}

Config parse_config_text(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text, "config.toml"sv);
  } catch (const toml::parse_error& e) {
    throw TomlError(redact_url_and_query(e.description()).str(), position_of(e.source()), {}, text);
  }
  try {
    return deserialize_config(root);
  } catch (const TomlError& e) {
    throw e.with_document(text);
  }
}

// ---- ConfigError ---------------------------------------------------------------

namespace {

Error make_error_base(const ConfigError::Variant& v) {
  return std::visit(
      [](const auto& d) -> Error {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, ConfigError::NotFound>) {
          return Error("Configuration file not found at " + text::display(d.path));
        } else if constexpr (std::is_same_v<T, ConfigError::ParseError>) {
          return Error("Failed to parse configuration: " + d.error.text(), {d.error.text()});
        } else if constexpr (std::is_same_v<T, ConfigError::ValidationError>) {
          return Error("Invalid configuration: " + d.message);
        } else {
          return Error("IO error: " + d.message, {d.message});
        }
      },
      v);
}

[[noreturn]] void fail_validation(std::string message) {
  throw ConfigError(ConfigError::ValidationError{std::move(message)});
}

[[noreturn]] void fail_io(std::error_code code, std::string message) {
  throw ConfigError(ConfigError::IoError{code, std::move(message)});
}

[[noreturn]] void fail_io(std::error_code code) { fail_io(code, code.message()); }

}  // namespace

ConfigError::ConfigError(Variant detail) : Error(make_error_base(detail)), detail_(std::move(detail)) {}

std::string ConfigError::debug() const {
  return std::visit(
      [](const auto& d) -> std::string {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, NotFound>) {
          return "NotFound(" + quoted_debug(text::display(d.path)) + ")";
        } else if constexpr (std::is_same_v<T, ParseError>) {
          std::string pos = d.error.position()
                                ? fmt::format("Some(({}, {}))", d.error.position()->line, d.error.position()->column)
                                : "None";
          return fmt::format("ParseError(TomlError {{ message: {}, position: {}, keys: {} }})",
                             quoted_debug(d.error.message()), pos, quoted_debug(d.error.path_text()));
        } else if constexpr (std::is_same_v<T, ValidationError>) {
          return "ValidationError(" + quoted_debug(d.message) + ")";
        } else {
          return fmt::format("IoError(Error {{ code: {}, message: {} }})", d.code.value(), quoted_debug(d.message));
        }
      },
      detail_);
}

// ---- Reading, validating, folders -------------------------------------------------

Config read_config_file(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) throw ConfigError(ConfigError::NotFound{path});

  std::string data;
  platform::ReadRefusal refusal = platform::ReadRefusal::None;
  if (auto err = platform::read_regular_file(path, data, kMaxConfigBytes, refusal)) fail_io(err);
  if (refusal == platform::ReadRefusal::NotRegular) {
    fail_io(std::make_error_code(std::errc::invalid_argument), "the configuration path is not a regular file");
  }
  if (refusal == platform::ReadRefusal::TooLarge) {
    fail_io(std::make_error_code(std::errc::file_too_large),
            fmt::format("the configuration file is larger than {} MiB", kMaxConfigBytes >> 20));
  }
  if (!valid_utf8(data)) {
    fail_io(std::make_error_code(std::errc::illegal_byte_sequence), "stream did not contain valid UTF-8");
  }
  std::string_view text = data;
  if (text.starts_with("\xEF\xBB\xBF"sv)) text.remove_prefix(3);
  try {
    return parse_config_text(text);
  } catch (const TomlError& e) {
    throw ConfigError(ConfigError::ParseError{e});
  }
}

std::optional<std::string> camera_id_problem(std::string_view id) {
  if (id.size() > kMaxCameraIdBytes) {
    return fmt::format("camera id '{}' is too long for a file name ({} bytes, at most {})", id, id.size(),
                       kMaxCameraIdBytes);
  }
  bool bad = id.empty() || id == "." || id == "..";
  for (std::size_t i = 0; !bad && i < id.size(); ++i) {
    auto c = static_cast<unsigned char>(id[i]);
    bool c1 = c == 0xC2 && i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) <= 0x9F;
    bad = c == '/' || c == '\\' || c == '%' || c < 0x20 || c == 0x7F || c1;
  }
  if (!bad) return std::nullopt;
  return fmt::format("camera id '{}' cannot be used as a folder name", id);
}

std::vector<std::string> camera_id_faults(const Config& config) {
  std::vector<std::string> faults;
  std::set<std::string_view> seen;
  for (const auto& cam : config.cameras) {
    if (auto problem = camera_id_problem(cam.id)) {
      faults.push_back(*problem);
    } else if (!seen.insert(cam.id).second) {
      faults.push_back(fmt::format("camera id '{}' is used by more than one camera", cam.id));
    }
  }
  return faults;
}

void validate_config(const Config& config) {
  if (config.cameras.empty()) fail_validation("At least one camera must be configured");

  if (auto faults = camera_id_faults(config); !faults.empty()) fail_validation(faults.front());

  for (const auto& cam : config.cameras) {
    if (!sub_stream_url(cam)) fail_validation(fmt::format("camera '{}' has no sub-stream URL; set rtsp_url_sub", cam.id));
    if (!cam.rtsp_url_sub) {
      log::warn(kTarget,
                "camera uses the deprecated `rtsp_url` key; treating it as the sub-stream. No main stream will be "
                "recorded for this camera, so there is no local HD evidence buffer. Set rtsp_url_sub and "
                "rtsp_url_main explicitly.",
                {{"camera_id", cam.id}});
    }
    if (!main_stream_url(cam)) {
      log::info(kTarget, "no main stream configured; recording sub-stream only", {{"camera_id", cam.id}});
    }
  }

  if (config.cloud_url.empty()) fail_validation("cloud_url must be set");

  const auto set = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  if (set(config.r2_bucket) || set(config.r2_account_id) || set(config.r2_access_key_id) ||
      set(config.r2_secret_access_key)) {
    log::warn(kTarget,
              "config contains r2_* credentials; these are ignored since uploads moved to the authenticated cloud "
              "ingest API. Remove them from the config file and revoke the R2 token \u2014 a per-site machine "
              "should not hold bucket-wide storage credentials.");
  }
}

Config load_config(const fs::path& path) {
  Config config = read_config_file(path);
  validate_config(config);
  return config;
}

namespace {
// Creates the missing folders of `dir` one by one with `mode`; folders that
// exist keep the mode they were given.
std::error_code create_missing_dirs(const fs::path& dir, fs::perms mode) {
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    std::error_code ec;
    if (fs::is_directory(cur, ec)) continue;
    bool created = false;
    if ((ec = platform::create_folder(cur, mode, created))) return ec;
  }
  return {};
}

void create_storage_dir(const fs::path& dir, std::string_view key) {
  if (dir.empty()) fail_io(std::make_error_code(std::errc::invalid_argument), fmt::format("{} is empty", key));
  // The system would cut the path at the NUL and create a different folder.
  if (dir.native().find(fs::path::value_type{}) != fs::path::string_type::npos) {
    fail_io(std::make_error_code(std::errc::invalid_argument), fmt::format("{} contains a NUL character", key));
  }
  // Footage of a shop floor: the folders this creates are closed to other accounts.
  if (auto ec = create_missing_dirs(dir, fs::perms(0750))) fail_io(ec);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) fail_io(ec ? ec : std::make_error_code(std::errc::not_a_directory));
}
}  // namespace

void ensure_storage_dirs(const Config& config) {
  create_storage_dir(config.storage.video_dir, "video_dir");
  create_storage_dir(config.storage.spool_dir, "spool_dir");
}

std::optional<std::string_view> sub_stream_url(const CameraConfig& camera) {
  const auto& url = camera.rtsp_url_sub ? camera.rtsp_url_sub : camera.rtsp_url;
  if (!url || url->empty()) return std::nullopt;
  return std::string_view(*url);
}

std::optional<std::string_view> main_stream_url(const CameraConfig& camera) {
  if (!camera.rtsp_url_main || camera.rtsp_url_main->empty()) return std::nullopt;
  return std::string_view(*camera.rtsp_url_main);
}

// ---- Writing --------------------------------------------------------------------

namespace {

class Emitter {
 public:
  void header(std::string_view h) { out_ += fmt::format("\n{}\n", h); }

  void text(std::string_view key, const std::string& value) {
    if (!valid_utf8(value)) throw Error(fmt::format("`{}` contains invalid UTF-8 characters", key));
    out_ += fmt::format("{} = {}\n", key, quote(value));
  }
  void text(std::string_view key, const std::optional<std::string>& value) {
    if (value) text(key, *value);
  }
  void path(std::string_view key, const fs::path& value) {
    std::string utf8;
    try {
      utf8 = text::utf8_of(value);  // throws only for a UTF-16 name that no UTF-8 can spell
    } catch (const std::exception&) {
      throw Error("path contains invalid UTF-8 characters");
    }
    if (!valid_utf8(utf8)) throw Error("path contains invalid UTF-8 characters");
    out_ += fmt::format("{} = {}\n", key, quote(utf8));
  }
  void path(std::string_view key, const std::optional<fs::path>& value) {
    if (value) path(key, *value);
  }
  void integer(std::string_view key, std::uint32_t value) { out_ += fmt::format("{} = {}\n", key, value); }
  void real(std::string_view key, double value) { out_ += fmt::format("{} = {}\n", key, toml_float(value)); }
  void raw(std::string_view line) { out_ += line; }

  std::string take() { return std::move(out_); }

 private:
  // A basic string; DEL, the C0 controls other than the short escapes, C1
  // controls, bidirectional marks and line separators as \uXXXX, so that no
  // saved text can drive a terminal that prints the file.
  static std::string quote(std::string_view s) {
    std::string q = "\"";
    for (char ch : s) {
      auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"': q += "\\\""; break;
        case '\\': q += "\\\\"; break;
        case '\b': q += "\\b"; break;
        case '\t': q += "\\t"; break;
        case '\n': q += "\\n"; break;
        case '\f': q += "\\f"; break;
        case '\r': q += "\\r"; break;
        default:
          if (c < 0x20 || c == 0x7F) q += fmt::format("\\u{:04X}", c);
          else q.push_back(ch);
      }
    }
    q = text::escape_unsafe_unicode(q);
    q += '"';
    return q;
  }

  // Always in float form: shortest round-trip digits, ".0" added to whole numbers.
  static std::string toml_float(double v) {
    std::array<char, 64> buf{};
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    std::string s(buf.data(), res.ptr);
    if (s.find_first_of(".en") == std::string::npos) s += ".0";  // "inf"/"nan" hold an 'n'
    return s;
  }

  std::string out_;
};

// Follows a chain of symbolic links, so that the file they name is replaced
// and the links stay.
fs::path final_target(fs::path p) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
    fs::path next = fs::read_symlink(p, ec);
    if (ec) return p;
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return p;
}

// Creates the missing folders of `dir` one by one with mode 0700.
std::error_code create_private_dirs(const fs::path& dir) { return create_missing_dirs(dir, fs::perms::owner_all); }

fs::path lock_path_of(const fs::path& target) {
  fs::path lock = target;
  lock.replace_filename(text::path_from_utf8("." + text::utf8_of(target.filename()) + ".lock"));
  return lock;
}

}  // namespace

std::string render_config_toml(const Config& c) {
  Emitter e;
  e.text("device_id", c.device_id);
  e.text("device_token", c.device_token);
  e.text("site_id", c.site_id);
  e.text("terminal_id", c.terminal_id);
  e.text("cloud_url", c.cloud_url);
  e.text("r2_bucket", c.r2_bucket);
  e.text("r2_account_id", c.r2_account_id);
  e.text("r2_access_key_id", c.r2_access_key_id);
  e.text("r2_secret_access_key", c.r2_secret_access_key);
  // An empty list has no [[cameras]] section to stand for it.
  if (c.cameras.empty()) e.raw("cameras = []\n");
  for (const auto& cam : c.cameras) {
    e.header("[[cameras]]");
    e.text("id", cam.id);
    e.text("label", cam.label);
    e.text("rtsp_url_main", cam.rtsp_url_main);
    e.text("rtsp_url_sub", cam.rtsp_url_sub);
    e.text("rtsp_url", cam.rtsp_url);
    e.text("position", cam.position);
  }
  e.header("[pos]");
  e.text("kind", c.pos.kind);
  e.text("connection_string", c.pos.connection_string);
  e.path("export_path", c.pos.export_path);
  e.header("[storage]");
  e.path("video_dir", c.storage.video_dir);
  e.path("spool_dir", c.storage.spool_dir);
  e.integer("retention_days", c.storage.retention_days);
  e.real("max_spool_size_gb", c.storage.max_spool_size_gb);
  e.integer("segment_seconds", c.storage.segment_seconds);
  e.real("min_free_gb", c.storage.min_free_gb);
  e.header("[network]");
  e.real("upload_bandwidth_mbps", c.network.upload_bandwidth_mbps);
  e.text("trading_hours_start", c.network.trading_hours_start);
  e.text("trading_hours_end", c.network.trading_hours_end);
  return e.take();
}

void save_config(const fs::path& path, const Config& config) {
  // Every value is checked while rendering, before anything on disk changes.
  std::string text = render_config_toml(config);

  if (path.has_parent_path()) {
    if (auto ec = create_private_dirs(path.parent_path())) throw Error(ec.message());
  }
  fs::path target = final_target(path);
  std::error_code ec;
  bool exists = fs::exists(fs::symlink_status(target, ec));
  // A file that cannot be opened for writing is refused, not replaced by the rename.
  if (exists) {
    if (auto err = platform::check_writable(target)) throw Error(err.message());
  }
  // The file holds the device token and camera passwords: private when new;
  // a rewrite keeps its owner and group (a save by root must not take it from
  // the service's account) and leaves others no access.
  fs::perms mode = fs::perms::owner_read | fs::perms::owner_write;
  std::optional<platform::FileOwner> owner;
  if (exists) {
    auto st = fs::status(target, ec);
    if (ec) throw Error(ec.message());
    mode = st.permissions() & (fs::perms::owner_all | fs::perms::group_all);
    owner = platform::file_owner(target);
  }
  if (auto err = files::write_atomic(target, text, mode, owner)) throw Error(err.message());
}

ConfigEditLock::ConfigEditLock(const fs::path& config_path, std::chrono::milliseconds wait) {
  const fs::path target = final_target(config_path);
  const fs::path lock = lock_path_of(target);
  std::error_code ec;
  lock_ = platform::FileLock::acquire(lock, wait, platform::file_owner(target), ec);
  if (!ec) return;
  // No folder, no file to edit: reading it reports that.
  if (ec == std::errc::no_such_file_or_directory && !fs::exists(lock.parent_path().empty() ? "." : lock.parent_path())) {
    return;
  }
  if (ec == std::errc::timed_out) {
    throw Error(fmt::format("Another command is changing the configuration file (waited {:g} s for the lock {}); "
                            "try again when it has finished",
                            static_cast<double>(wait.count()) / 1000.0, text::display(lock)));
  }
  throw Error(fmt::format("Cannot lock the configuration file for editing ({})", text::display(lock)),
              {ec.message()});
}

}  // namespace ombrix
