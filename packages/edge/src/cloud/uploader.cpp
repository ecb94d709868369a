#include "cloud/uploader.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "evidence/spool.hpp"
#include "platform/file_info.hpp"
#include "platform/file_reader.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace ombrix {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotEnrolledEvent =
    "device_id/device_token are not set; the agent is not enrolled and uploads cannot be authenticated. "
    "Spooled files will be retained until enrolment completes. Run: ombrix-edge enrol --code <CODE>";
constexpr std::string_view kRetryEvent = "Upload failed, will retry";
constexpr std::string_view kPickRetryEvent = "Could not pick a file to upload, will retry";
constexpr std::string_view kParkEvent =
    "Parked a spool file that will never upload; it would otherwise block every newer file behind it";
constexpr std::string_view kClearTextEvent = "cloud_url is not HTTPS; the device token is sent in the clear";

UploadOutcome failed(std::string text) { return UploadOutcome{std::move(text), false}; }
UploadOutcome parked() { return UploadOutcome{std::nullopt, false, true}; }

// Whether both names are links to one file: rename(2) between them succeeds
// and changes nothing, so the pending name would stay and be sent for ever.
bool one_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  auto first = platform::entry_info(a, ec);
  if (!first) return false;
  auto second = platform::entry_info(b, ec);
  return second && first->device == second->device && first->inode == second->inode;
}

// The pending name of a file that already carries its delivered name goes;
// the file counts as delivered, once.
UploadOutcome drop_pending_twin(const Uploader& uploader, const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) {
    if (uploader.index) uploader.index->skip(text::utf8_of(path.filename()));
    log::error(kUploaderTarget, kNotMarkedEvent, {{"file", text::display(path)}, {"error", ec.message()}});
    return UploadOutcome{std::nullopt, false};
  }
  log::info(kUploaderTarget, kTwinEvent, {{"file", text::display(path)}});
  return UploadOutcome{std::nullopt, true};
}

}  // namespace

Uploader Uploader::from_config(const Config& config, UploaderTimings timings, HttpClientOptions client_options) {
  Uploader u{.cloud_url = ingest_url(config.cloud_url, ""),
             .device_id = config.device_id.value_or(""),
             .device_token = config.device_token.value_or(""),
             .terminal_id = config.terminal_id.value_or("unknown"),
             .spool_dir = config.storage.spool_dir,
             .client = HttpClient(std::move(client_options)),
             .timings = timings,
             .index = PendingIndex::shared_for(config.storage.spool_dir)};
  return u;
}

std::string ingest_url(std::string_view cloud_url, std::string_view path) {
  std::size_t tail = std::min(cloud_url.find_first_of("?#"), cloud_url.size());
  std::string_view base = cloud_url.substr(0, tail);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path) + std::string(cloud_url.substr(tail));
}

bool cloud_url_sends_token_in_clear(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.size() < scheme.size() || !text::ascii_iequals(url.substr(0, scheme.size()), scheme)) return false;
  std::string_view authority = url.substr(scheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    host = authority.substr(1, authority.find(']') == std::string_view::npos ? std::string_view::npos
                                                                              : authority.find(']') - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (text::ascii_iequals(host, "localhost")) return false;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  return ec || !address.is_loopback();
}

StatusClass classify_ingest_status(int status) {
  if (status >= 200 && status <= 299) return StatusClass::Success;
  // These say nothing about the file (a rotated token, a proxy wanting
  // credentials, a time-out): parking would strand every pending file.
  // 431: the headers were too large (a long token, a proxy's limit).
  if (status == 401 || status == 403 || status == 407 || status == 408 || status == 429 || status == 431)
    return StatusClass::Retry;
  if (status >= 400 && status <= 499) return StatusClass::Park;
  return StatusClass::Retry;
}

std::optional<fs::path> pick_oldest_pending(const Uploader& uploader) { return pick_oldest_pending(uploader, {}); }

std::optional<fs::path> pick_oldest_pending(const Uploader& uploader,
                                            const std::function<bool(std::string_view)>& leave_out) {
  std::optional<PendingFile> next = uploader.index->oldest_except(leave_out);
  if (!next) return std::nullopt;
  return uploader.spool_dir / text::path_from_utf8(next->name);
}

bool park_spool_file(const fs::path& path, std::string_view reason) {
  std::error_code ec;
  fs::rename(path, with_state(path, SpoolState::Rejected), ec);
  log::error(kUploaderTarget, kParkEvent, {{"file", text::display(path)}, {"reason", reason}});
  return !ec;
}

bool park_spool_file(const Uploader& uploader, const fs::path& path, std::string_view reason) {
  bool renamed = park_spool_file(path, reason);
  if (!renamed && uploader.index) uploader.index->skip(text::utf8_of(path.filename()));
  return renamed;
}

boost::asio::awaitable<UploadOutcome> upload_spool_file(const Uploader& uploader, fs::path path) {
  if (!uploader.enrolled()) co_return failed(std::string(kNotEnrolledError));

  auto parsed = parse_spool_name(path);
  if (const ParkReason* reason = std::get_if<ParkReason>(&parsed)) {
    park_spool_file(uploader, path, park_reason_text(*reason));
    co_return parked();
  }
  const SpoolName& name = std::get<SpoolName>(parsed);
  // The client would refuse it on every attempt, and the file, being the
  // oldest, would hold back every newer one.
  if (name.camera_id && !http_header_value_ok(*name.camera_id)) {
    park_spool_file(uploader, path, kInvalidHeaderInNameReason);
    co_return parked();
  }

  const fs::path delivered = with_state(path, SpoolState::Uploaded);
  // Announced again after it was delivered: sent already, not again.
  if (one_file(path, delivered)) co_return drop_pending_twin(uploader, path);

  std::error_code ec;
  std::optional<FileBody> body = FileBody::open(path, ec);
  if (!body) {
    // A link, folder, FIFO or device: nothing of it may be sent, and retrying
    // it would hold back every newer file.
    if (platform::is_not_a_regular_file(ec)) {
      park_spool_file(uploader, path, kNotRegularReason);
      co_return parked();
    }
    co_return failed(ec.message());
  }

  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = ingest_url(uploader.cloud_url, ingest_path(name.kind));
  request.headers = {
      {"X-Device-Id", uploader.device_id},
      {"Authorization", "Bearer " + uploader.device_token},
      {"X-Terminal-Id", uploader.terminal_id},
      {"X-Recorded-At", recorded_at_text(name.recorded_at)},
      {"Content-Type", std::string(content_type(name.kind))},
  };
  if (name.camera_id) request.headers.emplace_back("X-Camera-Id", *name.camera_id);
  request.body = std::move(*body);
  body.reset();
  // No bound on the whole: a few-megabyte segment over a store's uplink takes minutes.
  request.timeout = std::chrono::milliseconds::zero();
  request.stall_timeout = uploader.timings.stall_timeout;
  request.read_body_on_2xx = false;
  request.end_at_2xx_head = true;
  request.read_body_otherwise = true;
  request.max_redirects = 0;

  // Cancellation throws out of here: the file keeps its pending name.
  HttpResult result = co_await async_perform(uploader.client, std::move(request));
  if (!result.ok()) co_return failed(result.error().text);
  const HttpResponse& response = result.response();

  switch (classify_ingest_status(response.status)) {
    case StatusClass::Success: {
      log::info(kUploaderTarget, "Uploaded successfully", {{"file", text::display(path)}});
      // Both names on one file (linked in again while in flight): the rename
      // succeeds and leaves the pending name.
      fs::rename(path, delivered, ec);
      if (!ec && one_file(path, delivered)) co_return drop_pending_twin(uploader, path);
      if (ec) {
        // Sending it again would only duplicate it at the cloud.
        if (uploader.index) uploader.index->skip(text::utf8_of(path.filename()));
        log::error(kUploaderTarget, kNotMarkedEvent, {{"file", text::display(path)}, {"error", ec.message()}});
      }
      co_return UploadOutcome{std::nullopt, !ec};
    }
    case StatusClass::Park: {
      std::string body_text = response.body ? decode_body_text(*response.body, response.content_type) : "";
      park_spool_file(uploader, path,
                      fmt::format("cloud rejected it: HTTP {} {}", http_status_text(response.status), body_text));
      co_return parked();
    }
    case StatusClass::Retry:
      break;
  }
  std::string body_text = response.body ? decode_body_text(*response.body, response.content_type) : "";
  co_return failed(fmt::format("ingest upload failed (HTTP {}): {}", http_status_text(response.status), body_text));
}

boost::asio::awaitable<void> run_uploader(SharedConfig config, UploaderTimings timings) {
  Uploader uploader = Uploader::from_config(*config, timings);
  uploader.running->store(true);
  log::info(kUploaderTarget, "Starting cloud uploader", {{"spool_dir", text::display(uploader.spool_dir)}});
  if (cloud_url_sends_token_in_clear(uploader.cloud_url)) log::warn(kUploaderTarget, kClearTextEvent);
  if (!uploader.enrolled()) log::error(kUploaderTarget, kNotEnrolledEvent);
  // The index's walks run on the blocking pool; no worker waits for them.
  co_await wait_until_deliverable(*uploader.index);

  // A file that keeps failing on its own must not hold back every newer one
  // for ever: after a run of failures the next file is tried once, and if
  // that one goes, the failing file waits behind the newer ones for a while.
  // When the next one fails too the cloud is at fault and the order stays.
  std::string failing;             // the name of the last failed attempt
  unsigned failures = 0;           // its failures in a row
  std::map<std::string, runtime::Clock::time_point, std::less<>> held_back;  // name -> until
  while (uploader.running->load()) {
    std::optional<fs::path> path;
    bool failed_attempt = false;
    bool pause = true;
    try {
      const auto now = runtime::Clock::now();
      std::erase_if(held_back, [&](const auto& entry) { return entry.second <= now; });
      const bool yielding = failures >= uploader.timings.failures_before_yield;
      path = pick_oldest_pending(uploader, [&](std::string_view name) {
        return held_back.contains(name) || (yielding && name == failing);
      });
      const bool probe = yielding && path.has_value() && text::utf8_of(path->filename()) != failing;
      // Nothing else waits: the held-back and the failing files are tried as usual.
      if (!path) path = pick_oldest_pending(uploader);
      if (path) {
        const std::string name = text::utf8_of(path->filename());
        UploadOutcome outcome = co_await upload_spool_file(uploader, *path);
        if (!outcome.ok()) {
          log::error(kUploaderTarget, kRetryEvent, {{"file", text::display(*path)}, {"error", *outcome.error}});
          failed_attempt = true;
          failures = name == failing ? failures + 1 : 1;
          failing = name;
        } else {
          // A parked file says nothing about the cloud: the next one is tried.
          if (probe && outcome.delivered) {
            log::warn(kUploaderTarget, kYieldEvent,
                      {{"file", text::display(uploader.spool_dir / text::path_from_utf8(failing))}, {"failures", failures}});
            held_back[failing] = runtime::Clock::now() + uploader.timings.hold_back;
          }
          if (name == failing || (probe && outcome.delivered)) {
            failing.clear();
            failures = 0;
          }
          // A parked file was never sent, and a backlog drains without the pause.
          pause = !(outcome.delivered || outcome.parked);
        }
      }
    } catch (...) {
      runtime::rethrow_if_cancelled();
      std::string what = "unexpected failure";
      try {
        throw;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      if (path) {
        log::error(kUploaderTarget, kRetryEvent, {{"file", text::display(*path)}, {"error", what}});
      } else {
        // No file was taken yet: the spool itself failed to say what waits.
        log::error(kUploaderTarget, kPickRetryEvent, {{"spool_dir", text::display(uploader.spool_dir)}, {"error", what}});
      }
      failed_attempt = true;
      pause = true;
    }
    if (failed_attempt) co_await runtime::sleep_for(uploader.timings.failure_wait);
    if (pause) {
      co_await runtime::sleep_for(uploader.timings.cycle);
    } else {
      co_await runtime::checkpoint();
    }
  }
}

}  // namespace ombrix
