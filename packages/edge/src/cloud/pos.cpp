/*
 * Produces simulated point-of-sale documents as JSON in the spool directory. generate_pos_export
 * derives a few exception transactions and three shift summaries from one wall-clock instant.
 * pos_document_text serialises them with a second instant, which also names the file.
 * PosSimulator::run_cycle writes through write_spool_file and queues each document it could not
 * write; retry_unwritten drains that queue from the front. run_pos_simulator polls at a fixed step
 * until the shared running flag is cleared.
 */
#include "cloud/pos.hpp"

#include <array>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/timefmt.hpp"
#include "evidence/spool.hpp"
#include "runtime/clock.hpp"

namespace ombrix {

namespace {

using namespace std::chrono;
constexpr std::string_view kTarget = "ombrix::pos";

// Exception i takes entry i % 5. At most five exceptions are made, so each type appears at most
// once per export.
constexpr std::array<std::string_view, 5> kTxTypes{"void", "refund", "no_sale", "discount", "open_drawer"};

// Formats the UTC calendar day of `t` as YYYY-MM-DD with dashes, or as YYYYMMDD without. The time
// of day plays no part.
std::string ymd_text(system_clock::time_point t, bool dashes) {
  const year_month_day ymd{floor<days>(t)};
  return fmt::format("{:04}{}{:02}{}{:02}", static_cast<int>(ymd.year()), dashes ? "-" : "",
                     static_cast<unsigned>(ymd.month()), dashes ? "-" : "", static_cast<unsigned>(ymd.day()));
}

// Optional texts are written null when absent, like every other record field.
nlohmann::json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

nlohmann::json item_json(const PosItem& item) {
  nlohmann::json j = nlohmann::json::object();
  j["sku"] = item.sku;
  j["description"] = item.description;
  j["quantity"] = item.quantity;
  j["unit_price"] = item.unit_price;
  j["total"] = item.total;
  j["category"] = opt(item.category);
  return j;
}

// Items are collected into an explicit array, so an exception without items still writes [] rather
// than null.
nlohmann::json exception_json(const PosException& e) {
  nlohmann::json j = nlohmann::json::object();
  j["tx_id"] = e.tx_id;
  j["terminal_id"] = e.terminal_id;
  j["cashier_id"] = e.cashier_id;
  j["tx_type"] = e.tx_type;
  j["amount"] = e.amount;
  j["currency"] = e.currency;
  j["timestamp"] = e.timestamp;
  nlohmann::json items = nlohmann::json::array();
  for (const auto& item : e.items) items.push_back(item_json(item));
  j["items"] = std::move(items);
  j["reason"] = opt(e.reason);
  return j;
}

nlohmann::json summary_json(const ShiftSummary& s) {
  nlohmann::json j = nlohmann::json::object();
  j["terminal_id"] = s.terminal_id;
  j["date"] = s.date;
  j["shift_start"] = s.shift_start;
  j["shift_end"] = opt(s.shift_end);
  j["total_transactions"] = s.total_transactions;
  j["total_amount"] = s.total_amount;
  j["exception_count"] = s.exception_count;
  j["exception_amount"] = s.exception_amount;
  j["cashier_id"] = s.cashier_id;
  return j;
}

}  // namespace

// Everything here derives from t1, so equal instants give equal exports. The count is 2 + (seconds
// since UTC midnight) % 4; at 00:01:07, 67 % 4 = 3 gives five exceptions. Exception i goes to
// terminal i % 3 + 1 and costs i × 12.5 + 5, so the amounts are 5, 17.5, 30, 42.5 and 55. Its
// timestamp is 120 s × i before t1.
PosExport generate_pos_export(system_clock::time_point t1) {
  const std::string d1 = ymd_text(t1, true);
  const std::string d1_compact = ymd_text(t1, false);
  const auto since_midnight = floor<seconds>(t1) - floor<days>(t1);
  const std::uint64_t n = 2 + static_cast<std::uint64_t>(since_midnight.count()) % 4;

  PosExport doc;
  for (std::uint64_t i = 0; i < n; ++i) {
    PosException e;
    e.tx_id = fmt::format("tx_{}_{}", d1_compact, i);
    e.terminal_id = fmt::format("term_{:03}", i % 3 + 1);
    e.cashier_id = fmt::format("cash_{:02}", i % 5 + 1);
    e.tx_type = std::string(kTxTypes[i % 5]);
    e.amount = static_cast<double>(i) * 12.5 + 5.0;
    e.currency = "MMK";
    e.timestamp = timefmt::rfc3339(t1 - seconds(120) * static_cast<std::int64_t>(i));
    PosItem item;
    item.sku = fmt::format("SKU{:05}", i * 100);
    item.description = fmt::format("Simulated item {}", i);
    item.quantity = 1.0;
    item.unit_price = e.amount;
    item.total = e.amount;
    item.category = "test";
    e.items.push_back(std::move(item));
    e.reason = "Simulated " + e.tx_type + " reason";
    doc.exceptions.push_back(std::move(e));
  }
  // There are three summaries whatever the count, each totalling the exceptions with its
  // terminal_id. With five exceptions, term_001 holds i = 0 and 3, giving a count of 2 and an
  // amount of 5 + 42.5 = 47.5.
  for (std::uint64_t k = 0; k < 3; ++k) {
    ShiftSummary s;
    s.terminal_id = fmt::format("term_{:03}", k + 1);
    s.date = d1;
    // Fixed clock times and a fixed offset are appended to the UTC date d1; they are not derived
    // from t1.
    s.shift_start = d1 + "T09:00:00+06:30";
    s.shift_end = d1 + "T22:00:00+06:30";
    s.total_transactions = 150 + 30 * k;
    s.total_amount = 450000.0 + 85000.0 * static_cast<double>(k);
    s.exception_count = 0;
    // Starts from negative zero so that a terminal without exceptions shows -0.0.
    s.exception_amount = -0.0;
    for (const auto& e : doc.exceptions) {
      if (e.terminal_id != s.terminal_id) continue;
      ++s.exception_count;
      s.exception_amount += e.amount;
    }
    s.cashier_id = fmt::format("cash_{:02}", k + 1);
    doc.summaries.push_back(std::move(s));
  }
  return doc;
}

// Dumped with a two-space indent and with non-ASCII kept as is. Invalid UTF-8 in any field is
// replaced instead of making dump throw.
std::string pos_document_text(std::string_view site_id, system_clock::time_point t2, const PosExport& doc) {
  // nlohmann::json keeps its members in a std::map: byte order of the keys.
  nlohmann::json j = nlohmann::json::object();
  j["site_id"] = std::string(site_id);
  j["exported_at"] = timefmt::rfc3339(t2);
  j["date"] = ymd_text(t2, true);
  nlohmann::json exceptions = nlohmann::json::array();
  for (const auto& e : doc.exceptions) exceptions.push_back(exception_json(e));
  j["exceptions"] = std::move(exceptions);
  nlohmann::json summaries = nlohmann::json::array();
  for (const auto& s : doc.summaries) summaries.push_back(summary_json(s));
  j["shift_summaries"] = std::move(summaries);
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Throws Error with the failure text. The returned path uses the name write_spool_file reports,
// which differs from txns_spool_name(t2) when that second is already taken.
std::filesystem::path write_pos_export(const std::filesystem::path& spool_dir, std::string_view site_id,
                                       system_clock::time_point t2, const PosExport& doc) {
  const std::string content = pos_document_text(site_id, t2, doc);
  // Temporary name, then rename: the uploader never sees half a document.
  std::string name;
  if (auto failed = write_spool_file(spool_dir, txns_spool_name(t2), content, SpoolPlacement::NextFreeSecond, &name)) {
    throw Error(*failed);
  }
  return spool_dir / text::path_from_utf8(name);
}

PosSimulator PosSimulator::from_config(const Config& config) {
  PosSimulator sim;
  sim.spool_dir = config.storage.spool_dir;
  sim.site_id = config.site_id.value_or("unknown");
  return sim;
}

// The backlog gets its chance first. t1 shapes the content, while t2, read after generation,
// stamps exported_at and names the file. `made` is set only once the text exists, so a failure
// before that point queues nothing.
void PosSimulator::run_cycle(const WallClock& wall) {
  retry_unwritten();
  std::optional<UnwrittenExport> made;
  try {
    const auto t1 = wall();
    PosExport doc = generate_pos_export(t1);
    const auto t2 = wall();
    made = UnwrittenExport{txns_spool_name(t2), pos_document_text(site_id, t2, doc)};
    // Temporary name, then rename: the uploader never sees half a document.
    // A name taken (two exports in one second, a clock stepped back) gets the next free second.
    std::string placed;
    if (auto failed = write_spool_file(spool_dir, made->name, made->content, SpoolPlacement::NextFreeSecond,
                                       &placed)) {
      throw Error(*failed);
    }
    log::info(kTarget, "Wrote POS export",
              {{"file", text::display(spool_dir / text::path_from_utf8(placed))},
               {"exceptions", doc.exceptions.size()},
               {"summaries", doc.summaries.size()}});
    ++exports;
  } catch (const std::exception& e) {
    log::error(kTarget, "POS export cycle failed", {{"error", e.what()}});
    // Written once the spool takes it again (a full volume), in order.
    if (made) {
      // At kMaxUnwritten the oldest waiting document is dropped, keeping the queue bounded during
      // a long outage.
      if (unwritten.size() >= kMaxUnwritten) unwritten.pop_front();
      unwritten.push_back(std::move(*made));
    }
  }
}

// Stops at the first failed write, which leaves that document first in line for the next call.
// write_spool_file returns a value only on failure.
void PosSimulator::retry_unwritten() {
  while (!unwritten.empty()) {
    const UnwrittenExport& next = unwritten.front();
    std::string placed;
    if (write_spool_file(spool_dir, next.name, next.content, SpoolPlacement::NextFreeSecond, &placed)) return;
    log::info(kTarget, "Wrote POS export after an earlier failure", {{"file", text::display(spool_dir / text::path_from_utf8(placed))}});
    ++exports;
    unwritten.pop_front();
  }
}

// If the spool directory cannot be created, the coroutine returns without running. The first cycle
// comes one interval after start. Each step either runs a cycle, which retries on its own, or only
// retries when the backlog is non-empty and `retry` has passed.
boost::asio::awaitable<void> run_pos_simulator(SharedConfig config, PosTimings timings) {
  PosSimulator sim = PosSimulator::from_config(*config);
  sim.running->store(true);
  log::info(kTarget, "Starting simulated POS exporter",
            {{"spool_dir", text::display(sim.spool_dir)}, {"site_id", sim.site_id}});
  std::error_code ec;
  std::filesystem::create_directories(sim.spool_dir, ec);
  if (ec) co_return;
  sim.last_export = runtime::Clock::now();
  sim.exports = 0;
  const WallClock wall = [] { return system_clock::now(); };
  runtime::Clock::time_point last_retry = sim.last_export;
  for (;;) {
    if (!sim.running->load()) {
      log::info(kTarget, fmt::format("POS exporter stopped after {} exports", sim.exports));
      co_return;
    }
    if (runtime::Clock::now() - sim.last_export >= timings.interval) {
      sim.run_cycle(wall);
      sim.last_export = runtime::Clock::now();
    } else if (!sim.unwritten.empty() && runtime::Clock::now() - last_retry >= timings.retry) {
      sim.retry_unwritten();
      last_retry = runtime::Clock::now();
    }
    co_await runtime::sleep_for(timings.step);
  }
}

}  // namespace ombrix
