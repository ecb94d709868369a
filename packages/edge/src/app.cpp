#include "app.hpp"

#include <cstdio>
#include <string>

#include "ombrix/version.hpp"

namespace ombrix {

int process_entry(int, char**) {
  std::printf("ombrix-edge %s\n", std::string(kVersion).c_str());
  return 0;
}

}  // namespace ombrix
