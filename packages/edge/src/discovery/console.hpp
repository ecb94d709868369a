#pragma once
// The console side of discover-cameras: the listing for people, the JSON
// list for machines, the password and answer lines read from standard input,
// and adding chosen cameras to the configuration.
#include <filesystem>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "discovery/records.hpp"

namespace ombrix::discovery {

// --- standard input ---------------------------------------------------------

// One line without its "\n"; nullopt at the end of input with nothing read.
// Throws ombrix::Error on a read error or a line that is not valid UTF-8.
// Every answer and the password go through one istream, so no buffered line
// is lost between them.
std::optional<std::string> read_input_line(std::istream& in);

// The password: with `from_stdin` the first line of `in` with every trailing
// CR and LF removed ("" at once at the end of input), else the hidden prompt
// "ONVIF password: " on the terminal (never on standard output).
std::string read_password(bool from_stdin, std::istream& in);

// --- listing and JSON -------------------------------------------------------

struct PickedProfiles {
  std::optional<StreamProfile> sub;   // the first of the smallest area
  std::optional<StreamProfile> main;  // the last of the largest; none when the areas are equal
};
PickedProfiles pick_stream_profiles(const std::vector<StreamProfile>& profiles);

// The listing. Camera-supplied texts have control characters replaced and
// URIs their passwords masked, so a reply cannot drive the terminal or show
// a secret.
void print_discovery_results(const std::vector<DiscoveredDevice>& list, bool has_credentials, std::ostream& out);

// The closing notes of a listing: what the reply caps or the sweep's time
// left out. Nothing when nothing was cut.
void print_discovery_notes(std::size_t replies_ignored, std::size_t sweep_hosts_left, std::ostream& out);

// Pretty-printed with two spaces, no line end after the closing bracket.
std::string write_discovery_json(const std::vector<DiscoveredDevice>& list);

// --- adding -----------------------------------------------------------------

// `scheme://enc(user):enc(password)@rest`, replacing user information up to
// the last "@" before the first "/"; enc keeps A-Z a-z 0-9 - . _ ~ and writes
// every other byte as %XX (uppercase). Unchanged without "://".
std::string embed_rtsp_credentials(std::string_view url, const OnvifCredentials& credentials);

// A camera-supplied URL made safe to store: every character that the
// console would escape (controls, bidirectional controls) and every byte of
// ill-formed UTF-8 written as %XX (uppercase); the rest kept as it is.
std::string console_safe_url(std::string_view url);

// The host of a configured stream URL: after "://" up to "/", "?" or "#",
// without user information and port (a bracketed IPv6 literal whole).
std::optional<std::string> stream_url_host(std::string_view url);

struct AddableState {
  const std::vector<DiscoveredDevice>& list;
  const Config& config;
  std::size_t next = 0;
};
// The next Ready device whose host is the exact host of no configured
// stream URL, with its list position; nullopt when the list is exhausted.
std::optional<std::pair<std::size_t, const DiscoveredDevice*>> next_addable_device(AddableState& state);

// The list positions the answer chooses among `candidates` (positions), in
// list order: "all", or comma-separated numbers (0 means 1, "+2" is 2,
// non-numbers skipped); "", "none" and the end of input choose nothing.
std::vector<std::size_t> chosen_positions(std::string_view answer, const std::vector<std::size_t>& candidates);

// The --add dialogue on `in`/`out`; throws ombrix::Error (or ConfigError).
void add_discovered_cameras(const std::filesystem::path& path, const std::vector<DiscoveredDevice>& list,
                            const std::optional<OnvifCredentials>& credentials, std::istream& in, std::ostream& out);

}  // namespace ombrix::discovery
