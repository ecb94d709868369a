// The configuration loader on any file content: a Config or a ConfigError,
// nothing else; a configuration that loads saves to a text that loads back
// to the same configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.hpp"
#include "fuzz.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& scratch_file() {
  static const fs::path path = [] {
    fs::path dir = fs::temp_directory_path() / ("ombrix-config-fuzz-" + std::to_string(std::rand()));
    fs::create_directories(dir);
    return dir / "config.toml";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& path = scratch_file();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    OMBRIX_FUZZ_CHECK(out.good());
  }
  ombrix::Config config;
  try {
    config = ombrix::load_config(path);
  } catch (const ombrix::ConfigError& e) {
    OMBRIX_FUZZ_CHECK(e.what()[0] != '\0');
    (void)e.debug();
    return 0;
  }
  const std::string saved = ombrix::render_config_toml(config);
  const ombrix::Config back = ombrix::parse_config_text(saved);
  OMBRIX_FUZZ_CHECK(back == config);
  return 0;
}
