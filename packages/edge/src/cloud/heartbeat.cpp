/*
 * Builds the agent's heartbeat report from the configuration and the shared health state, turns it
 * into JSON, posts it to the cloud's ingest endpoint and keeps a pretty-printed copy in the spool
 * folder. build_heartbeat_payload copies what it needs while holding the health read lock, then
 * fills one camera entry per configured camera, in configured order, and appends conditions.
 * run_heartbeat drives the cycle. It first waits for the health monitor's first measurement or for
 * a time limit. It then builds the report, sends it only when device id, token and base URL are
 * all non-empty, and always writes the snapshot. Its sleeps are short steps, so a cleared
 * `running` flag ends it within one step.
 */
#include "cloud/heartbeat.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/timefmt.hpp"
#include "cloud/uploader.hpp"
#include "evidence/spool.hpp"
#include "ombrix/version.hpp"

namespace ombrix {

namespace {

constexpr std::string_view kTarget = "ombrix::heartbeat";

using Json = nlohmann::ordered_json;

// ordered_json keeps keys in insertion order, so the JSON key order is exactly the assignment
// order below. Absent optionals become explicit nulls rather than missing keys.
Json to_json(const HeartbeatPayload& p) {
  Json j = Json::object();
  j["device_id"] = p.device_id;
  j["agent_version"] = p.agent_version;
  j["uptime_s"] = p.uptime_s;
  j["clock_offset_ms"] = p.clock_offset_ms;
  // JSON has no NaN or infinity, so a non-finite percentage is written as null explicitly.
  j["disk_free_pct"] = std::isfinite(p.disk_free_pct) ? Json(p.disk_free_pct) : Json(nullptr);
  j["spool_pending"] = p.spool_pending;
  j["spool_oldest_age_s"] = p.spool_oldest_age_s;
  Json cameras = Json::array();
  for (const auto& c : p.cameras) {
    Json cj = Json::object();
    cj["id"] = c.id;
    cj["state"] = c.state;
    cj["last_segment_age_s"] = c.last_segment_age_s;
    cj["segments_today"] = c.segments_today;
    cj["gaps_today"] = c.gaps_today;
    cameras.push_back(std::move(cj));
  }
  j["cameras"] = std::move(cameras);
  j["pos_last_export"] = p.pos_last_export ? Json(*p.pos_last_export) : Json(nullptr);
  j["errors_24h"] = p.errors_24h;
  Json conditions = Json::array();
  for (const auto& c : p.conditions) {
    Json cj = Json::object();
    cj["kind"] = c.kind;
    cj["camera_id"] = c.camera_id ? Json(*c.camera_id) : Json(nullptr);
    cj["onset"] = c.onset;
    cj["severity"] = c.severity;
    conditions.push_back(std::move(cj));
  }
  j["conditions"] = std::move(conditions);
  return j;
}

}  // namespace

std::string condition_severity(std::string_view kind) {
  return kind == "camera_offline" || kind == "video_disk_full" || kind == "spool_backlog" ? "critical"
                                                                                          : "warning";
}

HeartbeatPayload build_heartbeat_payload(const Config& config, const SharedHealth& health,
                                         runtime::Clock::time_point start, runtime::Clock::time_point now,
                                         std::chrono::system_clock::time_point wall_now) {
  // Both vectors run parallel to config.cameras, so index i in the second loop refers to
  // config.cameras[i].
  struct Copied {
    std::vector<std::optional<CameraStatus>> statuses;
    std::vector<std::optional<std::string>> offline_onsets;
    std::vector<std::pair<std::string, std::string>> conditions;
  };
  HeartbeatPayload p;
  Copied c;
  // Copy under the read lock; all formatting happens after its release.
  health->read([&](const HealthState& h) {
    c.statuses.reserve(config.cameras.size());
    c.offline_onsets.reserve(config.cameras.size());
    for (const auto& cam : config.cameras) {
      auto it = h.cameras.find(cam.id);
      // A configured camera that the health state has not reported yet gets nullopt and is treated
      // as offline further down.
      c.statuses.push_back(it == h.cameras.end() ? std::nullopt : std::optional<CameraStatus>(it->second));
      // An offline camera's onset is stored in the conditions map under the key
      // "camera_offline:<id>".
      auto onset = h.conditions.find("camera_offline:" + cam.id);
      c.offline_onsets.push_back(onset == h.conditions.end() ? std::nullopt
                                                             : std::optional<std::string>(onset->second));
    }
    // Every entry of the conditions map is copied as a (key, onset) pair and reported later
    // without a camera id.
    c.conditions.assign(h.conditions.begin(), h.conditions.end());
    p.clock_offset_ms = h.clock_offset_ms;
    p.disk_free_pct = h.disk_free_pct;
    p.spool_pending = h.spool_pending;
    p.spool_oldest_age_s = h.spool_oldest_age_s;
    p.errors_24h = h.errors_24h;
    p.pos_last_export = h.pos_last_export;
  });

  // An unenrolled device reports an empty device_id.
  p.device_id = config.device_id.value_or("");
  p.agent_version = std::string(kVersion);
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
  // A negative difference is clamped to 0. For example, start at 10.0 s and now at 95.7 s give 85,
  // because duration_cast truncates.
  p.uptime_s = up > 0 ? static_cast<std::uint64_t>(up) : 0;
  std::optional<std::string> now_text;
  for (std::size_t i = 0; i < config.cameras.size(); ++i) {
    const auto& id = config.cameras[i].id;
    // Defaults for a camera without status: offline, with the largest uint64 as segment age and
    // zero counts.
    HeartbeatCamera cam{id, "offline", std::numeric_limits<std::uint64_t>::max(), 0, 0};
    if (const auto& s = c.statuses[i]) {
      cam.state = s->state;
      cam.last_segment_age_s = segment_age_now(*s, now);  // read now: a stuck stream ages
      cam.segments_today = s->segments_today;
      cam.gaps_today = s->gaps_today;
    }
    // Any camera whose state is "offline", reported or defaulted, gets a critical camera_offline
    // condition. If no onset was recorded, the current wall time is used; it is formatted at most
    // once per call and shared by all such cameras.
    if (cam.state == "offline") {
      std::string onset;
      if (c.offline_onsets[i]) {
        onset = *c.offline_onsets[i];
      } else {
        if (!now_text) now_text = timefmt::rfc3339(wall_now);
        onset = *now_text;
      }
      p.conditions.push_back({"camera_offline", id, std::move(onset), "critical"});
    }
    p.cameras.push_back(std::move(cam));
  }
  for (auto& [kind, onset] : c.conditions) {
    // Severity comes from the map key, so only the kinds listed in condition_severity are
    // critical.
    std::string severity = condition_severity(kind);
    p.conditions.push_back({kind, std::nullopt, std::move(onset), std::move(severity)});
  }
  return p;
}

std::string heartbeat_compact_json(const HeartbeatPayload& payload) {
  // -1 means compact output. The replace handler substitutes U+FFFD for invalid UTF-8 instead of
  // throwing.
  return to_json(payload).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string heartbeat_pretty_json(const HeartbeatPayload& payload) {
  // Two-space indent; dump adds no trailing newline.
  return to_json(payload).dump(2, ' ', false, Json::error_handler_t::replace);
}

boost::asio::awaitable<void> post_heartbeat(HttpClient client, std::string base_url, std::string device_id,
                                            std::string device_token, HeartbeatPayload payload,
                                            std::chrono::milliseconds timeout) {
  HttpRequest req;
  req.method = HttpMethod::Post;
  req.url = ingest_url(base_url, "/ingest/heartbeat");
  req.headers = {{"X-Device-Id", device_id},
                 {"Authorization", "Bearer " + device_token},
                 {"Content-Type", "application/json"}};
  req.body = heartbeat_compact_json(payload);
  req.timeout = timeout;
  // Stop at the head whatever the status; redirects are never followed (the
  // token must not travel to another host), so a 3xx is a rejection.
  req.read_body_on_2xx = false;
  req.end_at_2xx_head = true;
  req.read_body_otherwise = false;
  req.max_redirects = 0;
  // Nothing is returned: a transport failure, a non-2xx status or a 3xx is only logged as a
  // warning, and the next cycle sends a fresh report.
  HttpResult r = co_await async_perform(std::move(client), std::move(req));
  if (!r.ok()) {
    log::warn(kTarget, "Failed to send heartbeat to cloud", {{"error", r.error().text}});
  } else if (r.response().is_success()) {
    log::debug(kTarget, "Heartbeat sent to cloud");
  } else {
    log::warn(kTarget, "Cloud rejected heartbeat", {{"status", http_status_text(r.response().status)}});
  }
}

// A serialisation exception is caught and logged at debug level, so the heartbeat task carries on
// without a snapshot for this cycle.
void write_heartbeat_snapshot(const std::filesystem::path& spool_dir, const HeartbeatPayload& payload) {
  std::string text;
  try {
    text = heartbeat_pretty_json(payload);
  } catch (const std::exception& e) {
    log::debug(kTarget, "Could not serialise heartbeat", {{"error", e.what()}});
    return;
  }
  // Temporary name, then rename: a reader never sees half a document.
  if (auto failed = write_spool_file(spool_dir, heartbeat_snapshot_name, text, SpoolPlacement::Replace)) {
    log::debug(kTarget, "Could not persist local heartbeat snapshot", {{"error", *failed}});
  }
}

boost::asio::awaitable<void> run_heartbeat(SharedConfig config, SharedHealth health,
                                           std::shared_ptr<std::atomic<bool>> running, HeartbeatTimings timings) {
  // Uptime in every report is measured from this moment, the start of the task, not from process
  // start.
  const auto start = runtime::Clock::now();
  HttpClient client;
  const auto figures_by = start + timings.figures_limit;
  // The wait ends on whichever comes first: the flag is cleared, the deadline passes, or
  // `measured` turns true. With the default timings this polls every 100 ms for at most 60 s.
  while (running->load() && runtime::Clock::now() < figures_by &&
         !health->read([](const HealthState& h) { return h.measured; })) {
    co_await runtime::sleep_for(timings.figures_poll);
  }
  for (;;) {
    if (!running->load()) co_return;
    // Uses the default clocks, so each cycle stamps the real current time.
    HeartbeatPayload payload = build_heartbeat_payload(*config, health, start);
    log::info(kTarget, "Heartbeat generated",
              {{"device_id", payload.device_id}, {"uptime_s", payload.uptime_s},
               {"conditions", payload.conditions.size()}});
    std::string device_id = config->device_id.value_or("");
    std::string token = config->device_token.value_or("");
    // The enrollment check also covers an empty cloud base URL.
    std::string base = ingest_url(config->cloud_url, "");
    if (device_id.empty() || token.empty() || base.empty()) {
      log::warn(kTarget, "Device not enrolled; heartbeat retained locally only");
    } else {
      co_await post_heartbeat(client, std::move(base), std::move(device_id), std::move(token), payload,
                              timings.send_timeout);
    }
    // Written after the send attempt, whether or not the device is enrolled or the post succeeded.
    write_heartbeat_snapshot(config->storage.spool_dir, payload);
    // `running` is checked before each short sleep, so a shutdown waits at most one `sleep`. The
    // defaults give 60 one-second steps between cycles.
    for (int i = 0; i < timings.sleeps; ++i) {
      if (!running->load()) co_return;
      co_await runtime::sleep_for(timings.sleep);
    }
  }
}

}  // namespace ombrix
