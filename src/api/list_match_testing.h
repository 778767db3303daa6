// The fixture of list coverage, the address check and the fleet summary's
// list counts: the fleet operations' store, tree and agent link, with the
// real lists engine over a tree of every kind of list, the committed geo
// fixtures (src/agent/geoip/testdata) and an https server on loopback that
// publishes one blocklist.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/geoip/resolver.h"
#include "api/fleetops_testing.h"
#include "api/list_match.h"
#include "http/mux.h"
#include "lists/lists.h"
#include "sources/fetch_testing.h"

namespace mw::api::testing {

// The published list the loopback server serves: two single addresses
// (one IPv6), two ranges.
inline constexpr std::string_view kFeedBody = "# a published list\n198.51.100.9\n2001:db8:77::5\n100.0.0.0/16\n2a00:1::/32\n";

// The lists of the tree, in load (file name) order:
//   a-block     prefixes, blocks fleet-wide: a /15 before the /16 inside it,
//               a /24 and a /32 inside it, a /16
//   b-office    prefixes, exempts on web1 only
//   c-both      prefixes, blocks and exempts fleet-wide
//   d-aside     prefixes, a scope of nothing but except: not compiled
//   e-asn       AS64502 (1.0.1.0/24, 81.2.69.142/31), blocks on group web
//   f-country   DE, exempts fleet-wide
//   g-offenders offending subnets, held set published, two standing parts
//   h-feed      a published list fetched from the loopback server
//   i-unfetched a published list never fetched, exempting fleet-wide
class ListsConsoleTest : public FleetOpsTest {
 protected:
  static void SetUpTestSuite() {
    FleetOpsTest::SetUpTestSuite();
    http::Mux mux;
    (void)mux.Handle("GET /feed.txt", [](http::ResponseWriter& w, http::Request&) { w.Write(kFeedBody); });
    https_ = new sources::testing::LoopbackHTTPS(
        fs::temp_directory_path() / ("moat-api-lists-" + std::to_string(::getpid())), mux.AsHandler());
    ASSERT_TRUE(https_->ok());
    client_ = new http::Client(https_->clientOptions());
  }
  static void TearDownTestSuite() {
    delete client_;
    delete https_;
  }

  void SetUp() override {
    FleetOpsTest::SetUp();
    auto list = [this](const std::string& name, const std::string& body) {
      config::testing::WriteText(fs::path(conf_) / "lists" / (name + ".yaml"), "list: " + name + "\n" + body);
    };
    list("a-block", "prefixes: [198.18.0.0/15, 198.19.0.0/16, 198.51.100.0/24, 198.51.100.7/32, 203.0.0.0/16]\n"
                    "block: fleet\n");
    list("b-office", "prefixes: [192.0.2.0/25]\nexempt: [web1]\n");
    list("c-both", "prefixes: [203.0.113.0/24, 2001:db8::/32]\nblock: fleet\nexempt: fleet\n");
    list("d-aside", "prefixes: [198.51.100.0/24]\nblock: [\"except:web1\"]\n");
    list("e-asn", "asn: 64502\nblock: [\"group:web\"]\n");
    list("f-country", "country: DE\nexempt: fleet\n");
    list("g-offenders", "offenders: {addresses: 1}\nblock: fleet\n");
    list("h-feed", "url: " + https_->URL("/feed.txt") + "\nblock: fleet\n");
    list("i-unfetched", "url: " + https_->URL("/never.txt") + "\nexempt: fleet\n");
    Status loaded = s_.reload();
    ASSERT_TRUE(loaded) << loaded.error().message();

    const fs::path testdata = fs::path(MOAT_TESTDATA).parent_path().parent_path() / "agent/geoip/testdata";
    const std::string mmdb = (testdata / "ref-v4-24.mmdb").string();
    ASSERT_TRUE(geo_.Load(mmdb, mmdb));

    lists_.Store = store_.get();
    lists_.Fleet = [this] { return link_->Fleet(); };
    lists_.Geo = &geo_;
    lists_.Log = logger_;
    lists_.State = dir_ + "/state";
    lists_.Now = [this] { return now_; };
    lists_.Fetch = [](std::stop_token stop, const std::string& url) {
      return sources::FetchBounded(*client_, stop, url, lists::kFeedCap);
    };
    auto fetched = lists_.RefreshFeed({}, List("h-feed"));
    ASSERT_TRUE(fetched) << fetched.error().message();
    auto held = lists_.PublishResolved("g-offenders", {P("198.51.100.128/25"), P("203.0.113.0/24")});
    ASSERT_TRUE(held) << held.error().message();
    auto parts = store_->SetListParts("g-offenders", now_.Add(-std::chrono::hours(2)),
                                      {store::ListPart{.Prefix = "198.51.100.128/25", .Attackers = 7}});
    ASSERT_TRUE(parts) << parts.error().message();
    s_.Lists = &lists_;
    s_.geo = &geo_;
  }

  static net::Prefix P(std::string_view s) { return *net::ParsePrefix(s); }
  static net::Addr A(std::string_view s) { return *net::ParseAddr(s); }

  const config::List& List(std::string_view name) const {
    for (const auto& l : link_->Fleet()->Lists) {
      if (l->Name == name) return *l;
    }
    throw std::runtime_error("no list " + std::string(name));
  }

  // POST /v1/addresses/check with body, answered parsed.
  std::pair<int, nlohmann::json> Check(const std::string& body) {
    auto w = Call("handleCheckAddresses", "POST", "/v1/addresses/check", body, Admin());
    auto j = nlohmann::json::parse(w.body(), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << w.body();
    return {w.status(), j};
  }

  agent::geoip::Resolver geo_;
  lists::Applier lists_;

  static inline sources::testing::LoopbackHTTPS* https_ = nullptr;
  static inline http::Client* client_ = nullptr;
};

}  // namespace mw::api::testing
