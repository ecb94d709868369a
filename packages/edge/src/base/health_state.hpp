#pragma once
// The agent's live health record, shared among the tasks of `run`: the
// recorders, the evidence and cloud tasks write it, the heartbeat and `status`
// read it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

namespace ombrix {

struct CameraStatus {
  std::string state;  // "", "offline", "degraded" or "recording"
  // Of the newest announced sub-stream segment: its age when announced, and
  // its start on the monotonic clock, from which the age is read while no
  // newer one comes (a stream that stops closing segments ages).
  std::uint64_t last_segment_age_s = 0;
  std::optional<std::chrono::steady_clock::time_point> last_segment_start;
  std::uint64_t segments_today = 0;
  std::uint64_t gaps_today = 0;
  bool main_up = false;
  bool sub_up = false;
};

struct HealthState {
  std::optional<std::string> pos_last_export;
  std::unordered_map<std::string, CameraStatus> cameras;
  std::unordered_map<std::string, std::string> conditions;  // kind -> onset (RFC 3339)
  std::int64_t clock_offset_ms = 0;
  double disk_free_pct = 100.0;
  std::uint64_t spool_pending = 0;
  std::uint64_t spool_oldest_age_s = 0;
  std::uint64_t errors_24h = 0;
  // Stream recorders stopped because their free-space limit was reached; kept
  // by set_video_disk_full so the monitor's cycle does not clear the condition
  // under them.
  std::uint64_t recorders_stopped_for_space = 0;
  // The health monitor has stored its first figures (free share and spool).
  bool measured = false;
};

HealthState new_health_state();

// Records a sub-stream segment announced at `at` (monotonic) whose age then
// was `age` (from its start to the announcement; 0 for one in the future).
void note_segment_age(CameraStatus& status, std::chrono::nanoseconds age, std::chrono::steady_clock::time_point at);

// The age of the newest announced sub-stream segment as of `now`, in whole
// seconds: from its start, so it grows while the stream announces nothing.
std::uint64_t segment_age_now(const CameraStatus& status, std::chrono::steady_clock::time_point now);

// The camera's entry, inserted all-zero on first touch.
CameraStatus& camera_status_entry(std::unordered_map<std::string, CameraStatus>& cameras,
                                  std::string camera_id);

// Sets (keeping the first onset) or clears a condition kind.
void set_condition(std::unordered_map<std::string, std::string>& conditions, const std::string& kind,
                   bool active, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A recorder stopping (true) or resuming (false) for space. video_disk_full is
// active while any recorder is stopped or the last measured free share is
// below 5 %.
void set_video_disk_full(HealthState& health, bool active);

// Sets or clears video_disk_full from the recorders stopped for space and the
// last measured free share: the one rule both writers follow.
void update_video_disk_full(HealthState& health,
                            std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

inline constexpr double kDiskFullPct = 5.0;

namespace detail {
template <typename T>
struct is_awaitable : std::false_type {};
template <typename T, typename E>
struct is_awaitable<boost::asio::awaitable<T, E>> : std::true_type {};
}  // namespace detail

// HealthState behind a reader-writer lock. The lock is only ever taken inside
// a plain callable, so it can never be held across a suspension point.
class HealthCell {
 public:
  explicit HealthCell(HealthState state = new_health_state()) : state_(std::move(state)) {}

  template <typename F>
  auto read(F&& fn) const {
    static_assert(!detail::is_awaitable<std::invoke_result_t<F, const HealthState&>>::value,
                  "never hold the health lock across a co_await");
    std::shared_lock lock(mutex_);
    return fn(static_cast<const HealthState&>(state_));
  }

  template <typename F>
  auto write(F&& fn) {
    static_assert(!detail::is_awaitable<std::invoke_result_t<F, HealthState&>>::value,
                  "never hold the health lock across a co_await");
    std::unique_lock lock(mutex_);
    return fn(state_);
  }

 private:
  mutable std::shared_mutex mutex_;
  HealthState state_;
};

using SharedHealth = std::shared_ptr<HealthCell>;

inline SharedHealth make_shared_health() { return std::make_shared<HealthCell>(); }

}  // namespace ombrix
