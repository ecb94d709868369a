#pragma once
// The configuration records. Field order is the declared key order, which is
// also the order in which the file is written back.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace ombrix
