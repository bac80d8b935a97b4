// The blocklist forwarder of hznindexd as a process in the sandbox: alerts appended to the day's
// alert file reach the stand-in for the product daemon (tests/socket_peer) as block requests.
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/hznindexd/hzn/day.h"
#include "hzn/hzn_typedef/users_file.h"
#include "kx/json.h"
#include "tests/hznindexd/support.h"
#include "tests/support/testing.h"
#include "tests/support/users_file.h"

namespace hznindexd_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDay = "20240501";

std::string Line(int n, int level, const std::string& rule, const std::string& src) {
  return fmt::format(
      R"({{"timestamp":"2024-05-01T12:00:00.000+0000","rule":{{"level":{},"description":"sshd: authentication failed.","id":"{}"}},"agent":{{"id":"001","name":"web1","ip":"10.0.0.1"}},"manager":{{"name":"hub"}},"id":"1714564800.{}","full_log":"Failed password from {} <&>","srcip":"{}","location":"/var/log/auth.log"}})",
      level, rule, n, src, src);
}

// How often `text` stands in `log`.
size_t Occurrences(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// The lines the reader of the day handed over, summed over its passes.
uint64_t ReaderLines(const std::string& log) {
  const std::string mark = "native.Reader:" + kDay + ":";
  uint64_t total = 0;
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    const size_t num = at + mark.size();
    size_t end = num;
    while (end < log.size() && std::isdigit(static_cast<unsigned char>(log[end]))) ++end;
    if (end > num && log.compare(end, 7, " lines,") == 0) total += std::stoull(log.substr(num, end - num));
  }
  return total;
}

size_t Entries(pid_t pid, const char* what) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/" + what, ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(hzn_testing::RequireSandbox());
    FreshTrees();
    fs::create_directories("/var/hzn/data");
    hzn_testing::WriteUsersFile(
        hzn_typedef::kUsersFilePath, hzn_typedef::kUsersKeyPath,
        hzn_testing::UsersJSON(R"({"id":"u0","username":"system","group_id":"g1"})"));
    ossec_.OpenDay(kDay);
  }
  void Append(const std::vector<std::string>& lines) {
    std::string data;
    for (const auto& l : lines) data += l + "\n";
    ossec_.Append(data);
  }
  bool AwaitLog(const std::string& text, std::chrono::milliseconds limit = 30s) {
    return WaitFor([&] { return DaemonLog().find(text) != std::string::npos; }, limit);
  }
  bool AwaitFrames(const Peer& p, size_t n, std::chrono::milliseconds limit = 30s) {
    return WaitFor([&] { return p.Frames().size() >= n; }, limit);
  }
  // The alert lines carried by the requests a peer recorded.
  static std::vector<std::string> Sent(const Peer& p) {
    std::vector<std::string> out;
    for (const auto& [origin, payload] : p.Frames()) {
      kx::json::Value v;
      EXPECT_TRUE(kx::json::Unmarshal(payload, v).ok()) << payload;
      out.push_back(v.o["args"].a.at(0).o["params"].o["data"].s);
    }
    return out;
  }

  // Stops, by SIGTERM and SIGINT in turn, each at a random moment from the blocklist writer's
  // start on, while a peer started with `flag` does not take what the daemon sends: each ends
  // the daemon in order (status 0), short of its grace of 8 s. With `last_after_timeout` the
  // last stop comes shortly after a write gave up on the peer (10 s), while the next connect
  // waits.
  void StopsAtRandomMomentsEndInOrder(const std::string& flag, int runs,
                                      bool last_after_timeout = false) {
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> delay_ms(0, 1000);
    std::string times;
    int n = 0;
    for (int run = 0; run < runs; ++run) {
      Peer peer;
      ASSERT_TRUE(peer.Start({flag}));
      const size_t log_from = DaemonLog().size();
      daemon_.Start("2024-05-01 12:00:00");
      ASSERT_TRUE(WaitFor(
          [&] {
            return DaemonLog().find("hzn.BlocklistWriter.Start", log_from) != std::string::npos;
          },
          30s));
      // Alerts arrive a few at a time once the reader runs, so that the stop finds the sender at
      // work and waits on no long batch of indexing; a second of them fills the socket buffers
      // of a connection the peer does not read.
      bool reading = false;
      int fed = 0;
      auto feed = [&] {
        if (!reading)
          reading = DaemonLog().find("native.Reader:" + kDay + ":start:", log_from) !=
                    std::string::npos;
        if (reading) {
          std::vector<std::string> lines;
          for (int i = 0; i < 25; ++i) lines.push_back(Line(n++, 10, "5710", "203.0.113.1"));
          Append(lines);
          fed += 25;
        }
        std::this_thread::sleep_for(20ms);
      };
      if (last_after_timeout && run == runs - 1) {
        while (fed < 500) feed();
        ASSERT_TRUE(WaitFor(
            [&] {
              return DaemonLog().find("hzn.BlocklistWriter.Handle:error:write unix "
                                      "@->/var/hzn/data/hznindexd.sock: i/o timeout",
                                      log_from) != std::string::npos;
            },
            30s));
      }
      const int wait = delay_ms(rng);
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
      while (std::chrono::steady_clock::now() < until) feed();
      const int sig = run % 2 == 0 ? SIGTERM : SIGINT;
      std::chrono::milliseconds took{};
      EXPECT_EQ(daemon_.StopWithin(20s, took, sig), 0)
          << "signal " << sig << " after " << wait << " ms\n" << DaemonLog().substr(log_from);
      // Short of the grace, which a stop held by the peer used to wait out; the rest of the
      // stop (a batch of indexing under way) is what a loaded test machine slows down.
      EXPECT_LT(took, 6s) << "signal " << sig << " after " << wait << " ms";
      times += fmt::format(" {} ms (signal {} after {} ms)", took.count(), sig, wait);
    }
    std::printf("%s: stops took%s\n", flag.c_str(), times.c_str());
  }

  Ossec ossec_;
  Daemon daemon_;
};

TEST_F(ForwarderTest, QualifyingAlertsReachThePeerFieldByField) {
  Peer peer;
  ASSERT_TRUE(peer.Start());
  daemon_.Start("2024-05-01 12:00:00");
  ASSERT_TRUE(AwaitLog("hzn.BloclistWriter.Start:socket connected")) << DaemonLog();
  const std::vector<std::string> lines = {
      Line(1, 5, "5710", "203.0.113.1"),    Line(2, 6, "5710", "203.0.113.7"),
      Line(3, 10, "19005", "203.0.113.2"),  Line(4, 10, "5710", "127.0.0.1"),
      Line(5, 10, "5710", "::1"),           Line(6, 10, "5710", "203.0.113.0/24"),
      Line(7, 10, "5710", "not-an-address"), Line(8, 12, "31151", "2001:db8::9"),
  };
  Append(lines);
  ASSERT_TRUE(AwaitFrames(peer, 2)) << DaemonLog();
  ASSERT_TRUE(WaitFor([] { return DayEntries(kDay) == 8; }, 30s));
  std::this_thread::sleep_for(500ms);  // nothing else follows
  const auto frames = peer.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(Sent(peer), (std::vector<std::string>{lines[1], lines[7]}));
  std::set<std::string> ids;
  for (const auto& [origin, payload] : frames) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(origin, "hznindexd");
    EXPECT_EQ(payload.find_first_of("<>&"), std::string::npos);
    kx::json::Value v;
    ASSERT_TRUE(kx::json::Unmarshal(payload, v).ok());
    ids.insert(v.o["clientid"].s);
    ids.insert(v.o["interactionid"].s);
    EXPECT_EQ(v.o["clientid"].s.size(), 36u);
    EXPECT_EQ(v.o["timestamp"].s, "0001-01-01T00:00:00Z");
    EXPECT_EQ(v.o["remoteaddr"].s, "127.0.0.1");
    EXPECT_FALSE(v.o["is_web"].b);
    EXPECT_TRUE(v.o["is_single"].b);
    EXPECT_FALSE(v.o["is_internal"].b);
    ASSERT_EQ(v.o["args"].a.size(), 1u);
    kx::json::Value& arg = v.o["args"].a[0];
    EXPECT_EQ(arg.o["flag"].s, "hznindexd-blocklist");
    EXPECT_EQ(arg.o["params"].o["is_single"].s, "true");
    EXPECT_EQ(arg.o["params"].o["source_type"].s, "hznindexd");
    EXPECT_EQ(arg.o["params_alt"].kind, kx::json::Value::Kind::Null);
    EXPECT_EQ(arg.o["params_web"].kind, kx::json::Value::Kind::Null);
    EXPECT_FALSE(arg.o["is_cli"].b);
    kx::json::Value& user = v.o["user"];
    EXPECT_EQ(user.o["Id"].s, "u0");
    EXPECT_EQ(user.o["Username"].s, "system");
    EXPECT_TRUE(user.o["IsAuthenticated"].b);
    EXPECT_FALSE(user.o["IsBlocked"].b);
    EXPECT_EQ(user.o["Permissions"].o["name"].s, "Admins");
    EXPECT_EQ(user.o["TestMapFlat"].o.count("fw.view"), 1u);
  }
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(daemon_.Stop(SIGTERM), 0);
}

TEST_F(ForwarderTest, PeerDownAtStartThenUpThenRestarted) {
  daemon_.Start("2024-05-01 12:00:00");
  ASSERT_TRUE(AwaitLog("hzn.BlocklistWriter.Start:error:dial unix /var/hzn/data/hznindexd.sock: "
                       "connect: no such file or directory"));
  Append({Line(1, 8, "5710", "203.0.113.1")});  // finds no peer: dropped
  ASSERT_TRUE(WaitFor([] { return DayEntries(kDay) == 1; }, 30s));
  std::this_thread::sleep_for(300ms);

  Peer peer;
  ASSERT_TRUE(peer.Start());
  Append({Line(2, 8, "5710", "203.0.113.2"), Line(3, 8, "5710", "203.0.113.3")});
  ASSERT_TRUE(AwaitFrames(peer, 2)) << DaemonLog();
  EXPECT_EQ(Sent(peer), (std::vector<std::string>{Line(2, 8, "5710", "203.0.113.2"),
                                                  Line(3, 8, "5710", "203.0.113.3")}));

  // The peer restarts (its new start removes the old socket file): the daemon notices the end of
  // the stream and the next alert goes over a new connection.
  ASSERT_TRUE(peer.Start());
  ASSERT_TRUE(AwaitLog("hzn.BlocklistWriter.CBEOF:1"));
  Append({Line(4, 8, "5710", "203.0.113.4")});
  ASSERT_TRUE(AwaitFrames(peer, 1)) << DaemonLog();
  EXPECT_EQ(Sent(peer), (std::vector<std::string>{Line(4, 8, "5710", "203.0.113.4")}));
  EXPECT_EQ(daemon_.Stop(SIGTERM), 0);
}

TEST_F(ForwarderTest, PeerThatIsNotRootIsRefused) {
  // The data directory belongs to nobody, so that the peer can make its socket there as nobody.
  ASSERT_EQ(::chown("/var/hzn/data", 65534, 65534), 0);
  Peer peer;
  ASSERT_TRUE(peer.Start({"--uid", "65534"}));
  daemon_.Start("2024-05-01 12:00:00");
  ASSERT_TRUE(AwaitLog("hzn.BlocklistWriter.Start:error:kx_socket2.Start:refused:"
                       "/var/hzn/data/hznindexd.sock is not a socket owned by root"))
      << DaemonLog();
  Append({Line(1, 8, "5710", "203.0.113.1"), Line(2, 8, "5710", "203.0.113.2")});
  ASSERT_TRUE(WaitFor([] { return DayEntries(kDay) == 2; }, 30s));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(peer.Frames().empty());
  EXPECT_EQ(daemon_.Stop(SIGTERM), 0);
}

TEST_F(ForwarderTest, HungPeerNeverStallsIndexing) {
  Peer peer;
  ASSERT_TRUE(peer.Start({"--hang"}));
  daemon_.Start("2024-05-01 12:00:00");
  ASSERT_TRUE(AwaitLog("hzn.BloclistWriter.Start:socket connected")) << DaemonLog();
  std::vector<std::string> lines;
  for (int n = 0; n < 100; ++n) lines.push_back(Line(n, 10, "5710", "203.0.113.1"));
  Append(lines);
  ASSERT_TRUE(WaitFor([] { return DayEntries(kDay) == 100; }, 30s));
  std::this_thread::sleep_for(500ms);
  const size_t fds = Entries(daemon_.Pid(), "fd"), tasks = Entries(daemon_.Pid(), "task");

  lines.clear();
  for (int n = 100; n < 10100; ++n) lines.push_back(Line(n, 10, "5710", "203.0.113.1"));
  const auto start = std::chrono::steady_clock::now();
  Append(lines);
  ASSERT_TRUE(WaitFor([] { return DayEntries(kDay) == 10100; }, 60s)) << DaemonLog();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // Waiting out more than one write deadline of the hung peer: reconnects leak nothing.
  std::this_thread::sleep_for(12s);
  EXPECT_LE(Entries(daemon_.Pid(), "fd"), fds + 1);
  EXPECT_LE(Entries(daemon_.Pid(), "task"), tasks + 1);
  EXPECT_NE(DaemonLog().find("hzn.BlocklistWriter.Handle:error:write unix "
                             "@->/var/hzn/data/hznindexd.sock: i/o timeout"),
            std::string::npos);
  const auto stop = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon_.Stop(SIGTERM), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 5s);
}

// The index folder fills up while alerts arrive: no block request goes out for a line that is not
// stored, the failed write is said once, and after a restart with room again each alert's request
// reaches the peer exactly once, also across a further restart.
TEST_F(ForwarderTest, RequestsWaitForTheirLinesToBeStoredThroughAFullDiskAndRestarts) {
  const std::string index_dir = "/var/hzn/data/index";
  fs::create_directories(index_dir);
  // Room for the day once the filler goes.
  ASSERT_EQ(::mount("hzn-small", index_dir.c_str(), "tmpfs", 0, "size=8m"), 0);
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{index_dir};
  Peer peer;
  ASSERT_TRUE(peer.Start());
  daemon_.Start("2024-05-01 12:00:00");
  ASSERT_TRUE(AwaitLog("hzn.BloclistWriter.Start:socket connected")) << DaemonLog();
  ASSERT_TRUE(WaitFor([] { return fs::exists("/var/hzn/data/index/" + kDay + ".idx"); }, 30s));
  const std::string filler = index_dir + "/filler";
  struct statvfs st;
  ASSERT_EQ(::statvfs(index_dir.c_str(), &st), 0);
  hzn_testing::WriteFile(filler, std::string(st.f_bavail * st.f_frsize, 'f'));

  // Three bursts, each read in passes of its own: every pass tries the copy again.
  std::vector<std::string> lines;
  for (int burst = 0; burst < 3; ++burst) {
    std::vector<std::string> more;
    for (int n = 0; n < 1000; ++n) more.push_back(Line(burst * 1000 + n, 10, "5710", "203.0.113.7"));
    Append(more);
    lines.insert(lines.end(), more.begin(), more.end());
    ASSERT_TRUE(WaitFor([&] { return ReaderLines(DaemonLog()) == lines.size(); }, 60s)) << DaemonLog();
  }
  EXPECT_EQ(daemon_.Stop(SIGTERM), 0);
  EXPECT_EQ(peer.Frames().size(), 0u);
  EXPECT_EQ(DayCopy(kDay), "");
  EXPECT_EQ(DayEntries(kDay), 0u);
  EXPECT_EQ(Occurrences(DaemonLog(), "native.Writer:handle:" + kDay + ":error:write /var/hzn/data/index/" +
                                         kDay + ".json: no space left on device"),
            1u)
      << DaemonLog();

  fs::remove(filler);
  std::map<std::string, int> want;
  for (const auto& l : lines) want[l] = 1;
  auto sent = [&] {
    std::map<std::string, int> got;
    for (const auto& l : Sent(peer)) ++got[l];
    return got;
  };
  daemon_.Start("2024-05-01 12:00:00");
  ASSERT_TRUE(WaitFor([&] { return DayEntries(kDay) == lines.size() && peer.Frames().size() >= lines.size(); }, 60s))
      << DaemonLog();
  std::this_thread::sleep_for(500ms);  // a request sent twice would show by now
  EXPECT_TRUE(sent() == want) << peer.Frames().size();
  EXPECT_EQ(daemon_.Stop(SIGTERM), 0);

  // A further restart reads on behind what was stored: only the new alert's request follows.
  daemon_.Start("2024-05-01 12:00:00");
  lines.push_back(Line(3000, 10, "5710", "203.0.113.9"));
  Append({lines.back()});
  want[lines.back()] = 1;
  ASSERT_TRUE(WaitFor([&] { return peer.Frames().size() >= lines.size(); }, 30s)) << DaemonLog();
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(sent() == want) << peer.Frames().size();
  EXPECT_EQ(daemon_.Stop(SIGTERM), 0);
}

// What a power cut may leave on the disk, started on: no block request goes out twice but for
// lines the disk lost after it reported them flushed, and the day is not begun afresh.
TEST_F(ForwarderTest, StartOnCrashStatesSendsNothingTwice) {
  const int kLines = 20, kKept = 15;
  std::vector<std::string> lines;
  std::vector<uint64_t> starts;  // where each line starts, in the alert file and the copy alike
  uint64_t byte = 0;
  for (int n = 0; n < kLines; ++n) {
    lines.push_back(Line(n, 10, "5710", "203.0.113.7"));
    starts.push_back(byte);
    byte += lines.back().size() + 1;
  }
  const std::string copy = "/var/hzn/data/index/" + kDay + ".json";
  struct Case {
    const char* name;
    std::function<void()> damage;
    int sent_again;  // of the last lines indexed before the cut
    const char* said;
  };
  const Case cases[] = {
      {"the index header ahead of the copy", [&] { fs::resize_file(copy, starts[kKept]); }, kLines - kKept,
       "holds only 15 of 20 lines, index cut back to 15 entries"},
      {"the copy's new bytes zero", [&] {
         std::string data = hzn_testing::ReadFile(copy);
         data.replace(starts[kKept], data.size() - starts[kKept], data.size() - starts[kKept], '\0');
         hzn_testing::WriteFile(copy, data);
       }, kLines - kKept, "holds only 15 of 20 lines, index cut back to 15 entries"},
      {"the alert file back shorter", [&] { fs::resize_file(hznindexd_hzn::DayFile(kDay), starts[kKept]); }, 0,
       "and 5 indexed lines no longer; the same file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Peer peer;
    ASSERT_TRUE(peer.Start());
    daemon_.Start("2024-05-01 12:00:00");
    ASSERT_TRUE(AwaitLog("native.Reader:" + kDay + ":start:")) << DaemonLog();
    Append(lines);
    ASSERT_TRUE(WaitFor([&] { return peer.Frames().size() >= lines.size(); }, 30s)) << DaemonLog();
    EXPECT_EQ(daemon_.Stop(SIGTERM), 0);
    c.damage();

    daemon_.Start("2024-05-01 12:00:00");
    ASSERT_TRUE(AwaitLog(c.said)) << DaemonLog();
    const std::string later = Line(100, 10, "5710", "203.0.113.9");
    Append({later});
    std::map<std::string, int> want;
    for (int n = 0; n < kLines; ++n) want[lines[n]] = n >= kLines - c.sent_again ? 2 : 1;
    want[later] = 1;
    const size_t total = lines.size() + c.sent_again + 1;
    ASSERT_TRUE(WaitFor([&] { return peer.Frames().size() >= total; }, 30s)) << DaemonLog();
    ASSERT_TRUE(WaitFor([&] { return DayEntries(kDay) == lines.size() + 1; }, 30s)) << DaemonLog();
    std::this_thread::sleep_for(500ms);  // a request sent twice would show by now
    std::map<std::string, int> got;
    for (const auto& l : Sent(peer)) ++got[l];
    EXPECT_TRUE(got == want) << peer.Frames().size() << " requests\n" << DaemonLog();
    EXPECT_EQ(DaemonLog().find("afresh"), std::string::npos) << DaemonLog();
    std::string want_copy;
    for (const auto& l : lines) want_copy += l + "\n";
    EXPECT_EQ(DayCopy(kDay), want_copy + later + "\n");
    EXPECT_EQ(daemon_.Stop(SIGTERM), 0);
  }
}

TEST_F(ForwarderTest, StopWhileAPeerNeverAccepts) { StopsAtRandomMomentsEndInOrder("--stall", 6); }

// Fewer runs: the last one waits out a write deadline.
TEST_F(ForwarderTest, StopWhileAPeerAcceptsOnceAndStalls) {
  StopsAtRandomMomentsEndInOrder("--accept-one", 4, true);
}

}  // namespace
}  // namespace hznindexd_e2e
