#include "hzn/hzn_aggregator/aggregator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "kx/go.h"
#include "kx/scanner.h"
#include "tests/support/testing.h"

namespace hzn_aggregator {
namespace {

namespace fs = std::filesystem;
using hzn_testing::ReadFile;
using hzn_testing::WriteFile;

const char kKey[] = "19840608";
const std::string kLF = std::string("/var/hzn/data/stat/lf/") + kKey;
const std::string kVuln = std::string("/var/hzn/data/stat/vuln/") + kKey;
const std::string kSCA = std::string("/var/hzn/data/stat/sca/") + kKey;

// The sample's statistics after one pass, as the files hold them.
const std::string kSampleLF =
    R"({"Path":"/var/hzn/data/stat/lf/19840608","Total":{"Key":"","Total":5,"Local":1,)"
    R"("Remote":3,"NonInteractive":1,"Sub":null},"ByIP":{"127.0.0.1":{"Key":"","Total":1,)"
    R"("Local":1,"Remote":0,"NonInteractive":0,"Sub":null},"192.0.2.44":{"Key":"","Total":1,)"
    R"("Local":0,"Remote":0,"NonInteractive":1,"Sub":null},"198.51.100.7":{"Key":"","Total":1,)"
    R"("Local":0,"Remote":1,"NonInteractive":0,"Sub":null},"203.0.113.5":{"Key":"","Total":2,)"
    R"("Local":0,"Remote":2,"NonInteractive":0,"Sub":null}},"ByUser":{"admin":{"Key":"",)"
    R"("Total":1,"Local":0,"Remote":1,"NonInteractive":0,"Sub":null},"bob":{"Key":"","Total":1,)"
    R"("Local":1,"Remote":0,"NonInteractive":0,"Sub":null},"root":{"Key":"","Total":2,)"
    R"("Local":0,"Remote":2,"NonInteractive":0,"Sub":null},"svc_backup":{"Key":"","Total":1,)"
    R"("Local":0,"Remote":0,"NonInteractive":1,"Sub":null}},"ByAgent":{"000":{"bob":{"Key":"",)"
    R"("Total":1,"Local":1,"Remote":0,"NonInteractive":0,"Sub":null}},"001":{"root":{"Key":"",)"
    R"("Total":2,"Local":0,"Remote":2,"NonInteractive":0,"Sub":null}},"002":{"admin":)"
    R"({"Key":"","Total":1,"Local":0,"Remote":1,"NonInteractive":0,"Sub":null}},"003":)"
    R"({"svc_backup":{"Key":"","Total":1,"Local":0,"Remote":0,"NonInteractive":1,)"
    R"("Sub":null}}}})";
const std::string kSampleVuln =
    R"({"Path":"/var/hzn/data/stat/vuln/19840608","Total":{"Critical":0,"High":1,"Medium":1,)"
    R"("Low":1,"Total":3},"ByHost":{"001":{"Critical":0,"High":1,"Medium":0,"Low":0,"Total":1},)"
    R"("002":{"Critical":0,"High":0,"Medium":1,"Low":1,"Total":2}},"ByCVE":{"CVE-2023-0001":)"
    R"({"CVSS":"7.5","Hosts":{"001":{},"002":{}}},"CVE-2023-0002":{"CVSS":"7.5","Hosts":)"
    R"({"001":{}}},"CVE-2023-0003":{"CVSS":"5.0","Hosts":{"002":{}}}},"ByPatch":)"
    R"({"Package less than 1.2":{"Severity":"High","Hosts":{"001":{},"002":{}}},)"
    R"("Package less than 2.0":{"Severity":"Medium","Hosts":{"002":{}}}},"PatchtoCVE":)"
    R"({"Package less than 1.2":{"CVE-2023-0001":{},"CVE-2023-0002":{}},)"
    R"("Package less than 2.0":{"CVE-2023-0003":{}}},"CVEtoPatch":{"CVE-2023-0001":)"
    R"({"Package less than 1.2":{}},"CVE-2023-0002":{"Package less than 1.2":{}},)"
    R"("CVE-2023-0003":{"Package less than 2.0":{}}}})";
const std::string kSampleSCA =
    R"({"Path":"/var/hzn/data/stat/sca/19840608","Total":0,"ByHost":{"001":7,"002":0}})";

class AggregatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hzn_testing::RequireSandbox();
    fs::remove_all("/var/hzn/data/stat");
    for (const char* d :
         {"/var/hzn/data/stat/lf", "/var/hzn/data/stat/vuln", "/var/hzn/data/stat/sca"}) {
      fs::create_directories(d);
    }
  }

  static std::vector<c_ossec::TAlert> Sample() {
    auto lines =
        kx::SplitLines(ReadFile(hzn_testing::SourcePath("hzn/hzn_aggregator/testdata/sample.json")),
                       kx::kFileLineMax);
    EXPECT_TRUE(lines.ok());
    std::vector<c_ossec::TAlert> out;
    for (const auto& line : *lines) {
      c_ossec::TAlert a;
      EXPECT_TRUE(c_ossec::AlertDecode(line, a).ok()) << line;
      out.push_back(std::move(a));
    }
    EXPECT_EQ(out.size(), 15u);
    return out;
  }
  static void Pass(std::string_view key, bool clean = false) {
    if (clean) {
      InitClean(key);
    } else {
      Init(key);
    }
    for (auto& a : Sample()) ASSERT_TRUE(Send(std::move(a)));
    Stop();
  }
};

// Ids are whole texts: the same digits with a leading zero or a blank route nowhere.
TEST(Counts, RoutingTable) {
  struct Case {
    const char* id;
    bool counted;
  };
  const Case cases[] = {
      {"5503", true},   {"59229", true}, {"59326", true},  {"59332", true},  {"19000", true},
      {"19015", true},  {"23503", true}, {"23506", true},  {"05503", false}, {"5503 ", false},
      {"59333", false}, {"19016", false}, {"1900", false}, {"23507", false}, {"31106", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Counts(c.id), c.counted);
  }
}

TEST_F(AggregatorTest, SampleGivesKnownTotals) {
  Pass(kKey);
  EXPECT_EQ(ReadFile(kLF), kSampleLF);
  EXPECT_EQ(ReadFile(kVuln), kSampleVuln);
  EXPECT_EQ(ReadFile(kSCA), kSampleSCA);
  for (const std::string& p : {kLF, kVuln, kSCA}) {
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  // Nothing is taken after Stop, and a second Stop writes nothing.
  EXPECT_FALSE(Send(c_ossec::TAlert{}));
  fs::remove(kSCA);
  Stop();
  EXPECT_FALSE(fs::exists(kSCA));
}

TEST_F(AggregatorTest, NextPassContinuesFromTheFiles) {
  Pass(kKey);
  Pass(kKey);
  EXPECT_EQ(LoginFailure().Total.Total, 10);
  EXPECT_EQ(LoginFailure().ByIP["203.0.113.5"].Remote, 4);
  EXPECT_EQ(Vulnerability().Total.Total, 6);
  EXPECT_EQ(Vulnerability().ByHost["002"].Low, 2);
  EXPECT_EQ(SCA().ByHost["001"], 7);  // the latest value, not a sum

  // A clean start builds the day's vulnerability totals afresh and overwrites the stored ones.
  Pass(kKey, true);
  EXPECT_EQ(ReadFile(kVuln), kSampleVuln);
  EXPECT_EQ(LoginFailure().Total.Total, 15);
}

TEST_F(AggregatorTest, StoredFilesAreReadSafely) {
  // A stored Path never redirects the write, and null tables load as empty ones.
  WriteFile(kLF, R"({"Path":"/var/hzn/etc/config","Total":{"Total":40,"Remote":40},)"
                 R"("ByIP":null,"ByUser":null,"ByAgent":null})");
  WriteFile(kVuln, R"({"Path":"/tmp/elsewhere","Total":{"High":2,"Total":2},"ByHost":null,)"
                   R"("ByCVE":null,"ByPatch":null,"PatchtoCVE":null,"CVEtoPatch":null})");
  WriteFile(kSCA, "not json at all");
  fs::create_directories("/var/hzn/etc");
  WriteFile("/var/hzn/etc/config", "keep me");
  Pass(kKey);
  EXPECT_EQ(ReadFile("/var/hzn/etc/config"), "keep me");
  EXPECT_FALSE(fs::exists("/tmp/elsewhere"));
  EXPECT_EQ(LoginFailure().Path, kLF);
  EXPECT_EQ(LoginFailure().Total.Total, 45);
  EXPECT_EQ(LoginFailure().Total.Remote, 43);
  EXPECT_EQ(LoginFailure().ByUser["root"].Total, 2);
  EXPECT_EQ(Vulnerability().Total.High, 3);
  EXPECT_EQ(ReadFile(kSCA), kSampleSCA);  // an undecodable file counts as absent
  EXPECT_NE(ReadFile(kVuln).find(R"("Path":"/var/hzn/data/stat/vuln/19840608")"),
            std::string::npos);
}

// What a caller needs to leave damaged statistics alone: a file of the key that exists and does
// not load is named without waiting on it, and Finish names each file it could not write.
TEST_F(AggregatorTest, LoadAndWriteFailuresAreSaid) {
  InitClean(kKey);
  EXPECT_TRUE(LoadError().ok()) << LoadError().text();  // no files yet
  EXPECT_TRUE(Finish().ok());

  WriteFile(kSCA, std::string(40, '\0'));
  fs::remove(kLF);
  ASSERT_EQ(mkfifo(kLF.c_str(), 0600), 0);
  InitClean(kKey);
  const std::string loaded = LoadError().text();
  EXPECT_NE(loaded.find(kSCA), std::string::npos) << loaded;
  EXPECT_NE(loaded.find(kLF + ": not a regular file"), std::string::npos) << loaded;

  fs::remove(kLF);
  fs::remove(kVuln);
  fs::create_directories(kVuln);
  const std::string written = Finish().text();
  EXPECT_NE(written.find(kVuln), std::string::npos) << written;
  EXPECT_EQ(ReadFile(kSCA), R"({"Path":"/var/hzn/data/stat/sca/19840608","Total":0,"ByHost":{}})");
  EXPECT_FALSE(Finish().ok());  // no pass running
}

// A statistics file is never written larger than it is read: the earlier one, which reads, stays,
// and the write names the file and the bound. (A small bound stands in for kStatFileMax.)
TEST_F(AggregatorTest, FileOverItsReadBoundIsNotWritten) {
  hzn_aggregator_typedef::TSCA sca;
  ASSERT_TRUE(sca.Init(kKey).ok());
  sca.ByHost["001"] = 3;
  ASSERT_TRUE(sca.ToFile(4096).ok());
  const std::string before = ReadFile(kSCA);
  for (int i = 0; i < 400; ++i) sca.ByHost["agent" + std::to_string(i)] = i;
  const std::string err = sca.ToFile(4096).text();
  EXPECT_NE(err.find(kSCA + ": "), std::string::npos) << err;
  EXPECT_NE(err.find("more than the 4096 it is read with: not written"), std::string::npos) << err;
  EXPECT_EQ(ReadFile(kSCA), before);
  hzn_aggregator_typedef::TSCA again;
  ASSERT_TRUE(again.Init(kKey).ok());
  EXPECT_EQ(again.ByHost.size(), 1u);
  ASSERT_TRUE(sca.ToFile().ok());  // within kStatFileMax
  ASSERT_TRUE(again.Init(kKey).ok());
  EXPECT_EQ(again.ByHost.size(), 401u);
}

TEST_F(AggregatorTest, MissingDirectoryLeavesThatStatisticUnwritten) {
  fs::remove_all("/var/hzn/data/stat/lf");
  Pass(kKey);
  EXPECT_FALSE(fs::exists("/var/hzn/data/stat/lf"));
  EXPECT_EQ(ReadFile(kVuln), kSampleVuln);
  EXPECT_EQ(ReadFile(kSCA), kSampleSCA);
}

TEST_F(AggregatorTest, EmptyKeyIsToday) {
  Init("");
  const std::string today = kx::FormatTime(kx::Now(), "20060102");
  EXPECT_EQ(DateKey(), today);
  Stop();
  EXPECT_TRUE(fs::exists("/var/hzn/data/stat/sca/" + today));
  EXPECT_EQ(ReadFile("/var/hzn/data/stat/sca/" + today),
            R"({"Path":"/var/hzn/data/stat/sca/)" + today + R"(","Total":0,"ByHost":{}})");
}

TEST_F(AggregatorTest, LoginFailureQueueCountsOnlyLoginFailures) {
  Init(kKey);
  for (auto& a : Sample())
    ASSERT_TRUE(SendLoginFailure(std::make_unique<c_ossec::TAlert>(std::move(a))));
  Stop();
  EXPECT_EQ(LoginFailure().Total.Total, 5);
  EXPECT_TRUE(Vulnerability().ByCVE.empty());
  EXPECT_TRUE(SCA().ByHost.empty());
}

// Every record sent before Stop is counted, whichever task sent it and however fast.
TEST_F(AggregatorTest, StopCountsEverythingSent) {
  Init(kKey);
  const int kPerTask = 5000;
  auto sender = [](const std::string& agent) {
    for (int i = 0; i < kPerTask; ++i) {
      c_ossec::TAlert a;
      a.Rule.Id = i % 2 ? "5716" : "59330";
      a.Agent.Id = agent;
      a.Src_ip = "203.0.113.1";
      a.Data.DstUser = "root";
      if (!Send(std::move(a))) return;
    }
  };
  std::thread t1(sender, "001"), t2(sender, "002");
  t1.join();
  t2.join();
  Stop();
  EXPECT_EQ(LoginFailure().Total.Total, 2 * kPerTask);
  EXPECT_EQ(LoginFailure().ByAgent["001"]["root"].Remote, kPerTask / 2);
  EXPECT_EQ(LoginFailure().ByAgent["002"]["root"].NonInteractive, kPerTask / 2);
}

// Runs keep their order (first CVSS wins, the latest SCA count stays), and the records that come
// back are reused for later runs without being counted twice.
TEST_F(AggregatorTest, RunsCountLikeSingleSendsAndHandRecordsBack) {
  Init(kKey);
  std::vector<std::unique_ptr<c_ossec::TAlert>> run, spare;
  for (auto& a : Sample()) {
    run.push_back(std::make_unique<c_ossec::TAlert>(std::move(a)));
    if (run.size() == 4) {
      ASSERT_TRUE(SendBatch(run, spare));
      EXPECT_TRUE(run.empty());
    }
  }
  ASSERT_TRUE(SendBatch(run, spare));
  Stop();
  EXPECT_EQ(ReadFile(kLF), kSampleLF);
  EXPECT_EQ(ReadFile(kVuln), kSampleVuln);
  EXPECT_EQ(ReadFile(kSCA), kSampleSCA);

  LoginFailure().Total = {};
  Init("19840609");
  const int kRuns = 400, kPerRun = 100;
  spare.clear();
  int made = 0;
  for (int r = 0; r < kRuns; ++r) {
    for (int i = 0; i < kPerRun; ++i) {
      if (spare.empty()) {
        spare.push_back(std::make_unique<c_ossec::TAlert>());
        ++made;
      }
      auto a = std::move(spare.back());
      spare.pop_back();
      a->Rule.Id = "5716";
      a->Agent.Id = "001";
      a->Src_ip = "203.0.113.1";
      a->Data.DstUser = "root";
      run.push_back(std::move(a));
    }
    ASSERT_TRUE(SendBatch(run, spare));
  }
  Stop();
  EXPECT_EQ(LoginFailure().Total.Remote, kRuns * kPerRun);
  EXPECT_LT(made, kRuns * kPerRun / 4);
  run.push_back(std::make_unique<c_ossec::TAlert>());
  EXPECT_FALSE(SendBatch(run, spare));
  EXPECT_TRUE(run.empty());
}

// What a pass counted and never wrote reaches no later pass, also where no file is there to load.
TEST_F(AggregatorTest, NextPassStartsFromTheFilesOnly) {
  Init(kKey);
  for (auto& a : Sample()) ASSERT_TRUE(Send(std::move(a)));
  Init(kKey);  // the first pass is left, as by a program whose input broke off
  ASSERT_FALSE(Finish());
  EXPECT_EQ(ReadFile(kLF), R"({"Path":"/var/hzn/data/stat/lf/19840608","Total":{"Key":"","Total":0,)"
                           R"("Local":0,"Remote":0,"NonInteractive":0,"Sub":null},"ByIP":{},)"
                           R"("ByUser":{},"ByAgent":{}})");
}

// An empty start reads no file: the statistics are built afresh from what is sent.
TEST_F(AggregatorTest, EmptyStartIgnoresTheFiles) {
  Pass(kKey);
  InitEmpty(kKey);
  EXPECT_FALSE(LoadError());
  for (auto& a : Sample()) ASSERT_TRUE(Send(std::move(a)));
  ASSERT_FALSE(Finish());
  EXPECT_EQ(ReadFile(kLF), kSampleLF);
  EXPECT_EQ(ReadFile(kVuln), kSampleVuln);
  EXPECT_EQ(ReadFile(kSCA), kSampleSCA);
}

TEST_F(AggregatorTest, UnstoppedPassEndsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A pass that is never stopped writes nothing and does not take the process down at exit.
  EXPECT_EXIT(
      {
        Init(kKey);
        for (auto& a : Sample()) Send(std::move(a));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(kLF));
  // Nor when the next pass starts over it.
  Init(kKey);
  for (auto& a : Sample()) ASSERT_TRUE(Send(std::move(a)));
  Init(kKey);
  Stop();
  EXPECT_EQ(ReadFile(kSCA), R"({"Path":"/var/hzn/data/stat/sca/19840608","Total":0,"ByHost":{}})");
}

}  // namespace
}  // namespace hzn_aggregator
