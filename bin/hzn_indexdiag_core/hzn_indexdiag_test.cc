// hzn_indexdiag as a process against the fixed trees /var/hzn and /var/ossec: fixture samples of
// OSSEC alerts are compressed and placed in the set-up, the real country database beside them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hzn/hzn_aggregator/hzn_aggregator_typedef/typedef.h"
#include "kx/json.h"
#include "kx_index/entry.h"
#include "kx_index/index.h"
#include "tests/support/testing.h"

namespace {

namespace fs = std::filesystem;
namespace at = hzn_aggregator_typedef;
using hzn_testing::ReadFile;
using hzn_testing::WriteFile;

constexpr char kShipped[] = "/var/hzn/data/diag.json.gz";
constexpr char kAlertLog[] = "/var/ossec/logs/alerts/alerts.json";
constexpr char kIdx[] = "/var/hzn/data/diag/diag.json.idx";
constexpr char kLocalIdx[] = "/var/hzn/data/diag/diag_local.json.idx";
constexpr char kLF[] = "/var/hzn/data/stat/lf/19840608";
constexpr char kVuln[] = "/var/hzn/data/stat/vuln/19840608";
constexpr char kSCA[] = "/var/hzn/data/stat/sca/19840608";
const std::string kFirst = "/var/hzn/data/diag/diag.json -> /var/hzn/data/diag/diag.json.idx : ";
const std::string kSecond =
    "/var/hzn/data/diag/diag_local.json -> /var/hzn/data/diag/diag_local.json.idx : ";

std::string Fixture(const std::string& name) {
  return ReadFile(hzn_testing::SourcePath("bin/hzn_indexdiag_core/testdata/" + name));
}

void Gzip(const std::string& data, const std::string& path) {
  WriteFile(path + ".plain", data);
  auto r = hzn_testing::Sh("gzip -c '" + path + ".plain' > '" + path + "' && rm '" + path + ".plain'");
  ASSERT_EQ(r.status, 0) << r.err;
}

std::string Hex(std::string_view b) {
  return fmt::format("{:02x}", fmt::join(std::vector<uint8_t>(b.begin(), b.end()), ""));
}

// The regular expression of one data file's report: lines read, duplicates and distinct
// vulnerability alerts, then the six averages.
std::string Report(int lines, int duplicates, int distinct) {
  std::string re = fmt::format("{:10d} in [^ ]+  {:6d} / {:6d}\n    Average Durations:\n", lines,
                               duplicates, distinct);
  for (const char* name : {"JSON parse ", "Conversions", "Geo lookup ", "Queue      ",
                           "Aggregation", "Line Total "}) {
    re += fmt::format("\t{}: [0-9.]+[^ \n]*s\n", name);
  }
  return re + "\n";
}

// What a run that wrote its index in place and was killed left: the header of a growing index,
// and as many whole entries as its batches reached.
void Growing(int entries) {
  fs::remove(kIdx);
  kx_index::TIndex idx;
  ASSERT_TRUE(idx.Init(kIdx, "/var/hzn/data/diag/diag.json", "string", nullptr, 1, true, false,
                       kx_index::StandardFields())
                  .ok());
  for (int i = 0; i < entries; ++i) idx.EntryBufferQueue(i, i * 100, std::string(32, 'e'));
}

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".+*?()[]{}|^$\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

class IndexDiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hzn_testing::RequireSandbox();
    for (const char* dir : {"/var/hzn", "/var/ossec"}) {
      for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    }
    const char* testdata = std::getenv("HZN_TESTDATA");
    const std::string db =
        std::string(testdata != nullptr ? testdata : "/var/cache/hzn-testdata") +
        "/GeoLite2-Country.mmdb";
    ASSERT_TRUE(fs::exists(db)) << db << " missing: run scripts/setup.sh";
    fs::create_directories("/var/hzn/data");
    fs::copy_file(db, "/var/hzn/data/GeoLite2-Country.mmdb");
  }

  static void PlaceSamples() {
    Gzip(Fixture("diag.json"), kShipped);
    WriteFile(kAlertLog, Fixture("alerts.json"));
  }

  static hzn_testing::RunResult Diag(std::vector<std::string> args = {}) {
    args.insert(args.begin(), hzn_testing::ProgramPath("hzn_indexdiag"));
    return hzn_testing::Run(args, "", std::chrono::seconds(120), {{"TZ", "UTC"}});
  }

  // The entries of an index, each as hex.
  static std::vector<std::string> Entries(const std::string& path) {
    const std::string data = ReadFile(path);
    std::vector<std::string> out;
    EXPECT_EQ((data.size() - 1024) % 32, 0u);
    for (size_t at = 1024; at + 32 <= data.size(); at += 32) out.push_back(Hex(data.substr(at, 32)));
    return out;
  }

  static std::string Header(const std::string& path) {
    const std::string data = ReadFile(path);
    EXPECT_GE(data.size(), 1024u);
    const size_t len = (size_t(uint8_t(data[0])) << 24) | (size_t(uint8_t(data[1])) << 16) |
                       (size_t(uint8_t(data[2])) << 8) | size_t(uint8_t(data[3]));
    EXPECT_EQ(data.substr(4 + len, 1024 - 4 - len), std::string(1020 - len, '\0'));
    return data.substr(4, len);
  }

  // The statistics records carry a lock, so they are handed out on the heap.
  template <class T>
  static std::unique_ptr<T> Stat(const char* path) {
    auto rec = std::make_unique<T>();
    EXPECT_EQ(kx::json::Unmarshal(ReadFile(path), *rec).text(), "") << path;
    return rec;
  }
};

// The header of a complete index of the compressed sample base.gz: its positions, then the stamp
// of the sample as it is on disk and what the index holds of it.
std::string ExpectedHeader(const std::string& base, uint64_t line, uint64_t byte, uint64_t lines,
                           uint64_t entries) {
  struct stat st {};
  EXPECT_EQ(stat((base + ".gz").c_str(), &st), 0);
  return fmt::format(
      R"({{"FilePath":"{0}.idx","DataPath":"{0}","DataType":"","Fields":[{{"Name":"hour","KeyLength":2}},)"
      R"({{"Name":"minute","KeyLength":2}},{{"Name":"agent_id","KeyLength":4}},{{"Name":"level","KeyLength":1}},)"
      R"({{"Name":"rule_id","KeyLength":4}},{{"Name":"ip","KeyLength":4}},{{"Name":"reporter_ip","KeyLength":4}},)"
      R"({{"Name":"geo","KeyLength":3}},{{"Name":"offset","KeyLength":8}}],"OffsetLine":{1},"OffsetByte":{2},)"
      R"("Complete":{{"DataSize":{3},"DataModTime":{4},"Lines":{5},"Entries":{6}}}}})",
      base, line, byte, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, lines,
      entries);
}

TEST_F(IndexDiagTest, FirstRunBuildsSecondKeepsForceRebuilds) {
  PlaceSamples();
  auto first = Diag();
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_THAT(first.out, testing::MatchesRegex("Generating indexes\n\n" + Escape(kFirst) +
                                               Report(21, 2, 2) + Escape(kSecond) +
                                               Report(3, 0, 1)));

  // Byte position of line 20: the 20 lines before it, each with its line end.
  const std::string sample = Fixture("diag.json");
  size_t byte20 = 0;
  for (int i = 0; i < 20; ++i) byte20 = sample.find('\n', byte20) + 1;
  EXPECT_EQ(Header(kIdx), ExpectedHeader("/var/hzn/data/diag/diag.json", 20, byte20, 21, 17));
  const std::string alerts = Fixture("alerts.json");
  EXPECT_EQ(Header(kLocalIdx), ExpectedHeader("/var/hzn/data/diag/diag_local.json", 2,
                                              alerts.find('\n', alerts.find('\n') + 1) + 1, 3, 3));

  // One entry per decoded line, the repeated vulnerability once; offset = line number.
  const auto entries = Entries(kIdx);
  std::vector<uint64_t> offsets;
  for (const auto& e : entries) offsets.push_back(std::stoull(e.substr(48), nullptr, 16));
  EXPECT_EQ(offsets,
            (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15, 16, 17, 20}));
  struct Case {
    const char* name;
    size_t entry;
    std::string hex;  // hour minute | agent | level | rule | ip | reporter | geo | offset
  };
  const Case cases[] = {
      {"remote agent's own event under its address", 5,
       "31303138" "00000003" "05" "0000157f" "0a000005" "0a000005" "000000" "0000000000000005"},
      {"web attack with a known country", 9,
       "31303233" "00000000" "06" "00007982" "08080808" "00000000" "555300" "0000000000000009"},
      {"windows event address", 7,
       "31303230" "00000007" "05" "0000eada" "5102458e" "00000000" "474200" "0000000000000007"},
      {"agentless device", 10,
       "31303235" "00000000" "07" "0000022b" "7f000001" "c0000207" "000000" "000000000000000a"},
      {"modsecurity of a remote agent", 16,
       "31303333" "00000001" "06" "00033b30" "c100068b" "0a00000b" "4e4c00" "0000000000000014"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.entry, entries.size());
    EXPECT_EQ(entries[c.entry], c.hex);
  }
  ASSERT_EQ(Entries(kLocalIdx).size(), 3u);

  auto lf = Stat<at::TLoginFailure>(kLF);
  EXPECT_EQ(lf->Total.Total, 7);
  EXPECT_EQ(lf->Total.Remote, 5);
  EXPECT_EQ(lf->Total.Local, 1);
  EXPECT_EQ(lf->Total.NonInteractive, 1);
  EXPECT_EQ(lf->ByIP["203.0.113.5"].Remote, 2);
  EXPECT_EQ(lf->ByIP["10.0.0.5"].Remote, 1);
  EXPECT_EQ(lf->ByIP["127.0.0.1"].Total, 2);
  EXPECT_EQ(lf->ByIP.count("198.51.100.99"), 0u);  // a failure without a user counts nowhere
  EXPECT_EQ(lf->ByUser["root"].Total, 4);
  EXPECT_EQ(lf->ByAgent["003"]["root"].Remote, 1);
  auto vuln = Stat<at::TVulnerability>(kVuln);
  EXPECT_EQ(vuln->Total.Total, 3);
  EXPECT_EQ(vuln->Total.High, 1);
  EXPECT_EQ(vuln->Total.Medium, 1);
  EXPECT_EQ(vuln->Total.Critical, 1);
  EXPECT_EQ(vuln->ByCVE["CVE-2024-3094"].CVSS, "10");
  auto sca = Stat<at::TSCA>(kSCA);
  EXPECT_EQ(sca->ByHost, (std::map<std::string, int64_t>{{"003", 3}, {"004", 12}}));

  // Without force: both reported present, no index or statistics byte changes.
  std::map<std::string, std::string> before;
  for (const char* f : {kIdx, kLocalIdx, kLF, kVuln, kSCA}) before[f] = ReadFile(f);
  auto second = Diag();
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "Generating indexes\n\n" + kFirst + "ok\n" + kSecond + "ok\n");
  for (const auto& [f, data] : before) EXPECT_EQ(ReadFile(f), data) << f;

  // Force: both rebuilt to the same bytes, the statistics too: each sample counts once.
  auto forced = Diag({"-f"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_THAT(forced.out, testing::MatchesRegex("Generating indexes\n\n" + Escape(kFirst) +
                                                Report(21, 2, 2) + Escape(kSecond) +
                                                Report(3, 0, 1)));
  for (const auto& [f, data] : before) EXPECT_EQ(ReadFile(f), data) << f;
}

// The samples, their indexes and the statistics are alerts: root's alone whatever the umask of
// the run, and a sample an earlier version left readable by all is narrowed. The folder an
// earlier run under umask 000 left open to all is mended first, and that is said.
TEST_F(IndexDiagTest, SamplesAndIndexesAreRootsAlone) {
  PlaceSamples();
  const std::string diag = "/var/hzn/data/diag";
  fs::create_directories(diag);
  ASSERT_EQ(::chmod(diag.c_str(), 0777), 0);
  const std::string old_sample = diag + "/diag_local.json.1";
  WriteFile(old_sample, "{}\n", 0644);
  const mode_t mask = ::umask(0);
  auto run = Diag();
  ::umask(mask);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.rfind("kx_startup.MendFolders:" + diag +
                              " was writable by group or others (mode 0777), made 0755\nGenerating indexes\n",
                          0),
            0u)
      << run.out;
  struct stat folder {};
  ASSERT_EQ(::stat(diag.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0755u);
  for (const std::string& path : {diag + "/diag.json.gz", diag + "/diag_local.json.gz", std::string(kIdx),
                                  std::string(kLocalIdx), std::string(kLF), std::string(kVuln),
                                  std::string(kSCA)}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
  }
  struct stat old {};
  ASSERT_EQ(::stat(old_sample.c_str(), &old), 0);
  EXPECT_EQ(old.st_mode & 07777, 0600u);
}

TEST_F(IndexDiagTest, LocalSampleIsTheLogsLastLines) {
  std::string log;
  for (int i = 0; i < 100005; ++i) {
    log += fmt::format(R"({{"rule":{{"level":3,"id":"5402"}},"agent":{{"id":"{}"}},"id":"455540000.{}"}})",
                       i, i) + "\n";
  }
  WriteFile(kAlertLog, log);
  auto r = Diag();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, testing::MatchesRegex("Generating indexes\n\n" + Escape(kFirst) +
                                           "source data file not present\n" + Escape(kSecond) +
                                           Report(100000, 0, 0)));
  const auto entries = Entries(kLocalIdx);
  ASSERT_EQ(entries.size(), 100000u);
  // Entry k is the sample's line k, which is line k + 5 of the log: the sample spans many runs
  // of lines decoded side by side, and the entries keep the lines' order.
  for (size_t k = 0; k < entries.size(); ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(entries[k].substr(8, 8), fmt::format("{:08x}", k + 5));
    ASSERT_EQ(entries[k].substr(48), fmt::format("{:016x}", k));
  }
}

// A vulnerability alert repeated all through a large sample is indexed at its first line only.
TEST_F(IndexDiagTest, RepeatedVulnerabilityKeepsItsFirstLine) {
  std::string sample;
  const int kLines = 30000, kEvery = 1000;
  for (int i = 0; i < kLines; ++i) {
    sample += i % kEvery == 7
                  ? R"({"rule":{"level":10,"id":"23504"},"agent":{"id":"002"},"id":"455540000.1",)"
                    R"("data":{"vulnerability":{"state":"Fixed","title":"CVE-1 affects x"}}})"
                  : fmt::format(R"({{"rule":{{"level":3,"id":"5402"}},"agent":{{"id":"{}"}},)"
                                R"("id":"455540000.{}"}})",
                                i, i);
    sample += "\n";
  }
  Gzip(sample, kShipped);
  WriteFile(kAlertLog, "");
  auto r = Diag();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, testing::HasSubstr(fmt::format("{:10d} in", kLines)));
  EXPECT_THAT(r.out, testing::HasSubstr(fmt::format("  {:6d} / {:6d}\n", kLines / kEvery - 1, 1)));
  const auto entries = Entries(kIdx);
  ASSERT_EQ(entries.size(), size_t(kLines - (kLines / kEvery - 1)));
  // The kept alert is line 7; every later copy is left out, the lines around it are not.
  EXPECT_EQ(entries[7].substr(8, 8), "00000002");
  EXPECT_EQ(entries[7].substr(48), fmt::format("{:016x}", 7));
  EXPECT_EQ(entries.back().substr(48), fmt::format("{:016x}", kLines - 1));
  EXPECT_EQ(Stat<at::TVulnerability>(kVuln)->Total.Medium, 1);
}

TEST_F(IndexDiagTest, CannotStart) {
  // No alert log: the local sample cannot be cut, before any index work.
  auto r = Diag();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error: open /var/ossec/logs/alerts/alerts.json: no such file or directory\n");

  // The diagnostics directory cannot be made: its parent leads nowhere.
  fs::rename("/var/hzn/data", "/var/hzn/data.real");
  fs::create_symlink("/nonexistent/data", "/var/hzn/data");
  r = Diag();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error:mkdir /var/hzn/data/diag: no such file or directory\n");
  fs::remove("/var/hzn/data");
  fs::rename("/var/hzn/data.real", "/var/hzn/data");

  // Another run holds the diagnostics directory: its staged files are not touched.
  PlaceSamples();
  ASSERT_EQ(Diag().status, 0);
  const int fd = open("/var/hzn/data/diag", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  r = Diag();
  close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error: another run is working in /var/hzn/data/diag\n");
}

// Every input, damaged in each way a host damages files, starting from the outputs of a good run.
// Where the run cannot do its job it says which file and why, ends with a failure status and
// leaves every earlier output as it was: samples, indexes and statistics. Where the damage is a
// part of the input that the run can pass over (a line too long to hold, a line still being
// written, an index that is not complete), that part costs only itself, is named, and the run
// ends with its job done. One test per input, so that they run side by side.
class IndexDiagDamagedInputs : public IndexDiagTest {
 protected:
  enum Outcome { kFails, kNotCut, kDone };
  struct Case {
    const char* input;
    const char* damage;
    std::function<void()> make;
    Outcome outcome;
    std::string said;  // what the output says about the damaged file
  };
  const std::vector<std::string> outputs = {"/var/hzn/data/diag/diag.json.gz",
                                            "/var/hzn/data/diag/diag_local.json.gz",
                                            kIdx, kLocalIdx, kLF, kVuln, kSCA};

  void Each(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.input) + ": " + c.damage);
      for (const char* dir : {"/var/hzn/data/diag", "/var/hzn/data/stat", "/var/ossec/logs"}) {
        fs::remove_all(dir);
      }
      fs::remove_all(kShipped);
      PlaceSamples();
      auto good = Diag();
      ASSERT_EQ(good.status, 0) << good.out;
      std::map<std::string, std::string> before;
      for (const auto& f : outputs) before[f] = ReadFile(f);

      c.make();
      auto r = Diag();
      EXPECT_FALSE(r.timed_out);
      EXPECT_THAT(r.out, testing::HasSubstr(c.said));
      switch (c.outcome) {
        case kFails:
        case kNotCut:
          EXPECT_EQ(r.status, c.outcome == kFails ? 2 : 1) << r.out;
          for (const auto& f : outputs) {
            if (fs::is_regular_file(f)) {
              EXPECT_EQ(ReadFile(f), before[f]) << f;
            } else {
              EXPECT_EQ(f, kIdx);  // the directory put in the way stays as it is
            }
          }
          break;
        case kDone:
          EXPECT_EQ(r.status, 0) << r.out;
          // A damaged index is made anew just as the good run made it.
          if (std::string(c.input) == "index") {
            EXPECT_EQ(ReadFile(kIdx), before[kIdx]);
          }
          break;
      }
      // No temporary file outlives a run.
      for (const auto& e : fs::directory_iterator("/var/hzn/data/diag")) {
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
      }
    }
  }
};

TEST_F(IndexDiagDamagedInputs, ShippedSample) {
  const std::string shipped_gz = [] {
    Gzip(Fixture("diag.json"), "/tmp/shipped.gz");
    return ReadFile("/tmp/shipped.gz");
  }();
  auto overwrite_middle = [](const std::string& path, char fill) {
    std::string data = ReadFile(path);
    // 4 KiB, or the middle half of a smaller file.
    const size_t n = std::min<size_t>(4096, data.size() / 2);
    for (size_t i = (data.size() - n) / 2; i < (data.size() + n) / 2; ++i) data[i] = fill;
    WriteFile(path, data);
  };
  Each({
      {"shipped sample", "cut (interrupted write)",
       [&] { WriteFile(kShipped, shipped_gz.substr(0, shipped_gz.size() / 2)); }, kFails,
       "failed to read /var/hzn/data/diag.json.gz: unexpected EOF\n"},
      {"shipped sample", "4 KiB of NUL bytes in the middle", [&] { overwrite_middle(kShipped, '\0'); },
       kFails, "failed to read /var/hzn/data/diag.json.gz: "},
      // Read as gzip -d reads it: the whole member counts, the byte after it is said.
      {"shipped sample", "a stray byte after its whole member",
       [&] { WriteFile(kShipped, shipped_gz + "x"); }, kDone,
       "/var/hzn/data/diag.json.gz: 1 byte(s) after its last whole gzip member ignored\n"},
      {"shipped sample", "empty", [] { WriteFile(kShipped, ""); }, kFails,
       "failed to initialize scanner: /var/hzn/data/diag.json.gz: EOF\n"},
      {"shipped sample", "not gzip", [] { WriteFile(kShipped, Fixture("diag.json")); }, kFails,
       "failed to initialize scanner: /var/hzn/data/diag.json.gz: gzip: invalid header\n"},
      {"shipped sample", "FIFO",
       [] {
         fs::remove(kShipped);
         ASSERT_EQ(mkfifo(kShipped, 0644), 0);
       },
       kFails, "no new sample: open /var/hzn/data/diag.json.gz: not a regular file\n"},
      {"shipped sample", "directory",
       [] {
         fs::remove(kShipped);
         fs::create_directories(kShipped);
       },
       kFails, "no new sample: open /var/hzn/data/diag.json.gz: not a regular file\n"},
  });
}

// The alert log the local sample is cut from.
TEST_F(IndexDiagDamagedInputs, AlertLog) {
  const std::string log = kAlertLog;
  Each({
      {"alert log", "missing", [] { fs::remove(kAlertLog); }, kNotCut,
       "error: open " + log + ": no such file or directory\n"},
      {"alert log", "FIFO",
       [] {
         fs::remove(kAlertLog);
         ASSERT_EQ(mkfifo(kAlertLog, 0644), 0);
       },
       kNotCut, "error: open " + log + ": not a regular file\n"},
      {"alert log", "directory",
       [] {
         fs::remove(kAlertLog);
         fs::create_directories(kAlertLog);
       },
       kNotCut, "error: open " + log + ": not a regular file\n"},
      {"alert log", "a line of 10 MB of NUL bytes",
       [] {
         WriteFile(kAlertLog, Fixture("alerts.json") + std::string(10 << 20, '\0') + "\n" +
                                  Fixture("alerts.json"));
       },
       kDone, "/var/hzn/data/diag/diag_local.json.gz: line 4: skipped, 10485761 bytes are more"},
      {"alert log", "last line cut (still being written)",
       [] { WriteFile(kAlertLog, Fixture("alerts.json") + "{\"rule\":{\"id\":\"57"); }, kDone,
       kSecond + "         4 in "},
      {"alert log", "empty", [] { WriteFile(kAlertLog, ""); }, kDone, kSecond + "         0 in "},
  });
}

// The index of the shipped sample's copy.
TEST_F(IndexDiagDamagedInputs, Index) {
  Each({
      {"index", "header only (killed run)", [] { Growing(0); }, kDone,
       "index " + std::string(kIdx) + " is not complete (left by an interrupted run); indexing anew\n"},
      {"index", "whole batches of a killed run", [] { Growing(5); }, kDone,
       "index " + std::string(kIdx) + " is not complete (left by an interrupted run); indexing anew\n"},
      {"index", "entries cut off", [] { fs::resize_file(kIdx, 1024 + 32 * 5); }, kDone,
       "index " + std::string(kIdx) + " holds 1184 bytes, not the 17 entries its header counts; indexing anew\n"},
      {"index", "random bytes",
       [] { WriteFile(kIdx, std::string("\xff\xff\xff\xff garbage", 12)); }, kDone,
       "index " + std::string(kIdx) + " cannot be read: header length 4294967295 exceeds 1020; indexing anew\n"},
      {"index", "NUL bytes", [] { WriteFile(kIdx, std::string(1024 + 32 * 17, '\0')); }, kDone,
       "index " + std::string(kIdx) + " cannot be read: "},
      {"index", "empty", [] { WriteFile(kIdx, ""); }, kDone,
       "index " + std::string(kIdx) + " cannot be read: "},
      {"index", "directory",
       [] {
         fs::remove(kIdx);
         fs::create_directories(std::string(kIdx) + "/in-the-way");
       },
       kFails, "failed to initialize index: " + std::string(kIdx) + ": not a regular file\n"},
  });
}

// A long line in a sample costs only that line: the alerts after it are indexed under their own
// line numbers, and the run says which line it passed over.
TEST_F(IndexDiagTest, LongLineCostsOnlyItself) {
  std::string log;
  for (int i = 0; i < 1001; ++i) {
    if (i == 300) {
      log += "{\"full_log\":\"" + std::string(10 << 20, 'x') + "\"}\n";
      continue;
    }
    log += fmt::format(R"({{"rule":{{"level":3,"id":"5402"}},"agent":{{"id":"{}"}},"id":"455540000.{}"}})",
                       i, i) + "\n";
  }
  WriteFile(kAlertLog, log);
  auto r = Diag();
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, testing::ContainsRegex(Report(1001, 0, 0) +
                                            Escape("/var/hzn/data/diag/diag_local.json.gz: line 301: skipped, ")));
  const auto entries = Entries(kLocalIdx);
  ASSERT_EQ(entries.size(), 1000u);
  EXPECT_EQ(entries[300].substr(48), fmt::format("{:016x}", 301));
  EXPECT_EQ(entries.back().substr(48), fmt::format("{:016x}", 1000));
}

// A sample cut anew from a log that changed is indexed anew; an unchanged log keeps the sample and
// its index, and the statistics are not counted again.
TEST_F(IndexDiagTest, ChangedSampleIsIndexedAnew) {
  PlaceSamples();
  ASSERT_EQ(Diag().status, 0);
  const std::string stats = ReadFile(kLF);
  auto again = Diag();
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(again.out, "Generating indexes\n\n" + kFirst + "ok\n" + kSecond + "ok\n");
  EXPECT_EQ(ReadFile(kLF), stats);

  WriteFile(kAlertLog, ReadFile(kAlertLog) + Fixture("diag.json"));
  auto grown = Diag();
  ASSERT_EQ(grown.status, 0) << grown.out;
  EXPECT_THAT(grown.out, testing::HasSubstr(kFirst + "ok\n" + kSecond));
  EXPECT_THAT(grown.out, testing::HasSubstr(kSecond + "        24 in "));
  EXPECT_GT(Entries(kLocalIdx).size(), 3u);
}

// The statistics count each sample present once, however often a changed sample is indexed anew:
// they are what a fresh host gives for the same samples.
TEST_F(IndexDiagTest, StatisticsCountEachSampleOnce) {
  PlaceSamples();
  ASSERT_EQ(Diag().status, 0);
  for (int i = 0; i < 2; ++i) {
    WriteFile(kAlertLog, ReadFile(kAlertLog) + Fixture("diag.json"));
    auto grown = Diag();
    ASSERT_EQ(grown.status, 0) << grown.out;
    ASSERT_THAT(grown.out, testing::HasSubstr(kFirst + "ok\n" + kSecond + "        "));
  }
  std::map<std::string, std::string> after;
  for (const char* f : {kLF, kVuln, kSCA}) after[f] = ReadFile(f);

  fs::remove_all("/var/hzn/data/diag");
  fs::remove_all("/var/hzn/data/stat");
  ASSERT_EQ(Diag().status, 0);
  for (const auto& [f, data] : after) EXPECT_EQ(data, ReadFile(f)) << f;
}

// A sample that breaks off on a fresh host counts nowhere: no statistics are written from a run
// that could not read every sample, and the next good run counts each sample once.
TEST_F(IndexDiagTest, BrokenSampleCountsNowhere) {
  PlaceSamples();
  const std::string shipped = ReadFile(kShipped);
  WriteFile(kShipped, shipped.substr(0, shipped.size() * 3 / 4));
  auto broken = Diag();
  EXPECT_EQ(broken.status, 2) << broken.out;
  EXPECT_THAT(broken.out, testing::HasSubstr("failed to read /var/hzn/data/diag.json.gz: "));
  for (const char* f : {kLF, kVuln, kSCA}) EXPECT_FALSE(fs::exists(f)) << f;

  WriteFile(kShipped, shipped);
  auto good = Diag();
  ASSERT_EQ(good.status, 0) << good.out;
  EXPECT_EQ(Stat<at::TLoginFailure>(kLF)->Total.Total, 7);
  EXPECT_EQ(Stat<at::TVulnerability>(kVuln)->Total.Total, 3);
}

// A statistics file that cannot be read is named and counted anew from the samples; one that
// cannot be written is named, fails the run, and is written by the next run even where no sample
// changed.
TEST_F(IndexDiagTest, DamagedStatistics) {
  PlaceSamples();
  ASSERT_EQ(Diag().status, 0);
  std::map<std::string, std::string> good;
  for (const char* f : {kLF, kVuln, kSCA}) good[f] = ReadFile(f);

  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case unreadable[] = {
      {"cut", [] { WriteFile(kLF, ReadFile(kLF).substr(0, 40)); }},
      {"a member of the wrong type",
       [] { WriteFile(kVuln, R"({"Total":{"Critical":0},"ByHost":[1]})"); }},
      {"NUL bytes", [] { WriteFile(kSCA, std::string(64, '\0')); }},
  };
  for (const Case& c : unreadable) {
    SCOPED_TRACE(c.name);
    c.make();
    auto r = Diag();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, testing::StartsWith("statistics of 19840608 cannot be read: "));
    EXPECT_THAT(r.out, testing::HasSubstr("; counting anew\n"));
    for (const auto& [f, data] : good) EXPECT_EQ(ReadFile(f), data) << f;
  }

  fs::remove(kVuln);
  fs::create_directories(std::string(kVuln) + "/in-the-way");
  auto unwritable = Diag();
  EXPECT_EQ(unwritable.status, 2) << unwritable.out;
  EXPECT_THAT(unwritable.out,
              testing::HasSubstr("failed to write the statistics of 19840608: "));
  EXPECT_THAT(unwritable.out, testing::HasSubstr(kVuln));
  fs::remove_all(kVuln);
  WriteFile(kVuln, good[kVuln]);
  auto next = Diag();
  EXPECT_EQ(next.status, 0) << next.out;
  EXPECT_THAT(next.out, testing::HasSubstr(kFirst + "ok\n" + kSecond + "ok\n"));
  for (const auto& [f, data] : good) EXPECT_EQ(ReadFile(f), data) << f;
  EXPECT_EQ(Diag().out, "Generating indexes\n\n" + kFirst + "ok\n" + kSecond + "ok\n");
}

// A country database that is there but cannot be used (here cut, as a copy that failed half way
// leaves it; a host short of memory fails the same load) is said once, with its reason. No index
// made without it is kept, nor taken for whole by a later run: the earlier samples and indexes
// stay, and the first run that can use the database makes each index. A database that is not
// there at all gives entries without a country, as ever.
TEST_F(IndexDiagTest, UnusableCountryDatabaseKeepsNoIndex) {
  PlaceSamples();
  const std::string db = "/var/hzn/data/GeoLite2-Country.mmdb";
  const std::string good = ReadFile(db);
  const std::string said = "the country database cannot be used";
  const std::string reason = said + ": kx_geo.GeoIPLookup:error:" + db + ": ";
  // `first` is the file read for the first index: the shipped sample, or its copy when unchanged.
  auto said_once = [&](const std::string& out, const std::string& first) {
    EXPECT_EQ(out.find(reason), out.rfind(reason)) << out;
    EXPECT_THAT(out, testing::HasSubstr(kFirst + "failed to index " + first + ": " + reason));
    EXPECT_THAT(out, testing::HasSubstr(kSecond + "failed to index /var/hzn/data/diag/diag_local.json.gz: " +
                                        said + "\n"));
  };
  WriteFile(db, good.substr(0, good.size() / 2));
  auto cut = Diag();
  EXPECT_EQ(cut.status, 2) << cut.out;
  said_once(cut.out, kShipped);
  for (const char* f : {kIdx, kLocalIdx, kLF, kVuln, kSCA}) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& e : fs::directory_iterator("/var/hzn/data/diag")) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }

  WriteFile(db, good);
  auto made = Diag();
  ASSERT_EQ(made.status, 0) << made.out;
  EXPECT_THAT(made.out, testing::MatchesRegex("Generating indexes\n\n" + Escape(kFirst) + Report(21, 2, 2) +
                                              Escape(kSecond) + Report(3, 0, 1)));
  const std::string us = "555300";  // the geo field of entry 9, a web attack from 8.8.8.8
  ASSERT_EQ(Entries(kIdx).size(), 17u);
  EXPECT_EQ(Entries(kIdx)[9].substr(42, 6), us);
  std::map<std::string, std::string> before;
  for (const char* f : {kIdx, kLocalIdx, kLF, kVuln, kSCA, "/var/hzn/data/diag/diag.json.gz"}) before[f] = ReadFile(f);

  // Made again on demand, or from a sample that changed, while the database cannot be used: what
  // was made with it stays, and is still whole for the next run.
  WriteFile(db, "not a database");
  auto forced = Diag({"-f"});
  EXPECT_EQ(forced.status, 2) << forced.out;
  said_once(forced.out, "/var/hzn/data/diag/diag.json.gz");
  const std::string shipped = ReadFile(kShipped);
  Gzip(Fixture("diag.json") + Fixture("alerts.json"), kShipped);
  auto changed = Diag();
  EXPECT_EQ(changed.status, 2) << changed.out;
  EXPECT_THAT(changed.out, testing::HasSubstr(kFirst + "failed to index /var/hzn/data/diag.json.gz: " + reason));
  for (const auto& [f, data] : before) EXPECT_EQ(ReadFile(f), data) << f;
  WriteFile(kShipped, shipped);
  auto kept = Diag();
  EXPECT_EQ(kept.status, 0) << kept.out;
  EXPECT_EQ(kept.out, "Generating indexes\n\n" + kFirst + "ok\n" + kSecond + "ok\n");

  fs::remove(db);
  auto none = Diag({"-f"});
  ASSERT_EQ(none.status, 0) << none.out;
  EXPECT_THAT(none.out, testing::Not(testing::HasSubstr(said)));
  EXPECT_EQ(Entries(kIdx)[9].substr(42, 6), "000000");
}

// A run killed with -9 while it writes an index leaves the earlier index and sample as they were,
// and the next run finishes the work without taking anything it left for done.
TEST_F(IndexDiagTest, KilledRunLeavesTheEarlierIndex) {
  PlaceSamples();
  ASSERT_EQ(Diag().status, 0);
  const std::string earlier_idx = ReadFile(kIdx), earlier_copy = ReadFile("/var/hzn/data/diag/diag.json.gz");

  std::string big;
  for (int i = 0; i < 400000; ++i) {
    big += fmt::format(R"({{"rule":{{"level":3,"id":"5402"}},"agent":{{"id":"{}"}},"id":"455540000.{}"}})",
                       i % 100, i) + "\n";
  }
  Gzip(big, kShipped);
  auto env = hzn_testing::Environment();
  env["TZ"] = "UTC";
  const pid_t pid = hzn_testing::Spawn({hzn_testing::ProgramPath("hzn_indexdiag")}, env, "/tmp/killed.out");
  // Killed once its first batch of entries is in the temporary index.
  const std::string tmp = "/var/hzn/data/diag/.diag.json.idx.tmp";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::error_code ec;
  while (std::chrono::steady_clock::now() < until && !(fs::file_size(tmp, ec) > 1024 && !ec)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GT(fs::file_size(tmp, ec), 1024u) << ReadFile("/tmp/killed.out");
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  EXPECT_EQ(ReadFile(kIdx), earlier_idx);
  EXPECT_EQ(ReadFile("/var/hzn/data/diag/diag.json.gz"), earlier_copy);

  auto next = Diag();
  ASSERT_EQ(next.status, 0) << next.out;
  EXPECT_THAT(next.out, testing::HasSubstr(kFirst + Report(400000, 0, 0).substr(0, 10)));
  EXPECT_EQ(Entries(kIdx).size(), 400000u);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(Diag().out, "Generating indexes\n\n" + kFirst + "ok\n" + kSecond + "ok\n");
}

}  // namespace
