/*
 * Runs Init on real and hand-made arguments and checks the resulting modes, fields and output
 * file, then what Close empties and what it keeps. Tests on the fixture get a temporary directory
 * of their own, where output files are made and later removed. The remaining tests cover the wait
 * group with real threads and the JSON forms of users, groups and reports. Those forms are
 * compared as literal text, so a renamed or reordered field fails them.
 */
#include "hzn/hzn_typedef/interaction.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace hzn_typedef {
namespace {

using hzn_common::CLIParse;
using hzn_common::TArg;

// Builds the argument directly, without CLIParse, so the parameter map holds exactly the given
// texts.
TArg internals(std::map<std::string, std::string> params) {
  TArg a;
  a.Flag = "internals";
  a.Params = std::move(params);
  return a;
}

// Fills the "file_type" parameter, the one open_output looks up before it does anything else.
TArg file_out(const std::string& type) {
  TArg a;
  a.Flag = "file_out";
  a.Params = {{"file_type", type}};
  return a;
}

class Interaction : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/hzn-interaction.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Prepares the caller's side of Init. The client ID given here is the one the "is_close" cases
  // are measured against.
  TInteractionInit init(std::string dir = "") {
    TInteractionInit in;
    in.ClientID = "client-1";
    in.InteractionID = "interaction-1";
    in.User.Username = "system";
    in.OutputDir = dir.empty() ? dir_ : dir;
    return in;
  }

  std::string dir_;
};

TEST_F(Interaction, InitDefaultsAndRecordFields) {
  TInteraction i;
  std::string seen;
  auto in = init();
  in.HandlerOutput = [&](TInteraction&, const std::string& text) { seen += text; };
  const kx::Time origin = kx::Unix(1700000000, 0);
  // Taken before Init so that TimeStart, which Init reads from the clock itself, can be bounded
  // from below. OriginTS comes from the caller and is far in the past, so mixing up the two would
  // show.
  const kx::Time before = kx::Now();
  i.Init(origin, CLIParse({"prog", "-start"}), "cli", std::move(in));
  EXPECT_EQ(i.OriginTS, origin);
  EXPECT_GE(i.TimeStart, before);
  EXPECT_EQ(i.ClientID, "client-1");
  EXPECT_EQ(i.InteractionID, "interaction-1");
  EXPECT_EQ(i.User.Username, "system");
  EXPECT_EQ(i.Source, "cli");
  // The parser drops the program name and the leading dash, leaving one argument with the flag
  // "start".
  ASSERT_EQ(i.Args.size(), 1u);
  EXPECT_EQ(i.Args[0].Flag, "start");
  EXPECT_EQ(i.Vars.WAFRuleDisableId, 91000);
  EXPECT_EQ(i.Vars.WAFRuleRBLId, 89000);
  EXPECT_TRUE(i.TasksDeferredMode.empty());
  EXPECT_TRUE(i.WebResponse.Data.empty());
  EXPECT_FALSE(i.Modes.FileOut);
  EXPECT_EQ(i.FileOutHandle, -1);
  ASSERT_TRUE(i.HandlerOutput);
  // The handler was moved in through the init record; calling it shows that the stored function
  // still reaches the local string, which it captured by reference.
  i.HandlerOutput(i, "hello");
  EXPECT_EQ(seen, "hello");
}

// Compares whole TModes values, so a mode switched on by mistake fails a case just as a missing
// one does.
TEST_F(Interaction, FlagsSetModesAndFields) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    TModes want;
  };
  // Starts from default modes and applies the changes, so a case names just the modes it expects
  // to be on.
  auto modes = [](auto set) {
    TModes m;
    set(m);
    return m;
  };
  const Case cases[] = {
      {"web forces no colour", {"p", "-web", "-q"},
       modes([](TModes& m) { m.Web = m.NoColor = m.Silent = true; })},
      {"web_raw", {"p", "--web_raw"},
       modes([](TModes& m) { m.Web = m.WebRaw = m.NoColor = true; })},
      {"fix by f and uf", {"p", "-f", "-uf"}, modes([](TModes& m) { m.Fix = true; })},
      {"quiet words", {"p", "-quiet", "-silent", "-j", "-quick"},
       modes([](TModes& m) { m.Silent = m.JSON = m.Quick = true; })},
      {"install, test, plesk, warn, old", {"p", "-init", "-test", "-plesk_ext", "-warn_only",
                                           "-force-old", "-no_color"},
       modes([](TModes& m) {
         m.IsInstall = m.Test = m.PleskExt = m.WarnOnly = m.KIVOld = m.NoColor = true;
       })},
      {"names are case-sensitive", {"p", "-Web", "-Q", "-debug", "1"}, TModes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, because Init only switches modes on and would carry them over
    // from the case before.
    TInteraction i;
    i.Init(kx::Now(), CLIParse(c.argv), "", init());
    EXPECT_TRUE(i.Modes == c.want);
  }

  // "-agent 007 x" keeps the first value only, while "-u" and "-upgrade" collect all of theirs
  // into one list. "-channel" comes last with no value, so its field keeps its default.
  TInteraction i;
  i.Init(kx::Now(),
         CLIParse({"p", "-u", "a", "b", "-upgrade", "c", "-agent", "007", "x", "-group", "web",
                   "-group_os", "linux", "-channel"}),
         "", init());
  EXPECT_EQ(i.UpdateComponents, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(i.Agent, "007");
  EXPECT_EQ(i.Group, "web");
  EXPECT_EQ(i.GroupOS, "linux");
  EXPECT_EQ(i.UpdateChannel, "");
  // Swaps the roles: now the channel has a value and the agent has none, so both fields are seen
  // set and unset.
  TInteraction j;
  j.Init(kx::Now(), CLIParse({"p", "-channel", "beta", "-agent"}), "", init());
  EXPECT_EQ(j.UpdateChannel, "beta");
  EXPECT_EQ(j.Agent, "");
}

// Values must match exactly: "KIV" and "yes" switch nothing on. A close notice counts only if it
// names this run's own client, so "client-2" is ignored and "client-1" accepted.
TEST_F(Interaction, Internals) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> params;
    bool hzn, kiv, indexd, single, close;
  };
  const Case cases[] = {
      {"kiv only", {{"source_type", "kiv"}}, false, true, false, false, false},
      {"hzn", {{"source_type", "hzn"}}, true, false, false, false, false},
      {"hznindexd single", {{"source_type", "hznindexd"}, {"is_single", "true"}}, false, false,
       true, true, false},
      {"exact texts only", {{"source_type", "KIV"}, {"is_single", "yes"}}, false, false, false,
       false, false},
      {"close notice for another client", {{"is_close", "client-2"}}, false, false, false, false,
       false},
      {"close notice for this client", {{"is_close", "client-1"}}, false, false, false, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TInteraction i;
    i.Init(kx::Now(), {internals(c.params)}, "", init());
    EXPECT_EQ(i.IsHZN, c.hzn);
    EXPECT_EQ(i.IsKIV, c.kiv);
    EXPECT_EQ(i.IsHznIndexd, c.indexd);
    EXPECT_EQ(i.IsSingle, c.single);
    EXPECT_EQ(i.IsCloseNotice, c.close);
  }
}

TEST_F(Interaction, OutputFile) {
  // The kernel masks the mode a file is created with, so the umask is fixed to make the result
  // predictable: 0644 & ~022 is 0644. It belongs to the whole process and is put back straight
  // after Init.
  const mode_t old = umask(022);
  TInteraction i;
  i.Init(kx::Now(), {file_out("hzn_scan")}, "", init(dir_));
  umask(old);
  ASSERT_TRUE(i.Modes.FileOut);
  ASSERT_GE(i.FileOutHandle, 0);
  // rfind with position 0 can match only at the start, so this tests a prefix. It also shows that
  // the missing "/" was put between directory and name.
  EXPECT_EQ(i.FileOutPath.rfind(dir_ + "/hzn_scan.", 0), 0u) << i.FileOutPath;
  EXPECT_TRUE(i.FileOutPath.ends_with(".log"));
  struct stat st;
  ASSERT_EQ(stat(i.FileOutPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Close-on-exec keeps programs started during the run from inheriting the file. open_output does
  // not pass that flag itself, so this pins down what FileOpen adds.
  EXPECT_EQ(fcntl(i.FileOutHandle, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_EQ(write(i.FileOutHandle, "x", 1), 1);
  // Copied because Close empties FileOutPath, and the size is checked afterwards.
  const std::string path = i.FileOutPath;
  i.FilesChanged = {"a"};
  i.Close();
  EXPECT_EQ(i.FileOutHandle, -1);
  EXPECT_EQ(i.FileOutPath, "");
  EXPECT_TRUE(i.FilesChanged.empty());
  EXPECT_EQ(std::filesystem::file_size(path), 1u);

  // An existing file is appended to, not replaced.
  TInteraction k;
  // This directory already ends in "/", and the expected prefix has just one, so no second is
  // added.
  k.Init(kx::Now(), {file_out("kiv_scan")}, "", init(dir_ + "/"));
  ASSERT_TRUE(k.Modes.FileOut);
  EXPECT_EQ(k.FileOutPath.rfind(dir_ + "/kiv_scan.", 0), 0u) << k.FileOutPath;
  k.Close();
}

// In each case the mode must end up off, although open_output switches it on early whenever a file
// type is given. The missing directory is the one case that gets as far as opening: O_CREAT makes
// a file but not its parent directory.
TEST_F(Interaction, OutputFileThatDoesNotOpen) {
  struct Case {
    const char* name;
    TArg arg;
    std::string dir;
  };
  // Has the flag but no parameters, which makes open_output return at once.
  TArg no_type;
  no_type.Flag = "file_out";
  const Case cases[] = {
      {"other file type", file_out("report"), dir_},
      {"missing directory", file_out("hzn_scan"), dir_ + "/missing"},
      {"command-line spelling opens nothing", CLIParse({"p", "-file-out", "hzn_scan"})[0], dir_},
      {"no file type", no_type, dir_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TInteraction i;
    i.Init(kx::Now(), {c.arg}, "", init(c.dir));
    EXPECT_FALSE(i.Modes.FileOut);
    EXPECT_EQ(i.FileOutHandle, -1);
    // Close has to cope with a run whose file never opened; the handle of -1 makes closing do
    // nothing.
    i.Close();
  }
  // Checked after the loop, so a stray file from any of the cases would be found, whatever its
  // name.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// A FIFO at the output file's name is refused at once: the scan neither waits for a reader nor
// writes its lines into the pipe.
TEST_F(Interaction, OutputFileThatIsAFifo) {
  const int64_t now = kx::Now().unix;
  // The file name contains the second in which Init runs, and that may be later than now. FIFOs
  // for three seconds in a row make sure it meets one; with now at 1700000000 they end in
  // 1700000000 to 1700000002.
  for (int64_t t = now; t <= now + 2; ++t) {
    const std::string fifo = dir_ + "/hzn_scan." + std::to_string(t) + ".log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << fifo;
  }
  TInteraction i;
  i.Init(kx::Now(), {file_out("hzn_scan")}, "", init(dir_));
  // Were the FIFO opened for writing in the ordinary blocking way, Init would hang here, as
  // nothing reads from it.
  EXPECT_FALSE(i.Modes.FileOut);
  EXPECT_EQ(i.FileOutHandle, -1);
  i.Close();
}

// Close drops the deferred tasks and the file lists but leaves the task history, update components
// and modes for the caller to read afterwards.
TEST_F(Interaction, CloseWithoutOutputOnlyEmptiesTheLists) {
  TInteraction i;
  i.Init(kx::Now(), CLIParse({"p", "-web"}), "", init());
  i.TasksDeferred = {1, 2};
  i.TasksHistory = {1};
  i.FilesChanged = {"/var/hzn/etc/config"};
  i.FilesAdded = {"/tmp/x"};
  i.UpdateComponents = {"ossec"};
  i.Close();
  EXPECT_TRUE(i.TasksDeferred.empty());
  EXPECT_TRUE(i.FilesChanged.empty());
  EXPECT_TRUE(i.FilesAdded.empty());
  EXPECT_EQ(i.TasksHistory.size(), 1u);
  EXPECT_EQ(i.UpdateComponents.size(), 1u);
  EXPECT_TRUE(i.Modes.Web);
}

TEST(WaitGroup, WaitsForStartedTasks) {
  TWaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::thread> tasks;
  // Registered before the threads start; counting inside them could let Wait see zero and return
  // before any had begun.
  wg.Add(3);
  for (int k = 0; k < 3; ++k)
    tasks.emplace_back([&] {
      // The pause makes it likely that Wait is reached while tasks are still running, so it really
      // has to block.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Counted before Done, so that all three increments have happened by the time Wait returns.
      ++done;
      wg.Done();
    });
  wg.Wait();
  EXPECT_EQ(done.load(), 3);
  // Still needed after Wait: destroying a joinable std::thread ends the program, and the threads
  // use wg until they finish.
  for (auto& t : tasks) t.join();
  wg.Wait();  // nothing outstanding: returns at once
}

// Writes a user and reads a group. Unset lists come out as null and not as [], while a map entry
// whose value is 0 is still written.
TEST(AuthUser, JSONForms) {
  TAuthUser u;
  u.Id = "1";
  u.Username = "system";
  u.IsAuthenticated = true;
  u.Permissions.Id = "g1";
  u.Permissions.Name = "Admins";
  u.Permissions.Path = "/Admins";
  u.TestMap["firewall"]["firewall-get"] = 0;
  u.TestMapFlat["firewall-get"] = 0;
  EXPECT_EQ(kx::json::Marshal(u),
            R"({"Id":"1","Username":"system","Email":"","IsAuthenticated":true,"GroupId":"",)"
            R"("IsDefault":false,"IsAdmin":false,"IsBlocked":false,"Permissions":{"id":"g1",)"
            R"("name":"Admins","parent_id":"","allow_modify":false,"allow_remove":false,)"
            R"("allow_rename":false,"allow_subgroup":false,"permissions":null,"users":null,)"
            R"("groups":null},"TestMap":{"firewall":{"firewall-get":0}},)"
            R"("TestMapFlat":{"firewall-get":0},"IsWebAuthnUser":false,"ForcePWChange":false})");

  // Leaves out some keys, such as "allow_remove" and a permission's target, to show that absent
  // members do not make the read fail. Groups nest: "g2" sits under its ID inside "g1" and is read
  // by the same rules.
  const std::string group = R"({"id":"g1","name":"Admins","parent_id":"","allow_modify":true,)"
                            R"("permissions":[{"name":"Firewall","web_window":"firewall",)"
                            R"("permissions":[{"name":"Read","flag":"firewall-get","is_web":true,)"
                            R"("is_cli":true,"no_auth":false,"no_perm":false}]}],)"
                            R"("users":["1","2"],"groups":{"g2":{"id":"g2","name":"Ops",)"
                            R"("parent_id":"g1","users":["3"]}}})";
  TWebGroup g;
  ASSERT_TRUE(kx::json::Unmarshal(group, g).ok());
  EXPECT_TRUE(g.AllowModify);
  ASSERT_EQ(g.Permissions.size(), 1u);
  EXPECT_EQ(g.Permissions[0].WebWindow, "firewall");
  ASSERT_EQ(g.Permissions[0].Permissions.size(), 1u);
  EXPECT_EQ(g.Permissions[0].Permissions[0].Flag, "firewall-get");
  EXPECT_TRUE(g.Permissions[0].Permissions[0].IsCLI);
  EXPECT_FALSE(g.Permissions[0].Permissions[0].Target);
  EXPECT_EQ(g.Users, (std::vector<std::string>{"1", "2"}));
  ASSERT_EQ(g.Groups.count("g2"), 1u);
  EXPECT_EQ(g.Groups["g2"].ParentId, "g1");
  EXPECT_EQ(g.Groups["g2"].Users, std::vector<std::string>{"3"});
}

// Checks the beginning and the end of the text and leaves out the long event in between. Lists
// without entries appear as null, and the ignored addresses use upper-case keys, unlike the rest
// of the report.
TEST(Report, JSONForm) {
  TReport r;
  r.ReportType = "vulnerability";
  r.KeyID = "20240311";
  r.Events.emplace_back();
  r.Events[0].Rule.Id = "23505";
  r.EventsCount = 1;
  r.IgnoreIps = {{"7", "192.0.2.1"}};
  const std::string out = kx::json::Marshal(r);
  EXPECT_TRUE(out.starts_with(R"({"report_type":"vulnerability","key_id":"20240311","events":[{)"))
      << out;
  EXPECT_NE(out.find(R"("event_count":1,"stats":null,"by_date":null,)"
                     R"("ignored_ips":[{"ID":"7","IP":"192.0.2.1"}]})"),
            std::string::npos)
      << out;
  EXPECT_EQ(SeverityRank("Critical"), 4);
  EXPECT_EQ(SeverityRank("Low"), 1);
  EXPECT_EQ(SeverityRank("critical"), 0);
  EXPECT_EQ(hzn_constants::ComponentName("modsec"), "Web Application Firewall");
  EXPECT_EQ(hzn_constants::ComponentName("x"), "");
}

}  // namespace
}  // namespace hzn_typedef
