#pragma once
// The server's TLS context: one fixed policy, set on the context itself so that the host's OpenSSL
// configuration can neither widen nor narrow it. Internal to the server package.
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "kx/error.h"

namespace kx_web_server {

// What Init settles about TLS before serving; the context itself is built when the pair is loaded.
struct TTLSConfig {
  bool mutual = false;
  std::vector<std::string> client_pems;  // trusted client certificates, with mutual TLS
};

// Keeps OpenSSL from reading the host's configuration for the rest of the process, when nothing
// has initialised it yet. The context below does not depend on this: it sets every choice itself.
void TLSInitLibrary();

// The most bytes read of a certificate or key file: a chain of a few certificates, or one key,
// takes a few KiB of PEM.
inline constexpr size_t kPEMFileMax = 1 << 20;

// A PEM file of the pair or of a trusted client: read only when it is a regular file of at most
// kPEMFileMax bytes, never waiting on a FIFO or device found at the path (links are followed).
kx::Result<std::string> ReadPEMFile(const std::string& path);

// A server context with the policy and the certificate pair loaded from the two PEM files, read
// with ReadPEMFile and handed to OpenSSL from memory. The certificate file holds the server's
// certificate first, then any chain certificates. A key protected by a passphrase is refused, as
// no one is there to type it. Errors name the file: "tls: load certificate <file>: <why>",
// "tls: load key <file>: <why>".
kx::Result<std::shared_ptr<boost::asio::ssl::context>> NewTLSContext(const TTLSConfig& config,
                                                                     const std::string& cert_file,
                                                                     const std::string& key_file);

// The policy, as the context offers it.
inline constexpr const char* kTLS12Suites =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA:AES256-GCM-SHA384:AES256-SHA";
inline constexpr const char* kTLS13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr const char* kGroups = "P-521:P-384:P-256";

}  // namespace kx_web_server
