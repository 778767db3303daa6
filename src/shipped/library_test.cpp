// Every shipped file decoded strictly with the rule language's records, its
// keys in the records' order, its references resolved, and its content
// checked against the library's tables.
#include <map>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "agent/config/config.h"
#include "agent/config/regex.h"
#include "shipped/library_testing.h"
#include "shipped/shipped.h"
#include "yaml/parse.h"

namespace mw::shipped {
namespace {

using namespace agent::config;

// The keys of a mapping in the order written.
std::vector<std::string> KeysOf(const yaml::Node& m) {
  // The list keeps repeats, so a key written twice would reach ExpectRecordOrder twice and fail
  // its strict comparison.
  std::vector<std::string> keys;
  for (size_t i = 0; i < m.PairCount(); ++i) keys.push_back(m.KeyAt(i)->value);
  return keys;
}

// Whether `keys` are declared keys of T, in T's order.
template <class T>
void ExpectRecordOrder(const yaml::Node& m, std::string_view where) {
  // The expected order comes from the record's own field table, so adding or moving a field in a
  // record changes what is accepted here without touching the test.
  const auto& fields = yaml::Fields<T>::Get();
  // Starting at -1 lets a first key at index 0 pass the greater-than check.
  int last = -1;
  for (const auto& k : KeysOf(m)) {
    int at = -1;
    for (size_t i = 0; i < fields.list().size(); ++i) {
      if (fields.list()[i].key == k) at = static_cast<int>(i);
    }
    // Fields may be left out but not swapped: indexes 0, 3, 5 pass, while in 0, 3, 2 the last key
    // fails because 2 is not above 3. An unknown key leaves `at` at -1, fails both checks and
    // resets `last`, so the key after it is compared with nothing.
    EXPECT_GE(at, 0) << where << ": unknown key " << k;
    EXPECT_GT(at, last) << where << ": key " << k << " out of order";
    last = at;
  }
}

// Works on the raw files and not on Decoded, because Decoded drops files that do not parse and
// discards decoding errors. The first folder of the path picks the record type for both the strict
// decode and the order check.
TEST(Library, EveryFileDecodesStrictlyWithItsKeysInOrder) {
  for (const auto& f : Library().Files()) {
    std::string path(f.path);
    // The assertions below do not print the file, so the trace supplies its path. A failed ASSERT
    // leaves the whole test, and the files after it then go unchecked.
    SCOPED_TRACE(path);
    auto doc = yaml::Parse(f.data);
    ASSERT_TRUE(doc) << doc.error().message();
    const yaml::Node* top = (*doc)->Top();
    ASSERT_NE(top, nullptr);
    ASSERT_EQ(top->kind, yaml::Kind::kMapping);
    // One document per file.
    yaml::Stream docs(f.data);
    // Next has two levels of result: a failed outer one is a parse error, an empty inner one is
    // the end of the stream. A file holding two documents would give n = 2, which looking at the
    // top node above would not show.
    int n = 0;
    while (true) {
      auto d = docs.Next();
      ASSERT_TRUE(d);
      if (!*d) break;
      ++n;
    }
    EXPECT_EQ(n, 1);
    // A path without a slash yields the whole path as its folder, which ends in the "unexpected
    // folder" branch. A new entity folder needs a branch here and a matching line in Decoded::Get.
    std::string folder = path.substr(0, path.find('/'));
    Status s;
    if (folder == "parsers") {
      Parser p;
      s = yaml::DecodeStrict(**doc, p);
      ExpectRecordOrder<Parser>(*top, path);
    } else if (folder == "rules") {
      Rule r;
      s = yaml::DecodeStrict(**doc, r);
      ExpectRecordOrder<Rule>(*top, path);
      // The key order is checked one mapping at a time, so nested records need their own call with
      // their own type. A missing about is passed over here; the next test demands its contents.
      if (const yaml::Node* about = top->Get("about")) ExpectRecordOrder<About>(*about, path + " about");
      const yaml::Node* parsers = top->Get("parsers");
      ASSERT_NE(parsers, nullptr);
      // Only entries written as mappings have keys to put in order; entries of another kind are
      // skipped.
      for (const auto& item : parsers->content) {
        if (item->kind == yaml::Kind::kMapping) ExpectRecordOrder<MatchEntry>(*item, path + " parsers");
      }
    } else if (folder == "policies") {
      Policy p;
      s = yaml::DecodeStrict(**doc, p);
      ExpectRecordOrder<Policy>(*top, path);
    } else if (folder == "reports") {
      ReportPreset p;
      s = yaml::DecodeStrict(**doc, p);
      ExpectRecordOrder<ReportPreset>(*top, path);
    } else if (folder == "packs") {
      Pack p;
      s = yaml::DecodeStrict(**doc, p);
      ExpectRecordOrder<Pack>(*top, path);
    } else {
      ADD_FAILURE() << "unexpected folder";
    }
    // The decode result is looked at last and without stopping, so one run reports both misplaced
    // keys and decoding errors for a file.
    EXPECT_TRUE(s) << s.error().message();
  }
}

// What validation demands of the library as a whole: names, prefilters,
// expressions with an ip group, time fields, and every reference between
// rules, parsers, policies, presets and packs.
TEST(Library, ReferencesResolveAndParsersCaptureWhatRulesNeed) {
  const Decoded& lib = Decoded::Get();
  // Maps each parser name to its named groups, including the parsers made from regexes inside
  // rules, which Decoded appends to the same list.
  std::map<std::string, std::set<std::string>> captures;
  for (const auto& p : lib.parsers) {
    SCOPED_TRACE(p->Name);
    // Parsers from inside rules get generated names with a '#', such as "ssh-common-user#1", so
    // the name rule is applied only to those with a file of their own.
    if (!p->Inline) {
      EXPECT_TRUE(ValidName(p->Name));
    }
    EXPECT_TRUE(ValidName(p->Category)) << p->Category;
    // Comparing the two emptiness flags for inequality acts as an exclusive or: both set fails,
    // and so does neither.
    EXPECT_NE(p->Prefilter.empty(), p->PrefilterAny.empty()) << "exactly one of prefilter and prefilter_any";
    for (const auto& t : p->PrefilterAny) {
      EXPECT_FALSE(t.empty());
    }
    auto re = Regexp::Compile(p->Pattern);
    ASSERT_TRUE(re) << re.error().message();
    std::set<std::string> names;
    // Unnamed groups appear as empty names and are skipped. A repeated name makes insert return
    // false, so it is reported instead of merging into the set.
    for (const auto& n : re->SubexpNames()) {
      if (!n.empty()) {
        EXPECT_TRUE(names.insert(n).second) << "group " << n << " twice";
      }
    }
    EXPECT_TRUE(names.contains("ip"));
    // The time field and its format come as a pair or not at all. When present, the field must be
    // a group of this very pattern and the format one that TimeLayout accepts.
    EXPECT_EQ(p->TimeField.empty(), p->TimeFormat.empty());
    if (!p->TimeField.empty()) {
      EXPECT_TRUE(names.contains(p->TimeField));
      EXPECT_TRUE(TimeLayout(p->TimeFormat));
    }
    EXPECT_TRUE(captures.emplace(p->Name, names).second) << "defined twice";
  }

  // The tables hold plain pointers into Decoded's static instance, which outlives the test.
  std::map<std::string, const Policy*> policies;
  for (const auto& p : lib.policies) {
    EXPECT_TRUE(ValidName(p->Name));
    EXPECT_FALSE(p->Durations.empty()) << p->Name;
    // Zero is accepted, as is anything above 1. So 0 and 2 pass, while 1, 0.5 and negative values
    // fail.
    EXPECT_TRUE(p->Tighten.Value == 0 || p->Tighten.Value > 1) << p->Name;
    EXPECT_TRUE(policies.emplace(p->Name, p.get()).second);
  }

  std::map<std::string, const ReportPreset*> presets;
  for (const auto& r : lib.reports) {
    SCOPED_TRACE(r->Name);
    EXPECT_TRUE(ValidName(r->Name));
    EXPECT_NE(r->Name, "none");
    // "default" is the name of the preset that defaults and validation add to the end of the list,
    // as the last test in this file shows, so a shipped preset must not take it.
    EXPECT_NE(r->Name, "default");
    EXPECT_FALSE(r->Categories.empty());
    EXPECT_FALSE(r->Says.empty());
    EXPECT_FALSE(r->Brief.empty());
    // size() counts bytes, so a character that takes several bytes in UTF-8 uses up more than one
    // of the 100.
    EXPECT_LE(r->Brief.size(), 100u);
    EXPECT_EQ(r->Brief.find('\n'), std::string::npos);
    EXPECT_TRUE(presets.emplace(r->Name, r.get()).second);
  }

  std::set<std::string> rules;
  for (const auto& r : lib.rules) {
    SCOPED_TRACE(r->Name);
    EXPECT_TRUE(ValidName(r->Name));
    EXPECT_TRUE(ValidName(r->Category)) << r->Category;
    EXPECT_TRUE(rules.insert(r->Name).second);
    EXPECT_FALSE(r->Description.empty());
    EXPECT_FALSE(r->About.Purpose.empty());
    EXPECT_FALSE(r->About.Blocks.empty());
    EXPECT_FALSE(r->About.AppliesTo.empty());
    EXPECT_FALSE(r->About.Requires.empty());
    EXPECT_FALSE(r->About.Beware.empty());
    EXPECT_FALSE(r->Thresholds.Any.empty());
    // A rule must name an existing ban policy, while its report preset may stay empty, as in
    // moatwarden-panel.
    EXPECT_TRUE(policies.contains(r->Ban)) << r->Ban;
    if (!r->Report.empty()) {
      EXPECT_TRUE(presets.contains(r->Report)) << r->Report;
    }
    // The files leave this field blank; ValidatesCleanly checks that it becomes "ip" once the
    // defaults are applied.
    EXPECT_TRUE(r->GroupBy.empty()) << "every shipped rule counts by address";
    bool inline_regex = false, positive = false, negative = false;
    // Collects the fields a preset may include. host and src_port are counted as available
    // whichever groups the parsers capture.
    std::set<std::string> captured = {"host", "src_port"};
    for (const auto& m : r->Match) {
      // These two must be ASSERT: the lookup with captures.at further down throws for a name that
      // is not in the map.
      ASSERT_FALSE(m.Parser.empty());
      ASSERT_TRUE(captures.contains(m.Parser)) << m.Parser;
      // A '#' in the parser name marks an entry whose regex is written in the rule. One such entry
      // is enough to set the flag for the whole rule.
      inline_regex |= m.Parser.find('#') != std::string::npos;
      if (m.Parser.find('#') == std::string::npos) {
        EXPECT_TRUE(m.Prefilter.empty() && m.PrefilterAny.empty()) << "a prefilter without a regex";
      }
      // Each rule needs at least one entry that adds to the count. Negative weights, such as -3
      // for dovecot-login-ok, are allowed beside it, but not in a rule that counts distinct
      // values.
      positive |= m.Weight > 0;
      negative |= m.Weight < 0;
      const auto& groups = captures.at(m.Parser);
      EXPECT_TRUE(groups.contains("ip")) << m.Parser;
      // The distinct field must be captured by every parser of the rule. Preset fields are judged
      // less strictly, against the union of all groups, so one parser capturing the field is
      // enough.
      if (!r->Distinct.empty()) {
        EXPECT_TRUE(groups.contains(r->Distinct)) << m.Parser << " lacks " << r->Distinct;
      }
      captured.insert(groups.begin(), groups.end());
    }
    EXPECT_TRUE(positive);
    if (!r->Distinct.empty()) {
      EXPECT_FALSE(negative) << "distinct with a negative weight";
    }
    // log and the time fields belong to regexes written in the rule.
    EXPECT_EQ(inline_regex, !r->Log.empty());
    EXPECT_EQ(inline_regex, !r->TimeField.empty());
    EXPECT_EQ(inline_regex, !r->TimeFormat.empty());
    const ReportPreset* preset = r->Report.empty() ? nullptr : presets.at(r->Report);
    if (preset) {
      // The same preset is checked again for each rule that uses it, since whether its fields
      // exist depends on that rule's parsers.
      for (const auto& field : preset->Include) EXPECT_TRUE(captured.contains(field)) << r->Report << " includes " << field;
    }
  }

  std::set<std::string> packed;
  for (const auto& p : lib.packs) {
    EXPECT_TRUE(ValidName(p->Name));
    EXPECT_FALSE(p->Description.empty());
    // is_sorted lets equal neighbours through; a rule listed twice is caught by the insert below.
    EXPECT_TRUE(std::is_sorted(p->Rules.begin(), p->Rules.end())) << p->Name;
    for (const auto& r : p->Rules) {
      EXPECT_TRUE(rules.contains(r)) << p->Name << " names " << r;
      EXPECT_TRUE(packed.insert(r).second) << r << " in two packs";
    }
  }
  // With the duplicate check above, this equality means every rule belongs to exactly one pack. A
  // new rule file fails here until some pack lists it.
  EXPECT_EQ(packed, rules) << "every rule is in a pack";
}

// A table's list of durations or thresholds as the library writes them
// back (24h reads back as 1d).
std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    // At the last item find returns npos: substr then takes the whole rest, and text is emptied to
    // end the loop. "1h, 4h" gives "1h" and "4h", and an empty text gives no items. The separator
    // is a comma with a space, so "1h,4h" would stay one item.
    auto comma = text.find(", ");
    out.emplace_back(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 2);
  }
  return out;
}
// Parses and prints each item again so that a table can say 24h where the formatter says 1d: "1h,
// 24h" becomes "1h, 1d". The parse results are dereferenced directly, so the table text must be
// valid.
std::string Canonical(std::string_view text, bool thresholds) {
  std::string out;
  for (const auto& x : Split(text)) {
    std::string one = thresholds ? ParseThreshold(x)->String() : FormatDuration(*ParseDuration(x));
    out += (out.empty() ? "" : ", ") + one;
  }
  return out;
}

// Uses the same separator as Canonical, since the two results are compared as text. The order of
// the steps therefore counts too.
std::string Ladder(const Durations& d) {
  std::string out;
  for (const auto& x : d) out += (out.empty() ? "" : ", ") + FormatDuration(x);
  return out;
}

// Each row is looked up by name, so the order of rows is free. The size check completes the test:
// with distinct row names, equal sizes leave no room for a policy that has no row.
TEST(Library, PoliciesAsTabled) {
  struct Row {
    const char* name;
    const char* durations;
    const char* ports;
    double tighten;
  };
  const Row rows[] = {
      {"attack", "1h, 24h, 7d, 30d, 365d", "all", 2},   {"auth-steady", "1h, 4h, 24h, 7d, 30d", "service", 0},
      {"auth", "1h, 4h, 24h, 7d, 30d", "service", 2},   {"bot", "24h, 7d, 30d, 365d", "all", 2},
      {"exploit", "30d, 365d", "all", 2},               {"severe", "365d", "all", 2},
      {"ssh", "6h, 7d, 30d, 365d", "service", 2},       {"web", "1h, 24h, 7d", "service", 0},
  };
  const Decoded& lib = Decoded::Get();
  ASSERT_EQ(lib.policies.size(), std::size(rows));
  for (const auto& row : rows) {
    const Policy* p = lib.Policy(row.name);
    ASSERT_NE(p, nullptr) << row.name;
    EXPECT_EQ(Ladder(p->Durations), Canonical(row.durations, false)) << row.name;
    EXPECT_EQ(p->Ports.String(), row.ports) << row.name;
    // All shipped policies share this decay, so it has no column in the table.
    EXPECT_EQ(FormatDuration(p->Decay), "30d") << row.name;
    EXPECT_EQ(p->Tighten.Value, row.tighten) << row.name;
  }
}

// An empty list gives an empty string, which is how the tables write a preset without included
// fields.
std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& x : v) out += (out.empty() ? "" : ", ") + x;
  return out;
}

// Categories and included fields are compared as joined text, so their order in the file matters.
// A new preset needs a row here and also changes the total expected in ValidatesCleanly.
TEST(Library, ReportPresetsAsTabled) {
  struct Row {
    const char* name;
    const char* categories;
    const char* include;
  };
  const Row rows[] = {
      {"backdoor-probe", "hacking, web-app-attack", "method, path, ua, src_port"},
      {"database-intrusion", "brute-force", ""},
      {"dns-zone-transfer", "dns-compromise", ""},
      {"mail-auth-probe", "port-scan", ""},
      {"mail-intrusion", "email-spam, brute-force", ""},
      {"mail-relay", "email-spam", ""},
      {"mail-spam", "email-spam", ""},
      {"php-injection", "hacking, web-app-attack", "method, path, query, ua, src_port"},
      {"secret-probe", "hacking, web-app-attack", "method, path, ua, src_port"},
      {"sqli", "sql-injection, web-app-attack", "method, path, query, ua, src_port"},
      {"ssh-brute-force", "brute-force, ssh", ""},
      {"tech-probe", "port-scan, web-app-attack", "method, path, ua, src_port"},
      {"wp-login-bruteforce", "brute-force, web-app-attack", "path, ua, src_port"},
  };
  const Decoded& lib = Decoded::Get();
  ASSERT_EQ(lib.reports.size(), std::size(rows));
  for (const auto& row : rows) {
    const ReportPreset* r = lib.Report(row.name);
    ASSERT_NE(r, nullptr) << row.name;
    EXPECT_EQ(Joined(r->Categories), row.categories) << row.name;
    EXPECT_EQ(Joined(r->Include), row.include) << row.name;
    // Decoded holds the files before any defaults are applied, so empty here means the file itself
    // leaves both fields out.
    EXPECT_TRUE(r->To.empty() && r->When.empty()) << row.name << ": the defaults apply";
  }
}

// Pins the content of every shipped rule, so a changed weight, threshold or reference must be
// changed in the table as well. Parsers are compared in file order: mail-auth-fail and
// mail-balance list the same four parsers in different orders, and so do their rows.
TEST(Library, RulesAsTabled) {
  struct Row {
    const char* name;
    const char* category;
    const char* parsers;  // name and weight; "#" for a regex written in the rule
    const char* threshold;
    const char* distinct;
    const char* ban;
    const char* report;
  };
  const Row rows[] = {
      {"backdoor-probe", "web", "http-backdoor-probe 1", "1/10m", "", "severe", "backdoor-probe"},
      {"database", "database", "mariadb-auth-fail 1", "6/1m", "", "attack", "database-intrusion"},
      {"dns-zone-transfer", "dns", "bind-transfer-denied 1", "1/10m", "", "bot", "dns-zone-transfer"},
      {"mail-abuse", "mail", "postfix-relay-denied 1, postfix-non-smtp 2", "2/10m", "", "attack", "mail-spam"},
      {"mail-auth-abort", "mail", "postfix-auth-abort 1, postfix-auth-ok -10", "2/24h, 4/7d", "", "attack",
       "mail-auth-probe"},
      {"mail-auth-fail", "mail", "postfix-sasl-fail 1, dovecot-auth-fail 1, postfix-auth-ok -3, dovecot-login-ok -3",
       "5/10m", "", "auth", "mail-intrusion"},
      {"mail-auth-slow", "mail", "dovecot-password-mismatch 1", "6/6h", "password_hash", "auth", "mail-intrusion"},
      {"mail-auth", "mail", "dovecot-password-mismatch 1", "5/10m", "password_hash", "auth", "mail-intrusion"},
      {"mail-balance", "mail", "dovecot-auth-fail 1, postfix-sasl-fail 1, dovecot-login-ok -3, postfix-auth-ok -3",
       "10/24h", "", "auth", "mail-intrusion"},
      {"mail-recipient-probe", "mail", "# 1", "3/24h, 5/7d", "rcpt", "attack", "mail-spam"},
      {"mail-relay-probe", "mail", "# 1", "3/10m, 5/24h", "rcpt", "attack", "mail-relay"},
      {"mail-spam", "mail", "postfix-reject 1, postfix-reject-auth -1", "3/1h, 6/24h, 10/7d", "", "attack",
       "mail-spam"},
      {"mail-spray", "mail", "dovecot-auth-fail 1, postfix-sasl-fail 1", "6/10m", "user", "auth-steady",
       "mail-intrusion"},
      {"php-injection", "web", "# 1, # 1, # 1", "1/10m", "", "severe", "php-injection"},
      {"secret-probe", "web", "http-secret-probe 1, http-secret-file 1, wp-config-probe 1", "1/10m", "", "exploit",
       "secret-probe"},
      {"moatwarden-panel", "panel", "moatwarden-refused 1", "5/10m, 15/1h", "", "web", ""},
      {"moatwarden-unblock-abuse", "panel", "moatwarden-unblock-refused 1", "10/10m", "", "web", ""},
      {"sqli", "web", "http-sqli-probe 1", "3/10m", "query", "exploit", "sqli"},
      {"ssh-common-user", "ssh", "# 1, # 1", "1/10m", "", "exploit", "ssh-brute-force"},
      {"ssh-root", "ssh", "ssh-root-fail 1, ssh-root-preauth 1", "1/10m", "", "ssh", "ssh-brute-force"},
      {"ssh", "ssh",
       "ssh-auth-fail 1, ssh-preauth-abort 1, ssh-auth-abandoned 1, ssh-auth-timeout 1, ssh-banner-invalid 1",
       "3/1m, 5/24h, 10/30d", "", "ssh", "ssh-brute-force"},
      {"tech-probe", "web", "http-tech-probe 1", "1/10m", "", "exploit", "tech-probe"},
      {"wp-login", "web", "wp-login-fail 1, wp-login-ok -3", "3/1m, 5/24h", "", "auth", "wp-login-bruteforce"},
  };
  const Decoded& lib = Decoded::Get();
  ASSERT_EQ(lib.rules.size(), std::size(rows));
  for (const auto& row : rows) {
    const Rule* r = lib.Rule(row.name);
    ASSERT_NE(r, nullptr) << row.name;
    SCOPED_TRACE(row.name);
    EXPECT_EQ(r->Category, row.category);
    std::string parsers;
    for (const auto& m : r->Match) {
      // The generated name of a regex inside a rule is reduced to "#", so the table does not
      // repeat rule names and numbers. The three regexes of php-injection therefore read "# 1, #
      // 1, # 1".
      std::string name = m.Parser.find('#') == std::string::npos ? m.Parser : "#";
      parsers += (parsers.empty() ? "" : ", ") + name + " " + std::to_string(m.Weight);
    }
    EXPECT_EQ(parsers, row.parsers);
    std::string thresholds;
    for (const auto& t : r->Thresholds.Any) thresholds += (thresholds.empty() ? "" : ", ") + t.String();
    // Only the table side goes through Canonical; the rule's thresholds are already parsed and
    // print in the canonical form. "2/24h" in a row thus matches although 24h reads back as 1d.
    EXPECT_EQ(thresholds, Canonical(row.threshold, true));
    EXPECT_EQ(r->Distinct, row.distinct);
    EXPECT_EQ(r->Ban, row.ban);
    EXPECT_EQ(r->Report, row.report);
    // Only mail-auth-fail writes a state. The others leave it blank, which the defaults turn into
    // "on".
    EXPECT_EQ(r->State, std::string(row.name) == "mail-auth-fail" ? "off" : "");
    // Target exceptions belong to one rule, so they are handled here instead of in a column; for
    // every other rule the list must be empty.
    Words except_targets;
    if (std::string(row.name) == "secret-probe") except_targets = {"cloud.*", "nextcloud.*", "webmail.*"};
    EXPECT_EQ(r->ExceptTargets, except_targets);
  }
}

// Comparing whole maps catches a missing pack, an extra one and a changed list together. The rules
// in each row must be in sorted order, because packs keep them sorted.
TEST(Library, PacksAsTabled) {
  const std::map<std::string, std::string> want = {
      {"bind", "dns-zone-transfer"},
      {"mariadb", "database"},
      {"openssh", "ssh, ssh-common-user, ssh-root"},
      {"postfix-dovecot",
       "mail-abuse, mail-auth, mail-auth-abort, mail-auth-fail, mail-auth-slow, mail-balance, mail-recipient-probe, "
       "mail-relay-probe, mail-spam, mail-spray"},
      {"moatwarden-console", "moatwarden-panel, moatwarden-unblock-abuse"},
      {"web-essentials", "backdoor-probe, php-injection, secret-probe, sqli, tech-probe, wp-login"},
  };
  std::map<std::string, std::string> got;
  for (const auto& p : Decoded::Get().packs) got[p->Name] = Joined(p->Rules);
  EXPECT_EQ(got, want);
}

TEST(Library, ParsersReadTheirTablesLogAndTime) {
  // log category, time format ("" reads no time)
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"bind-transfer-denied", {"dns", ""}},
      {"dovecot-auth-fail", {"mail", "syslog"}},
      {"dovecot-login-ok", {"mail", "syslog"}},
      {"dovecot-password-mismatch", {"mail", "syslog"}},
      {"http-backdoor-probe", {"http", "nginx"}},
      {"http-secret-file", {"http", "nginx"}},
      {"http-secret-probe", {"http", "nginx"}},
      {"http-sqli-probe", {"http", "nginx"}},
      {"http-tech-probe", {"http", "nginx"}},
      {"mariadb-auth-fail", {"mysql", ""}},
      {"postfix-auth-abort", {"mail", "syslog"}},
      {"postfix-auth-ok", {"mail", "syslog"}},
      {"postfix-non-smtp", {"mail", "syslog"}},
      {"postfix-reject-auth", {"mail", "syslog"}},
      {"postfix-reject", {"mail", "syslog"}},
      {"postfix-relay-denied", {"mail", "syslog"}},
      {"postfix-sasl-fail", {"mail", "syslog"}},
      {"moatwarden-refused", {"moatwarden", "rfc3339"}},
      {"moatwarden-unblock-refused", {"moatwarden", "rfc3339"}},
      {"ssh-auth-abandoned", {"ssh", "rfc3339"}},
      {"ssh-auth-fail", {"ssh", "rfc3339"}},
      {"ssh-auth-timeout", {"ssh", "rfc3339"}},
      {"ssh-banner-invalid", {"ssh", "rfc3339"}},
      {"ssh-preauth-abort", {"ssh", "rfc3339"}},
      {"ssh-root-fail", {"ssh", "rfc3339"}},
      {"ssh-root-preauth", {"ssh", "rfc3339"}},
      {"wp-config-probe", {"http", "nginx"}},
      {"wp-login-fail", {"http", "nginx"}},
      {"wp-login-ok", {"http", "nginx"}},
  };
  std::map<std::string, std::pair<std::string, std::string>> got;
  for (const auto& p : Decoded::Get().parsers) {
    // Parsers from inside rules are left out, since the table covers only parsers with a file of
    // their own.
    if (!p->Inline) got[p->Name] = {p->Category, p->TimeFormat};
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace mw::shipped

namespace mw::shipped {
namespace {

// The library as the loader hands it to defaults and validation: each
// entity file, then the parsers of the regexes written inside rules.
TEST(Library, ValidatesCleanly) {
  using namespace agent::config;
  const Decoded& lib = Decoded::Get();
  Config c;
  // Makes a new object for each entity. Decoded is shared by the tests, and its constness does not
  // extend through the shared pointers, so filling in defaults on the originals would alter what
  // the other tests read. decay_t strips the const and reference from *e to get the type to build.
  auto copy = [](const auto& from, auto& to) {
    for (const auto& e : from) to.push_back(std::make_shared<std::decay_t<decltype(*e)>>(*e));
  };
  copy(lib.parsers, c.Parsers);
  copy(lib.rules, c.Rules);
  copy(lib.policies, c.Policies);
  copy(lib.reports, c.Reports);
  copy(lib.packs, c.Packs);
  // Defaults come before validation, so that validation sees the fields the files left blank
  // already filled. Notes are read after both calls and must be empty too.
  c.applyDefaults();
  Errors errs = c.validate();
  EXPECT_TRUE(errs.empty()) << errs.String();
  for (const auto& n : c.Notes) ADD_FAILURE() << "note: " << n.String();
  // Defaults and validation completed the library: the built-in preset,
  // rule states, ports, and thresholds at the standard level.
  EXPECT_EQ(c.Reports.size(), 14u);
  EXPECT_EQ(c.Reports.back()->Name, "default");
  for (const auto& r : c.Rules) {
    // A state written in the file survives the defaults; only a blank one becomes "on".
    EXPECT_EQ(r->State, r->Name == "mail-auth-fail" ? "off" : "on") << r->Name;
    EXPECT_EQ(r->GroupBy, "ip") << r->Name;
    // Each written threshold must yield one effective threshold: the ssh rule with 3/1m, 5/24h and
    // 10/30d ends up with three.
    EXPECT_EQ(r->Effective.size(), r->Thresholds.Any.size()) << r->Name;
  }
}

}  // namespace
}  // namespace mw::shipped
