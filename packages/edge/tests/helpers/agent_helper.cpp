// `ombrix run` with shorter periods, for the tests that must see the free-space
// checks, the janitor's recycling or point-of-sale exports within a minute:
//
//   ombrix_agent_helper <config> <space_check_ms> <recycle_ms> [<pos_export_ms>]
//
// Everything else (tasks, start order, stop sequence, logs) is the agent's own.
#include <cstdio>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app.hpp"
#include "commands/run.hpp"
#include "platform/signals.hpp"
#include "runtime/runtime.hpp"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fputs("usage: ombrix_agent_helper <config> <space_check_ms> <recycle_ms> [<pos_export_ms>]\n", stderr);
    return 2;
  }
  ombrix::platform::ignore_broken_pipes();
  ombrix::commands::AgentTimings timings;
  timings.recorder.space_check = std::chrono::milliseconds(std::stol(argv[2]));
  timings.janitor.free_space_period = std::chrono::milliseconds(std::stol(argv[3]));
  if (argc == 5) timings.pos.interval = std::chrono::milliseconds(std::stol(argv[4]));
  int status = 0;
  try {
    ombrix::runtime::Runtime rt(ombrix::runtime::worker_count_from_env(nullptr));
    std::future<void> done;
    {
      boost::asio::io_context main_context;
      done = boost::asio::co_spawn(main_context, ombrix::commands::run_agent(ombrix::cli::Run{argv[1]}, timings),
                                   boost::asio::use_future);
      main_context.run();
    }
    rt.shutdown();
    done.get();
  } catch (const ombrix::Error& e) {
    std::fputs(ombrix::format_error_report(e).c_str(), stderr);
    status = 1;
  } catch (const std::exception& e) {
    std::fputs(ombrix::format_fatal_report("main", e.what()).c_str(), stderr);
    status = 101;
  }
  std::fflush(stdout);
  return status;
}
