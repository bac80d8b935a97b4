// The self-signed certificate pair that the server and the web console share.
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

// A certificate that cannot be built is a fault of this host's crypto library, not of a file:
// start-up cannot go on, so it ends the process.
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

// The product replaces only what it could have made itself: a regular file. A link or anything
// else at a name of the pair is the admin's, and is left as it is.
kx::Error replaceable(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return kx::Err(kx::PathErrorText("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return kx::Err("open " + path + ": not a regular file");
  return {};
}

std::string pem(const std::function<int(BIO*)>& write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return {};
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

bool CertificateGenerate(const std::string& kind, const std::string& base, bool overwrite,
                         kx::Error* why) {
  if ((kind != "server" && kind != "client") || base.empty()) return false;
  const std::string crt = base + ".crt";
  const std::string key_path = base + ".key";
  if (!overwrite && (kx_file::FileExists(crt) || kx_file::FileExists(key_path))) return false;
  auto failed = [&](kx::Error e) {
    if (why != nullptr) *why = std::move(e);
    return false;
  };
  if (kx::Error e = replaceable(crt)) return failed(std::move(e));
  if (kx::Error e = replaceable(key_path)) return failed(std::move(e));

  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  if (!key) return failed(kx::Err("failed to create key: " + sslErrorText()));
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

  // The certificate is the pair's last part to go in place: whatever a start is stopped at, or
  // fails at, the certificate is missing until the key that belongs to it is whole, and a start
  // that finds a certificate missing makes the pair anew. Each file is written beside its name
  // and renamed over it, so neither is ever seen in part.
  if (::unlink(crt.c_str()) != 0 && errno != ENOENT) {
    return failed(kx::Err(kx::PathErrorText("remove", crt, errno)));
  }
  if (kx::Error e = kx_file::FileWriteNew(key_path, key_pem, 0600)) return failed(std::move(e));
  if (kx::Error e = kx_file::FileWriteNew(crt, cert_pem, 0644)) {
    // A key without its certificate is of no use to anyone; the next start makes both.
    (void)::unlink(key_path.c_str());
    return failed(std::move(e));
  }
  return true;
}

}  // namespace kx_web_server
