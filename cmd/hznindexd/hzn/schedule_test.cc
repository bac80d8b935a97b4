#include "cmd/hznindexd/hzn/schedule.h"

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/hznindexd/hzn/day.h"
#include "cmd/hznindexd/native/writer.h"
#include "tests/support/testing.h"

namespace hznindexd_hzn {
namespace {

namespace fs = std::filesystem;

class FakeClock : public Clock {
 public:
  kx::Time Now() const override { return now_; }
  // Local wall-clock time.
  void Set(int year, int month, int day, int hour, int minute, int second) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    now_ = kx::Unix(::mktime(&tm), 0);
  }

 private:
  kx::Time now_;
};

const std::string kIndex = hznindexd_native::kIndexDir;

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(hzn_testing::RequireSandbox());
    for (const char* dir : {"/var/hzn/data", "/var/hzn/tmp", "/var/hzn/bin", "/var/ossec/logs"})
      fs::remove_all(dir);
    fs::create_directories("/var/hzn/bin");
    fs::copy_file(hzn_testing::SourcePath("tests/hznindexd/hzn_indexgen"), kIndexGen);
    ::unsetenv("HZN_INDEXGEN_MODE");
    ::unsetenv("HZN_INDEXGEN_ENTRIES");
    log_path_ = hzn_testing::TempPath("hznindexd_schedule_test") + ".log";
    fs::remove(log_path_);
    le_ = *hznindexd_common::Log::Open(log_path_);
    ctx_ = std::make_shared<hznindexd_common::Context>();
    ix_ = std::make_unique<Indexer>(le_);
  }
  void TearDown() override {
    if (ix_) {
      ctx_->Cancel();
      ix_->Stop(true);
      ix_->Close();
    }
    std::error_code ec;
    fs::remove(log_path_, ec);
  }
  // The daemon's start: today's pair (and, for the 03:00:00 tests, yesterday's still running).
  void StartDays(std::initializer_list<std::string> days) {
    for (const auto& d : days) AddDay(*ix_, le_, d);
    ix_->Start(ctx_);
  }
  size_t Readers(const std::string& name) {
    auto names = ix_->ReaderNames();
    return static_cast<size_t>(std::count(names.begin(), names.end(), name));
  }
  std::string LogText() { return hzn_testing::ReadFile(log_path_); }
  // Appends alerts n..n+count-1 to a day's alert file, as OSSEC does.
  static void Alerts(const std::string& day, int n, int count) {
    fs::create_directories(fs::path(DayFile(day)).parent_path());
    std::ofstream f(DayFile(day), std::ios::app | std::ios::binary);
    for (int i = n; i < n + count; ++i)
      f << fmt::format(R"({{"id":"{}.{}","rule":{{"id":"5710","level":5}},"agent":{{"id":"000"}}}})",
                       1714521600 + i, i)
        << "\n";
  }
  // The lines of a day's line copy.
  static size_t Copied(const std::string& day) {
    const std::string copy = hzn_testing::ReadFile(kIndex + day + ".json");
    return static_cast<size_t>(std::count(copy.begin(), copy.end(), '\n'));
  }
  static bool WaitFor(const std::function<bool()>& cond) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::string log_path_;
  std::shared_ptr<hznindexd_common::Log> le_;
  std::shared_ptr<hznindexd_common::Context> ctx_;
  std::unique_ptr<Indexer> ix_;
  FakeClock clock_;
};

TEST_F(ScheduleTest, OpensTheNewDayOnceAtTenSecondsPastMidnight) {
  clock_.Set(2024, 5, 1, 23, 59, 58);
  StartDays({"20240501"});
  Schedule s(*ix_, le_, ctx_, clock_);
  clock_.Set(2024, 5, 2, 0, 0, 9);
  s.Step();
  EXPECT_FALSE(ix_->Has("20240502"));
  clock_.Set(2024, 5, 2, 0, 0, 10);
  s.Step();
  EXPECT_EQ(Readers("20240502"), 1u);
  EXPECT_EQ(Readers("20240501"), 1u);  // yesterday's pair runs on until 03:00:00
  EXPECT_TRUE(fs::exists(kIndex + "20240502.idx"));
  EXPECT_TRUE(fs::exists(kIndex + "20240502.json"));
  clock_.Set(2024, 5, 2, 0, 0, 11);
  s.Step();
  EXPECT_EQ(Readers("20240502"), 1u);
  EXPECT_NE(LogText().find("opening:20240502"), std::string::npos);
}

TEST_F(ScheduleTest, LateTicksAndClockStepsOpenEachDayOnce) {
  struct Case {
    const char* name;
    std::vector<std::array<int, 6>> ticks;  // the clock at each step
    size_t opened;
  };
  const Case cases[] = {
      {"tick skipped over 00:00:10", {{2024, 5, 2, 0, 0, 9}, {2024, 5, 2, 0, 0, 12}}, 1},
      {"first tick long after", {{2024, 5, 2, 7, 30, 0}}, 1},
      {"clock set back over midnight",
       {{2024, 5, 2, 0, 0, 15}, {2024, 5, 1, 23, 59, 59}, {2024, 5, 2, 0, 0, 10}, {2024, 5, 2, 0, 0, 20}},
       1},
      {"same second twice", {{2024, 5, 2, 0, 0, 10}, {2024, 5, 2, 0, 0, 10}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    clock_.Set(2024, 5, 1, 23, 59, 50);
    StartDays({"20240501"});
    Schedule s(*ix_, le_, ctx_, clock_);
    for (const auto& t : c.ticks) {
      clock_.Set(t[0], t[1], t[2], t[3], t[4], t[5]);
      s.Step();
    }
    EXPECT_EQ(Readers("20240502"), c.opened);
  }
}

TEST_F(ScheduleTest, StartJustAfterMidnightDoesNotOpenTheDayTwice) {
  clock_.Set(2024, 5, 2, 0, 0, 3);
  StartDays({"20240502"});
  Schedule s(*ix_, le_, ctx_, clock_);
  for (int sec = 4; sec <= 12; ++sec) {
    clock_.Set(2024, 5, 2, 0, 0, sec);
    s.Step();
  }
  EXPECT_EQ(ix_->ReaderNames(), std::vector<std::string>{"20240502"});
  EXPECT_EQ(LogText().find("opening:"), std::string::npos);
}

TEST_F(ScheduleTest, RebuildSwapsInTheGeneratedIndex) {
  clock_.Set(2024, 5, 2, 2, 59, 58);
  StartDays({"20240501", "20240502"});
  Schedule s(*ix_, le_, ctx_, clock_);
  clock_.Set(2024, 5, 2, 2, 59, 59);
  s.Step();
  EXPECT_EQ(Readers("20240501"), 1u);
  clock_.Set(2024, 5, 2, 3, 0, 0);
  s.Step();
  EXPECT_EQ(ix_->ReaderNames(), std::vector<std::string>{"20240502"});
  EXPECT_FALSE(ix_->Has("20240501"));
  EXPECT_EQ(hzn_testing::ReadFile("/var/hzn/tmp/hzn_indexgen.args"),
            "-f\n-i=/var/ossec/logs/alerts/2024/May/ossec-alerts-01.json.gz\n"
            "-o=/var/hzn/data/index/20240501.idx.tmp\n");
  const std::string idx = hzn_testing::ReadFile(kIndex + "20240501.idx");
  EXPECT_EQ(idx.size(), 1024u + 64u);
  EXPECT_EQ(idx.substr(1024), std::string(64, 'R'));
  for (const char* gone : {"20240501.json", "20240501.idx.1", "20240501.idx.tmp"})
    EXPECT_FALSE(fs::exists(kIndex + gone)) << gone;
  EXPECT_TRUE(fs::exists(kIndex + "20240502.json"));
  EXPECT_NE(LogText().find("stop and close:20240501"), std::string::npos);
  clock_.Set(2024, 5, 2, 3, 0, 1);
  ::unlink("/var/hzn/tmp/hzn_indexgen.args");
  s.Step();
  EXPECT_FALSE(fs::exists("/var/hzn/tmp/hzn_indexgen.args"));  // once a day
}

TEST_F(ScheduleTest, FailedRebuildKeepsTheDaysFiles) {
  for (const char* mode : {"fail", "none", "partial"}) {
    SCOPED_TRACE(mode);
    TearDown();
    SetUp();
    ::setenv("HZN_INDEXGEN_MODE", mode, 1);
    clock_.Set(2024, 5, 2, 2, 59, 59);
    StartDays({"20240501", "20240502"});
    Schedule s(*ix_, le_, ctx_, clock_);
    // The day's index and copy as the live writer left them, with a line in each.
    const std::string copy = "{\"line\":1}\n";
    hzn_testing::WriteFile(kIndex + "20240501.json", copy);
    const std::string idx = hzn_testing::ReadFile(kIndex + "20240501.idx") + std::string(32, 'L');
    hzn_testing::WriteFile(kIndex + "20240501.idx", idx);
    clock_.Set(2024, 5, 2, 3, 0, 4);  // a late tick still runs the step
    s.Step();
    EXPECT_FALSE(ix_->Has("20240501"));
    EXPECT_TRUE(fs::exists("/var/hzn/tmp/hzn_indexgen.args"));
    EXPECT_EQ(hzn_testing::ReadFile(kIndex + "20240501.idx"), idx);
    EXPECT_EQ(hzn_testing::ReadFile(kIndex + "20240501.json"), copy);
    EXPECT_FALSE(fs::exists(kIndex + "20240501.idx.1"));
    EXPECT_FALSE(fs::exists(kIndex + "20240501.idx.tmp"));
    EXPECT_NE(LogText().find("rebuild:20240501:live index kept:"), std::string::npos);
  }
}

// A generator stopped early (a full disk at a block boundary, a failure right after the header)
// leaves a whole but short index: the day keeps its live index and copy.
TEST_F(ScheduleTest, RebuiltIndexIsTakenOnlyWhenNoShorterThanTheLiveOne) {
  struct Case {
    const char* name;
    const char* rebuilt;  // entries the generator writes
    int live;             // entries of the live index
    int torn;             // bytes of a part entry behind them, as a crash leaves it
    bool taken;
  };
  const Case cases[] = {
      {"header only", "0", 1, 0, false},
      {"whole entries, fewer", "2", 3, 0, false},
      {"fewer than the live index's whole entries", "2", 3, 5, false},
      {"as many", "2", 2, 0, true},
      {"more", "3", 2, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ::setenv("HZN_INDEXGEN_ENTRIES", c.rebuilt, 1);
    clock_.Set(2024, 5, 2, 2, 59, 59);
    StartDays({"20240501", "20240502"});
    Schedule s(*ix_, le_, ctx_, clock_);
    const std::string copy = "{\"line\":1}\n";
    hzn_testing::WriteFile(kIndex + "20240501.json", copy);
    const std::string idx = hzn_testing::ReadFile(kIndex + "20240501.idx") + std::string(32 * c.live + c.torn, 'L');
    hzn_testing::WriteFile(kIndex + "20240501.idx", idx);
    clock_.Set(2024, 5, 2, 3, 0, 0);
    s.Step();
    const std::string now = hzn_testing::ReadFile(kIndex + "20240501.idx");
    const std::string why = fmt::format(
        "rebuild:20240501:live index kept:rebuilt index /var/hzn/data/index/20240501.idx.tmp "
        "holds {} entries, fewer than the {} of the live index", c.rebuilt, c.live);
    if (c.taken) {
      EXPECT_EQ(now.substr(1024), std::string(32 * std::stoul(c.rebuilt), 'R'));
      EXPECT_FALSE(fs::exists(kIndex + "20240501.json"));
      EXPECT_EQ(LogText().find("live index kept"), std::string::npos);
    } else {
      EXPECT_EQ(now, idx);
      EXPECT_EQ(hzn_testing::ReadFile(kIndex + "20240501.json"), copy);
      EXPECT_NE(LogText().find(why), std::string::npos) << LogText();
    }
    EXPECT_FALSE(fs::exists(kIndex + "20240501.idx.1"));
    EXPECT_FALSE(fs::exists(kIndex + "20240501.idx.tmp"));
  }
}

TEST_F(ScheduleTest, RebuildWhenStartedAfterMidnightButNotAfterThree) {
  // Started at 01:00: no pair of yesterday, the rebuild still runs at 03:00:00.
  clock_.Set(2024, 5, 2, 1, 0, 0);
  StartDays({"20240502"});
  {
    Schedule s(*ix_, le_, ctx_, clock_);
    clock_.Set(2024, 5, 2, 3, 0, 0);
    s.Step();
    EXPECT_TRUE(fs::exists("/var/hzn/tmp/hzn_indexgen.args"));
    EXPECT_TRUE(fs::exists(kIndex + "20240501.idx"));
  }
  // Started at 04:00: that day's step counts as done.
  fs::remove("/var/hzn/tmp/hzn_indexgen.args");
  clock_.Set(2024, 5, 2, 4, 0, 0);
  Schedule late(*ix_, le_, ctx_, clock_);
  clock_.Set(2024, 5, 2, 4, 0, 1);
  late.Step();
  EXPECT_FALSE(fs::exists("/var/hzn/tmp/hzn_indexgen.args"));
  clock_.Set(2024, 5, 3, 3, 0, 0);
  late.Step();
  EXPECT_EQ(hzn_testing::ReadFile("/var/hzn/tmp/hzn_indexgen.args").find("-o=/var/hzn/data/index/20240502.idx.tmp"),
            std::string("-f\n-i=/var/ossec/logs/alerts/2024/May/ossec-alerts-02.json.gz\n").size());
}

TEST_F(ScheduleTest, StartAfterThreeRebuildsAPreviousDayLeftWithItsCopy) {
  // The daemon went down at 02:59 with yesterday's live index and copy in place.
  hzn_testing::WriteFile(kIndex + "20240501.json", "{\"line\":1}\n");
  hzn_testing::WriteFile(kIndex + "20240501.idx", std::string(1024, ' '));
  clock_.Set(2024, 5, 2, 4, 0, 0);
  StartDays({"20240502"});
  Schedule s(*ix_, le_, ctx_, clock_);
  clock_.Set(2024, 5, 2, 4, 0, 1);
  s.Step();
  EXPECT_EQ(hzn_testing::ReadFile("/var/hzn/tmp/hzn_indexgen.args"),
            "-f\n-i=/var/ossec/logs/alerts/2024/May/ossec-alerts-01.json.gz\n"
            "-o=/var/hzn/data/index/20240501.idx.tmp\n");
  EXPECT_EQ(hzn_testing::ReadFile(kIndex + "20240501.idx").substr(1024), std::string(64, 'R'));
  EXPECT_FALSE(fs::exists(kIndex + "20240501.json"));
  EXPECT_EQ(ix_->ReaderNames(), std::vector<std::string>{"20240502"});

  // Once swapped, a later start owes that day nothing.
  fs::remove("/var/hzn/tmp/hzn_indexgen.args");
  clock_.Set(2024, 5, 2, 5, 0, 0);
  Schedule again(*ix_, le_, ctx_, clock_);
  clock_.Set(2024, 5, 2, 5, 0, 1);
  again.Step();
  EXPECT_FALSE(fs::exists("/var/hzn/tmp/hzn_indexgen.args"));
}

TEST_F(ScheduleTest, StopEndsARunningRebuild) {
  ::setenv("HZN_INDEXGEN_MODE", "slow", 1);
  clock_.Set(2024, 5, 2, 2, 59, 59);
  StartDays({"20240501", "20240502"});
  Schedule s(*ix_, le_, ctx_, clock_);
  clock_.Set(2024, 5, 2, 3, 0, 0);
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx_->Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  s.Step();
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(fs::exists(kIndex + "20240501.idx"));
  EXPECT_TRUE(fs::exists(kIndex + "20240501.json"));
  EXPECT_NE(LogText().find("rebuild:20240501:live index kept:kx_exec2.ExecStack:cancelled"),
            std::string::npos);
}

// The clock steps forward past 03:00:00 while alerts flow (a machine restored the next morning):
// the old day is closed only once its file has been read to the end. Then it steps back into that
// day: nothing serves it again, and what OSSEC writes to it is counted and said.
TEST_F(ScheduleTest, ClockSteppedPastThreeAndBackReadsTheDayToItsEndAndSaysLateAlerts) {
  ::setenv("HZN_INDEXGEN_MODE", "fail", 1);  // the live copy stays, to be counted
  Alerts("20240501", 0, 3);
  clock_.Set(2024, 5, 1, 12, 0, 0);
  StartDays({"20240501"});
  Schedule s(*ix_, le_, ctx_, clock_);
  ASSERT_TRUE(WaitFor([] { return Copied("20240501") == 3; })) << LogText();
  // The reader has just polled: these wait for its next poll, a second away.
  Alerts("20240501", 3, 2);
  clock_.Set(2024, 5, 2, 4, 0, 0);
  s.Step();
  EXPECT_EQ(ix_->ReaderNames(), std::vector<std::string>{"20240502"});
  EXPECT_EQ(Copied("20240501"), 5u) << LogText();

  clock_.Set(2024, 5, 1, 23, 0, 0);
  s.Step();
  Alerts("20240501", 5, 2);
  clock_.Set(2024, 5, 1, 23, 0, 1);
  s.Step();
  EXPECT_FALSE(ix_->Has("20240501"));
  EXPECT_EQ(Copied("20240501"), 5u);
  const std::string log = LogText();
  EXPECT_NE(log.find("closed day:20240501: the clock is back in it"), std::string::npos) << log;
  EXPECT_NE(log.find("closed day:20240501:2 alerts written to it after its close, not indexed"),
            std::string::npos)
      << log;
}

// A day is rebuilt once: a restart after the clock was set back across 03:00:00, or across
// midnight into the rebuilt day, neither rebuilds nor serves it again.
TEST_F(ScheduleTest, RestartAfterTheClockWasSetBackDoesNotRebuildAgain) {
  clock_.Set(2024, 5, 2, 2, 59, 59);
  StartDays({"20240501", "20240502"});
  {
    Schedule s(*ix_, le_, ctx_, clock_);
    clock_.Set(2024, 5, 2, 3, 0, 0);
    s.Step();
  }
  ASSERT_TRUE(Rebuilt("20240501"));
  ASSERT_FALSE(Rebuilt("20240502"));
  const std::string rebuilt = hzn_testing::ReadFile(kIndex + "20240501.idx");
  struct Case {
    const char* name;
    std::array<int, 6> start;
  };
  const Case cases[] = {
      {"back across 03:00", {2024, 5, 2, 2, 59, 30}},
      {"back across midnight", {2024, 5, 1, 23, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove("/var/hzn/tmp/hzn_indexgen.args");
    clock_.Set(c.start[0], c.start[1], c.start[2], c.start[3], c.start[4], c.start[5]);
    Schedule again(*ix_, le_, ctx_, clock_);
    for (const auto& t : {std::array<int, 6>{2024, 5, 2, 0, 0, 10}, std::array<int, 6>{2024, 5, 2, 3, 0, 0}}) {
      clock_.Set(t[0], t[1], t[2], t[3], t[4], t[5]);
      again.Step();
    }
    EXPECT_FALSE(fs::exists("/var/hzn/tmp/hzn_indexgen.args"));
    EXPECT_EQ(hzn_testing::ReadFile(kIndex + "20240501.idx"), rebuilt);
    EXPECT_FALSE(ix_->Has("20240501"));
  }
  EXPECT_NE(LogText().find("closed day:20240501: rebuilt already"), std::string::npos) << LogText();
}

// An index as the generator writes it, with `entries` entries of `fill` bytes.
std::string IndexOf(int entries, char fill) {
  const std::string made = "/var/hzn/tmp/made.idx";
  EXPECT_EQ(hzn_testing::Sh(std::string("HZN_INDEXGEN_ENTRIES=0 ") + kIndexGen + " -o=" + made).status, 0);
  return hzn_testing::ReadFile(made) + std::string(32 * static_cast<size_t>(entries), fill);
}

// What a crash may leave of a day's swap, days after (the day is older than yesterday): a start
// takes it forward when the rebuilt index is whole, else back to the live index and its copy.
TEST_F(ScheduleTest, StartFinishesOrTakesBackAHalfDoneSwapOfAnyDay) {
  const std::string day = "20240428";
  const std::string live = IndexOf(3, 'L'), rebuilt = IndexOf(4, 'R'), shorter = IndexOf(2, 'R');
  const std::string copy = "{\"line\":1}\n";
  const std::string none;  // no file
  struct Case {
    const char* name;
    std::string idx, old, tmp, json;  // as the crash left them
    std::string want_idx;
    bool copy_kept;
    std::string said;
  };
  const Case cases[] = {
      {"between the two moves", none, live, rebuilt, copy, rebuilt, false, "half-done swap finished"},
      {"between the two moves, no copy", none, live, rebuilt, none, rebuilt, false, "half-done swap finished"},
      {"rebuilt index in place, copy and live index left", rebuilt, live, none, copy, rebuilt, false,
       "half-done swap finished"},
      {"copy removed, live index left", rebuilt, live, none, none, rebuilt, false, "half-done swap finished"},
      {"between the two moves, rebuilt index short", none, live, shorter, copy, live, true,
       "half-done swap taken back, live index kept:rebuilt index /var/hzn/data/index/20240428.idx.tmp "
       "holds 2 entries, fewer than the 3 of the live index"},
      {"between the two moves, rebuilt index cut", none, live, rebuilt.substr(0, 1050), copy, live, true,
       "half-done swap taken back, live index kept:incomplete index"},
      {"between the two moves, no rebuilt index", none, live, none, copy, live, true,
       "half-done swap taken back, live index kept:no index at /var/hzn/data/index/20240428.idx.tmp"},
      {"rebuilt index in place but lost on the disk", std::string(1024 + 64, '\0'), live, none, none, live,
       false, "half-done swap taken back, live index kept:unreadable index"},
      {"rebuild cut before its swap", live, none, rebuilt.substr(0, 1030), copy, live, true,
       "unfinished rebuild /var/hzn/data/index/20240428.idx.tmp removed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::string base = kIndex + day;
    fs::create_directories(kIndex);
    for (const auto& [path, data] : {std::pair{base + ".idx", c.idx}, std::pair{base + ".idx.1", c.old},
                                     std::pair{base + ".idx.tmp", c.tmp}, std::pair{base + ".json", c.json}})
      if (!data.empty()) hzn_testing::WriteFile(path, data);
    // Today's files, as the live writer keeps them, are left as they are.
    hzn_testing::WriteFile(kIndex + "20240501.idx", live);
    hzn_testing::WriteFile(kIndex + "20240501.json", copy);
    FinishSwaps(le_);
    EXPECT_EQ(hzn_testing::ReadFile(base + ".idx"), c.want_idx);
    EXPECT_EQ(fs::exists(base + ".json"), c.copy_kept);
    if (c.copy_kept) {
      EXPECT_EQ(hzn_testing::ReadFile(base + ".json"), copy);
    }
    EXPECT_FALSE(fs::exists(base + ".idx.1"));
    EXPECT_FALSE(fs::exists(base + ".idx.tmp"));
    EXPECT_NE(LogText().find("rebuild:20240428:" + c.said), std::string::npos) << LogText();
    EXPECT_EQ(hzn_testing::ReadFile(kIndex + "20240501.idx"), live);
    EXPECT_EQ(hzn_testing::ReadFile(kIndex + "20240501.json"), copy);
    EXPECT_EQ(LogText().find("rebuild:20240501:"), std::string::npos);

    // What the start left is a whole state: a second start finds nothing to do.
    const std::string said = LogText();
    FinishSwaps(le_);
    EXPECT_EQ(LogText(), said);
  }
}

// A rebuilt day whose index a disk lost, its line copy gone with the swap: nothing is left to
// rebuild it from, and the start says so; a sound rebuilt day is not mentioned.
TEST_F(ScheduleTest, StartSaysARebuiltDaysIndexThatCannotBeUsed) {
  struct Case {
    const char* name;
    std::string idx;
    std::string said;  // empty: nothing
  };
  const Case cases[] = {
      {"empty", "", "unreadable index /var/hzn/data/index/20240428.idx"},
      {"zeroed", std::string(1024 + 96, '\0'), "unreadable index /var/hzn/data/index/20240428.idx"},
      {"part of an entry", IndexOf(2, 'R') + "RRR", "incomplete index /var/hzn/data/index/20240428.idx"},
      {"sound", IndexOf(2, 'R'), ""},
      {"sound, no entries", IndexOf(0, 'R'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    hzn_testing::WriteFile(kIndex + "20240428.idx", c.idx);
    FinishSwaps(le_);
    const std::string log = LogText();
    if (c.said.empty()) {
      EXPECT_EQ(log.find("rebuild:"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("rebuild:20240428:index unusable, and no line copy is left to rebuild it from:" + c.said),
                std::string::npos) << log;
    }
    EXPECT_EQ(hzn_testing::ReadFile(kIndex + "20240428.idx"), c.idx);
  }
}

}  // namespace
}  // namespace hznindexd_hzn
