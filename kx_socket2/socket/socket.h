#pragma once
// One Unix-domain stream socket that carries framed messages (kx_socket2/common): a client that
// connects to a socket file, or a server that creates the socket file and accepts peers. Each
// connection has a read task that hands every non-empty payload to CallbackRead; callbacks run on
// that task and must not call Start or Close of their own socket.
//
// Trust: a client talks only to a root peer: the socket file must be a socket owned by root in a
// directory that neither group nor others may write, and the peer's credentials must say uid 0.
// A server creates its socket file owner-only, then gives it the configured owner and mode, and
// accepts only peers running as root or as the socket file's owner.
//
// Start, Close and WriteBytes may be called from several tasks at once. Close ends a Start or a
// write that waits on the peer at once, whatever the deadlines, and ends the socket for good.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "kx/error.h"
#include "kx_socket2/common/common.h"

namespace kx_socket2_socket {

using ReadFunc = std::function<void(const std::string& origin, const std::string& payload)>;
using LogFunc = std::function<void(const std::string& text)>;
using DebugFunc = std::function<void(int level, const std::string& text)>;
using EOFFunc = std::function<void()>;

struct ConfigOpts {
  std::string Name;        // the origin of every frame sent, and the name in messages
  std::string SocketMode;  // "client" or "server"
  std::string Socket_FileName;
  std::string Path_Socket;  // with its trailing slash
  mode_t Socket_FileMode = 0;
  int64_t Socket_Uid = 0;
  int64_t Socket_Gid = 0;
  ReadFunc CallbackRead;
  LogFunc CallbackLog;
  DebugFunc CallbackDebug;
  EOFFunc CallbackEOF;  // a connection ended (by the peer, or by a stream that cannot be read on)
};

// How long a client's Start waits while the peer's backlog of connections is full.
enum class ConnectWait {
  kWriteDeadline,  // up to the write deadline
  kNone,           // not at all: the start fails at once
};

class Socket {
 public:
  // Checks the options; on an error no socket is made.
  static kx::Result<std::unique_ptr<Socket>> New(
      std::string name, std::string mode, std::string file_name, std::string path,
      mode_t file_mode, int64_t uid, int64_t gid, ReadFunc on_read, LogFunc on_log,
      DebugFunc on_debug, EOFFunc on_eof);

  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  // Server mode when SocketMode is "server", else client mode. A client may be started again:
  // the old connection is closed and its read task awaited before the new connection is made.
  // After Close, or while it runs, Start fails at once.
  kx::Error Start(ConnectWait wait = ConnectWait::kWriteDeadline);
  // One frame with Name as its origin, to the current connection (in server mode the most
  // recently accepted peer).
  kx::Error WriteBytes(std::string_view payload);
  // Frames put together with FrameOpen and FrameClose (kx_socket2/common), each with Name as its
  // origin, to the current connection in one write. `unsent` as for FramesWrite.
  kx::Error WriteFrames(std::string_view frames, bool* unsent = nullptr);
  // Ends every connection and task of the socket, and a connect under way, and waits for them.
  // A server's socket file stays.
  void Close();

  const ConfigOpts& Config() const { return config_; }
  std::string Path() const { return config_.Path_Socket + config_.Socket_FileName; }

  // The read and write deadlines of frames; tests shorten them.
  void SetDeadlines(std::chrono::milliseconds read, std::chrono::milliseconds write);

 private:
  struct Task {
    std::shared_ptr<kx_socket2_common::Conn> conn;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  Socket(ConfigOpts config, int closed_fd) : config_(std::move(config)), closed_fd_(closed_fd) {}
  kx::Error startInClientMode(ConnectWait wait);
  kx::Error dial(int fd, const std::string& path, ConnectWait wait);
  kx::Error startInServerMode();
  void closeLocked();
  void startReader(std::shared_ptr<kx_socket2_common::Conn> conn);
  void read(Task* task);
  void listen();
  void reap(bool all);
  std::shared_ptr<kx_socket2_common::Conn> writeConn();

  ConfigOpts config_;
  std::atomic<int64_t> read_deadline_ms_{kx_socket2_common::kReadDeadline.count()};
  std::atomic<int64_t> write_deadline_ms_{kx_socket2_common::kWriteDeadline.count()};

  // Set once Close begins; the eventfd is then readable for good, so that a connect waiting on
  // it ends without taking life_mu_, which the start holds.
  std::atomic<bool> closed_{false};
  const int closed_fd_;
  std::mutex life_mu_;  // Start and Close, one at a time
  std::mutex conn_mu_;  // conn_ and tasks_
  std::shared_ptr<kx_socket2_common::Conn> conn_;
  std::list<Task> tasks_;
  int listener_ = -1;
  int wake_ = -1;  // eventfd that ends the accept task
  std::thread accept_;
};

}  // namespace kx_socket2_socket
