// The self-signed certificate pair that the server and the web console share.
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>

#include "kx/go.h"
#include "kx_file/file.h"
#include "kx_log/log.h"
#include "kx_web/kx_web_server/server.h"

namespace kx_web_server {

namespace {

constexpr int64_t kValiditySeconds = 730LL * 24 * 3600;
constexpr const char* kLocalHost = "localhost";

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Start-up cannot go on without the pair, so these failures end the process.
[[noreturn]] void fatal(const std::string& text) {
  std::string line = kx::FormatTime(kx::Now(), "2006/01/02 15:04:05 ") + text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::exit(1);
}

std::string sslErrorText() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Builds the certificate; "" on success, else what failed.
std::string buildCertificate(EVP_PKEY* key, Cert& out) {
  Cert cert(X509_new());
  if (!cert) return sslErrorText();

  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return "serial: " + sslErrorText();
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  bool ok = serial != nullptr && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  if (!ok) return sslErrorText();

  // The subject's serial number attribute needs no secrecy, only variety between hosts.
  std::mt19937_64 prng(static_cast<uint64_t>(kx::Now().UnixNano()));
  std::string subject_serial =
      std::to_string(10000 + std::uniform_int_distribution<int>(0, 89998)(prng));

  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::pair<const char*, std::string> rdns[] = {
      {"ST", "QuillsandProvince"},
      {"L", "QuillsandLocality"},
      {"O", "QuillsandOrganization"},
      {"OU", "QuillsandOrganizationlUnit"},
      {"CN", kLocalHost},
      {"serialNumber", subject_serial},
  };
  for (const auto& rdn : rdns) {
    if (X509_NAME_add_entry_by_txt(name, rdn.first, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(rdn.second.c_str()), -1,
                                   -1, 0) != 1) {
      return sslErrorText();
    }
  }
  ok = X509_set_version(cert.get(), 2) == 1 && X509_set_issuer_name(cert.get(), name) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds) != nullptr &&
       X509_set_pubkey(cert.get(), key) == 1 &&
       addExtension(cert.get(), NID_key_usage,
                    "critical,digitalSignature,keyEncipherment,dataEncipherment,keyCertSign") &&
       addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
       addExtension(cert.get(), NID_subject_key_identifier, "hash") &&
       addExtension(cert.get(), NID_subject_alt_name,
                    (std::string("IP:127.0.0.1,DNS:") + kLocalHost).c_str()) &&
       X509_sign(cert.get(), key, EVP_sha256()) > 0;
  if (!ok) return sslErrorText();
  out = std::move(cert);
  return {};
}

// Opens a file of the pair for a whole rewrite. The certificate directory is shared with the web
// console, so the name is never followed through a symbolic link and must be a regular file; the
// mode is set through the descriptor before anything is written.
int openForWrite(const std::string& path, mode_t create_mode, bool force_mode) {
  kx::Result<int> fd = kx_log::OpenRegular(path, O_WRONLY | O_CREAT, create_mode);
  if (!fd.ok()) fatal("failed to open for writing: " + path + " - " + fd.error().text());
  if ((force_mode && ::fchmod(*fd, create_mode) != 0) || ::ftruncate(*fd, 0) != 0) {
    int err = errno;
    ::close(*fd);
    fatal("failed to open for writing: " + path + " - " + kx::PathErrorText("open", path, err));
  }
  return *fd;
}

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string pem(const std::function<int(BIO*)>& write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return {};
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

bool CertificateGenerate(const std::string& kind, const std::string& base, bool overwrite) {
  if ((kind != "server" && kind != "client") || base.empty()) return false;
  const std::string crt = base + ".crt";
  const std::string key_path = base + ".key";
  if (!overwrite && (kx_file::FileExists(crt) || kx_file::FileExists(key_path))) return false;

  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  if (!key) return false;
  Cert cert;
  if (std::string err = buildCertificate(key.get(), cert); !err.empty()) {
    fatal("failed to create certificate: " + err);
  }

  std::string cert_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  // PKCS #1, as the "RSA PRIVATE KEY" block that the console reads.
  std::string key_pem = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey_traditional(b, key.get(), nullptr, nullptr, 0, nullptr,
                                                nullptr);
  });
  if (cert_pem.empty() || key_pem.empty()) fatal("failed to create certificate: " + sslErrorText());

  int fd = openForWrite(crt, 0666, false);
  bool ok = writeAll(fd, cert_pem);
  ::close(fd);
  if (!ok) return false;
  fd = openForWrite(key_path, 0600, true);
  ok = writeAll(fd, key_pem);
  ::close(fd);
  return ok;
}

}  // namespace kx_web_server
