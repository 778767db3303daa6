// The public page's fixtures of the test console (see public_fixture.h).
#include "public_fixture.h"

#include "api/reply.h"
#include "api/server.h"
#include "cmd/moatwarden-controller/public.h"
#include "config/fleet.h"
#include "http/server.h"
#include "http/testutil.h"
#include "json/reader.h"
#include "json/writer.h"
#include "mail/mail_testing.h"
#include "net/url.h"
#include "store/store.h"
#include "transport/server.h"

namespace mw::testserver {

namespace {

// Turnstile's api.js as its documentation describes the explicit API:
// turnstile.render(container, {sitekey, callback}) puts the challenge frame
// in the container and returns the widget's id; the frame's answer reaches
// the callback, and getResponse(id) gives it until reset(id).
constexpr const char* kWidget = R"js((() => {
  const origin = new URL(document.currentScript.src).origin;
  const widgets = new Map();
  let next = 0;
  window.addEventListener('message', (e) => {
    if (e.origin !== origin || !e.data || e.data.source !== 'turnstile-fixture') return;
    const w = widgets.get(e.data.id);
    if (!w) return;
    w.token = e.data.token;
    if (typeof w.params.callback === 'function') w.params.callback(w.token);
  });
  window.turnstile = {
    render(container, params) {
      const el = typeof container === 'string' ? document.querySelector(container) : container;
      const id = 'cf-fixture-' + ++next;
      const frame = document.createElement('iframe');
      frame.src = origin + '/turnstile/v0/frame?id=' + encodeURIComponent(id) + '&sitekey=' +
        encodeURIComponent((params && params.sitekey) || '');
      frame.title = 'Widget containing a challenge';
      frame.width = '300';
      frame.height = '65';
      el.appendChild(frame);
      widgets.set(id, { params: params || {}, frame, token: '' });
      return id;
    },
    getResponse(id) {
      const w = widgets.get(id);
      return w ? w.token : undefined;
    },
    reset(id) {
      const w = widgets.get(id);
      if (!w) return;
      w.token = '';
      w.frame.src = w.frame.src;
    },
    remove(id) {
      const w = widgets.get(id);
      if (!w) return;
      w.frame.remove();
      widgets.delete(id);
    },
  };
})();
)js";

// The frame reads its widget id from its own query and posts it back with the token, which is how
// the script above finds the widget that was answered. The token literal has to equal
// kTurnstileToken, or siteverify would refuse what the page submits.
constexpr const char* kFrame = R"html(<!DOCTYPE html>
<html><body>
<button id="human">Verify you are human</button>
<p id="state"></p>
<script>
const q = new URLSearchParams(location.search);
document.getElementById('human').addEventListener('click', () => {
  parent.postMessage({ source: 'turnstile-fixture', id: q.get('id'), token: 'fixture-pass' }, '*');
  document.getElementById('state').textContent = 'Success!';
});
</script>
</body></html>
)html";

// The body of "POST /test/public". Handle decodes into a fresh object and assigns p whole, so
// settings from an earlier request do not carry over into the next one.
struct publicSettings {
  static constexpr std::string_view kJSONName = "testserver.publicSettings";
  config::Public p;
  void DecodeJSON(json::Fields& f) {
    f.Field("unblock", p.Unblock);
    f.Field("captcha", p.Captcha);
    f.Field("turnstile_site", p.TurnstileSite);
    f.Field("turnstile_secret", p.TurnstileSecret);
    f.Field("language", p.Language);
    f.Field("contact", p.Contact);
    f.Field("email", p.Email);
    f.Field("title", p.Title);
    f.Field("footer", p.Footer);
    f.Field("footer_url", p.FooterURL);
    f.Field("ipv4_host", p.IPv4Host);
    f.Field("ipv6_host", p.IPv6Host);
    f.Field("ipv4_url", p.IPv4URL);
    f.Field("ipv6_url", p.IPv6URL);
    f.Field("detect_secret", p.DetectSecret);
    f.Field("show_lines", p.ShowLines);
    f.Field("show_rule", p.ShowRule);
    f.Field("unblock_other", p.UnblockOther);
    f.Field("whitelist_after", p.WhitelistAfter);
    f.Field("whitelist", p.Whitelist);
    f.Field("email", p.Email);
    f.Field("mail_visitor", p.MailVisitor);
    f.Field("page_url", p.PageURL);
    f.Field("notify_unblocks", p.NotifyUnblocks);
    // These last two are not part of config::Public; they steer what Handle does besides replacing
    // the settings.
    f.Field("smtp", smtp);
    f.Field("ban", ban);
  }
  bool smtp = false;               // mail to the aiosmtpd fixture
  std::vector<std::string> ban{};  // addresses web1 bans now
};

// One message as "GET /test/mail" answers it. The recipients come from the SMTP envelope, so they
// can differ from the To header inside raw.
struct delivered {
  std::vector<std::string> to;
  std::string raw;
  void WriteJSON(json::Writer& w) const { w.BeginObject().Field("to", to).Field("raw", raw).EndObject(); }
};

// Binds and starts in one step, so callers can build URLs from Addr() as soon as they hold the
// server. A failed bind is passed on as the error and nothing is started.
Result<std::unique_ptr<http::Server>> listen(http::Runtime& rt, http::ServerOptions o, http::Handler h) {
  auto srv = http::Server::Listen(rt, std::move(o), std::move(h));
  if (!srv) return Fail(srv.error());
  (*srv)->Start();
  return std::move(*srv);
}

// A ban of web1's with its agent id.
store::Sanction webBan(uint64_t id, const std::string& value, const std::string& rule, const timeutil::Time& start) {
  // FixtureBan leaves AgentID alone, so it is set here; callers pass a different id for each ban.
  store::Sanction x = FixtureBan("web1", value, rule, start);
  x.AgentID = id;
  return x;
}

}  // namespace

store::Sanction FixtureBan(const std::string& host, const std::string& value, const std::string& rule,
                           const timeutil::Time& start, const std::string& country, uint32_t asn) {
  store::Sanction x;
  x.Agent = host;
  x.Value = value;
  x.Rule = rule;
  x.Threshold = "5/10m";
  x.Start = start;
  // The end is counted from start, not from now: a ban begun two minutes ago has 5 h 58 min left.
  // State is "active" whatever start is, so a start over six hours back gives an active ban whose
  // end has passed.
  x.End = start.Add(std::chrono::hours(6));
  x.Enforced = host == "web1";
  x.Hits = 5;
  x.State = "active";
  x.Country = country;
  x.ASN = asn;
  // An asn of 0 means no AS is known and leaves the name empty; 64500 gives "AS-64500".
  if (asn != 0) x.ASName = "AS-" + std::to_string(asn);
  return x;
}

// The widget and siteverify listeners come up first because srv needs their addresses; the public
// listener comes last, when srv already points at them. An early return destroys fx, whose
// destructor shuts down the servers it holds by then.
Result<std::unique_ptr<PublicFixture>> PublicFixture::Start(http::Runtime& rt, api::Server& srv, store::Store& st,
                                                            transport::Server& agents, http::Handler api) {
  // The constructor is private, which std::make_unique cannot reach.
  std::unique_ptr<PublicFixture> fx(new PublicFixture(st, agents));
  http::ServerOptions o;
  // Port 0 lets the system pick a free port for each listener, so the real one must be read from
  // Addr() after listening.
  o.addr = "127.0.0.1:0";
  // The widget: its script and its challenge frame.
  auto widget = listen(rt, o, [](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/turnstile/v0/api.js") {
      w.header().Set("Content-Type", "text/javascript; charset=utf-8");
      w.Write(kWidget);
    } else if (r.path == "/turnstile/v0/frame") {
      w.header().Set("Content-Type", "text/html; charset=utf-8");
      w.Write(kFrame);
    } else {
      http::NotFound(w, r);
    }
  });
  if (!widget) return Fail(widget.error());
  fx->widget_ = std::move(*widget);
  // The script takes its origin from its own URL, so the challenge frame is loaded from this same
  // listener.
  fx->widgetURL = "http://" + fx->widget_->Addr() + "/turnstile/v0/api.js";

  // siteverify, over HTTPS: the form's secret and token decide.
  http::testutil::Pem pem = http::testutil::SelfSigned();
  // The certificate is self-signed, so the same PEM is also given to srv as its CA below; without
  // that the HTTPS call to siteverify would fail verification.
  auto tls = http::TlsConfig::FromPem(pem.cert, pem.key);
  if (!tls) return Fail(tls.error());
  // TLS is set on a copy, since o is used again for the public listener, which speaks plain HTTP.
  http::ServerOptions vo = o;
  vo.tls = *tls;
  auto verify = listen(rt, vo, [](http::ResponseWriter& w, http::Request& r) {
    auto form = net::QueryValues(r.body);
    // Method, path, secret and token must all match, and remoteip must be present, though its
    // value is not compared. A request that misses any of these, even by its path, gets the JSON
    // refusal and not a 404.
    const bool pass = r.method == "POST" && r.path == "/turnstile/v0/siteverify" &&
                      form.Get("secret") == kTurnstileSecret && form.Get("response") == kTurnstileToken &&
                      !form.Get("remoteip").empty();
    w.header().Set("Content-Type", "application/json");
    w.Write(pass ? R"({"success":true,"error-codes":[]})" : R"({"success":false,"error-codes":["invalid-input-response"]})");
  });
  if (!verify) return Fail(verify.error());
  fx->verify_ = std::move(*verify);
  srv.turnstileVerifyURL = "https://" + fx->verify_->Addr() + "/turnstile/v0/siteverify";
  srv.turnstileCA = pem.cert;
  srv.turnstileScriptURL = fx->widgetURL;
  // No reverse names: a closed port answers at once.
  srv.rdnsServer = "127.0.0.1:9";

  // The public listener, as the service runs it.
  http::ServerOptions po = o;
  // 16 << 10 is 16384 bytes, set for this listener alone.
  po.max_header_bytes = 16 << 10;
  auto pub = listen(rt, po, cmd::publicMux(std::move(api), &api::Server::PublicHead));
  if (!pub) return Fail(pub.error());
  fx->public_ = std::move(*pub);
  fx->publicURL = "http://" + fx->public_->Addr();
  return fx;
}

// Only references are kept, so the store and the transport server must outlive the fixture.
PublicFixture::PublicFixture(store::Store& st, transport::Server& agents) : st_(st), agents_(agents) {}

PublicFixture::~PublicFixture() {
  // The public listener goes first, while siteverify is still up for requests it is finishing. A
  // pointer is null when Start failed before that server was made.
  for (auto* s : {public_.get(), widget_.get(), verify_.get()}) {
    if (s) s->Shutdown(std::chrono::seconds(1));
  }
}

void PublicFixture::Handle(http::ResponseWriter& w, http::Request& r) {
  publicSettings in;
  if (!api::readJSON(w, r, in)) return;
  // Held to the end, so two requests cannot both record the first bans, and copying the fleet and
  // reloading it happen as one step. Mail and SMTP wait for it too.
  std::lock_guard lock(mu_);
  if (!banned_) {
    // The page's visitors: an IPv4 address with its log lines (one of them
    // markup), and the IPv6 loopback the detection fixture reports.
    const timeutil::Time now = timeutil::Time::Now();
    // The last argument is the ban's age: 2 means it started two minutes before now.
    auto ban = [&](uint64_t id, const std::string& value, const std::string& rule, int minutes) {
      return webBan(id, value, rule, now.Add(-std::chrono::minutes(minutes)));
    };
    auto v4 = ban(2001, "198.51.100.77/32", "sshd", 2);
    // If the page put the second line out unescaped, it would close the script element and its
    // onerror would change the document title, which a test can check.
    v4.Evidence = {
        {now.Add(-std::chrono::minutes(3)), "sshd[811]: Failed password for root from 198.51.100.77 port 50122 ssh2",
         {{"target", "shop.example"}}},
        {now.Add(-std::chrono::minutes(2)), "</script><img src=x onerror=\"document.title='pwned'\"> GET /wp-login.php",
         {{"target", "blog.example"}}},
    };
    auto v6 = ban(2002, "::1/128", "web", 4);
    v6.Evidence = {{now.Add(-std::chrono::minutes(4)), "GET /admin.php from ::1", {{"target", "shop.example"}}}};
    // On failure banned_ stays false, so the next request tries again, and the live configuration
    // is still untouched.
    if (auto rec = st_.Record("web1", {v4, v6}, now); !rec) {
      return api::fail(w, http::kStatusInternalServerError, rec.error().message());
    }
    banned_ = true;
  }
  // Unlike the two bans above, these are recorded on every request that lists them.
  if (!in.ban.empty()) {
    const timeutil::Time now = timeutil::Time::Now();
    std::vector<store::Sanction> bans;
    for (const auto& value : in.ban) {
      // The counter is raised first, so the first id is 3001, and it runs on across requests,
      // clear of 2001 and 2002. The value is used as given; no prefix length is added.
      store::Sanction x = webBan(++bans_, value, "sshd", now.Add(-std::chrono::minutes(1)));
      x.Evidence = {{x.Start, "sshd[9]: Failed password for root from " + value, {}}};
      bans.push_back(std::move(x));
    }
    if (auto rec = st_.Record("web1", bans, now); !rec) {
      return api::fail(w, http::kStatusInternalServerError, rec.error().message());
    }
  }
  // The live fleet is copied and only the copy is changed, so users of the current one never see
  // half an update. Everything outside the public and mail blocks carries over.
  auto f = std::make_shared<config::Fleet>(*agents_.Fleet());
  f->Controller.Public = in.p;
  // Mail is cleared every time, so a request without smtp switches it off again even while the
  // SMTP fixture keeps running.
  f->Controller.Mail = {};
  if (in.smtp) {
    // The flag covers the account, not the fixture: "POST /test/smtp" may have started the fixture
    // already, and the account is then still to be created.
    if (!notices_) {
      std::string why;
      if (!startSMTP(why)) return api::fail(w, http::kStatusServiceUnavailable, why);
      // The account the notices of self-unblocks go to.
      const timeutil::Time now = timeutil::Time::Now();
      if (!st_.CreateAccount("notices", "x", "admin", "", "fixture", now) ||
          !st_.SetEmail("notices", "notices@example.org")) {
        return api::fail(w, http::kStatusInternalServerError, "the notices account");
      }
      notices_ = true;
    }
    // This is the listener without TLS, hence Security "none" below.
    f->Controller.Mail.SMTP = smtp_->Addr("plain");
    f->Controller.Mail.From = "moatwarden@example.org";
    f->Controller.Mail.Security = "none";
  }
  // Reached only when every step above succeeded; an earlier failure leaves the old settings live,
  // though bans already recorded stay.
  agents_.Reload(f);
  w.WriteHeader(http::kStatusNoContent);
}

bool PublicFixture::startSMTP(std::string& why) {
  // A failed start leaves smtp_ null, so the next call tries again; a running fixture is kept
  // along with its messages.
  if (!smtp_) smtp_ = mail::testing::SMTPFixture::Start(MOAT_SMTP_FIXTURE, why);
  return smtp_ != nullptr;
}

// Starts the fixture without touching the live configuration; the controller is pointed at it only
// by Handle with smtp set.
void PublicFixture::SMTP(http::ResponseWriter& w, http::Request&) {
  std::lock_guard lock(mu_);
  std::string why;
  if (!startSMTP(why)) return api::fail(w, http::kStatusServiceUnavailable, why);
  api::ok(w, std::map<std::string, std::string>{{"plain", smtp_->Addr("plain")}});
}

// A null smtp gives an empty list, not an error, so mail can be asked for before the fixture was
// ever started.
void WriteDelivered(http::ResponseWriter& w, const mail::testing::SMTPFixture* smtp) {
  std::vector<delivered> out;
  if (smtp) {
    for (auto& m : smtp->Messages()) out.push_back({m.rcpt_tos, m.raw});
  }
  api::ok(w, out);
}

void PublicFixture::Mail(http::ResponseWriter& w, http::Request&) {
  // Keeps smtp_ from being set by another request while its messages are read.
  std::lock_guard lock(mu_);
  WriteDelivered(w, smtp_.get());
}

}  // namespace mw::testserver
