// Test helpers for code that sends mail: a throw-away certificate authority
// with a leaf for the loopback names, and the aiosmtpd fixture of
// testdata/smtp_fixture.py with its delivered messages. Tests only.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Builds a throw-away certificate authority and runs an SMTP server script as a child process that
// writes what it receives to disk. SMTPFixture::Start makes a temporary directory, fills it
// through MakeCA, spawns the script and waits for one line of JSON that maps listener names to
// ports. Tests then connect to Addr, wait with WaitFor and inspect Messages, which rereads the
// output directory on each call. Destroying the fixture ends the child and deletes the directory,
// so paths taken from it are valid only while it lives.
extern char** environ;

namespace mw::mail::testing {

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// A fresh directory under the system's temporary directory.
inline std::string TempDir(const char* tag) {
  std::string t =
      (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so t then holds the real path; an empty result
  // means failure.
  if (mkdtemp(t.data()) == nullptr) return "";
  return t;
}

// A CA and two leaves it signed, as PEM files in dir: server.pem for
// localhost, 127.0.0.1 and ::1, and wrong.pem for wrong.example only.
struct CA {
  // These are file paths, not PEM text.
  std::string ca_file, cert, key, wrong_cert, wrong_key;
};

namespace internal {
// The caller owns the key and must free it.
inline EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

// Appends one extension given in OpenSSL's configuration syntax. A value that OpenSSL cannot parse
// adds nothing and reports nothing. X509_add_ext stores a copy, hence the free.
inline void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// Returns an unsigned certificate that the caller owns. The issuer, extensions and signature are
// left to the caller, with the signature last because it covers all the rest.
inline X509* NewCert(EVP_PKEY* key, const char* cn, long serial) {
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Starting an hour in the past tolerates small clock differences; the end is 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 30);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_pubkey(x, key);
  return x;
}

// Either pointer may be null to leave that item out. The key is written without a passphrase, so a
// server can load it unattended.
inline void WritePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = fopen(path.c_str(), "w");
  if (cert != nullptr) PEM_write_X509(f, cert);
  if (key != nullptr) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
}

// The issuer name must equal the CA's subject, or a verifier cannot link the leaf to the CA. The
// key pair is new for each leaf and lives on only in key_path.
inline void Leaf(X509* ca, EVP_PKEY* ca_key, const char* cn, const char* san, long serial,
                 const std::string& cert_path, const std::string& key_path) {
  EVP_PKEY* key = NewKey();
  X509* x = NewCert(key, cn, serial);
  X509_set_issuer_name(x, X509_get_subject_name(ca));
  AddExt(x, ca, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(x, ca, NID_ext_key_usage, "serverAuth");
  AddExt(x, ca, NID_subject_alt_name, san);
  X509_sign(x, ca_key, EVP_sha256());
  WritePEM(cert_path, x, nullptr);
  WritePEM(key_path, nullptr, key);
  X509_free(x);
  EVP_PKEY_free(key);
}
}  // namespace internal

inline CA MakeCA(const std::string& dir) {
  CA out{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key", dir + "/wrong.pem",
         dir + "/wrong.key"};
  EVP_PKEY* ca_key = internal::NewKey();
  X509* ca = internal::NewCert(ca_key, "moatwarden test CA", 1);
  // Issuer and subject are the same name and the CA signs with its own key, which makes it a
  // self-signed root.
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  internal::AddExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  internal::AddExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  X509_sign(ca, ca_key, EVP_sha256());
  internal::WritePEM(out.ca_file, ca, nullptr);
  internal::Leaf(ca, ca_key, "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", 2, out.cert,
                 out.key);
  // The same CA signs this leaf, so a client that trusts ca_file accepts the chain and a
  // connection to localhost fails on the name alone.
  internal::Leaf(ca, ca_key, "wrong.example", "DNS:wrong.example", 3, out.wrong_cert,
                 out.wrong_key);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  return out;
}

// One message as the fixture received it.
struct Delivered {
  std::string raw;  // the bytes of DATA, dots unstuffed
  std::string mail_from;
  std::vector<std::string> mail_options;
  std::vector<std::string> rcpt_tos;
  bool tls = false;
  bool auth = false;
};

// The fixture's Debian interpreter (a user's python3 may lack aiosmtpd).
inline constexpr const char* kPython = "/usr/bin/python3";

// Owns the child process, the write end of its stdin and the temporary directory. The destructor
// copes with a partly started fixture, which lets Start return early once these members are set.
class SMTPFixture {
 public:
  // Starts the fixture with its own CA; null with why set when it cannot.
  static std::unique_ptr<SMTPFixture> Start(const std::string& script, std::string& why) {
    auto f = std::unique_ptr<SMTPFixture>(new SMTPFixture());
    f->dir_ = TempDir("smtp-fixture");
    f->out_ = f->dir_ + "/out";
    std::filesystem::create_directory(f->out_);
    f->ca_ = MakeCA(f->dir_);
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 actions below produce
    // descriptors 0 and 1 without that flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      why = "pipe";
      return nullptr;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args{
        kPython, script,     "--dir",        f->out_,           "--cert",      f->ca_.cert,
        "--key", f->ca_.key, "--wrong-cert", f->ca_.wrong_cert, "--wrong-key", f->ca_.wrong_key};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change before posix_spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&f->pid_, kPython, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    // With the parent's copy of the write end closed, the read loop below sees end of file if the
    // child exits without printing a line.
    close(out[1]);
    f->stdin_ = in[1];
    if (rc != 0) {
      close(out[0]);
      why = "cannot start " + std::string(kPython);
      // Zero tells the destructor that there is no child to signal or reap.
      f->pid_ = 0;
      return nullptr;
    }
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // With exceptions off, bad or empty input gives a discarded value, which the is_object test
    // catches.
    auto ports = nlohmann::json::parse(line, nullptr, false);
    if (!ports.is_object()) {
      why = "the SMTP fixture did not start (is python3-aiosmtpd installed?)";
      return nullptr;
    }
    for (auto& [k, v] : ports.items()) f->ports_[k] = v.get<int>();
    return f;
  }

  // The child is reaped before its directory is removed, so it cannot write there during the
  // removal. The error_code overload keeps remove_all from throwing on a file system error.
  ~SMTPFixture() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // An unknown listener name gives port 0.
  int Port(const std::string& listener) const {
    auto it = ports_.find(listener);
    return it == ports_.end() ? 0 : it->second;
  }
  std::string Addr(const std::string& listener) const {
    if (listener == "v6") return "[::1]:" + std::to_string(Port(listener));
    return "127.0.0.1:" + std::to_string(Port(listener));
  }
  const CA& ca() const { return ca_; }
  const std::string& dir() const { return dir_; }

  // Every message received so far, in order.
  std::vector<Delivered> Messages() const {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(out_)) {
      std::string n = e.path().filename().string();
      // Each message is a pair of files sharing a stem: 0001.json, cut by five characters, gives
      // 0001, and 0001.eml holds the bytes.
      if (n.size() > 5 && n.substr(n.size() - 5) == ".json")
        names.push_back(n.substr(0, n.size() - 5));
    }
    // Directory iteration has no set order, so the file names decide it. The comparison is by
    // bytes: 10 would sort before 9.
    std::sort(names.begin(), names.end());
    std::vector<Delivered> out;
    for (auto& n : names) {
      Delivered d;
      d.raw = ReadFile(out_ + "/" + n + ".eml");
      auto j = nlohmann::json::parse(ReadFile(out_ + "/" + n + ".json"), nullptr, false);
      // Metadata that is missing or only half written does not parse; the message is left out now
      // and can appear on a later call.
      if (!j.is_object()) continue;
      d.mail_from = j.value("mail_from", "");
      d.mail_options = j.value("mail_options", std::vector<std::string>{});
      d.rcpt_tos = j.value("rcpt_tos", std::vector<std::string>{});
      d.tls = j.value("tls", false);
      d.auth = j.value("auth", false);
      out.push_back(std::move(d));
    }
    return out;
  }

  // Waits until at least n messages arrived.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Messages().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look catches a message that arrived during the final sleep, and gives a zero limit
    // a single check.
    return Messages().size() >= n;
  }

  // Forgets the messages received so far.
  void Clear() const {
    // Removes the files themselves, so later Messages and WaitFor calls count from zero.
    for (auto& e : std::filesystem::directory_iterator(out_)) std::filesystem::remove(e.path());
  }

 private:
  SMTPFixture() = default;
  std::string dir_, out_;
  CA ca_;
  pid_t pid_ = 0;
  int stdin_ = -1;
  std::map<std::string, int> ports_;
};

}  // namespace mw::mail::testing
