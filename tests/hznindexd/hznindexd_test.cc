// hznindexd as a process, with its real paths, in the sandbox: OSSEC's alert files are laid out
// and appended to as OSSEC does, the wall clock is moved with libfaketime, and the sibling
// generator is the stand-in beside this file.
#include <signal.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/hznindexd/support.h"
#include "tests/support/testing.h"

namespace hznindexd_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kMay1 = 1714521600;  // 2024-05-01 00:00:00 UTC
const std::string kIndexDir = "/var/hzn/data/index/";

class HznindexdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(hzn_testing::RequireSandbox());
    FreshTrees();
  }

  // Appends `count` alerts of the day through alerts.json; returns their lines.
  std::vector<std::string> AppendAlerts(int first, int count, int64_t epoch = kMay1 + 43200) {
    std::vector<std::string> lines;
    std::string data;
    for (int n = first; n < first + count; ++n) {
      lines.push_back(AlertLine(epoch + n, n));
      data += lines.back() + "\n";
    }
    ossec_.Append(data);
    return lines;
  }
  // The index and copy of a day hold exactly these lines, in order, once each.
  void ExpectIndexed(const std::string& day, const std::vector<std::string>& lines) {
    std::string copy;
    for (const auto& l : lines) copy += l + "\n";
    EXPECT_EQ(DayCopy(day), copy);
    DayIndex idx = ReadDayIndex(day);
    ASSERT_EQ(idx.offsets.size(), lines.size());
    for (size_t i = 0; i < idx.offsets.size(); ++i) {
      ASSERT_EQ(idx.offsets[i], i);
    }
    if (!lines.empty()) {
      EXPECT_EQ(idx.header_line, lines.size() - 1);
    }
  }
  // Starts the daemon again: in the end the day holds these lines, each once.
  void RestartAndExpectAll(const std::vector<std::string>& lines) {
    auto reader_starts = [] {
      const std::string log = DaemonLog();
      const std::string mark = "native.Reader:20240501:start:";
      size_t n = 0;
      for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++n;
      return n;
    };
    const size_t starts = reader_starts();
    daemon_.Start("2024-05-01 12:30:00");
    // Every entry may be there from the earlier runs already: the stop below must find this run up
    // and reading, not still loading, on a machine that starts programs slowly.
    ASSERT_TRUE(WaitFor([&] { return reader_starts() > starts; }, 120s)) << DaemonLog();
    ASSERT_TRUE(AwaitEntries("20240501", lines.size(), 120s)) << DaemonLog();
    std::this_thread::sleep_for(1500ms);  // anything beyond them would show by now
    EXPECT_EQ(daemon_.Stop(SIGTERM), 0) << DaemonLog();
    SCOPED_TRACE(DaemonLog());
    ExpectIndexed("20240501", lines);
  }
  // May 1st as the live index left it: four alerts indexed by a daemon run at noon.
  void IndexFourAlertsOfMay1() {
    ossec_.OpenDay("20240501");
    daemon_.Start("2024-05-01 12:00:00");
    AppendAlerts(0, 4);
    ASSERT_TRUE(AwaitEntries("20240501", 4));
    ASSERT_EQ(daemon_.Stop(SIGTERM), 0);
  }
  bool AwaitEntries(const std::string& day, size_t n, std::chrono::milliseconds limit = 30s) {
    return WaitFor([&] { return DayEntries(day) >= n; }, limit);
  }
  bool AwaitLog(const std::string& text, std::chrono::milliseconds limit = 30s) {
    return WaitFor([&] { return DaemonLog().find(text) != std::string::npos; }, limit);
  }

  Ossec ossec_;
  Daemon daemon_;
};

TEST_F(HznindexdTest, AlertsAcrossMidnightLandInTheirDays) {
  ossec_.OpenDay("20240501");
  const auto started = std::chrono::steady_clock::now();
  daemon_.Start("2024-05-01 23:59:56");
  auto before = AppendAlerts(0, 5);
  ASSERT_TRUE(AwaitEntries("20240501", 5));

  // OSSEC rotates at midnight; the new day's alerts wait in its file until 00:00:10, while a
  // straggler still reaches yesterday's file.
  std::this_thread::sleep_until(started + 5s);
  ASSERT_EQ(DaemonLog().find("opening:"), std::string::npos);
  ossec_.OpenDay("20240502");
  auto after = AppendAlerts(100, 3, kMay1 + 86400 + 1);
  const std::string straggler = AlertLine(kMay1 + 86399, 99);
  ossec_.AppendTo("20240501", straggler + "\n");
  before.push_back(straggler);
  ASSERT_TRUE(AwaitLog("opening:20240502"));
  EXPECT_NE(DaemonLog().find("2024/05/02 00:00:1"), std::string::npos);
  ASSERT_TRUE(AwaitEntries("20240502", 3));
  ASSERT_TRUE(AwaitEntries("20240501", 6));
  EXPECT_EQ(daemon_.Stop(SIGTERM), 0);
  ExpectIndexed("20240501", before);
  ExpectIndexed("20240502", after);
  const std::string log = DaemonLog();
  for (const char* line : {"ctx done", "indexer.Stop", "native.Writer:20240501:stop",
                           "native.Writer:20240502:stop", "indexer.Close",
                           "hzn.AgentLastWriter.Start", "hzn.FIMWriter.Start"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  // The summaries: the straggler's agent at its own time, and each day's (empty) integrity counts.
  EXPECT_NE(hzn_testing::ReadFile("/var/hzn/data/agentlast.json").find(R"("019":"2024-05-01T23:59:59Z")"),
            std::string::npos);
  for (const char* day : {"20240501", "20240502"})
    EXPECT_EQ(hzn_testing::ReadFile(std::string("/var/hzn/data/index/") + day + ".fim.json"),
              R"({"added":{},"deleted":{},"modified":{}})")
        << day;
}

TEST_F(HznindexdTest, NightlyRebuild) {
  struct Case {
    const char* mode;
    bool swapped;
  };
  for (const Case c : {Case{"ok", true}, Case{"fail", false}, Case{"none", false}}) {
    SCOPED_TRACE(c.mode);
    FreshTrees();
    // The day as the live index left it.
    ossec_.OpenDay("20240501");
    daemon_.Start("2024-05-01 12:00:00");
    auto lines = AppendAlerts(0, 4);
    ASSERT_TRUE(AwaitEntries("20240501", 4));
    ASSERT_EQ(daemon_.Stop(SIGTERM), 0);
    const std::string idx = hzn_testing::ReadFile(kIndexDir + "20240501.idx");
    const std::string copy = DayCopy("20240501");

    ossec_.OpenDay("20240502");
    // The rebuilt index holds as many entries as the live one: it is taken.
    daemon_.Start("2024-05-02 02:59:57", {{"HZN_INDEXGEN_MODE", c.mode}, {"HZN_INDEXGEN_ENTRIES", "4"}});
    ASSERT_TRUE(AwaitLog("stop and close:20240501"));
    ASSERT_TRUE(WaitFor([] { return fs::exists("/var/hzn/tmp/hzn_indexgen.args"); }, 10s));
    // The swap, or the line saying why there is none, follows the generator's end.
    if (c.swapped)
      ASSERT_TRUE(WaitFor([] { return !fs::exists(kIndexDir + "20240501.json"); }, 30s)) << DaemonLog();
    else
      ASSERT_TRUE(AwaitLog("rebuild:20240501:live index kept:")) << DaemonLog();
    EXPECT_EQ(hzn_testing::ReadFile("/var/hzn/tmp/hzn_indexgen.args"),
              "-f\n-i=/var/ossec/logs/alerts/2024/May/ossec-alerts-01.json.gz\n"
              "-o=/var/hzn/data/index/20240501.idx.tmp\n");
    EXPECT_TRUE(daemon_.Running());
    EXPECT_EQ(daemon_.Stop(SIGTERM), 0);
    if (c.swapped) {
      EXPECT_EQ(hzn_testing::ReadFile(kIndexDir + "20240501.idx").substr(1024), std::string(4 * 32, 'R'));
      EXPECT_FALSE(fs::exists(kIndexDir + "20240501.json"));
    } else {
      EXPECT_EQ(hzn_testing::ReadFile(kIndexDir + "20240501.idx"), idx);
      EXPECT_EQ(DayCopy("20240501"), copy);
    }
    EXPECT_FALSE(fs::exists(kIndexDir + "20240501.idx.1"));
    EXPECT_FALSE(fs::exists(kIndexDir + "20240501.idx.tmp"));
  }
}

TEST_F(HznindexdTest, StopFlushesEveryQueuedEntryAndRestartGoesOn) {
  ossec_.OpenDay("20240501");
  daemon_.Start("2024-05-01 12:00:00");
  ASSERT_TRUE(AwaitLog("native.Reader:20240501:start"));
  auto lines = AppendAlerts(0, 10000);
  ASSERT_TRUE(WaitFor([&] { return DayEntries("20240501") > 0 || DayCopy("20240501").size() > 0; }, 30s));
  EXPECT_EQ(daemon_.Stop(SIGTERM), 0);

  // Whatever was copied is indexed, and the header counts it.
  const std::string copy = DayCopy("20240501");
  const size_t copied = static_cast<size_t>(std::count(copy.begin(), copy.end(), '\n'));
  DayIndex idx = ReadDayIndex("20240501");
  EXPECT_EQ(idx.offsets.size(), copied);
  EXPECT_EQ(idx.header_line + 1, copied);
  EXPECT_NE(DaemonLog().find("native.Writer:20240501:stop"), std::string::npos);

  RestartAndExpectAll(lines);
}

TEST_F(HznindexdTest, KilledAnywhereThenRestartedIndexesEachLineOnce) {
  ossec_.OpenDay("20240501");
  std::vector<std::string> lines;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Counted before the new lines come: a fast daemon may have indexed most of them by the
    // time they are all appended.
    const size_t base = DayEntries("20240501");
    daemon_.Start("2024-05-01 12:00:00");
    auto more = AppendAlerts(static_cast<int>(lines.size()), 5000);
    lines.insert(lines.end(), more.begin(), more.end());
    // Killed at a different moment of its work each round.
    ASSERT_TRUE(WaitFor([&] { return DayEntries("20240501") > base + 500 * round; }, 60s)) << DaemonLog();
    EXPECT_EQ(daemon_.Stop(SIGKILL), 128 + SIGKILL) << DaemonLog();
  }
  RestartAndExpectAll(lines);
}

TEST_F(HznindexdTest, BadInputNeverStopsTheReader) {
  // No alert file yet: the daemon waits for it.
  daemon_.Start("2024-05-01 12:00:00");
  ASSERT_TRUE(AwaitLog("native.Reader:20240501:start"));
  std::this_thread::sleep_for(1500ms);
  ossec_.OpenDay("20240501");

  std::vector<std::string> good;
  std::string data;
  auto good_line = [&](const std::string& line) {
    good.push_back(line);
    data += line + "\n";
  };
  auto bad_line = [&](const std::string& line) { data += line + "\n"; };
  good_line(AlertLine(kMay1, 0));
  bad_line(std::string("\x00\x01\x02\xff\xfe\x80garbage\x00", 12));
  good_line(AlertLine(kMay1 + 1, 1));
  good_line("{\"id\":\"1714521600.5\",\"full_log\":\"\xc3\x28\xff invalid utf-8\",\"rule\":{\"id\":\"5710\"}}");
  bad_line("{\"id\":\"1714521600.6\",\"rule\":{\"id\":");
  good_line(AlertLine(kMay1 + 2, 2));
  bad_line(std::string(10 * 1024 * 1024, 'x'));
  good_line(AlertLine(kMay1 + 3, 3));
  ossec_.Append(data);
  // A line OSSEC writes in two steps, the second after a poll, then a CRLF line.
  const std::string halves = AlertLine(kMay1 + 7, 7);
  ossec_.Append(halves.substr(0, 40));
  std::this_thread::sleep_for(2500ms);
  ossec_.Append(halves.substr(40) + "\n" + AlertLine(kMay1 + 8, 8) + "\r\n");
  good.push_back(halves);
  good.push_back(AlertLine(kMay1 + 8, 8));

  ASSERT_TRUE(AwaitEntries("20240501", good.size()));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(daemon_.Running());
  EXPECT_EQ(daemon_.Stop(SIGTERM), 0);
  ExpectIndexed("20240501", good);
  const std::string log = DaemonLog();
  EXPECT_NE(log.find("native.Reader.Read:error:4:handler not ok:line:1:"), std::string::npos);
  EXPECT_NE(log.find("native.Reader.Read:error:4:handler not ok:line:4:"), std::string::npos);
  EXPECT_NE(log.find("native.Reader.Read:error:6:bufio.Scanner: token too long:line:6:"),
            std::string::npos)
      << log;
}

// A settings file cut or overwritten by a writer is said in the log with its name and line; the
// daemon uses none of its values, leaves it as it is, indexes on and ends on SIGTERM. (What is
// not a regular file at either path is a column of the inputs test.)
TEST_F(HznindexdTest, DamagedSettingsAreSaidAndNotUsed) {
  const std::string cfg = "/var/hzn/etc/config";
  hzn_testing::WriteFile("/var/hzn/etc/config.json",
                         hzn_testing::ReadFile(hzn_testing::SourcePath("hzn/hzn_config/testdata/schema.json")));
  struct Case {
    std::string name;
    std::string shell;
    std::string said;
  };
  const Case cases[] = {
      {"cut mid-quote", "printf 'FW_ENABLE=\"yes\"\\nFW_INBOUND_TCP_SERVICES=\"22,8' > " + cfg,
       "/var/hzn/etc/config line 2 is cut off (no line end) in the setting FW_INBOUND_TCP_SERVICES"},
      {"NUL bytes", "printf 'FW_ENABLE=\"yes\"\\n\\0\\0\\n' > " + cfg,
       "/var/hzn/etc/config line 2 holds NUL bytes"},
      {"missing", "rm -rf " + cfg, "File not found: /var/hzn/etc/config"},
  };
  ossec_.OpenDay("20240501");
  size_t alerts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(hzn_testing::Sh(c.shell).status, 0) << c.shell;
    const std::string before = hzn_testing::Snapshot("/var/hzn/etc");
    fs::remove("/var/hzn/log/hznindexd.log");  // each run's words alone
    daemon_.Start("2024-05-01 12:30:00");
    EXPECT_TRUE(AwaitLog(c.said)) << DaemonLog();
    EXPECT_NE(DaemonLog().find("hznindexd:settings:/var/hzn/etc/config:error:"), std::string::npos);
    AppendAlerts(static_cast<int>(alerts), 2);
    alerts += 2;
    EXPECT_TRUE(AwaitEntries("20240501", alerts)) << DaemonLog();
    EXPECT_EQ(daemon_.Stop(SIGTERM), 0) << DaemonLog();
    EXPECT_EQ(hzn_testing::Snapshot("/var/hzn/etc"), before);
  }
}

// A second daemon started while one runs ends at once, saying so in the log, and leaves every
// file of the first as it was; the first goes on indexing.
TEST_F(HznindexdTest, SecondDaemonEndsAtOnceAndTheFirstGoesOn) {
  ossec_.OpenDay("20240501");
  daemon_.Start("2024-05-01 12:00:00");
  ASSERT_TRUE(AwaitLog("native.Reader:20240501:start")) << DaemonLog();
  auto lines = AppendAlerts(0, 100);
  ASSERT_TRUE(AwaitEntries("20240501", lines.size())) << DaemonLog();
  const std::string before = hzn_testing::Snapshot("/var/hzn/data");

  Daemon second;
  second.Start("2024-05-01 12:00:00");
  EXPECT_EQ(second.Wait(30s), 1) << DaemonLog();
  EXPECT_NE(DaemonLog().find("hznindexd: another hznindexd runs (it holds "
                             "/var/hzn/data/hznindexd.lock), not started\n"),
            std::string::npos)
      << DaemonLog();
  EXPECT_EQ(hzn_testing::Snapshot("/var/hzn/data"), before);
  ASSERT_TRUE(daemon_.Running());

  auto more = AppendAlerts(100, 100);
  lines.insert(lines.end(), more.begin(), more.end());
  ASSERT_TRUE(AwaitEntries("20240501", lines.size())) << DaemonLog();
  EXPECT_EQ(daemon_.Stop(SIGTERM), 0) << DaemonLog();
  ExpectIndexed("20240501", lines);
  // The lock file stays, for root alone.
  EXPECT_EQ(fs::status("/var/hzn/data/hznindexd.lock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A start that cannot open its log says why on standard error, naming the path.
TEST_F(HznindexdTest, LogThatCannotBeOpenedEndsWithStatusOne) {
  fs::remove_all("/var/hzn/log");
  hzn_testing::RunResult r = hzn_testing::Run({hzn_testing::ProgramPath("hznindexd")}, "", 30s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "hznindexd: cannot open the log: open /var/hzn/log/hznindexd.log: no such file or directory\n");
  EXPECT_FALSE(fs::exists("/var/hzn/data/index"));
}

// A machine restored the next morning: the wall clock steps past 03:00:00 while alerts flow. The
// old day is closed only once its file has been read to its end: the alerts written just before
// the step, which the reader had not polled yet, are indexed all the same.
TEST_F(HznindexdTest, ClockSteppedPastThreeWhileAlertsFlowLosesNone) {
  const std::string clock = hzn_testing::TempPath("hznindexd_clock");
  hzn_testing::WriteFile(clock, "@2024-05-01 12:00:00\n");
  ossec_.OpenDay("20240501");
  // The generator fails: the live index and copy of the day stay, to be looked at.
  daemon_.StartSteppable(clock, {{"HZN_INDEXGEN_MODE", "fail"}});
  ASSERT_TRUE(AwaitLog("native.Reader:20240501:start"));
  std::vector<std::string> lines;
  for (int round = 0; round < 4; ++round) {
    auto more = AppendAlerts(round * 25, 25);
    lines.insert(lines.end(), more.begin(), more.end());
    ASSERT_TRUE(AwaitEntries("20240501", lines.size())) << DaemonLog();
  }
  // The reader has just polled: the last alerts wait for its next poll, and the clock steps first.
  auto last = AppendAlerts(100, 5);
  lines.insert(lines.end(), last.begin(), last.end());
  hzn_testing::WriteFile(clock, "@2024-05-02 04:00:00\n");
  ossec_.OpenDay("20240502");
  auto next_day = AppendAlerts(200, 3, kMay1 + 86400 + 14400);
  ASSERT_TRUE(AwaitLog("rebuild:20240501:live index kept:")) << DaemonLog();
  ASSERT_TRUE(AwaitEntries("20240502", 3)) << DaemonLog();
  EXPECT_EQ(daemon_.Stop(SIGTERM), 0);
  SCOPED_TRACE(DaemonLog());
  ExpectIndexed("20240501", lines);
  ExpectIndexed("20240502", next_day);
  EXPECT_EQ(DaemonLog().find("left unread"), std::string::npos);
}

// The clock is set back into a day already rebuilt (an NTP step, a snapshot) and the daemon is
// restarted there, and again before the next 03:00:00: the day is neither served nor rebuilt
// again, and the alerts OSSEC still writes to its file are counted and said.
TEST_F(HznindexdTest, ClockSetBackIntoARebuiltDayNeitherServesNorRebuildsIt) {
  const std::string may1_idx = kIndexDir + "20240501.idx";
  const std::string args = "/var/hzn/tmp/hzn_indexgen.args";
  ASSERT_NO_FATAL_FAILURE(IndexFourAlertsOfMay1());
  ossec_.OpenDay("20240502");
  daemon_.Start("2024-05-02 02:59:58", {{"HZN_INDEXGEN_ENTRIES", "4"}});
  ASSERT_TRUE(WaitFor([] { return !fs::exists(kIndexDir + "20240501.json"); }, 30s)) << DaemonLog();
  ASSERT_EQ(daemon_.Stop(SIGTERM), 0);
  const std::string rebuilt = hzn_testing::ReadFile(may1_idx);
  fs::remove(args);

  ossec_.OpenDay("20240501");
  daemon_.Start("2024-05-01 23:00:00");
  ASSERT_TRUE(AwaitLog("closed day:20240501: rebuilt already")) << DaemonLog();
  AppendAlerts(10, 3);
  ASSERT_TRUE(AwaitLog("closed day:20240501:3 alerts written to it after its close, not indexed"))
      << DaemonLog();
  EXPECT_EQ(daemon_.Stop(SIGTERM), 0);

  // Back across 03:00:00 only: the next day is served, and its 03:00:00 owes the day nothing.
  ossec_.OpenDay("20240502");
  daemon_.Start("2024-05-02 02:59:59");
  int n = 300;
  ASSERT_TRUE(WaitFor([&] {
    AppendAlerts(n++, 1, kMay1 + 86400 + 10800);
    // A pass two seconds past 03:00:00 comes after the schedule's tick at or past it.
    const std::string log = DaemonLog();
    for (char sec = '2'; sec <= '9'; ++sec)
      if (log.find(std::string("2024/05/02 03:00:0") + sec + " native.Reader:20240502:") != std::string::npos)
        return true;
    return false;
  }, 30s)) << DaemonLog();
  EXPECT_EQ(daemon_.Stop(SIGTERM), 0);
  EXPECT_FALSE(fs::exists(args));
  EXPECT_EQ(hzn_testing::ReadFile(may1_idx), rebuilt);
  EXPECT_FALSE(fs::exists(kIndexDir + "20240501.json"));
}

// The nightly swap under strace: the rebuilt index is flushed before the live one is moved
// aside, and the index folder after the rebuilt index is renamed into place, before the line copy
// goes, and again before the live index goes.
TEST_F(HznindexdTest, NightlySwapIsOnTheDiskBeforeTheOldIndexAndCopyGo) {
  ASSERT_NO_FATAL_FAILURE(IndexFourAlertsOfMay1());

  ossec_.OpenDay("20240502");
  const std::string trace = hzn_testing::TempPath("hznindexd_swap") + ".trace";
  daemon_.StartTraced("2024-05-02 02:59:57", trace, "fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat",
                      {{"HZN_INDEXGEN_ENTRIES", "4"}});
  const std::string dir = "/var/hzn/data/index", day = dir + "/20240501";
  auto call = [](const std::string& name, const std::string& args) {
    return name + "(at2?)?\\((AT_FDCWD, )?" + args;
  };
  auto path = [](const std::string& p) { return std::regex_replace(p, std::regex(R"([.])"), R"(\.)"); };
  const std::vector<std::string> steps = {
      "fsync\\([0-9]+<" + path(day + ".idx.tmp") + ">\\)",
      call("rename", "\"" + path(day + ".idx") + "\", (AT_FDCWD, )?\"" + path(day + ".idx.1") + "\""),
      call("rename", "\"" + path(day + ".idx.tmp") + "\", (AT_FDCWD, )?\"" + path(day + ".idx") + "\""),
      "fsync\\([0-9]+<" + path(dir) + ">\\)",
      call("unlink", "\"" + path(day + ".json") + "\""),
      "fsync\\([0-9]+<" + path(dir) + ">\\)",
      call("unlink", "\"" + path(day + ".idx.1") + "\""),
  };
  // strace writes each call as it ends: the last step's line is waited for.
  ASSERT_TRUE(WaitFor([&] { return std::regex_search(hzn_testing::ReadFile(trace), std::regex(steps.back())); }, 60s))
      << DaemonLog() << hzn_testing::ReadFile(trace);
  EXPECT_EQ(daemon_.Stop(SIGTERM), 0) << DaemonLog();
  const std::string calls = hzn_testing::ReadFile(trace);
  size_t at = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step);
    std::smatch m;
    const std::string rest = calls.substr(at);
    ASSERT_TRUE(std::regex_search(rest, m, std::regex(step))) << calls;
    at += static_cast<size_t>(m.position(0) + m.length(0));
  }
  EXPECT_EQ(hzn_testing::ReadFile(kIndexDir + "20240501.idx").substr(1024), std::string(4 * 32, 'R'));
  EXPECT_FALSE(fs::exists(kIndexDir + "20240501.json"));
}

// A power cut between the two moves of an older day's swap (the host came back two days later):
// the start finishes it, and the day is not served or rebuilt again.
TEST_F(HznindexdTest, StartFinishesAnOlderDaysHalfDoneSwap) {
  ASSERT_NO_FATAL_FAILURE(IndexFourAlertsOfMay1());
  // The generator's index of the day, and the live index moved aside: no 20240501.idx.
  ASSERT_EQ(hzn_testing::Sh("HZN_INDEXGEN_ENTRIES=4 /var/hzn/bin/hzn_indexgen -o=" + kIndexDir + "20240501.idx.tmp").status, 0);
  fs::rename(kIndexDir + "20240501.idx", kIndexDir + "20240501.idx.1");
  fs::remove("/var/hzn/tmp/hzn_indexgen.args");

  ossec_.OpenDay("20240503");
  daemon_.Start("2024-05-03 12:00:00");
  ASSERT_TRUE(AwaitLog("native.Reader:20240503:start")) << DaemonLog();
  auto lines = AppendAlerts(0, 3, kMay1 + 2 * 86400 + 43200);
  ASSERT_TRUE(AwaitEntries("20240503", 3)) << DaemonLog();
  EXPECT_EQ(daemon_.Stop(SIGTERM), 0);
  EXPECT_NE(DaemonLog().find("rebuild:20240501:half-done swap finished"), std::string::npos) << DaemonLog();
  EXPECT_EQ(hzn_testing::ReadFile(kIndexDir + "20240501.idx").substr(1024), std::string(4 * 32, 'R'));
  for (const char* gone : {"20240501.json", "20240501.idx.1", "20240501.idx.tmp"})
    EXPECT_FALSE(fs::exists(kIndexDir + gone)) << gone;
  EXPECT_FALSE(fs::exists("/var/hzn/tmp/hzn_indexgen.args"));
  ExpectIndexed("20240503", lines);
}

constexpr int64_t kMar10 = 1773100800;  // 2026-03-10 00:00:00 UTC

// The host's zone replaced under the running daemon, as `timedatectl set-timezone` does, with
// OSSEC writing each alert into the day file of the new local date.
class HostZoneTest : public HznindexdTest {
 protected:
  void SetUp() override {
    HznindexdTest::SetUp();
    zone_ = HostZone();
    SetHostZone("Etc/UTC");
    clock_ = hzn_testing::TempPath("hznindexd_clock");
  }
  void TearDown() override {
    daemon_.Stop(SIGKILL);
    SetHostZone(zone_);
  }
  // Appends `count` alerts through alerts.json, the day's file.
  void Add(std::vector<std::string>& lines, int first, int count, int64_t epoch) {
    auto more = AppendAlerts(first, count, epoch);
    lines.insert(lines.end(), more.begin(), more.end());
  }

  std::string zone_, clock_;
};

// West, UTC to Los Angeles in the evening: OSSEC writes the day's file seven hours longer. The
// day stays open until 03:00 of the new zone, every line of it is indexed, and the next day opens
// at the new midnight.
TEST_F(HostZoneTest, ZoneMovedWestKeepsTheDayUntilItsNewEnd) {
  SetClock(clock_, "2026-03-10 20:00:00");
  ossec_.OpenDay("20260310");
  // The generator fails: the day's live index and copy stay, to be looked at.
  daemon_.StartInHostZone(clock_, {{"HZN_INDEXGEN_MODE", "fail"}});
  ASSERT_TRUE(AwaitLog("native.Reader:20260310:start")) << DaemonLog();
  std::vector<std::string> day, next;
  Add(day, 0, 5, kMar10 + 72000);
  ASSERT_TRUE(AwaitEntries("20260310", day.size())) << DaemonLog();

  SetHostZone("America/Los_Angeles");
  ASSERT_TRUE(AwaitLog("hznindexd:zone:the host's time zone changed from UTC (+0000) to PDT (-0700), "
                       "the days follow it")) << DaemonLog();
  // Past 03:00 of the old zone (20:00 in the new one), then shortly before the new midnight: the
  // day's file is still written to, and read.
  int n = 5;
  for (const char* utc : {"2026-03-11 03:00:05", "2026-03-11 05:00:00", "2026-03-11 06:58:00"}) {
    SCOPED_TRACE(utc);
    SetClock(clock_, utc);
    Add(day, n, 3, kMar10 + 86400 + 10800);
    n += 3;
    ASSERT_TRUE(AwaitEntries("20260310", day.size())) << DaemonLog();
  }
  EXPECT_EQ(DaemonLog().find("stop and close:20260310"), std::string::npos) << DaemonLog();
  EXPECT_EQ(DaemonLog().find("opening:20260311"), std::string::npos) << DaemonLog();

  // The new midnight: OSSEC opens the next day's file, the daemon the next day.
  const std::string straggler = AlertLine(kMar10 + 86400 + 25199, 99);
  ossec_.AppendTo("20260310", straggler + "\n");
  day.push_back(straggler);
  SetClock(clock_, "2026-03-11 07:00:15");
  ossec_.OpenDay("20260311");
  Add(next, 100, 3, kMar10 + 86400 + 25215);
  ASSERT_TRUE(AwaitLog("opening:20260311")) << DaemonLog();
  ASSERT_TRUE(AwaitEntries("20260311", next.size())) << DaemonLog();
  ASSERT_TRUE(AwaitEntries("20260310", day.size())) << DaemonLog();
  // 03:00 of the new zone closes the day.
  SetClock(clock_, "2026-03-11 10:00:05");
  ASSERT_TRUE(AwaitLog("rebuild:20260310:live index kept:")) << DaemonLog();
  EXPECT_EQ(daemon_.Stop(SIGTERM), 0);
  SCOPED_TRACE(DaemonLog());
  ExpectIndexed("20260310", day);
  ExpectIndexed("20260311", next);
  EXPECT_NE(DaemonLog().find("2026/03/11 03:00:0"), std::string::npos);
  EXPECT_EQ(DaemonLog().find("after its close, not indexed"), std::string::npos);
}

// East, UTC to Tokyo in the evening: the local date moves to the next morning at once. OSSEC opens
// the new day's file, and the daemon reads it within a poll, closes the old day (read to its end)
// and opens each following day at the new midnight.
TEST_F(HostZoneTest, ZoneMovedEastOpensTheNewDayAtOnce) {
  SetClock(clock_, "2026-03-10 20:00:00");
  ossec_.OpenDay("20260310");
  daemon_.StartInHostZone(clock_, {{"HZN_INDEXGEN_MODE", "fail"}});
  ASSERT_TRUE(AwaitLog("native.Reader:20260310:start")) << DaemonLog();
  std::vector<std::string> day, next, after;
  Add(day, 0, 5, kMar10 + 72000);
  ASSERT_TRUE(AwaitEntries("20260310", day.size())) << DaemonLog();
  const std::string straggler = AlertLine(kMar10 + 72001, 99);
  ossec_.AppendTo("20260310", straggler + "\n");
  day.push_back(straggler);

  SetHostZone("Asia/Tokyo");
  ossec_.OpenDay("20260311");
  Add(next, 100, 3, kMar10 + 72002);
  ASSERT_TRUE(AwaitEntries("20260311", next.size())) << DaemonLog();
  ASSERT_TRUE(AwaitLog("rebuild:20260310:live index kept:")) << DaemonLog();
  EXPECT_NE(DaemonLog().find("hznindexd:zone:the host's time zone changed from UTC (+0000) to JST (+0900), "
                             "the days follow it"), std::string::npos) << DaemonLog();

  // The next midnight of the new zone.
  SetClock(clock_, "2026-03-11 15:00:15");
  ossec_.OpenDay("20260312");
  Add(after, 200, 3, kMar10 + 86400 + 54015);
  ASSERT_TRUE(AwaitEntries("20260312", after.size())) << DaemonLog();
  EXPECT_EQ(daemon_.Stop(SIGTERM), 0);
  SCOPED_TRACE(DaemonLog());
  ExpectIndexed("20260310", day);
  ExpectIndexed("20260311", next);
  ExpectIndexed("20260312", after);
  EXPECT_NE(DaemonLog().find("2026/03/12 00:00:"), std::string::npos);
}

}  // namespace
}  // namespace hznindexd_e2e
