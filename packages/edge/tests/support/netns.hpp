#pragma once
// Network namespaces for the discovery tests: probes, sweeps and ONVIF
// requests in tests run only inside namespaces created here and joined by
// veth pairs whose both ends are created inside them, so no test traffic can
// reach the machine's real interfaces.
//
//   OMBRIX_REQUIRE_NETNS();
//   testing::Netns cli("cli"), cam("cam");
//   testing::link_veth(cli, "c0", "10.99.0.1/24", cam, "m0", "10.99.0.2/24");
//   { testing::InNetns inside(cli); /* sockets made on this thread live in cli */ }
//   testing::FakeCamera camera(cam, scenario_json);
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/proc.hpp"
#include "support/tempdir.hpp"

namespace ombrix::testing {

// Why namespaces cannot be made here, or "" when they can.
std::string netns_unavailable_reason();
// Whether a missing facility must fail the test rather than skip it (CI).
bool netns_required();

// Skips the test with the reason (locally), or fails it (CI set).
#define OMBRIX_REQUIRE_NETNS()                                                      \
  do {                                                                               \
    const std::string why_ = ::ombrix::testing::netns_unavailable_reason();          \
    if (!why_.empty()) {                                                             \
      if (::ombrix::testing::netns_required()) FAIL() << "network namespaces: " << why_; \
      GTEST_SKIP() << "network namespaces unavailable: " << why_;                    \
    }                                                                                \
  } while (0)

// The iproute2 program.
std::filesystem::path ip_program();

class Netns;

// `ombrix discover-cameras <args...>` run inside `ns`, `input` on its standard input.
Result discover_in(const Netns& ns, std::vector<std::string> args, std::string input = {},
                   std::chrono::milliseconds limit = std::chrono::seconds(30));

// The entry of a `discover-cameras --json` list whose host is `host`, or null.
const nlohmann::json* device_by_host(const nlohmann::json& list, const std::string& host);

// One namespace, deleted (with its interfaces) when the object goes.
class Netns {
 public:
  // Named "ombx-<pid>-<n>-<role>"; its loopback is brought up.
  explicit Netns(const std::string& role);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }
  // `ip -n <name> <args...>`; throws std::runtime_error when it fails.
  void ip(const std::vector<std::string>& args) const;
  // A command that runs `command` inside this namespace (ip netns exec).
  Command exec(Command command) const;

 private:
  std::string name_;
};

// A veth pair from `a` to `b`, each end with its address (CIDR), both up.
void link_veth(const Netns& a, const std::string& a_if, const std::string& a_cidr, const Netns& b,
               const std::string& b_if, const std::string& b_cidr);

// Moves the calling thread into `ns` until destroyed. Sockets (and threads)
// created by this thread meanwhile belong to `ns`; threads that existed
// before (a runtime's workers) do not.
class InNetns {
 public:
  explicit InNetns(const Netns& ns);
  ~InNetns();
  InNetns(const InNetns&) = delete;
  InNetns& operator=(const InNetns&) = delete;

 private:
  int previous_ = -1;
};

// The fake ONVIF camera helper, running inside a namespace with a scenario
// (see tests/helpers/fake_onvif_camera.cpp). The request log path is set.
class FakeCamera {
 public:
  FakeCamera(const Netns& ns, nlohmann::json scenario);
  ~FakeCamera();
  // The lines logged so far: "<addr:port> <Action> <auth|noauth> <verdict>",
  // "wsd <from> probe|other", "<addr:port> html".
  std::vector<std::string> requests() const;

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
};

}  // namespace ombrix::testing
