/*
 * Keeps the per-camera and condition entries of the shared health record. Segment ages are stored
 * with a back-dated monotonic start, so later reads keep ageing. video_disk_full is recomputed by
 * one rule from the count of stopped recorders and the measured free share.
 */
#include "base/health_state.hpp"

#include "base/timefmt.hpp"

namespace ombrix {

HealthState new_health_state() { return HealthState{}; }

void note_segment_age(CameraStatus& status, std::chrono::nanoseconds age, std::chrono::steady_clock::time_point at) {
  if (age < std::chrono::nanoseconds::zero()) age = std::chrono::nanoseconds::zero();
  status.last_segment_age_s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count());
  // Back-dating the start lets segment_age_now keep counting: an age of 3 s announced at t gives a
  // start of t−3 s, which reads as 13 at t+10 s.
  status.last_segment_start = at - std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
}

std::uint64_t segment_age_now(const CameraStatus& status, std::chrono::steady_clock::time_point now) {
  if (!status.last_segment_start) return status.last_segment_age_s;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *status.last_segment_start).count();
  return age > 0 ? static_cast<std::uint64_t>(age) : 0;
}

CameraStatus& camera_status_entry(std::unordered_map<std::string, CameraStatus>& cameras,
                                  std::string camera_id) {
  return cameras.try_emplace(std::move(camera_id)).first->second;
}

void set_condition(std::unordered_map<std::string, std::string>& conditions, const std::string& kind,
                   bool active, std::chrono::system_clock::time_point now) {
  if (!active) {
    conditions.erase(kind);
    return;
  }
  // try_emplace leaves an existing onset untouched, so a repeated activation keeps the first time.
  conditions.try_emplace(kind, timefmt::rfc3339(now));
}

void set_video_disk_full(HealthState& health, bool active) {
  auto& stopped = health.recorders_stopped_for_space;
  if (active) {
    ++stopped;
  } else if (stopped > 0) {
    --stopped;
  }
  update_video_disk_full(health);
}

void update_video_disk_full(HealthState& health, std::chrono::system_clock::time_point now) {
  set_condition(health.conditions, "video_disk_full",
                health.recorders_stopped_for_space > 0 || health.disk_free_pct < kDiskFullPct, now);
}

}  // namespace ombrix
