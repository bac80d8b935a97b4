// hzn_firewall's inputs other than its settings and lists, each damaged in every kind, under the
// built program on the sandbox's own netfilter. A row is one input and one test case (the cases
// run side by side); each cell puts back the state of a good earlier start, damages the input and
// runs the operations that use it. Every run must end, keep the rules of other software, and
// either do its job (the product's chains and the country set in force after a start, none of
// its rules after a stop) or fail with the rules in force unchanged; a level-0 line names the
// input wherever the damage meets a read of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "tests/support/damage.h"
#include "tests/support/testing.h"

namespace {

using hzn_testing::ReadFile;
using hzn_testing::RunResult;
using hzn_testing::Sh;
using hzn_testing::WriteFile;
using testing::HasSubstr;

namespace fs = std::filesystem;

constexpr char kSuccess[] = "Firewall operation completed successfully. Exiting ...\n";
constexpr char kStopPath[] = "/var/hzn/etc/firewall/hzn_stop.fw";
constexpr char kFirewallData[] = "/var/hzn/data/firewall/";
constexpr char kBase[] = "/tmp/base/";

// Sparse, over every bound a reader of these files takes.
constexpr size_t kHuge = size_t{2} << 30;

// The kinds that stand at the path in place of a file.
bool NotAFile(const hzn_testing::TDamage& d) {
  return d.name == "FIFO" || d.name == "directory" || d.name == "link to /dev/zero";
}

// What one operation does with one kind of damage.
struct Outcome {
  int status = 0;
  bool named = true;       // a line names the input
  bool written = false;    // a run that succeeds leaves a new regular file at the path
};

struct Row {
  const char* name;
  std::string path;
  // The operations run on every kind of damage, and those run only on the kinds that stand at
  // the path in place of a file (FIFO, directory, link to /dev/zero): a stop and a restart read
  // the host probe's files as a start does, and write the stop snapshot as a stop does.
  std::vector<std::string> ops;
  std::vector<std::string> not_file_ops = {};
  std::function<Outcome(const hzn_testing::TDamage&, const std::string& op)> outcome = {};
  // The earlier state is a reboot after a good start (only the foreign rules live) with the
  // access list unusable: its row then looks for its last good rules in the record.
  bool boot = false;
  // What the sandbox needs before the input can be laid or damaged.
  std::string prepare = {};
  // A run that writes the input writes what the good start wrote.
  bool same = false;
  // The deny lists go into kernel sets; else into rules, which spares each run the probe of the
  // set match, for the rows that do not need it.
  bool ipset = true;
  // The good earlier state begins with a stop: the stop snapshot holds the product's chains.
  bool stopped = false;
  // The saved state is a day old: each run probes the host in full, as the input is read there.
  bool stale = false;
};

// A start that only writes the input, and a stop or restart that writes it anew before any read:
// nothing to say, except that a directory cannot be written over.
Outcome Written(const hzn_testing::TDamage& d, int dir_status) {
  return d.name == "directory" ? Outcome{dir_status, true, false} : Outcome{0, false, true};
}

const std::vector<std::string> kStopOps = {"-stop", "-restart"};

std::vector<Row> Rows() {
  auto read = [](const hzn_testing::TDamage&, const std::string&) { return Outcome{}; };
  return {
      {.name = "StopSnapshot", .path = kStopPath, .ops = {"-start", "-stop"},
       .not_file_ops = {"-restart"},
       .outcome = [](const hzn_testing::TDamage& d, const std::string& op) {
         // A start reads it; a stop, and the stop of a restart, write it first.
         return op == "-start" ? Outcome{} : Written(d, 3);
       },
       .stopped = true},
      // Read for the access list's last good rules, then written with the set the start applied.
      {.name = "RuleSetLastInForce", .path = std::string(kFirewallData) + "fw_last_in_force.fw",
       .ops = {"-start"}, .not_file_ops = {"-restart"},
       .outcome = [](const hzn_testing::TDamage& d,
                     const std::string&) { return Outcome{0, true, d.name != "directory"}; },
       .boot = true, .stopped = true},
      {.name = "SavedState", .path = "/var/hzn/data/.state.json", .ops = {"-start"},
       .not_file_ops = kStopOps, .outcome = read, .ipset = false},
      {.name = "OsDetection", .path = "/var/hzn/etc/os_detection.json", .ops = {"-start"},
       .not_file_ops = kStopOps, .outcome = read, .ipset = false},
      {.name = "OsRelease", .path = "/etc/os-release", .ops = {"-start"},
       .not_file_ops = kStopOps, .outcome = read, .ipset = false},
      {.name = "PackageDatabase", .path = "/var/lib/dpkg/status", .ops = {"-start"},
       .not_file_ops = kStopOps, .outcome = read,
       .prepare = "mkdir -p /tmp/dpkg/up /tmp/dpkg/work && mount -t overlay dpkg -o "
                  "lowerdir=/var/lib/dpkg,upperdir=/tmp/dpkg/up,workdir=/tmp/dpkg/work "
                  "/var/lib/dpkg",
       .ipset = false, .stale = true},
      {.name = "Passwd", .path = "/etc/passwd", .ops = {"-start"},
       .not_file_ops = kStopOps, .outcome = read, .ipset = false},
      {.name = "Hostseal", .path = "/var/hzn/etc/hostseal", .ops = {"-start"},
       .not_file_ops = kStopOps, .outcome = read, .ipset = false, .stale = true},
      // sysfs takes no new entry: a tmpfs goes over /sys with the real entries bound back.
      // Any text there is an answer (a host of another cloud): only a file that cannot be read
      // is said.
      {.name = "HypervisorUuid", .path = "/sys/hypervisor/uuid", .ops = {"-start"},
       .not_file_ops = kStopOps,
       .outcome = [](const hzn_testing::TDamage& d,
                     const std::string&) { return Outcome{0, !d.content, false}; },
       .prepare = "mkdir -p /tmp/realsys && mount --rbind /sys /tmp/realsys && "
                  "mount -t tmpfs hzn-sys /sys && for d in /tmp/realsys/*; do "
                  "mkdir /sys/${d##*/} && mount --rbind $d /sys/${d##*/}; done && "
                  "mkdir /sys/hypervisor && "
                  "echo 3d9fa0f1-6a43-4c5e-9b7a-0a1b2c3d4e5f > /sys/hypervisor/uuid",
       .ipset = false, .stale = true},
      {.name = "CountryMap", .path = "/var/hzn/data/rules/geomap/country-map.gz",
       .ops = {"-start"}, .outcome = read},
      {.name = "RowFile", .path = std::string(kFirewallData) + "00-policy.fw", .ops = {"-start"},
       .outcome = [](const hzn_testing::TDamage& d, const std::string&) { return Written(d, 3); },
       .same = true},
      {.name = "RestoreFile", .path = std::string(kFirewallData) + "01-ipset-geodenylist.fw",
       .ops = {"-start"},
       .outcome = [](const hzn_testing::TDamage& d, const std::string&) { return Written(d, 0); },
       .same = true},
  };
}

// The rule set without comment lines and counters.
std::string Save() {
  return Sh("iptables-save | grep -v '^#' | sed -E 's/ \\[[0-9]+:[0-9]+\\]$//'").out;
}

// The rule set without the product's chains and rules.
std::string Foreign(const std::string& save) {
  std::string out;
  std::istringstream in(save);
  for (std::string line; std::getline(in, line);)
    if (line.find("KX-") == std::string::npos) out += line + "\n";
  return out;
}

// The rule that denies the listed country's network.
std::string GeoRule(const Row& row) {
  return row.ipset ? "-A KX-GEO-DENYLIST -m set --match-set KX-GEO-DENYLIST src -j "
                     "KX-GEO-DENYLIST-LOG\n"
                   : "-A KX-GEO-DENYLIST -s 198.51.100.64/26 -j KX-GEO-DENYLIST-LOG\n";
}

std::string GeoMembers() {
  return Sh("ipset list KX-GEO-DENYLIST | sed '1,/^Members:/d' | sort").out;
}

class InputTable : public testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(hzn_testing::RequireSandbox());
    const Row& row = GetParam();
    if (!row.prepare.empty()) {
      RunResult r = Sh(row.prepare);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    // The whole table's tree with few rows on: the deny list, the access list, the country list
    // and the services, in ipset mode.
    auto table = [](const std::string& rel) {
      return hzn_testing::SourcePath("tests/firewall_table/" + rel);
    };
    RunResult r = Sh(
        "set -e; mkdir -p /var/hzn/etc/firewall /var/hzn/data/firewall; "
        "cp " + table("config.json") + " /var/hzn/etc/config.json; "
        "sed -E -e 's/^(FW_[A-Z_]+)=\"yes\"/\\1=\"no\"/' "
        "-e 's/^FW_(ENABLE|ACCESSLIST|GEO_DENYLIST" +
        std::string(row.ipset ? "|ENABLE_IPSET" : "") +
        ")=\"no\"/FW_\\1=\"yes\"/' " +
        table("config") + " > /var/hzn/etc/config; "
        "cp " + table("state.json") + " /var/hzn/data/.state.json; "
        "cp " + hzn_testing::SourcePath("tests/firewall_probe/os_detection.json") +
        " /var/hzn/etc/os_detection.json; "
        "cp -R " + table("root") + "/. /; gzip /var/hzn/data/rules/geomap/country-map; "
        "ipset create KX-ACTIVE-RESPONSE hash:ip; ipset create foreign-set hash:ip; "
        "iptables-restore " +
        hzn_testing::SourcePath("bin/hzn_firewall_core/testdata/live.fw") + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    foreign_ = Save();
    // A good start (and stop and start): the stop snapshot, the record of the rule set last in
    // force, the row and restore files and the host probe's files are all there.
    const std::vector<std::string> good =
        row.stopped ? std::vector<std::string>{"-start", "-stop", "-start"}
                    : std::vector<std::string>{"-start"};
    for (const std::string& op : good) {
      r = Firewall(op);
      ASSERT_EQ(r.status, 0) << op << "\n" << r.out << r.err;
    }
    started_ = Save();
    ASSERT_THAT(started_, HasSubstr("-A INPUT -j KX-INPUT-GROUP-ONE\n"));
    if (row.ipset) {
      geo_ = GeoMembers();
      ASSERT_THAT(geo_, HasSubstr("198.51.100.64/26")) << "the country set is not in force";
    }
    ASSERT_THAT(started_, HasSubstr(GeoRule(row)));
    ASSERT_TRUE(fs::exists(row.path)) << row.path;
    good_ = ReadFile(row.path);
    ASSERT_FALSE(good_.empty()) << row.path;
    r = Sh(std::string("set -e; mkdir -p ") + kBase + "; iptables-save > " + kBase +
           "rules; ipset save KX-GEO-DENYLIST > " + kBase +
           "geo || true; cp -a /var/hzn/data/firewall " +
           kBase + "data-firewall; cp -a /var/hzn/etc/firewall " + kBase + "etc-firewall; cp -a " +
           row.path + " " + kBase + "input");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // A run of the built program, ended if it still runs after two minutes; an unbounded read is
  // cut short by the sanitizer's allocation limit. Unreadable inputs are unreadable for root too:
  // the run lacks the capabilities that pass over file modes.
  static RunResult Firewall(const std::string& op, bool unreadable = false) {
    std::map<std::string, std::string> env = hzn_testing::Environment();
    std::string asan = env["ASAN_OPTIONS"];
    env["ASAN_OPTIONS"] = asan + (asan.empty() ? "" : ":") + "max_allocation_size_mb=512";
    std::vector<std::string> argv = {hzn_testing::ProgramPath("hzn_firewall"), op};
    if (unreadable)
      argv.insert(argv.begin(), {"setpriv", "--bounding-set=-dac_override,-dac_read_search"});
    return hzn_testing::Run(argv, "", std::chrono::seconds(120), env);
  }

  // The rules, the country set and the firewall's files of the good start, the input as it was,
  // and the earlier state of the row.
  void PutBack() {
    const Row& row = GetParam();
    const std::string geo = !row.ipset ? ""
                            : std::string("ipset destroy KX-GEO-DENYLIST_tmp 2>/dev/null || true; "
                                          "ipset flush KX-GEO-DENYLIST; ipset restore -exist < ") +
                                  kBase + "geo; ";
    RunResult r = Sh(std::string("set -e; iptables-restore < ") + kBase + "rules; " + geo +
                     "rm -rf /var/hzn/data/firewall /var/hzn/etc/firewall " + row.path +
                     "; cp -a " + kBase + "data-firewall /var/hzn/data/firewall; cp -a " + kBase +
                     "etc-firewall /var/hzn/etc/firewall; cp -a " + kBase + "input " + row.path);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    if (row.stale) {
      r = Sh("touch -d '25 hours ago' /var/hzn/data/.state.json");
      ASSERT_EQ(r.status, 0) << r.err;
    }
    if (row.boot) {
      WriteFile("/tmp/foreign", foreign_);
      r = Sh("set -e; iptables-restore < /tmp/foreign; rm -rf /var/hzn/etc/accesslist.json; "
             "mkdir /var/hzn/etc/accesslist.json");
      ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
  }

  void Damage(const hzn_testing::TDamage& d) {
    const std::string& path = GetParam().path;
    // The mode goes on a file of the input's own, not on what a link leads to.
    if (d.unreadable) {
      fs::remove_all(path);
      WriteFile(path, good_);
    }
    RunResult r = Sh(d.shell);
    ASSERT_EQ(r.status, 0) << d.shell << "\n" << r.err;
  }

  void Cell(const hzn_testing::TDamage& damage, const std::string& op) {
    const Row& row = GetParam();
    SCOPED_TRACE(damage.name + " " + op);
    ASSERT_NO_FATAL_FAILURE(PutBack());
    const std::string before = Save();
    ASSERT_NO_FATAL_FAILURE(Damage(damage));
    const Outcome want = row.outcome(damage, op);
    RunResult r = Firewall(op, damage.unreadable);
    ASSERT_FALSE(r.timed_out) << op << " still ran after 120 s\n" << r.out;
    EXPECT_EQ(r.status, want.status) << r.out << r.err;
    if (want.named) {
      EXPECT_THAT(r.out, HasSubstr(row.path)) << "no line names the damaged input";
    }
    const std::string after = Save();
    EXPECT_EQ(Foreign(after), Foreign(before)) << "foreign rules changed";
    if (row.ipset) {
      EXPECT_EQ(GeoMembers(), geo_) << "the country set changed";
    }
    if (r.status != 0) {
      EXPECT_EQ(after, before) << "a failed run changed the rules in force";
      EXPECT_THAT(r.out, testing::Not(HasSubstr(kSuccess)));
    } else if (op == "-stop") {
      EXPECT_EQ(after, foreign_) << "the stop left rules of the product";
    } else {
      EXPECT_THAT(r.out, testing::EndsWith(kSuccess));
      for (const std::string& rule :
           {std::string("-A INPUT -j KX-INPUT-GROUP-ONE\n"),
            std::string("-A INPUT -j KX-INPUT-GROUP-FOUR\n"),
            std::string("-A OUTPUT -j KX-OUTPUT-GROUP\n"), GeoRule(row)})
        EXPECT_THAT(after, HasSubstr(rule));
    }
    if (want.written && r.status == 0) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(row.path)))
          << "not written as a new regular file";
      if (row.same) {
        EXPECT_EQ(ReadFile(row.path), good_);
      }
    }
    if (HasFailure()) std::cerr << damage.name << " " << op << " said:\n" << r.out << r.err;
  }

  std::string foreign_;
  std::string started_;
  std::string geo_;
  std::string good_;
};

TEST_P(InputTable, DamageNeverHangsNorLosesRules) {
  const auto begun = std::chrono::steady_clock::now();
  size_t runs = 0;
  for (const hzn_testing::TDamage& damage : hzn_testing::DamagesOf(GetParam().path, kHuge)) {
    std::vector<std::string> ops = GetParam().ops;
    if (NotAFile(damage))
      ops.insert(ops.end(), GetParam().not_file_ops.begin(), GetParam().not_file_ops.end());
    for (const std::string& op : ops) Cell(damage, op), ++runs;
  }
  std::cerr << GetParam().name << ": "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - begun)
                   .count()
            << " ms for " << runs << " runs\n";
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

INSTANTIATE_TEST_SUITE_P(EveryInput, InputTable, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
