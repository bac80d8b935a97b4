#include "cmd/hznindexd/native/reader.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace hznindexd_native {
namespace {

using namespace std::chrono_literals;
using hznindexd_common::Context;
using hznindexd_common::Entry;

// What the handler saw of one entry; the line itself is only valid during the call.
struct Seen {
  std::string data;
  bool ok, final_marker;
  uint64_t line, byte, next;
};

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = hzn_testing::TempPath("hznindexd_reader");
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = dir_ + "/alerts.json";
    log_path_ = dir_ + "/hznindexd.log";
    le_ = *hznindexd_common::Log::Open(log_path_);
    ctx_ = std::make_shared<Context>();
  }
  void TearDown() override {
    if (reader_) reader_->Stop(false);
    std::filesystem::remove_all(dir_);
  }

  void Append(const std::string& data) {
    std::ofstream(path_, std::ios::app | std::ios::binary) << data;
  }
  // Starts a reader whose handler records every entry and answers with `decide`.
  void Start(uint64_t line = 0, uint64_t byte = 0,
             std::function<bool(const Entry&)> decide = [](const Entry& e) { return e.EventOk; },
             std::string last_line = "", std::chrono::milliseconds poll = 20ms) {
    decide_ = std::move(decide);
    reader_ = std::make_unique<Reader>("20240501", le_, path_, poll);
    reader_->Offsets(line, byte, std::move(last_line), indexed_);
    ASSERT_TRUE(reader_->Start(ctx_, [this](Entry& e) {
                         std::lock_guard lock(mu_);
                         seen_.push_back({std::string(e.Data), e.EventOk, e.IsFinal, e.OffsetLine,
                                          e.OffsetByte, e.OffsetNext});
                         return decide_(e);
                       }).ok());
  }
  std::vector<Seen> Lines() {
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (!s.final_marker) out.push_back(s);
    return out;
  }
  size_t Markers() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& s : seen_) n += s.final_marker;
    return n;
  }
  // Waits until the handler saw `count` lines.
  bool AwaitLines(size_t count) {
    for (int i = 0; i < 500; ++i) {
      if (Lines().size() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Waits until the handler saw `count` final markers, i.e. that many passes ended.
  bool AwaitMarkers(size_t count) {
    for (int i = 0; i < 500; ++i) {
      if (Markers() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string LogText() { return hzn_testing::ReadFile(log_path_); }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  static bool WaitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 1000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string dir_, path_, log_path_;
  std::shared_ptr<hznindexd_common::Log> le_;
  std::shared_ptr<Context> ctx_;
  std::unique_ptr<Reader> reader_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::function<bool(const Entry&)> decide_;
  hznindexd_common::IndexedLinesAfter indexed_;  // what the writer says of its lines
};

const std::string kA = R"({"id":"1714521600.1","rule":{"id":"5710","level":5}})";
const std::string kB = R"({"id":"1714521601.2","rule":{"id":"5711","level":6}})";
const std::string kC = R"({"id":"1714521602.3","rule":{"id":"5712","level":7}})";

TEST_F(ReaderTest, NewLinesAreHandedOverInOrderThenOneFinalMarker) {
  Append(kA + "\n");
  Start();
  ASSERT_TRUE(AwaitLines(1));
  ASSERT_TRUE(AwaitMarkers(1));  // the first pass is over before more lines come
  Append(kB + "\n" + kC + "\n" + kA + "\n");
  ASSERT_TRUE(AwaitLines(4));
  std::this_thread::sleep_for(100ms);  // polls that find the same size hand over nothing
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  uint64_t byte = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].line, i);
    EXPECT_EQ(lines[i].byte, byte);
    EXPECT_EQ(lines[i].next, byte + lines[i].data.size() + 1);
    byte = lines[i].next;
  }
  EXPECT_EQ(lines[1].data, kB);
  EXPECT_EQ(Markers(), 2u);
  reader_->Stop(false);
  const std::string log = LogText();
  EXPECT_NE(log.find("native.Reader:20240501:start:0:0:" + path_), std::string::npos);
  EXPECT_NE(log.find(fmt::format("native.Reader:20240501:3 lines, {} bytes in ", 3 * (kA.size() + 1))),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("native.Reader.Read:chanDone"), std::string::npos);
  EXPECT_NE(log.find(fmt::format("native.Reader:20240501:stop:line:{:9}  byte:{:9}", 4, byte)),
            std::string::npos)
      << log;
  reader_.reset();
}

TEST_F(ReaderTest, ResumesAtTheGivenPositionWithoutSkipping) {
  Append(kA + "\n" + kB + "\n" + kC + "\n");
  Start(7, kA.size() + 1);
  ASSERT_TRUE(AwaitLines(2));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].data, kB);
  EXPECT_EQ(lines[0].line, 7u);
  EXPECT_EQ(lines[1].data, kC);
}

TEST_F(ReaderTest, PartialLineIsHeldBackUntilComplete) {
  Append(kA + "\n" + kB.substr(0, 20));
  Start();
  ASSERT_TRUE(AwaitLines(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Lines().size(), 1u);
  Append(kB.substr(20) + "\r\n");
  ASSERT_TRUE(AwaitLines(2));
  auto lines = Lines();
  EXPECT_EQ(lines[1].data, kB);  // whole, without its CR
  EXPECT_TRUE(lines[1].ok);
  EXPECT_EQ(lines[1].next, kA.size() + 1 + kB.size() + 2);  // the CR counts in the file
}

TEST_F(ReaderTest, UndecodableLinesArePassedAtOnceAndNeverStopTheReader) {
  const std::string garbage[] = {std::string("\x01\x02\xff\xfe binary", 12), "{\"id\":\"17145",
                                 "\xc3\x28 not utf-8", ""};
  std::string data;
  for (const auto& g : garbage) data += g + "\n" + kA + "\n";
  Append(data);
  Start();
  ASSERT_TRUE(AwaitLines(8));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 8u);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].ok, i % 2 == 1) << i;
  EXPECT_NE(LogText().find("native.Reader.Read:error:4:handler not ok:line:0:byte:0"), std::string::npos);
}

TEST_F(ReaderTest, RefusedLineIsTriedOnceMoreThenPassed) {
  std::map<std::string, int> refusals;
  Append(kA + "\n" + kB + "\n" + kC + "\n");
  // kB is refused once, kC every time.
  Start(0, 0, [&](const Entry& e) {
    std::string data(e.Data);
    if (data == kB && refusals[data]++ == 0) return false;
    if (data == kC) return ++refusals[data], false;
    return true;
  });
  ASSERT_TRUE(AwaitLines(5));  // A, B refused, B again, C refused, C again
  std::this_thread::sleep_for(100ms);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1].data, kB);
  EXPECT_EQ(lines[2].data, kB);
  EXPECT_EQ(lines[3].data, kC);
  EXPECT_EQ(lines[4].data, kC);
  const std::string log = LogText();
  EXPECT_EQ(log.find("error:4:handler not ok:line:1:"), std::string::npos);
  EXPECT_NE(log.find(fmt::format("error:4:handler not ok:line:2:byte:{}", kA.size() + kB.size() + 2)),
            std::string::npos);
  Append(kA + "\n");
  ASSERT_TRUE(AwaitLines(6));
  EXPECT_EQ(Lines()[5].line, 3u);
}

TEST_F(ReaderTest, LargePassKeepsFileOrderAcrossDecodingTasks) {
  // Enough to be decoded on helper tasks and to refill the buffer several times over.
  const size_t n = 40000;
  std::vector<std::string> want;
  std::string data;
  for (size_t i = 0; i < n; ++i) {
    want.push_back(fmt::format(R"({{"id":"1714521600.{}","rule":{{"id":"{}","level":5}},"full_log":"{}"}})",
                               i, 5700 + i % 50, std::string(i % 300, 'x')));
    data += want.back() + (i % 7 == 0 ? "\r\n" : "\n");
  }
  ASSERT_GE(data.size(), 2 * kLineMax);
  bool refused = false;
  Append(data);
  Start(0, 0, [&](const Entry& e) {
    if (e.OffsetLine == 20000 && !refused) return refused = true, false;
    return e.EventOk;
  });
  ASSERT_TRUE(AwaitLines(n + 1));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), n + 1);
  uint64_t byte = 0;
  for (size_t i = 0, k = 0; i < lines.size(); ++i, ++k) {
    if (i == 20001) --k;  // the refused line, handed over again by the next pass
    SCOPED_TRACE(i);
    ASSERT_EQ(lines[i].data, want[k]);
    ASSERT_TRUE(lines[i].ok);
    ASSERT_EQ(lines[i].line, k);
    if (i == 20001) byte = lines[i - 1].byte;
    ASSERT_EQ(lines[i].byte, byte);
    byte = lines[i].next;
  }
  EXPECT_EQ(byte, data.size());
}

TEST_F(ReaderTest, OverlongLinesAreSkippedWhenComplete) {
  const std::string longline(kLineMax + 1024 * 1024, 'x');
  Append(kA + "\n" + longline.substr(0, kLineMax + 10));
  Start();
  ASSERT_TRUE(AwaitLines(1));
  std::this_thread::sleep_for(100ms);
  Append(longline.substr(kLineMax + 10) + "\n" + kB + "\n");
  ASSERT_TRUE(AwaitLines(2));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].data, kB);
  EXPECT_EQ(lines[1].line, 2u);
  EXPECT_EQ(lines[1].byte, kA.size() + 1 + longline.size() + 1);
  EXPECT_NE(LogText().find("native.Reader.Read:error:6:bufio.Scanner: token too long:line:1:"),
            std::string::npos);

  // A line that fits exactly, with its line end, is handed over.
  const std::string fits(kLineMax - 1, 'y');
  Append(fits + "\n");
  ASSERT_TRUE(AwaitLines(3));
  EXPECT_EQ(Lines()[2].data.size(), kLineMax - 1);
}

TEST_F(ReaderTest, MissingShrunkenAndReplacedFiles) {
  Start();
  std::this_thread::sleep_for(60ms);
  Append(kA + "\n" + kB + "\n");  // appears after the start
  ASSERT_TRUE(AwaitLines(2));

  // Cut in place, as a copy-and-truncate rotation does, then written again before the next
  // poll: what the file holds now is read from its start.
  std::filesystem::resize_file(path_, 0);
  Append(kC + "\n");
  ASSERT_TRUE(AwaitLines(3));
  EXPECT_EQ(Lines()[2].data, kC);
  EXPECT_EQ(Lines()[2].byte, 0u);
  EXPECT_NE(LogText().find("native.Reader.Read:error:3:file size less than offset:"),
            std::string::npos);

  // A new file at the path: read from its start.
  std::filesystem::remove(path_);
  std::this_thread::sleep_for(60ms);
  Append(kB + "\n" + kA + "\n" + kC + "\n");
  ASSERT_TRUE(AwaitLines(6));
  auto lines = Lines();
  EXPECT_EQ(lines[3].data, kB);
  EXPECT_EQ(lines[3].byte, 0u);
}

// Lines appended to the file and the file then renamed and replaced by a new one, all between two
// polls: the old file is read to its end, then the new one from its start.
TEST_F(ReaderTest, ReplacedFileIsReadToItsEndFirst) {
  Append(kA + "\n");
  Start(0, 0, [](const Entry& e) { return e.EventOk; }, "", 300ms);
  ASSERT_TRUE(AwaitMarkers(1));
  std::vector<std::string> old_lines, new_lines;
  std::string data;
  for (int i = 0; i < 20; ++i) {
    old_lines.push_back(fmt::format(R"({{"id":"1714521700.{}","rule":{{"id":"5710"}}}})", i));
    data += old_lines.back() + "\n";
  }
  Append(data);
  std::filesystem::rename(path_, path_ + ".1");
  data.clear();
  for (int i = 0; i < 5; ++i) {
    new_lines.push_back(fmt::format(R"({{"id":"1714521800.{}","rule":{{"id":"5710"}}}})", i));
    data += new_lines.back() + "\n";
  }
  Append(data);
  ASSERT_TRUE(AwaitLines(26)) << LogText();
  auto lines = Lines();
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(lines[1 + i].data, old_lines[i]);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(lines[21 + i].data, new_lines[i]);
  EXPECT_EQ(lines[21].byte, 0u);
  EXPECT_NE(LogText().find("native.Reader.Read:20240501:file replaced, read to its end"), std::string::npos);
}

// A saved position holds only for the file that ends the line last indexed there; any other
// file at the path, longer or shorter, is read from its start.
TEST_F(ReaderTest, SavedPositionOfAnotherFileIsNotUsed) {
  struct Case {
    const char* name;
    std::string file;
    uint64_t at;         // the saved position, behind kB in the file it belongs to
    std::string first;   // the first line handed over
    uint64_t first_at;
  };
  const uint64_t behind_b = kA.size() + kB.size() + 2;
  const Case cases[] = {
      {"the same file, grown", kA + "\n" + kB + "\n" + kC + "\n", behind_b, kC, behind_b},
      {"the same file with CRLF line ends", kA + "\r\n" + kB + "\r\n" + kC + "\n", behind_b + 2, kC,
       behind_b + 2},
      {"another file, longer", kC + "\n" + kA + "\n" + kA + "\n" + kC + "\n", behind_b, kC, 0},
      {"another file, shorter", kA + "\n", behind_b, kA, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    Append(c.file);
    {
      std::lock_guard lock(mu_);
      seen_.clear();
    }
    Start(2, c.at, [](const Entry& e) { return e.EventOk; }, kB);
    ASSERT_TRUE(AwaitMarkers(1));
    auto lines = Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].data, c.first);
    EXPECT_EQ(lines[0].byte, c.first_at);
    reader_->Stop(false);
    reader_.reset();
  }
  EXPECT_NE(LogText().find("native.Reader.Read:20240501:not the file of the saved position"),
            std::string::npos);
}

// A saved position that the file does not end the line indexed last at: the same file that lost
// its tail (or had it zeroed) in a power cut goes on from its new end, and the index that lost its
// newest lines goes on behind the line indexed last; another file, or one cut in place and
// written anew, is read from its start.
TEST_F(ReaderTest, FileBackFromAPowerCutIsNotReadAgain) {
  const std::string kD = R"({"id":"1714521603.4","rule":{"id":"5713","level":7}})";
  const std::string kE = R"({"id":"1714521604.5","rule":{"id":"5714","level":7}})";
  const std::string kF = R"({"id":"1714521605.6","rule":{"id":"5715","level":7}})";
  const std::vector<std::string> copied{kA, kB, kC, kD};
  indexed_ = [copied](std::string_view line) -> std::optional<uint64_t> {
    for (size_t i = copied.size(); i-- > 0;)
      if (copied[i] == line) return copied.size() - 1 - i;
    return std::nullopt;
  };
  const uint64_t behind_b = kA.size() + kB.size() + 2;
  const uint64_t behind_d = behind_b + kC.size() + kD.size() + 2;
  struct Case {
    const char* name;
    std::string file;       // as the start finds it
    std::string last_line;  // the copy's last line
    std::string first;      // the first line handed over once kE is appended
    uint64_t first_at;
    const char* said;
  };
  const Case cases[] = {
      {"back shorter at a line end", kA + "\n" + kB + "\n", kD, kE, behind_b,
       "the file holds 106 of the 212 bytes indexed, and 2 indexed lines no longer"},
      {"back shorter inside a line", kA + "\n" + kB + "\n" + kC.substr(0, 7), kD, kE, behind_b + 7,
       "and 2 indexed lines no longer; the same file, reading on from byte 113"},
      {"its tail zeroed", kA + "\n" + kB + "\n" + std::string(behind_d - behind_b, '\0'), kD, kE,
       behind_d, "and 2 indexed lines no longer; the same file, reading on from byte 212"},
      {"cut in place and written anew", kE + "\n" + kF + "\n", kD, kE, 0, "not the file of the saved position"},
      {"another file, longer", kE + "\n" + kF + "\n" + kE + "\n" + kF + "\n", kD, kE, 0,
       "not the file of the saved position"},
      {"the index lost lines the copy never held", kA + "\n" + kB + "\n" + kC + "\n" + kD + "\n", kB,
       kC, behind_b, "the line indexed last ends at byte 106, in front of the saved position 212"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    std::filesystem::remove(log_path_);
    le_ = *hznindexd_common::Log::Open(log_path_);
    Append(c.file);
    {
      std::lock_guard lock(mu_);
      seen_.clear();
    }
    Start(4, behind_d, [](const Entry& e) { return e.EventOk; }, c.last_line);
    ASSERT_TRUE(WaitFor([&] { return LogText().find(c.said) != std::string::npos; })) << LogText();
    Append(kE + "\n");
    ASSERT_TRUE(AwaitLines(1));
    EXPECT_EQ(Lines()[0].data, c.first);
    EXPECT_EQ(Lines()[0].byte, c.first_at);
    reader_->Stop(false);
    reader_.reset();
  }
}

// A FIFO or a link to a device at the path is refused and said once, never read from nor waited
// on; the regular file put there afterwards is read, and a stop ends the reader at once.
TEST_F(ReaderTest, NotARegularFileIsRefusedAndSaidOnce) {
  for (const char* kind : {"fifo", "device"}) {
    SCOPED_TRACE(kind);
    std::filesystem::remove(path_);
    {
      std::lock_guard lock(mu_);
      seen_.clear();
    }
    if (std::string(kind) == "fifo") ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    else std::filesystem::create_symlink("/dev/zero", path_);
    const size_t said_before = Count(LogText(), "native.Reader.Read:error:1:open " + path_ + ": not a regular file");
    Start();
    ASSERT_TRUE(WaitFor([&] { return Count(LogText(), "not a regular file") > said_before; }));
    std::this_thread::sleep_for(100ms);  // several polls
    EXPECT_EQ(Count(LogText(), "native.Reader.Read:error:1:open " + path_ + ": not a regular file"),
              said_before + 1);
    std::filesystem::remove(path_);
    Append(kA + "\n");
    ASSERT_TRUE(AwaitLines(1));
    EXPECT_EQ(Lines()[0].byte, 0u);
    const auto t0 = std::chrono::steady_clock::now();
    reader_->Stop(false);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    reader_.reset();
  }
}

// NUL bytes in front of a line, short runs or runs longer than the line limit, are padding: the
// line behind them is handed over whole.
TEST_F(ReaderTest, NulPaddingBeforeALineIsDropped) {
  Append(std::string(100, '\0') + kA + "\n" + std::string(kLineMax + 4096, '\0') + kB + "\n");
  Start();
  ASSERT_TRUE(AwaitLines(2)) << LogText();
  auto lines = Lines();
  EXPECT_EQ(lines[0].data, kA);
  EXPECT_TRUE(lines[0].ok);
  EXPECT_EQ(lines[1].data, kB);
  EXPECT_TRUE(lines[1].ok);
  EXPECT_EQ(lines[1].next, 100 + kA.size() + 1 + kLineMax + 4096 + kB.size() + 1);
}

// A stop ends a pass that is skipping a line far longer than the limit, without reading on to
// its end.
TEST_F(ReaderTest, StopEndsTheSkipOfAnOverlongLine) {
  Append("x");
  // A hole reads as NUL bytes: tens of gigabytes to read, costing nothing on disk.
  std::filesystem::resize_file(path_, uint64_t{200} << 30);
  Start();
  ASSERT_TRUE(WaitFor([&] { return LogText().find("native.Reader:20240501:start") != std::string::npos; }));
  std::this_thread::sleep_for(200ms);  // well into the skip
  const auto t0 = std::chrono::steady_clock::now();
  reader_->Stop(false);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  reader_.reset();
}

// A day closed by the schedule: what OSSEC wrote since the last poll is read before the reader
// ends; the daemon-wide stop leaves it to the next start.
TEST_F(ReaderTest, StopAloneReadsTheFileToItsEnd) {
  for (const bool alone : {true, false}) {
    SCOPED_TRACE(alone ? "stopped alone" : "daemon-wide stop");
    std::filesystem::remove(path_);
    {
      std::lock_guard lock(mu_);
      seen_.clear();
    }
    Append(kA + "\n");
    Start(0, 0, [](const Entry& e) { return e.EventOk; }, "", std::chrono::hours(1));
    ASSERT_TRUE(AwaitMarkers(1));
    Append(kB + "\n" + kC + "\n");
    if (!alone) ctx_->Cancel();
    reader_->Stop(!alone);
    EXPECT_EQ(Lines().size(), alone ? 3u : 1u);
    EXPECT_EQ(Markers(), alone ? 2u : 1u);
    reader_.reset();
  }
}

TEST_F(ReaderTest, StopContextEndsTheTask) {
  Append(kA + "\n");
  Start();
  ASSERT_TRUE(AwaitLines(1));
  ctx_->Cancel();
  reader_->Stop(true);
  reader_->Close();
  reader_.reset();
  const std::string log = LogText();
  EXPECT_NE(log.find("native.Reader.Read:ctx done"), std::string::npos);
  EXPECT_NE(log.find("native.Reader:20240501:close"), std::string::npos);
}

}  // namespace
}  // namespace hznindexd_native
