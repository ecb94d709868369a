/*
 * Tests the hidden password prompt on a pseudo-terminal and the interactive flow that adds
 * discovered cameras to a configuration file. The Pty helper holds both ends of a terminal pair: a
 * test writes keystrokes into the master, the prompt reads them from the slave, and drain collects
 * what the prompt printed back. Each prompt test compares the slave's local flags before and
 * after, so the terminal mode must come back unchanged even when the prompt fails. The add tests
 * build ready devices with `ready`, feed the answers through an input stream, and read the saved
 * file back to check it.
 */
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "discovery/console.hpp"
#include "platform/password_prompt.hpp"
#include "support/paths.hpp"
#include "support/tempdir.hpp"
#include "support/tmpfs.hpp"
#include "support/wait.hpp"

namespace ombrix::discovery {
namespace {

struct Pty {
  int master = -1, slave = -1;
  // A failed openpty is only recorded, so the test goes on with descriptors still at -1.
  Pty() { EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    close(master);
    close(slave);
  }
  // Gathers what the slave side wrote, such as the prompt text and any echo, until the master
  // stays quiet for 50 ms or a read returns nothing.
  std::string drain() {
    std::string got;
    char buf[256];
    termios t{};
    tcgetattr(slave, &t);
    for (;;) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(master, &set);
      timeval tv{0, 50000};
      // A zero from select means no data within the 50 ms window and a negative value means an
      // error; either one ends the read.
      if (select(master + 1, &set, nullptr, nullptr, &tv) <= 0) break;
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
};

TEST(HiddenPrompt, NoEchoEditingAndTheTerminalRestored) {
  Pty pty;
  termios before{};
  ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
  // Typed ahead, so the terminal itself may echo it before the prompt takes
  // over; what the prompt sets is checked through the flags it restores.
  const std::string typed = "se\x7f" "cret\r";
  // Bytes written to the master arrive as pending input on the slave, so the prompt reads them as
  // soon as it starts.
  ASSERT_EQ(write(pty.master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  // 's' and 'e' are read, DEL erases the 'e', then "cret" is read and CR ends the line, which
  // gives "scret".
  EXPECT_EQ(platform::prompt_hidden_on(pty.slave, "ONVIF password: "), "scret");
  EXPECT_NE(pty.drain().find("ONVIF password: "), std::string::npos);
  termios after{};
  ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
  // Echo and canonical mode are both local flags, so equal flags show that the prompt put back
  // what it had changed.
  EXPECT_EQ(after.c_lflag, before.c_lflag);

  // A multi-byte character is removed whole. Typed only once the prompt has
  // left canonical mode: before that the line discipline would do the erase.
  std::string answer;
  // The prompt blocks until a newline arrives, so it runs on its own thread; `answer` is read only
  // after join.
  std::thread prompt([&] { answer = platform::prompt_hidden_on(pty.slave, ""); });
  // A cleared ICANON shows the prompt has switched the terminal to byte-by-byte reading and will
  // handle the erase itself.
  EXPECT_TRUE(testing::wait_until(
      [&] {
        termios now{};
        return tcgetattr(pty.slave, &now) == 0 && (now.c_lflag & ICANON) == 0;
      },
      std::chrono::seconds(10)));
  // 'p', then a two-byte UTF-8 character, then DEL, which must remove both bytes, then '!' and a
  // newline, which gives "p!".
  const std::string wide = "p\xC3\xA4\x7f!\n";
  EXPECT_EQ(write(pty.master, wide.data(), wide.size()), static_cast<ssize_t>(wide.size()));
  prompt.join();
  EXPECT_EQ(answer, "p!");
}

TEST(HiddenPrompt, CtrlDAndCtrlCFailAndRestore) {
  Pty pty;
  // Typed-ahead ^C / ^D would be acted on by the line discipline before the
  // prompt takes over; start from a mode where they arrive as bytes.
  termios before{};
  ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
  // With canonical mode and signal generation both off, ^D and ^C reach the prompt as plain bytes
  // instead of being turned into end-of-file or SIGINT.
  before.c_lflag &= ~static_cast<tcflag_t>(ICANON | ISIG);
  ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &before), 0);
  // ^D on an empty line makes the prompt fail with an Error.
  ASSERT_EQ(write(pty.master, "\x04", 1), 1);
  EXPECT_THROW(platform::prompt_hidden_on(pty.slave, "p: "), Error);

  struct sigaction ignore {}, old{};
  ignore.sa_handler = SIG_IGN;
  // SIGINT is ignored while ^C is tested, so a signal raised on the way cannot end the test
  // process; the old handler is put back afterwards.
  sigaction(SIGINT, &ignore, &old);
  // The bytes typed before ^C are dropped and the prompt reports "interrupted".
  ASSERT_EQ(write(pty.master, "ab\x03", 3), 3);
  try {
    platform::prompt_hidden_on(pty.slave, "p: ");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "interrupted");
  }
  sigaction(SIGINT, &old, nullptr);
  termios after{};
  ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
  // `before` is the modified mode, so this checks that the prompt restores the mode it found, not
  // some default mode.
  EXPECT_EQ(after.c_lflag, before.c_lflag);
}

// Builds a Ready device with make "Acme" and one profile for each (width, uri) pair, using the uri
// as both token and stream URL; the height is half the width, so 640 gives 640x320.
DiscoveredDevice ready(std::string host, std::vector<std::pair<std::uint32_t, std::string>> sizes) {
  DiscoveredDevice d;
  d.host = std::move(host);
  d.make = "Acme";
  d.outcome = DiscoveryOutcome::Ready;
  for (auto& [w, uri] : sizes) {
    StreamProfile p;
    p.token = uri;
    p.width = w;
    p.height = w / 2;
    p.rtsp_uri = uri;
    d.profiles.push_back(p);
  }
  return d;
}

// The example configuration from the source tree, used as a valid starting file.
std::string example() {
  return testing::read_file(testing::source_dir() + "/packages/edge/config.example.toml");
}

// These credentials end up in the added camera's stream URL as user:password@host.
const OnvifCredentials kCreds{"admin", "pw"};

TEST(AddDiscovered, Flows) {
  testing::TempDir dir;
  const auto path = dir / "config.toml";
  std::ostringstream out;
  std::istringstream none_in("");
  try {
    // No file exists at `path` yet, so the call fails, and its message gives both the missing path
    // and a cp command that creates the file.
    add_discovered_cameras(path, {}, kCreds, none_in, out);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    std::string text = e.what();
    EXPECT_TRUE(text.starts_with("no config at " + path.string() + "\n\nCreate one first")) << text;
    EXPECT_NE(text.find("cp packages/edge/config.example.toml " + path.string() + "\n"), std::string::npos);
  }
  EXPECT_THROW(add_discovered_cameras(path, {}, std::nullopt, none_in, out), Error);

  testing::write_file(path, example());
  DiscoveredDevice found;
  found.host = "10.99.0.5";
  // A device whose outcome was never set to Ready and that has no profiles gives nothing to add,
  // so only the summary line is printed.
  add_discovered_cameras(path, {found}, kCreds, none_in, out);
  EXPECT_EQ(out.str(), "Nothing to add: no camera resolved successfully, or all are already configured.\n");

  // One profile: no main URL. The second device is skipped after its label.
  std::vector<DiscoveredDevice> list = {ready("10.99.0.2", {{640, "rtsp://10.99.0.2/sub"}}),
                                        ready("10.99.0.3", {{640, "rtsp://10.99.0.3/sub"}})};
  // The second device now has a profile but no stream URL.
  list[1].profiles[0].rtsp_uri.reset();
  std::ostringstream out2;
  // "all" selects both devices; the empty line takes the bracketed default label "Acme" for the
  // first; "Door" is read for the second, which is then skipped.
  std::istringstream in("all\n\nDoor\n");
  add_discovered_cameras(path, list, kCreds, in, out2);
  const std::string text = out2.str();
  // The prompts print no newline, so each answer's result follows on the same line.
  EXPECT_TRUE(text.starts_with("Add which? Numbers separated by commas, 'all', or 'none':\n"
                               "Label for 10.99.0.2 [Acme]:   added cam_"))
      << text;
  EXPECT_NE(text.find("Label for 10.99.0.3 [Acme]:   skipped 10.99.0.3: no sub-stream URL resolved\n"),
            std::string::npos);
  Config saved = read_config_file(path);
  // The example file holds two cameras, and one camera is added to them.
  ASSERT_EQ(saved.cameras.size(), 3u);
  const CameraConfig& added = saved.cameras.back();
  EXPECT_EQ(added.label, "Acme");
  EXPECT_EQ(added.rtsp_url_sub, "rtsp://admin:pw@10.99.0.2/sub");
  // With a single profile there is no main stream, so only the sub URL is set.
  EXPECT_FALSE(added.rtsp_url_main);
  EXPECT_FALSE(camera_id_problem(added.id));
  EXPECT_EQ(added.id.size(), 12u);
}

TEST(AddDiscovered, SaveFailurePrintsNoClosingLines) {
  // A 64 KiB tmpfs is small enough to fill.
  testing::TmpfsMount fs(64 * 1024);
  ASSERT_TRUE(fs.mounted());
  const auto path = fs / "config.toml";
  testing::write_file(path, example());
  {  // Fill the volume so that the new file cannot be written.
    std::ofstream filler(fs / "filler", std::ios::binary);
    std::string block(4096, 'x');
    // Writes 4 KiB blocks until a write fails, which leaves no room to write the new file.
    while (filler.write(block.data(), block.size())) {
    }
  }
  std::ostringstream out;
  std::istringstream in("1\nLobby\n");
  EXPECT_ANY_THROW(add_discovered_cameras(path, {ready("10.99.0.2", {{640, "rtsp://10.99.0.2/sub"}})}, kCreds, in, out));
  // A failed save must not print the lines that report success.
  EXPECT_EQ(out.str().find("written to"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find("Restart the agent"), std::string::npos);
  EXPECT_EQ(read_config_file(path).cameras.size(), 2u);  // the old file is intact
}

}  // namespace
}  // namespace ombrix::discovery
