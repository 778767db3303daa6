// The address check over the real lists engine, store and geo fixtures:
// entries as typed and pasted, rows with origin, covering lists and bans on
// record, the caps, the lists that cannot be compiled, and refused bodies.
#include "api/check.h"

#include <gtest/gtest.h>

#include "api/list_match_testing.h"
#include "api/routes.h"
#include "json/writer.h"

namespace mw::api {
namespace {

using nlohmann::json;
using testing::ListsConsoleTest;

class CheckTest : public ListsConsoleTest {
 protected:
  // The rows of a check of body, each as compact JSON in its own key order.
  std::vector<std::string> Rows(const std::string& body) {
    auto w = Call("handleCheckAddresses", "POST", "/v1/addresses/check", body, Admin());
    EXPECT_EQ(w.status(), 200) << w.body();
    std::vector<std::string> out;
    const auto reply = nlohmann::ordered_json::parse(w.body());
    for (const auto& row : reply["results"]) out.push_back(row.dump());
    return out;
  }
  // One address's row, trimmed to the keys asked for.
  json Row(const std::string& address, std::initializer_list<const char*> keys) {
    auto [status, j] = Check(json{{"addresses", {address}}}.dump());
    EXPECT_EQ(status, 200) << j.dump();
    json out = json::object();
    for (const char* k : keys) {
      if (j["results"][0].contains(k)) out[k] = j["results"][0][k];
    }
    return out;
  }
  std::string Stamp(int64_t offset) const { return mw::json::Marshal(now_.Add(std::chrono::seconds(offset))).value(); }
};

TEST_F(CheckTest, EntriesAsTypedAndPasted) {
  struct Case {
    std::string what;
    std::vector<std::string> addresses;
    std::string text;
    std::vector<std::string> want;  // address: error, or address alone
  };
  const std::vector<Case> cases = {
      {"a full-length prefix is kept as typed", {" 198.51.100.7/32 "}, "", {"198.51.100.7/32"}},
      {"a range is refused in its row", {"198.51.100.0/24"}, "", {"198.51.100.0/24: a single address, not a range"}},
      {"no address", {"host.example", "1.2.3.4/33", "01.2.3.4"}, "",
       {"host.example: not an address", "1.2.3.4/33: not an address", "01.2.3.4: not an address"}},
      {"an item is never split", {"198.51.100.7,203.0.113.5"}, "", {"198.51.100.7,203.0.113.5: not an address"}},
      {"pasted text splits at blanks, line ends, commas, semicolons and quotes",
       {},
       "198.51.100.7, 203.0.113.5;\"81.2.69.143\"\n'1.0.0.1'\t2001:db8::1\u00a0100.0.0.1",
       {"198.51.100.7", "203.0.113.5", "81.2.69.143", "1.0.0.1", "2001:db8::1", "100.0.0.1"}},
      {"repeats go, the first stays in place",
       {"203.0.113.5", "198.51.100.7"},
       "198.51.100.7 203.0.113.5 198.51.100.7/32",
       {"203.0.113.5", "198.51.100.7", "198.51.100.7/32"}},
      {"a zone is accepted", {"fe80::1%eth0"}, "", {"fe80::1%eth0"}},
  };
  for (const Case& c : cases) {
    auto [status, j] = Check(json{{"addresses", c.addresses}, {"text", c.text}}.dump());
    ASSERT_EQ(status, 200) << c.what << ": " << j.dump();
    std::vector<std::string> got;
    for (const auto& row : j["results"]) {
      std::string line = row["address"];
      if (row.contains("error")) {
        line += ": " + row["error"].get<std::string>();
        EXPECT_EQ(row.size(), 2u) << c.what << ": a refused row carries nothing else: " << row.dump();
      }
      got.push_back(line);
    }
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(j["checked"], c.want.size()) << c.what;
    EXPECT_EQ(j["truncated"], false) << c.what;
  }
}

TEST_F(CheckTest, RowsTellOriginListsAndBans) {
  Ban("web1", "198.51.100.7/32", "ssh", -600, 3000);
  Ban("web1", "198.51.100.7", "ssh", -600, 3000);  // the same ban in the other form: once
  Ban("db1", "198.51.100.7", "ssh", -600, 3000);
  Ban("eu1", "198.51.100.7", "postfix", -7200, -3600, 1, "lifted");
  Ban("web1", "198.51.100.77/32", "ssh");  // another address entirely

  // The IPv4-mapped form is the IPv4 address: its lists and both forms.
  const std::string want =
      R"({"address":"::ffff:198.51.100.7",)"
      R"("banned":[{"agent":"web1","rule":"ssh","state":"active","start":)" + Stamp(-600) + R"(,"end":)" + Stamp(3000) +
      R"(},{"agent":"db1","rule":"ssh","state":"active","start":)" + Stamp(-600) + R"(,"end":)" + Stamp(3000) +
      R"(},{"agent":"eu1","rule":"postfix","state":"lifted","start":)" + Stamp(-7200) + R"(,"end":)" + Stamp(-3600) +
      R"(}],"covered":[{"list":"a-block","kind":"prefixes","role":"block","prefix":"198.51.100.7/32",)"
      R"("scope":{"fleet":true}}]})";
  EXPECT_EQ(Rows(R"({"addresses":["::ffff:198.51.100.7"]})"), std::vector<std::string>{want});

  // Origin from the geo databases; an offenders list's part tells nothing
  // here, and scopes come along.
  EXPECT_EQ(Row("203.0.113.5", {"asn", "as_name", "country", "covered", "banned"}),
            json::parse(R"({"asn":64501,"as_name":"Org 1","country":"DE","covered":[)"
                        R"({"list":"a-block","kind":"prefixes","role":"block","prefix":"203.0.0.0/16","scope":{"fleet":true}},)"
                        R"({"list":"c-both","kind":"prefixes","role":"block","prefix":"203.0.113.0/24","scope":{"fleet":true}},)"
                        R"({"list":"f-country","kind":"country","role":"exempt","prefix":"203.0.113.0/24","scope":{"fleet":true}},)"
                        R"({"list":"g-offenders","kind":"offenders","role":"block","prefix":"203.0.113.0/24","scope":{"fleet":true}}]})"));
  EXPECT_EQ(Row("198.51.100.200", {"covered"})["covered"][1],
            json::parse(R"({"list":"g-offenders","kind":"offenders","role":"block","prefix":"198.51.100.128/25",)"
                        R"("scope":{"fleet":true}})"))
      << "since and attackers only through coverOf";

  // A zoned address is checked, and its bans match nothing.
  Ban("web1", "fe80::1/128");
  EXPECT_EQ(Rows(R"({"addresses":["fe80::1%eth0"]})"), std::vector<std::string>{R"({"address":"fe80::1%eth0"})"});

  // Without geo databases the origin is left out.
  s_.geo = nullptr;
  EXPECT_EQ(Row("203.0.113.5", {"asn", "as_name", "country"}), json::object());
  agent::geoip::Resolver empty;
  s_.geo = &empty;
  EXPECT_EQ(Row("203.0.113.5", {"asn", "as_name", "country"}), json::object());
}

TEST_F(CheckTest, AtMostAThousandRows) {
  std::string text;
  for (int i = 0; i < 1500; ++i) text += "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1\n";
  auto [status, j] = Check(json{{"text", text}}.dump());
  ASSERT_EQ(status, 200);
  EXPECT_EQ(j["checked"], 1000);
  EXPECT_EQ(j["results"].size(), 1000u);
  EXPECT_EQ(j["truncated"], true);
  EXPECT_EQ(j["results"][999]["address"], "10.3.231.1");
}

TEST_F(CheckTest, UncheckedNamesTheListsThatFailed) {
  auto [status, j] = Check(R"({"addresses":["198.51.100.9"]})");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(j["unchecked"], json::parse(R"(["i-unfetched: not fetched yet"])"));
  EXPECT_EQ(j["results"][0]["covered"].size(), 2u) << j.dump();
  // With nothing broken there is no such key; without an engine no list.
  s_.Lists = nullptr;
  auto w = Call("handleCheckAddresses", "POST", "/v1/addresses/check", R"({"addresses":["198.51.100.9"]})", Admin());
  EXPECT_EQ(w.body(), "{\n  \"checked\": 1,\n  \"results\": [\n    {\n      \"address\": \"198.51.100.9\"\n    }\n  ],\n"
                      "  \"truncated\": false\n}\n");
}

TEST_F(CheckTest, RefusedBodies) {
  struct Case {
    std::string body, want;
  };
  const std::vector<Case> cases = {
      {R"({"addresses":[],"text":" ,;\"' \n\t"})", "no address to check"},
      {R"({"addresses":["  ", ""]})", "no address to check"},
      {"{}", "no address to check"},
      {R"({"address":"192.0.2.1"})", "malformed request: json: unknown field \"address\""},
  };
  // Neither the lists nor the store are asked for a refused body.
  s_.Lists = nullptr;
  s_.store = nullptr;
  for (const Case& c : cases) {
    auto [status, j] = Check(c.body);
    EXPECT_EQ(status, 400) << c.body;
    EXPECT_EQ(j["error"], c.want) << c.body;
  }
  auto [status, j] = Check(R"({"addresses":"192.0.2.1"})");
  EXPECT_EQ(status, 400);
  EXPECT_TRUE(j["error"].get<std::string>().starts_with("malformed request: json: cannot unmarshal")) << j.dump();
}

TEST(CheckRouteTest, AdminOnlyAndBuilt) {
  Server s;
  int found = 0;
  for (const auto& rt : routeTable()) {
    if (rt.handler != "handleCheckAddresses") continue;
    ++found;
    EXPECT_EQ(rt.pattern, "POST /v1/addresses/check");
    EXPECT_EQ(rt.wrap, Wrap::kAuth);
    EXPECT_TRUE(s.built(rt));
  }
  EXPECT_EQ(found, 1);
}

}  // namespace
}  // namespace mw::api
