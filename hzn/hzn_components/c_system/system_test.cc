/*
 * Checks the functions that turn raw system text, such as release files, kernel names, netstat
 * output and passwd lines, into typed facts about a host. Most tests loop over a table of rows,
 * hand each input to one parser and compare the filled struct or returned value, with SCOPED_TRACE
 * naming the failing row. OS detection is a chain: _detect_os fills a TOS from a release text and
 * the JSON detection table, and _pkg_for derives the package manager from that TOS. The inputs are
 * literals, apart from that JSON table and the random source behind _new_hostseal.
 */
#include "hzn/hzn_components/c_system/system.h"

#include <gtest/gtest.h>

#include <set>

#include "kx/json.h"
#include "tests/support/testing.h"

namespace c_system {
namespace {

using c_system_typedef::TOS;
using c_system_typedef::TOSDetection;
using c_system_typedef::TPkg;

// Unmarshal's result tests false on success, hence EXPECT_FALSE. The ASSERT macros need a function
// returning void, so a bad file is recorded here and the table is still returned, after which the
// rows that use it are checked as well.
std::vector<TOSDetection> DetectionTable() {
  std::vector<TOSDetection> table;
  auto text =
      hzn_testing::ReadFile(hzn_testing::SourcePath("tests/firewall_probe/os_detection.json"));
  EXPECT_FALSE(kx::json::Unmarshal(text, table));
  return table;
}

// The x delimiter is needed because the text itself contains a closing parenthesis followed by a
// quote, after bookworm, which would end a plain raw string early.
const char kDebian12[] = R"x(PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"
NAME="Debian GNU/Linux"
VERSION_ID="12"
VERSION="12 (bookworm)"
VERSION_CODENAME=bookworm
ID=debian
HOME_URL="https://www.debian.org/"
)x";

// ID_LIKE names debian, yet the expected distro is ubuntu, so this text guards against the Debian
// entry winning for a derived distribution.
const char kUbuntu2204[] = R"x(PRETTY_NAME="Ubuntu 22.04.3 LTS"
NAME="Ubuntu"
VERSION_ID="22.04"
VERSION="22.04.3 LTS (Jammy Jellyfish)"
ID=ubuntu
ID_LIKE=debian
)x";

const char kAlpine[] = R"x(NAME="Alpine Linux"
ID=alpine
VERSION_ID=3.19.0
PRETTY_NAME="Alpine Linux v3.19"
)x";

TEST(DetectOS, ReleaseTextsOfTheDistributions) {
  struct Case {
    const char* name;
    std::string release;
    std::string distro, os_name, version, major;
    bool supported;
    bool has_pkg;
    std::string pkg_type, manager;
    bool is_rpm, is_up2date;
  };
  // How much of the version is kept depends on the distribution: Red Hat 8.9 stays "8.9", while
  // AlmaLinux 8.9 becomes "8" and Ubuntu 22.04.3 becomes "22.04". OpenVZ reports centos as its
  // distro but keeps its own name, so Distro and Name can disagree.
  const Case cases[] = {
      {"debian 12", kDebian12, "debian", "Debian", "12", "12", true, true, "dpkg", "apt-get",
       false, false},
      {"ubuntu 22.04", kUbuntu2204, "ubuntu", "Ubuntu", "22.04", "22", true, true, "dpkg",
       "apt-get", false, false},
      {"centos 7", "CentOS Linux release 7.9.2009 (Core)\n", "centos", "CentOS", "7.9.2009", "7",
       true, true, "rpm", "yum", true, false},
      {"centos 8", "CentOS Linux release 8.5.2111\n", "centos", "CentOS", "8.5.2111", "8", true,
       true, "rpm", "yum", true, false},
      {"centos stream 8 without a minor", "CentOS Stream release 8\n", "centos", "CentOS", "8",
       "8", true, true, "rpm", "yum", true, false},
      {"red hat 8", "Red Hat Enterprise Linux release 8.9 (Ootpa)\n", "redhat",
       "Red Hat Enterprise Linux", "8.9", "8", true, true, "rpm", "yum", true, false},
      {"alma 8", "AlmaLinux release 8.9 (Midnight Oncilla)\n", "alma", "AlmaLinux", "8", "8",
       true, true, "rpm", "yum", true, false},
      {"alma 9", "AlmaLinux release 9.3 (Shamrock Pink)\n", "alma", "AlmaLinux", "9", "9", true,
       true, "rpm", "yum", true, false},
      // Compared as numbers, 10 is above 5: an EL10 host is no up2date host.
      {"alma 10", "AlmaLinux release 10.0 (Purple Lion)\n", "alma", "AlmaLinux", "10", "10", true,
       true, "rpm", "yum", true, false},
      {"rocky 8", "Rocky Linux release 8.9 (Green Obsidian)\n", "rocky", "Rocky", "8", "8", true,
       true, "rpm", "yum", true, false},
      {"rocky 9", "Rocky Linux release 9.3 (Blue Onyx)\n", "rocky", "Rocky", "9", "9", true, true,
       "rpm", "yum", true, false},
      {"rocky 10", "Rocky Linux release 10.0 (Red Quartz)\n", "rocky", "Rocky", "10", "10", true,
       true, "rpm", "yum", true, false},
      {"openvz 7", "OpenVZ release 7.0.22 (251)\n", "centos", "OpenVZ", "7.0.22", "7", true, true,
       "rpm", "yum", true, false},
      {"container with only debian_version", "12.4\n", "debian", "Debian", "12", "12", true, true,
       "dpkg", "apt-get", false, false},
      {"alpine container", kAlpine, "unknown", "", "", "", false, false, "", "", false, false},
      {"suse 15", "SUSE Linux Enterprise Server 15 SP5\n", "suse",
       "SUSE", "15", "15", true, true, "zypper", "zypper", false, false},
  };
  const auto table = DetectionTable();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object is needed for each row. Detection leaves a support flag that is already true as
    // it is, so a reused TOS would carry true from earlier rows into the alpine row, which expects
    // false.
    TOS os;
    _detect_os(c.release, table, os);
    EXPECT_EQ(os.Distro, c.distro);
    EXPECT_EQ(os.Name, c.os_name);
    EXPECT_EQ(os.Version, c.version);
    EXPECT_EQ(os.VersionMajor, c.major);
    EXPECT_EQ(os.IsSupported, c.supported);
    // For an unknown distro _pkg_for returns false and the strings and flags must still be empty
    // and false, so the checks below run for that row too.
    TPkg pkg;
    EXPECT_EQ(_pkg_for(os, pkg), c.has_pkg);
    EXPECT_EQ(pkg.PkgType, c.pkg_type);
    EXPECT_EQ(pkg.Manager, c.manager);
    EXPECT_EQ(pkg.IsRPM, c.is_rpm);
    EXPECT_EQ(pkg.IsUp2date, c.is_up2date);
  }
}

TEST(DetectOS, LastMatchingEntryWinsAndBadKeysAreSkipped) {
  // The unclosed bracket in "[invalid" is a malformed expression; it must be passed over without
  // stopping the scan. "first" still matches through "release", "second" does not match, and
  // "third" matches "Linux" and overrides "first". The resulting version 3.1 comes from the entry,
  // since the text holds only a 5.
  std::vector<TOSDetection> table = {
      {"first", {{"A", "[invalid", "1"}, {"A", "release", "1"}}, {"1"}},
      {"second", {{"B", "nomatch", "2"}}, {}},
      {"third", {{"C", "Linux", "3.1"}}, {}},
  };
  TOS os;
  os.IsSupported = true;  // a probe never takes a support flag back
  _detect_os("Some Linux release 5", table, os);
  EXPECT_EQ(os.Distro, "third");
  EXPECT_EQ(os.Version, "3.1");
  EXPECT_EQ(os.VersionMajor, "3");
  EXPECT_TRUE(os.IsSupported);
}

TEST(PkgFor, UpToDateToolByMajorVersion) {
  struct Case {
    std::string major;
    std::string manager;
  };
  // An empty major version sorts below "5", so a host whose version was not found gets up2date.
  const Case cases[] = {{"4", "up2date"}, {"", "up2date"}, {"5", "yum"},
                        {"9", "yum"},     {"10", "yum"},   {"11", "yum"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.major);
    TOS os;
    os.Distro = "centos";
    os.VersionMajor = c.major;
    TPkg pkg;
    ASSERT_TRUE(_pkg_for(os, pkg));
    EXPECT_EQ(pkg.Manager, c.manager);
    EXPECT_EQ(pkg.IsUp2date, c.manager == "up2date");
    // For centos the two flags exclude each other: an up2date host is expected to have IsRPM
    // false, even though yum hosts have it true.
    EXPECT_EQ(pkg.IsRPM, c.manager == "yum");
  }
}

TEST(VersionCompare, DigitSegmentsCompareAsNumbers) {
  struct Case {
    std::string a, b;
    int want;
  };
  // Segments decide from left to right: in 7.9.2009 against 7.10 the 9 is below 10, so 2009 is
  // never weighed. Leading zeros do not count, and a version that runs out of segments first is
  // the lower one. The numbers in the last row exceed 64 bits, so converting segments to an
  // integer type would break it.
  const Case cases[] = {
      {"10", "5", 1},
      {"5", "10", -1},
      {"4", "5", -1},
      {"", "5", -1},
      {"5", "5", 0},
      {"007", "7", 0},
      {"7.9.2009", "7.10", -1},
      {"1.8.4-22", "1.8.4-3", 1},
      {"7", "7.1", -1},
      {"7.1", "7", 1},
      {"abc", "abd", -1},
      {"1.a", "1.10", 1},  // a letter and a number compare as bytes
      {"100000000000000000000", "99999999999999999999", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(VersionCompare(c.a, c.b), c.want);
  }
}

TEST(Kernel, FactsFromTheRelease) {
  struct Case {
    std::string release, major;
    bool quillsand, is32, is64;
  };
  // The second and third rows differ only in el7 against kfy, which is what sets the quillsand
  // flag. The row "5" names no architecture and leaves both width flags false, so a false Is64bit
  // does not imply a 32-bit kernel.
  const Case cases[] = {
      {"6.1.0-13-amd64", "6", false, false, false},
      {"3.10.0-1160.el7.x86_64", "3", false, false, true},
      {"3.10.0-1160.kfy.x86_64", "3", true, false, true},
      {"2.6.32-754.el6.i386", "2", false, true, false},
      {"5", "5", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    c_system_typedef::TKernel k;
    _kernel_from_release(c.release, k);
    EXPECT_EQ(k.Version, c.release);
    EXPECT_EQ(k.VersionMajor, c.major);
    EXPECT_EQ(k.IsQuillsand, c.quillsand);
    EXPECT_EQ(k.VersionQuillsand, c.quillsand ? c.release : "");
    EXPECT_EQ(k.Is32bit, c.is32);
    EXPECT_EQ(k.Is64bit, c.is64);
  }
}

TEST(ListeningPorts, TcpTcp6AndUdpButNotUdp6) {
  // Of these eight lines three survive. The two headings, the udp6 and raw sockets and the
  // truncated "tcp 0 0" are dropped. The udp line has no state column, so its program field sits
  // one column earlier than on the tcp lines.
  const std::vector<std::string> lines = {
      "Active Internet connections (only servers)",
      "Proto Recv-Q Send-Q Local Address           Foreign Address         State       PID/Program name",
      "tcp        0      0 0.0.0.0:22              0.0.0.0:*               LISTEN      812/sshd",
      "tcp6       0      0 :::443                  :::*                    LISTEN      900/nginx",
      "udp        0      0 127.0.0.53:53           0.0.0.0:*                           -",
      "udp6       0      0 :::546                  :::*                                700/dhclient",
      "tcp 0 0",
      "raw        0      0 0.0.0.0:1               0.0.0.0:*               7           1/init",
  };
  auto s = _parse_listening(lines);
  // Fatal on purpose, as the indexing below would read past the end of a shorter result.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].PortType, "tcp");
  EXPECT_EQ(s[0].LocalAddr, "0.0.0.0");
  EXPECT_EQ(s[0].Port, "22");
  EXPECT_EQ(s[0].Name, "sshd");
  EXPECT_EQ(s[1].PortType, "tcp6");
  // The address itself contains colons, so the split has to be at the last one: ":::443" gives
  // "::" and "443".
  EXPECT_EQ(s[1].LocalAddr, "::");
  EXPECT_EQ(s[1].Port, "443");
  EXPECT_EQ(s[1].Name, "nginx");
  EXPECT_EQ(s[2].PortType, "udp");
  EXPECT_EQ(s[2].LocalAddr, "127.0.0.53");
  // A "-" in the program column means no known process and yields an empty name.
  EXPECT_EQ(s[2].Name, "");
}

TEST(Passwd, OnlyLinesOfSevenFields) {
  // "short" has six fields and "colon" has eight because of the extra colon in its comment field;
  // both are dropped, since their later fields cannot be placed reliably. The last line ends in a
  // colon, and that empty shell still counts as the seventh field.
  auto users = _parse_passwd({"root:x:0:0:root:/root:/bin/bash", "", "short:x:1:1::/",
                              "colon:x:2:2:a:b:/home/c:/bin/sh", "www-data:x:33:33::/var/www:"});
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].Username, "root");
  EXPECT_EQ(users[0].Uid, "0");
  EXPECT_EQ(users[0].Gid, "0");
  EXPECT_EQ(users[0].HomeDirectory, "/root");
  EXPECT_EQ(users[0].Shell, "/bin/bash");
  EXPECT_EQ(users[1].Username, "www-data");
  EXPECT_EQ(users[1].Shell, "");
}

TEST(YumUpdates, LinesAfterTheUpdatesLine) {
  EXPECT_EQ(_parse_yum_updates({"Loaded plugins: fastestmirror", "Updates", "bash.x86_64 4.2",
                                "curl.x86_64 7.29"}),
            (std::vector<std::string>{"bash.x86_64 4.2", "curl.x86_64 7.29"}));
  // "Updated Packages" does not count as the marker line, and without a marker nothing is
  // returned.
  EXPECT_TRUE(_parse_yum_updates({"Updated Packages", "bash.x86_64 4.2"}).empty());
}

TEST(Panel, PleskVersionFromItsFirstLine) {
  struct Case {
    std::string line, version, major;
  };
  // The version is taken from the start of the line, so the later "11.0" and the build number must
  // not be picked up. Text without a leading version leaves both fields empty.
  const Case cases[] = {
      {"18.0.52 Debian 11.0 1800230627.12", "18.0.52", "18"},
      {"17.8.11 CentOS 7 1708180613.16", "17.8.11", "17"},
      {"", "", ""},
      {"unknown", "", ""},
      {"18", "18", "18"},  // no dot: the major expression does not match and leaves the text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    c_system_typedef::TPanel p;
    _plesk_version(c.line, p);
    EXPECT_EQ(p.Version, c.version);
    EXPECT_EQ(p.VersionMajor, c.major);
  }
}

TEST(Runlevel, DecimalNumberOrConversionError) {
  struct Case {
    std::string line;
    bool ok;
    int level;
  };
  // One sign is accepted, but a trailing space is not, so a line must be trimmed before it gets
  // here. The last value does not fit a 32-bit int and fails instead of wrapping.
  const Case cases[] = {{"5", true, 5}, {"+3", true, 3}, {"-1", true, -1}, {"", false, 0},
                        {"N", false, 0}, {"unknown", false, 0}, {"3 ", false, 0},
                        {"99999999999", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = _parse_runlevel(c.line);
    EXPECT_EQ(r.ok(), c.ok);
    // The value is read on failure too and must then be 0, which looks the same as runlevel 0;
    // callers have to check ok() first.
    EXPECT_EQ(*r, c.level);
    if (!c.ok) {
      EXPECT_EQ(r.error().text(), "c_system._set_runlevel:error:number conversion failed");
    }
  }
}

TEST(Cloud, EC2MarkOfTheHypervisorUUID) {
  struct Case {
    std::string uuid;
    bool ec2;
  };
  // The mark counts at the start or at the end of the text, but a text consisting of the mark
  // alone, with or without a line end, is refused.
  const Case cases[] = {
      // The real file begins with the mark and ends with a line end.
      {"ec2e1916-9099-7caf-fd21-012345abcdef\n", true},
      {"ec2e1916-9099-7caf-fd21-012345abcdef", true},
      {"4a1b-ec2", true},
      {"ec2\n", false},
      {"ec2", false},
      {"1f8c2b5e-1d2a-4e5a-9c5e-7d5f2a1b3c4d\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uuid);
    EXPECT_EQ(_is_ec2_uuid(c.uuid), c.ec2);
  }
}

TEST(Hostseal, LettersAndDigitsFromTheRandomSource) {
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto seal = _new_hostseal();
    ASSERT_TRUE(seal.ok());
    ASSERT_EQ(seal->size(), kHostsealLength);
    // The cast matters because std::isalnum has undefined behaviour for a negative char value.
    for (char ch : *seal) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << ch;
    seen.insert(*seal);
  }
  // A set drops duplicates, so a size of 3 proves that the three seals differ.
  EXPECT_EQ(seen.size(), 3u);
}

TEST(Atoi, SignedDecimalOnly) {
  EXPECT_EQ(*_atoi("200000"), 200000);
  // The smallest value has a magnitude one above the largest positive int64, so the same digits
  // pass with a minus sign and overflow without it on the next line.
  EXPECT_EQ(*_atoi("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(_atoi("9223372036854775808").ok());
  EXPECT_FALSE(_atoi("").ok());
  EXPECT_FALSE(_atoi("+").ok());
  EXPECT_FALSE(_atoi("+-1").ok());
  EXPECT_FALSE(_atoi(" 1").ok());
  EXPECT_FALSE(_atoi("0x10").ok());
}

}  // namespace
}  // namespace c_system
