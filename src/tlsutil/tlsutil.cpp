// PEM pairs and the self-signed agent-port certificate on OpenSSL 3.
#include "tlsutil/tlsutil.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>

#include "base/format.h"
#include "files/files.h"

namespace mw::tlsutil {

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// The text of OpenSSL's most recent error, emptying its queue.
std::string sslError(std::string_view what) {
  unsigned long code = ERR_peek_last_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

BioPtr memBio(std::string_view s) {
  return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

constexpr const char* kCertName = "controller.crt";
constexpr const char* kKeyName = "controller.key";

// Writes data to path through path.tmp with exactly `mode`, then renames it
// into place.
Status writeReplacing(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Errorf("open %s: %s", tmp, files::ErrnoText(errno)));
  Status st = {};
  if (::fchmod(fd, mode) != 0) {
    st = Fail(Errorf("chmod %s: %s", tmp, files::ErrnoText(errno)));
  } else if (st = files::WriteAll(fd, data, tmp); st && ::fsync(fd) != 0) {
    st = Fail(Errorf("sync %s: %s", tmp, files::ErrnoText(errno)));
  }
  if (::close(fd) != 0 && st) st = Fail(Errorf("close %s: %s", tmp, files::ErrnoText(errno)));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) {
    st = Fail(Errorf("rename %s: %s", tmp, files::ErrnoText(errno)));
  }
  if (!st) ::unlink(tmp.c_str());
  return st;
}

Status addExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return Fail(sslError("tls: certificate extension"));
  return {};
}

// A new P-256 key and its self-signed certificate, as PEM texts.
Result<std::pair<std::string, std::string>> makePair() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail(sslError("tls: generating the key"));

  // A serial number below 2^127.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Fail(sslError("tls: random serial number"));
  serial[0] &= 0x7f;
  BnPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  X509Ptr x(X509_new());
  if (!bn || !x) return Fail(sslError("tls: certificate"));
  if (X509_set_version(x.get(), X509_VERSION_3) != 1 ||
      BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get())) == nullptr) {
    return Fail(sslError("tls: certificate"));
  }
  X509_NAME* name = X509_get_subject_name(x.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("moatwarden-controller"),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(x.get(), name) != 1) {
    return Fail(sslError("tls: certificate name"));
  }
  std::time_t now = std::time(nullptr);
  if (X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, -3600, &now) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(x.get()), 3650, 0, &now) == nullptr) {
    return Fail(sslError("tls: certificate validity"));
  }
  if (X509_set_pubkey(x.get(), key.get()) != 1) return Fail(sslError("tls: certificate key"));
  if (Status s = addExt(x.get(), NID_basic_constraints, "critical,CA:FALSE"); !s) return Fail(s.error());
  if (Status s = addExt(x.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment"); !s) {
    return Fail(s.error());
  }
  if (Status s = addExt(x.get(), NID_ext_key_usage, "serverAuth"); !s) return Fail(s.error());
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) return Fail(sslError("tls: signing"));

  BioPtr kb(BIO_new(BIO_s_mem())), cb(BIO_new(BIO_s_mem()));
  // The "traditional" form of an EC key is SEC 1, "EC PRIVATE KEY".
  if (!kb || !cb ||
      PEM_write_bio_PrivateKey_traditional(kb.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1 ||
      PEM_write_bio_X509(cb.get(), x.get()) != 1) {
    return Fail(sslError("tls: encoding"));
  }
  return std::pair{bioText(cb.get()), bioText(kb.get())};
}

// Holds an exclusive lock on a file for as long as it lives.
class DirLock {
 public:
  static Result<DirLock> Take(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(Errorf("open %s: %s", path, files::ErrnoText(errno)));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(Errorf("lock %s: %s", path, files::ErrnoText(e)));
    }
    return DirLock(fd);
  }
  DirLock(DirLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~DirLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit DirLock(int fd) : fd_(fd) {}
  int fd_;
};

bool missing(const Error& e) { return files::Errno(e) == ENOENT; }

}  // namespace

Result<Certificate> ParsePair(std::string_view cert_pem, std::string_view key_pem) {
  Certificate c;
  c.CertPEM = cert_pem;
  c.KeyPEM = key_pem;
  BioPtr cb = memBio(cert_pem);
  X509Ptr leaf;
  while (true) {
    X509Ptr x(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    if (!x) break;
    unsigned char* der = nullptr;
    int n = i2d_X509(x.get(), &der);
    if (n <= 0) return Fail(sslError("certificate"));
    c.Chain.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    if (!leaf) leaf = std::move(x);
  }
  ERR_clear_error();
  if (!leaf) return Fail("failed to find any PEM data in certificate input");
  BioPtr kb = memBio(key_pem);
  PkeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!key) return Fail(sslError("failed to find a private key in key input"));
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail("private key does not match public key");
  }
  return c;
}

Result<Certificate> LoadPair(const std::string& cert_path, const std::string& key_path) {
  Result<std::string> cert = files::ReadFile(cert_path, 1 << 20);
  if (!cert) return Fail(cert.error());
  Result<std::string> key = files::ReadFile(key_path, 1 << 20);
  if (!key) return Fail(key.error());
  return ParsePair(*cert, *key);
}

std::string Fingerprint(const Certificate& cert) {
  if (cert.Chain.empty()) return "";
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(cert.Chain[0].data()), cert.Chain[0].size(), sum);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : sum) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Result<std::pair<Certificate, std::string>> EnsureSelfSigned(const std::string& dir) {
  const std::string cert_path = dir + "/" + kCertName;
  const std::string key_path = dir + "/" + kKeyName;
  auto reuse = [&]() -> Result<std::optional<Certificate>> {
    Result<Certificate> c = LoadPair(cert_path, key_path);
    if (c) return std::optional<Certificate>(std::move(*c));
    if (missing(c.error())) return std::optional<Certificate>();
    return Fail(Errorf("tls: %s: %w", dir, c.error()));
  };
  if (auto c = reuse(); !c || *c) {
    if (!c) return Fail(c.error());
    std::string fp = Fingerprint(**c);
    return std::pair{std::move(**c), fp};
  }

  if (Status s = files::MkdirAll(dir, 0700); !s) return Fail(s.error());
  Result<DirLock> lock = DirLock::Take(dir + "/.lock");
  if (!lock) return Fail(lock.error());
  // Another process may have made the pair while this one waited.
  if (auto c = reuse(); !c || *c) {
    if (!c) return Fail(c.error());
    std::string fp = Fingerprint(**c);
    return std::pair{std::move(**c), fp};
  }
  // What is left is half of a pair whose other half never arrived.
  ::unlink(cert_path.c_str());
  ::unlink(key_path.c_str());

  auto pems = makePair();
  if (!pems) return Fail(pems.error());
  if (Status s = writeReplacing(key_path, pems->second, 0600); !s) return Fail(s.error());
  if (Status s = writeReplacing(cert_path, pems->first, 0644); !s) return Fail(s.error());
  Result<Certificate> c = ParsePair(pems->first, pems->second);
  if (!c) return Fail(c.error());
  std::string fp = Fingerprint(*c);
  return std::pair{std::move(*c), fp};
}

}  // namespace mw::tlsutil
