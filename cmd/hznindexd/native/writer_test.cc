#include "cmd/hznindexd/native/writer.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/statvfs.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kx/json.h"
#include "cmd/hznindexd/native/reader.h"
#include "kx_index/index.h"
#include "tests/support/testing.h"

namespace hznindexd_native {
namespace {

using namespace std::chrono_literals;
using hznindexd_common::Entry;

const std::string kDay = "20240501";
const std::string kIdx = std::string(kIndexDir) + kDay + ".idx";
const std::string kJson = std::string(kIndexDir) + kDay + ".json";

std::string Alert(int n, const std::string& rule = "5710", const std::string& src = "203.0.113.7") {
  return fmt::format(
      R"({{"id":"{}.{}","rule":{{"id":"{}","level":{}}},"agent":{{"id":"00{}","ip":"10.0.0.{}"}},"srcip":"{}","n":{}}})",
      1714550400 + 61 * n, n, rule, n % 16, n % 10, n % 200 + 1, src, n);
}

struct Header {
  uint64_t line, byte;
  size_t entries;
};

Header ReadIndex(std::vector<std::string>* entries = nullptr) {
  const std::string data = hzn_testing::ReadFile(kIdx);
  kx_index::TIndex idx;
  idx.FilePath = kIdx;
  EXPECT_TRUE(idx.HeaderRead().ok());
  Header h{idx.Header.OffsetLine, idx.Header.OffsetByte, 0};
  EXPECT_GE(data.size(), 1024u);
  EXPECT_EQ((data.size() - 1024) % 32, 0u);
  h.entries = (data.size() - 1024) / 32;
  if (entries)
    for (size_t i = 0; i < h.entries; ++i) entries->push_back(data.substr(1024 + 32 * i, 32));
  return h;
}

uint64_t EntryOffset(const std::string& e) {
  uint64_t v = 0;
  for (int i = 24; i < 32; ++i) v = (v << 8) | static_cast<unsigned char>(e[i]);
  return v;
}

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(hzn_testing::RequireSandbox());
    std::filesystem::remove_all("/var/hzn/data");
    std::filesystem::create_directories("/var/hzn/data");
    log_path_ = hzn_testing::TempPath("hznindexd_writer_test") + ".log";
    std::filesystem::remove(log_path_);
    le_ = *hznindexd_common::Log::Open(log_path_);
    ctx_ = std::make_shared<hznindexd_common::Context>();
  }
  void TearDown() override {
    if (w_) {
      w_->Stop(false);
      w_->Close();
    }
    std::error_code ec;
    std::filesystem::remove(log_path_, ec);
  }

  void Open() {
    if (w_) {
      w_->Stop(false);
      w_->Close();
    }
    w_ = std::make_unique<Writer>(kDay, le_);
    ASSERT_TRUE(w_->Start(ctx_).ok()) << LogText();
  }
  // Hands over a line as the reader would, at the alert-file position `byte`; with `prepare`,
  // after the work that the reader's decoding tasks have the writer do ahead.
  bool Feed(const std::string& line, uint64_t byte, bool prepare = false, Entry* out = nullptr) {
    Entry e = hznindexd_common::NewEntry(kDay, kDay, line, 0, byte);
    e.OffsetNext = byte + line.size() + 1;
    if (prepare) w_->Prepare(e);
    const bool ok = w_->Handle(e);
    if (out) *out = e;
    return ok;
  }
  // The final marker; the count of stored lines it carries on.
  uint64_t Flush() {
    Entry fin = hznindexd_common::FinalEntry(kDay);
    EXPECT_TRUE(w_->Handle(fin));
    return fin.StoredLines;
  }
  std::string LogText() { return hzn_testing::ReadFile(log_path_); }
  // A day as an earlier run left it: alerts 0 to count-1 handled and flushed, the writer gone.
  // Returns the alert-file position behind them; `starts` receives where each line starts in the
  // copy.
  uint64_t EarlierRun(int count, std::vector<uint64_t>* starts = nullptr) {
    Open();
    uint64_t byte = 0;
    for (int n = 0; n < count; ++n) {
      if (starts) starts->push_back(byte);
      EXPECT_TRUE(Feed(Alert(n), byte));
      byte += Alert(n).size() + 1;
    }
    Flush();
    w_->Stop(false);
    w_->Close();
    w_.reset();
    return byte;
  }

  std::string log_path_;
  std::shared_ptr<hznindexd_common::Log> le_;
  std::shared_ptr<hznindexd_common::Context> ctx_;
  std::unique_ptr<Writer> w_;
};

TEST_F(WriterTest, IndexesAndCopiesEachLine) {
  Open();
  EXPECT_EQ(std::filesystem::file_size(kIdx), 1024u);
  EXPECT_EQ(w_->Offsets(), (std::vector<uint64_t>{0, 0}));
  std::string copy;
  uint64_t byte = 0;
  for (int n = 0; n < 3; ++n) {
    const std::string line = Alert(n);
    ASSERT_TRUE(Feed(line, byte));
    byte += line.size() + 1;
    copy += line + "\n";
  }
  EXPECT_EQ(std::filesystem::file_size(kIdx), 1024u);  // buffered until the final marker
  Flush();
  EXPECT_EQ(hzn_testing::ReadFile(kJson), copy);
  std::vector<std::string> entries;
  Header h = ReadIndex(&entries);
  EXPECT_EQ(h.line, 2u);
  EXPECT_EQ(h.byte, byte);
  ASSERT_EQ(entries.size(), 3u);

  // The entry of line 1: local time of its id, agent 001, level 1, rule 5710, source, reporter
  // (the agent's address: its source is not local), no country database here, offset 1.
  const time_t t = 1714550400 + 61;
  struct tm tm;
  localtime_r(&t, &tm);
  const std::string want = fmt::format("{:02}{:02}", tm.tm_hour, tm.tm_min) +
                           std::string("\x00\x00\x00\x01\x01\x00\x00\x16\x4e\xcb\x00\x71\x07", 13) +
                           std::string(4, '\0') + std::string(3, '\0') +
                           std::string("\x00\x00\x00\x00\x00\x00\x00\x01", 8);
  EXPECT_EQ(entries[1], want);
}

TEST_F(WriterTest, EntriesBuiltAheadMatchThoseBuiltInHandle) {
  std::vector<std::string> runs[2];
  for (bool prepare : {false, true}) {
    SCOPED_TRACE(prepare);
    std::filesystem::remove_all(kIndexDir);
    Open();
    uint64_t byte = 0;
    for (int n = 0; n < 5; ++n) {
      const std::string line = Alert(n, "5710", n % 2 ? "192.0.2.9" : "::ffff:198.51.100.3");
      ASSERT_TRUE(Feed(line, byte, prepare));
      byte += line.size() + 1;
    }
    Flush();
    EXPECT_EQ(ReadIndex(&runs[prepare]).entries, 5u);
    for (size_t i = 0; i < runs[prepare].size(); ++i) EXPECT_EQ(EntryOffset(runs[prepare][i]), i);
  }
  EXPECT_EQ(runs[0], runs[1]);
}

TEST_F(WriterTest, IgnoreListDropsWithoutCopyingAndIsReplacedWhole) {
  hzn_testing::WriteFile(kIgnorePath, R"({"31101":{"203.0.113.7":{}},"942100":{"all":{}}})");
  Open();
  const std::string waf =
      R"({"rule":{"id":"31100"},"full_log":"[modsecurity] [client 1.2.3.4] [domain d] [403] [a]  [file \"f\"] [line \"1\"] [id \"942100\"] [msg \"m\"] [severity \"CRITICAL\"]","srcip":"198.51.100.9"})";
  struct Case {
    const char* name;
    std::string line;
    bool indexed;
  };
  const Case cases[] = {
      {"listed rule and source", Alert(1, "31101", "203.0.113.7"), false},
      {"listed rule, other source", Alert(2, "31101", "203.0.113.8"), true},
      {"WAF rule with all sources", waf, false},
      {"unlisted rule", Alert(3, "5710"), true},
  };
  uint64_t byte = 0;
  size_t indexed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Dropped lines still return true: the writers behind this one see them.
    EXPECT_TRUE(Feed(c.line, byte));
    byte += c.line.size() + 1;
    indexed += c.indexed;
    Flush();
    EXPECT_EQ(ReadIndex().entries, indexed);
  }
  EXPECT_EQ(w_->Offsets()[0], indexed);

  // Rule 31101 leaves the file: it stops applying at the next reload. A broken file changes
  // nothing.
  hzn_testing::WriteFile(kIgnorePath, R"({"942100":{"all":{}}})");
  std::this_thread::sleep_for(6s);
  hzn_testing::WriteFile(kIgnorePath, R"({"5710":{"all":{}}, broken)");
  // The reload that meets the broken file says so.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (LogText().find("native.Writer:error:") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(Feed(Alert(4, "31101", "203.0.113.7"), byte));
  EXPECT_TRUE(Feed(Alert(5, "5710"), byte + 1000));
  EXPECT_TRUE(Feed(waf, byte + 2000));
  Flush();
  EXPECT_EQ(ReadIndex().entries, indexed + 2);
  EXPECT_NE(LogText().find("native.Writer:error:"), std::string::npos);
}

// The writers behind this one learn when a line counts as stored: once the index header on disk
// covers it, never before, and not for an ignored line until a line behind it is stored.
TEST_F(WriterTest, EntriesSayWhenTheirLinesAreStored) {
  hzn_testing::WriteFile(kIgnorePath, R"({"31101":{"all":{}}})");
  Open();
  struct Step {
    std::string line;
    uint64_t after, stored;
  };
  const Step first[] = {
      {Alert(0), 1, 0}, {Alert(1), 2, 0}, {Alert(2, "31101"), 3, 0}, {Alert(3), 3, 0},
  };
  uint64_t byte = 0;
  for (const Step& s : first) {
    SCOPED_TRACE(s.line);
    Entry e;
    ASSERT_TRUE(Feed(s.line, byte, false, &e));
    byte += s.line.size() + 1;
    EXPECT_EQ(e.StoredAfter, s.after);
    EXPECT_EQ(e.StoredLines, s.stored);
  }
  EXPECT_EQ(Flush(), 3u);
  EXPECT_EQ(ReadIndex().entries, 3u);
  // A restart goes on from what the header holds.
  Open();
  Entry e;
  ASSERT_TRUE(Feed(Alert(4), byte, false, &e));
  EXPECT_EQ(e.StoredAfter, 4u);
  EXPECT_EQ(e.StoredLines, 3u);
  EXPECT_EQ(Flush(), 4u);
}

TEST_F(WriterTest, RestartContinuesTheCountersFromTheHeader) {
  Open();
  uint64_t byte = 0;
  for (int n = 0; n < 8; ++n) {
    const std::string line = Alert(n);
    ASSERT_TRUE(Feed(line, byte));
    byte += line.size() + 2;  // CRLF lines: the alert file holds one byte more than the copy
  }
  // A line that the ignore list would drop after the newest indexed one is not counted.
  w_->Stop(false);
  w_->Close();
  w_.reset();
  Open();
  EXPECT_EQ(w_->Offsets(), (std::vector<uint64_t>{8, byte - 1}));
  ASSERT_TRUE(Feed(Alert(8), byte));
  Flush();
  std::vector<std::string> entries;
  Header h = ReadIndex(&entries);
  ASSERT_EQ(entries.size(), 9u);
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(EntryOffset(entries[i]), i);
  EXPECT_EQ(h.line, 8u);
}

TEST_F(WriterTest, StartCutsBackToTheAgreedState) {
  Open();
  uint64_t byte = 0;
  std::string copy;
  for (int n = 0; n < 5; ++n) {
    const std::string line = Alert(n);
    ASSERT_TRUE(Feed(line, byte));
    byte += line.size() + 1;
    copy += line + "\n";
  }
  Flush();
  w_->Stop(false);
  w_->Close();
  w_.reset();
  // A crash after further lines were copied, one entry appended without its header, and half a
  // line written.
  hzn_testing::WriteFile(kJson, copy + Alert(5) + "\n" + Alert(6) + "\n" + Alert(7).substr(0, 9));
  {
    std::string idx = hzn_testing::ReadFile(kIdx);
    hzn_testing::WriteFile(kIdx, idx + idx.substr(1024, 32) + std::string(7, 'x'));
  }
  Open();
  EXPECT_EQ(w_->Offsets(), (std::vector<uint64_t>{5, byte}));
  EXPECT_EQ(hzn_testing::ReadFile(kJson), copy);
  EXPECT_EQ(ReadIndex().entries, 5u);
  EXPECT_NE(LogText().find("native.Writer:20240501:start:index cut back to 5 entries"), std::string::npos);
  EXPECT_NE(LogText().find("native.Writer:20240501:start:line copy cut back to 5 lines"), std::string::npos);
}

TEST_F(WriterTest, DamagedOrOrphanedFilesStartTheDayAfresh) {
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"index without its copy", [] { std::filesystem::remove(kJson); }},
      {"index cut inside its header", [] { std::filesystem::resize_file(kIdx, 3); }},
      {"header of another file", [] {
         std::string idx = hzn_testing::ReadFile(kIdx);
         const size_t at = idx.find(".json");
         idx.replace(at, 5, ".jsoX");
         hzn_testing::WriteFile(kIdx, idx);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EarlierRun(3);
    c.damage();
    Open();
    EXPECT_EQ(w_->Offsets(), (std::vector<uint64_t>{0, 0}));
    EXPECT_EQ(std::filesystem::file_size(kIdx), 1024u);
    EXPECT_EQ(std::filesystem::file_size(kJson), 0u);
    w_->Stop(false);
    w_->Close();
    w_.reset();
    std::filesystem::remove(kIdx);
    std::filesystem::remove(kJson);
  }
}

// A disk that lost flushed lines of the copy (its tail gone, or its new bytes zero): the index
// is cut back to the lines the copy holds and the day goes on from there, its header keeping
// the alert-file position, behind which the reader looks for the copy's last line.
TEST_F(WriterTest, CopyShorterThanTheIndexCutsTheIndexBack) {
  struct Case {
    const char* name;
    std::function<void(const std::vector<uint64_t>&)> damage;  // given where each line starts
  };
  const Case cases[] = {
      {"its tail gone", [](const std::vector<uint64_t>& starts) { std::filesystem::resize_file(kJson, starts[3]); }},
      {"its new bytes zero", [](const std::vector<uint64_t>& starts) {
         std::string copy = hzn_testing::ReadFile(kJson);
         copy.replace(starts[3], copy.size() - starts[3], copy.size() - starts[3], '\0');
         hzn_testing::WriteFile(kJson, copy);
       }},
      {"its last line cut", [](const std::vector<uint64_t>& starts) { std::filesystem::resize_file(kJson, starts[3] + 9); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> starts;
    const uint64_t byte = EarlierRun(5, &starts);
    c.damage(starts);
    Open();
    EXPECT_EQ(w_->Offsets(), (std::vector<uint64_t>{3, byte}));
    EXPECT_EQ(w_->LastLine(), Alert(2));
    EXPECT_EQ(std::filesystem::file_size(kJson), starts[3]);
    Header h = ReadIndex();
    EXPECT_EQ(h.entries, 3u);
    EXPECT_EQ(h.line, 2u);
    EXPECT_NE(LogText().find("native.Writer:20240501:start:line copy shorter than the index: " + kJson +
                             " holds only 3 of 5 lines, index cut back to 3 entries"),
              std::string::npos) << LogText();
    EXPECT_EQ(LogText().find("afresh"), std::string::npos);
    // The lines the reader hands over again follow on.
    ASSERT_TRUE(Feed(Alert(3), byte - Alert(3).size() - Alert(4).size() - 2));
    EXPECT_EQ(Flush(), 4u);
    std::vector<std::string> entries;
    ReadIndex(&entries);
    ASSERT_EQ(entries.size(), 4u);
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(EntryOffset(entries[i]), i);
    w_->Stop(false);
    w_->Close();
    w_.reset();
    std::filesystem::remove(kIdx);
    std::filesystem::remove(kJson);
    std::filesystem::remove(log_path_);
    le_ = *hznindexd_common::Log::Open(log_path_);
  }
}

// The reader asks how many of the copy's lines follow a line an alert file still holds.
TEST_F(WriterTest, TellsTheLinesCopiedAfterALine) {
  EarlierRun(5);
  Open();
  EXPECT_EQ(w_->IndexedAfter(Alert(4)), std::optional<uint64_t>(0));
  EXPECT_EQ(w_->IndexedAfter(Alert(1)), std::optional<uint64_t>(3));
  EXPECT_EQ(w_->IndexedAfter(Alert(0)), std::optional<uint64_t>(4));
  EXPECT_EQ(w_->IndexedAfter(Alert(9)), std::nullopt);
  EXPECT_EQ(w_->IndexedAfter(Alert(1).substr(3)), std::nullopt);
}

// Entries that a power loss zeroed in place (the size unchanged), or that never reached the
// disk, are made again from their lines in the copy: the index comes out as it was written, the
// copy and the positions stay, and the rebuild is said. The last copied line is what the reader
// tells its alert file by.
TEST_F(WriterTest, MissingOrDamagedEntriesAreRebuiltFromTheCopy) {
  auto zero = [](size_t from, size_t count) {
    std::string idx = hzn_testing::ReadFile(kIdx);
    idx.replace(1024 + 32 * from, 32 * count, std::string(32 * count, '\0'));
    hzn_testing::WriteFile(kIdx, idx);
  };
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* said;
  };
  const Case cases[] = {
      {"last entries zeroed", [&] { zero(8, 4); }, "damaged from entry 8 of 12"},
      {"first entry zeroed", [&] { zero(0, 1); }, "damaged from entry 0 of 12"},
      {"an entry pointing at another line",
       [] {
         std::string idx = hzn_testing::ReadFile(kIdx);
         idx[1024 + 32 * 5 + 31] = 9;
         hzn_testing::WriteFile(kIdx, idx);
       },
       "damaged from entry 5 of 12"},
      {"index shorter than its header says", [] { std::filesystem::resize_file(kIdx, 1024 + 32 * 3 + 5); },
       "short from entry 3 of 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(kIdx);
    std::filesystem::remove(kJson);
    Open();
    uint64_t byte = 0;
    std::string copy;
    for (int n = 0; n < 12; ++n) {
      ASSERT_TRUE(Feed(Alert(n), byte));
      byte += Alert(n).size() + 1;
      copy += Alert(n) + "\n";
    }
    Flush();
    w_->Stop(false);
    w_->Close();
    w_.reset();
    const std::string written = hzn_testing::ReadFile(kIdx);
    c.damage();
    Open();
    EXPECT_EQ(w_->Offsets(), (std::vector<uint64_t>{12, byte}));
    EXPECT_EQ(w_->LastLine(), Alert(11));
    EXPECT_EQ(hzn_testing::ReadFile(kIdx), written);
    EXPECT_EQ(hzn_testing::ReadFile(kJson), copy);
    EXPECT_NE(LogText().find(std::string("native.Writer:20240501:start:index ") + kIdx + " " + c.said +
                             ", rebuilding it from the line copy " + kJson),
              std::string::npos)
        << LogText();
    w_->Stop(false);
    w_->Close();
    w_.reset();
  }
}

// A stretch of the copy without a line end (NUL bytes that a power loss left in place of lines),
// met while entries are rebuilt, is not held in memory whole: it is skipped up to its line end and
// said, and its entry carries only its line position; the entries around it come out as written.
TEST_F(WriterTest, StretchWithoutLineEndIsSkippedInTheRebuild) {
  std::vector<uint64_t> starts;
  const uint64_t byte = EarlierRun(12, &starts);
  std::vector<std::string> written;
  ReadIndex(&written);
  ASSERT_EQ(written.size(), 12u);

  // Line 5 becomes a run of NUL bytes far longer than any line, its line end kept, and line 4 a
  // damaged line of the same length; entries from 3 on are zeroed, so that the rebuild reads
  // across both. The run is made sparse, so the test itself holds none of it.
  const std::string copy = hzn_testing::ReadFile(kJson);
  const uint64_t run = 32 * kLineMax;
  hzn_testing::WriteFile(kJson, copy.substr(0, starts[4]) + std::string(starts[5] - starts[4] - 1, 'x') + "\n");
  std::filesystem::resize_file(kJson, starts[5] + run);
  {
    std::ofstream tail(kJson, std::ios::binary | std::ios::app);
    tail << copy.substr(starts[6] - 1);
  }
  std::string idx = hzn_testing::ReadFile(kIdx);
  idx.replace(1024 + 32 * 3, 32 * 9, std::string(32 * 9, '\0'));
  hzn_testing::WriteFile(kIdx, idx);

  struct rusage before {};
  ASSERT_EQ(getrusage(RUSAGE_SELF, &before), 0);
  Open();
  struct rusage after {};
  ASSERT_EQ(getrusage(RUSAGE_SELF, &after), 0);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, static_cast<long>(16 * kLineMax / 1024)) << "KiB more at the peak";

  EXPECT_NE(LogText().find(fmt::format("native.Writer:20240501:start:line copy {}: line 5 at byte {} has no line "
                                       "end within {} bytes, skipped {} bytes",
                                       kJson, starts[5], kLineMax, run + 1)),
            std::string::npos)
      << LogText();
  std::vector<std::string> rebuilt;
  ReadIndex(&rebuilt);
  ASSERT_EQ(rebuilt.size(), 12u);
  for (size_t i = 0; i < rebuilt.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(EntryOffset(rebuilt[i]), i);
    if (i != 4 && i != 5) {
      EXPECT_EQ(rebuilt[i], written[i]);
    }
  }
  // The skipped stretch has the entry of a damaged line.
  EXPECT_EQ(rebuilt[5].substr(0, 24), rebuilt[4].substr(0, 24));
  EXPECT_NE(rebuilt[4].substr(0, 24), written[4].substr(0, 24));
  EXPECT_EQ(w_->Offsets(), (std::vector<uint64_t>{12, byte}));
  EXPECT_EQ(w_->LastLine(), Alert(11));
}

// A FIFO at the ignore list's path is refused, not waited on: the reload task, and with it Stop,
// never hangs, and the last good list stays in force.
TEST_F(WriterTest, FifoAtTheIgnoreListIsRefused) {
  hzn_testing::WriteFile(kIgnorePath, R"({"31101":{"all":{}}})");
  Open();
  std::filesystem::remove(kIgnorePath);
  ASSERT_EQ(::mkfifo(kIgnorePath, 0644), 0);
  std::this_thread::sleep_for(6s);  // one reload has met the FIFO
  EXPECT_TRUE(Feed(Alert(1, "31101"), 0));
  Flush();
  EXPECT_EQ(ReadIndex().entries, 0u);

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    w_->Stop(false);
    stopped = true;
  });
  for (int i = 0; i < 40 && !stopped; ++i) std::this_thread::sleep_for(50ms);
  const bool in_time = stopped;
  if (!in_time) {  // frees a reload stuck on the FIFO, so the test ends
    const int fd = ::open(kIgnorePath, O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  stopper.join();
  EXPECT_TRUE(in_time) << "Stop waited for a reload blocked on the FIFO";
  EXPECT_NE(LogText().find("native.Writer:error:open /var/hzn/data/event_ignore.json: not a regular file"),
            std::string::npos);
}

TEST_F(WriterTest, FailedCopyWriteQueuesNothingAndIsTriedAgain) {
  // A full disk: a small filesystem under the index directory, nearly filled by another file.
  std::filesystem::create_directories(kIndexDir);
  ASSERT_EQ(::mount("hzn-small", kIndexDir, "tmpfs", 0, "size=256k"), 0);
  hzn_testing::WriteFile(std::string(kIndexDir) + "filler", std::string(200 * 1024, 'f'));
  Open();
  const std::string big = Alert(0).substr(0, Alert(0).size() - 1) + R"(,"pad":")" +
                          std::string(20000, 'p') + "\"}";
  std::string copy;
  uint64_t byte = 0;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Feed(big, byte));
    byte += big.size() + 1;
    copy += big + "\n";
  }
  // 100 kB do not fit: nothing reaches the copy, so nothing reaches the index, nothing counts as
  // stored, and a disk that stays full is said once however often the batch is tried.
  EXPECT_EQ(Flush(), 0u);
  EXPECT_EQ(Flush(), 0u);
  EXPECT_EQ(std::filesystem::file_size(kJson), 0u);
  EXPECT_EQ(ReadIndex().entries, 0u);
  const std::string full =
      "native.Writer:handle:20240501:error:write /var/hzn/data/index/20240501.json: no space left on device";
  auto said = [&] {
    const std::string log = LogText();
    size_t n = 0;
    for (size_t at = log.find(full); at != std::string::npos; at = log.find(full, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(said(), 1u);

  std::filesystem::remove(std::string(kIndexDir) + "filler");
  ASSERT_TRUE(Feed(Alert(1), byte));
  copy += Alert(1) + "\n";
  EXPECT_EQ(Flush(), 6u);
  EXPECT_EQ(hzn_testing::ReadFile(kJson), copy);
  std::vector<std::string> entries;
  Header h = ReadIndex(&entries);
  ASSERT_EQ(entries.size(), 6u);
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(EntryOffset(entries[i]), i);
  EXPECT_EQ(h.byte, byte + Alert(1).size() + 1);
  w_->Stop(false);
  w_->Close();
  w_.reset();
  ::umount(kIndexDir);
}

// Batches of kCopyFlushAt bytes are written beside the reader's task; one that fails on a full
// disk is tried again in front of the lines gathered since (by the next batch or by the final
// marker), and the copy and the index keep the lines' order.
TEST_F(WriterTest, BatchesWrittenBesideTheReaderKeepTheirOrderThroughAFullDisk) {
  std::filesystem::create_directories(kIndexDir);
  ASSERT_EQ(::mount("hzn-small", kIndexDir, "tmpfs", 0, "size=8m"), 0);
  const std::string filler = std::string(kIndexDir) + "filler";
  // Leaves 100 kB free, less than a batch.
  auto fill_disk = [&] {
    struct statvfs st;
    ASSERT_EQ(::statvfs(kIndexDir, &st), 0);
    hzn_testing::WriteFile(filler, std::string(st.f_bavail * st.f_frsize - 100 * 1024, 'f'));
  };
  fill_disk();
  Open();
  std::string copy;
  uint64_t byte = 0;
  int n = 0;
  auto feed = [&](int lines) {
    for (int i = 0; i < lines; ++i, ++n) {
      const std::string line = Alert(n).substr(0, Alert(n).size() - 1) + R"(,"pad":")" +
                               std::string(20000, static_cast<char>('a' + n % 26)) + "\"}";
      ASSERT_TRUE(Feed(line, byte));
      byte += line.size() + 1;
      copy += line + "\n";
    }
  };
  auto check = [&] {
    EXPECT_TRUE(hzn_testing::ReadFile(kJson) == copy);
    std::vector<std::string> entries;
    Header h = ReadIndex(&entries);
    ASSERT_EQ(entries.size(), static_cast<size_t>(n));
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(EntryOffset(entries[i]), i);
    EXPECT_EQ(h.line, static_cast<uint64_t>(n - 1));
    EXPECT_EQ(h.byte, byte);
  };
  feed(60);  // 1.2 MB: the batch handed over fails; the final marker writes it first
  std::filesystem::remove(filler);
  Flush();
  check();
  fill_disk();
  feed(130);  // 2.6 MB: handed over twice, neither fits
  std::filesystem::remove(filler);
  feed(130);  // the next batch writes the failed ones first
  Flush();
  check();
  EXPECT_NE(LogText().find("native.Writer:handle:20240501:error:write /var/hzn/data/index/20240501.json: no space left on device"),
            std::string::npos);
  w_->Stop(false);
  w_->Close();
  w_.reset();
  ::umount(kIndexDir);
}

}  // namespace
}  // namespace hznindexd_native
