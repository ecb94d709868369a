// The `run` command: loads the configuration, starts every task of the agent
// in its fixed order with the queues that connect them, and stops them on the
// first console stop event or the first task that fails (then with an error).
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "cloud/heartbeat.hpp"
#include "cloud/pos.hpp"
#include "cloud/uploader.hpp"
#include "commands/agent_plan.hpp"
#include "commands/commands.hpp"
#include "commands/run.hpp"
#include "config/config.hpp"
#include "evidence/camera_task.hpp"
#include "evidence/health.hpp"
#include "evidence/janitor.hpp"
#include "platform/process.hpp"
#include "platform/umask.hpp"
#include "recording/ffmpeg_version.hpp"
#include "recording/manifest.hpp"
#include "recording/recorder.hpp"
#include "recording/segment.hpp"
#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown.hpp"
#include "runtime/task.hpp"

namespace ombrix::commands {

// g++ 12 pairs Asio's aligned frame allocation with the sized delete once the
// awaitable operator's frames are inlined here and warns falsely
// (-Wmismatched-new-delete).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using runtime::Receiver;
using runtime::Sender;
using runtime::TaskFailure;
using runtime::TaskHandle;

constexpr std::size_t kManifestCapacity = 64;
constexpr std::size_t kCameraCapacity = 8;

using Flag = std::shared_ptr<std::atomic<bool>>;

// A manifest folder that cannot be made is the writer's own ERROR, retried:
// it never ends the agent, whose recording does not depend on it.
awaitable<void> manifest_writer_task(std::filesystem::path video_dir, Receiver<FinishedSegment> rx,
                                     SharedHealth health, std::uint32_t segment_seconds) {
  co_await run_manifest_writer(std::move(video_dir), std::move(rx), std::move(health), kManifestFolderRetry,
                               segment_seconds);
}

awaitable<void> ask_ffmpeg(std::shared_ptr<SharedFfmpegProbe> probe) { (void)co_await probe->get(); }

// The failed task, or none after a stop request. Both referents belong to
// the caller's frame, which awaits this on the main body's context.
awaitable<std::optional<TaskFailure>> stop_or_failure(runtime::ShutdownListener& stop,
                                                      runtime::FailureWatch& failures) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ended = co_await (stop.wait() || failures.wait());
  if (const TaskFailure* failed = std::get_if<TaskFailure>(&ended)) co_return *failed;
  co_return std::nullopt;
}

}  // namespace

awaitable<void> run_agent(cli::Run options) { return run_agent(std::move(options), AgentTimings{}); }

awaitable<void> run_agent(cli::Run options, AgentTimings timings) {
  // Footage and spool files of a shop floor are not for every local account:
  // whatever the agent and its ffmpeg children create gets no bits for others
  // and no write bit for the group (0750 folders, 0640 files).
  platform::withhold_new_file_bits(027);
  log::init_logging();
  log::info("ombrix", "Loading configuration", {{"path", text::display(options.config)}});
  Config loaded = load_config(options.config);
  ensure_storage_dirs(loaded);
  SharedConfig config = std::make_shared<const Config>(std::move(loaded));
  SharedHealth health = make_shared_health();
  log::info("ombrix", "Starting ombrix-edge agent",
            {log::Field::debug("device_id", log::debug_form(config->device_id)), {"cameras", config->cameras.size()}});

  // Listening before the first task starts: a stop during the start ends the
  // agent through the stop sequence, never by the default action.
  runtime::ShutdownListener stop_request(co_await boost::asio::this_coro::executor);
  // Every task is one the agent cannot do its job without (a recorder
  // restarts its own child): the first that fails, for want of what no retry
  // can give (a thread, memory), ends the agent, so that a service manager
  // starts it again, rather than it running on without it. Faults a retry can
  // mend (folders, full volumes, peers) are retried inside the tasks.
  runtime::FailureWatch failures(co_await boost::asio::this_coro::executor);

  // Asked once for every recorder: their command line depends on it, and
  // only they wait for it.
  auto ffmpeg = std::make_shared<SharedFfmpegProbe>(ffmpeg_environment(platform::current_environment()),
                                                    timings.ffmpeg_probe);
  // The recorders' start-up scans go through two lanes of the blocking pool:
  // the spool's first walk and the digests must not queue behind them all.
  auto& pool = runtime::Runtime::current()->blocking_pool();
  const std::array<boost::asio::any_io_executor, 2> startup_lanes{boost::asio::make_strand(pool.get_executor()),
                                                                  boost::asio::make_strand(pool.get_executor())};
  std::size_t recorders = 0;

  const StorageConfig& storage = config->storage;
  std::vector<TaskHandle> task_handles;
  std::vector<Flag> recorder_flags;
  std::optional<Sender<FinishedSegment>> manifest_tx;
  std::optional<Receiver<FinishedSegment>> manifest_rx;
  {
    auto [tx, rx] = runtime::make_queue<FinishedSegment>(kManifestCapacity);
    manifest_tx.emplace(std::move(tx));
    manifest_rx.emplace(std::move(rx));
  }
  std::optional<Sender<FinishedSegment>> camera_tx;
  std::optional<Receiver<FinishedSegment>> camera_rx;
  std::optional<Flag> heartbeat_running;

  auto start = [&](AgentTask task, awaitable<void> body) {
    task_handles.push_back(runtime::spawn_task(std::string(agent_task_name(task)), std::move(body)));
  };
  // Asked at once, beside every recorder's own start-up work.
  task_handles.push_back(runtime::spawn_task("ffmpeg probe", ask_ffmpeg(ffmpeg)));

  for (const PlannedTask& planned : plan_agent_tasks(*config)) {
    const CameraConfig* camera = nullptr;
    if (planned.task == AgentTask::SubRecorder || planned.task == AgentTask::MainRecorder ||
        planned.task == AgentTask::CameraTask) {
      camera = &config->cameras[planned.camera];
      if (!camera_tx) {  // the camera's turn begins with its queue
        auto [tx, rx] = runtime::make_queue<FinishedSegment>(kCameraCapacity);
        camera_tx.emplace(std::move(tx));
        camera_rx.emplace(std::move(rx));
      }
    }
    switch (planned.task) {
      case AgentTask::HealthMonitor:
        start(planned.task, health_monitor(health, config));
        break;
      case AgentTask::SubRecorder: {
        Recorder rec = new_recorder(camera->id, StreamKind::Sub, std::string(*sub_stream_url(*camera)),
                                    storage.video_dir, storage.segment_seconds, storage.min_free_gb, health,
                                    *camera_tx);
        rec.timings = timings.recorder;
        rec.ffmpeg_probe = ffmpeg;
        rec.startup_lane = startup_lanes[recorders++ % startup_lanes.size()];
        recorder_flags.push_back(rec.running);
        start(planned.task, sub_recorder_task(std::move(rec)));
        break;
      }
      case AgentTask::MainRecorder: {
        Recorder rec = new_recorder(camera->id, StreamKind::Main, std::string(*main_stream_url(*camera)),
                                    storage.video_dir, storage.segment_seconds, storage.min_free_gb, health,
                                    *manifest_tx);
        rec.timings = timings.recorder;
        rec.ffmpeg_probe = ffmpeg;
        rec.startup_lane = startup_lanes[recorders++ % startup_lanes.size()];
        recorder_flags.push_back(rec.running);
        start(planned.task, main_recorder_task(std::move(rec)));
        break;
      }
      case AgentTask::CameraTask:
        start(planned.task, camera_task(camera->id, std::move(*camera_rx), config, *manifest_tx, timings.sampler));
        // From here on the sub-stream recorder holds the camera queue's only sender.
        camera_tx.reset();
        camera_rx.reset();
        break;
      case AgentTask::ManifestWriter:
        start(planned.task, manifest_writer_task(storage.video_dir, std::move(*manifest_rx), health,
                                                                 storage.segment_seconds));
        manifest_rx.reset();
        manifest_tx.reset();
        break;
      case AgentTask::Uploader:
        start(planned.task, run_uploader(config, timings.uploader));
        break;
      case AgentTask::PosSimulator:
        start(planned.task, run_pos_simulator(config, timings.pos));
        break;
      case AgentTask::Heartbeat:
        heartbeat_running = std::make_shared<std::atomic<bool>>(true);
        start(planned.task, run_heartbeat(config, health, *heartbeat_running, timings.heartbeat));
        break;
      case AgentTask::Janitor:
        start(planned.task, run_janitor_loop(RetentionJanitor(config->storage), timings.janitor));
        break;
    }
  }

  std::optional<TaskFailure> failed = co_await stop_or_failure(stop_request, failures);
  if (failed) {
    log::error("ombrix", "A task the agent cannot run without has failed; stopping",
               {{"task", failed->task}, {"error", failed->error}});
  }

  (*heartbeat_running)->store(false);
  for (const Flag& flag : recorder_flags) flag->store(false);
  co_await runtime::sleep_for(timings.stop_grace);
  for (TaskHandle& handle : task_handles) {
    handle.abort();
    handle = TaskHandle();
  }
  if (failed) throw Error("Task '" + failed->task + "' failed; the agent cannot run without it", {failed->error});
}

#pragma GCC diagnostic pop

}  // namespace ombrix::commands
