#pragma once
// The spool uploader: sends the oldest pending spool file to the cloud ingest
// API, one at a time, and renames it by the outcome (uploaded, rejected, or
// left pending to be tried again). See docs/design/spool-handover.md.
//
//   runtime::spawn_task("uploader", run_uploader(config));   // runs until aborted
//
// Log events have the target "ombrix::uploader".
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cloud/http.hpp"
#include "config/config.hpp"
#include "evidence/pending_index.hpp"

namespace ombrix {

inline constexpr std::string_view kUploaderTarget = "ombrix::uploader";

// Waits and limits of the uploader; the defaults are the product's.
struct UploaderTimings {
  std::chrono::milliseconds cycle{2'000};           // after every cycle (see run_uploader)
  std::chrono::milliseconds failure_wait{30'000};   // extra, after a failed attempt
  // Connecting, and any span in which the transfer moves less than a byte a
  // second: a silent cloud is cut, a slow uplink is not.
  std::chrono::milliseconds stall_timeout{120'000};
  // A file that failed this many attempts in a row lets the next one try;
  // when that one goes, the first waits this long behind the newer files.
  unsigned failures_before_yield = 3;
  std::chrono::milliseconds hold_back{10 * 60'000};
};

// Built once at task start; never changed afterwards.
struct Uploader {
  std::string cloud_url;     // every trailing "/" of its path removed (ingest_url)
  std::string device_id;     // empty when unset
  std::string device_token;  // empty when unset
  std::string terminal_id;   // "unknown" only when the key is absent
  std::filesystem::path spool_dir;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  HttpClient client;
  UploaderTimings timings;
  // The pending files of `spool_dir`, shared with the health monitor.
  std::shared_ptr<PendingIndex> index;

  static Uploader from_config(const Config& config, UploaderTimings timings = {},
                              HttpClientOptions client_options = {});

  bool enrolled() const { return !device_id.empty() && !device_token.empty(); }
};

// `cloud_url` with `path` ("/ingest/segments") put after its own path, whose
// trailing slashes are dropped, and before its query and fragment:
// "https://h/base/?key=K" gives "https://h/base/ingest/segments?key=K".
std::string ingest_url(std::string_view cloud_url, std::string_view path);

// Whether `cloud_url` is plain http to a host that is not a loopback address,
// so the bearer token would cross the network readable.
bool cloud_url_sends_token_in_clear(std::string_view cloud_url);

enum class StatusClass {
  Success,  // 2xx: the file is delivered
  Park,     // 4xx that judges the file itself: it can never be delivered
  Retry,    // 401, 403, 407, 408, 429, 431, 1xx, 3xx, 5xx and the rest
};
StatusClass classify_ingest_status(int status);

// The pending entry of `spool_dir` with the smallest last-write time (of
// equals, the smallest name), or none; from the index, none while its first
// walk has offered nothing yet. Only names whose text after the last "." is exactly
// "pending" count; nothing is logged.
std::optional<std::filesystem::path> pick_oldest_pending(const Uploader& uploader);
// The same, leaving out the names `leave_out` refuses.
std::optional<std::filesystem::path> pick_oldest_pending(const Uploader& uploader,
                                                         const std::function<bool(std::string_view)>& leave_out);

// Renames `path` to its "rejected" name and logs why; returns whether the
// rename worked. With an uploader, a file that keeps its name is skipped for
// the rest of the run, so it is parked (and logged) once.
bool park_spool_file(const std::filesystem::path& path, std::string_view reason);
bool park_spool_file(const Uploader& uploader, const std::filesystem::path& path, std::string_view reason);

inline constexpr std::string_view kNotEnrolledError = "device not enrolled; cannot authenticate upload";
inline constexpr std::string_view kInvalidHeaderInNameReason = "invalid header value in the file name";
inline constexpr std::string_view kNotRegularReason = "not a regular file";
inline constexpr std::string_view kTwinEvent =
    "Spool file was delivered already; removed its second pending name";
inline constexpr std::string_view kYieldEvent =
    "A spool file keeps failing while newer ones go; it waits behind them for a while";
inline constexpr std::string_view kNotMarkedEvent =
    "Delivered a spool file but could not mark it uploaded; it is not sent again until the agent restarts";

struct UploadOutcome {
  // Set when the attempt failed: the file keeps its pending name.
  std::optional<std::string> error;
  // The file was delivered and now carries its "uploaded" name.
  bool delivered = false;
  // The file was parked: no delivery attempt, so no pause follows.
  bool parked = false;

  bool ok() const { return !error.has_value(); }
};

// One delivery attempt for the pending file `path`. A parked file counts as
// success. A pending name that is a second link to the file under its
// delivered name (same device and inode) is removed and counts as delivered,
// whether found before sending or around the rename. `uploader` must outlive the returned awaitable; it is only read.
// An abort while the request is in flight leaves the file untouched.
boost::asio::awaitable<UploadOutcome> upload_spool_file(const Uploader& uploader, std::filesystem::path path);

// The task body: logs its start, then delivers the spool folder forever.
boost::asio::awaitable<void> run_uploader(SharedConfig config, UploaderTimings timings = {});

}  // namespace ombrix
