// Restarts never lose, repeat or misplace a line: after any stop or crash the day's index holds
// each line that the ignore list keeps exactly once, and every entry points at its line in the
// copy.
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/hznindexd/hzn/day.h"
#include "cmd/hznindexd/hzn/indexer.h"
#include "cmd/hznindexd/hzn/schedule.h"
#include "cmd/hznindexd/native/writer.h"
#include "kx_index/index.h"
#include "tests/support/testing.h"

namespace hznindexd_hzn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDay = "20240501";
const std::string kIdx = std::string(hznindexd_native::kIndexDir) + kDay + ".idx";
const std::string kJson = std::string(hznindexd_native::kIndexDir) + kDay + ".json";

struct Indexed {
  std::string text;  // as the copy must hold it
  uint64_t end;      // where the line ends in the alert file
};

class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(hzn_testing::RequireSandbox());
    fs::remove_all("/var/hzn/data");
    fs::remove_all("/var/ossec/logs");
    fs::create_directories(fs::path(DayFile(kDay)).parent_path());
    hzn_testing::WriteFile(hznindexd_native::kIgnorePath, R"({"31101":{"203.0.113.7":{}}})");
    log_path_ = hzn_testing::TempPath("hznindexd_restart_test") + ".log";
    fs::remove(log_path_);
    le_ = *hznindexd_common::Log::Open(log_path_);
  }
  void TearDown() override {
    StopDaemon();
    std::error_code ec;
    fs::remove(log_path_, ec);
  }

  // Appends lines n..n+count-1 to the alert file: every 7th is ignored, line 17 does not decode,
  // every 10th ends with CRLF.
  void Append(int n, int count) {
    std::ofstream f(DayFile(kDay), std::ios::app | std::ios::binary);
    for (int i = n; i < n + count; ++i) {
      const bool ignored = i % 7 == 3;
      std::string line =
          i == 17 ? std::string("{\"id\":\"1714521600.17\",\"rule\":{\"id\":") :
                    fmt::format(R"({{"id":"{}.{}","rule":{{"id":"{}","level":5}},"agent":{{"id":"000"}},"srcip":"{}","n":{}}})",
                                1714521600 + i, i, ignored ? "31101" : "5710",
                                ignored ? "203.0.113.7" : "198.51.100.1", i);
      const std::string ending = i % 10 == 9 ? "\r\n" : "\n";
      written_ += line.size() + ending.size();
      f << line << ending;
      if (i != 17 && !ignored) want_.push_back({line, written_});
    }
  }
  void StartDaemon() {
    ctx_ = std::make_shared<hznindexd_common::Context>();
    ix_ = std::make_unique<Indexer>(le_);
    AddDay(*ix_, le_, kDay);
    ix_->Start(ctx_);
  }
  void StopDaemon() {
    if (!ix_) return;
    ctx_->Cancel();
    ix_->Stop(true);
    ix_->Close();
    ix_.reset();
  }
  size_t Entries() { return fs::exists(kIdx) ? (fs::file_size(kIdx) - 1024) / 32 : 0; }
  void AwaitEntries(size_t n) {
    for (int i = 0; i < 300 && Entries() < n; ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(1500ms);  // anything beyond n would show by now
  }

  // The index and the copy hold exactly the wanted lines, in order, each once.
  void Verify() {
    std::string copy;
    for (const auto& w : want_) copy += w.text + "\n";
    // Compared whole but not printed: a day's copy can be megabytes.
    EXPECT_TRUE(hzn_testing::ReadFile(kJson) == copy);
    const std::string idx = hzn_testing::ReadFile(kIdx);
    ASSERT_EQ(idx.size(), 1024 + 32 * want_.size());
    for (size_t i = 0; i < want_.size(); ++i) {
      uint64_t offset = 0;
      for (int b = 24; b < 32; ++b) offset = (offset << 8) | static_cast<unsigned char>(idx[1024 + 32 * i + b]);
      ASSERT_EQ(offset, i);
    }
    kx_index::TIndex index;
    index.FilePath = kIdx;
    ASSERT_TRUE(index.HeaderRead().ok());
    EXPECT_EQ(index.Header.OffsetLine, want_.size() - 1);
    EXPECT_EQ(index.Header.OffsetByte, want_.back().end);
  }

  std::string log_path_;
  std::shared_ptr<hznindexd_common::Log> le_;
  std::shared_ptr<hznindexd_common::Context> ctx_;
  std::unique_ptr<Indexer> ix_;
  uint64_t written_ = 0;
  std::vector<Indexed> want_;
};

TEST_F(RestartTest, StopAndRestart) {
  Append(0, 120);
  StartDaemon();
  AwaitEntries(want_.size());
  StopDaemon();
  ASSERT_NO_FATAL_FAILURE(Verify());

  // Lines that arrive while the daemon is down, and after it is back.
  Append(120, 40);
  StartDaemon();
  AwaitEntries(want_.size());
  Append(160, 40);
  AwaitEntries(want_.size());
  StopDaemon();
  ASSERT_NO_FATAL_FAILURE(Verify());
  EXPECT_NE(hzn_testing::ReadFile(log_path_).find("native.Reader.Read:error:4:handler not ok:line:17:"),
            std::string::npos);
}

TEST_F(RestartTest, CrashBetweenCopyAndIndex) {
  Append(0, 120);
  StartDaemon();
  AwaitEntries(want_.size());
  StopDaemon();
  const size_t indexed = want_.size();

  // The crash: the last three entries' header never written, two more lines copied (one of them
  // half), and an entry appended without its header.
  kx_index::TIndex index;
  index.FilePath = kIdx;
  ASSERT_TRUE(index.HeaderRead().ok());
  index.Header.OffsetLine = indexed - 4;
  index.Header.OffsetByte = want_[indexed - 4].end;
  ASSERT_TRUE(index.HeaderWrite().ok());
  {
    std::ofstream copy(kJson, std::ios::app | std::ios::binary);
    copy << want_[indexed - 1].text << "\n" << want_[indexed - 2].text.substr(0, 15);
    std::ofstream idx(kIdx, std::ios::app | std::ios::binary);
    idx << std::string(32, 'x');
  }

  Append(120, 50);
  StartDaemon();
  AwaitEntries(want_.size());
  StopDaemon();
  ASSERT_NO_FATAL_FAILURE(Verify());
}

// While the day's copy cannot be written the lines wait in OSSEC's file: none is passed over, and
// once the disk has room again every one of them reaches the copy and the index, in order.
TEST_F(RestartTest, FullDiskLosesNoLine) {
  fs::create_directories(hznindexd_native::kIndexDir);
  ASSERT_EQ(::mount("hzn-small", hznindexd_native::kIndexDir, "tmpfs", 0, "size=96m"), 0);
  struct Unmount {
    ~Unmount() { ::umount2(hznindexd_native::kIndexDir, MNT_DETACH); }
  } unmount;
  Append(0, 30);
  StartDaemon();
  AwaitEntries(want_.size());

  const std::string filler = std::string(hznindexd_native::kIndexDir) + "filler";
  struct statvfs st;
  ASSERT_EQ(::statvfs(hznindexd_native::kIndexDir, &st), 0);
  hzn_testing::WriteFile(filler, std::string(st.f_bavail * st.f_frsize, 'f'));
  // More than the writer holds back in memory for a disk that does not take its lines.
  {
    std::ofstream f(DayFile(kDay), std::ios::app | std::ios::binary);
    for (int i = 0; i < 72; ++i) {
      const std::string line = fmt::format(
          R"({{"id":"{}.{}","rule":{{"id":"5710","level":5}},"agent":{{"id":"000"}},"srcip":"198.51.100.1","n":{},"pad":"{}"}})",
          1714530000 + i, i, 1000 + i, std::string(1 << 20, static_cast<char>('a' + i % 26)));
      f << line << "\n";
      written_ += line.size() + 1;
      want_.push_back({line, written_});
    }
  }
  std::this_thread::sleep_for(8s);  // the reader meets the refusals for several passes
  fs::remove(filler);
  Append(200, 10);
  AwaitEntries(want_.size());
  StopDaemon();
  ASSERT_NO_FATAL_FAILURE(Verify());
  const std::string log = hzn_testing::ReadFile(log_path_);
  EXPECT_NE(log.find("no space left on device"), std::string::npos);
  EXPECT_NE(log.find("native.Reader.Read:20240501:line not stored, kept:line:"), std::string::npos);
  // Only the line that does not decode is ever passed over.
  EXPECT_EQ(log.find("error:4:"), log.rfind("error:4:"));
}

}  // namespace
}  // namespace hznindexd_hzn
