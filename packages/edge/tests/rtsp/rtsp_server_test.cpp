// The test camera itself (support/rtsp_server.py) against the real ffmpeg:
// clients that die at any moment of their session, as the recorder's ffmpeg
// does when the agent is killed, must leave it serving the next client at
// once and must not disturb a client already playing.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "support/agent_fixture.hpp"
#include "support/proc.hpp"
#include "support/rtsp_server.hpp"
#include "support/wait.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;

// ffmpeg reading `url` as the recorder does; `frames` 0: until killed.
std::unique_ptr<testing::Process> client(const std::string& url, int frames = 0) {
  testing::Command cmd;
  cmd.program = "ffmpeg";
  cmd.args = {"-nostdin", "-hide_banner", "-loglevel", "warning", "-rtsp_transport", "tcp",
              "-timeout", "10000000", "-i", url, "-an", "-c", "copy"};
  if (frames > 0) cmd.args.insert(cmd.args.end(), {"-frames:v", std::to_string(frames)});
  cmd.args.insert(cmd.args.end(), {"-f", "null", "-"});
  return std::make_unique<testing::Process>(std::move(cmd));
}

// A fresh client gets its frames within `limit` (ffmpeg itself takes about
// 3 s to probe the stream); the server is alive.
void expect_served(const testing::RtspServer& server, const std::string& path,
                   std::chrono::milliseconds limit = 10s) {
  auto probe = client(server.url(path), 5);
  auto status = probe->wait(limit);
  EXPECT_EQ(status, (testing::ExitStatus{0, 0})) << path << ": " << probe->err();
  EXPECT_TRUE(testing::process_alive(server.pid()));
}

TEST(RtspTestServer, ClientsKilledAtAnyMomentLeaveItServingTheNextAtOnce) {
  testing::RtspServer server;
  std::mt19937 rng(std::random_device{}());
  // From before the DESCRIBE to well into the stream.
  std::uniform_int_distribution<int> moment_ms(0, 4000);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<int> moments;
    for (int i = 0; i < 4; ++i) moments.push_back(moment_ms(rng));
    std::sort(moments.begin(), moments.end());
    std::vector<std::unique_ptr<testing::Process>> clients;
    for (const char* path : {"main", "sub", "main", "sub"}) {
      clients.push_back(client(server.url(path)));
    }
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < clients.size(); ++i) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(moments[i]));
      clients[i]->signal(SIGKILL);
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      EXPECT_EQ(clients[i]->wait(5s), (testing::ExitStatus{-1, SIGKILL})) << moments[i] << " ms: " << clients[i]->err();
    }
    expect_served(server, round % 2 == 0 ? "main" : "sub");
  }
}

// Every client joining the shared stream used to restart it for all: ffmpeg
// then saw its timestamps jump back ("non monotonically increasing dts").
TEST(RtspTestServer, ClientsJoiningAndDyingDoNotDisturbOneAlreadyPlaying) {
  testing::RtspServer server;
  for (const char* path : {"main", "sub"}) {
    SCOPED_TRACE(path);
    auto witness = client(server.url(path));
    expect_served(server, path);
    for (int round = 0; round < 3; ++round) {
      auto doomed = client(server.url(path));
      expect_served(server, path);
      doomed->signal(SIGKILL);
      EXPECT_EQ(doomed->wait(5s), (testing::ExitStatus{-1, SIGKILL}));
    }
    EXPECT_FALSE(witness->wait(0ms)) << witness->err();
    witness->signal(SIGKILL);
    witness->wait(5s);
    const std::string err = witness->err();
    EXPECT_TRUE(err.empty()) << err.substr(0, 400);
  }
}

}  // namespace
}  // namespace ombrix
