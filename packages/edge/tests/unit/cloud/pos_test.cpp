/*
 * Checks the simulated POS export. generate_pos_export builds exceptions and per-terminal shift
 * summaries from a time t1. pos_document_text renders them with an export time t2, and
 * write_pos_export puts that text in the spool directory under a name taken from t2. PosSimulator
 * ties these together, reading its site and spool directory from Config and counting only cycles
 * whose write succeeded. Times are built in UTC from a date and an offset from midnight.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/log.hpp"
#include "cloud/pos.hpp"
#include "support/tempdir.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::TempDir;

// Turns a calendar date plus an offset from midnight into a system_clock time, read as UTC.
system_clock::time_point at_time(year_month_day d, system_clock::duration since_midnight) {
  return sys_days{d} + since_midnight;
}

const year_month_day k20250301 = 2025y / 3 / 1;

// The number of generated exceptions depends on t1's seconds: two at 10:00:00 and five at
// 10:00:03. Each summary sums its terminal's exceptions; at 10:00:03 term_001 gets 5.0 + 42.5 =
// 47.5 over two. A terminal with no exceptions has amount -0.0.
TEST(PosExport, ExceptionsAndSummariesFollowTheSecondsOfTheDay) {
  struct Ex {
    std::string terminal, cashier, type, sku;
    double amount;
  };
  struct Sum {
    std::uint64_t count;
    double amount;
  };
  // t1 as an offset from midnight, the expected exceptions in order, and the expected summaries
  // for term_001 to term_003.
  struct Case {
    system_clock::duration t1;
    std::vector<Ex> exceptions;
    std::array<Sum, 3> summaries;
  };
  const std::vector<Case> cases = {
      {10h,
       {{"term_001", "cash_01", "void", "SKU00000", 5.0}, {"term_002", "cash_02", "refund", "SKU00100", 17.5}},
       {{{1, 5.0}, {1, 17.5}, {0, -0.0}}}},
      {10h + 3s,
       {{"term_001", "cash_01", "void", "SKU00000", 5.0},
        {"term_002", "cash_02", "refund", "SKU00100", 17.5},
        {"term_003", "cash_03", "no_sale", "SKU00200", 30.0},
        {"term_001", "cash_04", "discount", "SKU00300", 42.5},
        {"term_002", "cash_05", "open_drawer", "SKU00400", 55.0}},
       {{{2, 47.5}, {2, 72.5}, {1, 30.0}}}},
  };
  for (const auto& c : cases) {
    const auto t1 = at_time(k20250301, c.t1);
    const PosExport doc = generate_pos_export(t1);
    ASSERT_EQ(doc.exceptions.size(), c.exceptions.size());
    for (std::size_t i = 0; i < c.exceptions.size(); ++i) {
      const auto& e = doc.exceptions[i];
      SCOPED_TRACE(e.tx_id);
      // Transaction ids are the t1 date without separators plus the exception's index.
      EXPECT_EQ(e.tx_id, "tx_20250301_" + std::to_string(i));
      EXPECT_EQ(e.terminal_id, c.exceptions[i].terminal);
      EXPECT_EQ(e.cashier_id, c.exceptions[i].cashier);
      EXPECT_EQ(e.tx_type, c.exceptions[i].type);
      EXPECT_EQ(e.amount, c.exceptions[i].amount);
      EXPECT_EQ(e.reason, "Simulated " + c.exceptions[i].type + " reason");
      ASSERT_EQ(e.items.size(), 1u);
      EXPECT_EQ(e.items[0].sku, c.exceptions[i].sku);
      EXPECT_EQ(e.items[0].description, "Simulated item " + std::to_string(i));
      // Each exception carries one item whose total equals the exception amount.
      EXPECT_EQ(e.items[0].total, e.amount);
    }
    ASSERT_EQ(doc.summaries.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
      const auto& s = doc.summaries[k];
      EXPECT_EQ(s.exception_count, c.summaries[k].count) << s.terminal_id;
      EXPECT_EQ(s.exception_amount, c.summaries[k].amount) << s.terminal_id;
      // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is checked separately.
      EXPECT_EQ(std::signbit(s.exception_amount), std::signbit(c.summaries[k].amount)) << s.terminal_id;
    }
  }
  // At 10:00:02 the list reaches at least a third entry, with index 2 in its id.
  EXPECT_EQ(generate_pos_export(at_time(k20250301, 10h + 2s)).exceptions[2].tx_id, "tx_20250301_2");
}

// Keys in byte order at every level, -0.0, 450000.0, 1.0 and the fraction digits.
constexpr std::string_view kGolden = R"({
  "date": "2025-03-01",
  "exceptions": [
    {
      "amount": 5.0,
      "cashier_id": "cash_01",
      "currency": "MMK",
      "items": [
        {
          "category": "test",
          "description": "Simulated item 0",
          "quantity": 1.0,
          "sku": "SKU00000",
          "total": 5.0,
          "unit_price": 5.0
        }
      ],
      "reason": "Simulated void reason",
      "terminal_id": "term_001",
      "timestamp": "2025-03-01T10:00:00.250+00:00",
      "tx_id": "tx_20250301_0",
      "tx_type": "void"
    },
    {
      "amount": 17.5,
      "cashier_id": "cash_02",
      "currency": "MMK",
      "items": [
        {
          "category": "test",
          "description": "Simulated item 1",
          "quantity": 1.0,
          "sku": "SKU00100",
          "total": 17.5,
          "unit_price": 17.5
        }
      ],
      "reason": "Simulated refund reason",
      "terminal_id": "term_002",
      "timestamp": "2025-03-01T09:58:00.250+00:00",
      "tx_id": "tx_20250301_1",
      "tx_type": "refund"
    }
  ],
  "exported_at": "2025-03-01T10:00:00.251+00:00",
  "shift_summaries": [
    {
      "cashier_id": "cash_01",
      "date": "2025-03-01",
      "exception_amount": 5.0,
      "exception_count": 1,
      "shift_end": "2025-03-01T22:00:00+06:30",
      "shift_start": "2025-03-01T09:00:00+06:30",
      "terminal_id": "term_001",
      "total_amount": 450000.0,
      "total_transactions": 150
    },
    {
      "cashier_id": "cash_02",
      "date": "2025-03-01",
      "exception_amount": 17.5,
      "exception_count": 1,
      "shift_end": "2025-03-01T22:00:00+06:30",
      "shift_start": "2025-03-01T09:00:00+06:30",
      "terminal_id": "term_002",
      "total_amount": 535000.0,
      "total_transactions": 180
    },
    {
      "cashier_id": "cash_03",
      "date": "2025-03-01",
      "exception_amount": -0.0,
      "exception_count": 0,
      "shift_end": "2025-03-01T22:00:00+06:30",
      "shift_start": "2025-03-01T09:00:00+06:30",
      "terminal_id": "term_003",
      "total_amount": 620000.0,
      "total_transactions": 210
    }
  ],
  "site_id": "site-1"
})";

TEST(PosExport, DocumentTextIsExact) {
  // exported_at comes from t1 + 1 ms, so it reads .251 while the first exception keeps t1's .250.
  // The second exception is stamped two minutes before t1.
  const auto t1 = at_time(k20250301, 10h + 250ms);
  // Compared against kGolden byte for byte, including key order, indentation and how -0.0 and
  // whole numbers are written.
  EXPECT_EQ(pos_document_text("site-1", t1 + 1ms, generate_pos_export(t1)), kGolden);
}

TEST(PosExport, CycleAcrossMidnightDatesTransactionsByT1AndTheFileByT2) {
  TempDir tmp;
  const auto t1 = at_time(k20250301, 23h + 59min + 59s + 900ms);
  const auto t2 = at_time(2025y / 3 / 2, 100ms);
  const PosExport doc = generate_pos_export(t1);
  EXPECT_EQ(doc.exceptions[0].tx_id, "tx_20250301_0");
  EXPECT_EQ(doc.summaries[0].date, "2025-03-01");
  EXPECT_EQ(doc.summaries[0].shift_start, "2025-03-01T09:00:00+06:30");
  EXPECT_EQ(doc.summaries[0].shift_end, "2025-03-01T22:00:00+06:30");
  // The returned path is the final .pending file; its content equals pos_document_text for the
  // same site, t2 and doc.
  const fs::path file = write_pos_export(tmp.path(), "s", t2, doc);
  EXPECT_EQ(file, tmp / "txns_20250302T000000.json.pending");
  const std::string text = testing::read_file(file);
  EXPECT_NE(text.find("\"date\": \"2025-03-02\",\n  \"exceptions\""), std::string::npos);
  EXPECT_NE(text.find("\"exported_at\": \"2025-03-02T00:00:00.100+00:00\""), std::string::npos);
  // The directory count below confirms that no intermediate file, such as a .partial copy,
  // remains.
  EXPECT_EQ(text, pos_document_text("s", t2, doc));
  // Nothing but the final file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(PosExport, FileNameTruncatesTheFraction) {
  TempDir tmp;
  // At 10:15:12.999 the name keeps 101512; the fraction is dropped, not rounded.
  const auto t2 = at_time(k20250301, 10h + 15min + 12s + 999ms);
  EXPECT_EQ(write_pos_export(tmp.path(), "s", t2, generate_pos_export(t2)).filename(),
            "txns_20250301T101512.json.pending");
}

// site_id falls back to unknown only when the optional is unset; an empty string is kept.
// spool_dir is copied from storage.
TEST(PosSimulator, SiteIdDefaultsToUnknownOnlyWhenAbsent) {
  Config config;
  config.storage.spool_dir = "/spool";
  EXPECT_EQ(PosSimulator::from_config(config).site_id, "unknown");
  config.site_id = "";
  EXPECT_EQ(PosSimulator::from_config(config).site_id, "");
  config.site_id = "store-7";
  EXPECT_EQ(PosSimulator::from_config(config).site_id, "store-7");
  EXPECT_EQ(PosSimulator::from_config(config).spool_dir, "/spool");
}

TEST(PosSimulator, FailedCycleLogsAnErrorAndIsNotCounted) {
  TempDir tmp;
  log::ScopedCapture cap;
  // Built from an empty Config, then pointed at the temporary directory.
  PosSimulator sim = PosSimulator::from_config(Config{});
  sim.spool_dir = tmp.path();
  const auto t = at_time(k20250301, 10h);
  // A folder with content where the file is written: fails for root too.
  fs::create_directories(tmp / "txns_20250301T100000.json.pending.partial" / "x");
  // run_cycle takes a callable for the current time. At 10:00:00 the write meets the non-empty
  // folder at its .partial path, so the cycle logs one error and exports stays 0.
  sim.run_cycle([t] { return t; });
  EXPECT_EQ(sim.exports, 0u);
  auto failed = cap.find("POS export cycle failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::Error);
  EXPECT_EQ(failed[0].target, "ombrix::pos");
  ASSERT_NE(failed[0].field("error"), nullptr);
  EXPECT_FALSE(failed[0].field("error")->empty());
  EXPECT_TRUE(cap.find("Wrote POS export").empty());

  // The next cycle, one second later, succeeds.
  sim.run_cycle([t] { return t + 1s; });
  // One second later the file name differs, so the folder no longer collides and the count reaches
  // 1.
  EXPECT_EQ(sim.exports, 1u);
  auto wrote = cap.find("Wrote POS export");
  ASSERT_EQ(wrote.size(), 1u);
  EXPECT_EQ(*wrote[0].field("file"), (tmp / "txns_20250301T100001.json.pending").string());
  // At 10:00:01 the cycle writes three exceptions, logged as text alongside three summaries.
  EXPECT_EQ(*wrote[0].field("exceptions"), "3");
  EXPECT_EQ(*wrote[0].field("summaries"), "3");
}

}  // namespace
}  // namespace ombrix
