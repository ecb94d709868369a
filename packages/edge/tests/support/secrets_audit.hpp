#pragma once
// Looks for secrets (the device token, camera passwords) anywhere the agent
// leaves text or data: files and folders (walked recursively, binary files
// included) and captured outputs (console, command output).
//
//   auto found = audit_secrets({.paths = {dir.path()},
//                               .outputs = {{"agent stdout", agent.out()}},
//                               .secrets = {{"device token", token}, {"camera password", pw}},
//                               .config_file = dir / "config.toml"});
//   EXPECT_TRUE(found.empty()) << describe(found);
//
// Each secret is looked for as written and percent-encoded (as it stands in a
// URL). The one place a secret may stand is the configuration file, and there
// only on the lines of the keys that hold it: `device_token` and the cameras'
// stream URLs.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ombrix::testing {

struct Secret {
  std::string name;   // for the report, e.g. "device token"
  std::string value;  // at least 6 bytes, so that a hit means something
};

struct CapturedOutput {
  std::string name;  // e.g. "agent stdout"
  std::string text;
};

struct SecretsAuditScope {
  std::vector<std::filesystem::path> paths = {};  // files or folders
  std::vector<CapturedOutput> outputs = {};
  std::vector<Secret> secrets = {};
  std::filesystem::path config_file = {};  // empty: none is allowed to hold a secret
  std::vector<std::string> config_keys = {"device_token", "rtsp_url", "rtsp_url_main", "rtsp_url_sub"};
};

struct SecretFinding {
  std::string place;   // a file path, or an output's name
  std::string secret;  // the secret's name
  std::uint64_t offset = 0;  // of the first byte of the hit
  std::string context;       // the bytes around it, non-printable ones as '.'
};

// Every place a secret appears where it must not; empty when there is none.
// Throws std::invalid_argument for a secret shorter than 6 bytes.
std::vector<SecretFinding> audit_secrets(const SecretsAuditScope& scope);

// One line per finding, for a test failure message.
std::string describe(const std::vector<SecretFinding>& findings);

}  // namespace ombrix::testing
