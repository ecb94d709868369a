// The pending index (docs/design/pending-index.md) on a real folder with the
// real folder watch: what it holds after arrivals, renames, deletions, time
// changes, lost events and a replaced folder, and what it cleans at start.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "evidence/pending_index.hpp"
#include "runtime/runtime.hpp"
#include "support/tempdir.hpp"
#include "support/wait.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::TempDir;
using testing::wait_until;
using testing::write_file;

void make_dated(const fs::path& p, system_clock::time_point t) {
  write_file(p, "x");
  fs::last_write_time(p, file_clock::from_sys(t));
}

platform::FileTime ft(system_clock::time_point t) { return platform::to_file_time(t); }

// What the index answers once it has seen the changes made so far: a Windows
// watch reports a change after the call that made it returns (on Linux the
// first answer is already that). The last answer, to compare with `want`.
template <class T>
T once_settled(const std::function<T()>& read, const T& want) {
  T got = read();
  (void)wait_until([&] { return (got = read()) == want; }, 5s);
  return got;
}
std::optional<std::string> oldest_name(PendingIndex& index, const std::optional<std::string>& want) {
  return once_settled<std::optional<std::string>>(
      [&] {
        auto f = index.oldest();
        return f ? std::optional(f->name) : std::nullopt;
      },
      want);
}
using CountAndOldest = std::pair<std::uint64_t, std::optional<platform::FileTime>>;
CountAndOldest summary_of(PendingIndex& index, const CountAndOldest& want) {
  return once_settled<CountAndOldest>(
      [&] {
        PendingSummary s = index.summary();
        return CountAndOldest{s.count, s.oldest};
      },
      want);
}

// A large spool folder; under wine, where each file costs a few calls to the
// wine server, a smaller one that still spans several offers.
#ifdef _WIN32
constexpr int kManyFiles = 5'000;
#else
constexpr int kManyFiles = 40'000;
#endif

TEST(PendingIndex, FollowsArrivalsRenamesDeletionsAndTimeChanges) {
  TempDir tmp;
  auto spool = tmp / "spool";
  // Whole seconds: mingw's std::filesystem sets a file's time without its fraction.
  auto now = floor<seconds>(system_clock::now());
  make_dated(spool / "a.mp4.pending", now - 300s);
  make_dated(spool / "b.mp4.uploaded", now - 900s);
  make_dated(spool / "heartbeat-last.json", now - 900s);
  PendingIndex index(spool);
  ASSERT_TRUE(index.wait_ready(5s));
  EXPECT_EQ(index.summary().count, 1u);
  EXPECT_EQ(index.oldest()->name, "a.mp4.pending");

  make_dated(spool / "c.tar.pending", now - 600s);                       // arrives
  EXPECT_EQ(oldest_name(index, "c.tar.pending"), "c.tar.pending");
  fs::last_write_time(spool / "c.tar.pending", file_clock::from_sys(now - 60s));  // its time changes
  EXPECT_EQ(oldest_name(index, "a.mp4.pending"), "a.mp4.pending");
  fs::rename(spool / "a.mp4.pending", spool / "a.mp4.uploaded");  // delivered: renamed out
  EXPECT_EQ(oldest_name(index, "c.tar.pending"), "c.tar.pending");
  fs::rename(spool / "b.mp4.uploaded", spool / "b.mp4.pending");  // renamed in
  EXPECT_EQ(summary_of(index, {2, ft(now - 900s)}), CountAndOldest(2, ft(now - 900s)));
  fs::remove(spool / "b.mp4.pending");
  fs::remove(spool / "c.tar.pending");
  EXPECT_EQ(oldest_name(index, std::nullopt), std::nullopt);
  EXPECT_EQ(summary_of(index, {0, std::nullopt}), CountAndOldest(0, std::nullopt));
  EXPECT_EQ(index.listings(), 1u);  // all of it from the watch

  // A name skipped stays out while it is there, and is indexed anew once it
  // has gone and come back.
  make_dated(spool / "d.pending", now - 10s);
  index.skip("d.pending");
  EXPECT_FALSE(index.oldest().has_value());
  fs::last_write_time(spool / "d.pending", file_clock::from_sys(now - 20s));
  EXPECT_FALSE(index.oldest().has_value());
  fs::remove(spool / "d.pending");
  make_dated(spool / "d.pending", now - 10s);
  EXPECT_EQ(oldest_name(index, "d.pending"), "d.pending");
}

TEST(PendingIndex, LostEventsAndAReplacedFolderAreListedAgain) {
  TempDir tmp;
  auto spool = tmp / "spool";
  fs::create_directories(spool);
  // Nobody takes the events for a while: the watch drops them for one Overflow.
  PendingIndex index(spool);
  ASSERT_TRUE(index.wait_ready(5s));
  auto now = system_clock::now();
  constexpr int kFiles = 9000;
  for (int i = 0; i < kFiles; ++i) write_file(spool / fmt::format("s_{:05}.pending", i), "");
  fs::last_write_time(spool / "s_04321.pending", file_clock::from_sys(now - 1h));
  (void)index.summary();  // takes the Overflow
  ASSERT_TRUE(wait_until([&] { return index.listings() >= 2 && index.summary().count == kFiles; }));
  EXPECT_EQ(index.oldest()->name, "s_04321.pending");

  // The folder is replaced: watched again and listed as it is now.
  fs::remove_all(spool);
  make_dated(spool / "new.pending", now - 5s);
  ASSERT_TRUE(wait_until([&] { return index.summary().count == 1; }));
  EXPECT_EQ(index.oldest()->name, "new.pending");
  make_dated(spool / "newer.pending", now - 50s);
  EXPECT_EQ(oldest_name(index, "newer.pending"), "newer.pending");
}

TEST(PendingIndex, AFolderThatCannotBeListedIsAFailureNotAnEmptySpool) {
  TempDir tmp;
  auto spool = tmp / "spool";
  write_file(spool, "a file where the folder should be");
  PendingIndex index(spool);
  // Whoever asks meets the walk's error, never a count of 0.
  ASSERT_TRUE(wait_until([&] {
    try {
      (void)index.summary();
    } catch (const Error& e) {
      return std::string(e.what()).starts_with("Cannot list the spool folder");
    }
    return false;
  }));
  fs::remove(spool);
  make_dated(spool / "a.pending", system_clock::now() - 5s);
  ASSERT_TRUE(wait_until([&] {
    try {
      return index.summary().count == 1;
    } catch (const Error&) {
      return false;
    }
  }));
  EXPECT_EQ(index.oldest()->name, "a.pending");
}

TEST(PendingIndex, StalePartialFilesAreRemovedAtStart) {
  TempDir tmp;
  auto spool = tmp / "spool";
  auto now = system_clock::now();
  make_dated(spool / "segment_c_20261215T070000.mp4.pending.partial", now - 60s);  // a copy that was killed
  make_dated(spool / "frames_c_20261215T070000.tar.pending.partial", now - 3600s);  // an archive that was killed
  make_dated(spool / "txns_20261215T070000.json.pending.partial", now + 60s);     // written after the start
  fs::create_directories(spool / "folder.partial");
  log::ScopedCapture cap;
  PendingIndex index(spool);
  ASSERT_TRUE(index.wait_ready(5s));
  EXPECT_FALSE(fs::exists(spool / "segment_c_20261215T070000.mp4.pending.partial"));
  EXPECT_FALSE(fs::exists(spool / "frames_c_20261215T070000.tar.pending.partial"));
  EXPECT_TRUE(fs::exists(spool / "txns_20261215T070000.json.pending.partial"));
  EXPECT_TRUE(fs::exists(spool / "folder.partial"));
  auto removed = cap.find("Removed partial spool files left by an interrupted write");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(*removed[0].field("removed"), "2");
  EXPECT_EQ(index.summary().count, 0u);
}

// What the index must answer, from a listing with a time query per name.
PendingSummary truth(const fs::path& spool, std::optional<std::string>* oldest_name = nullptr) {
  PendingSummary s;
  std::optional<PendingFile> best;
  for (const auto& e : fs::directory_iterator(spool)) {
    std::string name = e.path().filename().string();
    if (!is_pending_name(name)) continue;
    ++s.count;
    PendingFile f{name, ft(file_clock::to_sys(fs::last_write_time(e.path())))};
    if (!best || std::tie(f.mtime, f.name) < std::tie(best->mtime, best->name)) best = f;
  }
  if (best) s.oldest = best->mtime;
  if (oldest_name) *oldest_name = best ? std::optional(best->name) : std::nullopt;
  return s;
}

std::string stamp_name(int i, system_clock::time_point t) {
  return fmt::format("segment_c{}_{}.mp4.pending", i % 7, date::format("%Y%m%dT%H%M%S", floor<seconds>(t)));
}

// Few files held by name, many pending: arrivals older and newer than the held
// ones, deliveries, deletions, time changes and names without a stamp keep the
// count and the oldest exact, refilled by walks that read names only.
TEST(PendingIndex, HoldingFewOfManyKeepsTheCountAndTheOldestExact) {
  TempDir tmp;
  auto spool = tmp / "spool";
  fs::create_directories(spool);
  const auto base = floor<seconds>(system_clock::now()) - 48h;
  std::mt19937 rng(34);
  std::vector<std::string> names;
  auto create = [&](int i) {
    const auto stamp = base + seconds(rng() % 86'400);
    // A stamped file is written after the time its name gives; others at any time.
    bool stamped = rng() % 4 != 0;
    std::string name = stamped ? stamp_name(i, stamp) : fmt::format("txt{}.pending", i);
    if (fs::exists(spool / name)) return;
    make_dated(spool / name, stamped ? stamp + milliseconds(rng() % 60'000) : base + seconds(rng() % 86'400));
    names.push_back(name);
  };
  for (int i = 0; i < 300; ++i) create(i);
  PendingIndex index(spool, PendingIndexOptions{.held = 8, .offer_every = 16});
  ASSERT_TRUE(index.wait_ready(5s));
  for (int step = 0; step < 600; ++step) {
    const unsigned op = rng() % 10;
    if (op < 3 || names.empty()) {
      create(1000 + step);
    } else {
      std::size_t at = rng() % names.size();
      std::string name = names[at];
      if (op < 6) {  // the oldest goes, as the uploader takes it
        std::optional<std::string> oldest;
        (void)truth(spool, &oldest);
        name = *oldest;
        at = static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
      }
      if (op < 8) {
        fs::rename(spool / name, spool / (name.substr(0, name.size() - 8) + ".uploaded"));
        names.erase(names.begin() + static_cast<std::ptrdiff_t>(at));
      } else if (op == 8) {
        fs::remove(spool / name);
        names.erase(names.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        fs::last_write_time(spool / name, file_clock::from_sys(system_clock::now() + seconds(rng() % 600)));
      }
    }
    std::optional<std::string> want_name;
    PendingSummary want = truth(spool, &want_name);
    ASSERT_EQ(summary_of(index, {want.count, want.oldest}), CountAndOldest(want.count, want.oldest)) << "step " << step;
    ASSERT_EQ(oldest_name(index, want_name), want_name) << "step " << step;
  }
  EXPECT_EQ(index.listings(), 1u);  // no relisting: events and refills did it
  EXPECT_GT(index.refills(), 10u);
}

// On the runtime: the walks run on its blocking pool (no thread of the index's
// own), delivery is offered before the first walk ends, and what changes while
// it walks (arrivals, rewrites, deliveries of offered files) leaves the count
// and the oldest exact at its end, without a second walk.
TEST(PendingIndex, WalksOnTheBlockingPoolOfferEarlyAndStayExactUnderChanges) {
  // The process's threads (Linux; elsewhere not counted).
  auto threads = [] {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  // Read in one part, then in several side by side (where the system lists
  // part-way; elsewhere in one all the same), each large enough to offer
  // before it ends.
  for (std::uint64_t part_bytes : {std::uint64_t{4} << 20, std::uint64_t{256} << 10}) {
    SCOPED_TRACE("parts of " + std::to_string(part_bytes) + " bytes");
    TempDir tmp;
    auto spool = tmp / "spool";
    fs::create_directories(spool);
    const auto base = system_clock::now() - 24h;
    for (int i = 0; i < kManyFiles; ++i) make_dated(spool / fmt::format("f{:05}.pending", i), base + seconds(i));
    runtime::Runtime rt(2);
    const std::size_t before = threads();
    auto index = std::make_shared<PendingIndex>(
        spool, PendingIndexOptions{.held = 64, .offer_every = kManyFiles / 10, .walk_part_bytes = part_bytes});
    std::atomic<int> offered_early{-1};
    // Runs in the walk, after its first offer: these changes happen mid-walk.
    index->when_deliverable([&] {
      offered_early = index->ready() ? 0 : 1;
      for (int i = 0; i < 300; ++i) make_dated(spool / fmt::format("new{:05}.pending", i), base - seconds(i));
      for (int i = 0; i < 300; ++i) {
        make_dated(spool / fmt::format("f{:05}.pending", i * 97 % kManyFiles), base + seconds(i));
      }
      for (int i = 0; i < 20; ++i) {
        auto next = index->oldest();
        if (!next) break;
        fs::rename(spool / next->name, spool / (next->name + ".uploaded"));
      }
    });
    index->start_work();
    ASSERT_TRUE(wait_until([&] { return index->ready(); }, 30s));
    EXPECT_EQ(threads(), before);
    EXPECT_EQ(offered_early.load(), 1);
    std::optional<std::string> want_name;
    PendingSummary want = truth(spool, &want_name);
    EXPECT_EQ(index->summary().count, want.count);
    EXPECT_EQ(index->summary().oldest, want.oldest);
    EXPECT_EQ(index->oldest()->name, *want_name);
    EXPECT_EQ(index->listings(), 1u);
  }
}

// A spool that is mostly delivered: its few pending files are offered as the
// walk finds them, not only once every name has been read.
TEST(PendingIndex, AFewPendingAmongManyDeliveredAreOfferedBeforeTheWalkEnds) {
  TempDir tmp;
  auto spool = tmp / "spool";
  fs::create_directories(spool);
  const auto base = system_clock::now() - 24h;
  for (int i = 0; i < kManyFiles; ++i) {
    const bool pending = i % (kManyFiles / 5) == 0;
    make_dated(spool / fmt::format("f{:05}.{}", i, pending ? "pending" : "uploaded"), base + seconds(i));
  }
  runtime::Runtime rt(2);
  auto index = std::make_shared<PendingIndex>(spool);  // the product's offer spacing
  std::atomic<int> offered_early{-1};
  std::atomic<bool> held_one{false};
  index->when_deliverable([&] {
    offered_early = index->ready() ? 0 : 1;
    held_one = index->oldest().has_value();
  });
  index->start_work();
  ASSERT_TRUE(wait_until([&] { return index->ready(); }, 30s));
  EXPECT_EQ(offered_early.load(), 1);
  EXPECT_TRUE(held_one.load());
  EXPECT_EQ(index->summary().count, 5u);
  EXPECT_EQ(index->oldest()->name, "f00000.pending");
}

TEST(PendingIndex, OneIndexPerFolderIsShared) {
  TempDir tmp;
  auto a = PendingIndex::shared_for(tmp / "spool");
  auto b = PendingIndex::shared_for(tmp / "spool" / ".");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(PendingIndex::shared_for(tmp / "other").get(), a.get());
}

}  // namespace
}  // namespace ombrix
