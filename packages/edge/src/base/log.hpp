#pragma once
// The structured log facade. Every event is dropped until a sink is installed
// (only `run` installs the real writer, by init_logging); tests install a
// CaptureSink.
//
//   log::info("ombrix::recorder", "Spawned ffmpeg", {{"camera_id", id}, {"stream", "sub"}});
//   log::info("ombrix", "Starting ombrix-edge agent",
//             {log::Field::debug("device_id", log::debug_form(cfg.device_id)), {"cameras", n}});
//
// Written as: 2026-12-15T07:10:37.123456Z  INFO ombrix::recorder: Spawned ffmpeg camera_id=cam1 stream=sub
#include <chrono>
#include <concepts>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace spdlog::sinks {
class sink;
}

namespace ombrix::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);  // "TRACE" … "ERROR"

// One named field; the value is kept in display form (numbers as decimals,
// texts unquoted: the writer quotes and escapes where needed).
struct Field {
  std::string name;
  std::string value;
  bool raw = false;  // written as is (a debug form), never quoted by the writer

  Field(std::string n, std::string_view v) : name(std::move(n)), value(v) {}
  Field(std::string n, const std::string& v) : name(std::move(n)), value(v) {}
  Field(std::string n, const char* v) : name(std::move(n)), value(v) {}
  Field(std::string n, bool v) : name(std::move(n)), value(v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Field(std::string n, T v) : name(std::move(n)), value(fmt::format("{}", v)) {}
  template <std::floating_point T>
  Field(std::string n, T v) : name(std::move(n)), value(fmt::format("{}", v)) {}

  // A field holding a debug form (see debug_form), written unquoted.
  static Field debug(std::string n, std::string debug_text) {
    Field f(std::move(n), debug_text);
    f.raw = true;
    return f;
  }
};

// The debug form of an optional text: None, or Some("...") with the text
// escaped (\" \\ \n \r \t \0, other control characters as \u{hex}).
std::string debug_form(const std::optional<std::string>& value);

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

// Which events pass: comma-separated directives `level` or `target=level`
// (levels trace debug info warn error off, any case). A directive covers its
// target and every target beneath it on `::` boundaries; the longest matching
// target decides; a bare level applies where no targeted directive matches;
// among equals the later wins; a directive that does not parse is skipped.
class Filter {
 public:
  // Nothing passes.
  Filter() = default;
  static Filter parse(std::string_view directives);
  // The filter of `run` from the value of OMBRIX_LOG (nullptr: unset): the
  // variable's directives, or ERROR and above everywhere when it holds none
  // (or is not valid UTF-8), plus `ombrix=info` replacing a directive for
  // `ombrix` itself.
  static Filter for_run(const char* variable);

  bool enabled(std::string_view target, Level level) const;
  bool empty() const { return directives_.empty(); }

 private:
  struct Directive {
    std::optional<std::string> target;
    int threshold;  // the lowest level shown; 5 = off
  };
  std::vector<Directive> directives_;
};

// One event as one line (no line feed), in UTC, colour codes around the level
// when `color`. Field values that are empty or hold blanks, quotes or control
// characters are quoted and escaped; the message's control characters are
// escaped (text::console_safe). A message or field value longer than 4 KiB
// is cut there and marked with its full length.
std::string format_line(const Event& event, bool color);

// Colour unless NO_COLOR is set to a non-empty value.
bool color_from_env(const char* no_color);

// Writes every event that `filter` passes to standard output through spdlog
// (flushed per line). `out` replaces standard output (tests).
std::shared_ptr<Sink> make_writer(Filter filter, bool color,
                                  std::shared_ptr<spdlog::sinks::sink> out = nullptr);

// Installs the process-wide writer (OMBRIX_LOG, NO_COLOR). Once per process:
// a second call throws FatalError("Unable to install global subscriber").
void init_logging();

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
