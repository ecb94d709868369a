/*
 * Routes log events to one process-wide sink held under a mutex; event() copies the shared pointer
 * out first, so a sink swapped meanwhile stays alive until its write returns. CaptureSink stores
 * copies of events behind its own mutex, and ScopedCapture installs one and restores the previous
 * sink when destroyed.
 */
#include "log.hpp"


namespace ombrix::log {

namespace {
std::mutex g_sink_mutex;
std::shared_ptr<Sink> g_sink;
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "?";
}

const std::string* Event::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_sink_mutex);
  // After the swap the parameter holds the old sink, which is what the caller gets back.
  std::swap(g_sink, sink);
  return sink;
}

std::shared_ptr<Sink> current_sink() {
  std::lock_guard lock(g_sink_mutex);
  return g_sink;
}

void event(Level level, std::string_view target, std::string_view message, Fields fields) {
  auto sink = current_sink();
  // With no sink, or one that declines the level and target, no Event is built and the clock is
  // not read.
  if (!sink || !sink->enabled(level, target)) return;
  sink->write(Event{std::chrono::system_clock::now(), level, std::string(target),
                    std::string(message), std::move(fields)});
}

void CaptureSink::write(const Event& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

std::vector<Event> CaptureSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Event> CaptureSink::find(std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()), previous_(set_sink(sink_)) {}
ScopedCapture::~ScopedCapture() { set_sink(previous_); }

}  // namespace ombrix::log
