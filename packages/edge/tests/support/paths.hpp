#pragma once
// Where the tests find the checkout and the programs they run. The absolute
// paths are compiled into paths.cpp alone: on every unit's command line they
// would keep ccache from reusing the objects of a build of another checkout.
#include <filesystem>
#include <string>

namespace ombrix::testing {

std::string source_dir();   // the checkout's root
std::string support_dir();  // packages/edge/tests/support
std::filesystem::path shutdown_helper();
std::filesystem::path agent_helper();
std::filesystem::path fake_onvif_camera();
std::filesystem::path kernel_timerfd();  // a preload, see helpers/kernel_timerfd.cpp
// The static ffmpeg 4.1 build scripts/setup installs from npm (a real 4.x
// beside Debian's 5.1): $OMBRIX_FFMPEG41, else under the cache folder
// ($OMBRIX_CACHE_DIR, else $XDG_CACHE_HOME/ombrix, else ~/.cache/ombrix).
// Empty when it is not there.
std::filesystem::path ffmpeg_4_1();

}  // namespace ombrix::testing
