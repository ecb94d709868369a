#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/folder_watch.hpp"
#include "support/tempdir.hpp"
#include "support/wait.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using platform::FolderChange;
using platform::FolderEvent;
using platform::FolderWatch;
using testing::TempDir;
using testing::write_file;

using Events = std::vector<std::pair<FolderChange, std::string>>;

// Appends what the watch holds to `out`; a write reported again in a later
// take counts once, as within one, and so does one of `reported` (writes an
// earlier take had).
void take_into(FolderWatch& w, Events& out, const Events& reported = {}) {
  std::error_code ec;
  for (auto& e : w.take(ec)) {
    const std::pair event{e.change, e.name};
    if (e.change == FolderChange::Attributes &&
        ((!out.empty() && out.back() == event) || std::ranges::find(reported, event) != reported.end())) {
      continue;
    }
    out.push_back(event);
  }
  EXPECT_FALSE(ec) << ec.message();
}

// Linux queues an event before the call that caused it returns; Windows
// (and wine) a moment later: taken until as many as expected have come.
Events take(FolderWatch& w, std::size_t expected = 0, const Events& reported = {}) {
  Events out;
  take_into(w, out, reported);
  if (out.size() < expected) {
    testing::wait_until([&] {
      take_into(w, out, reported);
      return out.size() >= expected;
    });
  }
  return out;
}

// A file written and closed; where the system reports no closes (Windows)
// only its writes are seen.
Events written(const std::string& name) {
  Events e{{FolderChange::Added, name}, {FolderChange::Attributes, name}};
  if (platform::folder_watch_reports_closes()) e.emplace_back(FolderChange::Closed, name);
  return e;
}

std::unique_ptr<FolderWatch> watch(const fs::path& dir) {
  std::error_code ec;
  auto w = FolderWatch::open(dir, ec);
  EXPECT_TRUE(w) << ec.message();
  return w;
}

TEST(FolderWatch, ReportsEachChangeOfAnEntryByName) {
  TempDir outside;
  TempDir dir;
  write_file(dir / "old", "x");
  write_file(outside / "in", "x");
  auto w = watch(dir.path());
  EXPECT_EQ(take(*w), Events{});  // nothing happened yet, and take does not wait

  struct Row {
    const char* what;
    std::function<void()> act;
    Events expected;
  };
  const Row rows[] = {
      {"written", [&] { write_file(dir / "a", "data"); }, written("a")},
      {"written often: one event for all its writes",
       [&] {
         std::ofstream out(dir / "c");
         for (int i = 0; i < 100; ++i) out << "x" << std::flush;
       },
       written("c")},
      {"moved in", [&] { fs::rename(outside / "in", dir / "b"); }, {{FolderChange::Added, "b"}}},
      {"time set",
       [&] { fs::last_write_time(dir / "a", fs::last_write_time(dir / "a") - std::chrono::hours(1)); },
       {{FolderChange::Attributes, "a"}}},
      {"permissions set", [&] { fs::permissions(dir / "a", fs::perms::owner_read); },
       {{FolderChange::Attributes, "a"}}},
      {"moved out", [&] { fs::rename(dir / "b", outside / "back"); }, {{FolderChange::Removed, "b"}}},
      {"deleted", [&] { fs::remove(dir / "old"); }, {{FolderChange::Removed, "old"}}},
      {"read only", [&] { std::ifstream(dir / "a").get(); }, {}},
      {"a subfolder's entries are not this folder's",
       [&] {
         fs::create_directory(dir / "sub");
         write_file(dir / "sub" / "inner", "x");
       },
       {{FolderChange::Added, "sub"}}},
  };
  // Windows (and wine on busy processors) may report the last of a burst of
  // writes after the take that had its first: the same change, not a new one.
  Events reported;
  for (const auto& r : rows) {
    r.act();
    std::erase_if(reported, [&](const auto& e) { return std::ranges::find(r.expected, e) != r.expected.end(); });
    EXPECT_EQ(take(*w, r.expected.size(), reported), r.expected) << r.what;
    reported = r.expected;
  }
}

bool under_wine() {
#ifdef _WIN32
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

TEST(FolderWatch, TheFolderRemovedOrMovedIsGoneOnce) {
  for (bool move : {true, false}) {
    if (!move && under_wine()) {
      GTEST_SKIP() << "wine lacks the removal of a folder a handle holds open: it stays until the handle is closed";
    }
    TempDir parent;
    fs::create_directory(parent / "d");
    auto w = watch(parent / "d");
    write_file(parent / "d" / "f", "x");
    if (move) {
      fs::rename(parent / "d", parent / "moved");
    } else {
      fs::remove_all(parent / "d");
    }
    Events events;
    testing::wait_until([&] {
      take_into(*w, events);
      return !events.empty() && events.back().first == FolderChange::Gone;
    });
    ASSERT_FALSE(events.empty()) << move;
    EXPECT_EQ(events.back(), (std::pair{FolderChange::Gone, std::string()})) << move;
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.first == FolderChange::Gone; }), 1);
    // Nothing from the moved folder's new place, nothing after Gone.
    if (move) write_file(parent / "moved" / "later", "x");
    EXPECT_EQ(take(*w), Events{}) << move;
  }
}

TEST(FolderWatch, LostEventsAreReportedAsOverflow) {
  int limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  TempDir dir;
  auto w = watch(dir.path());
  // Two events per file (created, closed): just past what the kernel queues.
  for (int i = 0; i < limit / 2 + 2; ++i) write_file(dir / std::to_string(i), "");
  // Linux drops what follows the loss; Windows reports it after the Overflow,
  // and may still be reporting the last files when "after" is written.
  auto overflowed = [](const Events& e) {
    return std::find_if(e.begin(), e.end(), [](auto& x) { return x.first == FolderChange::Overflow; }) != e.end();
  };
  Events events;
  ASSERT_TRUE(testing::wait_until([&] {
    take_into(*w, events);
    return overflowed(events);
  }));
  // A watch holds a bounded number of events: the loss comes within them.
  const auto loss = std::find_if(events.begin(), events.end(), [](auto& x) { return x.first == FolderChange::Overflow; });
  EXPECT_LE(static_cast<std::size_t>(loss - events.begin()), static_cast<std::size_t>(limit));
  write_file(dir / "after", "x");
  Events after;
  testing::wait_until([&] {
    take_into(*w, events);
    after.clear();
    std::copy_if(events.begin(), events.end(), std::back_inserter(after), [](auto& e) { return e.second == "after"; });
    return after.size() >= written("after").size();
  });
  EXPECT_EQ(after, written("after"));
}

TEST(FolderWatch, TwoWatchesOfOneFolderEachSeeEveryEvent) {
  TempDir dir;
  auto a = watch(dir.path());
  auto b = watch(dir.path());
  write_file(dir / "f", "x");
  const Events both = written("f");
  EXPECT_EQ(take(*a, both.size()), both);
  a.reset();  // closing one leaves the other watching
  write_file(dir / "g", "x");
  Events twice = both;
  for (auto& e : both) twice.emplace_back(e.first, "g");
  EXPECT_EQ(take(*b, twice.size()), twice);
}

TEST(FolderWatch, OnlyAnExistingFolderCanBeWatched) {
  TempDir dir;
  write_file(dir / "file", "x");
  for (const fs::path& p : {dir / "missing", dir / "file"}) {
    std::error_code ec;
    EXPECT_EQ(FolderWatch::open(p, ec), nullptr) << p;
    EXPECT_TRUE(ec) << p;
  }
}

}  // namespace
}  // namespace ombrix
