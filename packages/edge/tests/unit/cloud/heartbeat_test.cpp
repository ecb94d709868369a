/*
 * Checks the heartbeat payload built from a Config and a shared HealthCell, along with its compact
 * and pretty JSON forms. Each test fills a HealthState, wraps it in a HealthCell and calls
 * build_heartbeat_payload with the task's start, the current monotonic time and a wall-clock time.
 * The payload is then compared field by field or as exact text. The cases cover configured cameras
 * with no recorded state, stored conditions, non-finite disk figures, segment ages read against
 * the monotonic clock, the order of conditions and bytes that are not valid UTF-8.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "cloud/heartbeat.hpp"

namespace ombrix {
namespace {

using namespace std::chrono;

// Wall-clock "now" for most builds. A condition created at build time takes this formatted value
// as its onset, which is why those onsets end in .500 with a +00:00 offset.
const system_clock::time_point kWall = sys_days{2026y / 12 / 15} + 7h + 10min + 37s + 500ms;
// Monotonic start of the heartbeat task at the clock's zero; uptime and segment ages are measured
// from here.
const runtime::Clock::time_point kStart{};

// Config with a device id and two cameras, front then till; the payload lists cameras and their
// synthesized offline conditions in this order.
Config two_cameras() {
  Config c;
  c.device_id = "dev-1";
  for (const char* id : {"front", "till"}) {
    CameraConfig cam;
    cam.id = id;
    c.cameras.push_back(cam);
  }
  return c;
}

// Wraps the state in a fresh HealthCell and builds at kStart plus up. The default 42.9 s shows as
// uptime_s 42, so seconds are truncated, not rounded.
HeartbeatPayload build(const Config& config, HealthState state, runtime::Clock::duration up = 42s + 900ms) {
  auto health = std::make_shared<HealthCell>(std::move(state));
  return build_heartbeat_payload(config, health, kStart, kStart + up, kWall);
}

TEST(Heartbeat, FreshStateReportsEveryConfiguredCameraOffline) {
  // A fresh state has no entry for either camera. Each is therefore reported offline with
  // last_segment_age_s at the largest 64-bit unsigned value, and each gets a critical
  // camera_offline condition whose onset is kWall.
  const HeartbeatPayload p = build(two_cameras(), new_health_state());
  EXPECT_EQ(heartbeat_compact_json(p),
            R"({"device_id":"dev-1","agent_version":"0.2.0","uptime_s":42,"clock_offset_ms":0,)"
            R"("disk_free_pct":100.0,"spool_pending":0,"spool_oldest_age_s":0,"cameras":[)"
            R"({"id":"front","state":"offline","last_segment_age_s":18446744073709551615,"segments_today":0,"gaps_today":0},)"
            R"({"id":"till","state":"offline","last_segment_age_s":18446744073709551615,"segments_today":0,"gaps_today":0}],)"
            R"("pos_last_export":null,"errors_24h":0,"conditions":[)"
            R"({"kind":"camera_offline","camera_id":"front","onset":"2026-12-15T07:10:37.500+00:00","severity":"critical"},)"
            R"({"kind":"camera_offline","camera_id":"till","onset":"2026-12-15T07:10:37.500+00:00","severity":"critical"}]})");
  // Same payload with two-space indentation; key order matches the compact form.
  EXPECT_EQ(heartbeat_pretty_json(p), R"({
  "device_id": "dev-1",
  "agent_version": "0.2.0",
  "uptime_s": 42,
  "clock_offset_ms": 0,
  "disk_free_pct": 100.0,
  "spool_pending": 0,
  "spool_oldest_age_s": 0,
  "cameras": [
    {
      "id": "front",
      "state": "offline",
      "last_segment_age_s": 18446744073709551615,
      "segments_today": 0,
      "gaps_today": 0
    },
    {
      "id": "till",
      "state": "offline",
      "last_segment_age_s": 18446744073709551615,
      "segments_today": 0,
      "gaps_today": 0
    }
  ],
  "pos_last_export": null,
  "errors_24h": 0,
  "conditions": [
    {
      "kind": "camera_offline",
      "camera_id": "front",
      "onset": "2026-12-15T07:10:37.500+00:00",
      "severity": "critical"
    },
    {
      "kind": "camera_offline",
      "camera_id": "till",
      "onset": "2026-12-15T07:10:37.500+00:00",
      "severity": "critical"
    }
  ]
})");
}

TEST(Heartbeat, RecordingAndUnsetStatesWithALowDiskAndNoCamerasOrNaN) {
  Config config = two_cameras();
  // An absent device id is written as an empty string, not null.
  config.device_id.reset();
  HealthState h = new_health_state();
  CameraStatus& front = h.cameras["front"];
  front.state = "recording";
  front.last_segment_age_s = 12;
  front.segments_today = 7;
  front.gaps_today = 1;
  h.cameras["till"] = CameraStatus{};          // touched, no state yet: no offline condition
  h.cameras["gone"].state = "offline";         // no longer configured: not reported
  // A stored condition not tied to a camera comes out with camera_id null; this kind is reported
  // as a warning.
  h.conditions["video_disk_low"] = "2026-12-15T06:00:00+00:00";
  h.disk_free_pct = 42.5;
  h.spool_pending = 3;
  h.spool_oldest_age_s = 95;
  const HeartbeatPayload p = build(config, h, 3599s);
  EXPECT_EQ(heartbeat_pretty_json(p), R"({
  "device_id": "",
  "agent_version": "0.2.0",
  "uptime_s": 3599,
  "clock_offset_ms": 0,
  "disk_free_pct": 42.5,
  "spool_pending": 3,
  "spool_oldest_age_s": 95,
  "cameras": [
    {
      "id": "front",
      "state": "recording",
      "last_segment_age_s": 12,
      "segments_today": 7,
      "gaps_today": 1
    },
    {
      "id": "till",
      "state": "",
      "last_segment_age_s": 0,
      "segments_today": 0,
      "gaps_today": 0
    }
  ],
  "pos_last_export": null,
  "errors_24h": 0,
  "conditions": [
    {
      "kind": "video_disk_low",
      "camera_id": null,
      "onset": "2026-12-15T06:00:00+00:00",
      "severity": "warning"
    }
  ]
})");

  // A config without cameras yields empty cameras and conditions arrays.
  Config none;
  // NaN and infinity alike are written as null in both forms, since JSON has no number for them.
  for (double pct : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    HealthState s = new_health_state();
    s.disk_free_pct = pct;
    const HeartbeatPayload q = build(none, s, 0s);
    EXPECT_EQ(heartbeat_compact_json(q),
              R"({"device_id":"","agent_version":"0.2.0","uptime_s":0,"clock_offset_ms":0,"disk_free_pct":null,)"
              R"("spool_pending":0,"spool_oldest_age_s":0,"cameras":[],"pos_last_export":null,"errors_24h":0,)"
              R"("conditions":[]})");
    EXPECT_EQ(heartbeat_pretty_json(q), R"({
  "device_id": "",
  "agent_version": "0.2.0",
  "uptime_s": 0,
  "clock_offset_ms": 0,
  "disk_free_pct": null,
  "spool_pending": 0,
  "spool_oldest_age_s": 0,
  "cameras": [],
  "pos_last_export": null,
  "errors_24h": 0,
  "conditions": []
})");
  }
}

TEST(Heartbeat, TheSegmentAgeIsReadAtEachBeatFromTheLastAnnouncement) {
  // Announced 31.7 s after its start, 10 s after the heartbeat task started;
  // nothing since: each beat reads an older age, whatever the wall clock did.
  HealthState state = new_health_state();
  // camera_status_entry returns a reference into the map, so the writes below land in the state
  // that is then moved into the cell.
  CameraStatus& front = camera_status_entry(state.cameras, "front");
  front.state = "recording";
  // Records an age of 31.7 s as of kStart + 10 s. Later builds add the monotonic time elapsed
  // since then and truncate to whole seconds.
  note_segment_age(front, 31700ms, kStart + 10s);
  auto health = std::make_shared<HealthCell>(std::move(state));
  const Config config = two_cameras();
  struct Beat {
    runtime::Clock::duration up;
    std::uint64_t age;
  };
  // At 10 s the age is 31.7, giving 31; at 10.3 s it is 32.0, giving 32; at 70 s, 91.7 gives 91;
  // at 610 s, 631.7 gives 631. The wall time passed here is an hour earlier and changes nothing.
  for (const Beat& beat : {Beat{10s, 31}, Beat{10s + 300ms, 32}, Beat{70s, 91}, Beat{610s, 631}}) {
    auto p = build_heartbeat_payload(config, health, kStart, kStart + beat.up, kWall - 1h);
    EXPECT_EQ(p.cameras[0].last_segment_age_s, beat.age) << duration_cast<milliseconds>(beat.up).count();
  }
  // A start in the future (a clock behind the stem) counts from its announcement.
  health->write([](HealthState& h) { note_segment_age(h.cameras["front"], -5s, kStart + 20s); });
  // A negative age counts as zero at its announcement: it reads 0 at 20 s, and 42 s later at 62 s
  // it reads 42.
  EXPECT_EQ(build_heartbeat_payload(config, health, kStart, kStart + 20s, kWall).cameras[0].last_segment_age_s, 0u);
  EXPECT_EQ(build_heartbeat_payload(config, health, kStart, kStart + 62s, kWall).cameras[0].last_segment_age_s, 42u);
}

// Synthesized offline entries for configured cameras lead, in config order. The stored
// camera_offline:front onset is reused for front, while till, with no stored entry, takes kWall.
TEST(Heartbeat, OfflineCamerasComeFirstThenTheStateConditionsBySeverity) {
  Config config = two_cameras();
  HealthState h = new_health_state();
  h.cameras["front"].state = "offline";
  h.conditions["camera_offline:front"] = "2026-12-15T05:00:00+00:00";
  h.conditions["video_disk_full"] = "2026-12-15T06:00:00+00:00";
  h.conditions["spool_backlog"] = "2026-12-15T06:30:00+00:00";
  h.conditions["video_disk_low"] = "2026-12-15T06:00:00+00:00";
  const HeartbeatPayload p = build(config, h);
  // Six entries: the two offline ones plus all four stored conditions, including the
  // camera_offline:front key.
  ASSERT_EQ(p.conditions.size(), 6u);
  EXPECT_EQ(p.conditions[0].camera_id, "front");
  EXPECT_EQ(p.conditions[0].onset, "2026-12-15T05:00:00+00:00");  // the stored onset
  EXPECT_EQ(p.conditions[1].camera_id, "till");
  EXPECT_EQ(p.conditions[1].onset, "2026-12-15T07:10:37.500+00:00");
  std::map<std::string, std::string> rest;  // map order is not fixed
  for (std::size_t i = 2; i < p.conditions.size(); ++i) {
    EXPECT_EQ(p.conditions[i].camera_id, std::nullopt);
    // The stored entries are compared as a kind-to-severity map, so their order among themselves
    // is not checked. The stored camera_offline:front key is itself reported as a warning with no
    // camera id.
    rest[p.conditions[i].kind] = p.conditions[i].severity;
  }
  EXPECT_EQ(rest, (std::map<std::string, std::string>{{"camera_offline:front", "warning"},
                                                      {"spool_backlog", "critical"},
                                                      {"video_disk_full", "critical"},
                                                      {"video_disk_low", "warning"}}));
}

// A 0xFF byte in the device id must not make serialization throw; the search below finds the
// three-byte replacement where it stood.
TEST(Heartbeat, InvalidUtf8NeverThrows) {
  Config config;
  config.device_id = std::string("d\xFF");
  const HeartbeatPayload p = build(config, new_health_state());
  EXPECT_NE(heartbeat_compact_json(p).find("\"device_id\":\"d\xEF\xBF\xBD\""), std::string::npos);
}

}  // namespace
}  // namespace ombrix
