#pragma once
// The simulated point-of-sale exporter: every 30 seconds a made-up export of
// exception transactions and shift summaries, derived from the clock alone,
// is handed to the uploader as a pending transaction file.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "runtime/clock.hpp"

namespace ombrix {

struct PosItem {
  std::string sku;
  std::string description;
  double quantity = 1.0;
  double unit_price = 0.0;
  double total = 0.0;
  std::optional<std::string> category;
};

struct PosException {
  std::string tx_id;
  std::string terminal_id;
  std::string cashier_id;
  std::string tx_type;
  double amount = 0.0;
  std::string currency;
  std::string timestamp;
  std::vector<PosItem> items;
  std::optional<std::string> reason;
};

struct ShiftSummary {
  std::string terminal_id;
  std::string date;
  std::string shift_start;
  std::optional<std::string> shift_end;
  std::uint64_t total_transactions = 0;
  double total_amount = 0.0;
  std::uint64_t exception_count = 0;
  double exception_amount = -0.0;
  std::string cashier_id;
};

struct PosExport {
  std::vector<PosException> exceptions;
  std::vector<ShiftSummary> summaries;
};

// The exceptions and summaries for the clock reading `t1` (UTC).
PosExport generate_pos_export(std::chrono::system_clock::time_point t1);

// The file's JSON text: keys in byte order at every level, two-space indent,
// no line end after the final brace.
std::string pos_document_text(std::string_view site_id, std::chrono::system_clock::time_point t2,
                              const PosExport& doc);

// Writes the document as spool_dir/txns_<t2>.json.pending (replacing a file of
// that name, never showing a partial one); returns the path. Throws Error.
std::filesystem::path write_pos_export(const std::filesystem::path& spool_dir, std::string_view site_id,
                                       std::chrono::system_clock::time_point t2, const PosExport& doc);

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct PosSimulator {
  std::filesystem::path spool_dir;
  std::string site_id;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  runtime::Clock::time_point last_export;
  std::uint64_t exports = 0;

  // Exports the spool did not take (a full volume), oldest first.
  struct UnwrittenExport {
    std::string name;
    std::string content;
  };
  static constexpr std::size_t kMaxUnwritten = 1024;
  std::deque<UnwrittenExport> unwritten;

  static PosSimulator from_config(const Config& config);

  // One export: T1 and T2 are read from `wall` in that order. Logs the
  // outcome; a failed write is kept to be tried again (first thing in the
  // next cycle, or by retry_unwritten).
  void run_cycle(const WallClock& wall);
  // Writes the kept exports in order until one fails again; INFO "Wrote POS
  // export after an earlier failure" each.
  void retry_unwritten();
};

struct PosTimings {
  runtime::Clock::duration interval = std::chrono::seconds(30);
  runtime::Clock::duration step = std::chrono::milliseconds(100);
  runtime::Clock::duration retry = std::chrono::seconds(5);  // kept exports, between cycles
};

// The exporter task; started by `run` and ended only by cancellation.
boost::asio::awaitable<void> run_pos_simulator(SharedConfig config, PosTimings timings = {});

}  // namespace ombrix
