#pragma once
// Runs the built `ombrix run` on a temporary configuration.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/proc.hpp"
#include "support/tempdir.hpp"

namespace ombrix::testing {

struct AgentCamera {
  std::string id;
  std::string sub_url;   // empty: no sub-stream key
  std::string main_url;  // empty: no main-stream key
};

// The TOML text of a configuration with `cameras`, storage under `root`.
std::string agent_config(const std::filesystem::path& root, const std::vector<AgentCamera>& cameras,
                         unsigned segment_seconds = 2, double min_free_gb = 0.0);

// The same with the storage folders and the cloud settings chosen.
struct AgentConfigOptions {
  std::filesystem::path video_dir;
  std::filesystem::path spool_dir;
  unsigned segment_seconds = 2;
  double min_free_gb = 0.0;
  std::string cloud_url = "http://127.0.0.1:9";  // nothing listens: uploads fail, files stay pending
  std::string device_token;                      // empty: no key (not enrolled)
};
std::string agent_config(const std::vector<AgentCamera>& cameras, const AgentConfigOptions& options);
// Options with the storage settings given and the rest left as above.
AgentConfigOptions agent_storage(const std::filesystem::path& video_dir, const std::filesystem::path& spool_dir,
                                 unsigned segment_seconds, double min_free_gb = 0.0);

// The same, delivering to `cloud_url` with `device_token` (an ingest server's
// url() and token) as the enrolled device "dev-test".
AgentConfigOptions enrolled_storage(const std::filesystem::path& video_dir, const std::filesystem::path& spool_dir,
                                    unsigned segment_seconds, std::string cloud_url, std::string device_token);

// The stop's fixed wait, and how long a whole stop may take: the wait plus
// room for a loaded machine to end the tasks and reap the children. A stop
// that hangs, or waits seconds on something beyond its grace, exceeds it.
inline constexpr std::chrono::milliseconds kStopGrace{1500};
inline constexpr std::chrono::milliseconds kStopLimit = kStopGrace + std::chrono::seconds(5);

// `ombrix run --config <config>` as a child, once it logged its start
// (nullptr, with a test failure, when it did not within 10 s).
std::unique_ptr<Process> start_agent(const std::filesystem::path& config);

// Pids of the live processes whose parent is `pid` (from /proc; on Windows
// from the system's process list).
std::vector<int> child_pids(int pid);
bool process_alive(int pid);
// Pids of the live processes whose command line contains `text` (for
// example a storage folder that only the agent's ffmpeg children name).
std::vector<int> processes_naming(const std::string& text);

}  // namespace ombrix::testing
