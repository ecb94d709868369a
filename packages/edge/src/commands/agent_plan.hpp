#pragma once
// The tasks `run` starts, in their fixed start order.
#include <cstddef>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace ombrix {

enum class AgentTask {
  HealthMonitor,
  SubRecorder,
  MainRecorder,
  CameraTask,
  ManifestWriter,
  Uploader,
  PosSimulator,
  Heartbeat,
  Janitor,
};

std::string_view agent_task_name(AgentTask task);

struct PlannedTask {
  AgentTask task;
  std::size_t camera = 0;  // index into Config::cameras for the per-camera tasks
  bool operator==(const PlannedTask&) const = default;
};

// health monitor; per camera: sub recorder (if a sub-stream URL), main
// recorder (if a main-stream URL), camera task; then the manifest writer,
// uploader, point-of-sale simulator, heartbeat and janitor.
std::vector<PlannedTask> plan_agent_tasks(const Config& config);

}  // namespace ombrix
