/*
 * Routes structured log events to one process-wide sink and provides the line writer that
 * init_logging installs. event() takes a shared copy of the current sink under the mutex and asks
 * it whether the level and target pass; only then does it stamp the time and build the Event. The
 * writer sink asks its Filter, turns the event into one line with format_line (capping and quoting
 * long or unsafe text) and hands the finished line to an spdlog logger. CaptureSink and
 * ScopedCapture replace the sink for tests and restore the previous one afterwards.
 */
#include "base/log.hpp"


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
  // Swapping leaves the previous sink in the parameter, which is returned to the caller.
  std::swap(g_sink, sink);
  return sink;
}

std::shared_ptr<Sink> current_sink() {
  std::lock_guard lock(g_sink_mutex);
  return g_sink;
}

void event(Level level, std::string_view target, std::string_view message, Fields fields) {
  // The local shared_ptr keeps the sink alive through write, even if set_sink replaces it
  // meanwhile.
  auto sink = current_sink();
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

// sink_ is declared before previous_, so it is built before being installed; the destructor puts
// the earlier sink back.
ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()), previous_(set_sink(sink_)) {}
ScopedCapture::~ScopedCapture() { set_sink(previous_); }

}  // namespace ombrix::log

// ---- filter, line writer, installation -------------------------------------

#include <atomic>
#include <cctype>
#include <cstdlib>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/error.hpp"
#include "base/text.hpp"

namespace ombrix::log {

namespace {

constexpr int kOff = 5;

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Returns the Level values 0 to 4, or kOff, which is above every level, so a directive set to off
// passes nothing; matching ignores case.
std::optional<int> parse_level(std::string_view word) {
  std::string w;
  for (char c : word) w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (w == "trace") return 0;
  if (w == "debug") return 1;
  if (w == "info") return 2;
  if (w == "warn") return 3;
  if (w == "error") return 4;
  if (w == "off") return kOff;
  return std::nullopt;
}

// A directive covers a target equal to it or followed by "::": ombrix covers ombrix::recorder but
// not ombrixd.
bool covers(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// A peer's text (an error body, ffmpeg's stderr tail or one of its lines) can
// be tens of KiB; a line keeps the first few KiB of a message or a value and
// says how long it was.
constexpr std::size_t kTextCap = 4096;

// `text` cut to the cap at a character boundary; `cut` receives the marker.
std::string_view capped(std::string_view text, std::string& cut) {
  if (text.size() <= kTextCap) return text;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) so a multi-byte character is never split;
  // a 5000-byte message keeps at most 4096 bytes and gets the marker "[cut, 5000 bytes in all]".
  std::size_t keep = kTextCap;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  cut = fmt::format("\u2026 [cut, {} bytes in all]", text.size());
  return text.substr(0, keep);
}

std::string field_value(const Field& f) {
  std::string cut;
  std::string_view value = capped(f.value, cut);
  // A raw debug form is only made console-safe, never quoted; the marker goes after it.
  if (f.raw) return text::console_safe(value) + cut;
  bool needs_quotes = value.empty() || !cut.empty() || !text::is_console_safe(value) ||
                      value.find_first_of(" \"") != std::string_view::npos;
  if (!needs_quotes) return std::string(value);
  std::string quoted = text::console_safe_quoted(value);
  // The marker is inserted before the last character of the quoted form, inside its closing quote.
  quoted.insert(quoted.size() - 1, cut);
  return quoted;
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

class WriterSink : public Sink {
 public:
  WriterSink(Filter filter, bool color, std::shared_ptr<spdlog::sinks::sink> out)
      : filter_(std::move(filter)), color_(color), logger_("ombrix", std::move(out)) {
    // Our filter decides; spdlog only writes what it is handed, in full.
    logger_.set_level(spdlog::level::trace);
    // spdlog adds nothing around the line, because format_line already carries time, level and
    // target; flush_on(trace) flushes after every line.
    logger_.set_pattern("%v");
    logger_.flush_on(spdlog::level::trace);
  }
  bool enabled(Level level, std::string_view target) const override { return filter_.enabled(target, level); }
  // The spdlog level passed here plays no part in filtering, since enabled has already decided and
  // the logger accepts everything.
  void write(const Event& event) override { logger_.log(spdlog::level::info, format_line(event, color_)); }

 private:
  Filter filter_;
  bool color_;
  spdlog::logger logger_;
};

std::atomic<bool> g_installed{false};

}  // namespace

std::string debug_form(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(" + text::console_safe_quoted(*value) + ")";
}

Filter Filter::parse(std::string_view directives) {
  Filter f;
  std::size_t start = 0;
  // The <= lets the last piece after the final comma be read; empty pieces, such as those from
  // "a,,b" or a trailing comma, are skipped.
  while (start <= directives.size()) {
    std::size_t end = directives.find(',', start);
    if (end == std::string_view::npos) end = directives.size();
    std::string_view d = trim(directives.substr(start, end - start));
    start = end + 1;
    if (d.empty()) continue;
    std::size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(d)) f.directives_.push_back({std::nullopt, *level});
      continue;
    }
    std::string_view target = trim(d.substr(0, eq));
    auto level = parse_level(trim(d.substr(eq + 1)));
    if (target.empty() || !level) continue;
    f.directives_.push_back({std::string(target), *level});
  }
  return f;
}

Filter Filter::for_run(const char* variable) {
  Filter f;
  if (variable != nullptr && text::utf8_lossy(variable) == variable) f = parse(variable);
  // An empty or unusable variable falls back to error and above for every target.
  if (f.empty()) f.directives_.push_back({std::nullopt, static_cast<int>(Level::Error)});
  // Any ombrix directive from the variable is dropped, so the appended ombrix=info is the only one
  // for that exact target.
  std::erase_if(f.directives_, [](const Directive& d) { return d.target == "ombrix"; });
  f.directives_.push_back({std::string("ombrix"), static_cast<int>(Level::Info)});
  return f;
}

bool Filter::enabled(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  const Directive* bare = nullptr;
  for (const auto& d : directives_) {
    if (!d.target) {
      bare = &d;  // the later wins
    } else if (covers(*d.target, target) && (!best || d.target->size() >= best->target->size())) {
      best = &d;
    }
  }
  const Directive* decides = best ? best : bare;
  return decides != nullptr && static_cast<int>(level) >= decides->threshold;
}

std::string format_line(const Event& event, bool color) {
  using namespace std::chrono;
  auto micros = floor<microseconds>(event.time);
  // Days since the epoch give the UTC calendar date; the remainder gives the time of day to the
  // microsecond.
  auto day = floor<days>(micros);
  year_month_day ymd(day);
  hh_mm_ss<microseconds> hms(micros - day);
  std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", static_cast<int>(ymd.year()),
                                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                 hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                                 hms.subseconds().count());
  auto name = level_name(event.level);
  if (color) line += level_color(event.level);
  line += fmt::format("{:>5}", name);
  if (color) line += "\x1b[0m";
  line += ' ';
  line += text::console_safe(event.target);
  line += ": ";
  std::string cut;
  line += text::console_safe(capped(event.message, cut));
  line += cut;
  for (const auto& f : event.fields) {
    line += ' ';
    line += text::console_safe(f.name);
    line += '=';
    line += field_value(f);
  }
  return line;
}

bool color_from_env(const char* no_color) { return no_color == nullptr || *no_color == '\0'; }

std::shared_ptr<Sink> make_writer(Filter filter, bool color, std::shared_ptr<spdlog::sinks::sink> out) {
  if (!out) out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  return std::make_shared<WriterSink>(std::move(filter), color, std::move(out));
}

void init_logging() {
  // exchange marks installation before the sink is built, so a second call throws even from
  // another thread.
  if (g_installed.exchange(true)) throw FatalError("Unable to install global subscriber");
  // Never spdlog's own environment reader: it maps unknown names to "off".
  set_sink(make_writer(Filter::for_run(std::getenv("OMBRIX_LOG")), color_from_env(std::getenv("NO_COLOR"))));
}

}  // namespace ombrix::log
