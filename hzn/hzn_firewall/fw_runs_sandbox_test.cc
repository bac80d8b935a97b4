// hzn_firewall runs that meet other runs or a hostile host: two runs at once, a capability probe
// killed halfway, a reboot with every set row's list unusable, and a full firewall folder. The
// built program on the whole table's tree (every row on, kernel sets asked for), on the
// sandbox's own netfilter.
#include <sys/mount.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "hzn/hzn_firewall/engine.h"
#include "hzn/hzn_firewall/fw_deny.h"
#include "hzn/hzn_firewall/fw_feeds.h"
#include "hzn/hzn_firewall/fw_geo.h"
#include "hzn/hzn_firewall/fw_testing.h"

namespace hzn_firewall {
namespace {

using hzn_testing::ReadFile;
using hzn_testing::RunResult;
using hzn_testing::Sh;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;

namespace fs = std::filesystem;

constexpr char kSuccess[] = "Firewall operation completed successfully. Exiting ...\n";
constexpr char kWaiting[] = "hzn_firewall:another run holds /var/hzn/data/hzn_firewall.lock, "
                            "waiting up to 600 s for it to end\n";

RunResult Firewall(const std::string& arg) {
  return hzn_testing::Run({hzn_testing::ProgramPath("hzn_firewall"), arg}, "",
                          std::chrono::seconds(120));
}

// The rules without comment lines and counters, the kernel sets and their members.
std::string InForce() {
  return Sh("iptables-save | grep -v '^#' | sed -E 's/ \\[[0-9]+:[0-9]+\\]$//'; "
            "ipset list -n | sort; ipset save | grep '^add ' | sort")
      .out;
}

class Runs : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(hzn_testing::RequireSandbox());
    RunResult r = testing_rows::LayWholeTable();
    ASSERT_EQ(r.status, 0) << r.out;
  }

  // Two runs started `apart` after each other from a stopped firewall, round after round: each
  // runs whole, one after the other, and what stays in force is what the later of them makes
  // alone.
  static void TwoAtOnce(const std::string& first, const std::string& second) {
    RunResult r = Firewall("-start");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string started = InForce();
    ASSERT_THAT(started, HasSubstr("--match-set KX-DENYLIST src"));
    ASSERT_THAT(started, HasSubstr("--match-set KX-GEO-DENYLIST src"));
    ASSERT_EQ(Firewall("-stop").status, 0);
    const std::string stopped = InForce();
    auto alone = [&](const std::string& op) { return op == "-stop" ? stopped : started; };

    bool first_round = true;
    for (int apart : {0, 200}) {
      SCOPED_TRACE(first + " then " + second + ", " + std::to_string(apart) + " ms apart");
      if (!std::exchange(first_round, false)) {
        ASSERT_EQ(Firewall("-stop").status, 0);
      }
      RunResult a, b;
      std::thread ta([&] { a = Firewall(first); });
      std::this_thread::sleep_for(std::chrono::milliseconds(apart));
      std::thread tb([&] { b = Firewall(second); });
      ta.join();
      tb.join();
      for (const RunResult* run : {&a, &b}) {
        EXPECT_EQ(run->status, 0) << run->out;
        EXPECT_THAT(run->out, EndsWith(kSuccess));
        EXPECT_THAT(run->out, Not(HasSubstr("interrogator invalid")));
      }
      const bool a_waited = a.out.find(kWaiting) != std::string::npos;
      const bool b_waited = b.out.find(kWaiting) != std::string::npos;
      EXPECT_FALSE(a_waited && b_waited);
      // Started together, each run taking seconds: one of them finds the other at work.
      if (apart == 0) {
        EXPECT_TRUE(a_waited || b_waited);
      }
      const std::string now = InForce();
      EXPECT_THAT(now, Not(HasSubstr("TEST-")));
      if (a_waited) {
        EXPECT_EQ(now, alone(first));
      } else if (b_waited) {
        EXPECT_EQ(now, alone(second));
      } else {
        EXPECT_THAT(now, testing::AnyOf(alone(first), alone(second)));
      }
    }
  }
};

TEST_F(Runs, StartBesideStart) { TwoAtOnce("-start", "-start"); }
TEST_F(Runs, StartBesideStop) { TwoAtOnce("-start", "-stop"); }
TEST_F(Runs, RestartBesideStart) { TwoAtOnce("-restart", "-start"); }

// What a probe killed halfway left (its scratch chains, one naming its scratch set) leaves the live
// rules at the next start or stop, also one that does not probe (a young saved state, no sets
// asked for).
TEST_F(Runs, ProbeLeftoversLeaveTheLiveRules) {
  ASSERT_EQ(Sh("sed -i 's/^FW_ENABLE_IPSET=.*/FW_ENABLE_IPSET=\"no\"/' /var/hzn/etc/config").status,
            0);
  for (const char* op : {"-start", "-stop"}) {
    SCOPED_TRACE(op);
    ASSERT_EQ(Sh("ipset create TEST-IPSET hash:ip && iptables -N TEST-CREATE1 && "
                 "iptables -A TEST-CREATE1 -m set --match-set TEST-IPSET src -j LOG && "
                 "iptables -N TEST-CREATE2")
                  .status,
              0);
    RunResult r = Firewall(op);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(InForce(), Not(HasSubstr("TEST-")));
  }
}

// After a reboot (no product rule, no set) every set row whose list cannot be used takes its last
// good members from its restore file; a restore file that is not whole is said and used by none.
TEST_F(Runs, RebootWithUnusableListsKeepsTheSetsOfTheRestoreFiles) {
  ASSERT_EQ(Firewall("-start").status, 0);
  struct Row {
    std::string list, set, restore;
  };
  std::vector<Row> rows = {{kDenylistPath, "KX-DENYLIST", kDenylistRestorePath},
                           {kGeoListPath, "KX-GEO-DENYLIST", kGeoRestorePath}};
  for (const TFeed& f : Feeds()) rows.push_back({f.File, f.Set, f.RestoreFile});
  std::map<std::string, std::string> members;
  for (const Row& row : rows) {
    members[row.set] = Sh("ipset save " + row.set + " | grep '^add ' | sort").out;
    ASSERT_FALSE(members[row.set].empty()) << row.set;
  }
  // The reboot: the foreign rules come back, nothing of the product; every list is a directory.
  ASSERT_EQ(Sh("iptables-restore " +
               hzn_testing::SourcePath("bin/hzn_firewall_core/testdata/live.fw") +
               " && for s in $(ipset list -n | grep '^KX-' | grep -v ACTIVE); do ipset destroy "
               "$s || exit 1; done")
                .status,
            0);
  for (const Row& row : rows) fs::remove(row.list), fs::create_directory(row.list);
  // One restore file not whole: cut inside its last member line.
  const Row& cut = rows.back();
  const std::string text = ReadFile(cut.restore);
  hzn_testing::WriteFile(cut.restore, text.substr(0, text.size() - 10));

  RunResult r = Firewall("-start");
  EXPECT_EQ(r.status, 0) << r.out;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.set);
    const std::string rules = Sh("iptables -S " + row.set).out;
    if (&row == &cut) {
      EXPECT_THAT(r.out, HasSubstr(", no set holds a list and " + row.restore +
                                   " cannot be put back (cut short): nothing is denied"));
      EXPECT_THAT(rules, Not(HasSubstr("--match-set")));
      continue;
    }
    EXPECT_THAT(r.out, HasSubstr(row.set + " keeps the last good list, put back from " +
                                 row.restore + "\n"));
    EXPECT_THAT(rules, HasSubstr("--match-set " + row.set + " src"));
    EXPECT_EQ(Sh("ipset save " + row.set + " | grep '^add ' | sort").out, members[row.set]);
  }
}

// The firewall folder on a file system of its own that has no room left, with what earlier runs
// wrote there.
class FullFolder : public Runs {
 protected:
  static void Fill() {
    ASSERT_EQ(Sh("rm -rf /tmp/fw && cp -a /var/hzn/data/firewall /tmp/fw && "
                 "mount -t tmpfs -o size=8m hzn-full /var/hzn/data/firewall && "
                 "cp -a /tmp/fw/. /var/hzn/data/firewall/ && "
                 "{ dd if=/dev/zero of=/var/hzn/data/firewall/filler bs=4k 2>/dev/null; true; }")
                  .status,
              0);
    ASSERT_NE(Sh("echo x > /var/hzn/data/firewall/probe").status, 0);
  }
  static void Free() {
    ASSERT_EQ(Sh("cp -a /var/hzn/data/firewall/. /tmp/fw/ && rm -f /tmp/fw/filler /tmp/fw/probe").status, 0);
    ASSERT_EQ(umount("/var/hzn/data/firewall"), 0);
    ASSERT_EQ(Sh("rm -rf /var/hzn/data/firewall && mv /tmp/fw /var/hzn/data/firewall").status, 0);
  }
};

TEST_F(FullFolder, StartFromStoppedPutsTheRulesBackAndStopKeepsTheRecord) {
  ASSERT_EQ(Firewall("-start").status, 0);
  ASSERT_EQ(Firewall("-stop").status, 0);
  const std::string stopped = InForce();

  ASSERT_NO_FATAL_FAILURE(Fill());
  RunResult r = Firewall("-start");
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_THAT(r.out, HasSubstr("the live rule set read before it was put back\n"));
  EXPECT_THAT(r.out, HasSubstr("hzn_firewall.Start:error:the live rule set put back is not "
                               "recorded:"));
  EXPECT_EQ(InForce(), stopped);
  ASSERT_NO_FATAL_FAILURE(Free());

  ASSERT_EQ(Firewall("-start").status, 0);
  const std::string started = InForce();
  const std::string record = ReadFile(kLastInForcePath);
  ASSERT_THAT(record, HasSubstr(":KX-INPUT-GROUP-ONE "));
  ASSERT_NO_FATAL_FAILURE(Fill());
  for (const char* op : {"-stop", "-restart"}) {
    SCOPED_TRACE(op);
    r = Firewall(op);
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_THAT(r.out, HasSubstr(std::string(kLastInForcePath) +
                                 " is kept: the rules it records stay in force\n"));
    EXPECT_EQ(ReadFile(kLastInForcePath), record);
    EXPECT_EQ(InForce(), started);
  }
  ASSERT_NO_FATAL_FAILURE(Free());
}

}  // namespace
}  // namespace hzn_firewall
