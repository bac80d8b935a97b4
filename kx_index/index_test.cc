/*
 * Exercises the index writer and the completeness check by running them on real files and
 * comparing the bytes, headers, log lines and error texts that result. The file-based tests share
 * a fixture that gives each of them a fresh temporary directory, opens indexes at the fixture's
 * current path and collects what they log. Expected state is mostly read back from disk through a
 * separate reader, so a test sees what a later run would find and not what the writer remembers.
 * Batch limits steer the flow: a small limit makes queueing write by itself, while a large one
 * leaves the write to an explicit call. The later tests cover damaged or unusual files, and
 * indexes that are staged and then renamed into place.
 */
#include "kx_index/index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "kx_index/entry.h"
#include "tests/support/testing.h"

namespace kx_index {
namespace {

using hzn_testing::ReadFile;
using hzn_testing::WriteFile;

// The key widths add up to 2+2+4+1+4+4+4+3+8 = 32, the entry length the tests below count with.
// There is no "Complete" member, because an absent stamp is left out of the JSON.
const char kGoldenJSON[] =
    R"({"FilePath":"/var/hzn/data/diag/diag.json.idx","DataPath":"/var/hzn/data/diag/diag.json",)"
    R"("DataType":"","Fields":[{"Name":"hour","KeyLength":2},{"Name":"minute","KeyLength":2},)"
    R"({"Name":"agent_id","KeyLength":4},{"Name":"level","KeyLength":1},)"
    R"({"Name":"rule_id","KeyLength":4},{"Name":"ip","KeyLength":4},)"
    R"({"Name":"reporter_ip","KeyLength":4},{"Name":"geo","KeyLength":3},)"
    R"({"Name":"offset","KeyLength":8}],"OffsetLine":0,"OffsetByte":0})";

// The prefix counts the JSON alone, not itself: 0x01ae is 256 + 174 = 430. The expected prefix is
// built with an explicit length of 4 because it starts with zero bytes, at which a plain C string
// would end.
TEST(HeaderToBytes, IsGolden) {
  TIndex idx;
  idx.Header.FilePath = "/var/hzn/data/diag/diag.json.idx";
  idx.Header.DataPath = "/var/hzn/data/diag/diag.json";
  idx.Header.Fields = StandardFields();
  auto bytes = idx.HeaderToBytes();
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  // 430 bytes of JSON, big-endian.
  EXPECT_EQ(*bytes, std::string("\x00\x00\x01\xae", 4) + kGoldenJSON);
}

// Every index a test opens through Open works on path_ and logs into logs_. Tests may reassign
// path_ between calls to aim Open at another file.
class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kx_index_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/day.idx";
    data_ = dir_ + "/day.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The callback holds a pointer to the fixture, so an index using it must not outlive the test;
  // the indexes here are locals of the test bodies. It also checks that whatever an index logs
  // comes at level 0.
  TIndex::LogFunc Logger() {
    return [this](int level, const std::string& text) {
      EXPECT_EQ(level, 0);
      logs_.push_back(text);
    };
  }
  // An empty `data` or `fields` stands for the fixture's default, so an empty path or layout
  // cannot be tested through this helper.
  kx::Error Open(TIndex& idx, int64_t limit, bool create, bool verify, const std::string& data = "",
                 std::vector<TIndexHeaderField> fields = {}) {
    if (fields.empty()) fields = StandardFields();
    return idx.Init(path_, data.empty() ? data_ : data, "string", Logger(), limit, create, verify,
                    fields);
  }
  // One repeated character per entry lets a test read the order of entries straight from the
  // file's bytes.
  static std::string Entry(char fill) { return std::string(kStandardEntryLength, fill); }
  // Reads with a separate TIndex that has only its path set and is never initialised, so the
  // result comes from the file and not from the memory of the writer under test.
  static TIndexHeader Stored(const std::string& path) {
    TIndex reader;
    reader.FilePath = path;
    EXPECT_TRUE(reader.HeaderRead().ok());
    return reader.Header;
  }
  bool Logged(std::string_view part) const {
    for (const auto& l : logs_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  std::string dir_, path_, data_;
  // Grows over all indexes opened in one test; tests that look for messages of one step clear it
  // first.
  std::vector<std::string> logs_;
};

TEST_F(IndexTest, NewIndexIsHeaderRegionOnly) {
  TIndex idx;
  ASSERT_TRUE(Open(idx, 100000, true, false).ok());
  EXPECT_TRUE(idx.IsReady);
  EXPECT_EQ(idx.EntryLength, 32);
  std::string file = ReadFile(path_);
  ASSERT_EQ(file.size(), kHeaderSize);
  auto bytes = idx.HeaderToBytes();
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(file.substr(0, bytes->size()), *bytes);
  // Behind the prefix and the JSON, the rest of the 1024 bytes must be zero.
  EXPECT_EQ(file.find_first_not_of('\0', bytes->size()), std::string::npos);
  EXPECT_EQ(idx.Header.DataType, "");  // "string" is not stored
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(logs_.empty());
}

TEST_F(IndexTest, BatchesAppendThenRewriteHeader) {
  TIndex idx;
  ASSERT_TRUE(Open(idx, 3, true, false).ok());
  idx.EntryBufferQueue(0, 0, Entry('a'));
  idx.EntryBufferQueue(1, 120, Entry('b'));
  EXPECT_EQ(ReadFile(path_).size(), kHeaderSize);  // nothing touches the disk between batches
  // The third entry reaches the limit of 3 and triggers the write from inside the queue call: 1024
  // + 3 * 32 = 1120 bytes.
  idx.EntryBufferQueue(2, 250, Entry('c'));
  std::string file = ReadFile(path_);
  ASSERT_EQ(file.size(), kHeaderSize + 3 * 32);
  EXPECT_EQ(file.substr(kHeaderSize), Entry('a') + Entry('b') + Entry('c'));
  TIndexHeader h = Stored(path_);
  EXPECT_EQ(h.OffsetLine, 2u);
  EXPECT_EQ(h.OffsetByte, 250u);

  // The fourth entry starts a new batch, so the file stays at three entries until the explicit
  // write. Had the first batch not been emptied after its write, its entries would be appended
  // twice.
  idx.EntryBufferQueue(3, 400, Entry('d'));
  EXPECT_EQ(ReadFile(path_).size(), kHeaderSize + 3 * 32);
  ASSERT_TRUE(idx.EntryBufferWrite(true).ok());
  EXPECT_EQ(ReadFile(path_).size(), kHeaderSize + 4 * 32);
  EXPECT_EQ(Stored(path_).OffsetLine, 3u);

  // A final flush with nothing buffered changes no byte.
  std::string before = ReadFile(path_);
  ASSERT_TRUE(idx.EntryBufferWrite(true).ok());
  EXPECT_EQ(ReadFile(path_), before);
}

// The order a power cut must find: the batch's entries, then what the owner makes durable
// (BeforeHeader, which sees the entries and the old header), then the header; a header counts as
// on disk (SyncedPositions) only once Sync flushed it. A failed BeforeHeader writes no header.
TEST_F(IndexTest, HeaderFollowsTheOwnersFlushAndCountsOnlyOnceSynced) {
  TIndex idx;
  // A limit of 100 is never reached here, so batches are written only by the explicit calls and
  // each run of the hook can be tied to one of them.
  ASSERT_TRUE(Open(idx, 100, true, false).ok());
  std::vector<std::string> seen;
  bool fail = false;
  idx.BeforeHeader = [&]() -> kx::Error {
    // The hook runs while the index lock is held, so it looks at the file through its own readers;
    // queueing to or writing through idx from here would lock the same mutex again.
    const std::string file = ReadFile(path_);
    seen.push_back(std::to_string((file.size() - kHeaderSize) / 32) + " entries, header at line " +
                   std::to_string(Stored(path_).OffsetLine));
    return fail ? kx::Err("sync failed") : kx::Error();
  };
  idx.EntryBufferQueue(0, 10, Entry('a'));
  idx.EntryBufferQueue(1, 20, Entry('b'));
  ASSERT_TRUE(idx.EntryBufferWrite(true).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"2 entries, header at line 0"}));
  EXPECT_EQ(Stored(path_).OffsetLine, 1u);
  EXPECT_EQ(idx.WrittenPositions().Byte, 20u);
  // The header has reached the file but has not been flushed, so the written position is 20 while
  // the synced one is still 0.
  EXPECT_EQ(idx.SyncedPositions().Byte, 0u);
  ASSERT_TRUE(idx.Sync().ok());
  EXPECT_EQ(idx.SyncedPositions().Line, 1u);
  EXPECT_EQ(idx.SyncedPositions().Byte, 20u);

  fail = true;
  idx.EntryBufferQueue(2, 30, Entry('c'));
  // The write reports success although the hook failed, because the entries are already in the
  // file. Keeping them buffered for another try would append them a second time.
  ASSERT_TRUE(idx.EntryBufferWrite(true).ok());
  EXPECT_EQ(ReadFile(path_).size(), kHeaderSize + 3 * 32);
  EXPECT_EQ(Stored(path_).OffsetByte, 20u);
  EXPECT_TRUE(Logged("header not written: sync failed"));
  // A sync after a skipped header has no newer header to count, so the synced position stays at 20
  // although the third entry is in the file.
  ASSERT_TRUE(idx.Sync().ok());
  EXPECT_EQ(idx.SyncedPositions().Byte, 20u);
  // The next batch's header counts the entries the failed one left.
  fail = false;
  // The stored line jumps from 1 to 3: this header covers both the entry left uncounted before and
  // the new one.
  idx.EntryBufferQueue(3, 40, Entry('d'));
  ASSERT_TRUE(idx.EntryBufferWrite(true).ok());
  EXPECT_EQ(Stored(path_).OffsetLine, 3u);
  ASSERT_TRUE(idx.Sync().ok());
  EXPECT_EQ(idx.SyncedPositions().Byte, 40u);
  // A header read from the file is the one on disk.
  TIndex again;
  // Opening an existing file takes its stored positions as synced, without a call to Sync.
  ASSERT_TRUE(Open(again, 100, true, false).ok());
  EXPECT_EQ(again.SyncedPositions().Line, 3u);
}

// A batch that cannot be written is tried again with every entry queued behind it: its failure
// is said once per cause, and again only after a write succeeded. The written positions move
// only with a header that reached the file.
TEST_F(IndexTest, RepeatedWriteFailureIsSaidOnceAndPositionsFollowTheFile) {
  TIndex idx;
  // With a limit of 1 each queued entry is a batch of its own, so every queue call below tries to
  // write.
  ASSERT_TRUE(Open(idx, 1, true, false).ok());
  idx.EntryBufferQueue(0, 100, Entry('a'));
  EXPECT_EQ(idx.WrittenPositions().Line, 0u);
  EXPECT_EQ(idx.WrittenPositions().Byte, 100u);
  // Kept so that the index can be put back after the directory has stood in its place.
  const std::string file = ReadFile(path_);
  auto failures = [&] {
    return std::count_if(logs_.begin(), logs_.end(), [](const std::string& l) {
      return l.find("kx_index.EntryBufferWrite:") != std::string::npos;
    });
  };
  // A directory in the file's place: every write fails the same way.
  auto break_file = [&] {
    std::filesystem::remove(path_);
    std::filesystem::create_directory(path_);
  };
  break_file();
  // Each of the three calls tries the growing buffer again and fails for the same cause, which
  // gives one message and leaves the positions at the last header that was written.
  for (uint64_t line = 1; line <= 3; ++line) idx.EntryBufferQueue(line, 100 + line, Entry('b'));
  EXPECT_EQ(failures(), 1);
  EXPECT_EQ(idx.WrittenPositions().Line, 0u);
  EXPECT_EQ(idx.WrittenPositions().Byte, 100u);

  std::filesystem::remove(path_);
  WriteFile(path_, file);
  // This write carries the three kept entries along with the new one, so the positions go straight
  // from 0 and 100 to 4 and 104.
  idx.EntryBufferQueue(4, 104, Entry('c'));
  EXPECT_EQ(failures(), 1);
  EXPECT_EQ(idx.WrittenPositions().Line, 4u);
  EXPECT_EQ(idx.WrittenPositions().Byte, 104u);
  break_file();
  // The success in between cleared the remembered cause, so the same failure is said once more,
  // and the second failing entry adds nothing: two messages in total.
  idx.EntryBufferQueue(5, 105, Entry('d'));
  idx.EntryBufferQueue(6, 106, Entry('d'));
  EXPECT_EQ(failures(), 2);
}

TEST_F(IndexTest, NotReadyAndMissing) {
  TIndex idx;
  // Init has not run yet, so the write is refused before any file is involved.
  kx::Error err = idx.EntryBufferWrite(true);
  EXPECT_EQ(err.text(), "kx_index.EntryBufferWrite::not ready");

  err = Open(idx, 10, false, false);
  EXPECT_EQ(err.text(), "kx_index.Init: Index does not exist: " + path_);
  EXPECT_FALSE(idx.IsReady);
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_TRUE(logs_.empty());  // only returned

  // Created by verify alone.
  ASSERT_TRUE(Open(idx, 10, false, true).ok());
  EXPECT_EQ(ReadFile(path_).size(), kHeaderSize);

  // The file vanishing after Init makes writes fail and keeps the batch for a retry.
  std::filesystem::remove(path_);
  // The limit of 10 is not reached, so this only buffers; the explicit write below makes the one
  // attempt and returns its error.
  idx.EntryBufferQueue(5, 50, Entry('x'));
  err = idx.EntryBufferWrite(true);
  EXPECT_NE(err.text().find("failed to open index"), std::string::npos) << err.text();
  EXPECT_FALSE(std::filesystem::exists(path_));  // append does not create
  // The failed batch stays in memory whole: one entry of 32 bytes.
  EXPECT_EQ(idx.EntryBuffer.size(), 32u);
}

TEST_F(IndexTest, ContinueWithoutVerifyKeepsStoredHeader) {
  {
    TIndex first;
    ASSERT_TRUE(Open(first, 10, true, false).ok());
    first.EntryBufferQueue(7, 900, Entry('a'));
    ASSERT_TRUE(first.EntryBufferWrite(true).ok());
  }
  TIndex again;
  // This layout and the data path passed with it contradict the stored header on purpose. Without
  // `verify` they are ignored, so the entry length stays 32 and does not become 5.
  std::vector<TIndexHeaderField> other = {{"x", 5}};
  ASSERT_TRUE(Open(again, 10, false, false, "/elsewhere.json", other).ok());
  EXPECT_EQ(again.Header.DataPath, data_);
  EXPECT_EQ(again.EntryLength, 32);
  // The positions resume from the stored header, so a caller can tell where to go on in the data
  // file.
  EXPECT_EQ(again.EntryBufferLineOffset, 7u);
  EXPECT_EQ(again.EntryBufferByteOffset, 900u);
  again.EntryBufferQueue(8, 1000, Entry('b'));
  ASSERT_TRUE(again.EntryBufferWrite(true).ok());
  EXPECT_EQ(ReadFile(path_).size(), kHeaderSize + 64);
  TIndexHeader h = Stored(path_);
  EXPECT_EQ(h.DataPath, data_);
  EXPECT_EQ(h.OffsetLine, 8u);
}

TEST_F(IndexTest, VerifyMismatchRecreates) {
  {
    TIndex first;
    ASSERT_TRUE(Open(first, 10, true, true).ok());
    first.EntryBufferQueue(7, 900, Entry('a'));
    ASSERT_TRUE(first.EntryBufferWrite(true).ok());
  }
  TIndex same;
  ASSERT_TRUE(Open(same, 10, true, true).ok());
  EXPECT_EQ(same.EntryBufferLineOffset, 7u);
  EXPECT_TRUE(logs_.empty());

  struct Case {
    const char* name;
    std::string data;
    std::vector<TIndexHeaderField> fields;
  };
  auto layout = StandardFields();
  // Widens only the first field from 2 to 3, enough to make the layouts differ.
  layout[0].KeyLength = 3;
  const Case cases[] = {
      {"other data path", dir_ + "/other.json", StandardFields()},
      {"other layout", data_, layout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back an index of the default data file with one entry in it. In the second round this
    // open itself replaces the index left by the first, which is why the logs are cleared only
    // afterwards.
    TIndex filled;
    ASSERT_TRUE(Open(filled, 10, true, true, data_).ok());
    filled.EntryBufferQueue(3, 30, Entry('z'));
    ASSERT_TRUE(filled.EntryBufferWrite(true).ok());
    logs_.clear();
    TIndex idx;
    ASSERT_TRUE(Open(idx, 10, true, true, c.data, c.fields).ok());
    EXPECT_TRUE(Logged("kx_index.Init: header mismatch, recreating:" + path_));
    // The entry queued above is gone with the old file; keeping it would leave entries of another
    // data file or layout behind the new header.
    EXPECT_EQ(ReadFile(path_).size(), kHeaderSize);
    EXPECT_EQ(idx.EntryBufferLineOffset, 0u);
    TIndexHeader h = Stored(path_);
    EXPECT_EQ(h.DataPath, c.data);
    EXPECT_EQ(h.OffsetLine, 0u);
    // The header read of the file it replaced counts nothing on disk.
    EXPECT_EQ(idx.SyncedPositions().Line, 0u);
    EXPECT_EQ(idx.SyncedPositions().Byte, 0u);
  }
}

TEST_F(IndexTest, WritesOnlyToTheGivenPath) {
  // A copied index names its original in its header; writing through it must not touch the
  // original.
  {
    TIndex first;
    ASSERT_TRUE(Open(first, 10, true, false).ok());
  }
  std::string copy = dir_ + "/copy.idx";
  std::filesystem::copy_file(path_, copy);
  TIndex idx;
  // `verify` must be false here: the copy's header names the original, so a verified open would
  // see a mismatch and make the copy anew. The limit of 1 makes the queue call below write at
  // once.
  ASSERT_TRUE(idx.Init(copy, data_, "string", Logger(), 1, false, false, StandardFields()).ok());
  EXPECT_EQ(idx.Header.FilePath, path_);  // the stored header stays in force
  idx.EntryBufferQueue(0, 0, Entry('q'));
  EXPECT_EQ(ReadFile(path_).size(), kHeaderSize);
  EXPECT_EQ(ReadFile(copy).size(), kHeaderSize + 32);
  EXPECT_EQ(Stored(copy).FilePath, path_);
}

TEST_F(IndexTest, DamagedFilesAreNeitherUsedNorReplaced) {
  // A valid prefix and JSON without the zero padding, used below both whole and one byte short.
  std::string header = *[] {
    TIndex h;
    h.Header.FilePath = "/p.idx";
    return h.HeaderToBytes();
  }();
  struct Case {
    const char* name;
    std::string bytes;
    const char* log;
  };
  // The prefixes are worked out by hand: 0x03fd is 1021, one more than the region can hold behind
  // its prefix, and 0x12 is 18, the exact length of the JSON that follows. The two cases that fail
  // in processing are also far shorter than 1024 bytes, so the JSON is parsed before the size of
  // the region is checked; "region cut short" parses well and fails only on that size.
  const Case cases[] = {
      {"empty", "", "failed to read header length"},
      {"shorter than the prefix", std::string("\x00\x00", 2), "failed to read header length"},
      {"prefix beyond the region", std::string("\xff\xff\xff\xff", 4) + std::string(2000, 'x'),
       "failed to read header: header length 4294967295 exceeds 1020"},
      {"prefix 1021", std::string("\x00\x00\x03\xfd", 4) + std::string(1200, ' '),
       "header length 1021 exceeds 1020"},
      {"shorter than its length", header.substr(0, header.size() - 1), "failed to read header:"},
      {"region cut short", header, "header region holds"},
      {"not JSON", std::string("\x00\x00\x00\x03", 4) + "{x}", "failed to process header"},
      {"wrong type", std::string("\x00\x00\x00\x12", 4) + R"({"OffsetLine":"1"})",
       "failed to process header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path_, c.bytes);
    logs_.clear();
    // Even with `create` and `verify` both set, a header that cannot be read does not count as a
    // mismatch, so it does not lead to the file being replaced.
    for (bool verify : {false, true}) {
      TIndex idx;
      EXPECT_FALSE(Open(idx, 10, true, verify).ok());
      EXPECT_FALSE(idx.IsReady);
    }
    EXPECT_TRUE(Logged(c.log)) << (logs_.empty() ? "" : logs_.front());
    EXPECT_TRUE(Logged("kx_index.Init: failed to read header: "));
    EXPECT_EQ(ReadFile(path_), c.bytes);
  }
}

// A FIFO or a link (to a device, or to an index) at the index path is refused at once, named,
// and left in place; reading a FIFO would wait for a writer, a device never end, and an index is
// never opened through a link.
TEST_F(IndexTest, NotARegularFileIsRefused) {
  ASSERT_EQ(mkfifo((dir_ + "/fifo.idx").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir_ + "/zero.idx");
  {
    // Open works on path_, so it is pointed at the link's target first; the loop below sets it
    // again for each case.
    path_ = dir_ + "/real.idx";
    TIndex real;
    ASSERT_TRUE(Open(real, 10, true, true).ok());
  }
  std::filesystem::create_symlink(dir_ + "/real.idx", dir_ + "/link.idx");
  // The bytes of the linked index, compared at the end to show that nothing was written or
  // recreated through the link.
  const std::string real = ReadFile(dir_ + "/real.idx");
  struct Case {
    const char* name;
    const char* why;
  };
  const Case cases[] = {
      {"fifo.idx", "not a regular file"},
      {"zero.idx", "too many levels of symbolic links"},
      {"link.idx", "too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    path_ = dir_ + "/" + c.name;
    TIndex idx;
    EXPECT_FALSE(Open(idx, 10, true, true).ok());
    EXPECT_FALSE(idx.IsReady);
    EXPECT_TRUE(Logged("kx_index.HeaderRead:" + path_ + ": failed to open index: open " + path_ + ": " + c.why));
    // symlink_status looks at the link itself. A call that follows links would find the regular
    // file behind link.idx and fail this check even when the link was left alone.
    EXPECT_FALSE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path_)));
  }
  EXPECT_EQ(ReadFile(dir_ + "/real.idx"), real);
}

TEST_F(IndexTest, HeaderTooLongIsRefusedBeforeCreating) {
  // Fits with positions 0, but not once the positions reach 20 digits each.
  TIndex probe;
  probe.Header.FilePath = path_;
  probe.Header.Fields = StandardFields();
  // The length of the JSON with an empty data path and both positions at 0, less the 4-byte
  // prefix.
  const size_t base = probe.HeaderToBytes()->size() - 4;
  // Brings the JSON to 1010 of the 1020 bytes allowed. Two positions growing from 1 to 20 digits
  // add 38, giving 1048, so Init has to refuse a header that would fit today but could not be
  // rewritten later.
  std::string data(kHeaderJSONMax - base - 10, 'd');
  TIndex idx;
  kx::Error err = Open(idx, 10, true, true, data);
  EXPECT_NE(err.text().find("header too long"), std::string::npos) << err.text();
  EXPECT_TRUE(Logged("kx_index.Init: failed to create file: " + path_));
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_FALSE(idx.IsReady);

  TIndex huge;
  huge.Header.DataPath = std::string(2000, 'x');
  EXPECT_FALSE(huge.HeaderToBytes().ok());
}

// An index of a whole data file appears at its path only complete, stamped with what it covers;
// until then the path keeps what it held, and a writer that ends without completing leaves
// nothing behind.
TEST_F(IndexTest, WholeIndexIsPlacedOnlyComplete) {
  // This is no valid index, yet InitWhole accepts it, since it neither checks nor touches what
  // stands at the final path.
  WriteFile(path_, "earlier index");
  const std::string tmp = dir_ + "/.day.idx.tmp";
  WriteFile(tmp, "left by a killed run");
  {
    TIndex idx;
    ASSERT_TRUE(idx.InitWhole(path_, data_, Logger(), 2, StandardFields()).ok());
    // With a limit of 2 the second entry writes a batch and the third waits for the explicit
    // write. All three are then in the temporary file, but without Complete they never reach
    // path_.
    idx.EntryBufferQueue(0, 0, Entry('a'));
    idx.EntryBufferQueue(1, 10, Entry('b'));
    idx.EntryBufferQueue(2, 20, Entry('c'));
    ASSERT_TRUE(idx.EntryBufferWrite(true).ok());
    EXPECT_EQ(ReadFile(path_), "earlier index");
    EXPECT_EQ(Stored(tmp).FilePath, path_);  // the header names the index's own path throughout
    EXPECT_FALSE(Stored(tmp).Complete);
  }
  // Leaving the block destroyed the index, and its destructor removed the temporary file.
  EXPECT_EQ(ReadFile(path_), "earlier index");
  EXPECT_FALSE(std::filesystem::exists(tmp));

  TIndex idx;
  ASSERT_TRUE(idx.InitWhole(path_, data_, Logger(), 2, StandardFields()).ok());
  // The third entry is still buffered when the loop ends, so Complete has to write it before it
  // stamps and renames.
  for (uint64_t i = 0; i < 3; ++i) idx.EntryBufferQueue(i, i * 10, Entry('a' + i));
  // Entries is left out because Complete counts it from the file; the stamp checked below says 3.
  // It is independent of Lines, as a data line need not yield an entry.
  ASSERT_TRUE(idx.Complete({.DataSize = 4321, .DataModTime = 1700000000123456789, .Lines = 5}).ok());
  EXPECT_FALSE(std::filesystem::exists(tmp));
  const std::string file = ReadFile(path_);
  ASSERT_EQ(file.size(), kHeaderSize + 3 * 32);
  EXPECT_EQ(file.substr(kHeaderSize), Entry('a') + Entry('b') + Entry('c'));
  // The length is at most 1020, so the low two bytes of the big-endian prefix hold all of it. The
  // casts to uint8_t keep a byte of 0x80 or more from turning negative where char is signed.
  const size_t len = static_cast<size_t>(static_cast<uint8_t>(file[2])) << 8 | static_cast<uint8_t>(file[3]);
  EXPECT_TRUE(file.substr(4, len).ends_with(
      R"("OffsetLine":2,"OffsetByte":20,"Complete":{"DataSize":4321,)"
      R"("DataModTime":1700000000123456789,"Lines":5,"Entries":3}})"))
      << file.substr(4, len);
  EXPECT_TRUE(logs_.empty());
}

TEST_F(IndexTest, WholeIndexNotPlacedOverADirectory) {
  // A file cannot be renamed over a directory, so every step of Complete up to the rename can
  // succeed and only the last one fails.
  std::filesystem::create_directories(path_ + "/in-the-way");
  TIndex idx;
  ASSERT_TRUE(idx.InitWhole(path_, data_, Logger(), 10, StandardFields()).ok());
  idx.EntryBufferQueue(0, 0, Entry('a'));
  kx::Error err = idx.Complete({});
  EXPECT_NE(err.text().find("rename " + dir_ + "/.day.idx.tmp " + path_), std::string::npos)
      << err.text();
  EXPECT_TRUE(std::filesystem::is_directory(path_ + "/in-the-way"));
  // A failed completion also cleans up: the temporary file is gone although the index object still
  // exists.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/.day.idx.tmp"));
}

// Only a complete index of the data file as it now is counts as done: whatever an interrupted
// run, another writer or a changed data file left is told apart, and nothing at the path holds
// the check (a FIFO is not waited on).
TEST_F(IndexTest, CheckComplete) {
  WriteFile(data_, "{}\n{}\n");
  struct stat data {};
  ASSERT_EQ(stat(data_.c_str(), &data), 0);
  // The stamp holds nanoseconds since 1970, so the seconds are scaled by 10^9 and the nanosecond
  // part is added.
  const int64_t mtime = data.st_mtim.tv_sec * 1000000000LL + data.st_mtim.tv_nsec;
  // Makes a completed index with whatever size and time the case asks for, so an outdated stamp
  // can be produced without changing the data file.
  auto whole = [&](uint64_t size, int64_t time, int entries) {
    TIndex idx;
    ASSERT_TRUE(idx.InitWhole(path_, data_, Logger(), 100, StandardFields()).ok());
    for (int i = 0; i < entries; ++i) idx.EntryBufferQueue(i, i * 3, Entry('e'));
    ASSERT_TRUE(idx.Complete({.DataSize = size, .DataModTime = time, .Lines = 2}).ok());
  };
  // Writes each entry as its own batch and ends without a stamp, which is the state an interrupted
  // run leaves; 0 entries gives the header region alone.
  auto growing = [&](int entries) {
    TIndex idx;
    ASSERT_TRUE(Open(idx, 1, true, false).ok());
    for (int i = 0; i < entries; ++i) idx.EntryBufferQueue(i, i * 3, Entry('e'));
  };
  const uint64_t size = static_cast<uint64_t>(data.st_size);
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string err;  // a part of the error; empty: complete
  };
  // Two of the expected numbers follow from the bytes: the first four random ones, 0x13 0x37 'r'
  // 'a', read as a big-endian length give 322400865, and a file cut to 1024 + 32 + 5 has 1061
  // bytes. A stamp one byte or one nanosecond below the real value stands for a data file that has
  // changed since.
  const Case cases[] = {
      {"complete", [&] { whole(size, mtime, 2); }, ""},
      {"complete without entries", [&] { whole(size, mtime, 0); }, ""},
      {"missing", [] {}, "no such file or directory"},
      {"random bytes", [&] { WriteFile(path_, std::string("\x13\x37random bytes", 14) + std::string(2000, 'r')); },
       "cannot be read: header length 322400865 exceeds 1020"},
      {"header only, as a killed run left it", [&] { growing(0); }, "is not complete"},
      {"whole batches of a killed run", [&] { growing(2); }, "is not complete"},
      {"data file grew", [&] { whole(size - 1, mtime, 2); }, "is of an earlier " + data_},
      {"data file rewritten", [&] { whole(size, mtime - 1, 2); }, "is of an earlier " + data_},
      {"entries cut off",
       [&] {
         whole(size, mtime, 2);
         std::filesystem::resize_file(path_, kHeaderSize + 32 + 5);
       },
       "holds 1061 bytes, not the 2 entries its header counts"},
      {"directory", [&] { std::filesystem::create_directories(path_); }, "not a regular file"},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(path_.c_str(), 0644), 0); }, "not a regular file"},
      {"another data file",
       [&] {
         // Size and time in the stamp match the real data file, so only the data path in the
         // header can cause the refusal.
         TIndex idx;
         ASSERT_TRUE(idx.InitWhole(path_, data_ + ".other", Logger(), 100, StandardFields()).ok());
         ASSERT_TRUE(idx.Complete({.DataSize = size, .DataModTime = mtime}).ok());
       },
       "is one of another data file or layout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases leave files, a directory or a FIFO at the path; removing them all lets each case start
    // from nothing, which is also the whole setup of "missing".
    std::filesystem::remove_all(path_);
    c.make();
    kx::Error err = IndexCheckComplete(path_, data_, StandardFields(), data);
    if (c.err.empty()) {
      // Comparing the text, and not just testing for success, makes a failure show the reason the
      // check gave.
      EXPECT_EQ(err.text(), "");
    } else {
      EXPECT_NE(err.text().find(c.err), std::string::npos) << err.text();
    }
  }
}

}  // namespace
}  // namespace kx_index
