#pragma once
// A blocking TLS client for tests and benchmarks of the server: raw HTTP and websocket frames.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>

namespace kx_web_server::testing {

// A TLS client that speaks HTTP and websocket frames byte for byte.
class Client {
 public:
  // `wait_seconds` bounds each read, the handshake's among them.
  explicit Client(const std::string& port, int wait_seconds = 10) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    timeval tv{wait_seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = ok_ && SSL_connect(ssl_) == 1;
  }
  ~Client() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }

  bool Write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
      if (n <= 0 && interrupted(n)) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Exactly n bytes, or fewer at the end of the stream.
  std::string Read(size_t n) {
    std::string out;
    out.reserve(std::min<size_t>(n, 1 << 20));
    while (out.size() < n) {
      if (pos_ < buf_.size()) {
        size_t take = std::min(n - out.size(), buf_.size() - pos_);
        out.append(buf_, pos_, take);
        pos_ += take;
        continue;
      }
      char tmp[16384];
      int got = SSL_read(ssl_, tmp, sizeof tmp);
      if (got <= 0 && interrupted(got)) continue;
      if (got <= 0) break;
      buf_.assign(tmp, static_cast<size_t>(got));
      pos_ = 0;
    }
    return out;
  }
  std::string ReadHead() {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::string c = Read(1);
      if (c.empty()) break;
      head += c;
    }
    return head;
  }
  std::string ReadAnswer() {
    std::string head = ReadHead();
    size_t at = head.find("Content-Length: ");
    if (at == std::string::npos) return head;
    return head + Read(std::stoul(head.substr(at + 16)));
  }
  // One frame from the server: first byte and payload; first byte -1 at the end of the stream.
  std::pair<int, std::string> Frame() {
    std::string h = Read(2);
    if (h.size() < 2) return {-1, ""};
    uint64_t len = static_cast<unsigned char>(h[1]) & 0x7f;
    if (static_cast<unsigned char>(h[1]) & 0x80) return {-2, "masked frame from the server"};
    if (len >= 126) {
      std::string ext = Read(len == 126 ? 2 : 8);
      len = 0;
      for (char c : ext) len = (len << 8) | static_cast<unsigned char>(c);
    }
    return {static_cast<unsigned char>(h[0]), Read(len)};
  }
  // The next data frame, skipping the hub's pings.
  std::pair<int, std::string> DataFrame() {
    for (;;) {
      auto f = Frame();
      if (f.first != 0x89) return f;
    }
  }
  bool Upgrade(const std::string& protocol_line = "Sec-WebSocket-Protocol: hzn-test\r\n",
               const std::string& extra = "") {
    if (!Write(Request(protocol_line) + extra)) return false;
    head_ = ReadHead();
    return head_.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0) == 0;
  }
  static std::string Request(const std::string& protocol_line) {
    return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           protocol_line + "\r\n";
  }
  const std::string& head() const { return head_; }

 private:
  // On a blocking socket a call asks to be retried only when a signal cut it short (the server
  // under test starts child processes, whose ends signal this process).
  bool interrupted(int r) {
    const int e = SSL_get_error(ssl_, r);
    return (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && errno == EINTR;
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
  size_t pos_ = 0;
  std::string head_;
};

// Connections waiting in the listen queue of a port on the loopback, as the kernel counts them,
// from the text of /proc/net/tcp; -1 when nothing listens there.
inline long ListenQueued(const std::string& proc_net_tcp, const std::string& port) {
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", std::stoi(port));
  std::istringstream table(proc_net_tcp);
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues;
    fields >> sl >> local >> remote >> state >> queues;
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want) {
      return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return -1;
}

}  // namespace kx_web_server::testing
