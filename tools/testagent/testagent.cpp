// The test agent.
#include "testagent/testagent.h"

#include <ctime>

#include "base/format.h"
#include "http/client.h"

namespace mw::testagent {

namespace {
// 32 << 20 is 33554432 bytes (32 MiB). The first limit bounds one stream frame, the second the
// whole body of an enrol or sync answer.
constexpr size_t kMaxFrame = size_t{32} << 20;
constexpr int64_t kMaxReply = int64_t{32} << 20;

Error replyError(std::string_view what, int status, std::string_view body) {
  return Errorf("%s: status %d: %s", what, status, body);
}
}  // namespace

// Trailing newlines and spaces are dropped, then the text is cut at the first '@': "abc@12ef"
// gives "abc" and "12ef", while "abc" gives an empty fingerprint, which means no pin.
JoinToken SplitToken(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  size_t at = text.find('@');
  if (at == std::string_view::npos) return {std::string(text), ""};
  return {std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

Stream::Stream(std::unique_ptr<http::ClientStream> body) : body_(std::move(body)) {}
Stream::~Stream() = default;
Stream::Stream(Stream&&) noexcept = default;
int Stream::status() const { return body_->status(); }

// One Read may return less than asked, so it repeats until n bytes are there. A read of 0 is the
// end of the stream and an error even between two frames, so Next reports a normal close as an
// error as well.
Status Stream::readFull(char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = body_->Read(buf + got, n - got);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return std::unexpected(Error("stream ended"));
    got += *r;
  }
  return {};
}

Result<pb::SyncResponse> Stream::Next() {
  unsigned char head[4];
  if (Status s = readFull(reinterpret_cast<char*>(head), 4); !s) return std::unexpected(s.error());
  // The length is big-endian: 00 00 01 2C is 300. The bytes are unsigned and widened to size_t
  // before shifting, so a high first byte cannot turn the length negative.
  size_t n = (size_t{head[0]} << 24) | (size_t{head[1]} << 16) | (size_t{head[2]} << 8) | head[3];
  // Checked before the buffer is allocated, as the length comes from the peer. The frame's bytes
  // stay unread, so the stream cannot be used further after this error.
  if (n > kMaxFrame) return std::unexpected(Errorf("frame of %d bytes", n));
  std::string bytes(n, '\0');
  if (Status s = readFull(bytes.data(), n); !s) return std::unexpected(s.error());
  pb::SyncResponse resp;
  if (!resp.ParseFromString(bytes)) return std::unexpected(Error("frame does not decode"));
  return resp;
}

Agent::Agent(Options options) : opt_(std::move(options)) {}
Agent::~Agent() = default;

// The client is built on first use and keeps the pin it was built with, which is why Enrol drops
// it when the pin changes.
http::Client& Agent::client() {
  if (!client_) {
    http::ClientOptions o;
    o.timeout = opt_.timeout;
    o.max_redirects = 0;
    o.user_agent = "moatwarden-testagent/" + opt_.version;
    o.pin_sha256 = pin_;
    client_ = std::make_unique<http::Client>(o);
  }
  return *client_;
}

Status Agent::Enrol(std::string_view join_token) {
  JoinToken t = SplitToken(join_token);
  if (pin_ != t.fingerprint) {
    pin_ = t.fingerprint;
    client_.reset();
  }
  pb::EnrolRequest req;
  req.set_hostname(opt_.hostname);
  // The token is sent as given, fingerprint included; the split only serves the pin.
  req.set_join_token(std::string(join_token));
  req.set_agent_version(opt_.version);
  http::ClientRequest r;
  r.method = "POST";
  r.url = opt_.url + "/v1/agent/enrol";
  r.header.Set("Content-Type", "application/x-protobuf");
  r.body = req.SerializeAsString();
  auto got = client().Do(r, kMaxReply);
  if (!got) return std::unexpected(got.error());
  if (got->status != 200) return std::unexpected(replyError("enrol", got->status, got->body));
  pb::EnrolResponse resp;
  if (!resp.ParseFromString(got->body)) return std::unexpected(Error("enrol: the answer does not decode"));
  // Sync and OpenStream send this credential, so Enrol has to succeed before them. A failed
  // enrolment leaves the earlier one in place.
  credential_ = resp.credential();
  return {};
}

// Fills in only what the caller left empty or zero, so a test can send values of its own. Zero
// counts as unset: a cursor of 0 is replaced by the stored one.
Result<pb::SyncResponse> Agent::Sync(pb::SyncRequest req) {
  if (req.hostname().empty()) req.set_hostname(opt_.hostname);
  if (req.agent_version().empty()) req.set_agent_version(opt_.version);
  if (req.config_revision().empty()) req.set_config_revision(revision_);
  if (req.fleet_cursor() == 0) req.set_fleet_cursor(fleet_);
  if (req.lift_cursor() == 0) req.set_lift_cursor(lift_);
  if (req.order_cursor() == 0) req.set_order_cursor(order_);
  if (req.acked_cursor() == 0) req.set_acked_cursor(acked_);
  if (req.now_unix() == 0) req.set_now_unix(std::time(nullptr));
  http::ClientRequest r;
  r.method = "POST";
  r.url = opt_.url + "/v1/agent/sync";
  r.header.Set("Content-Type", "application/x-protobuf");
  r.header.Set("X-Moatwarden-Agent", opt_.hostname);
  r.header.Set("Authorization", "Bearer " + credential_);
  r.body = req.SerializeAsString();
  auto got = client().Do(r, kMaxReply);
  if (!got) return std::unexpected(got.error());
  if (got->status != 200) return std::unexpected(replyError("sync", got->status, got->body));
  pb::SyncResponse resp;
  if (!resp.ParseFromString(got->body)) return std::unexpected(Error("sync: the answer does not decode"));
  if (resp.has_config() && !resp.config().revision().empty()) revision_ = resp.config().revision();
  // Cursors only move forward: with 12 stored, an answer of 9 leaves 12. They change only after
  // the answer decoded, so a failed sync is repeated from the same position.
  if (resp.fleet_cursor() > fleet_) fleet_ = resp.fleet_cursor();
  if (resp.lift_cursor() > lift_) lift_ = resp.lift_cursor();
  if (resp.order_cursor() > order_) order_ = resp.order_cursor();
  if (resp.acked_cursor() > acked_) acked_ = resp.acked_cursor();
  return resp;
}

Result<Stream> Agent::OpenStream() {
  http::ClientRequest r;
  // Frames read from the stream do not move the agent's cursors or revision; a later Sync sends
  // the ones stored here.
  r.url = Sprintf("%s/v1/agent/stream?agent_version=%s&revision=%s&fleet=%d&lift=%d&order=%d", opt_.url,
                  opt_.version, revision_, fleet_, lift_, order_);
  r.header.Set("X-Moatwarden-Agent", opt_.hostname);
  r.header.Set("Authorization", "Bearer " + credential_);
  auto got = client().Open(r);
  if (!got) return std::unexpected(got.error());
  Stream s(std::move(*got));
  // The body of a refusal is not read, so the error carries the status alone.
  if (s.status() != 200) return std::unexpected(replyError("stream", s.status(), ""));
  return s;
}

pb::Sanction Agent::Ban(std::string_view value, std::string_view rule, std::chrono::seconds length) {
  pb::Sanction s;
  int64_t now = std::time(nullptr);
  // Each ban of this agent gets the next id. Nothing is sent here; the caller adds the result to a
  // SyncRequest.
  s.set_id(nextID_++);
  // Agents report single addresses in prefix form, as they are stored.
  std::string v(value);
  if (v.find('/') == std::string::npos) v += v.find(':') == std::string::npos ? "/32" : "/128";
  s.set_value(v);
  s.set_rule(std::string(rule));
  s.set_threshold("5/10m");
  s.set_start_unix(now);
  s.set_end_unix(now + length.count());
  s.set_enforced(true);
  s.set_hits(5);
  s.set_last_hit_unix(now);
  return s;
}

}  // namespace mw::testagent
