// Stand-in for the product daemon's end of hznindexd's socket, built on the socket library's own
// server mode. It records every frame it reads, one line each: the origin, a tab, the payload.
//   socket_peer --record FILE [--socket PATH] [--hang | --stall | --accept-one] [--uid UID] [--count]
// --hang     stop reading: the first frame is never taken, so the client's writes back up
// --stall    a listener that never accepts, its backlog of connections full before its socket
//            file is in place: every connect to it waits
// --accept-one  accepts the first connection, then stalls: reads nothing and accepts no other,
//            its backlog full
// --uid UID  run as that user (its socket file then belongs to it)
// --count    write only the number of frames read to FILE, every 20 ms (for rate runs)
// It ends at SIGTERM or SIGINT at once, without reading what is left: a client with frames in
// flight then sees a reset. Start it late, or again, to test those cases.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "kx_socket2/socket/socket.h"

namespace {

sockaddr_un address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

// Connects to the listener until its backlog takes no more; the connections stay open.
void fillBacklog(const std::string& path) {
  const sockaddr_un a = address(path);
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) ::close(fd);
      return;
    }
  }
}

// A listener without the socket library, for the peers that stall: the socket file is bound
// under another name and moved into place once the listener is as it should be seen.
bool stallingListener(const std::string& path, bool accept_one) {
  const std::string tmp = path + ".new";
  ::unlink(tmp.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un a = address(tmp);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 0) != 0 || ::chmod(tmp.c_str(), 0660) != 0) {
    std::perror("socket_peer: listen");
    return false;
  }
  if (!accept_one) fillBacklog(tmp);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::perror("socket_peer: rename");
    return false;
  }
  if (accept_one) {
    std::thread([fd, path] {
      while (::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) < 0 && errno == EINTR) {
      }
      fillBacklog(path);
    }).detach();
  }
  return true;
}

[[noreturn]] void waitForStop(const sigset_t& stop) {
  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string record, socket_path = "/var/hzn/data/hznindexd.sock";
  bool hang = false, count_only = false, stall = false, accept_one = false;
  long uid = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--record" && i + 1 < argc) record = argv[++i];
    else if (a == "--socket" && i + 1 < argc) socket_path = argv[++i];
    else if (a == "--uid" && i + 1 < argc) uid = std::strtol(argv[++i], nullptr, 10);
    else if (a == "--hang") hang = true;
    else if (a == "--stall") stall = true;
    else if (a == "--accept-one") accept_one = true;
    else if (a == "--count") count_only = true;
    else {
      std::fprintf(stderr, "socket_peer: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (record.empty()) {
    std::fprintf(stderr, "socket_peer: --record FILE is required\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  if (uid != 0 && (::setgid(static_cast<gid_t>(uid)) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0)) {
    std::perror("socket_peer: setuid");
    return 1;
  }
  const int out = ::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) {
    std::perror("socket_peer: open");
    return 1;
  }
  if (stall || accept_one) {
    if (!stallingListener(socket_path, accept_one)) return 1;
    waitForStop(stop);
  }
  std::atomic<uint64_t> frames{0};
  const std::filesystem::path path(socket_path);
  auto made = kx_socket2_socket::Socket::New(
      "hznd", "server", path.filename().string(), path.parent_path().string() + "/", 0660, uid,
      uid,
      [&](const std::string& origin, const std::string& payload) {
        if (hang) ::pause();
        ++frames;
        if (count_only) return;
        std::string line = origin + "\t" + payload + "\n";
        (void)!::write(out, line.data(), line.size());
      },
      [](const std::string& text) { std::fprintf(stderr, "socket_peer: %s\n", text.c_str()); },
      [](int, const std::string&) {}, [] {});
  if (!made.ok()) {
    std::fprintf(stderr, "socket_peer: %s\n", made.error().text().c_str());
    return 1;
  }
  if (kx::Error err = (*made)->Start()) {
    std::fprintf(stderr, "socket_peer: %s\n", err.text().c_str());
    return 1;
  }
  if (count_only) {
    std::thread([&] {
      const std::string tmp = record + ".tmp";
      for (;;) {
        std::FILE* f = std::fopen(tmp.c_str(), "w");
        if (f) {
          std::fprintf(f, "%llu\n", static_cast<unsigned long long>(frames.load()));
          std::fclose(f);
          std::rename(tmp.c_str(), record.c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }).detach();
  }
  waitForStop(stop);
}
