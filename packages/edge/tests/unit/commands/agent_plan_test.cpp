#include <gtest/gtest.h>

#include "commands/agent_plan.hpp"

namespace ombrix {
namespace {

CameraConfig camera(std::string id, bool sub, bool main) {
  CameraConfig c;
  c.id = std::move(id);
  if (sub) c.rtsp_url_sub = "rtsp://h/sub";
  if (main) c.rtsp_url_main = "rtsp://h/main";
  return c;
}

TEST(AgentPlan, StartOrderAndRecorderCounts) {
  using T = AgentTask;
  struct Row {
    std::vector<CameraConfig> cameras;
    std::vector<PlannedTask> expected;
  };
  const std::vector<PlannedTask> tail = {{T::ManifestWriter}, {T::Uploader}, {T::PosSimulator}, {T::Heartbeat},
                                         {T::Janitor}};
  auto with_tail = [&](std::vector<PlannedTask> v) {
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  const Row rows[] = {
      {{camera("a", true, false)}, with_tail({{T::HealthMonitor}, {T::SubRecorder, 0}, {T::CameraTask, 0}})},
      {{camera("a", true, true)},
       with_tail({{T::HealthMonitor}, {T::SubRecorder, 0}, {T::MainRecorder, 0}, {T::CameraTask, 0}})},
      {{camera("a", true, true), camera("b", true, true)},
       with_tail({{T::HealthMonitor}, {T::SubRecorder, 0}, {T::MainRecorder, 0}, {T::CameraTask, 0},
                  {T::SubRecorder, 1}, {T::MainRecorder, 1}, {T::CameraTask, 1}})},
  };
  const std::size_t handles[] = {8, 9, 12};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    Config config;
    config.cameras = rows[i].cameras;
    auto plan = plan_agent_tasks(config);
    EXPECT_EQ(plan, rows[i].expected) << "row " << i;
    EXPECT_EQ(plan.size(), handles[i]) << "row " << i;
  }

  Config empty_main;  // an empty main URL counts as none; the deprecated key still gives a sub stream
  CameraConfig c = camera("a", false, false);
  c.rtsp_url = "rtsp://h/old";
  c.rtsp_url_main = "";
  empty_main.cameras = {c};
  auto plan = plan_agent_tasks(empty_main);
  ASSERT_EQ(plan.size(), 8u);
  EXPECT_EQ(plan[1], (PlannedTask{T::SubRecorder, 0}));
}

}  // namespace
}  // namespace ombrix
