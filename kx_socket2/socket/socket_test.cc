#include "kx_socket2/socket/socket.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kx/go.h"
#include "tests/support/testing.h"

// Run right after the socket library's listen, between bind and the server's owner and mode steps,
// when set: the moment a writer of the directory could swap the socket file for a link.
std::function<void()> g_after_listen;

extern "C" int listen(int fd, int backlog) noexcept {
  const int rc = static_cast<int>(::syscall(SYS_listen, fd, backlog));
  if (g_after_listen) g_after_listen();
  return rc;
}

namespace kx_socket2_socket {
namespace {

using namespace std::chrono_literals;
constexpr uid_t kNobody = 65534;

// What the callbacks of one socket saw.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> frames;
  std::vector<std::string> logs;
  int eofs = 0;

  template <class Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, [&] { return pred(*this); });
  }
  int Eofs() {
    std::lock_guard<std::mutex> lock(mu);
    return eofs;
  }
  bool Logged(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& l : logs)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

std::unique_ptr<Socket> Make(Seen& seen, const std::string& name, const std::string& mode,
                             const std::string& dir, mode_t file_mode = 0660, int64_t uid = 0) {
  auto s = Socket::New(
      name, mode, "t.sock", dir + "/", file_mode, uid, 0,
      [&seen](const std::string& o, const std::string& p) {
        std::lock_guard<std::mutex> lock(seen.mu);
        seen.frames.emplace_back(o, p);
        seen.cv.notify_all();
      },
      [&seen](const std::string& t) {
        std::lock_guard<std::mutex> lock(seen.mu);
        seen.logs.push_back(t);
        seen.cv.notify_all();
      },
      [](int, const std::string&) {},
      [&seen] {
        std::lock_guard<std::mutex> lock(seen.mu);
        ++seen.eofs;
        seen.cv.notify_all();
      });
  EXPECT_TRUE(s.ok()) << s.error().text();
  return std::move(*s);
}

std::string MakeDir(mode_t mode = 0700) {
  std::string dir = hzn_testing::TempPath("sock");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), mode);
  return dir;
}

// A bare listening socket at dir/t.sock, for peers that misbehave on purpose.
struct RawServer {
  int fd = -1;
  sockaddr_un a{};
  std::vector<int> fillers;
  explicit RawServer(const std::string& dir, int backlog = 8) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a.sun_family = AF_UNIX;
    const std::string path = dir + "/t.sock";
    std::strcpy(a.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
  }
  ~RawServer() {
    for (int f : fillers) ::close(f);
    ::close(fd);
  }
  int Accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
  // Connects until the backlog takes no more: a further connect then waits for an accept.
  void FillBacklog() {
    for (;;) {
      const int f = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ASSERT_GE(f, 0);
      if (::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        EXPECT_EQ(errno, EAGAIN);
        ::close(f);
        return;
      }
      fillers.push_back(f);
    }
  }
};

std::string Le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

size_t Count(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(New, ChecksInOrder) {
  auto read = [](const std::string&, const std::string&) {};
  auto log = [](const std::string&) {};
  auto debug = [](int, const std::string&) {};
  auto eof = [] {};
  struct Case {
    const char* name;
    kx::Result<std::unique_ptr<Socket>> got;
    std::string err;
  };
  Case cases[] = {
      {"empty name and no read callback: the first check",
       Socket::New("n", "client", "", "/d/", 0, 0, 0, nullptr, log, debug, eof),
       "socket file name cannot be empty"},
      {"empty path", Socket::New("n", "client", "f", "", 0, 0, 0, read, log, debug, eof),
       "socket path cannot be empty"},
      {"no read", Socket::New("n", "client", "f", "/d/", 0, 0, 0, nullptr, log, debug, eof),
       "read callback cannot be nil"},
      {"no log", Socket::New("n", "client", "f", "/d/", 0, 0, 0, read, nullptr, debug, eof),
       "log callback cannot be nil"},
      {"no debug", Socket::New("n", "client", "f", "/d/", 0, 0, 0, read, log, nullptr, eof),
       "debug callback cannot be nil"},
      {"no eof", Socket::New("n", "client", "f", "/d/", 0, 0, 0, read, log, debug, nullptr),
       "eof callback cannot be nil"},
      {"server uid", Socket::New("n", "server", "f", "/d/", 0, -1, 0, read, log, debug, eof),
       "invalid socket uid supplied"},
      {"server gid", Socket::New("n", "server", "f", "/d/", 0, 0, -1, read, log, debug, eof),
       "invalid socket gid supplied"},
      {"mode", Socket::New("n", "Client", "f", "/d/", 0, 0, 0, read, log, debug, eof),
       "invalid mode supplied"},
      {"client ignores ids", Socket::New("", "client", "f", "/d/", 0, -1, -1, read, log, debug, eof),
       ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.error().text(), c.err);
    EXPECT_EQ(c.got.value() == nullptr, !c.err.empty());
  }
}

TEST(Socket, ClientAndServerExchangeFrames) {
  const std::string dir = MakeDir();
  Seen at_server, at_client;
  auto server = Make(at_server, "srv", "server", dir, 0640);
  ASSERT_TRUE(server->Start().ok());
  struct stat st {};
  ASSERT_EQ(::lstat((dir + "/t.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  auto client = Make(at_client, "cli", "client", dir);
  ASSERT_TRUE(client->Start().ok());
  EXPECT_TRUE(client->WriteBytes("").ok());  // an empty payload reaches no callback
  EXPECT_TRUE(client->WriteBytes("hello").ok());
  ASSERT_TRUE(at_server.WaitUntil([](Seen& s) { return s.frames.size() == 1; }));
  EXPECT_EQ(at_server.frames[0], std::make_pair(std::string("cli"), std::string("hello")));

  // The server writes to the peer it accepted last.
  ASSERT_TRUE(server->WriteBytes("reply").ok());
  ASSERT_TRUE(at_client.WaitUntil([](Seen& s) { return s.frames.size() == 1; }));
  EXPECT_EQ(at_client.frames[0], std::make_pair(std::string("srv"), std::string("reply")));

  // The server goes away: the client hears the end of the stream once, and its write fails.
  server->Close();
  ASSERT_TRUE(at_client.WaitUntil([](Seen& s) { return s.eofs == 1; }));
  EXPECT_FALSE(client->WriteBytes("late").ok());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(at_client.Eofs(), 1);
  EXPECT_EQ(at_server.Eofs(), 0);  // closed by the server itself: no report
}

TEST(Socket, ServerRemovesOnlyASocketAtItsPath) {
  const std::string dir = MakeDir();
  Seen seen;
  hzn_testing::WriteFile(dir + "/t.sock", "keep me");
  auto server = Make(seen, "srv", "server", dir);
  EXPECT_EQ(server->Start().text(), "kx_socket2.Start:error:" + dir + "/t.sock exists and is not a socket");
  EXPECT_EQ(hzn_testing::ReadFile(dir + "/t.sock"), "keep me");

  std::filesystem::remove(dir + "/t.sock");
  { RawServer orphan(dir); }  // leaves its socket file behind
  ASSERT_TRUE(server->Start().ok());
  EXPECT_TRUE(seen.Logged("socket: srv :orphan socket detected, removing"));
}

// A link planted at the socket path before Start, or swapped in for the socket file right after
// bind made it, leaves the file it points to with its owner and mode.
TEST(Socket, ServerFollowsNoLinkAtItsPath) {
  struct Case {
    const char* name;
    bool swapped;
    std::string err;
  };
  const std::string dir = MakeDir(0755);
  const std::string path = dir + "/t.sock";
  const Case cases[] = {
      {"planted", false, "kx_socket2.Start:error:" + path + " exists and is not a socket"},
      {"swapped in after bind", true, "chmod " + path + ": operation not supported"},
  };
  const std::string victim = dir + "/victim";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    hzn_testing::WriteFile(victim, "kept", 0600);
    ASSERT_EQ(::chown(victim.c_str(), 0, 0), 0);
    if (c.swapped) {
      g_after_listen = [&] {
        const std::string link = dir + "/link";
        EXPECT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
        EXPECT_EQ(::rename(link.c_str(), path.c_str()), 0);
      };
    } else {
      ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    }
    Seen seen;
    auto server = Make(seen, "srv", "server", dir, 0666, kNobody);
    EXPECT_EQ(server->Start().text(), c.err);
    g_after_listen = nullptr;
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST(Socket, ClientTalksOnlyToARootPeer) {
  struct Case {
    const char* name;
    mode_t dir_mode;
    uid_t file_owner;
    bool regular_file;
    std::string err;  // after the socket path
  };
  const Case cases[] = {
      {"socket owned by another user", 0755, kNobody, false, " is not a socket owned by root"},
      {"regular file in place of the socket", 0755, 0, true, " is not a socket owned by root"},
      {"directory writable by group", 0775, 0, false, "/ is writable by group or others"},
      {"directory writable by others", 0757, 0, false, "/ is writable by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = MakeDir(c.dir_mode);
    const std::string path = dir + "/t.sock";
    std::unique_ptr<RawServer> raw;
    if (c.regular_file) {
      hzn_testing::WriteFile(path, "");
    } else {
      raw = std::make_unique<RawServer>(dir);
      ASSERT_EQ(::chown(path.c_str(), c.file_owner, 0), 0);
    }
    Seen seen;
    auto client = Make(seen, "cli", "client", dir);
    const std::string subject = c.err[0] == '/' ? dir : path;
    EXPECT_EQ(client->Start().text(), "kx_socket2.Start:refused:" + subject + c.err);
    EXPECT_TRUE(seen.Logged("kx_socket2.Start:refused:"));
    EXPECT_FALSE(client->WriteBytes("x").ok());
    if (raw) {
      pollfd p{raw->fd, POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 0), 0);  // never connected
    }
  }

  const std::string dir = MakeDir();
  Seen seen;
  auto client = Make(seen, "cli", "client", dir);
  EXPECT_EQ(client->Start().text(),
            "dial unix " + dir + "/t.sock: connect: no such file or directory");
}

TEST(Socket, ClientRefusesAPeerThatIsNotRoot) {
  // The peer listens as nobody; its socket file is then handed to root, so that only the
  // peer's credentials tell.
  const std::string dir = MakeDir(0755);
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(2);
    RawServer peer(dir);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    _exit(0);
  }
  // The peer goes however the case ends; it would otherwise outlive a failing one and hold its
  // output open.
  struct Reaper {
    pid_t pid;
    ~Reaper() { hzn_testing::WaitChild(pid, std::chrono::seconds(0)); }
  } reaper{child};
  // Only the child holds the write end: one that ends before it is ready ends the read too.
  ::close(ready[1]);
  char c;
  const ssize_t got = ::read(ready[0], &c, 1);
  ::close(ready[0]);
  ASSERT_EQ(got, 1) << "the peer did not start";
  ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown((dir + "/t.sock").c_str(), 0, 0), 0);
  Seen seen;
  auto client = Make(seen, "cli", "client", dir);
  EXPECT_EQ(client->Start().text(), "kx_socket2.Start:refused:the peer of " + dir +
                                        "/t.sock runs as uid 65534, not root");
}

TEST(Socket, ServerAcceptsOnlyRootAndTheSocketOwner) {
  for (const int64_t owner : {int64_t{0}, int64_t{kNobody}}) {
    SCOPED_TRACE(owner);
    const std::string dir = MakeDir(0755);
    Seen seen;
    auto server = Make(seen, "srv", "server", dir, 0666, owner);
    ASSERT_TRUE(server->Start().ok());
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(2);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strcpy(a.sun_path, (dir + "/t.sock").c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
      const std::string frame = Le32(9) + Le32(400) + Le32(0) + "x";
      (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      char b;
      (void)!::recv(fd, &b, 1, 0);  // until the server closes
      _exit(0);
    }
    // The peer waits until the server closes its connection: one that a failing server keeps
    // open is killed after a while rather than holding the case.
    int status = 0;
    if (owner == 0) {
      const bool logged = seen.WaitUntil([](Seen& s) { return !s.logs.empty(); });
      EXPECT_TRUE(logged);
      EXPECT_TRUE(seen.Logged("socket: srv :peer uid 65534 refused"));
      status = hzn_testing::WaitChild(child, std::chrono::seconds(logged ? 10 : 0));
      EXPECT_TRUE(seen.frames.empty());
    } else {
      const bool framed = seen.WaitUntil([](Seen& s) { return s.frames.size() == 1; });
      EXPECT_TRUE(framed);
      server->Close();
      status = hzn_testing::WaitChild(child, std::chrono::seconds(10));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST(Socket, ReadTaskEndsTheConnectionOnABrokenStream) {
  struct Case {
    const char* name;
    std::string bytes;
    bool close_after;  // the peer ends the stream after the bytes
    std::string log;   // "" when nothing is logged
  };
  const Case cases[] = {
      {"peer closes", "", true, ""},
      {"4 GB length prefix", Le32(0xFFFFFFFF) + "more", false,
       "socket \"cli\" read loop:error:received message that is too large for buffer. received "
       "size = 4294967295, limit=52428800"},
      {"stall inside a frame past the deadline", Le32(20) + Le32(400), false,
       "socket \"cli\" read loop:error:read unix @->"},
      {"mismatched origin", Le32(10) + Le32(400) + Le32(5) + "ab", false,
       "read loop:error:received message with mismatched origin, expected  13, read 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = MakeDir();
    RawServer raw(dir);
    Seen seen;
    auto client = Make(seen, "cli", "client", dir);
    client->SetDeadlines(300ms, 1s);
    ASSERT_TRUE(client->Start().ok());
    const int peer = raw.Accept();
    if (!c.bytes.empty()) ::send(peer, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
    if (c.close_after) ::shutdown(peer, SHUT_WR);
    ASSERT_TRUE(seen.WaitUntil([](Seen& s) { return s.eofs == 1; }));
    if (c.log.empty()) {
      EXPECT_TRUE(seen.logs.empty());
    } else {
      EXPECT_TRUE(seen.Logged(c.log));
    }
    // The client's side of the connection is gone: the peer reads the end of the stream.
    char b;
    EXPECT_EQ(::recv(peer, &b, 1, 0), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(seen.Eofs(), 1);
    ::close(peer);
  }
}

TEST(Socket, IdleConnectionOutlivesTheDeadline) {
  const std::string dir = MakeDir();
  RawServer raw(dir);
  Seen seen;
  auto client = Make(seen, "cli", "client", dir);
  client->SetDeadlines(50ms, 1s);
  ASSERT_TRUE(client->Start().ok());
  const int peer = raw.Accept();
  std::this_thread::sleep_for(300ms);
  const std::string frame = Le32(10) + Le32(400) + Le32(1) + "sx";
  ::send(peer, frame.data(), frame.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(seen.WaitUntil([](Seen& s) { return s.frames.size() == 1; }));
  EXPECT_EQ(seen.Eofs(), 0);
  ::close(peer);
}

TEST(Socket, PeerResetReportsTheEndOnce) {
  const std::string dir = MakeDir();
  RawServer raw(dir);
  Seen seen;
  auto client = Make(seen, "cli", "client", dir);
  ASSERT_TRUE(client->Start().ok());
  const int peer = raw.Accept();
  ASSERT_TRUE(client->WriteBytes("never read").ok());
  ::close(peer);  // with data unread: the client reads ECONNRESET
  ASSERT_TRUE(seen.WaitUntil([](Seen& s) { return s.eofs == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen.Eofs(), 1);
  EXPECT_TRUE(seen.logs.empty());
}

TEST(Socket, ReconnectsLeakNoDescriptorOrTask) {
  const std::string dir = MakeDir();
  Seen at_server, at_client;
  auto server = Make(at_server, "srv", "server", dir);
  ASSERT_TRUE(server->Start().ok());
  auto client = Make(at_client, "cli", "client", dir);
  ASSERT_TRUE(client->Start().ok());
  ASSERT_TRUE(client->WriteBytes("0").ok());
  ASSERT_TRUE(at_server.WaitUntil([](Seen& s) { return s.frames.size() == 1; }));
  const size_t fds = Count("/proc/self/fd"), tasks = Count("/proc/self/task");
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(client->Start().ok());
    ASSERT_TRUE(client->WriteBytes(std::to_string(i)).ok());
  }
  ASSERT_TRUE(at_server.WaitUntil([](Seen& s) { return s.frames.size() == 51; }));
  // The server reaps a gone peer's task at its next accept.
  ASSERT_TRUE(at_server.WaitUntil([](Seen& s) { return s.eofs == 50; }));
  ASSERT_TRUE(client->Start().ok());
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(Count("/proc/self/fd"), fds + 1);
  EXPECT_LE(Count("/proc/self/task"), tasks + 1);
  EXPECT_EQ(at_client.Eofs(), 0);  // closing its own connection is no end of stream
}

// A client waits for room in a full backlog; Start without waiting fails at once instead.
TEST(Socket, ClientStartOnAFullBacklog) {
  const std::string dir = MakeDir();
  RawServer raw(dir, 0);
  raw.FillBacklog();
  Seen seen;
  auto client = Make(seen, "cli", "client", dir);
  client->SetDeadlines(15s, 30s);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client->Start(ConnectWait::kNone).text(),
            "dial unix " + dir + "/t.sock: connect: " + kx::ErrnoText(EAGAIN));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  std::atomic<bool> started{false};
  kx::Error err;
  std::thread t([&] {
    err = client->Start();
    started = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(started);
  // The peer accepts one: the waiting start takes the room this makes.
  const int first = raw.Accept();
  ASSERT_GE(first, 0);
  t.join();
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_TRUE(client->WriteBytes("x").ok());
  ::close(first);
}

// Close ends at once a start or a write that would wait on the peer for the whole deadline
// (30 s here), and a start after Close fails.
TEST(Socket, CloseEndsAConnectOrWriteThatWaitsOnThePeer) {
  struct Case {
    const char* name;
    bool accepted;  // the peer accepts the connection (and reads nothing), else its backlog is full
    std::string err;
  };
  const std::string dir = MakeDir();
  const Case cases[] = {
      {"connect to a full backlog", false, "closed"},
      {"write to a peer that reads nothing", true, "write unix @->" + dir + "/t.sock: write: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer raw(dir, 0);
    Seen seen;
    auto client = Make(seen, "cli", "client", dir);
    client->SetDeadlines(15s, 30s);
    int peer = -1;
    if (c.accepted) {
      ASSERT_TRUE(client->Start().ok());
      peer = raw.Accept();
      ASSERT_GE(peer, 0);
    } else {
      raw.FillBacklog();
    }
    std::atomic<bool> began{false}, ended{false};
    kx::Error err;
    // More than the socket buffers hold, so that the write waits on the peer.
    const std::string payload(8 << 20, 'x');
    std::thread t([&] {
      began = true;
      err = c.accepted ? client->WriteBytes(payload) : client->Start();
      ended = true;
    });
    // Until the wait is under way: the first bytes reached the peer, or the start began a while
    // ago. Should Close come first all the same, the start fails at once and says so.
    int unread = 0;
    while (c.accepted ? ::ioctl(peer, FIONREAD, &unread) == 0 && unread == 0 : !began)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(ended);
    const auto start = std::chrono::steady_clock::now();
    client->Close();
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    if (c.accepted)
      EXPECT_EQ(err.text().substr(0, c.err.size()), c.err);
    else
      EXPECT_NE(err.text().find(c.err), std::string::npos) << err.text();
    EXPECT_EQ(client->Start().text(), "kx_socket2.Start:error:the socket is closed");
    EXPECT_EQ(seen.Eofs(), 0);
    if (peer >= 0) ::close(peer);
    ::unlink((dir + "/t.sock").c_str());
  }
}

}  // namespace
}  // namespace kx_socket2_socket
