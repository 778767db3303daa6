// The release check against the forge's release-listing interface.
#include "updates/updates.h"

#include <condition_variable>
#include <mutex>

#include "base/format.h"
#include "http/client.h"
#include "http/handler.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "net/url.h"
#include "version/version.h"

namespace mw::updates {

namespace {

// Upper bound on what Check reads of one answer, 1,048,576 bytes; the rest of a longer body is
// left unread.
constexpr size_t kMaxBody = 1 << 20;

// Only an absolute http or https address may reach the console's links.
bool webAddress(std::string_view s) {
  // The scheme test turns away links such as javascript: ones, and the host test an address with
  // no host.
  Result<net::URL> u = net::ParseURL(s);
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

// The first release of a listing; none when the body is not one.
std::optional<Release> firstRelease(std::string_view body) {
  Result<json::Value> v = json::Parse(body);
  if (!v || !v->IsArray() || v->array().empty() || !v->array()[0].IsObject()) return std::nullopt;
  const json::Value& o = v->array()[0];
  Release r;
  struct Row {
    std::string tag_name, html_url, published_at;
    bool prerelease = false;
    void DecodeJSON(json::Fields& f) {
      f.Field("tag_name", tag_name);
      f.Field("html_url", html_url);
      f.Field("prerelease", prerelease);
      f.Field("published_at", published_at);
    }
  } row;
  json::Decoder d(false);
  d.Decode(o, row);
  if (d.error()) return std::nullopt;
  r.Tag = row.tag_name;
  // An unfit link only leaves URL empty; the release still counts.
  if (webAddress(row.html_url)) r.URL = row.html_url;
  r.Pre = row.prerelease;
  // A missing date is accepted and At keeps its default, but a date that does not parse discards
  // the whole release.
  if (!row.published_at.empty()) {
    Result<timeutil::Time> t = timeutil::ParseRFC3339(row.published_at);
    if (!t) return std::nullopt;
    r.At = *t;
  }
  return r;
}

}  // namespace

void Release::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("tag", Tag)
      .Field("url", URL)
      .Field("prerelease", Pre)
      .Field("published_at", At)
      .Field("checked_at", Checked)
      .EndObject();
}

// May be empty, in which case Check records an error and makes no request.
std::string_view Checker::BuiltInBase() { return MOAT_UPDATES_BASE; }

void Checker::Run(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    Check(stop);
    // The predicate is always false, so only the 24 hours or a stop request ends the wait, and a
    // spurious wakeup does not start an early check. The day is counted from the end of the
    // previous check.
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, std::chrono::hours(24), [] { return false; });
  }
}

void Checker::Check(std::stop_token stop) {
  std::shared_ptr<const http::Client> client = Client;
  if (!client) {
    http::ClientOptions o;
    o.timeout = std::chrono::seconds(20);
    client = std::make_shared<http::Client>(o);
  }
  std::string base = Base.empty() ? std::string(BuiltInBase()) : Base;
  std::string org = Org.empty() ? "Moatwarden" : Org;
  std::string first_err;
  std::map<std::string, Release> got;
  if (base.empty()) {
    first_err = "no release interface is set in this build";
  } else {
    http::Signal cancel;
    // Ties a stop request to the cancel signal given to each request; if stop was already
    // requested, the callback runs at once. It is declared after cancel, so it is unregistered
    // before cancel goes away.
    std::stop_callback on_stop(stop, [&] { cancel.Close(); });
    for (const char* repo : {kControllerRepo, kAgentRepo}) {
      http::ClientRequest req;
      req.url = base + "/repos/" + org + "/" + repo + "/releases?limit=1&draft=false";
      req.header.Set("Accept", "application/json");
      req.cancel = cancel;
      auto resp = client->Open(req);
      if (!resp) {
        // Only the first failure is kept, and the loop goes on, so trouble with one repository
        // does not hide the other's release.
        if (first_err.empty()) first_err = resp.error().message();
        continue;
      }
      std::string body;
      char buf[16 << 10];
      bool read_failed = false;
      while (body.size() < kMaxBody) {
        Result<size_t> n = (*resp)->Read(buf, std::min(sizeof buf, kMaxBody - body.size()));
        if (!n) {
          if (first_err.empty()) first_err = n.error().message();
          read_failed = true;
          break;
        }
        if (*n == 0) break;
        body.append(buf, *n);
      }
      if (read_failed) continue;
      int status = (*resp)->status();
      if (status != 200) {
        if (first_err.empty()) {
          first_err = Sprintf("%s: HTTP %d %s", repo, status, http::StatusText(status));
        }
        continue;
      }
      std::optional<Release> r = firstRelease(body);
      // An empty or unusable listing is passed over without recording an error.
      if (!r) continue;
      r->Checked = timeutil::Time::Now();
      got[repo] = std::move(*r);
    }
  }
  {
    // Results were gathered in a local map, so the lock is not held during network traffic. A
    // repository that gave nothing this time keeps its earlier entry, while err_ is replaced and
    // so cleared by a check without errors.
    std::unique_lock lock(mu_);
    for (auto& [repo, r] : got) latest_[repo] = std::move(r);
    err_ = first_err;
  }
  if (!first_err.empty() && Log) {
    Log->Warn("update check: the forge did not answer", {{"err", first_err}});
  }
}

Latest Checker::Latest(std::string_view repo, std::string_view running) const {
  std::shared_lock lock(mu_);
  auto it = latest_.find(repo);
  if (it == latest_.end()) return {};
  // The qualified name is needed because the member function Latest hides the type inside this
  // class.
  updates::Latest out{it->second, true, false};
  auto tag = version::Parse(it->second.Tag);
  auto run = version::Parse(running);
  // Stays false when either version does not parse or the running one is a Dev build. OlderThan is
  // strict about direction: the running version must be the older one.
  out.newer = tag && run && !run->Dev && run->OlderThan(*tag);
  return out;
}

std::string Checker::Error() const {
  // Returned by value, so the caller's copy is unaffected when a later check replaces err_.
  std::shared_lock lock(mu_);
  return err_;
}

}  // namespace mw::updates
