// Helpers shared by the http tests: a self-signed certificate made with the
// OpenSSL API, and running a shell command for curl and openssl s_client.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>

namespace mw::http::testutil {

// Certificate and private key, both as PEM text.
struct Pem {
  std::string cert, key;
};

// Makes a P-256 key and a certificate for localhost, valid from an hour ago until a day ahead, so
// a clock slightly behind still accepts it.
inline Pem SelfSigned() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600 * 24);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1")) {
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_set_pubkey(x, key);
  // Signing comes last because the signature covers the fields set above.
  X509_sign(x, key, EVP_sha256());
  auto dump = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data;
    long n = BIO_get_mem_data(b, &data);
    // data points into the BIO's own memory, so it is copied before BIO_free.
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  };
  Pem p;
  p.cert = dump([&](BIO* b) { PEM_write_bio_X509(b, x); });
  p.key = dump([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return p;
}

// Returns stdout and stderr together and drops the exit status. A failed popen looks like a
// command without output.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

inline bool Have(const char* tool) { return Shell(std::string("command -v ") + tool).find('/') != std::string::npos; }

}  // namespace mw::http::testutil
