#pragma once
// The configuration records. Field order is the declared key order, which is
// also the order in which the file is written back.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "platform/file_lock.hpp"

namespace toml {
inline namespace v3 {
class table;
}
}  // namespace toml

namespace ombrix {

struct CameraConfig {
  std::string id;
  std::string label;
  std::optional<std::string> rtsp_url_main;
  std::optional<std::string> rtsp_url_sub;
  std::optional<std::string> rtsp_url;  // older name of the sub-stream URL
  std::optional<std::string> position;

  bool operator==(const CameraConfig&) const = default;
};

struct PosConfig {
  std::string kind;
  std::optional<std::string> connection_string;
  std::optional<std::filesystem::path> export_path;

  bool operator==(const PosConfig&) const = default;
};

struct StorageConfig {
  std::filesystem::path video_dir;
  std::filesystem::path spool_dir;
  std::uint32_t retention_days = 0;
  double max_spool_size_gb = 0.0;  // carried, limits nothing
  std::uint32_t segment_seconds = 30;
  double min_free_gb = 20.0;

  bool operator==(const StorageConfig&) const = default;
};

struct NetworkConfig {
  double upload_bandwidth_mbps = 0.0;
  std::optional<std::string> trading_hours_start;
  std::optional<std::string> trading_hours_end;

  bool operator==(const NetworkConfig&) const = default;
};

struct Config {
  std::optional<std::string> device_id;
  std::optional<std::string> device_token;
  std::optional<std::string> site_id;
  std::optional<std::string> terminal_id;
  std::string cloud_url;
  std::optional<std::string> r2_bucket;
  std::optional<std::string> r2_account_id;
  std::optional<std::string> r2_access_key_id;
  std::optional<std::string> r2_secret_access_key;
  std::vector<CameraConfig> cameras;
  PosConfig pos;
  StorageConfig storage;
  NetworkConfig network;

  bool operator==(const Config&) const = default;
};

// The loaded configuration, read-only and shared among the tasks of `run`.
using SharedConfig = std::shared_ptr<const Config>;

// ---- Reading the TOML text ------------------------------------------------

struct TomlPosition {
  std::uint32_t line = 0;    // 1-based
  std::uint32_t column = 0;  // 1-based, in code points

  bool operator==(const TomlPosition&) const = default;
};

// One step of a key path from the root: a key, or an index into an array.
struct TomlKey {
  std::string name;
  std::optional<std::size_t> index;

  bool operator==(const TomlKey&) const = default;
};

// A syntax error of the TOML reader or a mapping error of the records. The
// message is the bare reason ("missing field `cloud_url`"); what() is the
// rendered text naming line and column and quoting the offending line, with
// URL passwords masked.
class TomlError : public std::exception {
 public:
  TomlError(std::string message, std::optional<TomlPosition> position, std::vector<TomlKey> path,
            std::string_view document = {});

  const std::string& message() const noexcept { return message_; }
  const std::optional<TomlPosition>& position() const noexcept { return position_; }
  const std::vector<TomlKey>& path() const noexcept { return path_; }
  // The offending line of the document (masked), empty when unknown.
  const std::string& excerpt() const noexcept { return excerpt_; }
  const std::string& text() const noexcept { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

  // The same error with the document attached, so that its text quotes the line.
  TomlError with_document(std::string_view document) const;
  // `cameras[0].label`
  std::string path_text() const;

 private:
  std::string message_;
  std::optional<TomlPosition> position_;
  std::vector<TomlKey> path_;
  std::string excerpt_;
  std::string text_;
};

// Maps a parsed document onto the records; throws TomlError. No side effects.
Config deserialize_config(const toml::table& root);
// Parses TOML text (no byte-order mark, valid UTF-8) and maps it; throws
// TomlError for a syntax or a mapping error, with the text attached.
Config parse_config_text(std::string_view text);

// ---- Loading and validating ------------------------------------------------

class ConfigError : public Error {
 public:
  struct NotFound {
    std::filesystem::path path;
  };
  struct ParseError {
    TomlError error;
  };
  struct ValidationError {
    std::string message;
  };
  struct IoError {
    std::error_code code;
    std::string message;  // the I/O error's text
  };
  using Variant = std::variant<NotFound, ParseError, ValidationError, IoError>;

  explicit ConfigError(Variant detail);

  const Variant& detail() const noexcept { return detail_; }
  template <typename T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&detail_);
  }
  // `NotFound("/etc/x.toml")`, `ValidationError("...")`, …
  std::string debug() const;

 private:
  Variant detail_;
};

// Reads, parses and maps the file; does not validate. Throws ConfigError
// (NotFound, IoError or ParseError).
Config read_config_file(const std::filesystem::path& path);
// The reasons a configuration cannot be run, in rule order; logs the
// deprecated-key, no-main-stream and storage-credential events. Throws
// ConfigError (ValidationError).
void validate_config(const Config& config);
// read_config_file, then validate_config.
Config load_config(const std::filesystem::path& path);
// Creates video_dir, then spool_dir, with their parents; throws ConfigError (IoError).
void ensure_storage_dirs(const Config& config);

// `rtsp_url_sub` when the key is present (even empty), else `rtsp_url`; an
// empty URL counts as none. The view refers into `camera`.
std::optional<std::string_view> sub_stream_url(const CameraConfig& camera);
// `rtsp_url_main` when present and not empty.
std::optional<std::string_view> main_stream_url(const CameraConfig& camera);

// The longest camera id whose longest file name (a spool segment's partial
// name, "segment_<id>_YYYYmmddTHHMMSS.mp4.pending.partial", 44 bytes besides
// the id) fits the 255 bytes of a file name.
inline constexpr std::size_t kMaxCameraIdBytes = 255 - 44;

// Camera ids become folder and file names and header values: the reason `id`
// cannot be used as one ("camera id '{id}' cannot be used as a folder name",
// or "... is too long for a file name ..."), or none.
std::optional<std::string> camera_id_problem(std::string_view id);
// Every camera's id fault (camera_id_problem, then a repeated id), in
// configuration order.
std::vector<std::string> camera_id_faults(const Config& config);

// ---- Saving ------------------------------------------------------------------

// The TOML text of `config`, keys in declared order; throws Error when a text
// or a path is not valid UTF-8.
std::string render_config_toml(const Config& config);
// Replaces the file atomically with the rendered text (a new file gets mode
// 0600, a new folder 0700; a rewritten file keeps its owner, group and owner
// and group bits, and others lose every access). Throws Error with
// the underlying I/O or writer error's own text.
void save_config(const std::filesystem::path& path, const Config& config);

// Held around a read-modify-write of the configuration (the camera commands,
// discover-cameras --add): an advisory lock on ".<name>.lock" beside the file
// (mode 0600, the file's owner), so parallel edits take turns instead of
// losing each other's cameras. Throws Error when the lock cannot be had
// within `wait`; takes none when the file's folder does not exist.
class ConfigEditLock {
 public:
  explicit ConfigEditLock(const std::filesystem::path& config_path,
                          std::chrono::milliseconds wait = std::chrono::seconds(5));

 private:
  platform::FileLock lock_;
};

}  // namespace ombrix
