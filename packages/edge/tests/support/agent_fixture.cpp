/*
 * Builds the agent's TOML configuration as text and starts `ombrix run` on it. agent_storage fills
 * the storage options, enrolled_storage adds a cloud URL and device token to them, and the
 * two-argument agent_config renders options and cameras into the file's text. The root-based
 * agent_config is a shortcut that places video and spool under one folder. start_agent launches
 * the agent and hands back the process only once its startup banner appears.
 */
#include "support/agent_fixture.hpp"

#include <fmt/format.h>

#include "support/wait.hpp"

namespace ombrix::testing {

namespace fs = std::filesystem;

std::string agent_config(const fs::path& root, const std::vector<AgentCamera>& cameras, unsigned segment_seconds,
                         double min_free_gb) {
  return agent_config(cameras, agent_storage(root / "video", root / "spool", segment_seconds, min_free_gb));
}

AgentConfigOptions agent_storage(const fs::path& video_dir, const fs::path& spool_dir, unsigned segment_seconds,
                                 double min_free_gb) {
  AgentConfigOptions options;
  options.video_dir = video_dir;
  options.spool_dir = spool_dir;
  options.segment_seconds = segment_seconds;
  options.min_free_gb = min_free_gb;
  return options;
}

AgentConfigOptions enrolled_storage(const fs::path& video_dir, const fs::path& spool_dir, unsigned segment_seconds,
                                    std::string cloud_url, std::string device_token) {
  AgentConfigOptions options = agent_storage(video_dir, spool_dir, segment_seconds);
  options.cloud_url = std::move(cloud_url);
  options.device_token = std::move(device_token);
  return options;
}

std::string agent_config(const std::vector<AgentCamera>& cameras, const AgentConfigOptions& o) {
  // The device id is fixed and the cloud URL is written even when it is empty.
  std::string out = fmt::format("device_id = \"dev-test\"\ncloud_url = \"{}\"\n", o.cloud_url);
  if (!o.device_token.empty()) out += fmt::format("device_token = \"{}\"\n", o.device_token);
  // With no cameras an explicit empty array is written, so the key is still present.
  if (cameras.empty()) out += "cameras = []\n";
  for (const auto& c : cameras) {
    out += fmt::format("\n[[cameras]]\nid = \"{}\"\nlabel = \"{}\"\n", c.id, c.id);
    // A stream with an empty URL is left out, which lets a camera have only one stream.
    if (!c.main_url.empty()) out += fmt::format("rtsp_url_main = \"{}\"\n", c.main_url);
    if (!c.sub_url.empty()) out += fmt::format("rtsp_url_sub = \"{}\"\n", c.sub_url);
  }
  out += "\n[pos]\nkind = \"simulator\"\n";
  // min_free_gb is printed with four decimals, e.g. 0.5 gives 0.5000.
  out += fmt::format(
      "\n[storage]\nvideo_dir = \"{}\"\nspool_dir = \"{}\"\nretention_days = 14\nmax_spool_size_gb = 1.0\n"
      "segment_seconds = {}\nmin_free_gb = {:.4f}\n",
      o.video_dir.string(), o.spool_dir.string(), o.segment_seconds, o.min_free_gb);
  out += "\n[network]\nupload_bandwidth_mbps = 1.0\n";
  return out;
}

std::unique_ptr<Process> start_agent(const fs::path& config) {
  Command cmd;
  cmd.args = {"run", "--config", config.string()};
  auto agent = std::make_unique<Process>(std::move(cmd));
  // The banner must appear on stdout within 10 s; otherwise a non-fatal failure with both outputs
  // is recorded and nullptr is returned, which callers must check.
  if (!wait_until([&] { return agent->out().find("Starting ombrix-edge agent") != std::string::npos; },
                  std::chrono::seconds(10))) {
    ADD_FAILURE() << agent->out() << agent->err();
    return nullptr;
  }
  return agent;
}

}  // namespace ombrix::testing
