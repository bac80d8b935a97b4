// hznindexd against damaged inputs, as a process with its real paths in the sandbox. One table
// covers every path the daemon reads (rows) and the kinds of damage that fit each (columns). Each
// cell checks that alerts written afterwards are indexed, that the log names the path, and that
// SIGTERM ends the daemon in an orderly way within a generous limit, measured. Cells on different
// paths that do not mask each other share a daemon run; the alert file's cells follow one another
// in one run. Two rotation tests follow: within one poll, and across a restart.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/hznindexd/hzn/day.h"
#include "kx_geo/geo.h"
#include "kx_index/entry.h"
#include "tests/hznindexd/support.h"
#include "tests/support/testing.h"

namespace hznindexd_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kNoon = 1714564800;  // 2024-05-01 12:00:00 UTC
const std::string kDay = "20240501";
const std::string kAlertFile = hznindexd_hzn::DayFile(kDay);
const std::string kIdx = "/var/hzn/data/index/20240501.idx";
const std::string kCopy = "/var/hzn/data/index/20240501.json";
const std::string kFim = "/var/hzn/data/index/20240501.fim.json";
const std::string kAgentLast = "/var/hzn/data/agentlast.json";
const std::string kGeo = "/var/hzn/data/GeoLite2-Country.mmdb";
const std::string kIgnore = "/var/hzn/data/event_ignore.json";
const std::string kConfig = "/var/hzn/etc/config";
const std::string kSchema = "/var/hzn/etc/config.json";
// SIGTERM must end the daemon well within this, whatever it reads.
constexpr auto kStopLimit = 10s;

enum class Kind { Fifo, Device, Directory, Cut, Nul, Zeroed, Overwritten };

// What `kind` of damage leaves at a path, over what was there.
void Plant(const std::string& path, Kind kind) {
  const std::string before = fs::is_regular_file(path) ? hzn_testing::ReadFile(path) : "";
  fs::remove_all(path);
  fs::create_directories(fs::path(path).parent_path());
  switch (kind) {
    case Kind::Fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
      break;
    case Kind::Device:
      fs::create_symlink("/dev/zero", path);
      break;
    case Kind::Directory:
      fs::create_directory(path);
      break;
    case Kind::Cut:  // a crash in the middle of a write: the last bytes never arrived
      ASSERT_GT(before.size(), 2u) << path;
      hzn_testing::WriteFile(path, before.substr(0, before.size() - std::min<size_t>(105, before.size() / 2)));
      break;
    case Kind::Nul:  // a power loss: the tail reads as NUL bytes, the size unchanged
      ASSERT_GT(before.size(), 0u) << path;
      hzn_testing::WriteFile(path, before.substr(0, before.size() / 3) +
                                       std::string(before.size() - before.size() / 3, '\0'));
      break;
    case Kind::Overwritten: {  // a stray write over the first 4 KiB; the end is whole
      ASSERT_GT(before.size(), 4096u) << path;
      hzn_testing::WriteFile(path, std::string(4096, '\xff') + before.substr(4096));
      break;
    }
    case Kind::Zeroed: {  // the last entries of an index zeroed in place
      ASSERT_GE(before.size(), 1024u + 32 * 10) << path;
      std::string idx = before;
      idx.replace(idx.size() - 32 * 10, 32 * 10, std::string(32 * 10, '\0'));
      hzn_testing::WriteFile(path, idx);
      break;
    }
  }
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Fifo: return "FIFO";
    case Kind::Device: return "link to /dev/zero";
    case Kind::Directory: return "directory";
    case Kind::Cut: return "cut";
    case Kind::Nul: return "NUL bytes";
    case Kind::Zeroed: return "zeroed in place";
    case Kind::Overwritten: return "start overwritten";
  }
  return "";
}

struct Cell {
  std::string path;
  Kind kind;
  std::string said;  // a part of the log line that names the path
};

class InputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(hzn_testing::RequireSandbox());
    FreshTrees();
    fs::remove_all("/var/hzn/etc");
    fs::create_directories("/var/hzn/etc");
    // Settings that read: the damage below is then what the daemon meets.
    hzn_testing::WriteFile(kSchema, hzn_testing::ReadFile(hzn_testing::SourcePath("tests/hznvuln/testdata/config.json")));
    hzn_testing::WriteFile(kConfig, "HZN_IGNORE_LOCAL=\"no\"\n");
    ossec_.OpenDay(kDay);
  }

  // Appends `count` new alerts to the day's file; returns their lines.
  std::vector<std::string> Write(int count) {
    std::vector<std::string> lines;
    std::string data;
    for (int i = 0; i < count; ++i, ++next_) {
      lines.push_back(AlertLine(kNoon + next_, next_));
      data += lines.back() + "\n";
    }
    ossec_.AppendTo(kDay, data);
    return lines;
  }
  // Every one of these lines reaches the line copy and the index counts them all.
  ::testing::AssertionResult Indexed(const std::vector<std::string>& lines) {
    const bool ok = WaitFor(
        [&] {
          const std::string copy = DayCopy(kDay);
          for (const auto& l : lines)
            if (copy.find(l + "\n") == std::string::npos) return false;
          return DayEntries(kDay) == static_cast<size_t>(std::count(copy.begin(), copy.end(), '\n'));
        },
        60s);
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not indexed; log:\n" << DaemonLog();
  }
  ::testing::AssertionResult Said(const std::string& part) { return LogSays(part, 30s); }
  // SIGTERM ends the daemon in order (status 0) within the limit.
  void ExpectStops() {
    std::chrono::milliseconds took{};
    EXPECT_EQ(daemon_.StopWithin(kStopLimit, took), 0) << DaemonLog();
    EXPECT_LT(took, kStopLimit);
    stop_costs_ms_ += took.count();
  }
  // A day as an earlier run left it: ten alerts indexed.
  void EarlierRun() {
    daemon_.Start("2024-05-01 12:00:00");
    ASSERT_TRUE(Indexed(Write(10)));
    ExpectStops();
  }
  // Plants the cells' damage, starts the daemon over it, and checks each cell.
  void RunCells(const std::vector<Cell>& cells) {
    for (const auto& c : cells) ASSERT_NO_FATAL_FAILURE(Plant(c.path, c.kind));
    daemon_.Start("2024-05-01 12:00:00");
    const auto lines = Write(5);
    EXPECT_TRUE(Indexed(lines));
    for (const auto& c : cells) EXPECT_TRUE(Said(c.said)) << c.path << ": " << KindName(c.kind);
    // The damage is still in place at the stop.
    ExpectStops();
  }

  Ossec ossec_;
  Daemon daemon_;
  int next_ = 0;
  int64_t stop_costs_ms_ = 0;
};

std::string NotRegular(const std::string& path) { return "open " + path + ": not a regular file"; }
// The daemon's own files are never opened through a link.
std::string NotOwn(const std::string& path, Kind kind) {
  return kind == Kind::Device ? "open " + path + ": too many levels of symbolic links" : NotRegular(path);
}

// The paths read at start, each with a FIFO, a link to a device and a directory in its place;
// the settings file and its schema in runs of their own, since a schema that cannot be read
// leaves the settings file unread.
TEST_F(InputsTest, NotRegularFilesAtStart) {
  const std::string settings = "hznindexd:settings:" + kConfig + ":error:";
  for (Kind kind : {Kind::Fifo, Kind::Device, Kind::Directory}) {
    SCOPED_TRACE(KindName(kind));
    SetUp();
    std::vector<Cell> cells = {
        {kConfig, kind, settings + "failed to load HZN config"},
        {kAgentLast, kind, "hzn.summary.load:error:" + NotOwn(kAgentLast, kind)},
        {kFim, kind, "hzn.summary.load:error:" + NotOwn(kFim, kind)},
        {kGeo, kind, "native.Writer:geo:error:" + NotRegular(kGeo)},
        {kIgnore, kind, "native.Writer:error:" + NotRegular(kIgnore)},
    };
    // The day's index over a copy that exists: a directory there is no index the daemon could
    // replace, so that column does not fit. Anything else is removed, and the day starts afresh.
    if (kind != Kind::Directory) {
      hzn_testing::WriteFile(kCopy, "");
      cells.push_back({kIdx, kind, "native.Writer:20240501:start:" + kIdx + " was " +
                                       (kind == Kind::Fifo ? "a FIFO" : "a symbolic link") + ", removed"});
    }
    ASSERT_NO_FATAL_FAILURE(RunCells(cells));

    SetUp();
    ASSERT_NO_FATAL_FAILURE(RunCells({{kSchema, kind, settings + "failed to load HZN config json"}}));
  }
}

// Files an earlier run left, damaged as a crash or a power loss leaves them.
TEST_F(InputsTest, DamagedFilesAtStart) {
  struct Run {
    const char* name;
    std::vector<Cell> cells;
  };
  const Run runs[] = {
      {"index zeroed in place, summaries and lists cut",
       {{kIdx, Kind::Zeroed, "native.Writer:20240501:start:index " + kIdx + " damaged from entry 0 of 10"},
        {kAgentLast, Kind::Cut, "hzn.summary.load:error:" + kAgentLast + ": "},
        {kFim, Kind::Cut, "hzn.summary.load:error:" + kFim + ": "},
        {kGeo, Kind::Cut, "native.Writer:geo:error:kx_geo.GeoIPLookup:error:" + kGeo},
        {kIgnore, Kind::Cut, "native.Writer:error:" + kIgnore + ": "}}},
      {"index cut inside an entry, summaries zeroed",
       {{kIdx, Kind::Cut, "native.Writer:20240501:start:index " + kIdx + " short from entry"},
        {kAgentLast, Kind::Nul, "hzn.summary.load:error:" + kAgentLast + ": "},
        {kFim, Kind::Nul, "hzn.summary.load:error:" + kFim + ": "},
        // It opens, but no address can be looked up in it: no answer is taken for no country.
        {kGeo, Kind::Overwritten,
         "native.Writer:geo:error:kx_geo.GeoIPLookup:error:" + kGeo +
             ": The MaxMind DB file's search tree is corrupt; entries are indexed without a country"}}},
      {"line copy zeroed at its end", {{kCopy, Kind::Nul, "line copy shorter than the index: " + kCopy}}},
      {"line copy cut", {{kCopy, Kind::Cut, "line copy shorter than the index: " + kCopy}}},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    SetUp();
    const char* testdata = std::getenv("HZN_TESTDATA");
    hzn_testing::WriteFile(kGeo, hzn_testing::ReadFile(std::string(testdata ? testdata : "/var/cache/hzn-testdata") +
                                                       "/GeoLite2-Country.mmdb"));
    hzn_testing::WriteFile(kIgnore, R"({"31101":{"203.0.113.7":{}}})");
    ASSERT_NO_FATAL_FAILURE(EarlierRun());
    ASSERT_TRUE(fs::exists(kFim));
    ASSERT_NO_FATAL_FAILURE(RunCells(r.cells));
  }
}

// The alert file while the daemon follows it: each damage in turn, every cell's alerts indexed
// before the next. A FIFO is in place at the stop.
TEST_F(InputsTest, AlertFileWhileRunning) {
  daemon_.Start("2024-05-01 12:00:00");
  ASSERT_TRUE(Indexed(Write(5)));
  const std::string reader = "native.Reader.Read:";
  struct Step {
    const char* name;
    std::function<void()> damage;
    std::string said;
  };
  const std::vector<Step> steps = {
      {"NUL bytes",
       [&] { ossec_.AppendTo(kDay, std::string(64, '\0')); },
       reader + "20240501:skipped 64 NUL bytes at byte "},
      {"truncated", [&] { fs::resize_file(kAlertFile, 0); },
       reader + "error:3:file size less than offset:"},
      {"replaced",
       [&] {
         fs::rename(kAlertFile, kAlertFile + ".1");
         hzn_testing::WriteFile(kAlertFile, "");
       },
       reader + "20240501:file replaced, read to its end"},
      {"directory", [&] { Plant(kAlertFile, Kind::Directory); }, reader + "error:1:" + NotRegular(kAlertFile)},
      {"link to /dev/zero", [&] { Plant(kAlertFile, Kind::Device); }, reader + "error:1:" + NotRegular(kAlertFile)},
      {"FIFO", [&] { Plant(kAlertFile, Kind::Fifo); }, reader + "error:1:" + NotRegular(kAlertFile)},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const size_t log_before = DaemonLog().size();
    s.damage();
    if (!fs::is_regular_file(kAlertFile)) {
      // Held for a while, as the reported cases did, then a regular file in its place.
      ASSERT_TRUE(WaitFor([&] { return DaemonLog().find(s.said, log_before) != std::string::npos; }, 30s))
          << DaemonLog();
      std::this_thread::sleep_for(2s);
      fs::remove_all(kAlertFile);
      hzn_testing::WriteFile(kAlertFile, "");
    }
    const auto lines = Write(5);
    EXPECT_TRUE(Indexed(lines));
    EXPECT_NE(DaemonLog().find(s.said, log_before), std::string::npos) << DaemonLog();
  }
  ASSERT_NO_FATAL_FAILURE(Plant(kAlertFile, Kind::Fifo));
  ASSERT_TRUE(Said(reader + "error:1:" + NotRegular(kAlertFile)));
  ExpectStops();
}

// Lines appended, then the file renamed and a new one written, all within one poll: the rest of
// the old file is read before the new one, from its start.
TEST_F(InputsTest, RotationWithinOnePoll) {
  daemon_.Start("2024-05-01 12:00:00");
  auto all = Write(5);
  ASSERT_TRUE(Indexed(all));
  // Right after a pass ended, so that the next poll is about a second away.
  const size_t passes = DaemonLog().size();
  auto more = Write(1);
  all.insert(all.end(), more.begin(), more.end());
  ASSERT_TRUE(WaitFor([&] { return DaemonLog().find("native.Reader:20240501:1 lines", passes) != std::string::npos; }, 30s));
  more = Write(20);
  all.insert(all.end(), more.begin(), more.end());
  fs::rename(kAlertFile, kAlertFile + ".1");
  more = Write(5);
  all.insert(all.end(), more.begin(), more.end());
  ASSERT_TRUE(Indexed(all));
  std::string copy;
  for (const auto& l : all) copy += l + "\n";
  EXPECT_EQ(DayCopy(kDay), copy);
  EXPECT_EQ(DayEntries(kDay), all.size());
  ExpectStops();
}

// The daemon stopped, the file renamed and a new one written, the daemon started: the new file
// is read from its start, whether it is shorter or longer than the saved position. The same file
// grown meanwhile is read on from the position.
TEST_F(InputsTest, RotationAcrossARestart) {
  struct Case {
    const char* name;
    bool rotate;
    int lines;
  };
  for (const Case c : {Case{"new file, shorter", true, 3}, Case{"new file, longer", true, 30},
                       Case{"same file, grown", false, 7}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    next_ = 0;
    daemon_.Start("2024-05-01 12:00:00");
    auto all = Write(10);
    ASSERT_TRUE(Indexed(all));
    ExpectStops();
    if (c.rotate) fs::rename(kAlertFile, kAlertFile + ".1");
    auto more = Write(c.lines);
    all.insert(all.end(), more.begin(), more.end());
    daemon_.Start("2024-05-01 12:00:00");
    ASSERT_TRUE(Indexed(all));
    ExpectStops();
    std::string copy;
    for (const auto& l : all) copy += l + "\n";
    EXPECT_EQ(DayCopy(kDay), copy);
    EXPECT_EQ(DayEntries(kDay), all.size());
    EXPECT_EQ(DaemonLog().find("not the file of the saved position") != std::string::npos, c.rotate)
        << DaemonLog();
  }
}

// The country database rewritten in place while alerts are indexed, as an admin updating it by
// hand does: cut and written back, and copied over with cp, again and again; then left cut for a
// while. The daemon lives on, every alert is indexed and each entry carries its country.
TEST_F(InputsTest, CountryDatabaseRewrittenWhileIndexing) {
  const char* testdata = std::getenv("HZN_TESTDATA");
  const std::string source = std::string(testdata ? testdata : "/var/cache/hzn-testdata") + "/GeoLite2-Country.mmdb";
  const std::string good = hzn_testing::ReadFile(source);
  ASSERT_GT(good.size(), 1u << 20) << source << " missing: run scripts/setup.sh";
  hzn_testing::WriteFile(kGeo, good);
  daemon_.Start("2024-05-01 12:00:00");
  ASSERT_TRUE(Indexed(Write(5)));

  std::atomic<bool> done{false};
  std::thread rewriter([&] {
    for (int round = 0; !done; ++round) {
      if (round % 2 == 0) {
        const int fd = ::open(kGeo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) continue;
        (void)!::ftruncate(fd, 0);
        for (size_t at = 0; at < good.size(); at += 64 << 10)
          (void)!::pwrite(fd, good.data() + at, std::min<size_t>(64 << 10, good.size() - at), static_cast<off_t>(at));
        ::close(fd);
      } else {
        (void)hzn_testing::Run({"/bin/cp", source, kGeo});
      }
    }
  });
  // Each alert from an address not seen before, across many networks, so that every line asks
  // the database.
  static const int kFirst[] = {2, 5, 8, 31, 41, 46, 62, 77, 81, 88, 91, 95, 109, 133, 151, 176, 178, 185, 193, 200, 212, 217};
  std::vector<std::string> sources;
  std::vector<std::string> lines;
  auto batch = [&](int count) {
    std::string data;
    for (int i = 0; i < count; ++i, ++next_) {
      const int k = static_cast<int>(sources.size());
      sources.push_back(fmt::format("{}.{}.{}.{}", kFirst[k % std::size(kFirst)], k / 22 % 256, k / 22 / 256 % 256, 1 + k % 250));
      lines.push_back(AlertLine(kNoon + next_, next_, "5710", sources.back()));
      data += lines.back() + "\n";
    }
    ossec_.AppendTo(kDay, data);
    ASSERT_TRUE(WaitFor([&] { return DayEntries(kDay) >= 5 + lines.size() || !daemon_.Running(); }, 120s))
        << DaemonLog();
    ASSERT_TRUE(daemon_.Running()) << DaemonLog();
  };
  for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(batch(3000));
  done = true;
  rewriter.join();

  // Left cut, it is said once it stayed so, and the last good one answers meanwhile; written back
  // whole, it is taken up.
  const std::string said = "hznindexd:geo:kx_geo.GeoIPLookup:error:" + kGeo + ": ";
  fs::resize_file(kGeo, good.size() / 2);
  ASSERT_TRUE(WaitFor([&] {
    batch(10);
    return DaemonLog().find(said) != std::string::npos;
  }, 30s)) << DaemonLog();
  EXPECT_NE(DaemonLog().find("; the database read before stays in use"), std::string::npos) << DaemonLog();
  hzn_testing::WriteFile(kGeo, good);
  ASSERT_TRUE(WaitFor([&] {
    batch(10);
    return DaemonLog().find("hznindexd:geo:kx_geo.GeoIPLookup:" + kGeo + ": taken up") != std::string::npos;
  }, 30s)) << DaemonLog();
  ASSERT_TRUE(Indexed(Write(5)));
  ExpectStops();

  // The database is the same throughout: each entry's country is what it says for the address.
  const std::string idx = hzn_testing::ReadFile(kIdx);
  const std::string copy = DayCopy(kDay);
  size_t line_start = 0, checked = 0;
  std::map<std::string, size_t> line_of;  // an alert line, to its position in the copy
  for (size_t i = 0; line_start < copy.size(); ++i) {
    const size_t end = copy.find('\n', line_start);
    line_of[copy.substr(line_start, end - line_start)] = i;
    line_start = end + 1;
  }
  for (size_t k = 0; k < lines.size(); ++k) {
    auto at = line_of.find(lines[k]);
    ASSERT_NE(at, line_of.end()) << lines[k];
    ASSERT_LE(1024 + 32 * (at->second + 1), idx.size());
    const std::string entry = idx.substr(1024 + 32 * at->second, 32);
    kx::Result<std::string> code = kx_geo::GeoIPLookup(sources[k]);
    ASSERT_TRUE(code.ok()) << code.error().text();
    std::string want = entry;
    kx_index::EntryPutGeo(want.data(), *code);
    ASSERT_EQ(hzn_testing::Hex(entry), hzn_testing::Hex(want)) << sources[k];
    checked += !code->empty();
  }
  EXPECT_GT(checked, lines.size() / 2);
  EXPECT_EQ(DaemonLog().find("geo:error"), std::string::npos) << DaemonLog();
}

// A start that cannot open its log says why on standard error, naming the path.
TEST_F(InputsTest, FailedStartSaysWhy) {
  const std::string log = "/var/hzn/log/hznindexd.log";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string err;
  };
  const Case cases[] = {
      {"directory at the log's path", [&] { fs::create_directories(log); }, "open " + log + ": is a directory"},
      {"FIFO at the log's path", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }, NotRegular(log)},
      {"log folder read-only",
       [] { ASSERT_EQ(::mount("tmpfs", "/var/hzn/log", "tmpfs", MS_RDONLY, nullptr), 0); },
       "open " + log + ": read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("/var/hzn/log");
    fs::create_directories("/var/hzn/log");
    ASSERT_NO_FATAL_FAILURE(c.make());
    hzn_testing::RunResult r = hzn_testing::Run({hzn_testing::ProgramPath("hznindexd")}, "", 30s);
    ::umount("/var/hzn/log");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "hznindexd: cannot open the log: " + c.err + "\n");
  }
}

}  // namespace
}  // namespace hznindexd_e2e
