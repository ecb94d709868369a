#pragma once
// The structured log facade. Every event is dropped until a sink is installed
// (only `run` installs the real writer); tests install a CaptureSink.
#include <chrono>
#include <concepts>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace ombrix::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);  // "TRACE" … "ERROR"

// One named field; the value is kept in display form (numbers as decimals,
// texts unquoted: the writer quotes and escapes where needed).
struct Field {
  std::string name;
  std::string value;

  Field(std::string n, std::string_view v) : name(std::move(n)), value(v) {}
  Field(std::string n, const std::string& v) : name(std::move(n)), value(v) {}
  Field(std::string n, const char* v) : name(std::move(n)), value(v) {}
  Field(std::string n, bool v) : name(std::move(n)), value(v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Field(std::string n, T v) : name(std::move(n)), value(fmt::format("{}", v)) {}
  template <std::floating_point T>
  Field(std::string n, T v) : name(std::move(n)), value(fmt::format("{}", v)) {}
};

using Fields = std::vector<Field>;

struct Event {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string target;
  std::string message;
  Fields fields;

  // The value of field `name`, or nullptr.
  const std::string* field(std::string_view name) const;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Event& event) = 0;
};

// Installs `sink` process-wide (nullptr: silent again); returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();

void event(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Trace, target, message, std::move(fields));
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Debug, target, message, std::move(fields));
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Info, target, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Warn, target, message, std::move(fields));
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Error, target, message, std::move(fields));
}

// Keeps every event, at every level, for tests to inspect.
class CaptureSink : public Sink {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  void write(const Event& event) override;
  std::vector<Event> events() const;
  // Events whose message equals `message`.
  std::vector<Event> find(std::string_view message) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Installs a CaptureSink for the lifetime of the object (tests).
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }
  std::vector<Event> events() const { return sink_->events(); }
  std::vector<Event> find(std::string_view message) const { return sink_->find(message); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace ombrix::log
