#include "app.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <system_error>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/text.hpp"
#include "cli.hpp"
#include "commands/commands.hpp"
#include "platform/signals.hpp"
#include "platform/stderr.hpp"
#include "runtime/runtime.hpp"

namespace ombrix {

namespace {

// Every line break inside `text` is followed by `indent`.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent);
  }
}

// Plain calls returning the handlers' awaitables; the coroutines are the
// named handler functions themselves.
struct Dispatch {
  using A = boost::asio::awaitable<void>;
  A operator()(cli::Run o) const { return commands::run_agent(std::move(o)); }
  A operator()(cli::CamerasList o) const { return commands::list_cameras(std::move(o)); }
  A operator()(cli::CamerasAdd o) const { return commands::add_camera(std::move(o)); }
  A operator()(cli::CamerasRemove o) const { return commands::remove_camera(std::move(o)); }
  A operator()(cli::CamerasTest o) const { return commands::test_camera(std::move(o)); }
  A operator()(cli::DiscoverCameras o) const { return commands::discover_cameras(std::move(o)); }
  A operator()(cli::Status o) const { return commands::show_status(std::move(o)); }
  A operator()(cli::Doctor o) const { return commands::run_doctor(std::move(o)); }
  A operator()(cli::Janitor o) const { return commands::run_janitor_once(std::move(o)); }
  A operator()(cli::Version o) const { return commands::print_version(std::move(o)); }
};

}  // namespace

std::string format_error_report(const Error& error) {
  // Messages quote configuration texts (ids, file excerpts): each line is
  // written in console-safe form.
  std::string out = "Error: " + text::console_safe_lines(error.message());
  const auto& causes = error.causes();
  if (!causes.empty()) {
    out.append("\n\nCaused by:");
    if (causes.size() == 1) {
      out.append("\n    ");
      append_indented(out, text::console_safe_lines(causes.front()), "    ");
    } else {
      for (std::size_t i = 0; i < causes.size(); ++i) {
        std::string index = std::to_string(i);
        out.append("\n").append(index.size() < 5 ? 5 - index.size() : 0, ' ').append(index).append(": ");
        append_indented(out, text::console_safe_lines(causes[i]), "       ");
      }
    }
  }
  out.append("\n");
  return out;
}

std::string format_fatal_report(std::string_view thread, std::string_view message, const SourceLocation* where) {
  std::string out = "fatal internal error on thread '" + std::string(thread) + "'";
  if (where != nullptr) {
    std::string_view file = where->file_name();
    if (auto src = file.rfind("/src/"); src != std::string_view::npos) file.remove_prefix(src + 1);
    out.append(" at ").append(file).append(":").append(std::to_string(where->line()));
  }
  out.append(":\n").append(message).append("\n");
  return out;
}

boost::asio::awaitable<void> async_main() {
  cli::CliCommand command = cli::parse_cli();
  co_await std::visit(Dispatch{}, std::move(command));
}

void runtime_main() {
  std::size_t workers = runtime::worker_count_from_env(std::getenv("OMBRIX_WORKER_THREADS"));
  std::optional<runtime::Runtime> rt;
  try {
    rt.emplace(workers);
  } catch (const std::exception& e) {
    // A thread the system refuses (a process limit, no memory for a stack):
    // the threads already started have been stopped and joined.
    throw FatalError(std::string("Failed building the Runtime: ") + e.what());
  }
  std::future<void> done;
  {
    // The main body runs here, not on the workers: handlers block (stdin,
    // file calls), which would starve the tasks with a single worker.
    boost::asio::io_context main_context;
    done = boost::asio::co_spawn(main_context, async_main(), boost::asio::use_future);
    main_context.run();
  }
  rt->shutdown();
  done.get();
}

int process_entry(int argc, char** argv) { return process_entry(std::vector<std::string>(argv, argv + argc)); }

int process_entry(std::vector<std::string> words) {
  // A closed stdout pipe must be an EPIPE write error (status 101), not death by signal.
  platform::ignore_broken_pipes();
  cli::set_process_words(std::move(words));
  int status = kExitSuccess;
  try {
    runtime_main();
  } catch (const ExitRequest& request) {
    status = request.status;
  } catch (const Error& error) {
    platform::write_stderr(format_error_report(error));
    status = kExitFailure;
  } catch (const FatalError& fatal) {
    platform::write_stderr(format_fatal_report("main", fatal.what(), &fatal.where()));
    status = kExitFatal;
  } catch (const std::exception& e) {
    platform::write_stderr(format_fatal_report("main", e.what()));
    status = kExitFatal;
  } catch (...) {
    platform::write_stderr(format_fatal_report("main", "unknown exception"));
    status = kExitFatal;
  }
  if (std::fflush(stdout) != 0 && status == kExitSuccess) status = kExitFatal;
  return status;
}

}  // namespace ombrix
