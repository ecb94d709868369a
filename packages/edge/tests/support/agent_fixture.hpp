#pragma once
// Runs the built `ombrix run` on a temporary configuration.
#include <filesystem>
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

// Pids of the processes whose parent is `pid`, read from /proc.
std::vector<int> child_pids(int pid);
bool process_alive(int pid);

}  // namespace ombrix::testing
