#include "kx_web/kx_web_server/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "kx_file/file.h"

namespace kx_web_server {

namespace {

// A library context of our own is never touched by configuration files, whatever other parts of
// the process load into the default one. It lives as long as the process.
OSSL_LIB_CTX* libraryContext() {
  static OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
  return ctx;
}

std::string sslError(const std::string& what) {
  std::string text = what;
  unsigned long code;
  bool first = true;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += first ? ": " : "; ";
    text += buf;
    first = false;
  }
  return text;
}

// Only HTTP/1.1 is spoken; a client that offers protocols but not that one is refused, as a
// client asking for HTTP/2 alone cannot be served.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static constexpr char kHTTP11[] = "http/1.1";
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == sizeof kHTTP11 - 1 && std::memcmp(in + i + 1, kHTTP11, len) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// No passphrase is ever typed for the daemon: OpenSSL's default would ask the terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

Bio memBio(const std::string& data) {
  return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// The server's certificate, then each further certificate of the chain, as OpenSSL's file
// loader takes them. Returns false with OpenSSL's error queue holding why.
bool useCertificateChain(SSL_CTX* ctx, const std::string& pem) {
  Bio bio = memBio(pem);
  if (!bio) return false;
  X509* cert = X509_new_ex(libraryContext(), nullptr);
  if (cert == nullptr) return false;
  if (PEM_read_bio_X509_AUX(bio.get(), &cert, noPassphrase, nullptr) == nullptr) {
    X509_free(cert);
    return false;
  }
  const bool used = SSL_CTX_use_certificate(ctx, cert) == 1;
  X509_free(cert);
  if (!used || SSL_CTX_clear_chain_certs(ctx) != 1) return false;
  for (;;) {
    X509* extra = X509_new_ex(libraryContext(), nullptr);
    if (extra == nullptr) return false;
    if (PEM_read_bio_X509(bio.get(), &extra, noPassphrase, nullptr) == nullptr) {
      X509_free(extra);
      break;
    }
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      return false;
    }
  }
  // The end of the PEM text ends the chain; any other failure is a damaged chain certificate.
  const unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
    ERR_clear_error();
    return true;
  }
  return last == 0;
}

bool usePrivateKey(SSL_CTX* ctx, const std::string& pem) {
  Bio bio = memBio(pem);
  if (!bio) return false;
  EVP_PKEY* key = PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, noPassphrase, nullptr,
                                             libraryContext(), nullptr);
  if (key == nullptr) return false;
  const bool used = SSL_CTX_use_PrivateKey(ctx, key) == 1;
  EVP_PKEY_free(key);
  return used;
}

}  // namespace

kx::Result<std::string> ReadPEMFile(const std::string& path) {
  return kx_file::FileReadRegular(path, nullptr, kPEMFileMax);
}

void TLSInitLibrary() {
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  libraryContext();
}

kx::Result<std::shared_ptr<boost::asio::ssl::context>> NewTLSContext(const TTLSConfig& config,
                                                                     const std::string& cert_file,
                                                                     const std::string& key_file) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new_ex(libraryContext(), nullptr, TLS_server_method());
  if (ctx == nullptr) return kx::Err(sslError("tls: new context"));
  std::shared_ptr<boost::asio::ssl::context> owner;
  try {
    owner = std::make_shared<boost::asio::ssl::context>(ctx);
  } catch (const std::exception& e) {
    SSL_CTX_free(ctx);
    return kx::Err(std::string("tls: new context: ") + e.what());
  }

  // Every choice a configuration file could have made is made here, explicitly.
  SSL_CTX_clear_options(ctx, SSL_CTX_get_options(ctx));
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_ENABLE_MIDDLEBOX_COMPAT |
                               SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_security_level(ctx, 1);
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, 0) == 1 &&
            SSL_CTX_set_cipher_list(ctx, kTLS12Suites) == 1 &&
            SSL_CTX_set_ciphersuites(ctx, kTLS13Suites) == 1 &&
            SSL_CTX_set1_groups_list(ctx, kGroups) == 1 &&
            SSL_CTX_set1_sigalgs_list(
                ctx,
                "rsa_pss_rsae_sha256:ecdsa_secp256r1_sha256:ed25519:rsa_pss_rsae_sha384:"
                "rsa_pss_rsae_sha512:rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:"
                "ecdsa_secp384r1_sha384:ecdsa_secp521r1_sha512:RSA+SHA1:ECDSA+SHA1") == 1;
  if (!ok) return kx::Err(sslError("tls: policy"));
  SSL_CTX_set_alpn_select_cb(ctx, selectALPN, nullptr);
  static constexpr unsigned char kSessionContext[] = "kx_web_server";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  // Sessions resume through tickets only, one issued per TLS 1.3 handshake, as browsers expect
  // from a web server: a server-side session store would cost every handshake a locked insert
  // and a periodic sweep, for resumptions the tickets already provide.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 1);

  if (config.mutual) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const std::string& pem : config.client_pems) {
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      X509* cert = X509_new_ex(libraryContext(), nullptr);
      bool read = bio != nullptr && cert != nullptr &&
                  PEM_read_bio_X509(bio, &cert, nullptr, nullptr) != nullptr;
      if (read) {
        X509_STORE_add_cert(store, cert);
        SSL_CTX_add_client_CA(ctx, cert);
      }
      X509_free(cert);
      BIO_free(bio);
      if (!read) return kx::Err(sslError("tls: client certificate"));
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }

  kx::Result<std::string> cert_pem = ReadPEMFile(cert_file);
  if (!cert_pem.ok()) {
    return kx::Err("tls: load certificate " + cert_file + ": " + cert_pem.error().text());
  }
  if (!useCertificateChain(ctx, *cert_pem)) {
    return kx::Err(sslError("tls: load certificate " + cert_file));
  }
  kx::Result<std::string> key_pem = ReadPEMFile(key_file);
  if (!key_pem.ok()) return kx::Err("tls: load key " + key_file + ": " + key_pem.error().text());
  if (!usePrivateKey(ctx, *key_pem)) return kx::Err(sslError("tls: load key " + key_file));
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return kx::Err(sslError("tls: private key does not match public key"));
  }
  return owner;
}

}  // namespace kx_web_server
