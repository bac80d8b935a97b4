#include "kx_file/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "kx/scanner.h"
#include "tests/support/testing.h"

namespace kx_file {
namespace {

namespace fs = std::filesystem;
using hzn_testing::ReadFile;
using hzn_testing::WriteFile;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kx_file_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    SetBackup("", 0);
    fs::remove_all(dir_);
  }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  // Every entry of a directory, to see that a write left nothing behind.
  static std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string dir_;
};

TEST_F(FileTest, Exists) {
  WriteFile(P("file"), "x");
  fs::create_symlink(P("gone"), P("dangling"));
  struct Case {
    const char* name;
    std::string path;
    bool want;
  };
  const Case cases[] = {
      {"regular file", P("file"), true},
      {"directory", dir_, true},
      {"missing", P("missing"), false},
      {"below a regular file", P("file") + "/x", true},  // "not a directory" is not "missing"
      {"dangling link", P("dangling"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileExists(c.path), c.want);
  }
}

// The checked form answers only what the status query knows and names the path with the reason
// of any other failure.
TEST_F(FileTest, ExistsChecked) {
  WriteFile(P("file"), "x");
  fs::create_symlink(P("gone"), P("dangling"));
  fs::create_symlink(P("loop"), P("loop"));
  struct Case {
    const char* name;
    std::string path;
    std::string want;  // "true", "false" or the error
  };
  const Case cases[] = {
      {"regular file", P("file"), "true"},
      {"directory", dir_, "true"},
      {"missing", P("missing"), "false"},
      {"dangling link", P("dangling"), "false"},
      {"below a regular file", P("file") + "/x", "stat " + P("file") + "/x: not a directory"},
      {"link loop", P("loop"), "stat " + P("loop") + ": too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kx::Result<bool> r = FileExistsChecked(c.path);
    EXPECT_EQ(r.ok() ? (*r ? "true" : "false") : r.error().text(), c.want);
    EXPECT_TRUE(FileExists(c.path) == (c.want != "false"));
  }
}

TEST_F(FileTest, IsEmpty) {
  WriteFile(P("empty"), "");
  WriteFile(P("full"), "x");
  EXPECT_TRUE(FileIsEmpty(P("empty")));
  EXPECT_FALSE(FileIsEmpty(P("full")));
  EXPECT_FALSE(FileIsEmpty(P("missing")));
}

TEST_F(FileTest, ReadBytes) {
  const std::string binary("a\0b\r\n\xff", 6);
  WriteFile(P("bin"), binary);
  kx::Result<std::string> got = FileReadBytes(P("bin"));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, binary);

  kx::Result<std::string> kernel = FileReadString("/proc/self/status");  // reports size 0
  ASSERT_TRUE(kernel.ok()) << kernel.error().text();
  EXPECT_NE(kernel->find("Name:"), std::string::npos);

  EXPECT_EQ(FileReadBytes(P("missing")).error().text(), "open " + P("missing") + ": no such file or directory");
}

// A regular file over the bound is refused whole, and the refusal names the bound; one at the
// bound is read.
TEST_F(FileTest, ReadRegularBound) {
  WriteFile(P("six"), "123456");
  kx::Result<std::string> at = FileReadRegular(P("six"), nullptr, 6);
  ASSERT_TRUE(at.ok()) << at.error().text();
  EXPECT_EQ(*at, "123456");
  EXPECT_EQ(FileReadRegular(P("six"), nullptr, 5).error().text(),
            "read " + P("six") + ": larger than 5 bytes");
  // A kernel file reports size 0: the bound holds while the reads go.
  EXPECT_EQ(FileReadRegular("/proc/self/status", nullptr, 5).error().text(),
            "read /proc/self/status: larger than 5 bytes");
}

// A read that names no bound (or 0) refuses a file over the default one, whichever read it is;
// one that names a larger bound reads it. The files are sparse: refusing them reads nothing.
TEST_F(FileTest, DefaultReadBound) {
  const std::string over = P("over");
  WriteFile(over, "");
  fs::resize_file(over, kDefaultReadMax + 1);
  const std::string at = P("at");
  WriteFile(at, "");
  fs::resize_file(at, kDefaultReadMax);
  const std::string refused = "read " + over + ": larger than 67108864 bytes";
  struct Case {
    const char* name;
    std::function<kx::Error()> read;
  };
  const Case cases[] = {
      {"FileReadBytes", [&] { return FileReadBytes(over).error(); }},
      {"FileReadString", [&] { return FileReadString(over).error(); }},
      {"FileReadRegular", [&] { return FileReadRegular(over).error(); }},
      {"FileReadRegular, bound 0", [&] { return FileReadRegular(over, nullptr, 0).error(); }},
      {"FileReadStrings", [&] { return FileReadStrings(over).error(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read().text(), refused);
  }
  kx::Result<std::string> whole = FileReadBytes(at);
  ASSERT_TRUE(whole.ok()) << whole.error().text();
  EXPECT_EQ(whole->size(), kDefaultReadMax);
  whole = {};
  kx::Result<std::string> larger = FileReadBytes(over, kDefaultReadMax + 1);
  ASSERT_TRUE(larger.ok()) << larger.error().text();
  EXPECT_EQ(larger->size(), kDefaultReadMax + 1);
}

TEST_F(FileTest, ReadStringsBound) {
  WriteFile(P("lines"), "a\nb\nc\n");
  kx::Result<std::vector<std::string>> got = FileReadStrings(P("lines"), 6);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, (std::vector<std::string>{"a", "b", "c"}));
  got = FileReadStrings(P("lines"), 5);
  EXPECT_EQ(got.error().text(), "read " + P("lines") + ": larger than 5 bytes");
  EXPECT_TRUE(got->empty());
  // A kernel file reports size 0: the bound holds while the reads go.
  EXPECT_EQ(FileReadStrings("/proc/self/status", 5).error().text(),
            "read /proc/self/status: larger than 5 bytes");
}

TEST_F(FileTest, ReadStrings) {
  const std::string fits(65535, 'f');  // with its newline exactly the line limit
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> lines;
    std::string err;
  };
  const Case cases[] = {
      {"empty file", "", {}, ""},
      {"last line without newline", "a\nb", {"a", "b"}, ""},
      {"CRLF line ends", "a\r\nb\r\n", {"a", "b"}, ""},
      {"blank lines kept", "a\n\n\nb\n", {"a", "", "", "b"}, ""},
      {"line at the limit", fits + "\nz\n", {fits, "z"}, ""},
      {"70,000-byte line", "first\n" + std::string(70000, 'x') + "\nthird\n", {"first"},
       std::string(kx::kErrTooLong)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(P("lines"), c.content);
    kx::Result<std::vector<std::string>> got = FileReadStrings(P("lines"));
    EXPECT_EQ(*got, c.lines);
    EXPECT_EQ(got.error().text(), c.err);
  }
  EXPECT_EQ(FileReadStrings(P("missing")).error().text(),
            "open " + P("missing") + ": no such file or directory");
}

// What is not a regular file is refused at once by every whole-file read, and a write to a FIFO
// that nobody reads fails instead of waiting. An alarm breaks a wait that should not happen, so
// that a read that blocks shows as a wrong answer rather than a hung test.
TEST_F(FileTest, OnlyRegularFilesAreRead) {
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", P("zero"));
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGALRM, &quiet, &old), 0);
  for (const std::string& path : {P("fifo"), P("zero"), dir_}) {
    SCOPED_TRACE(path);
    const std::string refused = "open " + path + ": not a regular file";
    alarm(5);
    EXPECT_EQ(FileReadBytes(path).error().text(), refused);
    EXPECT_EQ(FileReadStrings(path).error().text(), refused);
    EXPECT_EQ(FileReadRegular(path, nullptr, 1 << 20).error().text(), refused);
    EXPECT_EQ(FileReadSealed(path, nullptr, 1 << 20).error().text(), refused);
    EXPECT_FALSE(FileIsEmpty(path));
    alarm(0);
  }
  alarm(5);
  EXPECT_EQ(FileWriteStringNoBackup("x", P("fifo"), false).text(),
            "open " + P("fifo") + ": no such device or address");
  alarm(0);
  sigaction(SIGALRM, &old, nullptr);
}

// A sealed copy holds the file as it was read, in several pieces, and no one can change it: what
// maps it reads the same bytes after the file itself was cut.
TEST_F(FileTest, SealedCopy) {
  std::string data(3 * (1 << 20) + 5, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  WriteFile(P("db"), data);
  struct stat st {};
  kx::Result<int> sealed = FileReadSealed(P("db"), &st, data.size());
  ASSERT_TRUE(sealed.ok()) << sealed.error().text();
  TFd fd(*sealed);
  EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
  EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);

  const std::string by_path = "/proc/self/fd/" + std::to_string(fd.get());
  EXPECT_EQ(ReadFile(by_path), data);
  void* map = mmap(nullptr, data.size(), PROT_READ, MAP_SHARED, fd.get(), 0);
  ASSERT_NE(map, MAP_FAILED);
  fs::resize_file(P("db"), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(map), data.size()), data);
  munmap(map, data.size());

  EXPECT_EQ(ftruncate(fd.get(), 0), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(pwrite(fd.get(), "x", 1, 0), -1);
  EXPECT_EQ(errno, EPERM);
  const int again = open(by_path.c_str(), O_RDWR | O_CLOEXEC);
  if (again >= 0) {
    EXPECT_EQ(write(again, "x", 1), -1);
    EXPECT_EQ(ftruncate(again, 0), -1);
    close(again);
  }
  EXPECT_EQ(ReadFile(by_path), data);

  // The bound as for every read.
  WriteFile(P("six"), "123456");
  EXPECT_EQ(FileReadSealed(P("six"), nullptr, 5).error().text(), "read " + P("six") + ": larger than 5 bytes");
  EXPECT_EQ(FileReadSealed("/proc/self/status", nullptr, 5).error().text(),
            "read /proc/self/status: larger than 5 bytes");
  EXPECT_EQ(FileReadSealed(P("missing")).error().text(), "open " + P("missing") + ": no such file or directory");
}

TEST_F(FileTest, WritesExactBytes) {
  ASSERT_EQ(FileWriteStrings({"a\n", "b\n"}, P("two")), kx::Error());
  EXPECT_EQ(ReadFile(P("two")), "a\nb\n");
  ASSERT_EQ(_file_write_strings({"a", "b"}, P("joined"), false, true, false), kx::Error());
  EXPECT_EQ(ReadFile(P("joined")), "a\nb");
  ASSERT_EQ(FileWriteString("", P("empty"), true), kx::Error());
  EXPECT_TRUE(FileIsEmpty(P("empty")));
  // Replacing a long file with a short one leaves nothing of the old tail.
  WriteFile(P("shrink"), std::string(10000, 'o'));
  ASSERT_EQ(FileWriteStringNoBackup("new\n", P("shrink"), false), kx::Error());
  EXPECT_EQ(ReadFile(P("shrink")), "new\n");
  // No temporary file and, with backups off, no backup is left beside them.
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"empty", "joined", "shrink", "two"}));
}

TEST_F(FileTest, ModesOfNewAndExistingFiles) {
  mode_t mask = umask(022);
  struct Case {
    const char* name;
    mode_t before;  // 0: the file does not exist
    mode_t asked;
    mode_t after;
  };
  const Case cases[] = {
      {"new file gets the mode", 0, 0600, 0600},
      {"new file gets the mode, not less the mask", 0, 0664, 0664},
      {"existing 0644 keeps it", 0644, 0600, 0644},
      {"existing 0600 keeps it", 0600, 0644, 0600},
      {"set-group-id kept", 02750, 0644, 02750},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = P("mode");
    fs::remove(path);
    if (c.before) {
      WriteFile(path, "old");
      ASSERT_EQ(chmod(path.c_str(), c.before), 0);
    }
    ASSERT_EQ(FileWriteBytes(path, "new", c.asked), kx::Error());
    EXPECT_EQ(Mode(path), c.after);
    EXPECT_EQ(ReadFile(path), "new");
  }
  ASSERT_EQ(FileWriteString("text", P("plain"), false), kx::Error());
  EXPECT_EQ(Mode(P("plain")), 0644u);
  umask(mask);
}

// Every file and directory this package makes has the mode its caller names, whatever the
// file-creation mask: 000 (a careless init script) would otherwise leave them open to everyone,
// 077 narrower than asked.
TEST_F(FileTest, ModesWhateverTheMask) {
  struct Maker {
    const char* name;
    mode_t mode;
    std::function<kx::Error(const std::string&)> make;
  };
  auto open_with = [](int flags, mode_t mode) {
    return [flags, mode](const std::string& path) -> kx::Error {
      kx::Result<int> fd = FileOpen(path, flags, mode);
      if (!fd.ok()) return fd.error();
      ::close(*fd);
      return {};
    };
  };
  const Maker makers[] = {
      {"FileWriteBytes", 0640, [](const std::string& p) { return FileWriteBytes(p, "x", 0640); }},
      {"FileWriteNew", 0600, [](const std::string& p) { return FileWriteNew(p, "x", 0600); }},
      {"FileWriteString", kTextFileMode, [](const std::string& p) { return FileWriteString("x", p, false); }},
      {"FileOpen O_CREAT", 0600, open_with(O_WRONLY | O_CREAT | O_APPEND, 0600)},
      {"FileOpen O_CREAT|O_TRUNC", 0640, open_with(O_WRONLY | O_CREAT | O_TRUNC, 0640)},
      {"FileOpen O_CREAT|O_EXCL", 0604, open_with(O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0604)},
      {"MkdirAll", 0750, [](const std::string& p) { return MkdirAll(p + "/a/b", 0750); }},
  };
  for (mode_t mask : {0000, 0077, 0022}) {
    for (const Maker& m : makers) {
      SCOPED_TRACE(fmt::format("{} under umask {:03o}", m.name, mask));
      const std::string path = P("made");
      fs::remove_all(path);
      const mode_t before = umask(mask);
      const kx::Error err = m.make(path);
      umask(before);
      ASSERT_EQ(err, kx::Error());
      EXPECT_EQ(Mode(path), m.mode);
      if (std::string(m.name) == "MkdirAll") {
        EXPECT_EQ(Mode(path + "/a"), m.mode);
        EXPECT_EQ(Mode(path + "/a/b"), m.mode);
      }
    }
  }
  // An existing file opened for writing keeps its own mode.
  WriteFile(P("kept"), "old");
  ASSERT_EQ(chmod(P("kept").c_str(), 0644), 0);
  kx::Result<int> fd = FileOpen(P("kept"), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  ::close(*fd);
  EXPECT_EQ(Mode(P("kept")), 0644u);
  EXPECT_EQ(ReadFile(P("kept")), "old");
  // O_TRUNC still empties an existing file.
  fd = FileOpen(P("kept"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  ::close(*fd);
  EXPECT_EQ(ReadFile(P("kept")), "");
}

TEST_F(FileTest, FoldersWritableByOthersMended) {
  struct Case {
    const char* name;
    mode_t before;  // 0: missing
    mode_t after;
    std::string said;  // after the directory's path
  };
  const Case cases[] = {
      {"sound", 0755, 0755, ""},
      {"owner's alone", 0700, 0700, ""},
      {"missing", 0, 0, ""},
      {"writable by group", 0775, 0755, " was writable by group or others (mode 0775), made 0755"},
      {"writable by others", 0757, 0755, " was writable by group or others (mode 0757), made 0755"},
      {"open to all", 0777, 0755, " was writable by group or others (mode 0777), made 0755"},
      {"sticky, open to all", 01777, 01755, " was writable by group or others (mode 1777), made 1755"},
      {"set-group-id kept", 02770, 02750, " was writable by group or others (mode 2770), made 2750"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = P("dir");
    fs::remove_all(dir);
    if (c.before) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(dir.c_str(), c.before), 0);
    }
    const kx::Error check = DirCheck(dir);
    EXPECT_EQ(check.text(), c.said.empty() ? "" : dir + " is writable by group or others");
    kx::Result<std::string> mended = DirMend(dir);
    ASSERT_TRUE(mended.ok()) << mended.error().text();
    EXPECT_EQ(*mended, c.said.empty() ? "" : dir + c.said);
    if (c.before) {
      EXPECT_EQ(Mode(dir), c.after);
    }
    EXPECT_EQ(DirCheck(dir), kx::Error());
  }
}

TEST_F(FileTest, NarrowModeNeverWidensNorFollows) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    bool changed;
    mode_t after;     // of the file at the path (or the link's target)
    std::string err;  // after the path
  };
  const std::string target = P("target");
  auto file = [](mode_t mode) {
    return [mode](const std::string& p) {
      WriteFile(p, "x");
      ASSERT_EQ(chmod(p.c_str(), mode), 0);
    };
  };
  const Case cases[] = {
      {"wider", file(0644), true, 0600, ""},
      {"group-writable", file(0664), true, 0600, ""},
      {"as narrow", file(0600), false, 0600, ""},
      {"narrower kept", file(0400), false, 0400, ""},
      {"link", [&](const std::string& p) { fs::create_symlink(target, p); }, false, 0644,
       ": too many levels of symbolic links"},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, false, 0644,
       ": not a regular file"},
      {"missing", [](const std::string&) {}, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = P("narrow");
    fs::remove(path);
    WriteFile(target, "t");
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    ASSERT_NO_FATAL_FAILURE(c.plant(path));
    kx::Result<bool> narrowed = FileNarrowMode(path, 0600);
    if (!c.err.empty()) {
      ASSERT_FALSE(narrowed.ok());
      EXPECT_EQ(narrowed.error().text(), "open " + path + c.err);
      EXPECT_EQ(Mode(target), 0644u);
      continue;
    }
    ASSERT_TRUE(narrowed.ok()) << narrowed.error().text();
    EXPECT_EQ(*narrowed, c.changed);
    if (c.after) {
      EXPECT_EQ(Mode(path), c.after);
    }
  }
}

TEST_F(FileTest, ForeignEntriesCleared) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    std::string said;  // empty: the entry stays
    bool root = false;
  };
  const std::string target = P("target");
  const Case cases[] = {
      {"missing", [](const std::string&) {}, ""},
      {"own file", [](const std::string& p) { WriteFile(p, "mine"); }, ""},
      {"link", [&](const std::string& p) { fs::create_symlink(target, p); }, "a symbolic link"},
      {"dangling link", [&](const std::string& p) { fs::create_symlink(P("nowhere"), p); }, "a symbolic link"},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "a FIFO"},
      {"second name", [&](const std::string& p) { fs::create_hard_link(target, p); }, "a file with 2 names"},
      {"another user's file",
       [](const std::string& p) {
         WriteFile(p, "his");
         ASSERT_EQ(chown(p.c_str(), 4321, 4321), 0);
       },
       "a file of uid 4321", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root && geteuid() != 0) continue;  // changing a file's owner needs root
    const std::string path = P("entry");
    fs::remove(path);
    WriteFile(target, "kept");
    ASSERT_NO_FATAL_FAILURE(c.plant(path));
    const bool was = fs::exists(fs::symlink_status(path));
    kx::Result<std::string> cleared = FileClearForeign(path);
    ASSERT_TRUE(cleared.ok()) << cleared.error().text();
    EXPECT_EQ(*cleared, c.said);
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), was && c.said.empty());
    EXPECT_EQ(ReadFile(target), "kept");
    EXPECT_FALSE(fs::exists(P("nowhere")));
  }
  fs::create_directory(P("dir"));
  kx::Result<std::string> dir = FileClearForeign(P("dir"));
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().text(), "open " + P("dir") + ": is a directory");
  EXPECT_TRUE(fs::is_directory(P("dir")));
}

TEST_F(FileTest, OwnerKept) {
  if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  WriteFile(P("owned"), "old", 0640);
  ASSERT_EQ(chown(P("owned").c_str(), 4321, 8765), 0);
  ASSERT_EQ(FileWriteString("new", P("owned"), false), kx::Error());
  struct stat st {};
  ASSERT_EQ(stat(P("owned").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFile(P("owned")), "new");
}

// The ACL that lets another account read a settings file, and any other extended attribute, stay
// on the file that the write puts in its place; an ACL inherited from the directory does not come
// onto a file that had none.
TEST_F(FileTest, ACLAndExtendedAttributesKept) {
  if (geteuid() != 0) GTEST_SKIP() << "trusted attributes need root";
  auto acl = [](const std::string& path) { return hzn_testing::Sh("getfacl -cp " + path).out; };
  WriteFile(P("config"), "old", 0640);
  ASSERT_EQ(hzn_testing::Sh("setfacl -m u:nobody:r " + P("config")).status, 0);
  ASSERT_EQ(setxattr(P("config").c_str(), "user.note", "kept", 4, 0), 0);
  ASSERT_EQ(setxattr(P("config").c_str(), "trusted.note", "", 0, 0), 0);
  const std::string before = acl(P("config"));
  ASSERT_NE(before.find("user:nobody:r--"), std::string::npos) << before;

  ASSERT_EQ(FileWriteString("new", P("config"), false), kx::Error());
  EXPECT_EQ(ReadFile(P("config")), "new");
  EXPECT_EQ(acl(P("config")), before);
  EXPECT_EQ(Mode(P("config")), 0640u);
  char value[16] = {};
  EXPECT_EQ(getxattr(P("config").c_str(), "user.note", value, sizeof value), 4);
  EXPECT_EQ(std::string(value), "kept");
  EXPECT_EQ(getxattr(P("config").c_str(), "trusted.note", value, sizeof value), 0);

  WriteFile(P("plain"), "old", 0600);
  ASSERT_EQ(hzn_testing::Sh("setfacl -d -m u:nobody:rw " + dir_).status, 0);
  ASSERT_EQ(FileWriteString("new", P("plain"), false), kx::Error());
  EXPECT_EQ(acl(P("plain")), "user::rw-\ngroup::---\nother::---\n\n");
  EXPECT_EQ(Mode(P("plain")), 0600u);
}

TEST_F(FileTest, LinksAndSpecialFiles) {
  // A symbolic link stays a link; the file it leads to gets the content.
  fs::create_directory(P("real"));
  WriteFile(P("real/target"), "old");
  fs::create_symlink(P("real/target"), P("link"));
  ASSERT_EQ(FileWriteString("new", P("link"), false), kx::Error());
  EXPECT_TRUE(fs::is_symlink(P("link")));
  EXPECT_EQ(ReadFile(P("real/target")), "new");
  EXPECT_EQ(Entries(P("real")), std::vector<std::string>{"target"});

  // Both names of a hard-linked file see the new content.
  WriteFile(P("one"), "old");
  fs::create_hard_link(P("one"), P("two"));
  ASSERT_EQ(FileWriteString("new", P("two"), false), kx::Error());
  EXPECT_EQ(ReadFile(P("one")), "new");

  // A device is written, not replaced.
  ASSERT_EQ(FileWriteStringNoBackup("x", "/dev/null", false), kx::Error());
  EXPECT_TRUE(fs::is_character_file("/dev/null"));

  EXPECT_EQ(FileWriteString("x", P("no/such/dir"), false).text(),
            "open " + P("no/such/dir") + ": no such file or directory");
  EXPECT_EQ(FileWriteString("x", P("one/below"), false).text(),
            "open " + P("one/below") + ": not a directory");
}

// Whatever entry stands at the path, a new regular file with the data and mode takes its place;
// nothing is written through a link or into a FIFO, and nothing is left beside it.
TEST_F(FileTest, WriteNewReplacesEveryEntry) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;  // puts the entry at the path; null: none
  };
  const Case cases[] = {
      {"missing", nullptr},
      {"regular file", [](const std::string& p) { WriteFile(p, "old", 0644); }},
      {"hard link", [this](const std::string& p) { fs::create_hard_link(P("target"), p); }},
      {"link to a file", [this](const std::string& p) { fs::create_symlink(P("target"), p); }},
      {"dangling link", [this](const std::string& p) { fs::create_symlink(P("gone"), p); }},
      {"link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = P("new.fw");
    // Each case from the same start, whatever a failing one before it left.
    fs::remove(path);
    fs::remove(P("gone"));
    WriteFile(P("target"), "keep");
    if (c.make) c.make(path);
    // A reader on a FIFO at the path, so that a write through it cannot hold the case at the open
    // for good, and shows as what it wrote.
    struct stat made {};
    const bool is_fifo = lstat(path.c_str(), &made) == 0 && S_ISFIFO(made.st_mode);
    TFd fifo(is_fifo ? open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1);
    ASSERT_EQ(is_fifo, fifo.get() >= 0);
    ASSERT_EQ(FileWriteNew(path, "rows\n", 0600), kx::Error());
    if (fifo.get() >= 0) {
      char buf[16];
      EXPECT_LE(read(fifo.get(), buf, sizeof buf), 0) << "written into the FIFO";
    }
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(path), "rows\n");
    EXPECT_EQ(ReadFile(P("target")), "keep");
    EXPECT_FALSE(fs::exists(P("gone")));
    EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"new.fw", "target"}));
  }
}

TEST_F(FileTest, WriteNewRefusals) {
  fs::create_directory(P("dir"));
  WriteFile(P("dir/inside"), "x");
  WriteFile(P("file"), "x");
  struct Case {
    const char* name;
    std::string path;
    std::string err;
  };
  const Case cases[] = {
      {"a directory", P("dir"), "open " + P("dir") + ": is a directory"},
      {"no such directory", P("no/such"), "open " + P("no/such") + ": no such file or directory"},
      {"below a file", P("file/below"), "open " + P("file/below") + ": not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileWriteNew(c.path, "x", 0600).text(), c.err);
  }
  EXPECT_EQ(Entries(P("dir")), std::vector<std::string>{"inside"});
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"dir", "file"}));
}

// FileOpen opens regular files only, with the caller's flags, and never waits on what it refuses.
TEST_F(FileTest, OpenTakesRegularFilesOnly) {
  WriteFile(P("file"), "old\n");
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", P("null"));
  fs::create_symlink(P("file"), P("link"));
  fs::create_directory(P("dir"));
  struct Case {
    const char* name;
    std::string path;
    int flags;
    std::string err;  // empty: opens
  };
  const Case cases[] = {
      {"append", P("file"), O_WRONLY | O_APPEND, ""},
      {"create", P("new"), O_WRONLY | O_CREAT | O_EXCL, ""},
      {"read", P("file"), O_RDONLY, ""},
      {"through a link", P("link"), O_WRONLY | O_APPEND, ""},
      {"link refused on request", P("link"), O_WRONLY | O_NOFOLLOW,
       "open " + P("link") + ": too many levels of symbolic links"},
      {"FIFO without a reader", P("fifo"), O_WRONLY | O_APPEND | O_CREAT,
       "open " + P("fifo") + ": not a regular file"},
      {"FIFO read", P("fifo"), O_RDONLY, "open " + P("fifo") + ": not a regular file"},
      {"device", P("null"), O_WRONLY | O_APPEND, "open " + P("null") + ": not a regular file"},
      {"directory read", P("dir"), O_RDONLY, "open " + P("dir") + ": not a regular file"},
      {"directory written", P("dir"), O_WRONLY, "open " + P("dir") + ": is a directory"},
      {"exclusive over a file", P("file"), O_WRONLY | O_CREAT | O_EXCL,
       "open " + P("file") + ": file exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kx::Result<int> fd = FileOpen(c.path, c.flags, 0600);
    if (!c.err.empty()) {
      EXPECT_EQ(fd.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(fd.ok()) << fd.error().text();
    TFd owned(*fd);
    EXPECT_EQ(fcntl(owned.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(fcntl(owned.get(), F_GETFL) & O_NONBLOCK, 0);
  }
  EXPECT_EQ(Mode(P("new")), 0600u);

  kx::Result<int> dir = DirOpen(dir_);
  ASSERT_TRUE(dir.ok()) << dir.error().text();
  TFd owned(*dir);
  EXPECT_EQ(DirOpen(P("file")).error().text(), "open " + P("file") + ": not a directory");
  EXPECT_EQ(DirOpen(P("missing")).error().text(), "open " + P("missing") + ": no such file or directory");
}

// Each open of the lock file is its own holder, as each run of a program is.
TEST_F(FileTest, LockKeepsHoldersApart) {
  using namespace std::chrono_literals;
  auto open_lock = [&] {
    kx::Result<int> fd = FileOpen(P("run.lock"), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    EXPECT_TRUE(fd.ok()) << fd.error().text();
    return *fd;
  };
  TFd first(open_lock()), second(open_lock());
  int waits = 0;
  auto waiting = [&] { ++waits; };
  kx::Result<bool> taken = FileLock(first.get(), P("run.lock"), 0ms, waiting);
  ASSERT_TRUE(taken.ok()) << taken.error().text();
  EXPECT_TRUE(*taken);
  EXPECT_EQ(waits, 0);

  // Held: one try, then a wait that runs out.
  EXPECT_FALSE(*FileLock(second.get(), P("run.lock"), 0ms));
  const auto start = std::chrono::steady_clock::now();
  taken = FileLock(second.get(), P("run.lock"), 150ms, waiting);
  EXPECT_TRUE(taken.ok()) << taken.error().text();
  EXPECT_FALSE(*taken);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(waits, 1);

  // The holder lets go during the wait: the waiter takes it then, not at the end of its bound.
  std::thread holder([&] {
    std::this_thread::sleep_for(100ms);
    (void)first.close();
  });
  taken = FileLock(second.get(), P("run.lock"), 60s, waiting);
  holder.join();
  EXPECT_TRUE(taken.ok()) << taken.error().text();
  EXPECT_TRUE(*taken);
  EXPECT_EQ(waits, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  // A wait watching a descriptor ends once it is readable, long before its bound, and leaves
  // what is there to read unread.
  TFd third(open_lock());
  int cancel[2];
  ASSERT_EQ(::pipe(cancel), 0);
  TFd cancel_read(cancel[0]), cancel_write(cancel[1]);
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::write(cancel_write.get(), "x", 1), 1);
  });
  const auto cancel_start = std::chrono::steady_clock::now();
  taken = FileLock(third.get(), P("run.lock"), 60s, waiting, cancel_read.get());
  canceller.join();
  EXPECT_TRUE(taken.ok()) << taken.error().text();
  EXPECT_FALSE(*taken);
  EXPECT_LT(std::chrono::steady_clock::now() - cancel_start, 30s);
  EXPECT_EQ(waits, 3);
  char byte = 0;
  EXPECT_EQ(::read(cancel_read.get(), &byte, 1), 1);
  // Nothing to read: the wait runs to its bound.
  EXPECT_FALSE(*FileLock(third.get(), P("run.lock"), 50ms, {}, cancel_read.get()));

  // A directory locks as well; a descriptor that is not open is an error, not a held lock.
  kx::Result<int> dir = DirOpen(dir_);
  ASSERT_TRUE(dir.ok());
  TFd dir_fd(*dir);
  EXPECT_TRUE(*FileLock(dir_fd.get(), dir_, 0ms));
  EXPECT_EQ(FileLock(-1, P("run.lock"), 1s).error().text(),
            "lock " + P("run.lock") + ": bad file descriptor");
}

TEST_F(FileTest, BackupsOffByDefault) {
  WriteFile(P("cfg"), "old");
  kx::Result<std::string> made = FileBackupCreate(P("cfg"));
  EXPECT_TRUE(made.ok());
  EXPECT_EQ(*made, "");
  ASSERT_EQ(FileWriteString("new", P("cfg"), false), kx::Error());
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"cfg"});
}

TEST_F(FileTest, BackupsWhenSet) {
  std::string root = P("bak");
  SetBackup(root, 2);
  std::string file = P("data/cfg");
  WriteFile(file, "first");
  kx::Result<std::string> made = FileBackupCreate(file);
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_TRUE(std::regex_match(*made, std::regex(std::regex_replace(root + file, std::regex("[.]"), "\\.") +
                                                 "/cfg\\.[0-9]{14}")))
      << *made;
  EXPECT_EQ(ReadFile(*made), "first");
  EXPECT_EQ(Mode(root + file), 0700u);
  EXPECT_EQ(FileBackupCreate(P("missing")).error().text(), "File " + P("missing") + " does not exist");

  // Only the newest keep-count entries stay.
  std::string dir = root + file;
  for (const char* stamp : {"cfg.20200101000000", "cfg.20210101000000", "cfg.20220101000000"})
    WriteFile(dir + "/" + stamp, stamp);
  _file_backup_cleanup(dir);
  std::vector<std::string> left = Entries(dir);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], "cfg.20220101000000");

  // A revert finds the backups where they were made and puts the newest back.
  ASSERT_EQ(FileWriteString("second", file, false), kx::Error());
  EXPECT_EQ(ReadFile(file), "second");
  kx::Result<std::vector<std::string>> backups = FileBackupsGet(file);
  ASSERT_TRUE(backups.ok()) << backups.error().text();
  ASSERT_EQ(backups->size(), 2u);
  EXPECT_EQ(ReadFile(backups->back()), "first");
  ASSERT_EQ(FileRevert(file), kx::Error());
  EXPECT_EQ(ReadFile(file), "first");
  EXPECT_EQ(FileRevert(P("missing")).text(), "File " + P("missing") + " does not have any backups");
}

}  // namespace
}  // namespace kx_file
