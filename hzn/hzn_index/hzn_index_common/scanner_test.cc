#include "hzn/hzn_index/hzn_index_common/scanner.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/testing.h"

namespace hzn_index_common {
namespace {

namespace fs = std::filesystem;

class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "hzn_scanner.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Writes `data` to `name` and, compressed with the host's gzip, to `name`.gz.
  void WriteBoth(const std::string& name, const std::string& data) const {
    hzn_testing::WriteFile(Path(name), data);
    auto r = hzn_testing::Sh("gzip -c '" + Path(name) + "' > '" + Path(name) + ".gz'");
    ASSERT_EQ(r.status, 0) << r.err;
  }

  struct Scan {
    std::vector<std::string> lines;
    std::string err;
  };
  static Scan All(TDataScanner& s) {
    Scan out;
    while (s.Scan()) out.lines.emplace_back(s.Text());
    out.err = s.Err().text();
    return out;
  }
  static Scan Open(const std::string& path, bool gz) {
    auto r = gz ? GZScannerGen(path) : ScannerGen(path);
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (!r.ok()) return {};
    return All(**r);
  }

  std::string dir_;
};

TEST_F(ScannerTest, PlainAndCompressedReadTheSameLines) {
  const std::string data = "first\r\nsecond\n\nlast without end";
  WriteBoth("a.json", data);
  const std::vector<std::string> want = {"first", "second", "", "last without end"};
  for (bool gz : {false, true}) {
    SCOPED_TRACE(gz ? "gzip" : "plain");
    Scan s = Open(gz ? Path("a.json.gz") : Path("a.json"), gz);
    EXPECT_EQ(s.lines, want);
    EXPECT_EQ(s.err, "");
  }
}

// The lines a scan gives of `data`: every line as the whole-buffer splitting finds it, less those
// that with their line end do not fit into the limit; and, per skipped line, its index among the
// lines kept and its bytes as read.
struct Split {
  std::vector<std::string> lines;
  std::vector<std::pair<size_t, uint64_t>> skipped;
};
Split Expected(const std::string& data) {
  Split out;
  size_t at = 0;
  while (at < data.size()) {
    size_t nl = data.find('\n', at);
    const size_t end = nl == std::string::npos ? data.size() : nl;
    const size_t bytes = end - at + (nl == std::string::npos ? 0 : 1);
    if (end - at >= kx::kFileLineMax) {
      out.skipped.emplace_back(out.lines.size(), bytes);
    } else {
      std::string line = data.substr(at, end - at);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.lines.push_back(line);
    }
    at += bytes;
  }
  return out;
}

// Everything a scan in runs gives, the skipped lines placed by their run's position.
Split Batches(TDataScanner& s, int* runs = nullptr) {
  Split out;
  TLineBatch batch;
  while (s.ScanBatch(batch)) {
    if (runs != nullptr) ++*runs;
    EXPECT_FALSE(batch.Lines.empty() && batch.Long.empty());
    for (const TLongLine& l : batch.Long) out.skipped.emplace_back(out.lines.size() + l.Before, l.Bytes);
    out.lines.insert(out.lines.end(), batch.Lines.begin(), batch.Lines.end());
  }
  return out;
}

TEST_F(ScannerTest, LineLimit) {
  // 65,535 bytes and the LF fit; 65,536 and the LF are skipped, and only that line.
  const std::string fits(65535, 'a'), too_long(65536, 'b');
  WriteBoth("limit.json", "x\n" + fits + "\n" + too_long + "\nafter\n");
  for (bool gz : {false, true}) {
    SCOPED_TRACE(gz ? "gzip" : "plain");
    Scan s = Open(gz ? Path("limit.json.gz") : Path("limit.json"), gz);
    ASSERT_EQ(s.lines.size(), 3u);
    EXPECT_EQ(s.lines[1], fits);
    EXPECT_EQ(s.lines[2], "after");
    EXPECT_EQ(s.err, "");
  }
}

// A long line costs only itself wherever it lies and however long it is (a line of NUL bytes
// from a damaged disk among them): the lines after it are read, and the skipped line is placed
// and sized so that line and byte counts stay those of the file.
TEST_F(ScannerTest, LongLinesCostOnlyThemselves) {
  std::string head;
  for (int i = 0; i < 300; ++i) head += "{\"id\":\"" + std::to_string(i) + "\"}\n";
  std::string tail;
  for (int i = 0; i < 700; ++i) tail += "{\"after\":" + std::to_string(i) + "}\r\n";
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"10 MB line at line 301", head + std::string(10 << 20, 'x') + "\n" + tail},
      {"line of NUL bytes", head + std::string(3 << 20, '\0') + "\n" + tail},
      {"two long lines in a row", head + std::string(70000, 'y') + "\n" + std::string(300000, 'z') + "\r\n" + tail},
      {"long first line", std::string(500000, 'q') + "\n" + tail},
      {"long last line without end", head + std::string(400000, 'w')},
      {"only a long line", std::string(1 << 20, 'v') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBoth("long.json", c.data);
    const Split want = Expected(c.data);
    ASSERT_FALSE(want.skipped.empty());
    for (bool gz : {false, true}) {
      SCOPED_TRACE(gz ? "gzip" : "plain");
      const std::string path = gz ? Path("long.json.gz") : Path("long.json");
      Scan s = Open(path, gz);
      EXPECT_TRUE(s.lines == want.lines) << s.lines.size() << " lines, want " << want.lines.size();
      EXPECT_EQ(s.err, "");
      auto r = gz ? GZScannerGen(path) : ScannerGen(path);
      ASSERT_TRUE(r.ok());
      const Split got = Batches(**r);
      EXPECT_TRUE(got.lines == want.lines);
      EXPECT_EQ(got.skipped, want.skipped);
      EXPECT_EQ((*r)->Err().text(), "");
    }
  }
}

// Lines are read in runs of a fixed size; lines of every length, also the longest that fit, and
// CR LF ends fall across run boundaries and must come out as the whole-buffer splitting gives them.
TEST_F(ScannerTest, RunsSplitLikeTheWholeData) {
  std::string data;
  unsigned seed = 7;
  for (int i = 0; data.size() < (3u << 20); ++i) {
    seed = seed * 1103515245u + 12345u;
    const bool crlf = i % 5 == 0;
    const size_t len = i % 97 == 1 ? 65535 - crlf : (seed >> 8) % 3000;  // the longest that fit
    data += std::string(len, static_cast<char>('a' + i % 26));
    data += crlf ? "\r\n" : "\n";
  }
  struct Case {
    const char* name;
    std::string tail;
  };
  const Case cases[] = {
      {"last line without end", "last\r"},
      {"too long line late in the data", std::string(65536, 'z') + "\nstill read\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBoth("runs.json", data + c.tail);
    const Split want = Expected(data + c.tail);
    for (bool gz : {false, true}) {
      SCOPED_TRACE(gz ? "gzip" : "plain");
      const std::string path = gz ? Path("runs.json.gz") : Path("runs.json");
      Scan s = Open(path, gz);
      EXPECT_TRUE(s.lines == want.lines) << s.lines.size() << " lines, want " << want.lines.size();
      EXPECT_EQ(s.err, "");

      auto r = gz ? GZScannerGen(path) : ScannerGen(path);
      ASSERT_TRUE(r.ok());
      int runs = 0;
      const Split got = Batches(**r, &runs);
      EXPECT_GT(runs, 4);
      ASSERT_GT(want.lines.size(), 1000u);
      EXPECT_TRUE(got.lines == want.lines);
      EXPECT_EQ(got.skipped, want.skipped);
      EXPECT_EQ((*r)->Err().text(), "");
    }
  }
}

TEST_F(ScannerTest, OpenErrors) {
  hzn_testing::WriteFile(Path("empty.gz"), "");
  hzn_testing::WriteFile(Path("short.gz"), std::string("\x1f\x8b\x08\x00", 4));
  hzn_testing::WriteFile(Path("plain.gz"), "{\"rule\":{\"id\":\"5716\"}}\n");
  struct Case {
    const char* name;
    std::string path;
    std::string err;
  };
  const Case cases[] = {
      {"missing", Path("none.gz"), "open " + Path("none.gz") + ": no such file or directory"},
      {"empty", Path("empty.gz"), "EOF"},
      {"cut in the header", Path("short.gz"), "unexpected EOF"},
      {"not compressed", Path("plain.gz"), "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = GZScannerGen(c.path);
    EXPECT_EQ(r.error().text(), c.err);
  }
  EXPECT_EQ(ScannerGen(Path("none")).error().text(),
            "open " + Path("none") + ": no such file or directory");
}

// Only regular files are read: a FIFO without a writer, a directory or a device is refused at
// once, never waited on.
TEST_F(ScannerTest, OnlyRegularFiles) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  fs::create_directory(Path("dir"));
  fs::create_symlink("/dev/zero", Path("zero"));
  for (const std::string& path : {Path("fifo"), Path("dir"), Path("zero")}) {
    SCOPED_TRACE(path);
    for (bool gz : {false, true}) {
      auto r = gz ? GZScannerGen(path) : ScannerGen(path);
      EXPECT_EQ(r.error().text(), "open " + path + ": not a regular file");
    }
  }
  WriteBoth("st.json", "one\n");
  auto r = ScannerGen(Path("st.json"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Stat().st_size, 4);
}

TEST_F(ScannerTest, DamagedCompressedFiles) {
  std::string data;
  for (int i = 0; i < 20000; ++i) data += "{\"id\":\"" + std::to_string(i) + "\",\"rule\":{}}\n";
  WriteBoth("d.json", data);
  const std::string gz = hzn_testing::ReadFile(Path("d.json.gz"));

  // Cut in the middle: the lines inflated before the cut are read, the last one possibly partial.
  hzn_testing::WriteFile(Path("cut.gz"), gz.substr(0, gz.size() / 2));
  Scan cut = Open(Path("cut.gz"), true);
  EXPECT_GT(cut.lines.size(), 100u);
  EXPECT_LT(cut.lines.size(), 20000u);
  EXPECT_EQ(cut.lines.front(), "{\"id\":\"0\",\"rule\":{}}");
  EXPECT_EQ(cut.err, "unexpected EOF");

  // A wrong checksum in the trailer: every line is there, and the error tells.
  std::string bad = gz;
  bad[bad.size() - 8] ^= 0x55;
  hzn_testing::WriteFile(Path("crc.gz"), bad);
  Scan crc = Open(Path("crc.gz"), true);
  EXPECT_EQ(crc.lines.size(), 20000u);
  EXPECT_EQ(crc.err, "gzip: invalid checksum");

  // 4 KiB overwritten in the middle, with random bytes or with NUL bytes: the scan breaks off
  // and says so; a caller must never take what was read for the whole file.
  for (char fill : {'\0', 'r'}) {
    std::string over = gz;
    unsigned seed = 11;
    for (size_t i = over.size() / 2; i < over.size() / 2 + 4096; ++i) {
      seed = seed * 1103515245u + 12345u;
      over[i] = fill == 'r' ? static_cast<char>(seed >> 16) : '\0';
    }
    hzn_testing::WriteFile(Path("over.gz"), over);
    Scan s = Open(Path("over.gz"), true);
    EXPECT_LT(s.lines.size(), 20000u);
    EXPECT_NE(s.err, "");
  }

  // After a complete member, bytes that begin no member are passed over and counted, as gzip -d
  // passes over trailing garbage; a member that begins and breaks off is a cut file.
  struct Tail {
    const char* name;
    std::string bytes;
    std::string err;
    uint64_t trailing;
  };
  const Tail tails[] = {
      {"garbage", "garbage!!!", "", 10},
      {"one stray byte", "\n", "", 1},
      {"zero padding", std::string(600000, '\0'), "", 600000},
      {"half a magic", "\x1f", "unexpected EOF", 0},
      {"half a magic and more", "\x1fxy", "", 3},
      {"a member cut in its header", "\x1f\x8b\x08", "unexpected EOF", 0},
      {"a member cut after its header", gz.substr(0, 40), "unexpected EOF", 0},
  };
  for (const Tail& t : tails) {
    SCOPED_TRACE(t.name);
    hzn_testing::WriteFile(Path("tail.gz"), gz + t.bytes);
    auto r = GZScannerGen(Path("tail.gz"));
    ASSERT_TRUE(r.ok());
    Scan tail = All(**r);
    // A cut member may add the start of its own lines.
    if (t.err.empty()) {
      EXPECT_EQ(tail.lines.size(), 20000u);
    } else {
      EXPECT_GE(tail.lines.size(), 20000u);
    }
    EXPECT_EQ(tail.err, t.err);
    EXPECT_EQ((*r)->Trailing(), t.trailing);
  }
}

TEST_F(ScannerTest, MembersReadAsOneText) {
  WriteBoth("m1", "one\ntw");
  WriteBoth("m2", "o\nthree\n");
  hzn_testing::WriteFile(Path("m.gz"), hzn_testing::ReadFile(Path("m1.gz")) +
                                           hzn_testing::ReadFile(Path("m2.gz")));
  Scan s = Open(Path("m.gz"), true);
  EXPECT_EQ(s.lines, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(s.err, "");
}

TEST_F(ScannerTest, ClosingEarlyEndsTheReader) {
  // Far more than the reader keeps ready, so its task is blocked when the scanner closes.
  std::string data;
  for (int i = 0; i < 200000; ++i) data += "line " + std::to_string(i) + " of a long sample\n";
  WriteBoth("big.json", data);
  auto r = GZScannerGen(Path("big.json.gz"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE((*r)->Scan());
  EXPECT_EQ((*r)->Text(), "line 0 of a long sample");
  (*r)->Close();
  (*r)->Close();
}

}  // namespace
}  // namespace hzn_index_common
