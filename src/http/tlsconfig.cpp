// A listener's TLS settings: the certificate pair, TLS 1.2 or newer, ALPN.
#include <utility>  // before Asio: awaitable.hpp needs std::exchange

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/ssl.h>

#include "base/format.h"
#include "http/server_internal.h"

namespace mw::http {

using namespace internal;

TlsConfig::TlsConfig() : impl_(std::make_unique<Impl>()) {}
TlsConfig::~TlsConfig() = default;

namespace {

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static const unsigned char kHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == sizeof kHttp11 && std::equal(kHttp11, kHttp11 + len, in + i + 1)) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  // A client that offers only other protocols gets no ALPN answer and may
  // still try HTTP/1.1.
  return SSL_TLSEXT_ERR_NOACK;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open %s: %s", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(Errorf("read %s: failed", path));
  return ss.str();
}

}  // namespace

Result<std::shared_ptr<const TlsConfig>> TlsConfig::FromPem(std::string_view cert_pem, std::string_view key_pem) {
  std::shared_ptr<TlsConfig> cfg(new TlsConfig());
  auto& ctx = cfg->impl_->ctx;
  error_code ec;
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                  ec);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.use_certificate_chain(asio::buffer(cert_pem.data(), cert_pem.size()), ec);
  if (ec) return Fail(Errorf("tls: certificate: %s", ec.message()));
  ctx.use_private_key(asio::buffer(key_pem.data(), key_pem.size()), asio::ssl::context::pem, ec);
  if (ec) return Fail(Errorf("tls: private key: %s", ec.message()));
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    return Fail("tls: private key does not match public key");
  }
  SSL_CTX_set_alpn_select_cb(ctx.native_handle(), SelectAlpn, nullptr);
  // An idle connection (an agent's stream waits for minutes) keeps no read
  // or write buffer of its own: about 34 KiB each otherwise. Writes may end
  // after a record, as a stream's write_some does.
  SSL_CTX_set_mode(ctx.native_handle(),
                   SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A client that leaves without close_notify has simply ended the
  // connection; renegotiation, which Go's servers never offer, is refused.
  SSL_CTX_set_options(ctx.native_handle(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  return std::shared_ptr<const TlsConfig>(std::move(cfg));
}

Result<std::shared_ptr<const TlsConfig>> TlsConfig::FromFiles(const std::string& cert_path,
                                                              const std::string& key_path) {
  auto cert = ReadFile(cert_path);
  if (!cert) return Fail(cert.error());
  auto key = ReadFile(key_path);
  if (!key) return Fail(key.error());
  return FromPem(*cert, *key);
}

}  // namespace mw::http
