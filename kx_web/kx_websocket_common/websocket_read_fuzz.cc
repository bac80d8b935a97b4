// Reads messages from arbitrary bytes, delivered in slices chosen by the input's first byte, the
// way a peer may split its frames across TLS records.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kx_web/kx_websocket_common/testing_transport.h"
#include "kx_web/kx_websocket_common/websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t slice = 1 + data[0] % 64;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  kx_websocket_common::TConn conn(
      std::make_unique<kx_websocket_common::testing::TBytesTransport>(std::move(in), slice));
  for (int i = 0; i < 64; ++i) {
    kx::Result<kx_websocket_common::TMessage> m = kx_websocket_common::MessageRead(conn);
    if (m->Payload.size() > kx_websocket_common::kReadBufferSize) __builtin_trap();
    if (!m.ok()) break;
  }
  return 0;
}
