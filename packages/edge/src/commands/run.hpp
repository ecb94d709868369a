#pragma once
// `run` with every task's periods chosen: the defaults are the product's;
// tests that run the whole agent in a minute pass shorter ones.
#include <chrono>

#include "cli.hpp"
#include "cloud/heartbeat.hpp"
#include "cloud/pos.hpp"
#include "cloud/uploader.hpp"
#include "commands/commands.hpp"
#include "evidence/camera_task.hpp"
#include "evidence/janitor.hpp"
#include "recording/recorder_policy.hpp"

namespace ombrix::commands {

struct AgentTimings {
  RecorderTimings recorder;
  SamplerTimings sampler;
  UploaderTimings uploader;
  HeartbeatTimings heartbeat;
  PosTimings pos;
  JanitorTimings janitor;
  // How long ffmpeg may take to say what it is.
  std::chrono::milliseconds ffmpeg_probe = std::chrono::seconds(10);
  // One second and 500,000,000 ns for the tasks to finish on their own.
  std::chrono::nanoseconds stop_grace = std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000);
};

awaitable<void> run_agent(cli::Run options, AgentTimings timings);

}  // namespace ombrix::commands
