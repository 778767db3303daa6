// The lists pass over a tree of every kind: resolution and its errors,
// publication, the list orders withdrawn or kept, the offenders' parts kept
// or ended, the hooks and their order, and passes that fold together.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/geoip/testwriter.h"
#include "lists/lists_testing.h"

namespace mw::lists {
namespace {

using namespace std::chrono_literals;
using testing::P;
using testing::Texts;
namespace enc = agent::geoip::testwriter::enc;

// A country database: XA with 100,001 networks, XB with 100,000, removed
// when the test program exits.
struct CountryFile {
  std::string path;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  ~CountryFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

const std::string& CountryDB() {
  // Built once, on the first call, and shared by later callers, since writing 200,001 networks is
  // slow.
  static const CountryFile db = [] {
    agent::geoip::testwriter::Writer w(4, 24);
    w.Meta("database_type", enc::Str("DBIP-Country-Lite"));
    auto rec = [](const char* iso) { return enc::Map({{"country", enc::Map({{"iso_code", enc::Str(iso)}})}}); };
    const std::string xa = rec("XA"), xb = rec("XB");
    auto net24 = [](uint32_t n) {
      return std::to_string(n >> 16) + "." + std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255) + ".0/24";
    };
    for (uint32_t i = 0; i < 100001; ++i) w.Insert(net24((1u << 16) + i), xa);
    for (uint32_t i = 0; i < 100000; ++i) w.Insert(net24((20u << 16) + i), xb);
    // The process id keeps test programs running at the same time from sharing, or removing, each
    // other's file.
    const std::string p = (std::filesystem::temp_directory_path() / ("moat-lists-country-" + std::to_string(::getpid()) + ".mmdb")).string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anyone loads it.
    std::ofstream(p, std::ios::binary) << w.Build();
    // Returned as a temporary, this becomes the static object itself. A copy on the way would
    // remove the file when it was destroyed.
    return CountryFile{p};
  }();
  return db.path;
}

class ApplyTest : public testing::ListsTest {
 protected:
  void SetUp() override {
    ListsTest::SetUp();
    auto token = store_->CreateJoinToken(now_, now_.Add(1h), 5, "test");
    ASSERT_TRUE(token);
    ASSERT_TRUE(store_->Enrol("web1", token->token, now_, "192.0.2.250", "0.4.1", "0.3.0"));
    Write("agents/web1.yaml", "agent: web1\n");
    // Records each task's name, then runs it at once or parks it in pending_, depending on
    // runTasks_.
    a_.Spawn = [this](std::string name, std::function<void(std::stop_token)> task) {
      spawned_.push_back(name);
      if (runTasks_) {
        task({});
      } else {
        pending_.push_back(std::move(task));
      }
    };
    a_.OnFeedChange = [this] { hooks_.push_back("feed change"); };
    a_.OnPartsEntered = [this](const config::List& l, const std::vector<store::ListPart>& parts) {
      std::string h = "parts " + l.Name + ":";
      for (const auto& p : parts) h += " " + p.Prefix;
      hooks_.push_back(h);
    };
    a_.Locate = [this](const net::Addr& a) {
      agent::geoip::Holding h;
      if (!locate_) return h;
      h.found = true;
      h.prefix = *a.ToPrefix(24);
      h.asn = 64500;
      return h;
    };
    store_->Resolve = [](std::string_view) -> std::optional<store::Origin> {
      return store::Origin{"FR", 64500, "Example", ""};
    };
  }
  void Order(const std::string& list, const std::string& value, const std::string& agent = "") {
    // Rows go straight into the table, so a test can have orders for lists that don't exist.
    // order_id rises with each row.
    ASSERT_TRUE(store_->db().Exec("INSERT INTO list_orders (list, agent, value, order_id) VALUES (?, ?, ?, ?)",
                                  {list, agent, value, ++orderID_}));
  }
  std::vector<std::string> Orders() {
    std::vector<std::string> out;
    auto orders = store_->ListOrders("");
    for (const auto& o : *orders) out.push_back(o.List + " " + o.Value);
    return out;
  }
  std::vector<std::string> Standing() {
    std::vector<std::string> out;
    auto standing = store_->StandingParts();
    for (const auto& [list, parts] : *standing) {
      for (const auto& [prefix, part] : parts) out.push_back(list + " " + prefix);
    }
    return out;
  }
  // The ban began an hour before now_ and runs 24 hours past it, so it is still in force after the
  // minutes the tests add to the clock.
  void Ban(const std::string& value) {
    store::Sanction s;
    s.AgentID = ++banID_;
    s.Value = value;
    s.Rule = "ssh";
    s.Start = now_.Add(-1h);
    s.End = now_.Add(24h);
    s.Enforced = true;
    ASSERT_TRUE(store_->Record("web1", {s}, now_));
  }

  std::vector<std::string> spawned_, hooks_;
  std::vector<std::function<void(std::stop_token)>> pending_;
  bool runTasks_ = true;
  bool locate_ = true;
  uint64_t orderID_ = 0, banID_ = 0;
};

TEST_F(ApplyTest, EveryKindOfList) {
  Write("lists/office.yaml", "list: office\nprefixes: [192.0.2.9/24, 192.0.2.7, 2001:db8::1, 192.0.2.7]\nblock: fleet\n");
  Write("lists/net.yaml", "list: net\nasn: 64500\nblock: fleet\n");
  Write("lists/big.yaml", "list: big\ncountry: xa\nblock: fleet\n");
  Write("lists/fits.yaml", "list: fits\ncountry: XB\nblock: fleet\n");
  Write("lists/feed.yaml", "list: feed\nurl: https://feeds.example/a.txt\nblock: [web1]\n");
  // web1 is the one enrolled agent, so excepting it leaves nowhere to block: no entries, no error
  // and no set file are expected.
  Write("lists/aside.yaml", "list: aside\nprefixes: [203.0.113.0/24]\nblock: [\"except:web1\"]\n");
  Write("lists/off1.yaml", "list: off1\noffenders: {addresses: 1}\nblock: fleet\n");
  Write("lists/off2.yaml", "list: off2\noffenders: {addresses: 2}\nblock: fleet\n");
  Load();
  Ban("198.51.100.1");
  Ban("198.51.100.2");
  Ban("203.0.113.5");
  // Six orders in all with the one below. "gone" names no configured list, so nothing can keep its
  // order.
  for (const char* l : {"office", "net", "feed", "aside", "gone"}) Order(l, "192.0.2.99");
  Order("net", "192.0.2.98", "web1");

  a_.Apply({}, "start");
  auto st = [this](const char* l) { return a_.StatusOf(l); };
  EXPECT_EQ(st("office").Entries, 3);
  EXPECT_EQ(st("office").Error, "");
  EXPECT_EQ(st("office").At, now_);
  EXPECT_EQ(Texts(*a_.Entries(List("office"))),
            (std::vector<std::string>{"192.0.2.0/24", "192.0.2.7/32", "2001:db8::1/128"}));
  EXPECT_EQ(st("net").Error, "no ASN database loaded yet");
  EXPECT_EQ(st("big").Error, "no country database loaded yet");
  EXPECT_EQ(st("feed").Error, "not fetched yet");
  EXPECT_EQ(st("aside").Entries, 0);
  EXPECT_EQ(st("aside").Error, "");
  EXPECT_FALSE(std::filesystem::exists(SetPath("aside")));
  EXPECT_EQ(st("off1").Entries, 2);
  EXPECT_EQ(st("off2").Entries, 1);
  // A name the pass never saw gives a default status, recognisable by its zero time.
  EXPECT_EQ(st("nothing").At, timeutil::Time{});

  // Orders stay with the lists that failed, go everywhere else.
  EXPECT_EQ(Orders(), (std::vector<std::string>{"feed 192.0.2.99", "net 192.0.2.99", "net 192.0.2.98"}));
  EXPECT_EQ(st("net").Orders, 2);
  EXPECT_EQ(st("feed").Orders, 1);
  EXPECT_EQ(st("office").Orders, 0);
  // The three are those of office, aside and gone. net keeps two and feed one because those lists
  // have errors.
  EXPECT_NE(Log().find("msg=\"list orders withdrawn\" n=3 why=start"), std::string::npos) << Log();
  // A withdrawal leaves a lift that carries the reason Apply builds from the list's name.
  auto lifts = store_->LiftsFor("192.0.2.99", 10);
  ASSERT_TRUE(lifts);
  ASSERT_FALSE(lifts->empty());
  EXPECT_EQ(lifts->front().Reason.rfind("list ", 0), 0u);
  EXPECT_NE(lifts->front().Reason.find(" no longer blocks it"), std::string::npos);

  // The hooks, after the pass: one feed change, then one task telling of
  // both offenders lists in list order.
  EXPECT_EQ(hooks_, (std::vector<std::string>{"feed change", "parts off1: 198.51.100.0/24 203.0.113.0/24",
                                              "parts off2: 198.51.100.0/24"}));
  EXPECT_EQ(spawned_.size(), 2u);

  // With the country database: one country fits, the other is one too many.
  agent::geoip::Resolver geo;
  ASSERT_TRUE(geo.Load(CountryDB(), ""));
  a_.Geo = &geo;
  hooks_.clear();
  now_ = now_.Add(1min);
  a_.Apply({}, "geoip loaded");
  EXPECT_EQ(st("big").Error, "XA has 100001 prefixes, more than the 100000 a list may hold");
  // Exactly the limit is accepted, since resolve() refuses only counts above it.
  EXPECT_EQ(st("fits").Entries, 100000);
  EXPECT_EQ(st("fits").Error, "");
  // The resolver is ready now, so the check in resolve() passes and this message, without "yet",
  // comes from the lookup itself.
  EXPECT_EQ(st("net").Error, "no ASN database loaded");
  auto fits = parseSetFile(Read(SetPath("fits")));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 100000u);
  // The feed change comes from fits, published for the first time. The offenders subnets already
  // stand, so none enter.
  EXPECT_EQ(hooks_, (std::vector<std::string>{"feed change"})) << "no new parts";

  // Unchanged sets call no hook.
  hooks_.clear();
  a_.Apply({}, "tick");
  EXPECT_TRUE(hooks_.empty());

  // Built by hand and never loaded, since Entries needs just the list itself. The valid first item
  // doesn't save it from the second.
  config::List bad;
  bad.Name = "bad";
  bad.Prefixes = {"192.0.2.1", "example"};
  bad.Block.Fleet = true;
  EXPECT_EQ(a_.Entries(bad).error().message(), "\"example\" is not an address or a prefix");
  EXPECT_EQ(SuggestName("asn", 64500, ""), "as64500");
  EXPECT_EQ(SuggestName("country", 0, "FR"), "fr");
  EXPECT_EQ(SuggestName("offenders", 64500, ""), "as64500-offenders");
  EXPECT_EQ(SuggestName("offenders", 0, ""), "offenders");
  EXPECT_EQ(SuggestName("url", 0, ""), "prefixes");
}

TEST_F(ApplyTest, PartsStayWhileTheirListFailsAndEndWhenItGoes) {
  Write("lists/off1.yaml", "list: off1\noffenders: {addresses: 1}\nblock: fleet\n");
  Write("lists/off2.yaml", "list: off2\noffenders: {addresses: 1}\nblock: fleet\n");
  Write("lists/off3.yaml", "list: off3\noffenders: {addresses: 1}\nblock: fleet\n");
  Load();
  Ban("198.51.100.1");
  // Parts standing for a list that isn't configured; the first pass has to close them.
  ASSERT_TRUE(store_->SetListParts("old", now_, {store::ListPart{.Prefix = "192.0.2.0/24"}}));
  a_.Apply({}, "start");
  EXPECT_EQ(Standing(),
            (std::vector<std::string>{"off1 198.51.100.0/24", "off2 198.51.100.0/24", "off3 198.51.100.0/24"}));

  // off1 fails (no holders), off2 is gone, off3 became a prefixes list and
  // off4 stopped blocking: only off1 keeps its part.
  locate_ = false;
  // Neither Locate nor Geo is set now, so the holders of the banned addresses can't be found and
  // off1 fails.
  a_.Locate = nullptr;
  Remove("lists/off2.yaml");
  // The name stays but the kind changes. off3 resolves without error, yet its parts close, because
  // only an offenders list may keep them.
  Write("lists/off3.yaml", "list: off3\nprefixes: [192.0.2.0/24]\nblock: fleet\n");
  Load();
  now_ = now_.Add(10min);
  a_.Apply({}, "tick");
  EXPECT_EQ(a_.StatusOf("off1").Error, "no ASN database loaded yet");
  EXPECT_EQ(Standing(), (std::vector<std::string>{"off1 198.51.100.0/24"}));
  // Its set file stays too.
  EXPECT_NE(Read(SetPath("off1")).find("198.51.100.0/24"), std::string::npos);

  // No lists at all: every part closes, every order goes.
  Order("off1", "198.51.100.1");
  Remove("lists/off1.yaml");
  Remove("lists/off3.yaml");
  Load();
  a_.Apply({}, "tick");
  EXPECT_TRUE(Standing().empty());
  EXPECT_TRUE(Orders().empty());
  // The statuses are replaced as a whole, so a removed list falls back to the default.
  EXPECT_EQ(a_.StatusOf("off1").At, timeutil::Time{});
}

TEST_F(ApplyTest, AStopDuringWithdrawalStillTellsTheHooks) {
  Write("lists/office.yaml", "list: office\nprefixes: [192.0.2.0/24]\nblock: fleet\n");
  Write("lists/off1.yaml", "list: off1\noffenders: {addresses: 1}\nblock: fleet\n");
  Load();
  Ban("198.51.100.1");
  // This order is what makes the pass notice the stop: the token is checked once per group of
  // orders to withdraw. Without a group the pass would run to its end and replace the statuses.
  Order("gone", "192.0.2.99");
  std::stop_source stop;
  stop.request_stop();
  a_.Apply(stop.get_token(), "tick");
  // Publication doesn't look at the stop token, so both sets are written and the parts entered
  // before the pass ends early.
  EXPECT_EQ(hooks_, (std::vector<std::string>{"feed change", "parts off1: 198.51.100.0/24"}));
  EXPECT_EQ(Orders(), (std::vector<std::string>{"gone 192.0.2.99"}));
  EXPECT_EQ(a_.StatusOf("office").At, timeutil::Time{}) << "an early end keeps the previous statuses";
}

TEST_F(ApplyTest, PassesAskedForMeanwhileFoldIntoOne) {
  Write("lists/office.yaml", "list: office\nprefixes: [192.0.2.0/24]\nblock: fleet\n");
  Load();
  runTasks_ = false;
  // Otherwise publishing office would spawn a hook task and spawned_ would hold more than the
  // pass.
  a_.OnFeedChange = nullptr;
  int passes = 0;
  // Apply asks for the fleet once per pass, so counting the calls counts the passes.
  a_.Fleet = [&] {
    // A reload during the first pass asks for another.
    if (++passes == 1) a_.ApplyLater("reload");
    return fleet_;
  };
  a_.ApplyLater("list office written");
  a_.ApplyLater("reload");
  a_.ApplyLater("list office written");
  ASSERT_EQ(pending_.size(), 1u);
  // Moved out before the clear, which would destroy it. pending_ is then empty, so the last check
  // sees new tasks only.
  auto task = std::move(pending_[0]);
  pending_.clear();
  task({});
  // The three requests made beforehand share the first pass; the one made inside it causes the
  // second, in the same task.
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(spawned_, (std::vector<std::string>{"lists pass"}));
  // Done: the next request starts a task of its own.
  a_.ApplyLater("reload");
  EXPECT_EQ(pending_.size(), 1u);
}

}  // namespace
}  // namespace mw::lists
