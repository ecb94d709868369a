#pragma once
// The heartbeat: once a minute a report of the agent's health, sent to the
// cloud when the device is enrolled and always kept as heartbeat-last.json in
// the spool folder.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/health_state.hpp"
#include "cloud/http.hpp"
#include "config/config.hpp"
#include "runtime/clock.hpp"

namespace ombrix {

struct HeartbeatCamera {
  std::string id;
  std::string state;
  std::uint64_t last_segment_age_s = 0;
  std::uint64_t segments_today = 0;
  std::uint64_t gaps_today = 0;
};

struct HealthCondition {
  std::string kind;
  std::optional<std::string> camera_id;
  std::string onset;
  std::string severity;
};

// Fields in the order of the JSON keys.
struct HeartbeatPayload {
  std::string device_id;
  std::string agent_version;
  std::uint64_t uptime_s = 0;
  std::int64_t clock_offset_ms = 0;
  double disk_free_pct = 0.0;  // null in JSON when not finite
  std::uint64_t spool_pending = 0;
  std::uint64_t spool_oldest_age_s = 0;
  std::vector<HeartbeatCamera> cameras;
  std::optional<std::string> pos_last_export;
  std::uint64_t errors_24h = 0;
  std::vector<HealthCondition> conditions;
};

// "critical" for camera_offline, video_disk_full and spool_backlog, else "warning".
std::string condition_severity(std::string_view kind);

// Holds the read lock only while copying. `now` and `wall_now` stand for the
// clocks (tests inject them).
HeartbeatPayload build_heartbeat_payload(const Config& config, const SharedHealth& health,
                                         runtime::Clock::time_point start,
                                         runtime::Clock::time_point now = runtime::Clock::now(),
                                         std::chrono::system_clock::time_point wall_now =
                                             std::chrono::system_clock::now());

// The sent form (compact) and the snapshot form (two-space indent, no final
// line end).
std::string heartbeat_compact_json(const HeartbeatPayload& payload);
std::string heartbeat_pretty_json(const HeartbeatPayload& payload);

// POSTs the payload to <base_url>/ingest/heartbeat and logs the outcome.
boost::asio::awaitable<void> post_heartbeat(HttpClient client, std::string base_url, std::string device_id,
                                            std::string device_token, HeartbeatPayload payload,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Replaces spool_dir/heartbeat-last.json as a whole; failures are only logged.
void write_heartbeat_snapshot(const std::filesystem::path& spool_dir, const HeartbeatPayload& payload);

struct HeartbeatTimings {
  runtime::Clock::duration sleep = std::chrono::seconds(1);  // one of the waits between cycles
  int sleeps = 60;
  std::chrono::milliseconds send_timeout{10'000};
  // The first cycle waits for the health monitor's first figures (a large
  // spool's first listing takes a while), looking every `figures_poll`, at
  // most `figures_limit`: a report of 0 pending for a full spool is false.
  std::chrono::milliseconds figures_poll{100};
  std::chrono::milliseconds figures_limit{60'000};
};

// The heartbeat task: a cycle once the health monitor has measured (or its
// wait is over), then one after every 60 one-second sleeps; ends by itself
// once `running` is found clear.
boost::asio::awaitable<void> run_heartbeat(SharedConfig config, SharedHealth health,
                                           std::shared_ptr<std::atomic<bool>> running,
                                           HeartbeatTimings timings = {});

}  // namespace ombrix
