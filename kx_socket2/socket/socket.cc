#include "kx_socket2/socket/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "kx/go.h"
#include "kx_file/file.h"

namespace kx_socket2_socket {

namespace {

using kx_socket2_common::Conn;
using kx_socket2_common::ReadFault;

// Read failures in a row, at a frame boundary, after which the read task gives up on the
// connection instead of spinning on it.
constexpr int kReadErrorsInARow = 3;

// The longest pause between two connects to a peer whose backlog is full: how late a connect
// notices room made by the peer's accept.
constexpr int kConnectPauseMaxMs = 50;

using SteadyClock = std::chrono::steady_clock;

kx::Result<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path)
    return kx::Err("socket path too long: " + path);
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

kx::Result<uid_t> peerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return kx::Err("getsockopt: " + kx::ErrnoText(errno));
  return cred.uid;
}

}  // namespace

kx::Result<std::unique_ptr<Socket>> Socket::New(std::string name, std::string mode,
                                                std::string file_name, std::string path,
                                                mode_t file_mode, int64_t uid, int64_t gid,
                                                ReadFunc on_read, LogFunc on_log,
                                                DebugFunc on_debug, EOFFunc on_eof) {
  if (file_name.empty()) return kx::Err("socket file name cannot be empty");
  if (path.empty()) return kx::Err("socket path cannot be empty");
  if (!on_read) return kx::Err("read callback cannot be nil");
  if (!on_log) return kx::Err("log callback cannot be nil");
  if (!on_debug) return kx::Err("debug callback cannot be nil");
  if (!on_eof) return kx::Err("eof callback cannot be nil");
  if (mode == "server" && uid < 0) return kx::Err("invalid socket uid supplied");
  if (mode == "server" && gid < 0) return kx::Err("invalid socket gid supplied");
  if (mode != "client" && mode != "server") return kx::Err("invalid mode supplied");
  ConfigOpts c{std::move(name),     std::move(mode),    std::move(file_name),
               std::move(path),     file_mode,          uid,
               gid,                 std::move(on_read), std::move(on_log),
               std::move(on_debug), std::move(on_eof)};
  const int closed_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (closed_fd < 0) return kx::Err("eventfd: " + kx::ErrnoText(errno));
  return std::unique_ptr<Socket>(new Socket(std::move(c), closed_fd));
}

Socket::~Socket() {
  Close();
  ::close(closed_fd_);
}

void Socket::SetDeadlines(std::chrono::milliseconds read, std::chrono::milliseconds write) {
  read_deadline_ms_ = read.count();
  write_deadline_ms_ = write.count();
}

kx::Error Socket::Start(ConnectWait wait) {
  std::lock_guard<std::mutex> lock(life_mu_);
  if (closed_) return kx::Err("kx_socket2.Start:error:the socket is closed");
  closeLocked();
  return config_.SocketMode == "server" ? startInServerMode() : startInClientMode(wait);
}

void Socket::Close() {
  // Said before life_mu_ is taken: a start holds it while it waits to connect.
  if (!closed_.exchange(true)) {
    const uint64_t one = 1;
    (void)!::write(closed_fd_, &one, sizeof one);
  }
  std::lock_guard<std::mutex> lock(life_mu_);
  closeLocked();
}

void Socket::closeLocked() {
  if (accept_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    accept_.join();
  }
  if (wake_ >= 0) ::close(wake_);
  if (listener_ >= 0) ::close(listener_);
  wake_ = listener_ = -1;
  std::list<Task> ending;
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    for (Task& t : tasks_) t.conn->Shutdown(true);
    ending.splice(ending.end(), tasks_);
    conn_.reset();
  }
  for (Task& t : ending) t.thread.join();
}

kx::Error Socket::startInClientMode(ConnectWait wait) {
  const std::string path = Path();
  auto refuse = [&](const std::string& why) {
    const std::string text = "kx_socket2.Start:refused:" + why;
    config_.CallbackLog(text);
    return kx::Err(text);
  };
  // Checked before connecting: whoever may replace the socket file could stand in for the peer.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return kx::Err("dial unix " + path + ": connect: " + kx::ErrnoText(errno));
  if (!S_ISSOCK(st.st_mode) || st.st_uid != 0)
    return refuse(path + " is not a socket owned by root");
  struct stat dir {};
  if (::stat(config_.Path_Socket.c_str(), &dir) != 0)
    return kx::Err("dial unix " + path + ": connect: " + kx::ErrnoText(errno));
  if (kx::Error open_dir = kx_file::DirCheck(config_.Path_Socket)) return refuse(open_dir.text());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return kx::Err("dial unix " + path + ": socket: " + kx::ErrnoText(errno));
  auto conn = std::make_shared<Conn>(fd, path);
  if (kx::Error err = dial(fd, path, wait)) return err;
  auto uid = peerUid(fd);
  if (!uid.ok()) return kx::Err("dial unix " + path + ": " + uid.error().text());
  if (*uid != 0) return refuse(fmt::format("the peer of {} runs as uid {}, not root", path, *uid));
  std::lock_guard<std::mutex> lock(conn_mu_);
  conn_ = conn;
  startReader(conn);
  return {};
}

// A Unix socket's connect completes at once, or fails with EAGAIN while the peer's backlog of
// connections is full; no event tells when the peer makes room. So it is tried again after a
// pause that grows, and the pause is a wait on Close, which ends it at once. A peer that stops
// accepting holds the caller no longer than the write deadline.
kx::Error Socket::dial(int fd, const std::string& path, ConnectWait wait) {
  auto addr = unixAddress(path);
  if (!addr.ok()) return addr.error();
  const auto end = SteadyClock::now() + std::chrono::milliseconds(write_deadline_ms_.load());
  int pause_ms = 1;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) == 0)
      return {};
    const int err = errno;
    if (err == EINTR) continue;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - SteadyClock::now()).count();
    if (err != EAGAIN || wait == ConnectWait::kNone || left <= 0)
      return kx::Err("dial unix " + path + ": connect: " + kx::ErrnoText(err));
    pollfd p{closed_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(pause_ms, left))) > 0)
      return kx::Err("dial unix " + path + ": connect: the socket was closed");
    pause_ms = std::min(pause_ms * 2, kConnectPauseMaxMs);
  }
}

kx::Error Socket::startInServerMode() {
  const std::string path = Path();
  auto addr = unixAddress(path);
  if (!addr.ok()) return addr.error();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // Only a socket left by an earlier run is ours to remove; any other file stays.
    if (!S_ISSOCK(st.st_mode))
      return kx::Err("kx_socket2.Start:error:" + path + " exists and is not a socket");
    config_.CallbackLog(fmt::format("socket: {} :orphan socket detected, removing", config_.Name));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return kx::Err(kx::PathErrorText("remove", path, errno));
  }
  config_.CallbackDebug(1, "socket:opening socket listener");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kx::Err("listen unix " + path + ": socket: " + kx::ErrnoText(errno));
  // The socket file takes this mode when bind creates it: owner-only until it has its owner.
  ::fchmod(fd, 0600);
  auto fail = [&](std::string text) {
    ::close(fd);
    return kx::Err(std::move(text));
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0)
    return fail("listen unix " + path + ": bind: " + kx::ErrnoText(errno));
  if (::listen(fd, SOMAXCONN) != 0)
    return fail("listen unix " + path + ": listen: " + kx::ErrnoText(errno));
  // The mode is set here rather than on the descriptor before bind, where the umask would take
  // bits off it. Whoever may write the directory can put a link at the path once bind has made
  // the file: neither step follows one (the mode step fails on a link).
  if (::fchownat(AT_FDCWD, path.c_str(), static_cast<uid_t>(config_.Socket_Uid),
                 static_cast<gid_t>(config_.Socket_Gid), AT_SYMLINK_NOFOLLOW) != 0)
    return fail(kx::PathErrorText("chown", path, errno));
  if (::fchmodat(AT_FDCWD, path.c_str(), config_.Socket_FileMode, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(kx::PathErrorText("chmod", path, errno));
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return fail("eventfd: " + kx::ErrnoText(errno));
  listener_ = fd;
  wake_ = wake;
  config_.CallbackDebug(
      1, fmt::format("kx_socket2: {} :listening for socket connection", config_.Name));
  accept_ = std::thread([this] { listen(); });
  return {};
}

void Socket::listen() {
  for (;;) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      config_.CallbackLog(fmt::format("socket \"{}\" accept:error:{}", config_.Name,
                                      kx::ErrnoText(errno)));
      return;
    }
    if (p[1].revents != 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      config_.CallbackLog(fmt::format("socket \"{}\" accept:error:{}", config_.Name,
                                      kx::ErrnoText(errno)));
      return;
    }
    auto conn = std::make_shared<Conn>(fd, Path());
    auto uid = peerUid(fd);
    if (!uid.ok() || (*uid != 0 && static_cast<int64_t>(*uid) != config_.Socket_Uid)) {
      config_.CallbackLog(uid.ok() ? fmt::format("socket: {} :peer uid {} refused", config_.Name,
                                                 *uid)
                                   : fmt::format("socket: {} :peer refused: {}", config_.Name,
                                                 uid.error().text()));
      continue;
    }
    std::lock_guard<std::mutex> lock(conn_mu_);
    reap(false);
    conn_ = conn;
    startReader(conn);
  }
}

// Under conn_mu_.
void Socket::startReader(std::shared_ptr<Conn> conn) {
  Task& t = tasks_.emplace_back();
  t.conn = std::move(conn);
  t.thread = std::thread([this, &t] { read(&t); });
}

// Under conn_mu_: joins the read tasks that have ended, so a long-running server keeps no
// thread or descriptor of a gone peer.
void Socket::reap(bool all) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (all || it->done) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void Socket::read(Task* task) {
  Conn* conn = task->conn.get();
  int errors_in_a_row = 0;
  for (;;) {
    kx_socket2_common::TMessage m =
        kx_socket2_common::MessageRead(conn, std::chrono::milliseconds(read_deadline_ms_.load()));
    if (m.Err.ok()) {
      errors_in_a_row = 0;
      if (!m.Payload.empty()) config_.CallbackRead(m.Origin, m.Payload);
      continue;
    }
    if (conn->ClosedByUs()) break;
    // Idle: no frame began within the deadline.
    if (m.Fault == ReadFault::kTimeout && !m.MidFrame) continue;
    if (m.Fault == ReadFault::kEndOfStream || m.Fault == ReadFault::kReset) break;
    config_.CallbackLog(fmt::format("socket \"{}\" read loop:error:{}", config_.Name,
                                    m.Err.text()));
    // Inside a frame the rest of it would be read as a new frame, so the stream is given up.
    if (m.MidFrame || m.Fault == ReadFault::kFraming) break;
    if (++errors_in_a_row >= kReadErrorsInARow) break;
  }
  conn->Shutdown(false);
  if (!conn->ClosedByUs()) config_.CallbackEOF();
  task->done = true;
}

std::shared_ptr<kx_socket2_common::Conn> Socket::writeConn() {
  std::lock_guard<std::mutex> lock(conn_mu_);
  return conn_;
}

kx::Error Socket::WriteBytes(std::string_view payload) {
  const std::shared_ptr<Conn> conn = writeConn();
  if (!conn) return kx::Err("socket.WriteBytes:error:no connection for writing");
  return kx_socket2_common::MessageWrite(config_.Name, conn.get(), payload,
                                         std::chrono::milliseconds(write_deadline_ms_.load()));
}

kx::Error Socket::WriteFrames(std::string_view frames, bool* unsent) {
  const std::shared_ptr<Conn> conn = writeConn();
  if (!conn) return kx::Err("socket.WriteBytes:error:no connection for writing");
  return kx_socket2_common::FramesWrite(conn.get(), frames,
                                        std::chrono::milliseconds(write_deadline_ms_.load()), unsent);
}

}  // namespace kx_socket2_socket
