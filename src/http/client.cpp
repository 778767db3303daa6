// The libcurl client: one easy handle driven by its own multi handle, so the
// caller's thread can read the body as it arrives and a cancel signal can
// wake the wait at once.
#include "http/client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/utf8.h"
#include "http/util.h"

namespace mw::http {

// Runs one HTTP exchange per Transfer and hands it out either as a stream (Open) or as a whole
// response (Do, built on Open). Start configures curl and pumps until body bytes arrive or the
// transfer ends; Read pumps again whenever its buffer runs dry. curl calls the static callbacks
// from inside curl_multi_perform, on the thread that called Pump, and they leave headers, body
// bytes and refusals in the Transfer's fields. Done then combines curl's code with those fields
// into result_, which Start and Read report. Start has to succeed before Read is called.
const ErrorKind kErrBodyTooLarge{"http: response body too large"};
const ErrorKind kErrTimeout{"http: timeout"};
const ErrorKind kErrCanceled{"context canceled"};

void ClientRequest::Conditional(std::string_view etag, std::string_view last_modified) {
  // An empty validator leaves its header as it was, so a caller holding only one of the two can
  // pass "" for the other.
  if (!etag.empty()) header.Set("If-None-Match", std::string(etag));
  if (!last_modified.empty()) header.Set("If-Modified-Since", std::string(last_modified));
}

namespace {

// Transfers may be created on several threads at once; call_once makes the later ones wait until
// the first has finished the process-wide set-up.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Go names the operation by the method, first letter upper case ("Get").
std::string Op(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    // Only ASCII letters change: "POST" gives "Post" and "get" gives "Get".
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    op += c;
  }
  return op;
}

std::string FormatSockaddr(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    std::string out = "[";
    out.append(buf).append("]:").append(std::to_string(ntohs(in6->sin6_port)));
    return out;
  }
  return "";
}

class Transfer : public ClientStream {
 public:
  Transfer(ClientOptions opt, const ClientRequest& req) : opt_(std::move(opt)), req_(req) {
    GlobalInit();
    hop_https_ = req_.url.size() > 6 && internal::EqualFoldASCII(std::string_view(req_.url).substr(0, 6), "https:");
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
  }
  ~Transfer() override {
    // The cancel callback holds the raw multi handle, so it is deregistered before that handle
    // goes. The easy handle leaves the multi handle before either is cleaned up, and the header
    // list is freed last because curl keeps only a pointer to it.
    if (cancel_id_) req_.cancel->Forget(cancel_id_);
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (headers_) curl_slist_free_all(headers_);
  }

  int status() const override { return status_; }
  const Header& header() const override { return header_; }
  const std::string& url() const override { return final_url_; }

  Status Start() {
    if (!easy_ || !multi_) return Fail(Errorf("%s %q: curl could not start", Op(req_.method), req_.url));
    CURL* e = easy_;
    curl_easy_setopt(e, CURLOPT_URL, req_.url.c_str());
    // Other schemes, such as file, fail inside curl, both for the first URL and for redirect
    // targets.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Proxies come only from explicit settings, never from the environment.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    // Keeps curl from using signals for its time-outs, which would not suit a process with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opt_.timeout.count()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt_.connect_timeout.count()));
    // With 0 curl's default stands, which is not to follow, and the 3xx answer itself reaches the
    // caller.
    if (opt_.max_redirects > 0) {
      curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(opt_.max_redirects));
    }
    if (!opt_.pin_sha256.empty()) {
      // The name check is separate from the chain check that OnSslContext replaces, so it has to
      // be switched off here. Peer verification stays on, which is what makes a 0 from
      // VerifyPinned end the handshake.
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::OnSslContext);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
    }
    if (!opt_.ca_pem.empty()) {
      // CURL_BLOB_COPY makes curl take its own copy of the certificates; the cast is needed only
      // because curl_blob holds a non-const pointer.
      curl_blob blob{const_cast<char*>(opt_.ca_pem.data()), opt_.ca_pem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    // Go asks for gzip and undoes it only when the caller did not ask for an
    // encoding or a range itself.
    if (!req_.header.Has("Accept-Encoding") && !req_.header.Has("Range")) {
      curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
      // Settle may edit the headers only when curl does the decoding. If the caller set
      // Accept-Encoding, the body and its Content-Encoding pass through untouched.
      decoding_ = true;
    }
    for (const auto& [name, values] : req_.header.All()) {
      for (const auto& v : values) {
        // A line break inside a value would end the field and begin another one, so each field is
        // checked before it enters the list and nothing has been sent when this fails.
        if (!ValidHeaderName(name) || !ValidHeaderValue(v)) {
          return Fail(Errorf("%s %q: invalid header field %q", Op(req_.method), req_.url, name));
        }
        headers_ = curl_slist_append(headers_, (name + ": " + v).c_str());
      }
    }
    if (!req_.header.Has("User-Agent") && !opt_.user_agent.empty()) {
      curl_easy_setopt(e, CURLOPT_USERAGENT, opt_.user_agent.c_str());
    }
    // curl would otherwise send Expect: 100-continue and wait for it.
    headers_ = curl_slist_append(headers_, "Expect:");
    // Set after the last append, so that curl gets the head of the complete list.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
    if (req_.method == "HEAD") {
      // Tells curl to expect no body after the header; a body set on a HEAD request is not sent.
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (req_.method != "GET" || !req_.body.empty()) {
      // A POST is left to curl so that a 301, 302 or 303 is followed with a
      // GET, as Go does; other methods are kept on every hop.
      if (req_.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req_.method.c_str());
      // curl does not copy these bytes. They belong to req_, the Transfer's own copy of the
      // request, and so last as long as the handle. The explicit size lets a body contain zero
      // bytes, where curl would otherwise stop at the first one.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req_.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_multi_add_handle(multi_, e);
    if (req_.cancel) {
      CURLM* m = multi_;
      // The callback shares ownership of the flag and does not touch the Transfer itself. It sets
      // the flag before the wake-up, so that the woken Pump finds it set.
      auto flag = cancelled_;
      cancel_id_ = req_.cancel->OnClose([m, flag] {
        flag->store(true);
        curl_multi_wakeup(m);
      });
    }
    // Until the final header is in: it is when body bytes arrive or the
    // transfer ends.
    while (!body_started_ && !finished_) {
      if (auto st = Pump(); !st) return st;
    }
    // Covers a transfer that ended inside Pump: Pump returns success then, and the outcome is only
    // in result_.
    if (finished_ && !result_) return Fail(result_.error());
    return {};
  }

  // Serves buffered bytes first, so data that arrived before a failure is delivered before the
  // error. Pump is called only with an empty buffer and an unfinished transfer. After the end,
  // further calls give the same 0 or the same error.
  Result<size_t> Read(char* buf, size_t n) override {
    while (pending_.size() - pending_off_ == 0) {
      if (finished_) {
        if (!result_) return Fail(result_.error());
        return size_t{0};
      }
      if (auto st = Pump(); !st) return Fail(st.error());
    }
    size_t take = std::min(n, pending_.size() - pending_off_);
    std::memcpy(buf, pending_.data() + pending_off_, take);
    pending_off_ += take;
    // The buffer is emptied only once it is used up; until then the offset moves and the remaining
    // bytes need no shifting.
    if (pending_off_ == pending_.size()) {
      pending_.clear();
      pending_off_ = 0;
    }
    return take;
  }

 private:
  // One step of the transfer: let curl work, collect its completion message, then wait only if
  // there is nothing to hand on. Success means progress may have been made, not that data is
  // ready, so callers loop on their own condition. A transfer that failed in Done also returns
  // success here, with the error in result_.
  Status Pump() {
    if (cancelled_->load()) return Finish(Fail(Errorf("%s %q: %w", Op(req_.method), req_.url, mw::Error(kErrCanceled))));
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) {
      return Finish(Fail(Errorf("%s %q: %s", Op(req_.method), req_.url, curl_multi_strerror(mc))));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE) Done(msg->data.result);
    }
    if (finished_) return {};
    if (pending_.size() > pending_off_) return {};
    // Returns on socket activity, on curl_multi_wakeup or after 1000 ms at the latest. The flag is
    // read again afterwards, so a cancel is reported without another round of curl work.
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    if (cancelled_->load()) return Finish(Fail(Errorf("%s %q: %w", Op(req_.method), req_.url, mw::Error(kErrCanceled))));
    return {};
  }

  // Ends the exchange from our side and records the result, so later reads repeat it instead of
  // pumping again.
  Status Finish(Status st) {
    finished_ = true;
    result_ = st;
    return st;
  }

  // Settles the outcome once curl reports the end. Without body bytes OnBody never ran, so the
  // header is settled here.
  void Done(CURLcode code) {
    finished_ = true;
    if (!body_started_) Settle();
    char* eff = nullptr;
    if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) final_url_ = eff;
    long code_http = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code_http);
    if (code_http) status_ = static_cast<int>(code_http);
    if (code == CURLE_OK) {
      result_ = {};
      return;
    }
    std::string op = Op(req_.method) + " " + Quote(req_.url);
    // Refusals made in our callbacks come first, because curl knows them only as a failed
    // connection or a write error, and its code would hide the real reason.
    if (guard_error_) {
      result_ = Fail(Errorf("%s: %w", op, *guard_error_));
    } else if (downgrade_) {
      result_ = Fail(Errorf("%s: refusing a redirect from https to http (%s)", op, *downgrade_));
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
      result_ = Fail(Errorf("%s: %w (Client.Timeout exceeded)", op, mw::Error(kErrTimeout)));
    } else if (code == CURLE_TOO_MANY_REDIRECTS) {
      result_ = Fail(Errorf("%s: stopped after %d redirects", op, opt_.max_redirects));
    } else if (code == CURLE_WRITE_ERROR && body_error_) {
      result_ = Fail(*body_error_);
    } else {
      // The error buffer usually says more than the code's general text, but curl may leave it
      // empty.
      std::string detail = errbuf_[0] ? errbuf_ : curl_easy_strerror(code);
      result_ = Fail(Errorf("%s: %s", op, detail));
    }
  }

  // curl calls this once per header line, for every answer in a redirect chain. Returning anything
  // but the full length makes curl abort the transfer.
  static size_t OnHeader(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new answer (after a redirect or a 100 Continue): start over.
      self->header_ = Header();
      size_t sp = line.find(' ');
      // Takes the three characters after the first space: "HTTP/1.1 302 Found" gives 302. The
      // status must be known before the fields, as FollowLocation reads it when Location arrives.
      if (sp != std::string_view::npos) self->status_ = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      return size * n;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      std::string name(line.substr(0, colon));
      std::string value(internal::TrimOWS(line.substr(colon + 1)));
      // Returning 0 stops curl before it opens a connection to the refused target.
      if (!self->FollowLocation(name, value)) return 0;
      self->header_.Add(name, std::move(value));
    }
    return size * n;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    // curl does not pass on the body of a redirect it follows, so the first bytes here belong to
    // the final answer and its header is complete.
    if (!self->body_started_) {
      self->body_started_ = true;
      self->Settle();
    }
    self->pending_.append(data, size * n);
    return size * n;
  }

  // Watches the Location of each answer curl will follow, for the scheme of
  // the next hop; false refuses a step from https down to http.
  bool FollowLocation(std::string_view name, std::string_view value) {
    if (opt_.max_redirects <= 0 || !internal::EqualFoldASCII(name, "Location")) return true;
    if (status_ != 301 && status_ != 302 && status_ != 303 && status_ != 307 && status_ != 308) return true;
    // Only an absolute URL changes the scheme; relative ones keep it.
    size_t colon = value.find(':');
    // A slash ahead of the colon, as in "/a:b" or "//host:80/", means the value does not begin
    // with a scheme.
    if (colon == std::string_view::npos || value.find('/') < colon) return true;
    std::string_view scheme = value.substr(0, colon);
    const bool https = internal::EqualFoldASCII(scheme, "https");
    if (opt_.refuse_downgrade && hop_https_ && internal::EqualFoldASCII(scheme, "http")) {
      downgrade_ = std::string(value);
      return false;
    }
    hop_https_ = https;
    return true;
  }

  // The header is final: drop what the gzip decoding made untrue.
  void Settle() {
    if (decoding_ && internal::EqualFoldASCII(header_.Get("Content-Encoding"), "gzip")) {
      header_.Del("Content-Encoding");
      header_.Del("Content-Length");
    }
  }

  // The pinned digest replaces the chain's verification.
  static CURLcode OnSslContext(CURL*, void* ssl_ctx, void* self_ptr) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), &Transfer::VerifyPinned, self_ptr);
    return CURLE_OK;
  }
  // Stands in for OpenSSL's chain check on each TLS connection, including those a redirect leads
  // to; 1 accepts the peer and 0 refuses it.
  static int VerifyPinned(X509_STORE_CTX* store, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!leaf || X509_digest(leaf, EVP_sha256(), md, &n) != 1) return 0;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < n; i++) {
      // High half first: the byte 0xa7 becomes "a7". SHA-256 gives 32 bytes and so 64 digits, and
      // a pin of another length matches nothing.
      hex += kHex[md[i] >> 4];
      hex += kHex[md[i] & 15];
    }
    std::string want = self->opt_.pin_sha256;
    // The computed digest is in lower case, so the pin is lowered to let upper-case digits match.
    for (char& ch : want) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (hex == want) return 1;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }

  // curl calls this for each address it is about to try, before connecting. The guard's error is
  // kept for Done, as CURL_SOCKET_BAD carries no reason.
  static curl_socket_t OnOpenSocket(void* self_ptr, curlsocktype, curl_sockaddr* addr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    if (self->opt_.dial_guard) {
      std::string text = FormatSockaddr(&addr->addr);
      if (auto st = self->opt_.dial_guard(text); !st) {
        self->guard_error_ = st.error();
        return CURL_SOCKET_BAD;
      }
    }
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  }

  ClientOptions opt_;
  ClientRequest req_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  // curl writes here during the transfer, so the buffer has to live as long as the easy handle.
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  uint64_t cancel_id_ = 0;
  bool decoding_ = false;
  bool body_started_ = false;
  bool finished_ = false;
  Status result_;
  std::optional<mw::Error> guard_error_;
  std::optional<std::string> downgrade_;  // the refused Location
  bool hop_https_ = false;                // the scheme of the answer being read
  std::optional<mw::Error> body_error_;
  int status_ = 0;
  Header header_;
  std::string final_url_;
  std::string pending_;
  // Bytes of pending_ before this offset have already been handed out by Read.
  size_t pending_off_ = 0;
};

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Result<std::unique_ptr<ClientStream>> Client::Open(const ClientRequest& request) const {
  // The Transfer keeps its own copies of the options and the request, so the stream does not
  // depend on the Client or the request object staying alive.
  auto t = std::make_unique<Transfer>(options_, request);
  if (auto st = t->Start(); !st) return Fail(st.error());
  return std::unique_ptr<ClientStream>(std::move(t));
}

Result<ClientResponse> Client::Do(const ClientRequest& request, int64_t max_bytes) const {
  auto stream = Open(request);
  if (!stream) return Fail(stream.error());
  ClientResponse resp;
  resp.status = (*stream)->status();
  resp.header = (*stream)->header();
  resp.url = (*stream)->url();
  char buf[16384];
  for (;;) {
    auto n = (*stream)->Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    // Checked before appending, so resp.body never grows past the cap. With a cap of 100, a total
    // of 100 passes and 101 fails; with 0, only an empty body passes. curl has undone gzip by now,
    // so plain bytes are counted.
    if (static_cast<int64_t>(resp.body.size() + *n) > max_bytes) {
      return Fail(Errorf("%s %q: %w: more than %d bytes", Op(request.method), request.url,
                         mw::Error(kErrBodyTooLarge), max_bytes));
    }
    resp.body.append(buf, *n);
  }
  // Headers of a body-less answer are complete only now.
  resp.status = (*stream)->status();
  resp.header = (*stream)->header();
  // Done fills in the URL when the transfer ends, so the value taken before the loop may still
  // have been empty.
  resp.url = (*stream)->url();
  return resp;
}

}  // namespace mw::http
