#include <iostream>
#include <sstream>
#include <streambuf>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/log.hpp"
#include "base/out.hpp"
#include "commands/commands.hpp"
#include "config/config.hpp"
#include "discovery/console.hpp"
#include "discovery/run.hpp"

namespace ombrix::commands {

namespace {

// An ostream over out::write, so the dialogue's output is checked and flushed
// like every other command's.
class OutBuf : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) pending_.push_back(static_cast<char>(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int sync() override {
    out::write(pending_);
    pending_.clear();
    return 0;
  }

 private:
  std::string pending_;
};

// Discovery's warnings (a refused address, a cut reply list, a clock that
// is off) go to standard error, apart from the listing and the JSON:
// OMBRIX_LOG's directives, else warnings and errors.
class StderrLog {
 public:
  StderrLog() {
    const char* variable = std::getenv("OMBRIX_LOG");
    log::Filter filter = log::Filter::parse(variable ? variable : "");
    if (filter.empty()) filter = log::Filter::parse("warn");
    previous_ = log::set_sink(log::make_writer(std::move(filter), log::color_from_env(std::getenv("NO_COLOR")),
                                               std::make_shared<spdlog::sinks::stderr_sink_mt>()));
  }
  ~StderrLog() { log::set_sink(std::move(previous_)); }
  StderrLog(const StderrLog&) = delete;
  StderrLog& operator=(const StderrLog&) = delete;

 private:
  std::shared_ptr<log::Sink> previous_;
};

}  // namespace

awaitable<void> discover_cameras(cli::DiscoverCameras o) {
  using namespace discovery;
  // The password comes first: nothing is printed or probed before it.
  DiscoveryOptions options;
  if (o.user) options.credentials = OnvifCredentials{*o.user, read_password(o.password_stdin, std::cin)};
  options.timeout = clamp_listen_seconds(o.timeout_secs);
  if (o.interface) options.interface = boost::asio::ip::address_v4(*o.interface);
  options.sweep = o.sweep;

  if (!o.json) {
    out::write(fmt::format("Probing for ONVIF cameras ({}s){}...\n", o.timeout_secs, o.sweep ? " plus subnet sweep" : ""));
  }
  DiscoveryReport report;
  {
    StderrLog log_to_stderr;
    report = co_await discover_devices(options);
  }
  const std::vector<DiscoveredDevice>& list = report.devices;
  std::ostringstream notes;
  print_discovery_notes(report.notes.replies_ignored, report.notes.sweep_hosts_left, notes);

  if (o.json) {
    out::write(write_discovery_json(list) + "\n");
    co_return;
  }
  if (list.empty()) {
    out::write(
        "\nNo cameras found.\n"
        "\nWS-Discovery is multicast, and multicast does not cross VLANs or survive\n"
        "Wi-Fi client isolation. If the camera is definitely powered and cabled, try:\n\n"
        "    ombrix discover-cameras --sweep\n\n" +
        notes.str());
    co_return;
  }
  std::ostringstream listing;
  print_discovery_results(list, options.credentials.has_value(), listing);
  out::write(listing.str() + notes.str());
  if (o.add) {
    // The file is read, added to and saved while the dialogue runs: other
    // edits wait for it (or give up after a few seconds).
    ConfigEditLock lock(o.config);
    OutBuf buf;
    std::ostream dialogue(&buf);
    add_discovered_cameras(o.config, list, options.credentials, std::cin, dialogue);
    dialogue.flush();
  } else if (!options.credentials) {
    out::write("Re-run with --user <name> to resolve stream URLs, then --add to write them.\n");
  }
}

}  // namespace ombrix::commands
