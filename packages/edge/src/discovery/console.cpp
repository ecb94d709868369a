/*
 * Shows discovery results on the console and turns chosen devices into configured cameras. The
 * listing passes camera-supplied texts through console_safe and URIs through redact_url before
 * printing them. add_discovered_cameras reads the configuration file without validating it, then
 * collects Ready devices whose host no configured stream URL names, using next_addable_device. It
 * asks which to add with chosen_positions and prompts for a label for each one. It builds cameras
 * whose URLs are made console-safe before credentials are embedded, and saves only when at least
 * one was added. Output is flushed before every read so the prompts appear, and a failed write
 * raises Error.
 */
#include "discovery/console.hpp"

#include <algorithm>
#include <cstdint>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "discovery/util.hpp"
#include "platform/password_prompt.hpp"

namespace ombrix::discovery {

namespace {

// Widened to 64 bits before multiplying, so large profile dimensions cannot overflow the product.
std::uint64_t area(const StreamProfile& p) { return std::uint64_t{p.width} * p.height; }

std::string safe(std::string_view text) { return text::console_safe(text); }

std::string shown_uri(const std::optional<std::string>& uri) {
  if (!uri) return "(no URI)";
  return text::console_safe(redact_url(*uri).view());
}

std::string_view source_text(DiscoverySource s) {
  // Every source other than Probe is reported as an unconfirmed port-scan hit.
  return s == DiscoverySource::Probe ? "ONVIF probe" : "port scan (unconfirmed \u2014 may not be a camera)";
}

// Why a result stayed unresolved, as a line after its outcome's own; none
// when there is nothing more to say.
std::string_view reason_text(std::optional<Unresolved> why) {
  // No reason prints nothing, so callers can stream the result unconditionally.
  if (!why) return {};
  switch (*why) {
    case Unresolved::OffNetwork:
      return "     an address it names is not on a probed network (or is this machine's own); no credentials sent there\n";
    case Unresolved::RunDeadline: return "     cut off by the run's deadline\n";
    case Unresolved::DeviceBudget: return "     answered too slowly while others waited; gave up on it\n";
    case Unresolved::NotTried: return "     not tried before the run's deadline\n";
    case Unresolved::NotOnvif: return "     it answered, but not as an ONVIF device; no credentials sent\n";
    case Unresolved::SharedId: return "     another host answers as this device; no credentials sent to either\n";
  }
  // Reached only for a value outside the enumerators.
  return {};
}

void flush(std::ostream& out) {
  out.flush();
  // The stream's state also reflects any earlier failed write, so an error from any line printed
  // since the last check surfaces here.
  if (!out) throw Error("could not write to standard output");
}

std::string fresh_camera_id(const Config& config) {
  for (;;) {
    // Eight characters of a v4 UUID after "cam_". The loop retries until the id is unused,
    // checking against config as it stands, including cameras appended earlier in the same run.
    std::string id = "cam_" + uuid_v4().text().substr(0, 8);
    bool taken = std::any_of(config.cameras.begin(), config.cameras.end(), [&](const auto& c) { return c.id == id; });
    if (!taken) return id;
  }
}

}  // namespace

std::optional<std::string> read_input_line(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) {
    if (in.bad()) throw Error("could not read standard input");
    // A failed read with nothing collected is end of input, reported as none rather than as an
    // empty line.
    if (line.empty()) return std::nullopt;
  }
  // Lossy conversion changes the bytes only when they are not valid UTF-8, so any difference
  // rejects the line.
  if (text::utf8_lossy(line) != line) throw Error("stream did not contain valid UTF-8");
  return line;
}

std::string read_password(bool from_stdin, std::istream& in) {
  if (!from_stdin) return platform::prompt_hidden("ONVIF password: ");
  // No input yields an empty password. Trailing CR and LF are stripped, so "secret\r" from a CRLF
  // file becomes "secret".
  std::string line = read_input_line(in).value_or("");
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

// sub is the smallest-area profile, the first among ties because of the strict <. main is the
// largest, the last among ties because of >=. For 640x360 and 1920x1080 these are sub 640x360 and
// main 1920x1080.
PickedProfiles pick_stream_profiles(const std::vector<StreamProfile>& profiles) {
  PickedProfiles out;
  for (const auto& p : profiles) {
    if (!out.sub || area(p) < area(*out.sub)) out.sub = p;
    if (!out.main || area(p) >= area(*out.main)) out.main = p;
  }
  // Equal areas, as with a single profile, mean there is no separate main stream: a lone 1280x720
  // gives sub only.
  if (out.sub && out.main && area(*out.sub) == area(*out.main)) out.main.reset();
  return out;
}

void print_discovery_results(const std::vector<DiscoveredDevice>& list, bool has_credentials, std::ostream& out) {
  out << "\nFound " << list.size() << " device(s):\n\n";
  std::size_t number = 0;
  for (const auto& d : list) {
    // The listing numbers from 1 in list order, and chosen_positions maps those numbers back to
    // list positions.
    out << "[" << ++number << "] " << safe(d.host) << " \u2014 " << safe(device_display_name(d)) << "\n";
    out << "     via " << source_text(d.source);
    if (d.interface) out << " on " << safe(*d.interface);
    out << "\n";
    switch (d.outcome) {
      case DiscoveryOutcome::Found:
        // Without credentials nothing was resolved, so a Found device gets no unresolved reason.
        if (has_credentials) {
          out << "     found, not resolved\n" << reason_text(d.unresolved);
        } else {
          out << "     credentials not supplied \u2014 stream URLs unknown\n";
        }
        break;
      case DiscoveryOutcome::Ready: {
        PickedProfiles picked = pick_stream_profiles(d.profiles);
        if (picked.sub) {
          out << "     sub  " << picked.sub->width << "x" << picked.sub->height << "  " << shown_uri(picked.sub->rtsp_uri)
              << "\n";
          // 230400 is 640×360, so 640x360 itself passes while 704x480 (337920) warns.
          if (area(*picked.sub) > 230400) {
            out << "     WARN sub-stream exceeds 640x360 \u2014 roughly doubles the upload\n"
                << "          budget this system is sized for. Fix it in the camera.\n";
          }
        }
        if (picked.main) {
          out << "     main " << picked.main->width << "x" << picked.main->height << "  "
              << shown_uri(picked.main->rtsp_uri) << "\n";
        } else {
          // Also shown when pick_stream_profiles dropped main because its area matched the
          // sub-stream's.
          out << "     main (none \u2014 single profile, so no local HD evidence buffer)\n";
        }
        break;
      }
      case DiscoveryOutcome::AuthFailed:
        out << "     PASSWORD REJECTED \u2014 the camera answered; the credentials did not work\n";
        break;
      case DiscoveryOutcome::NoProfiles:
        out << "     ONVIF media incomplete \u2014 authenticated, but exposes no usable profile\n"
            << "     Enter the URL by hand: ombrix add-camera -l \"...\" -u rtsp://...\n";
        break;
      case DiscoveryOutcome::Unreachable:
        out << "     no ONVIF service answered\n" << reason_text(d.unresolved);
        break;
    }
    if (!d.shares_id_with.empty()) {
      std::string others;
      for (const auto& h : d.shares_id_with) others += (others.empty() ? "" : ", ") + safe(h);
      out << "     WARN " << others << " also answered with this device's endpoint address, each for itself:\n"
          << "          one of them copied it. Check which is the camera, then add it by hand:\n"
          << "          ombrix add-camera -l \"...\" -u rtsp://...\n";
    }
    // Only offsets beyond ±60 s warn; exactly 60 s does not.
    if (d.clock_offset_s && (*d.clock_offset_s > 60 || *d.clock_offset_s < -60)) {
      out << "     WARN camera clock is " << *d.clock_offset_s
          << "s off this machine; its recordings will be misstamped by the same amount\n";
    }
    out << "\n";
  }
}

void print_discovery_notes(std::size_t replies_ignored, std::size_t sweep_hosts_left, std::ostream& out) {
  if (replies_ignored > 0) {
    out << "Some discovery replies were ignored: too many came from one sender, named one host, or arrived\n"
           "in all. A camera may be missing from this list.\n";
  }
  if (sweep_hosts_left > 0) {
    out << "The subnet sweep ran out of its time: " << sweep_hosts_left << " host(s) were not tried.\n";
  }
  // The separating blank line is printed only when at least one note was.
  if (replies_ignored > 0 || sweep_hosts_left > 0) out << "\n";
}

std::string write_discovery_json(const std::vector<DiscoveredDevice>& list) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& d : list) array.push_back(to_json(d));
  // Camera texts stay readable, but none may reorder or cut the lines of a
  // terminal showing the JSON.
  return text::escape_unsafe_unicode(array.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string embed_rtsp_credentials(std::string_view url, const OnvifCredentials& credentials) {
  auto sep = url.find("://");
  // Text with no "://" is returned unchanged, with no credentials added.
  if (sep == std::string_view::npos) return std::string(url);
  std::string_view scheme = url.substr(0, sep);
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find('/'));
  // Any user info already in the authority (up to its last '@') is dropped, so the supplied
  // credentials replace it. The authority ends at the first '/'.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  auto enc = [](std::string_view s) {
    std::string o;
    for (unsigned char c : s) {
      // Unreserved characters are kept and every other byte becomes uppercase %XX, so password
      // "p@ss" is written as "p%40ss".
      if (std::isalnum(c) && c < 0x80) o.push_back(static_cast<char>(c));
      else if (c == '-' || c == '.' || c == '_' || c == '~') o.push_back(static_cast<char>(c));
      else o += fmt::format("%{:02X}", c);
    }
    return o;
  };
  return fmt::format("{}://{}:{}@{}", scheme, enc(credentials.username), enc(credentials.password), rest);
}

std::string console_safe_url(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  auto encode = [&](std::string_view bytes) {
    for (unsigned char c : bytes) out += fmt::format("%{:02X}", c);
  };
  for (std::size_t i = 0; i < url.size();) {
    const auto lead = static_cast<unsigned char>(url[i]);
    // The sequence length comes from the lead byte. A stray continuation byte counts as 1, and a
    // sequence cut short at the end of the string yields a shorter, malformed piece.
    const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    std::string_view one = url.substr(i, len);
    // One well-formed character at a time, judged by the console's own rule.
    if (text::utf8_lossy(one) == one && text::is_console_safe(one)) {
      out.append(one);
      i += one.size();
    } else if (text::utf8_lossy(one) == one) {
      encode(one);
      i += one.size();
    } else {
      // A malformed piece encodes only its first byte and advances by one, so following characters
      // are judged afresh: "\x80A" becomes "%80A". An unsafe whole character such as ESC becomes
      // "%1B".
      encode(url.substr(i, 1));
      ++i;
    }
  }
  return out;
}

std::optional<std::string> stream_url_host(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A bracketed IPv6 host is returned with its brackets and without the port: "[fe80::1]:554"
  // gives "[fe80::1]".
  if (auto close = authority.rfind(']'); close != std::string_view::npos) return std::string(authority.substr(0, close + 1));
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) authority = authority.substr(0, colon);
  return std::string(authority);
}

std::optional<std::pair<std::size_t, const DiscoveredDevice*>> next_addable_device(AddableState& state) {
  while (state.next < state.list.size()) {
    // state.next advances past every examined entry, so each call resumes where the last stopped
    // and no position is returned twice.
    const std::size_t position = state.next++;
    const DiscoveredDevice& d = state.list[position];
    if (d.outcome != DiscoveryOutcome::Ready) continue;
    // Exact host comparison: a configured .64 must not hide a camera at .6.
    bool configured = false;
    for (const auto& camera : state.config.cameras) {
      for (auto url : {sub_stream_url(camera), main_stream_url(camera)}) {
        // A URL whose host cannot be found compares unequal to any host, so it never marks a
        // device configured.
        if (url && stream_url_host(*url) == d.host) configured = true;
      }
    }
    if (!configured) return std::pair{position, &d};
  }
  return std::nullopt;
}

std::vector<std::size_t> chosen_positions(std::string_view answer, const std::vector<std::size_t>& candidates) {
  // Trimmed and lowercased, so " ALL " and "None" are accepted.
  std::string a = ascii_lower(trim_unicode_ws(answer));
  if (a.empty() || a == "none") return {};
  if (a == "all") return candidates;
  std::set<std::uint64_t> chosen;
  std::string_view rest = a;
  for (;;) {
    auto comma = rest.find(',');
    std::string_view piece = trim_unicode_ws(rest.substr(0, comma));
    if (!piece.empty()) {
      // Listing numbers are 1-based. Subtracting one gives the list position, and the test keeps 0
      // from wrapping. The set collapses repeated numbers.
      if (auto n = parse_u64_plus(piece)) chosen.insert(*n == 0 ? 0 : *n - 1);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::vector<std::size_t> out;
  for (std::size_t p : candidates) {
    // The result follows candidate order, and numbers naming no candidate are ignored. With
    // candidates {0, 2}, "3, 1, 9, 3" gives [0, 2].
    if (chosen.contains(p)) out.push_back(p);
  }
  return out;
}

void add_discovered_cameras(const std::filesystem::path& path, const std::vector<DiscoveredDevice>& list,
                            const std::optional<OnvifCredentials>& credentials, std::istream& in, std::ostream& out) {
  if (!credentials) throw Error("--add needs credentials to resolve stream URLs: re-run with --user <name>");
  Config config;
  try {
    // Read without validation, so a file the agent could not yet run can still gain cameras.
    config = read_config_file(path);
  } catch (const ConfigError& e) {
    if (const auto* missing = e.get_if<ConfigError::NotFound>()) {
      const std::string p = text::display(missing->path);
      throw Error(fmt::format(
          "no config at {}\n\nCreate one first, then re-run this command:\n    cp packages/edge/config.example.toml "
          "{}\n\nEdit cloud_url and the [storage] paths to match this site. The example's placeholder cameras can "
          "stay \u2014 discovery will add the real ones alongside them, and `ombrix remove-camera -i <id>` clears the "
          "placeholders afterwards.",
          p, p));
    }
    // Any other read or parse failure propagates unchanged.
    throw;
  }

  std::vector<std::size_t> candidates;
  {
    // The block keeps the AddableState, which refers into list and config, from outliving this
    // step before config is modified.
    AddableState state{list, config};
    while (auto next = next_addable_device(state)) candidates.push_back(next->first);
  }
  if (candidates.empty()) {
    out << "Nothing to add: no camera resolved successfully, or all are already configured.\n";
    flush(out);
    return;
  }
  out << "Add which? Numbers separated by commas, 'all', or 'none':\n";
  flush(out);
  std::vector<std::size_t> chosen = chosen_positions(read_input_line(in).value_or(""), candidates);
  if (chosen.empty()) {
    out << "Nothing added.\n";
    flush(out);
    return;
  }

  std::size_t added = 0;
  for (std::size_t position : chosen) {
    const DiscoveredDevice& d = list[position];
    const std::string name = device_display_name(d);
    out << "Label for " << safe(d.host) << " [" << safe(name) << "]: ";
    flush(out);
    std::string answer = read_input_line(in).value_or("");
    std::string label(trim_unicode_ws(answer));
    // The name comes from the camera: saved as the listing shows it, so the
    // configuration and everything printing it later hold no control character.
    if (label.empty()) label = safe(name);
    std::string id = fresh_camera_id(config);
    PickedProfiles picked = pick_stream_profiles(d.profiles);
    if (!picked.sub || !picked.sub->rtsp_uri) {
      out << "  skipped " << safe(d.host) << ": no sub-stream URL resolved\n";
      // A device skipped here does not count toward added, and its freshly made id is not kept.
      continue;
    }
    CameraConfig camera;
    camera.id = id;
    camera.label = label;
    // The URLs come from the camera: stored without a byte that could drive a
    // terminal printing the configuration later.
    if (picked.main && picked.main->rtsp_uri) {
      // The URL is made console-safe before credentials are embedded, so the already
      // percent-encoded credentials pass through unchanged, and any user info the camera put in
      // the URL is replaced.
      camera.rtsp_url_main = embed_rtsp_credentials(console_safe_url(*picked.main->rtsp_uri), *credentials);
    }
    camera.rtsp_url_sub = embed_rtsp_credentials(console_safe_url(*picked.sub->rtsp_uri), *credentials);
    config.cameras.push_back(std::move(camera));
    ++added;
    out << "  added " << id << " (" << safe(d.host) << ")\n";
  }
  // When every chosen device was skipped, the file is not rewritten.
  if (added == 0) {
    out << "Nothing added.\n";
    flush(out);
    return;
  }
  // Flushed before saving, so a console write failure stops the command before the file is
  // replaced.
  flush(out);
  save_config(path, config);
  const std::string p = text::display(path);
  out << "\n" << added << " camera(s) written to " << p << "\n"
      << "Restart the agent to apply: ombrix run --config " << p << "\n";
  flush(out);
}

}  // namespace ombrix::discovery
