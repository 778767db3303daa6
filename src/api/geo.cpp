// The geo databases' page: whether any is loaded, where they come from,
// what needs them while none is, and the two settings of the fetched DB-IP
// editions (source and city), with a refresh at once.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/config/config.h"
#include "agent/geoip/resolver.h"
#include "api/reply.h"
#include "api/server.h"
#include "config/fleet.h"
#include "config/patch.h"
#include "geoip/dbip.h"
#include "json/reader.h"
#include "json/writer.h"
#include "lists/lists.h"
#include "log/log.h"
#include "store/store.h"

namespace mw::api {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kAttribution = "IP Geolocation by DB-IP (db-ip.com), CC BY 4.0";
constexpr std::string_view kLicence = "https://creativecommons.org/licenses/by/4.0/";
constexpr std::string_view kPublisher = "https://db-ip.com/db/lite.php";
constexpr std::string_view kRefreshNote =
    "a new edition is looked for daily and fetched when DB-IP publishes it (monthly)";
constexpr std::string_view kListsFollow =
    "lists naming an AS or a country re-resolve after every database update and every 10 minutes: "
    "prefixes that left are lifted, prefixes that joined are blocked";

template <class T>
std::string js(const T& v) {
  auto text = json::Marshal(v);
  return text ? *text : "null";
}

bool cityOn(const config::GeoIP& g) { return !g.City.empty() && g.City != "off" && g.City != "no"; }

std::string exemptionNeed(const agent::config::Exemption& e) {
  std::string s;
  if (!e.ASN.empty()) {
    s = "exemption " + e.ASN;
  } else if (!e.Country.empty()) {
    s = "exemption country " + e.Country;
  } else {
    return "";
  }
  if (!e.Note.empty()) s += " (" + e.Note + ")";
  return s;
}

// Runs fn with a stop token that stops when outer does or after d.
Status within(timeutil::Duration d, std::stop_token outer, const std::function<Status(std::stop_token)>& fn) {
  std::stop_source src;
  std::stop_callback follow(outer, [&src] { src.request_stop(); });
  std::mutex mu;
  std::condition_variable_any cv;
  std::jthread timer([&](std::stop_token done) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, done, d, [] { return false; }) && !done.stop_requested()) src.request_stop();
  });
  Status st = fn(src.get_token());
  timer.request_stop();
  return st;
}

struct geoSettingsIn {
  static constexpr std::string_view kJSONName = "api.geoSettings";
  json::Optional<bool> city;
  json::Optional<std::string> source;
  void DecodeJSON(json::Fields& f) {
    f.Field("city", city);
    f.Field("source", source);
  }
};

// A map of key to encoded JSON, written in key order.
struct rawMap {
  const std::map<std::string, std::string>* m;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    for (const auto& [k, v] : *m) w.Key(k).Raw(v);
    w.EndObject();
  }
};

}  // namespace

std::vector<std::string> Server::geoNeeds() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string s) {
    if (!s.empty() && seen.insert(s).second) out.push_back(std::move(s));
  };
  auto f = liveFleet();
  if (f == nullptr) return out;
  if (f->Defaults != nullptr) {
    for (const auto& e : f->Defaults->Exemptions) {
      if (e != nullptr) add(exemptionNeed(*e));
    }
    for (const auto& t : f->Defaults->Trust) {
      if (t != nullptr && (t->Origin.Kind == "country" || t->Origin.Kind == "asn")) add("trust " + t->Origin.Value);
    }
    for (const auto& r : f->Defaults->Rules) {
      if (r == nullptr) continue;
      if (!r->Countries.empty() || !r->ExceptCountries.empty() || !r->ASNs.empty() || !r->ExceptASNs.empty()) {
        add("rule " + r->Name + " (by country or network)");
      }
    }
  }
  for (const auto& a : f->Agents) {
    if (a == nullptr) continue;
    for (const auto& e : a->Exemptions) {
      if (std::string s = exemptionNeed(e); !s.empty()) add(s + " on " + a->Name);
    }
  }
  return out;
}

std::map<std::string, std::string> Server::geoStatus() const {
  std::map<std::string, std::string> m;
  m["enabled"] = "false";
  const bool loaded = geo != nullptr && geo->Ready();
  if (!loaded) {
    if (auto needs = geoNeeds(); !needs.empty()) {
      m["needed_by"] = js(needs);
      m["fetchable"] = GeoFetcher != nullptr ? "true" : "false";
    }
  }
  auto f = liveFleet();
  config::GeoIP settings;
  if (f != nullptr) settings = f->Controller.GeoIP;
  if (GeoFetcher != nullptr) {
    m["source"] = js(settings.Source);
    m["attribution"] = js(kAttribution);
    m["licence"] = js(kLicence);
    m["publisher"] = js(kPublisher);
    m["editions"] = js(GeoFetcher->Editions());
    m["city"] = cityOn(settings) ? "true" : "false";
  } else if (!settings.Country.empty() || !settings.ASN.empty()) {
    m["own_files"] = js(std::map<std::string, std::string>{
        {"asn", settings.ASN}, {"city", settings.City}, {"country", settings.Country}});
  }
  if (loaded) {
    m["enabled"] = "true";
    auto st = geo->Status();
    m["country_db"] = js(st.country_type);
    m["asn_db"] = js(st.asn_type);
    m["built"] = js(st.built);
    std::string source = geoSourceNow();
    m["source"] = js(source);
    if (source == "dbip") m["attribution"] = js(kAttribution);
    if (GeoFetcher != nullptr) {
      auto held = GeoFetcher->Status();
      m["edition"] = js(held.month);
      if (!held.modified.IsZero()) m["fetched_at"] = js(held.modified);
      m["refresh"] = js(kRefreshNote);
    }
    m["city"] = cityOn(settings) ? "true" : "false";
    if (auto city = geo->CityStatus(); city.held) {
      m["city_db"] = js(city.type);
      m["city_built"] = js(city.built);
    }
    if (const auto* dbip = dynamic_cast<const geoip::DBIP*>(GeoFetcher)) {
      if (auto [held, bytes] = dbip->CityHeld(); held) m["city_bytes"] = std::to_string(bytes);
    }
    if (Lists != nullptr) m["lists_follow"] = js(kListsFollow);
  }
  return m;
}

void Server::handleGeoIP(http::ResponseWriter& w, http::Request&, const principal& p) {
  auto m = geoStatus();
  if (p.Role == "owner") {
    m.erase("needed_by");
    m.erase("fetchable");
  }
  ok(w, rawMap{&m});
}

void Server::startGeoFetch() {
  if (GeoFetcher == nullptr) return;
  // The fetcher runs one pass at a time: while one runs or waits, another
  // would only queue behind it and fetch nothing new.
  bool idle = false;
  if (!geoFetching.compare_exchange_strong(idle, true)) return;
  auto task = [this](std::stop_token stop) {
    Status st = within(geoFetchTimeout, stop, [this](std::stop_token s) { return GeoFetcher->Refresh(s); });
    if (!st && log != nullptr) log->Warn("geoip: fetching the editions", {{"err", st.error()}});
    geoFetching = false;
  };
  if (spawn) {
    spawn("geoip fetch", task);
  } else {
    geoFetching = false;
  }
}

void Server::handleGeoIPSettings(http::ResponseWriter& w, http::Request& r, const principal& p) {
  geoSettingsIn in;
  if (!readJSON(w, r, in)) return;
  if (!in.city.present() && !in.source.present()) return fail(w, http::kStatusBadRequest, "nothing to set");
  if (GeoFetcher == nullptr) {
    return fail(w, http::kStatusBadRequest,
                "this controller runs databases of your own (geoip.country/asn in controller.yaml) — change them there");
  }
  config::ControllerPatch patch;
  if (in.source.present()) {
    const std::string& s = in.source.value();
    if (!s.empty() && s != "dbip") {
      return fail(w, http::kStatusBadRequest, s + ": the only fetched source is \"dbip\" (empty turns it off)");
    }
    patch.GeoIP["source"] = s;
  }
  if (in.city.present()) patch.GeoIP["city"] = in.city.value() ? "on" : "off";
  const std::string path = config::ControllerPath(configDir);
  bool stands = reloadOrRevert(w, path, [&](const std::optional<std::string>& previous) {
    return config::PatchController(path, previous, patch);
  });
  if (!stands) return;
  const timeutil::Time t = now();
  if (in.source.present()) (void)store->Audit(t, p.Name, "geoip", "source", in.source.value());
  if (in.city.present()) (void)store->Audit(t, p.Name, "geoip", "city", in.city.value() ? "on" : "off");
  const bool off = in.source.present() && in.source.value().empty();
  if (!off) startGeoFetch();
  std::map<std::string, std::string> answer;
  if (in.city.present()) answer["city"] = in.city.value() ? "true" : "false";
  if (in.source.present()) answer["source"] = js(in.source.value());
  answer["status"] = off ? "\"off\"" : "\"fetching\"";
  ok(w, rawMap{&answer});
}

void Server::handleGeoIPRefresh(http::ResponseWriter& w, http::Request& r, const principal& p) {
  if (GeoFetcher == nullptr) {
    return fail(w, http::kStatusBadRequest,
                "the databases are the operator's own files (geoip.country / geoip.asn) — replace them and reload; "
                "only the fetched DB-IP editions refresh here");
  }
  // The fetch can take minutes: the request waits for its turn without a
  // worker, and its time-out stops the fetch.
  w.Defer(geoRefreshSlot, [this, done = r.done, who = p.Name](http::ResponseWriter& out) {
    std::stop_source gone;
    uint64_t id = done.OnClose([&gone] { gone.request_stop(); });
    Status fetched;
    (void)within(geoRefreshTimeout, gone.get_token(), [&](std::stop_token stop) {
      fetched = GeoFetcher->Refresh(stop);
      if (Lists != nullptr) Lists->Apply(stop, "geoip refresh by " + who);
      return Status{};
    });
    done.Forget(id);
    auto m = geoStatus();
    if (!fetched) m["error"] = js(fetched.error().message());
    ok(out, rawMap{&m});
  });
}

}  // namespace mw::api
