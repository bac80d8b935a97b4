// The modes of what hznindexd derives from the alerts, as a process with its real paths in the
// sandbox: every file it makes is root's alone whatever the umask it was started with, files an
// earlier version left wider are narrowed at the next start, a product folder open to others is
// mended and said, and nothing that another user could put in the index directory (a link, a FIFO,
// a file of his own) is written through or continued.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/hznindexd/hzn/day.h"
#include "tests/hznindexd/support.h"
#include "tests/support/testing.h"

namespace hznindexd_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kNoon = 1714564800;  // 2024-05-01 12:00:00 UTC
const std::string kDay = "20240501";
const std::string kIndexDir = "/var/hzn/data/index";
const std::string kCopy = kIndexDir + "/20240501.json";
const std::string kIdx = kIndexDir + "/20240501.idx";
const std::string kFim = kIndexDir + "/20240501.fim.json";
const std::string kAgentLast = "/var/hzn/data/agentlast.json";
const std::string kLog = "/var/hzn/log/hznindexd.log";
const std::string kRunLock = "/var/hzn/data/hznindexd.lock";

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A file-integrity alert of the manager's own agent: it makes the day's summary.
std::string FimLine(int n) {
  return fmt::format(
      R"({{"timestamp":"2024-05-01T12:00:00.000+0000","rule":{{"level":7,"description":"Integrity checksum changed.","id":"550"}},"agent":{{"id":"000","name":"hub"}},"id":"{}.{}","syscheck":{{"path":"/etc/passwd","uname_after":"root"}},"location":"syscheck"}})",
      kNoon + n, n);
}

class ModesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(hzn_testing::RequireSandbox());
    FreshTrees();
    fs::remove_all("/var/hzn/victim");
    ossec_.OpenDay(kDay);
  }
  void TearDown() override { ::umask(022); }

  // Starts the daemon with `mask` as its umask.
  void Start(mode_t mask = 022) {
    const mode_t before = ::umask(mask);
    daemon_.Start("2024-05-01 12:00:00");
    ::umask(before);
  }
  // Appends alerts and a file-integrity alert; true once the copy, the index and both summaries
  // hold them.
  ::testing::AssertionResult WriteAndAwait(bool fim_expected = true) {
    std::vector<std::string> lines;
    std::string data;
    for (int i = 0; i < 5; ++i, ++next_) {
      lines.push_back(AlertLine(kNoon + next_, next_));
      data += lines.back() + "\n";
    }
    lines.push_back(FimLine(next_++));
    data += lines.back() + "\n";
    ossec_.AppendTo(kDay, data);
    const bool ok = WaitFor(
        [&] {
          const std::string copy = DayCopy(kDay);
          for (const auto& l : lines)
            if (copy.find(l + "\n") == std::string::npos) return false;
          return DayEntries(kDay) >= lines.size() && fs::is_regular_file(kAgentLast) &&
                 (!fim_expected || fs::is_regular_file(fs::symlink_status(kFim)));
        },
        60s);
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not indexed; log:\n" << DaemonLog();
  }
  ::testing::AssertionResult Said(const std::string& part) { return LogSays(part, 30s); }
  // Every file the daemon derives from the alerts, and its own files, are root's alone.
  void ExpectPrivate(const std::vector<std::string>& also = {}) {
    std::vector<std::string> paths = {kCopy, kIdx, kAgentLast, kLog, kRunLock};
    paths.insert(paths.end(), also.begin(), also.end());
    if (fs::is_regular_file(fs::symlink_status(kFim))) paths.push_back(kFim);
    for (const auto& p : paths) {
      struct stat st {};
      ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << p;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << p;
      EXPECT_EQ(st.st_uid, 0u) << p;
    }
  }

  Ossec ossec_;
  Daemon daemon_;
  int next_ = 0;
};

// The files of a day and of an earlier one, as an earlier version left them (the copy 0644, the
// index 0640, the summaries and the log 0644), are root's alone after the next start; so are
// those the daemon makes, and a copy made wider between two starts is narrowed at the second.
TEST_F(ModesTest, DerivedFilesAreRootsAloneAndOldOnesNarrowedAtStart) {
  const std::string old_copy = kIndexDir + "/20240430.json";
  const std::string old_idx = kIndexDir + "/20240430.idx";
  const std::string old_fim = kIndexDir + "/20240430.fim.json";
  fs::create_directories(kIndexDir);
  ASSERT_EQ(::chmod(kIndexDir.c_str(), 0755), 0);
  hzn_testing::WriteFile(old_copy, AlertLine(kNoon - 86400, 999) + "\n", 0644);
  hzn_testing::WriteFile(old_idx, std::string(1024, '\0'), 0640);
  hzn_testing::WriteFile(old_fim, "{}", 0644);
  hzn_testing::WriteFile(kAgentLast, "{}", 0644);
  hzn_testing::WriteFile(kLog, "", 0644);

  Start();
  ASSERT_TRUE(WriteAndAwait());
  for (const auto& p : {old_copy, old_idx, old_fim, kAgentLast, kLog})
    EXPECT_TRUE(Said("hznindexd:mode:" + p + " narrowed to at most 0600"));
  ASSERT_NO_FATAL_FAILURE(ExpectPrivate({old_copy, old_idx, old_fim}));
  EXPECT_EQ(daemon_.Stop(SIGTERM), 0) << DaemonLog();

  // A second start over a copy and an index made wider meanwhile.
  ASSERT_EQ(::chmod(kCopy.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(kIdx.c_str(), 0640), 0);
  Start();
  EXPECT_TRUE(Said("hznindexd:mode:" + kCopy + " narrowed to at most 0600"));
  EXPECT_TRUE(Said("hznindexd:mode:" + kIdx + " narrowed to at most 0600"));
  ASSERT_TRUE(WriteAndAwait());
  ASSERT_NO_FATAL_FAILURE(ExpectPrivate());
  EXPECT_EQ(daemon_.Stop(SIGTERM), 0) << DaemonLog();
}

// A start under umask 000 (a careless init script) on a fresh tree: the folders it makes have
// their own modes and every file is root's alone.
TEST_F(ModesTest, StartUnderUmaskZero) {
  Start(0);
  ASSERT_TRUE(WriteAndAwait());
  EXPECT_EQ(ModeOf("/var/hzn/data"), 0755u);
  EXPECT_EQ(ModeOf(kIndexDir), 0700u);
  ASSERT_NO_FATAL_FAILURE(ExpectPrivate());
  EXPECT_EQ(daemon_.Stop(SIGTERM), 0) << DaemonLog();
}

// What another user could leave while an earlier start had left the index directory open to all:
// the directory (and the log's) are mended and said; a link, a FIFO or a file of his own at the
// day's files is removed and said, never written through, read or continued; a link at the day's
// summary is never followed, so the file it leads to stays as it was.
TEST_F(ModesTest, FolderOpenToOthersMendedAndPlantedEntriesNeverUsed) {
  const std::string victim = "/var/hzn/victim/canary";
  const std::string planted = "/var/hzn/victim/planted";

  struct Run {
    const char* name;
    std::function<void()> copy, idx;
    std::string copy_said, idx_said;
  };
  const Run runs[] = {
      {"FIFO at the copy, dangling link at the index",
       [] { ASSERT_EQ(::mkfifo(kCopy.c_str(), 0666), 0); },
       [&] { fs::create_symlink(planted, kIdx); }, "a FIFO", "a symbolic link"},
      {"another user's file at the copy, link to root's file at the index",
       [] {
         hzn_testing::WriteFile(kCopy, "", 0666);
         ASSERT_EQ(::chown(kCopy.c_str(), 4321, 4321), 0);
       },
       [&] { fs::create_symlink(victim, kIdx); }, "a file of uid 4321", "a symbolic link"},
      {"link to root's file at the copy",
       [&] { fs::create_symlink(victim, kCopy); }, [] {}, "a symbolic link", ""},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    SetUp();
    fs::create_directories(fs::path(victim).parent_path());
    hzn_testing::WriteFile(victim, "{\"canary\":1}", 0640);
    fs::create_directories(kIndexDir);
    ASSERT_EQ(::chmod(kIndexDir.c_str(), 0777), 0);
    ASSERT_EQ(::chmod("/var/hzn/log", 0777), 0);
    ASSERT_NO_FATAL_FAILURE(r.copy());
    ASSERT_NO_FATAL_FAILURE(r.idx());
    fs::create_symlink(victim, kFim);

    Start(0);
    ASSERT_TRUE(WriteAndAwait(false));
    EXPECT_TRUE(Said("kx_startup.MendFolders:" + kIndexDir +
                     " was writable by group or others (mode 0777), made 0755"));
    EXPECT_TRUE(Said("kx_startup.MendFolders:/var/hzn/log was writable by group or others (mode 0777), made 0755"));
    EXPECT_TRUE(Said("native.Writer:20240501:start:" + kCopy + " was " + r.copy_said + ", removed"));
    if (!r.idx_said.empty()) {
      EXPECT_TRUE(Said("native.Writer:20240501:start:" + kIdx + " was " + r.idx_said + ", removed"));
    }
    EXPECT_TRUE(Said("hzn.summary.load:error:open " + kFim + ": too many levels of symbolic links"));
    EXPECT_EQ(ModeOf(kIndexDir), 0755u);
    EXPECT_EQ(ModeOf("/var/hzn/log"), 0755u);
    EXPECT_EQ(daemon_.Stop(SIGTERM), 0) << DaemonLog();

    EXPECT_EQ(hzn_testing::ReadFile(victim), "{\"canary\":1}");
    EXPECT_EQ(ModeOf(victim), 0640u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
    EXPECT_TRUE(fs::is_symlink(kFim));
    fs::remove(kFim);
    ASSERT_NO_FATAL_FAILURE(ExpectPrivate());
  }
}

}  // namespace
}  // namespace hznindexd_e2e
