#include "support/agent_fixture.hpp"

#include <csignal>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace ombrix::testing {

namespace fs = std::filesystem;

std::string agent_config(const fs::path& root, const std::vector<AgentCamera>& cameras, unsigned segment_seconds,
                         double min_free_gb) {
  std::string out = "device_id = \"dev-test\"\ncloud_url = \"http://127.0.0.1:9\"\n";
  if (cameras.empty()) out += "cameras = []\n";
  for (const auto& c : cameras) {
    out += fmt::format("\n[[cameras]]\nid = \"{}\"\nlabel = \"{}\"\n", c.id, c.id);
    if (!c.main_url.empty()) out += fmt::format("rtsp_url_main = \"{}\"\n", c.main_url);
    if (!c.sub_url.empty()) out += fmt::format("rtsp_url_sub = \"{}\"\n", c.sub_url);
  }
  out += "\n[pos]\nkind = \"simulator\"\n";
  out += fmt::format(
      "\n[storage]\nvideo_dir = \"{}\"\nspool_dir = \"{}\"\nretention_days = 14\nmax_spool_size_gb = 1.0\n"
      "segment_seconds = {}\nmin_free_gb = {:.4f}\n",
      (root / "video").string(), (root / "spool").string(), segment_seconds, min_free_gb);
  out += "\n[network]\nupload_bandwidth_mbps = 1.0\n";
  return out;
}

std::vector<int> child_pids(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

bool process_alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

}  // namespace ombrix::testing
