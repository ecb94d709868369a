/*
 * Sets up recorder tests. make_recorder connects a recorder of camera cam1 to a queue, and a
 * collector task drains that queue into the shared announced_ record. start() spawns the
 * recorder's task on the fixture's runtime. PATH is saved at construction and restored at
 * destruction, so prepend_path and set_path can point the recorder at a fake ffmpeg for a single
 * test. The remaining helpers read the shared health record and the captured log.
 */
#include "support/recorder_fixture.hpp"

namespace ombrix::testing {

boost::asio::awaitable<void> collect_segments(runtime::Receiver<FinishedSegment> rx, std::shared_ptr<Announced> out) {
  for (;;) {
    auto seg = co_await rx.recv();
    // The lock is taken before the check, so closed is set under the same lock that Announced's
    // getters use.
    std::lock_guard lock(out->mutex);
    // An empty result is taken as the end of the queue, and the collector stops.
    if (!seg) {
      out->closed = true;
      co_return;
    }
    out->segments.push_back(std::move(*seg));
  }
}

RecorderTimings fast_timings() {
  using std::chrono::milliseconds;
  RecorderTimings t;
  t.watch = milliseconds(100);
  t.pause = milliseconds(500);
  t.space_check = milliseconds(300);
  t.stop_grace = milliseconds(500);
  t.stop_poll = milliseconds(20);
  t.stderr_drain = milliseconds(300);
  return t;
}

RecorderTest::RecorderTest() {
  // With PATH unset, old_path_ stays empty and the destructor leaves PATH as the test set it.
  if (const char* p = std::getenv("PATH")) old_path_ = p;
}

RecorderTest::~RecorderTest() {
  if (old_path_) {
    ::setenv("PATH", old_path_->c_str(), 1);
  }
}

Recorder RecorderTest::make_recorder(StreamKind stream, const std::string& url, std::uint32_t segment_seconds,
                                     std::size_t capacity) {
  auto [tx, rx] = runtime::make_queue<FinishedSegment>(workers(), capacity);
  Recorder rec = new_recorder("cam1", stream, url, dir_.path(), segment_seconds, 0.0, health_, std::move(tx));
  // Replaced after creation, so tests see cycles in milliseconds.
  rec.timings = fast_timings();
  spawn("collector", collect_segments(std::move(rx), announced_));
  return rec;
}

std::shared_ptr<std::atomic<bool>> RecorderTest::start(Recorder rec) {
  // Copied before rec is moved into the task, so the caller can still watch the flag.
  auto flag = rec.running;
  spawn("recorder", sub_recorder_task(std::move(rec)));
  return flag;
}

void RecorderTest::prepend_path(const std::string& dir) {
  // Falls back to /usr/bin:/bin when PATH was unset at construction.
  set_path(dir + ":" + old_path_.value_or("/usr/bin:/bin"));
}

void RecorderTest::set_path(const std::string& value) { ::setenv("PATH", value.c_str(), 1); }

CameraStatus RecorderTest::status() const {
  return health_->read([](const HealthState& h) {
    auto it = h.cameras.find("cam1");
    // A camera that is not yet in the health record reads as a default CameraStatus.
    return it == h.cameras.end() ? CameraStatus{} : it->second;
  });
}

std::string RecorderTest::transcript() const {
  std::string out;
  for (const auto& e : capture_.events()) {
    // Lines carrying ffmpeg's own output are left out.
    if (e.message.starts_with("ffmpeg: ") || e.message.starts_with("ffmpeg (repeating")) continue;
    out += e.message;
    for (const auto& f : e.fields) out += " " + f.name + "=" + f.value;
    out += "\n";
  }
  return out;
}

bool RecorderTest::disk_full() const {
  return health_->read([](const HealthState& h) { return h.conditions.contains("video_disk_full"); });
}

}  // namespace ombrix::testing
