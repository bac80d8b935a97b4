#include "cmd/hznindexd/hzn/blocklist.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "cmd/hznindexd/common/entry.h"
#include "tests/support/testing.h"
#include "tests/support/users_file.h"
#include "hzn/hzn_typedef/users_file.h"
#include "kx/go.h"
#include "kx_socket2/common/common.h"

namespace hznindexd_hzn {
namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string Line(int level, const std::string& rule, const std::string& src,
                 const std::string& extra = "") {
  return fmt::format(
      R"({{"timestamp":"2024-05-01T00:00:00.000+0000","rule":{{"level":{},"description":"sshd: authentication failed.","id":"{}"}},"agent":{{"id":"001","name":"web1"}},"manager":{{"name":"hub"}},"id":"1714564800.1","full_log":"Failed password{}","srcip":"{}","location":"/var/log/auth.log"{}}})",
      level, rule, extra, src, "");
}

c_ossec::TAlert Alert(int level, const std::string& rule, const std::string& src) {
  c_ossec::TAlert a;
  a.Rule.Level = level;
  a.Rule.Id = rule;
  a.Src_ip = src;
  return a;
}

TEST(BlocklistQualifies, LevelRuleAndSource) {
  struct Case {
    const char* name;
    c_ossec::TAlert alert;
    bool sent;
  };
  c_ossec::TAlert local = Alert(10, "5710", "203.0.113.7");
  local.IsReallyLocal = true;
  c_ossec::TAlert waf = Alert(10, "31101", "203.0.113.7");
  waf.Is_waf = true;
  waf.Waf.Rule_id = "19005";
  const Case cases[] = {
      {"level 6 from a public address", Alert(6, "5710", "203.0.113.7"), true},
      {"level 5", Alert(5, "5710", "203.0.113.7"), false},
      {"excluded rule at level 10", Alert(10, "19005", "203.0.113.7"), false},
      {"every excluded rule's neighbour is sent", Alert(10, "19016", "203.0.113.7"), true},
      {"WAF alert: only the OSSEC rule counts", waf, true},
      {"local flag", local, false},
      {"private address", Alert(10, "5710", "10.1.2.3"), true},
      {"IPv6", Alert(10, "5710", "2001:db8::7"), true},
      {"empty", Alert(10, "5710", ""), false},
      {"127.0.0.1", Alert(10, "5710", "127.0.0.1"), false},
      {"elsewhere in 127/8", Alert(10, "5710", "127.8.9.10"), false},
      {"::1", Alert(10, "5710", "::1"), false},
      {"IPv4-mapped loopback", Alert(10, "5710", "::ffff:127.0.0.1"), false},
      {"unspecified", Alert(10, "5710", "0.0.0.0"), false},
      {"unspecified IPv6", Alert(10, "5710", "::"), false},
      {"network", Alert(10, "5710", "203.0.113.0/24"), false},
      {"two addresses", Alert(10, "5710", "203.0.113.7 203.0.113.8"), false},
      {"not an address", Alert(10, "5710", "web1.example"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BlocklistQualifies(c.alert), c.sent);
  }
}

struct Fixture : ::testing::Test {
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(hzn_testing::RequireSandbox());
    dir = hzn_testing::TempPath("bl");
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    log_path = dir + ".log";
    auto opened = hznindexd_common::Log::Open(log_path);
    ASSERT_TRUE(opened.ok());
    le = *opened;
  }

  // A hung peer's read task is let go before the peer is closed.
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(mu);
      hang = false;
      cv.notify_all();
    }
    peer.reset();
  }

  BlocklistOptions Options(size_t queue = 10000) {
    BlocklistOptions o;
    o.SocketDir = dir + "/";
    o.SocketFile = "p.sock";
    o.QueueRequests = queue;
    o.DropLogEvery = 100ms;
    o.SystemUser = [this]() -> kx::Result<hzn_typedef::TAuthUser> { return user; };
    return o;
  }

  // The peer: a server of the socket library that records what it reads, or blocks in its
  // read callback while `hang` is set.
  void PeerUp() {
    auto s = kx_socket2_socket::Socket::New(
        "hznd", "server", "p.sock", dir + "/", 0600, 0, 0,
        [this](const std::string& origin, const std::string& payload) {
          std::unique_lock<std::mutex> lock(mu);
          cv.wait(lock, [this] { return !hang; });
          frames.emplace_back(origin, payload);
          cv.notify_all();
        },
        [](const std::string&) {}, [](int, const std::string&) {},
        [this] {
          std::lock_guard<std::mutex> lock(mu);
          ++peer_eofs;
          cv.notify_all();
        });
    ASSERT_TRUE(s.ok());
    peer = std::move(*s);
    ASSERT_TRUE(peer->Start().ok());
  }

  bool WaitFrames(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, [&] { return frames.size() >= n; });
  }

  void Feed(BlocklistWriter& w, const std::string& line) {
    hznindexd_common::Entry e = hznindexd_common::NewEntry("20240501", "20240501", line, 0, 0);
    ASSERT_TRUE(e.EventOk);
    EXPECT_TRUE(w.Handle(e));
  }

  std::string Log() { return hzn_testing::ReadFile(log_path); }

  // The requests the log says were dropped, from `from` on.
  uint64_t LoggedDrops(size_t from = 0) {
    const std::string log = Log();
    re2::StringPiece rest(log.data() + std::min(from, log.size()), log.size() - std::min(from, log.size()));
    uint64_t total = 0, n = 0;
    while (RE2::FindAndConsume(&rest, R"(peer too slow, (\d+) requests dropped)", &n)) total += n;
    return total;
  }

  static sockaddr_un Address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path));
    return addr;
  }

  // A bare listener at the peer's path, with this backlog of connections; -1 on a failure.
  int RawListener(int backlog) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = Address(dir + "/p.sock");
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, backlog) != 0) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }

  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    hang = false;
    cv.notify_all();
  }

  std::string dir, log_path;
  std::shared_ptr<hznindexd_common::Log> le;
  hzn_typedef::TAuthUser user;
  std::unique_ptr<kx_socket2_socket::Socket> peer;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> frames;
  int peer_eofs = 0;
  bool hang = false;
};

using BlocklistWriterTest = Fixture;

TEST_F(BlocklistWriterTest, RequestFieldByField) {
  user.Id = "1";
  user.Username = "system";
  user.IsAuthenticated = true;
  user.Permissions.Name = "Administrators";
  user.TestMapFlat["scan"] = 0;
  user.Email = "\x01";  // a control character in the user is escaped like any other text
  BlocklistWriter w(le, Options());
  EXPECT_FALSE(w.Start(nullptr).ok());  // no peer; the user is read all the same
  const std::string line = Line(7, "5710", "203.0.113.7", " <script>&amp;");
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    const std::string got = w.EncodeRequest(line);
    std::string a, b, rest;
    ASSERT_TRUE(RE2::FullMatch(
        got, R"re(\{"clientid":"([0-9a-f-]{36})","interactionid":"([0-9a-f-]{36})",(.*)\})re", &a,
        &b, &rest))
        << got;
    ids.insert(a);
    ids.insert(b);
    EXPECT_EQ(rest,
              R"("timestamp":"0001-01-01T00:00:00Z","remoteaddr":"127.0.0.1","is_web":false,)"
              R"("is_single":true,"is_internal":false,"args":[{"flag":"hznindexd-blocklist",)"
              R"("params":{"data":)" +
                  kx::json::Marshal(line) +
                  R"(,"is_single":"true","source_type":"hznindexd"},"params_alt":null,)"
                  R"("params_web":null,"is_cli":false}],"user":)" +
                  kx::json::Marshal(user));
    EXPECT_EQ(got.find_first_of("<>&"), std::string::npos);
    EXPECT_NE(got.find(R"(\u003cscript\u003e\u0026amp;)"), std::string::npos);
  }
  EXPECT_EQ(ids.size(), 4u);  // two requests, four distinct identifiers
}

TEST_F(BlocklistWriterTest, SendsQualifyingAlertsAndReconnectsAfterThePeerLeft) {
  BlocklistWriter w(le, Options());
  // Peer down at start: logged, nothing fails, and the exclusions hold once it is up.
  EXPECT_FALSE(w.Start(nullptr).ok());
  EXPECT_NE(Log().find("hzn.BlocklistWriter.Start:error:dial unix " + dir +
                       "/p.sock: connect: no such file or directory"),
            std::string::npos);
  Feed(w, Line(9, "5710", "203.0.113.1"));  // finds no peer: dropped
  std::this_thread::sleep_for(300ms);        // the sender takes it at once
  PeerUp();
  Feed(w, Line(10, "19005", "203.0.113.2"));
  Feed(w, Line(5, "5710", "203.0.113.3"));
  Feed(w, Line(6, "5710", "127.0.0.1"));
  Feed(w, Line(6, "5710", "203.0.113.4"));
  Feed(w, Line(6, "5710", "203.0.113.5"));
  ASSERT_TRUE(WaitFrames(2));
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].first, "hznindexd");
    EXPECT_NE(frames[0].second.find(kx::json::Marshal(Line(6, "5710", "203.0.113.4"))),
              std::string::npos);
    EXPECT_NE(frames[1].second.find("203.0.113.5"), std::string::npos);
  }
  // The peer restarts: the end of the stream is noticed, and the next alert reconnects first.
  peer->Close();
  PeerUp();
  ASSERT_TRUE(WaitFor(
      [&] { return Log().find("hzn.BlocklistWriter.CBEOF:1") != std::string::npos; }, 5s));
  for (int i = 0; i < 5; ++i) Feed(w, Line(8, "5710", "198.51.100." + std::to_string(i + 1)));
  ASSERT_TRUE(WaitFrames(7));
  w.Close();
  std::unique_lock<std::mutex> lock(mu);
  // One connection for the run of five: the restarted peer saw exactly one end of stream.
  EXPECT_TRUE(cv.wait_for(lock, 2s, [&] { return peer_eofs >= 1; }));
  EXPECT_EQ(peer_eofs, 1);
}

// A request goes out once the live index writer of its day says the line is stored (on a later
// entry of the day or on its final marker), in the order the lines came; another day's count
// frees none of it.
TEST_F(BlocklistWriterTest, RequestsWaitUntilTheirLinesAreStored) {
  PeerUp();
  BlocklistWriter w(le, Options());
  ASSERT_TRUE(w.Start(nullptr).ok());
  auto feed = [&](const std::string& day, const std::string& line, uint64_t after, uint64_t stored) {
    hznindexd_common::Entry e = hznindexd_common::NewEntry(day, day, line, 0, 0);
    e.StoredAfter = after;
    e.StoredLines = stored;
    EXPECT_TRUE(w.Handle(e));
  };
  auto stored = [&](const std::string& day, uint64_t lines) {
    hznindexd_common::Entry fin = hznindexd_common::FinalEntry(day);
    fin.StoredLines = lines;
    EXPECT_TRUE(w.Handle(fin));
  };
  auto sent = [&] {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const auto& [origin, payload] : frames) {
      for (const char* src : {"203.0.113.1", "203.0.113.2", "203.0.113.3", "203.0.113.4", "203.0.113.5"})
        if (payload.find(src) != std::string::npos) out.push_back(src);
    }
    return out;
  };
  feed("20240501", Line(8, "5710", "203.0.113.1"), 1, 0);
  feed("20240501", Line(8, "5710", "203.0.113.2"), 2, 0);
  feed("20240502", Line(8, "5710", "203.0.113.3"), 1, 0);
  feed("20240501", Line(5, "5710", "198.51.100.1"), 3, 0);  // does not qualify: frees nothing
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(sent().empty());
  stored("20240501", 1);
  ASSERT_TRUE(WaitFrames(1));
  // A later entry of the day brings the count on: the line before it goes, its own waits.
  feed("20240501", Line(8, "5710", "203.0.113.4"), 4, 2);
  ASSERT_TRUE(WaitFrames(2));
  feed("20240502", Line(8, "5710", "203.0.113.5"), 1, 1);  // stored already: goes at once
  ASSERT_TRUE(WaitFrames(4));
  stored("20240501", 4);
  ASSERT_TRUE(WaitFrames(5));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sent(), (std::vector<std::string>{"203.0.113.1", "203.0.113.2", "203.0.113.3",
                                              "203.0.113.5", "203.0.113.4"}));
  w.Close();
}

// Requests that are due when the stop comes are sent before the connection ends: their lines are
// stored and no restart reads them again.
TEST_F(BlocklistWriterTest, StopSendsTheRequestsThatAreDue) {
  PeerUp();
  BlocklistOptions o = Options();
  o.StopDrain = 60s;  // generous: a loaded machine still sends them all
  BlocklistWriter w(le, o);
  ASSERT_TRUE(w.Start(nullptr).ok());
  const int n = 1000;
  for (int i = 0; i < n; ++i) Feed(w, Line(8, "5710", "203.0.113.7", std::to_string(i)));
  w.Stop(true);
  EXPECT_TRUE(WaitFrames(n, 10s));
  EXPECT_EQ(LoggedDrops(), 0u);
}

TEST_F(BlocklistWriterTest, ABurstArrivesWholeInOrderWithFreshIdentifiers) {
  PeerUp();
  BlocklistWriter w(le, Options());
  ASSERT_TRUE(w.Start(nullptr).ok());
  // Lines of different lengths, more than the socket's buffers hold at once.
  const int n = 700;
  for (int i = 0; i < n; ++i)
    Feed(w, Line(8, "5710", "198.51.100." + std::to_string(i % 250 + 1), std::string(i % 97, 'x')));
  ASSERT_TRUE(WaitFrames(n));
  w.Close();
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(frames.size(), static_cast<size_t>(n));
  std::set<std::string> ids;
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].first, "hznindexd");
    TRequest r;
    ASSERT_TRUE(kx::json::Unmarshal(frames[i].second, r).ok()) << frames[i].second;
    ASSERT_EQ(r.Args.size(), 1u);
    EXPECT_EQ(r.Args[0].Params["data"],
              Line(8, "5710", "198.51.100." + std::to_string(i % 250 + 1), std::string(i % 97, 'x')));
    ids.insert(r.ClientID);
    ids.insert(r.InteractionID);
  }
  EXPECT_EQ(ids.size(), 2u * n);
}

TEST_F(BlocklistWriterTest, UsersFileFailureIsLoggedAndTheUserIsBlocked) {
  PeerUp();
  BlocklistOptions o = Options();
  o.SystemUser = []() -> kx::Result<hzn_typedef::TAuthUser> {
    hzn_typedef::TAuthUser u;
    u.IsBlocked = true;
    return {u, kx::Err("system user not found")};
  };
  BlocklistWriter w(le, o);
  EXPECT_EQ(w.Start(nullptr).text(), "system user not found");
  EXPECT_NE(Log().find("hzn.BloclistWriter.Start:socket connected"), std::string::npos);
  EXPECT_NE(Log().find("hzn.BlocklistWriter.Start:error:system user not found"), std::string::npos);
  Feed(w, Line(12, "5710", "203.0.113.9"));
  ASSERT_TRUE(WaitFrames(1));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_NE(frames[0].second.find(R"("IsBlocked":true)"), std::string::npos);
}

TEST_F(BlocklistWriterTest, HungPeerNeverStallsTheDispatch) {
  PeerUp();
  {
    std::lock_guard<std::mutex> lock(mu);
    hang = true;
  }
  BlocklistOptions o = Options(100);
  o.DropLogEvery = 1s;
  BlocklistWriter w(le, o);
  ASSERT_TRUE(w.Start(nullptr).ok());
  // Large lines fill the socket buffers quickly, so the sender ends up waiting on the peer.
  const std::string line = Line(8, "5710", "203.0.113.7", std::string(4000, 'p'));
  hznindexd_common::Entry e = hznindexd_common::NewEntry("20240501", "20240501", line, 0, 0);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(w.Handle(e));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The whole burst is counted in the log once the last drop line is DropLogEvery old, while the
  // sender still waits out its write deadline. Only the queue, the sender's batch and the socket
  // buffers hold what is not counted.
  ASSERT_TRUE(WaitFor([&] { return LoggedDrops() >= 19000; }, 5s)) << LoggedDrops() << Log();
  // Stopping does not wait out the write deadline of the hung peer.
  const auto stop = std::chrono::steady_clock::now();
  w.Stop(true);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 3s);
}

TEST_F(BlocklistWriterTest, TheQueueKeepsTheNewestWithinItsBound) {
  struct Case {
    const char* name;
    size_t requests, bytes;
  };
  const Case cases[] = {
      {"at most 100 requests", 100, 64 << 20},
      {"at most 400 KiB of lines", 100000, 400 << 10},
  };
  // A hung peer holds the sender, so nearly all of a burst waits in the queue.
  const int n = 5000;
  // Appended rather than joined with +, over which g++ 12 at -O3 warns falsely of reads past the
  // string's bounds.
  auto line = [](int i) {
    return Line(8, "5710", "203.0.113.7", std::to_string(i).append(4000, 'p'));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mu);
      frames.clear();
      hang = true;
    }
    peer.reset();
    PeerUp();
    const size_t log_from = Log().size();
    BlocklistOptions o = Options(c.requests);
    o.QueueBytes = c.bytes;
    // The burst is fed while the peer hangs; on a loaded machine that can take longer than the
    // write deadline, and a batch given up midway would be counted nowhere.
    o.WriteDeadline = std::chrono::minutes(2);
    BlocklistWriter w(le, o);
    ASSERT_TRUE(w.Start(nullptr).ok());
    for (int i = 0; i < n; ++i) Feed(w, line(i));
    Release();
    const std::string newest = kx::json::Marshal(line(n - 1));
    ASSERT_TRUE(WaitFor(
        [&] {
          std::lock_guard<std::mutex> lock(mu);
          return !frames.empty() && frames.back().second.find(newest) != std::string::npos;
        },
        20s));
    w.Close();
    std::lock_guard<std::mutex> lock(mu);
    // What the queue held, the sender's batch and the socket buffers: well under the burst.
    EXPECT_LT(frames.size(), static_cast<size_t>(n / 4));
    EXPECT_EQ(frames.size() + LoggedDrops(log_from), static_cast<size_t>(n));
  }
}

TEST_F(BlocklistWriterTest, ABatchThatFoundThePeerGoneGoesOverANewConnection) {
  // A listener of the test's own: unlike a server of the socket library, it can stop reading a
  // connection without ending it, so the writer's reader notices nothing.
  const int listener = RawListener(4);
  ASSERT_GE(listener, 0);
  auto accept = [&] {
    pollfd p{listener, POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  };

  BlocklistWriter w(le, Options());
  ASSERT_TRUE(w.Start(nullptr).ok());
  const int first = accept();
  ASSERT_GE(first, 0);
  // Every write on the connection now fails before a byte of it goes out (EPIPE).
  ASSERT_EQ(::shutdown(first, SHUT_RD), 0);
  Feed(w, Line(8, "5710", "203.0.113.7"));
  const int second = accept();
  ASSERT_GE(second, 0) << Log();
  kx_socket2_common::Conn conn(second, "writer");
  const kx_socket2_common::TMessage m = kx_socket2_common::MessageRead(&conn, 5s);
  ASSERT_TRUE(m.Err.ok()) << m.Err.text();
  EXPECT_EQ(m.Origin, "hznindexd");
  EXPECT_NE(m.Payload.find(kx::json::Marshal(Line(8, "5710", "203.0.113.7"))), std::string::npos);
  w.Close();
  ::close(first);
  ::close(listener);
}

// A peer that listens and never accepts, its backlog full: neither the writer's start nor its
// stop waits on it, wherever the sender is when the stop comes, though a connect and a write may
// each wait a minute here.
TEST_F(BlocklistWriterTest, StartAndStopDoNotWaitOnAPeerThatNeverAccepts) {
  const int listener = RawListener(0);
  ASSERT_GE(listener, 0);
  const std::string path = dir + "/p.sock";
  const sockaddr_un addr = Address(path);
  std::vector<int> fillers;
  for (;;) {
    const int f = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(f, 0);
    if (::connect(f, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(f);
      break;
    }
    fillers.push_back(f);
  }
  BlocklistOptions o = Options();
  o.WriteDeadline = 60s;
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(0, 300);
  for (int run = 0; run < 3; ++run) {
    BlocklistWriter w(le, o);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(w.Start(nullptr).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    Feed(w, Line(8, "5710", "203.0.113.7"));
    const int wait = delay_ms(rng);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    start = std::chrono::steady_clock::now();
    w.Stop(true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "stop after " << wait << " ms";
  }
  EXPECT_NE(Log().find("hzn.BlocklistWriter.Start:error:dial unix " + path + ": connect: " +
                       kx::ErrnoText(EAGAIN)),
            std::string::npos);
  for (int f : fillers) ::close(f);
  ::close(listener);
}

// Whatever is wrong with the users file or its key, the user is a blocked empty one and the error
// names the file it is about: the key file for a key of the wrong size, the users file otherwise,
// with the key file beside it where the plaintext shows the key may be wrong.
TEST(SystemUserFromFile, TheSystemUserOrABlockedEmptyOne) {
  ASSERT_NO_FATAL_FAILURE(hzn_testing::RequireSandbox());
  const std::string dat = hzn_typedef::kUsersFilePath;
  const std::string key = hzn_typedef::kUsersKeyPath;
  const std::string alice = R"({"id":"u1","username":"alice","group_id":"g1"})";
  const std::string users = hzn_testing::UsersJSON(alice + R"(,{"id":"u0","username":"system","group_id":"g1"})");
  // Bytes of every value, the same in every run.
  std::mt19937 gen(43);
  std::string random(600, '\0');
  for (char& c : random) c = static_cast<char>(gen());
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string random_text = random.substr(0, 16);
  for (int i = 0; i < 600; ++i) random_text += alphabet[gen() % 64];
  const std::string users_file = "users file " + dat + ": ";
  const std::string wrong_key =
      users_file + "not text when decrypted with the key file " + key + " (a wrong key, or a damaged file): ";

  struct Case {
    std::string name;
    std::function<void()> make;
    std::string says;  // the start of the error
  };
  auto write = [&](const std::string& path, const std::string& data) {
    return [=] { hzn_testing::WriteFile(path, data, 0600); };
  };
  const Case cases[] = {
      {"missing", [&] { std::filesystem::remove_all("/var/hzn/data"); std::filesystem::create_directories("/var/hzn/data"); },
       "open " + dat + ": "},
      {"cut", [&] {
         const std::string blob = hzn_testing::WriteUsersFile(dat, key, users).dat;
         hzn_testing::WriteFile(dat, blob.substr(0, blob.size() / 2), 0600);
       }, users_file},
      {"random bytes", write(dat, random), users_file},
      {"random text", write(dat, random_text), wrong_key},
      {"empty", write(dat, ""), users_file + "too short: 0 bytes, less than the 16-byte IV"},
      {"wrongly keyed", write(key, std::string(32, 'k')), wrong_key},
      {"key of a wrong size", write(key, std::string(31, 'k')),
       "key file " + key + ": crypto/aes: invalid key size 31"},
      {"no system user",
       [&] { hzn_testing::WriteUsersFile(dat, key, hzn_testing::UsersJSON(alice)); },
       "system user not found in the users file " + dat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name != "missing") hzn_testing::WriteUsersFile(dat, key, users);
    c.make();
    auto got = SystemUserFromFile();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text().rfind(c.says, 0), 0u) << got.error().text();
    EXPECT_TRUE(got->IsBlocked);
    EXPECT_EQ(got->Username, "");
  }

  hzn_testing::WriteUsersFile(dat, key, users);
  auto got = SystemUserFromFile();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Id, "u0");
  EXPECT_TRUE(got->IsAuthenticated);
  EXPECT_FALSE(got->IsBlocked);
  EXPECT_EQ(got->Permissions.Name, "Admins");
  EXPECT_EQ(got->TestMapFlat.count("fw.edit"), 1u);
}

}  // namespace
}  // namespace hznindexd_hzn
