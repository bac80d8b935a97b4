// The saved state at its fixed path: which files are trusted, and how old one may be.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "hzn/hzn_state/hznd.h"
#include "hzn/hzn_state/state.h"
#include "tests/support/damage.h"
#include "tests/support/testing.h"

namespace hzn_state {
namespace {

// Points the process-wide State at two records that live in the fixture, so a call to Load()
// writes where the tests can look. Load and Fresh take no path, so the tests act on the real fixed
// path, which is why a sandbox is demanded before anything is removed.
class SavedState : public ::testing::Test {
 protected:
  void SetUp() override {
    hzn_testing::RequireSandbox();
    // An earlier test may have left a file, link, FIFO or directory here. unlink removes the first
    // three and rmdir an empty directory; the call that does not fit fails, and its result is
    // ignored.
    unlink(kStatePath);
    rmdir(kStatePath);
    young_ = hzn_testing::ReadFile(
        hzn_testing::SourcePath("tests/firewall_probe/state/young.json"));
    system_ = {};
    iptables_ = {};
    State.Component.System = &system_;
    State.Component.Iptables = &iptables_;
  }
  // State outlives the fixture, so its pointers are cleared before the records they refer to are
  // destroyed.
  void TearDown() override { State.Component = {}; }

  void WriteState(mode_t mode = 0600) { hzn_testing::WriteFile(kStatePath, young_, mode); }

  // Sets both access and modification time to now minus the given seconds; a negative value puts
  // them in the future. The file must exist already. A failed ASSERT here leaves only this helper,
  // and the calling test goes on.
  void SetAge(int64_t seconds) {
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, kStatePath, times, 0), 0);
  }

  std::string young_;
  c_system_typedef::TState system_;
  c_iptables_typedef::TState iptables_;
};

TEST_F(SavedState, RootOwnedPrivateFileLoads) {
  // Mode 0644 lets group and others read. That is accepted, since only their write bits are a
  // reason for refusal.
  WriteState(0644);
  ASSERT_FALSE(Load());
  EXPECT_EQ(system_.OS.Name, "Rocky");
  EXPECT_EQ(iptables_.PathBin, "/usr/sbin/iptables");
  EXPECT_EQ(iptables_.GetCapability("FW_LOG_SUPPORT"), "yes");
}

// Each case puts one unacceptable thing at the path and compares the whole error text. The two
// records are not reset between cases, so a refused load that still filled them would show.
TEST_F(SavedState, UntrustedFilesAreRefused) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
  };
  const Case cases[] = {
      {"owned by another user",
       [&] {
         WriteState();
         ASSERT_EQ(chown(kStatePath, 65534, 0), 0);
       },
       "hzn_state.Load:error:/var/hzn/data/.state.json is not owned by root"},
      {"writable by group",
       [&] {
         WriteState();
         ASSERT_EQ(chmod(kStatePath, 0660), 0);
       },
       "hzn_state.Load:error:/var/hzn/data/.state.json is writable by group or others"},
      {"writable by others",
       [&] {
         // Covers the write bit of others on its own: 0602 & 022 is 002, while 0660 above gives
         // 020. A check of just one of the two bits would let one of these cases through.
         WriteState();
         ASSERT_EQ(chmod(kStatePath, 0602), 0);
       },
       "hzn_state.Load:error:/var/hzn/data/.state.json is writable by group or others"},
      {"a link to a trusted-looking file",
       [&] {
         // The target has the content and mode of a file that loads, so the link itself is what
         // must cause the refusal.
         hzn_testing::WriteFile("/tmp/state.json", young_, 0600);
         ASSERT_EQ(symlink("/tmp/state.json", kStatePath), 0);
       },
       "hzn_state.Load:error:/var/hzn/data/.state.json is a symbolic link"},
      {"a directory",
       [&] { ASSERT_EQ(mkdir(kStatePath, 0700), 0); },
       "open /var/hzn/data/.state.json: not a regular file"},
      {"a FIFO",
       [&] { ASSERT_EQ(mkfifo(kStatePath, 0600), 0); },
       "open /var/hzn/data/.state.json: not a regular file"},
      {"missing", [] {}, "open /var/hzn/data/.state.json: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case made, because symlink, mkdir and mkfifo fail when the name
    // exists. For the link, unlink removes the link and not its target.
    unlink(kStatePath);
    rmdir(kStatePath);
    c.make();
    kx::Error e = Load();
    EXPECT_EQ(e.text(), c.error);
    EXPECT_EQ(system_.OS.Name, "");
    EXPECT_FALSE(iptables_.IsInstalled);
  }
}

// Every kind of damage is refused with the file named, and changes neither record; a file over
// the bound is refused without being read.
TEST_F(SavedState, DamagedFilesAreNamed) {
  for (const hzn_testing::TDamage& d : hzn_testing::DamagesOf(kStatePath, size_t{300} << 20)) {
    SCOPED_TRACE(d.name);
    // rm -rf is used since a damage command may leave something that unlink and rmdir cannot
    // remove, such as a directory with entries.
    ASSERT_EQ(hzn_testing::Sh(std::string("rm -rf ") + kStatePath).status, 0);
    WriteState();
    ASSERT_EQ(hzn_testing::Sh(d.shell).status, 0);
    kx::Error e;
    // Root passes permission checks, so the unreadable case has to run Load with those rights
    // dropped. The error is declared outside the lambda to outlive it.
    if (d.unreadable) hzn_testing::WithoutFileRights([&] { e = Load(); });
    else e = Load();
    // The bound's message appended rather than joined with +, over which g++ 12 at -O3 warns
    // falsely of reads past the string's bounds.
    const std::string reason = d.content      ? "hzn_state.Load:error:/var/hzn/data/.state.json: "
                               : d.unreadable ? "open /var/hzn/data/.state.json: permission denied"
                               : d.name == "huge"
                                   ? std::string("read /var/hzn/data/.state.json: larger than ")
                                         .append(std::to_string(kStateMax))
                                         .append(" bytes")
                                   : "open /var/hzn/data/.state.json: not a regular file";
    // Compares the beginning only: for damaged content the expected text stops after the path, and
    // the parser's own message follows.
    EXPECT_TRUE(e.text().starts_with(reason)) << e.text();
    EXPECT_EQ(system_.OS.Name, "");
    EXPECT_FALSE(iptables_.IsInstalled);
  }
}

TEST_F(SavedState, FreshUnderTwentyFourHours) {
  EXPECT_FALSE(Fresh());
  WriteState();
  EXPECT_TRUE(Fresh());
  SetAge(23 * 3600);
  EXPECT_TRUE(Fresh());
  // The clock moves on between SetAge and Fresh, so the age is 24 hours or slightly more, never
  // less; the exact limit is tested on IsYoung with a fixed time.
  SetAge(24 * 3600);
  EXPECT_FALSE(Fresh());
  SetAge(-3600);
  EXPECT_TRUE(Fresh());
}

// No process is started here, so the pid file's existence alone must turn the answer to true. It
// is unlinked first because a file from an earlier run would spoil the first check.
TEST_F(SavedState, DaemonPresenceIsItsPidFile) {
  unlink(kHzndPidPath);
  EXPECT_FALSE(HzndPresent());
  hzn_testing::WriteFile(kHzndPidPath, "");
  EXPECT_TRUE(HzndPresent());
}

}  // namespace
}  // namespace hzn_state
