#pragma once
// Runs recorders on a real runtime: a temporary video folder, a captured log,
// a shared health record and a collector of every announced segment.
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "recording/recorder.hpp"
#include "runtime/queue.hpp"
#include "support/runtime_fixture.hpp"
#include "support/tempdir.hpp"
#include "support/wait.hpp"

namespace ombrix::testing {

struct Announced {
  mutable std::mutex mutex;
  std::vector<FinishedSegment> segments;
  bool closed = false;

  std::vector<FinishedSegment> get() const {
    std::lock_guard lock(mutex);
    return segments;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex);
    return segments.size();
  }
  bool is_closed() const {
    std::lock_guard lock(mutex);
    return closed;
  }
};

boost::asio::awaitable<void> collect_segments(runtime::Receiver<FinishedSegment> rx, std::shared_ptr<Announced> out);

// Short periods so that a test sees several cycles in a few seconds.
RecorderTimings fast_timings();

class RecorderTest : public RuntimeTest {
 protected:
  RecorderTest();
  ~RecorderTest() override;

  // A recorder of camera "cam1" whose announcements go to `announced`.
  Recorder make_recorder(StreamKind stream, const std::string& url, std::uint32_t segment_seconds = 2,
                         std::size_t capacity = 64);
  // Starts the recorder's task and returns its running flag.
  std::shared_ptr<std::atomic<bool>> start(Recorder rec);

  // Puts `dir` first on PATH (the fake ffmpeg) or replaces PATH entirely.
  void prepend_path(const std::string& dir);
  void set_path(const std::string& value);

  std::vector<log::Event> events(std::string_view message) const { return capture_.find(message); }
  std::vector<log::Event> all_events() const { return capture_.events(); }
  // The recorders' own lines with their fields (not ffmpeg's), for failure messages.
  std::string transcript() const;
  CameraStatus status() const;
  bool disk_full() const;

  TempDir dir_;
  SharedHealth health_ = make_shared_health();
  std::shared_ptr<Announced> announced_ = std::make_shared<Announced>();

 private:
  log::ScopedCapture capture_;
  std::optional<std::string> old_path_;
};

}  // namespace ombrix::testing
