// Certificates of the agent port: loading a PEM pair, the controller's own
// self-signed pair kept in the state directory, and the SHA-256 fingerprint
// that join tokens carry so that agents can pin it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace mw::tlsutil {

// A certificate chain with its private key, as PEM texts and the chain's DER
// certificates (leaf first).
struct Certificate {
  std::string CertPEM;
  std::string KeyPEM;
  std::vector<std::string> Chain;  // DER, leaf first
};

// Reads the pair from PEM texts: every certificate block of cert_pem and the
// private key, which must match the leaf. Errors say which part failed.
Result<Certificate> ParsePair(std::string_view cert_pem, std::string_view key_pem);

// The same from two files; a missing file fails with an error whose errno
// (files::Errno) is ENOENT.
Result<Certificate> LoadPair(const std::string& cert_path, const std::string& key_path);

// 64 lower-case hex digits of the SHA-256 of the leaf's DER bytes; "" for an
// empty chain.
std::string Fingerprint(const Certificate& cert);

// The self-signed pair in dir (controller.crt 0644, controller.key 0600, dir
// 0700): reused when both load, made anew when either file is missing. A
// pair that exists but cannot be used fails with "tls: DIR: ..." and is left
// alone. Making a pair holds an exclusive lock on dir/.lock, so processes
// starting together agree on one pair, and each file is written under a
// temporary name and renamed, so a crash never leaves a key beside another
// key's certificate.
Result<std::pair<Certificate, std::string>> EnsureSelfSigned(const std::string& dir);

}  // namespace mw::tlsutil
