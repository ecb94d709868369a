/*
 * Builds the ordered list of tasks the agent starts from a config, and gives each kind of task its
 * name. Per-camera entries carry the camera's index into Config::cameras, and the shared tasks
 * come last, once each.
 */
#include "commands/agent_plan.hpp"

namespace ombrix {

std::string_view agent_task_name(AgentTask task) {
  switch (task) {
    case AgentTask::HealthMonitor: return "health_monitor";
    case AgentTask::SubRecorder: return "sub_recorder_task";
    case AgentTask::MainRecorder: return "main_recorder_task";
    case AgentTask::CameraTask: return "camera_task";
    case AgentTask::ManifestWriter: return "run_manifest_writer";
    case AgentTask::Uploader: return "run_uploader";
    case AgentTask::PosSimulator: return "run_pos_simulator";
    case AgentTask::Heartbeat: return "run_heartbeat";
    case AgentTask::Janitor: return "run_janitor";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an out-of-range
  // integer.
  return "task";
}

std::vector<PlannedTask> plan_agent_tasks(const Config& config) {
  std::vector<PlannedTask> plan{{AgentTask::HealthMonitor}};
  // A camera with neither stream URL still gets its camera task.
  for (std::size_t i = 0; i < config.cameras.size(); ++i) {
    if (sub_stream_url(config.cameras[i])) plan.push_back({AgentTask::SubRecorder, i});
    if (main_stream_url(config.cameras[i])) plan.push_back({AgentTask::MainRecorder, i});
    plan.push_back({AgentTask::CameraTask, i});
  }
  for (auto t : {AgentTask::ManifestWriter, AgentTask::Uploader, AgentTask::PosSimulator, AgentTask::Heartbeat,
                 AgentTask::Janitor}) {
    plan.push_back({t});
  }
  return plan;
}

}  // namespace ombrix
