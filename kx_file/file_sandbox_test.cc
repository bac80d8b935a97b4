// Writes that fail half-way, on mounts made for the test inside the sandbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "kx_file/file.h"
#include "tests/support/testing.h"

namespace kx_file {
namespace {

namespace fs = std::filesystem;
using hzn_testing::ReadFile;
using hzn_testing::WriteFile;

// Runs whole-file writes against a 256 KiB tmpfs mounted afresh for each test, so that running out
// of space or losing write access is real rather than simulated. Backup() plants a file in the
// fixed backup tree, which lies outside the mount, and Fill() then uses up the space. What the
// target holds after the failed write tells whether it was left alone, overwritten or reverted.
class Mounted : public ::testing::Test {
 protected:
  void SetUp() override {
    hzn_testing::RequireSandbox();
    fs::create_directories(kDir);
    ASSERT_EQ(hzn_testing::Sh("mount -t tmpfs -o size=256k kx-file-test " + std::string(kDir)).status, 0);
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp stopped early, so without this check the removal of
    // /var/vsr below would also run outside the sandbox.
    if (!hzn_testing::InSandbox()) return;
    (void)hzn_testing::Sh("umount " + std::string(kDir));
    fs::remove_all("/var/vsr");
  }
  // Fills the mount but for 64 KiB: too little for the writes below, enough for a revert to work,
  // were one tried.
  static void Fill() {
    // dd has no count and ends only when the mount is full, so its failure is expected and its
    // status dropped. Cutting 64 KiB off the filler then frees that much again.
    std::string filler = std::string(kDir) + "/filler";
    (void)hzn_testing::Sh("dd if=/dev/zero of=" + filler + " bs=4k 2>/dev/null");
    ASSERT_EQ(hzn_testing::Sh("truncate -s -64K " + filler).status, 0);
  }
  // A backup where a revert would look for it.
  static void Backup(const std::string& path, const std::string& content) {
    // For /tmp/kx-file-mnt/keep this gives /var/vsr/rbc/tmp/kx-file-mnt/keep/keep.20200101000000:
    // the file's whole path becomes a directory that holds its stamped copies.
    WriteFile("/var/vsr/rbc" + path + "/" + fs::path(path).filename().string() + ".20200101000000",
              content);
  }
  static std::vector<std::string> Entries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(kDir)) names.push_back(e.path().filename());
    // Directory iteration has no fixed order, so the names are sorted to compare with a literal
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }

  static constexpr const char* kDir = "/tmp/kx-file-mnt";
};

TEST_F(Mounted, FullDiskKeepsTheOldContent) {
  const std::string path = std::string(kDir) + "/keep";
  ASSERT_EQ(FileWriteString("old content\n", path, false), kx::Error());
  Backup(path, "older backup\n");  // must not be put back: the file was never touched
  Fill();
  // 300,000 bytes exceed even the whole mount (262,144 bytes), so the write cannot succeed however
  // much the filler leaves.
  const std::string big(300000, 'n');
  struct Case {
    const char* name;
    std::function<kx::Error()> write;
  };
  const Case cases[] = {
      {"FileWriteString", [&] { return FileWriteString(big, path, false); }},
      {"FileWriteStrings", [&] { return FileWriteStrings({big, "\n"}, path); }},
      {"FileWriteBytes", [&] { return FileWriteBytes(path, big, 0600); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.write().text(), "write " + path + ": no space left on device");
    EXPECT_EQ(ReadFile(path), "old content\n");
    // A temporary file left behind would show up here, and would also take space from the next
    // case.
    EXPECT_EQ(Entries(), (std::vector<std::string>{"filler", "keep"}));
  }
}

TEST_F(Mounted, ReadOnlyMountKeepsTheOldContent) {
  const std::string path = std::string(kDir) + "/keep";
  ASSERT_EQ(FileWriteString("old content\n", path, false), kx::Error());
  ASSERT_EQ(hzn_testing::Sh("mount -o remount,ro " + std::string(kDir)).status, 0);
  // Here the failure comes at the open, before any data is written, hence "open" where the full
  // disk gives "write".
  EXPECT_EQ(FileWriteString("new\n", path, false).text(), "open " + path + ": read-only file system");
  EXPECT_EQ(ReadFile(path), "old content\n");
}

// A file with two names is written in place; when that write fails, the last backup goes back.
TEST_F(Mounted, FailedInPlaceWriteIsReverted) {
  const std::string path = std::string(kDir) + "/linked";
  ASSERT_EQ(FileWriteString("current\n", path, false), kx::Error());
  fs::create_hard_link(path, std::string(kDir) + "/other-name");
  Backup(path, "from backup\n");
  Fill();
  EXPECT_EQ(FileWriteString(std::string(300000, 'n'), path, false).text(),
            "write " + path + ": no space left on device");
  // "current" would mean the file was never touched, and a run of n that no backup was put back.
  EXPECT_EQ(ReadFile(path), "from backup\n");
}

TEST(KernelSettings, WrittenInPlace) {
  hzn_testing::RequireSandbox();
  const std::string path = "/proc/sys/net/ipv4/ip_forward";
  // With both values written, at least one differs from the setting found at the start; the last
  // leaves forwarding off.
  for (const char* value : {"1\n", "0\n"}) {
    SCOPED_TRACE(value);
    ASSERT_EQ(FileWriteStringNoBackup(value, path, false), kx::Error());
    kx::Result<std::string> got = FileReadString(path);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, value);
  }
}

TEST(Revert, FromTheFixedBackupTree) {
  hzn_testing::RequireSandbox();
  const std::string path = "/var/hzn/etc/reverted";
  const std::string dir = "/var/vsr/rbc" + path + "/";
  WriteFile(path, "damaged");
  EXPECT_EQ(FileBackupsGet(path).error().text(), "File " + path + " does not have any backups");
  EXPECT_EQ(FileRevert(path).text(), "File " + path + " does not have any backups");

  WriteFile(dir + "reverted.20200101000000", "oldest");
  WriteFile(dir + "reverted.20210101000000", "newer");
  fs::create_directories(dir + "reverted.20220101000000");  // newest, but cannot be copied
  kx::Result<std::vector<std::string>> backups = FileBackupsGet(path);
  ASSERT_TRUE(backups.ok()) << backups.error().text();
  // The listing goes by name and does not test whether an entry can be copied, so the directory is
  // included. FileRevert must pass over it to the 2021 copy.
  EXPECT_EQ(*backups, (std::vector<std::string>{dir + "reverted.20200101000000", dir + "reverted.20210101000000",
                                                dir + "reverted.20220101000000"}));
  ASSERT_EQ(FileRevert(path), kx::Error());
  EXPECT_EQ(ReadFile(path), "newer");

  fs::remove_all(dir);
  // The only entry is a directory, so the list is not empty but nothing can be copied, which gives
  // a different error from having no backups.
  fs::create_directories(dir + "reverted.1");
  EXPECT_EQ(FileRevert(path).text(), "Failed to revert file: " + path);
  fs::remove_all("/var/vsr");
}

}  // namespace
}  // namespace kx_file
