// The owner-report desk's fixtures of the test console (see desk_fixture.h).
#include "desk_fixture.h"

#include <optional>

#include "api/reply.h"
#include "api/server.h"
#include "http/server.h"
#include "json/writer.h"
#include "mail/mail_testing.h"
#include "ownerreport/ownerreport.h"
#include "public_fixture.h"
#include "store/store.h"
#include "transport/server.h"

namespace mw::testserver {

namespace {

// Everything a hostile desk could put in its HTML part: scripts, a handler
// on a broken image, a remote image, a form and a refresh, each aimed at
// the beacon (same origin, which the console's policy would let through)
// or at another origin.
constexpr const char* kHostileHTML =
    R"x(<html><head><meta http-equiv="refresh" content="0;url=/test/beacon?refresh">)x"
    R"x(<link rel="stylesheet" href="/test/beacon?css"></head><body>)x"
    R"x(<script>parent.postMessage('ran script', '*'); fetch('/test/beacon?script');</script>)x"
    R"x(<img src=x onerror="parent.postMessage('ran onerror', '*')">)x"
    R"x(<img src="http://192.0.2.200/track.png?u=ada"><img src="/test/beacon?img">)x"
    R"x(<p style="background:url(/test/beacon?style)">We blocked the customer behind 192.0.2.7.</p>)x"
    R"x(<form action="/test/beacon?form" method="post"><input name="password"><button>Confirm</button></form>)x"
    R"x(<a href="/test/beacon?link">our portal</a></body></html>)x";

}  // namespace

// Fills the store in dependency order, then wires the sender. Reports come first since each copies
// fields from a recorded ban, replies next since they need a stored report's id, then the desk's
// contact and its delays. The bans must already be in the store, and the first failing step ends
// Start with its error; rows stored before it stay.
Result<std::unique_ptr<DeskFixture>> DeskFixture::Start(api::Server& srv, store::Store& st,
                                                        transport::Server& agents) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<DeskFixture> fx(new DeskFixture(st));
  const timeutil::Time now = timeutil::Time::Now();
  // Offsets count back from one shared now, so the gaps between reports and replies stay exact
  // however long the inserts take.
  auto ago = [&](int minutes) { return now.Add(-std::chrono::minutes(minutes)); };
  // Asks for at most one sanction of the value. A store error and a missing ban both come back as
  // nullopt, which the caller turns into the same failure.
  auto sanctionOf = [&](const std::string& value) -> std::optional<store::Sanction> {
    auto got = st.SanctionsForValue(value, 1);
    if (!got || got->empty()) return std::nullopt;
    return got->front();
  };
  struct reportRow {
    const char* value;
    uint32_t asn;
    const char* recipient;
    const char* outcome;
    const char* uuid;
    int minutes;
  };
  // Order matters: the thread below hangs on the first row and Reply answers the second. Each
  // reply's subject repeats the first eight characters of its report's uuid, so change them
  // together.
  const reportRow rows[] = {
      {"192.0.2.7", 3320, "abuse@telekom.example", "sent", "1a2b3c4d-0000-4000-8000-000000000001",
       40},
      {"198.51.100.9", 3215, "abuse@orange.example", "failed",
       "2b3c4d5e-0000-4000-8000-000000000002", 150},
      {"203.0.113.5", 7018, "abuse@att.example", "bounced", "3c4d5e6f-0000-4000-8000-000000000003",
       300},
  };
  std::vector<uint64_t> ids;
  for (const reportRow& row : rows) {
    store::OwnerReport r;
    auto ban = sanctionOf(row.value);
    if (!ban) return Fail("no ban of " + std::string(row.value));
    r.SanctionID = ban->ID;
    r.ASN = row.asn;
    r.Value = row.value;
    r.Agent = ban->Agent;
    r.Rule = ban->Rule;
    r.Recipient = row.recipient;
    r.Format = "text";
    r.SentAt = ago(row.minutes);
    r.MessageID = "<" + std::string(row.uuid) + "@example.org>";
    r.Outcome = row.outcome;
    if (r.Outcome != "sent") r.Detail = "550 no such mailbox";
    r.ReportID = row.uuid;
    r.Subject = "[MW-" + std::string(row.uuid).substr(0, 8) + "] Abuse from " + row.value;
    r.Body = "Abuse from " + std::string(row.value) + " as our logs show it.";
    auto id = st.AddOwnerReport(r);
    if (!id) return Fail(id.error());
    ids.push_back(*id);
  }
  fx->reports_ = ids;
  // The first report's thread: the desk's robot, a person with an
  // attachment, then the hostile HTML mail; the two last are to read.
  struct replyRow {
    const char* kind;
    bool machine;
    const char* from;
    const char* subject;
    const char* text;
    const char* html;
    int minutes;
  };
  // Minutes fall after the first report, sent 40 minutes ago: replies arrive 35, 30 and 20 minutes
  // ago.
  const replyRow replies[] = {
      {"ack", true, "noreply@telekom.example", "[Ticket#4711] received [MW-1a2b3c4d]",
       "Your report has been received.", "", 35},
      {"human", false, "jana@telekom.example", "Re: [MW-1a2b3c4d] Abuse from 192.0.2.7",
       "Hello,\nthe customer is informed; the log is attached.\nJana", "", 30},
      {"human", false, "noc@telekom.example", "Re: [MW-1a2b3c4d] Abuse from 192.0.2.7 (HTML)",
       "We blocked the customer behind 192.0.2.7.", kHostileHTML, 20},
  };
  for (const replyRow& row : replies) {
    store::ReportReply r;
    r.ReceivedAt = ago(row.minutes);
    // Kind and minutes together keep the ids apart: the two human replies become human30 and
    // human20.
    r.MessageID = "<" + std::string(row.kind) + std::to_string(row.minutes) + "@telekom.example>";
    r.From = row.from;
    r.Subject = row.subject;
    r.Kind = row.kind;
    r.Ticket = row.machine ? "4711" : "";
    r.ReportID = ids[0];
    r.ASN = 3320;
    r.Value = "192.0.2.7";
    r.Text = row.text;
    r.HTML = row.html;
    r.Auto = row.machine;
    auto added = st.AddReply(r);
    if (!added) return Fail(added.error());
    // The string_view makes this compare characters; two const char* would compare addresses. The
    // file is added after the reply because it needs the stored reply's id.
    if (std::string_view(row.from) == "jana@telekom.example") {
      store::ReplyFile f;
      f.Name = "sshd \"log\".txt";
      f.Type = "text/plain";
      const std::string bytes = "Failed password for root from 192.0.2.7 port 50122 ssh2\n";
      f.Data.assign(bytes.begin(), bytes.end());
      f.Size = static_cast<int64_t>(f.Data.size());
      if (Status s = st.AddReplyFiles(added->ID, {f}); !s) return Fail(s.error());
    }
  }
  store::NetworkContact c;
  c.ASN = 3320;
  c.Email = "abuse@telekom.example";
  c.Source = "rdap";
  c.Sample = "192.0.2.7";
  c.CheckedAt = ago(60 * 24);
  if (Status s = st.SetNetworkContact(c); !s) return Fail(s.error());
  // A desk whose mail is delayed again and again: it fails after three.
  for (int i = 0; i < 3; i++) {
    // Notes run oldest first, at 90, 70 and 50 minutes ago.
    if (Status s = st.NoteDeskDelay("abuse@orange.example", "452 4.2.2 mailbox full", ago(90 - i * 20));
        !s)
      return Fail(s.error());
  }

  fx->sender_ = std::make_unique<ownerreport::Sender>();
  ownerreport::Sender& o = *fx->sender_;
  o.Store = &st;
  // Asks for the fleet at each call, so a tree reloaded after Start is seen. The transport server
  // has to outlive the sender.
  o.Fleet = [&agents] { return agents.Fleet(); };
  api::Server* con = &srv;
  o.Context = [con](int lines, const timeutil::Time& at) { return con->XARFContext(lines, at); };
  // The raw pointer stays good after the return, as moving the unique_ptr does not move the
  // fixture itself.
  DeskFixture* self = fx.get();
  // Builds the settings anew for each call and starts the sink when there is none yet. A failed
  // start leaves smtp_ null, so the next call tries again.
  o.SMTP = [self](const std::vector<std::string>& to) {
    mail::Settings m;
    m.From = "abuse@example.org";
    m.Security = "none";
    m.To = to;
    // Guards smtp_ and why_: two deliveries at once must not start two sinks, and Mail reads the
    // same pointer.
    std::lock_guard lock(self->mu_);
    if (!self->smtp_)
      self->smtp_ = mail::testing::SMTPFixture::Start(MOAT_SMTP_FIXTURE, self->why_);
    // Without the sink the host stays empty and the send fails with its
    // own refusal, which the console shows.
    if (self->smtp_) m.Host = self->smtp_->Addr("plain");
    return m;
  };
  // The server gets a plain pointer while the fixture keeps ownership, so the fixture must live as
  // long as the server may use it.
  srv.owners = fx->sender_.get();
  return fx;
}

DeskFixture::DeskFixture(store::Store& st) : st_(st) {}
// Defined here, where Sender and SMTPFixture are complete types; the header only declares them,
// and unique_ptr needs the full type to delete.
DeskFixture::~DeskFixture() = default;

// Before the first delivery there is no sink, and WriteDelivered is handed a null pointer.
void DeskFixture::Mail(http::ResponseWriter& w, http::Request&) {
  std::lock_guard lock(mu_);
  WriteDelivered(w, smtp_.get());
}

void DeskFixture::Beacon(http::ResponseWriter& w, http::Request& r) {
  struct count {
    int hits;
    void WriteJSON(json::Writer& j) const { j.BeginObject().Field("hits", hits).EndObject(); }
  };
  // Only a GET whose query is exactly "count" reads the total; a request such as
  // /test/beacon?script adds one and gets an empty 204.
  if (r.method == "GET" && r.raw_query == "count") return api::ok(w, count{hits_.load()});
  hits_.fetch_add(1);
  w.WriteHeader(http::kStatusNoContent);
}

void DeskFixture::Reply(http::ResponseWriter& w, http::Request&) {
  store::ReportReply r;
  r.ReceivedAt = timeutil::Time::Now();
  // The nanosecond time in the id tells repeated posts apart.
  r.MessageID = "<late" + std::to_string(r.ReceivedAt.UnixNano()) + "@orange.example>";
  r.From = "pierre@orange.example";
  r.Subject = "Re: [MW-2b3c4d5e] Abuse from 198.51.100.9";
  r.Kind = "human";
  // Needs the ids Start stored; at() throws rather than reading past the end.
  r.ReportID = reports_.at(1);
  r.ASN = 3215;
  r.Value = "198.51.100.9";
  r.Text = "Which log lines do you mean?";
  auto added = st_.AddReply(r);
  if (!added) return api::fail(w, http::kStatusInternalServerError, added.error().message());
  w.WriteHeader(http::kStatusNoContent);
}

}  // namespace mw::testserver
