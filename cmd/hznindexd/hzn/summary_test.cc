// The agent last-seen and file-integrity summaries at their fixed paths under /var/hzn.
#include "cmd/hznindexd/hzn/summary.h"

#include <stdlib.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/hznindexd/common/entry.h"
#include "tests/support/testing.h"

namespace hznindexd_hzn {
namespace {

namespace fs = std::filesystem;
using hznindexd_common::Entry;

const char* const kZones[] = {"CET-1CEST,M3.5.0,M10.5.0/3", "UTC0"};
constexpr uid_t kNobody = 65534;

struct FixedClock : Clock {
  kx::Time t;
  kx::Time Now() const override { return t; }
};

class SummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(hzn_testing::RequireSandbox());
    fs::remove_all("/var/hzn/data");
    fs::create_directories("/var/hzn/data/index");
    log_path_ = hzn_testing::TempPath("hznindexd_summary_test") + ".log";
    fs::remove(log_path_);
    le_ = *hznindexd_common::Log::Open(log_path_);
    ctx_ = std::make_shared<hznindexd_common::Context>();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
    std::error_code ec;
    fs::remove(log_path_, ec);
  }
  static void Zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  static bool Feed(hznindexd_common::Writer& w, const std::string& line) {
    Entry e = hznindexd_common::NewEntry("d", "d", line, 0, 0);
    EXPECT_TRUE(e.EventOk) << line;
    return w.Handle(e);
  }
  static void Final(hznindexd_common::Writer& w) {
    Entry e = hznindexd_common::FinalEntry("d");
    EXPECT_TRUE(w.Handle(e));
  }
  static std::string Fim(const std::string& agent, const std::string& rule, const std::string& path,
                         const std::string& user_fields) {
    return R"({"id":"1714521600.1","agent":{"id":")" + agent + R"("},"rule":{"id":")" + rule +
           R"(","level":7},"syscheck":{"path":")" + path + R"(",)" + user_fields + "}}";
  }
  // Runs `f` with the file-system user nobody, which is the calling thread's own; false when the
  // switch did not take (the second call tells) and `f` did not run.
  static bool AsNobody(const std::function<void()>& f) {
    ::setfsuid(kNobody);
    const bool took = ::setfsuid(kNobody) == static_cast<int>(kNobody);
    if (took) f();
    ::setfsuid(0);
    return took;
  }
  static void OwnedByNobody(const std::string& path) {
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << path;
  }
  static ino_t Inode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
  }

  std::string log_path_;
  std::shared_ptr<hznindexd_common::Log> le_;
  std::shared_ptr<hznindexd_common::Context> ctx_;
};

TEST_F(SummaryTest, AgentLastBytesUnderTwoZones) {
  const std::string want[] = {
      R"({"000":"2024-05-01T15:05:10.25+02:00","005":"2024-05-01T02:00:05+02:00",)"
      R"("007":"2024-05-01T15:05:10.25+02:00","009":"2024-04-30T10:00:00.123456789+02:00"})",
      R"({"000":"2024-05-01T13:05:10.25Z","005":"2024-05-01T00:00:05Z",)"
      R"("007":"2024-05-01T13:05:10.25Z","009":"2024-04-30T10:00:00.123456789+02:00"})",
  };
  for (size_t z = 0; z < 2; ++z) {
    SCOPED_TRACE(kZones[z]);
    Zone(kZones[z]);
    FixedClock clock;
    clock.t = kx::AddNanos(kx::Unix(1714568710, 0), 250000000);
    hzn_testing::WriteFile(kAgentLastPath, R"({"009":"2024-04-30T10:00:00.123456789+02:00"})");
    AgentLastWriter w(le_, clock);
    ASSERT_TRUE(w.Start(ctx_).ok());
    // A later alert with an older time still wins; an alert without agent counts for "000";
    // an id past the year 9999 counts as now.
    EXPECT_TRUE(Feed(w, R"({"id":"1714521610.1","agent":{"id":"005"},"rule":{"id":"1"}})"));
    EXPECT_TRUE(Feed(w, R"({"id":"1714521605.2","agent":{"id":"005"},"rule":{"id":"1"}})"));
    EXPECT_TRUE(Feed(w, R"({"id":"1714521620.3","rule":{"id":"1"}})"));
    EXPECT_TRUE(Feed(w, R"({"id":"253402300800.4","agent":{"id":"007"},"rule":{"id":"1"}})"));
    EXPECT_EQ(hzn_testing::ReadFile(kAgentLastPath),
              R"({"009":"2024-04-30T10:00:00.123456789+02:00"})");  // written on the marker only
    Final(w);
    EXPECT_EQ(hzn_testing::ReadFile(kAgentLastPath), want[z]);
    EXPECT_EQ(fs::status(kAgentLastPath).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST(AlertTime, OutOfRangeIdsCountAsNow) {
  FixedClock clock;
  clock.t = kx::Unix(1714568710, 0);
  for (const char* id : {"", "x.1", "253402300800.1", "-62135596801.1", "99999999999999999999.1"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(AlertTime(id, clock), clock.t);
  }
  EXPECT_EQ(AlertTime("1714521605.2", clock).unix, 1714521605);
  EXPECT_EQ(AlertTime("-5.2", clock).unix, -5);
}

TEST_F(SummaryTest, FimCountsBytesUnderTwoZonesAndRestart) {
  const std::string want =
      R"({"added":{"/tmp/new":{"www-data":{"Count":1,"ByAgent":{"000":1}}}},)"
      R"("deleted":{"/tmp/\u003cold\u003e\u0026":{"":{"Count":1,"ByAgent":{"000":1}}}},)"
      R"("modified":{"/etc/passwd":{"root":{"Count":2,"ByAgent":{"000":2}}}}})";
  // 23:30 UTC: already the next day in the other zone.
  const std::string file[] = {"/var/hzn/data/index/20240502.fim.json",
                              "/var/hzn/data/index/20240501.fim.json"};
  const std::string root = R"("audit":{"user":{"name":"root"}},"uname_after":"nobody")";
  for (size_t z = 0; z < 2; ++z) {
    SCOPED_TRACE(kZones[z]);
    Zone(kZones[z]);
    fs::remove_all("/var/hzn/data/index");
    fs::create_directories("/var/hzn/data/index");
    FixedClock clock;
    clock.t = kx::Unix(1714606200, 0);
    FIMWriter w(le_, clock);
    ASSERT_TRUE(w.Start(ctx_).ok());
    EXPECT_EQ(w.Path(), file[z]);
    for (const auto& line : {Fim("000", "552", "/etc/passwd", root),
                             Fim("000", "552", "/etc/passwd", root),
                             Fim("001", "552", "/etc/passwd", root),
                             Fim("000", "555", "/etc/passwd", root),
                             Fim("000", "554", "/tmp/new", R"("uname_after":"www-data")"),
                             Fim("000", "553", "/tmp/<old>&", R"("mode":"realtime")")})
      EXPECT_TRUE(Feed(w, line));
    Final(w);
    EXPECT_EQ(hzn_testing::ReadFile(file[z]), want);

    // A final marker without news leaves the file alone.
    const ino_t before = Inode(file[z]);
    Final(w);
    EXPECT_EQ(Inode(file[z]), before);

    // A restart during the day continues the counts.
    FIMWriter again(le_, clock);
    ASSERT_TRUE(again.Start(ctx_).ok());
    EXPECT_TRUE(Feed(again, Fim("000", "551", "/etc/passwd", root)));
    Final(again);
    const std::string text = hzn_testing::ReadFile(file[z]);
    EXPECT_NE(text.find(R"("/etc/passwd":{"root":{"Count":3,"ByAgent":{"000":3}}})"),
              std::string::npos)
        << text;
  }
}

TEST_F(SummaryTest, FimDayChangeKeepsYesterdaysCounts) {
  Zone("UTC0");
  FixedClock clock;
  clock.t = kx::Unix(1714606200, 0);  // 2024-05-01 23:30
  FIMWriter w(le_, clock);
  ASSERT_TRUE(w.Start(ctx_).ok());
  const std::string root = R"("audit":{"user":{"name":"root"}})";
  EXPECT_TRUE(Feed(w, Fim("000", "550", "/etc/hosts", root)));
  Final(w);
  EXPECT_TRUE(Feed(w, Fim("000", "550", "/etc/hosts", root)));  // counted just before midnight
  clock.t = kx::Unix(1714608000 + 60, 0);                        // 2024-05-02 00:01
  Final(w);
  EXPECT_EQ(hzn_testing::ReadFile("/var/hzn/data/index/20240501.fim.json"),
            R"({"added":{},"deleted":{},"modified":{"/etc/hosts":{"root":{"Count":2,"ByAgent":{"000":2}}}}})");
  EXPECT_EQ(hzn_testing::ReadFile("/var/hzn/data/index/20240502.fim.json"),
            R"({"added":{},"deleted":{},"modified":{}})");
}

// An NTP step or a restored machine sets the clock back across midnight and forward again: each
// day's file keeps its counts and gains only what was counted while it was the current day.
TEST_F(SummaryTest, FimClockSetBackAcrossMidnightKeepsEachDaysCounts) {
  Zone("UTC0");
  const std::string may1 = "/var/hzn/data/index/20240501.fim.json";
  const std::string may2 = "/var/hzn/data/index/20240502.fim.json";
  const std::string root = R"("audit":{"user":{"name":"root"}})";
  const auto hosts = [](int n) {
    const std::string c = std::to_string(n);
    return R"({"added":{},"deleted":{},"modified":{"/etc/hosts":{"root":{"Count":)" + c +
           R"(,"ByAgent":{"000":)" + c + "}}}}}";
  };
  const std::string added =
      R"({"added":{"/srv/new":{"u":{"Count":1,"ByAgent":{"000":1}}}},"deleted":{},"modified":{}})";
  FixedClock clock;
  clock.t = kx::Unix(1714606200, 0);  // 2024-05-01 23:30
  FIMWriter w(le_, clock);
  ASSERT_TRUE(w.Start(ctx_).ok());
  EXPECT_TRUE(Feed(w, Fim("000", "550", "/etc/hosts", root)));
  Final(w);
  clock.t = kx::Unix(1714608000 + 60, 0);  // 2024-05-02 00:01
  Final(w);
  EXPECT_TRUE(Feed(w, Fim("000", "554", "/srv/new", R"("uname_after":"u")")));
  Final(w);
  ASSERT_EQ(hzn_testing::ReadFile(may1), hosts(1));
  ASSERT_EQ(hzn_testing::ReadFile(may2), added);

  clock.t = kx::Unix(1714607940, 0);  // set back to 2024-05-01 23:59
  Final(w);
  EXPECT_EQ(hzn_testing::ReadFile(may1), hosts(1));
  EXPECT_TRUE(Feed(w, Fim("000", "550", "/etc/hosts", root)));
  Final(w);
  EXPECT_EQ(hzn_testing::ReadFile(may1), hosts(2));

  clock.t = kx::Unix(1714608000 + 30, 0);  // midnight again
  Final(w);
  EXPECT_EQ(hzn_testing::ReadFile(may2), added);
  EXPECT_EQ(hzn_testing::ReadFile(may1), hosts(2));
}

// A summary that exists but cannot be read is never written from tables that lack its content:
// it stays as it is, and once it reads again what was gathered meanwhile is added to it. Here the
// writers run as a user that may write the files but not read them.
TEST_F(SummaryTest, UnreadableSummaryIsNotWrittenOver) {
  Zone("UTC0");
  const std::string fim = "/var/hzn/data/index/20240501.fim.json";
  const std::string agents_before = R"({"009":"2024-04-30T10:00:00Z"})";
  const std::string fim_before =
      R"({"added":{},"deleted":{},"modified":{"/etc/hosts":{"root":{"Count":1,"ByAgent":{"000":1}}}}})";
  for (const std::string& path : {std::string(kAgentLastPath), fim}) {
    hzn_testing::WriteFile(path, path == fim ? fim_before : agents_before, 0200);
    ASSERT_NO_FATAL_FAILURE(OwnedByNobody(path));
    ASSERT_NO_FATAL_FAILURE(OwnedByNobody(fs::path(path).parent_path()));
  }
  FixedClock clock;
  clock.t = kx::Unix(1714606200, 0);  // 2024-05-01 23:30
  AgentLastWriter agents(le_, clock);
  FIMWriter files(le_, clock);
  const auto pass = [&] {
    EXPECT_TRUE(Feed(agents, R"({"id":"1714521610.1","agent":{"id":"005"},"rule":{"id":"1"}})"));
    EXPECT_TRUE(Feed(files, Fim("000", "552", "/etc/passwd", R"("uname_after":"root")")));
    Final(agents);
    Final(files);
  };

  ASSERT_TRUE(AsNobody([&] {
    ASSERT_TRUE(agents.Start(ctx_).ok());
    ASSERT_TRUE(files.Start(ctx_).ok());
    pass();
  }));
  EXPECT_EQ(hzn_testing::ReadFile(kAgentLastPath), agents_before);
  EXPECT_EQ(hzn_testing::ReadFile(fim), fim_before);

  Final(agents);
  Final(files);
  EXPECT_EQ(hzn_testing::ReadFile(kAgentLastPath),
            R"({"000":"2024-05-01T23:30:00Z","005":"2024-05-01T00:00:10Z","009":"2024-04-30T10:00:00Z"})");
  EXPECT_EQ(hzn_testing::ReadFile(fim),
            R"({"added":{},"deleted":{},"modified":{"/etc/hosts":{"root":{"Count":1,"ByAgent":{"000":1}}},)"
            R"("/etc/passwd":{"root":{"Count":1,"ByAgent":{"000":1}}}}})");
}

// The day changes while its file cannot be read, or cannot be written: the day's counts wait and
// reach its file once it can be, and the next day's counts go to the next day's file alone. The
// writer runs as nobody, who may write the file but not read it, or read it but not write it.
TEST_F(SummaryTest, FimDayChangeWhileTheFileFailsKeepsTheDaysCounts) {
  struct Case {
    const char* name;
    fs::perms mode;
    bool nobodys;  // the file and its directory belong to nobody
  };
  const Case cases[] = {
      {"unreadable", fs::perms::owner_write, true},
      {"unwritable", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, false},
  };
  Zone("UTC0");
  const std::string may1 = "/var/hzn/data/index/20240501.fim.json";
  const std::string may2 = "/var/hzn/data/index/20240502.fim.json";
  const std::string before =
      R"({"added":{},"deleted":{},"modified":{"/etc/hosts":{"root":{"Count":1,"ByAgent":{"000":1}}}}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("/var/hzn/data/index");
    fs::create_directories("/var/hzn/data/index");
    hzn_testing::WriteFile(may1, before);
    fs::permissions(may1, c.mode);
    if (c.nobodys) {
      ASSERT_NO_FATAL_FAILURE(OwnedByNobody(may1));
      ASSERT_NO_FATAL_FAILURE(OwnedByNobody("/var/hzn/data/index"));
    }
    FixedClock clock;
    clock.t = kx::Unix(1714606200, 0);  // 2024-05-01 23:30
    FIMWriter w(le_, clock);
    ASSERT_TRUE(AsNobody([&] {
      ASSERT_TRUE(w.Start(ctx_).ok());
      EXPECT_TRUE(Feed(w, Fim("000", "552", "/etc/passwd", R"("uname_after":"root")")));
      Final(w);
      EXPECT_TRUE(Feed(w, Fim("000", "552", "/etc/passwd", R"("uname_after":"root")")));
      clock.t = kx::Unix(1714608000 + 60, 0);  // 2024-05-02 00:01
      Final(w);
      EXPECT_TRUE(Feed(w, Fim("000", "554", "/srv/new", R"("uname_after":"u")")));
      Final(w);
    }));
    EXPECT_EQ(hzn_testing::ReadFile(may1), before);

    Final(w);
    EXPECT_EQ(hzn_testing::ReadFile(may1),
              R"({"added":{},"deleted":{},"modified":{"/etc/hosts":{"root":{"Count":1,"ByAgent":{"000":1}}},)"
              R"("/etc/passwd":{"root":{"Count":2,"ByAgent":{"000":2}}}}})");
    EXPECT_EQ(hzn_testing::ReadFile(may2),
              R"({"added":{"/srv/new":{"u":{"Count":1,"ByAgent":{"000":1}}}},"deleted":{},"modified":{}})");
  }
}

TEST_F(SummaryTest, FimSaveFailureIsLoggedAndTriedAgain) {
  Zone("UTC0");
  FixedClock clock;
  clock.t = kx::Unix(1714606200, 0);
  FIMWriter w(le_, clock);
  ASSERT_TRUE(w.Start(ctx_).ok());
  fs::remove_all("/var/hzn/data/index");
  EXPECT_TRUE(Feed(w, Fim("000", "554", "/srv/a", R"("uname_after":"u")")));
  Final(w);
  EXPECT_NE(hzn_testing::ReadFile(log_path_).find("hzn.FIMWriter.save:error:"), std::string::npos);
  fs::create_directories("/var/hzn/data/index");
  Final(w);
  EXPECT_EQ(hzn_testing::ReadFile("/var/hzn/data/index/20240501.fim.json"),
            R"({"added":{"/srv/a":{"u":{"Count":1,"ByAgent":{"000":1}}}},"deleted":{},"modified":{}})");
}

// A first start finds no summary yet: that is no damage and is not said; the files are made at
// the first final marker. An empty file is what a write cut at its start leaves, and is said.
TEST_F(SummaryTest, MissingSummariesAreMadeWithoutComplaint) {
  Zone("UTC0");
  FixedClock clock;
  clock.t = kx::Unix(1714606200, 0);
  const std::string fim = "/var/hzn/data/index/20240501.fim.json";
  {
    AgentLastWriter agents(le_, clock);
    FIMWriter files(le_, clock);
    ASSERT_TRUE(agents.Start(ctx_).ok());
    ASSERT_TRUE(files.Start(ctx_).ok());
    EXPECT_TRUE(Feed(agents, R"({"id":"1714521610.1","agent":{"id":"005"},"rule":{"id":"1"}})"));
    EXPECT_TRUE(Feed(files, Fim("000", "554", "/srv/a", R"("uname_after":"u")")));
    Final(agents);
    Final(files);
  }
  EXPECT_EQ(hzn_testing::ReadFile(log_path_).find("hzn.summary.load"), std::string::npos)
      << hzn_testing::ReadFile(log_path_);
  EXPECT_EQ(hzn_testing::ReadFile(kAgentLastPath),
            R"({"000":"2024-05-01T23:30:00Z","005":"2024-05-01T00:00:10Z"})");
  EXPECT_EQ(hzn_testing::ReadFile(fim),
            R"({"added":{"/srv/a":{"u":{"Count":1,"ByAgent":{"000":1}}}},"deleted":{},"modified":{}})");

  for (const std::string& path : {std::string(kAgentLastPath), fim}) hzn_testing::WriteFile(path, "");
  AgentLastWriter agents(le_, clock);
  FIMWriter files(le_, clock);
  ASSERT_TRUE(agents.Start(ctx_).ok());
  ASSERT_TRUE(files.Start(ctx_).ok());
  for (const std::string& path : {std::string(kAgentLastPath), fim}) {
    EXPECT_NE(hzn_testing::ReadFile(log_path_).find("hzn.summary.load:error:" + path +
                                                    ": unexpected end of JSON input\n"),
              std::string::npos)
        << hzn_testing::ReadFile(log_path_);
  }
}

// Each alert counts in the summary of the day its reader serves: after a forward step across
// midnight the new day's first alerts are not the old day's, and the old day's last pass, read
// after the step, is still its own.
TEST_F(SummaryTest, FimCountsInTheDayOfItsReader) {
  Zone("UTC0");
  FixedClock clock;
  clock.t = kx::Unix(1714606200, 0);  // 2024-05-01 23:30
  FIMWriter w(le_, clock);
  ASSERT_TRUE(w.Start(ctx_).ok());
  const auto feed = [&](const std::string& day, const std::string& path) {
    Entry e = hznindexd_common::NewEntry(day, day, Fim("000", "554", path, R"("uname_after":"u")"), 0, 0);
    EXPECT_TRUE(w.Handle(e));
  };
  const auto final = [&](const std::string& day) {
    Entry e = hznindexd_common::FinalEntry(day);
    EXPECT_TRUE(w.Handle(e));
  };
  feed("20240502", "/srv/new-day");  // the clock still says May 1
  final("20240502");
  clock.t = kx::Unix(1714608000 + 3600, 0);  // 2024-05-02 01:00
  feed("20240501", "/srv/old-day");
  final("20240501");
  const auto one = [](const std::string& path) {
    return R"({"added":{")" + path + R"(":{"u":{"Count":1,"ByAgent":{"000":1}}}},"deleted":{},"modified":{}})";
  };
  EXPECT_EQ(hzn_testing::ReadFile("/var/hzn/data/index/20240501.fim.json"), one("/srv/old-day"));
  EXPECT_EQ(hzn_testing::ReadFile("/var/hzn/data/index/20240502.fim.json"), one("/srv/new-day"));
}

// An alert is counted only once its line is stored for good: the count waits (also through a
// save on another day's final marker), and a start that reads the unstored lines again counts
// each of them once.
TEST_F(SummaryTest, FimCountsOnlyStoredLinesSoAReadAgainIsNotCountedTwice) {
  Zone("UTC0");
  FixedClock clock;
  clock.t = kx::Unix(1714561200, 0);  // 2024-05-01 11:00
  const std::string kDay = "20240501", kOther = "20240430";
  const std::string path = "/var/hzn/data/index/" + kDay + ".fim.json";
  const auto counted = [&](int n) {
    return R"({"added":{"/srv/a":{"u":{"Count":)" + std::to_string(n) + R"(,"ByAgent":{"000":)" +
           std::to_string(n) + R"(}}}},"deleted":{},"modified":{}})";
  };
  const auto feed = [&](FIMWriter& w, uint64_t after, uint64_t stored) {
    Entry e = hznindexd_common::NewEntry(kDay, kDay, Fim("000", "554", "/srv/a", R"("uname_after":"u")"), 0, 0);
    e.StoredAfter = after;
    e.StoredLines = stored;
    EXPECT_TRUE(w.Handle(e));
  };
  const auto final = [&](FIMWriter& w, const std::string& day, uint64_t stored) {
    Entry e = hznindexd_common::FinalEntry(day);
    e.StoredLines = stored;
    EXPECT_TRUE(w.Handle(e));
  };
  {
    FIMWriter w(le_, clock);
    ASSERT_TRUE(w.Start(ctx_).ok());
    feed(w, 1, 0);
    feed(w, 2, 0);
    feed(w, 3, 1);
    final(w, kOther, 0);  // another day's pass saves: the lines of this one are not stored yet
    EXPECT_EQ(hzn_testing::ReadFile(path), counted(1));
    final(w, kDay, 2);  // the third line's header did not reach the disk
    EXPECT_EQ(hzn_testing::ReadFile(path), counted(2));
  }
  // After a power cut the third line is read again, and stored this time.
  FIMWriter w(le_, clock);
  ASSERT_TRUE(w.Start(ctx_).ok());
  feed(w, 3, 2);
  final(w, kDay, 3);
  EXPECT_EQ(hzn_testing::ReadFile(path), counted(3));
}

// A day with more distinct changed files than its summary may hold: the file stays within the
// bound it is read with, the files it holds go on counting (also after a restart, and with counts
// of the widest width), new ones are left out, and that is said once per start.
TEST_F(SummaryTest, FimAtItsBoundKeepsItsCountsAndReadsBackAfterARestart) {
  Zone("UTC0");
  constexpr size_t kMax = 4096;
  const std::string path = "/var/hzn/data/index/20240501.fim.json";
  FixedClock clock;
  clock.t = kx::Unix(1714560000, 0);  // 2024-05-01 10:40
  const auto file_of = [&](int i) { return fmt::format("/srv/www/site/upload/{:04}", i); };
  const auto count_of = [&](const FIMFile& f, int i) -> int64_t {
    auto p = f.Added.find(file_of(i));
    return p == f.Added.end() ? 0 : p->second.at("www-data").Count;
  };
  const auto read = [&] {
    const std::string text = hzn_testing::ReadFile(path);
    EXPECT_LE(text.size(), kMax);
    FIMFile f;
    EXPECT_TRUE(kx::json::Unmarshal(text, f).ok()) << text;
    return f;
  };
  const auto fullness_said = [&] {
    const std::string log = hzn_testing::ReadFile(log_path_);
    size_t n = 0;
    for (size_t at = log.find("hzn.summary.full:" + path); at != std::string::npos;
         at = log.find("hzn.summary.full:", at + 1))
      ++n;
    return n;
  };
  FIMWriter w(le_, clock, kMax);
  ASSERT_TRUE(w.Start(ctx_).ok());
  for (int i = 0; i < 200; ++i)
    EXPECT_TRUE(Feed(w, Fim("000", "554", file_of(i), R"("uname_after":"www-data")")));
  Final(w);
  FIMFile f = read();
  const size_t held = f.Added.size();
  ASSERT_GT(held, 10u);
  ASSERT_LT(held, 200u);
  EXPECT_EQ(count_of(f, 0), 1);
  EXPECT_EQ(fullness_said(), 1u);

  // Every count written with the widest number it may reach: still within the bound.
  std::string widest = hzn_testing::ReadFile(path);
  for (size_t at = 0; (at = widest.find(":1", at)) != std::string::npos;)
    widest.replace(at, 2, ":999999999999999999");
  hzn_testing::WriteFile(path, widest);
  ASSERT_LE(widest.size(), kMax);

  FIMWriter again(le_, clock, kMax);
  ASSERT_TRUE(again.Start(ctx_).ok());
  EXPECT_TRUE(Feed(again, Fim("000", "554", file_of(0), R"("uname_after":"www-data")")));
  EXPECT_TRUE(Feed(again, Fim("000", "554", file_of(199), R"("uname_after":"www-data")")));
  Final(again);
  f = read();
  EXPECT_EQ(f.Added.size(), held);
  EXPECT_EQ(count_of(f, 0), 1000000000000000000);
  EXPECT_EQ(count_of(f, 199), 0);
  EXPECT_EQ(fullness_said(), 2u);
}

// The same for the agents' last alert times, keyed by agent ids that only grow.
TEST_F(SummaryTest, AgentLastAtItsBoundKeepsItsAgentsAndReadsBackAfterARestart) {
  Zone("UTC0");
  constexpr size_t kMax = 2048;
  FixedClock clock;
  clock.t = kx::Unix(1714560000, 0);
  const auto agents = [&] {
    const std::string text = hzn_testing::ReadFile(kAgentLastPath);
    EXPECT_LE(text.size(), kMax);
    AgentTable t;
    EXPECT_TRUE(kx::json::Unmarshal(text, t).ok()) << text;
    return t;
  };
  const auto alert = [](int agent, int64_t sec) {
    return fmt::format(R"({{"id":"{}.1","agent":{{"id":"{:05}"}},"rule":{{"id":"1"}}}})", sec, agent);
  };
  AgentLastWriter w(le_, clock, kMax);
  ASSERT_TRUE(w.Start(ctx_).ok());
  for (int i = 1; i < 200; ++i) EXPECT_TRUE(Feed(w, alert(i, 1714521600)));
  Final(w);
  const size_t held = agents().size();
  ASSERT_GT(held, 10u);
  ASSERT_LT(held, 200u);

  AgentLastWriter again(le_, clock, kMax);
  ASSERT_TRUE(again.Start(ctx_).ok());
  EXPECT_TRUE(Feed(again, alert(1, 1714521700)));
  EXPECT_TRUE(Feed(again, alert(199, 1714521700)));
  Final(again);
  const AgentTable t = agents();
  EXPECT_EQ(t.size(), held);
  EXPECT_EQ(t.at("00001").unix, 1714521700);
  EXPECT_FALSE(t.contains("00199"));
}

}  // namespace
}  // namespace hznindexd_hzn
