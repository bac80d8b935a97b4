// Feeds arbitrary bytes as a peer's stream and reads frames until the stream fails; every frame
// read must fit the lengths its header announced.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kx_socket2/common/common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) abort();
  int buf = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  if (size > 0 && ::send(fds[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) abort();
  ::shutdown(fds[1], SHUT_WR);
  kx_socket2_common::Conn conn(fds[0], "fuzz");
  size_t consumed = 0;
  for (;;) {
    const kx_socket2_common::TMessage m =
        kx_socket2_common::MessageRead(&conn, std::chrono::milliseconds(1000));
    if (!m.Err.ok()) {
      if (m.Fault == kx_socket2_common::ReadFault::kTimeout) abort();  // all bytes were there
      break;
    }
    consumed += 12 + m.Origin.size() + m.Payload.size();
    if (m.Origin.size() > kx_socket2_common::kOriginLimit || consumed > size) abort();
  }
  ::close(fds[1]);
  return 0;
}
