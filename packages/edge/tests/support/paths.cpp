#include "support/paths.hpp"

#include "support/proc.hpp"

namespace ombrix::testing {

std::string source_dir() { return OMBRIX_SOURCE_DIR; }
std::string support_dir() { return OMBRIX_TEST_SUPPORT_DIR; }
std::filesystem::path ombrix_binary() { return OMBRIX_BINARY; }
std::filesystem::path shutdown_helper() { return OMBRIX_SHUTDOWN_HELPER; }
std::filesystem::path agent_helper() { return OMBRIX_AGENT_HELPER; }
std::filesystem::path fake_onvif_camera() { return OMBRIX_FAKE_ONVIF_CAMERA; }
std::filesystem::path kernel_timerfd() { return OMBRIX_KERNEL_TIMERFD; }

}  // namespace ombrix::testing
