// The download writers against expected bytes, and the report options.
#include "api/report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/go_oracle.h"

namespace mw::api {
namespace {

using timeutil::Time;

// Year and month are fixed, so the expected texts below differ only in day and time.
Time At(int day, int h, int m, int s) { return Time::Date(2026, 9, day, h, m, s, 0); }

// A range banned in production with five lines, and an address decided in
// test without any; outsiders' text in a target and in the lines.
std::vector<store::Sanction> Fixture() {
  // This row fills every optional column, so each writer has to show or convert it: a range, a
  // threshold, a network, targets and log lines.
  store::Sanction a;
  a.ID = 1;
  a.Agent = "web-1";
  a.Value = "203.0.113.0/24";
  a.Rule = "web";
  a.Threshold = "5/10m";
  a.Hits = 7;
  a.Start = At(13, 14, 5, 9);
  a.End = At(14, 14, 5, 9);
  a.Enforced = true;
  a.ASN = 64500;
  // The trailing space is deliberate: CSV and JSON keep it, while the text report trims it to
  // "Example Net, NL".
  a.ASName = "Example Net ";
  a.Country = "NL";
  // The leading = makes the first target a spreadsheet formula; CSV puts an apostrophe before it,
  // and text and JSON leave it as it is.
  a.Targets = {"=cmd", "shop.example"};
  const char* raws[] = {"=cmd failed", "two", "three, with comma", "+four", "GET \"/<script>\""};
  // The lines fall at 14:05:01 to 14:05:05, so a limit of 3 must keep those of seconds 03, 04 and
  // 05, the newest ones.
  for (int i = 0; i < 5; ++i) a.Evidence.push_back({At(13, 14, 5, i + 1), raws[i], {}});
  // Only the last line has a port, so the others show what a writer does without one: an empty CSV
  // cell and no src_port key in JSON.
  a.Evidence[4].Fields["src_port"] = "443";
  store::Sanction b;
  b.ID = 2;
  b.Agent = "ssh-1";
  // The /32 has to vanish from the output. Enforced, the threshold, the network, the targets and
  // the evidence stay unset, which gives the empty cells and the "decided in test" wording.
  b.Value = "198.51.100.7/32";
  b.Rule = "ssh";
  b.Hits = 3;
  b.Start = At(13, 15, 0, 0);
  b.End = At(13, 16, 0, 0);
  return {a, b};
}

// Describes the two rows of Fixture, with all seven fields chosen; a test that needs less takes
// fields away or resets members on its copy.
reportMeta Meta() {
  reportMeta m;
  m.Title = "Moatwarden export";
  m.Since = At(13, 0, 0, 0);
  m.Until = At(14, 0, 0, 0);
  m.Made = At(14, 0, 0, 0);
  m.Lines = 3;
  m.Fields = {"time", "server", "rule", "decision", "until", "target", "origin"};
  // The writers print these counts as given and do not count rows: TextHeaderByCase writes no rows
  // and still expects 2 sanctions.
  m.Count = m.Address = m.Servers = 2;
  // Says that enforced and test rows are mixed, which brings in the enforced column of the CSV and
  // the yes or no of the list.
  m.Mixed = true;
  return m;
}

// Collects the pushes of one writer into a string. The end call is needed, since a writer may hold
// its last bytes until then.
std::string Write(std::unique_ptr<reportWriter> (*make)(reportSink, const reportMeta&), const reportMeta& m,
                  const std::vector<store::Sanction>& rows) {
  std::string out;
  // The comma expression appends first and then reports success, so the writer never sees a failed
  // push here.
  auto w = make([&out](std::string_view b) { return out.append(b), true; }, m);
  for (const auto& s : rows) w->row(s);
  w->end();
  return out;
}

TEST(ReportWritersTest, CSV) {
  auto m = Meta();
  // Without origin the network, network_name and country columns drop out of the header and of
  // each row.
  m.Fields.erase("origin");
  std::string head =
      "banned_at_utc,address,enforced,server,rule,threshold,hits,ban_until_utc,target,line_at_utc,log_line,src_port\n";
  // The sanction's own cells are repeated in front of each of its log lines, so one ban with three
  // lines makes three records.
  std::string a = "2026-09-13T14:05:09Z,203.0.113.0/24,yes,web-1,web,5/10m,7,2026-09-14T14:05:09Z,'=cmd shop.example,";
  // A sanction without lines still gets one record: the four commas after its end time stand for
  // the empty target and the three empty line cells.
  EXPECT_EQ(Write(newReportCSV, m, Fixture()),
            head + a + "2026-09-13T14:05:03Z,\"three, with comma\",\n" + a + "2026-09-13T14:05:04Z,'+four,\n" + a +
                "2026-09-13T14:05:05Z,\"GET \"\"/<script>\"\"\",443\n" +
                "2026-09-13T15:00:00Z,198.51.100.7,no,ssh-1,ssh,,3,2026-09-13T16:00:00Z,,,,\n");
  // A network report leads with its own network, and with origin has a
  // second one; without lines the three line columns go.
  m.ASN = 64500;
  // With no lines a sanction is one record whatever its evidence, so the range's five lines leave
  // a single row.
  m.Lines = 0;
  m.Mixed = false;
  m.Fields = {"origin"};
  EXPECT_EQ(Write(newReportCSV, m, Fixture()),
            "network,address,network,network_name,country\n"
            "AS64500,203.0.113.0/24,AS64500,Example Net ,NL\n"
            "AS64500,198.51.100.7,,,\n");
}

// Every CSV row is the record of rowFields' columns (the target made safe),
// led by the network of a network report and followed by its line cells:
// for every choice of fields, with and without a regime mix, network and
// lines, over rows that need quoting, marks and the /32 and /128 lengths.
TEST(ReportWritersTest, CSVRowsAreRowFieldsRecords) {
  // Adds a third row to the fixture that stresses the quoting: a leading space with quotes, a rule
  // starting with a minus, a target starting with @, and a raw line that is a backslash and a dot.
  auto rows = Fixture();
  store::Sanction c = rows[1];
  c.ID = 3;
  c.Value = "2001:db8::7/128";
  c.Agent = " lead, \"quoted\"";
  c.Rule = "-rule";
  c.Targets = {"@x"};
  // Above the largest signed 32-bit number, so a network number squeezed through an int would come
  // out negative.
  c.ASN = 4'200'000'000;
  c.Evidence = {{At(13, 15, 0, 1), "\\.", {{"src_port", "22"}}}};
  rows.push_back(c);
  // Builds the expected body the slow way, cell by cell from rowFields and appendCSVRecord, so
  // that the writer's own path is checked against the shared column rules.
  auto want = [](const reportMeta& m, const std::vector<store::Sanction>& rows) {
    std::string out;
    for (const auto& s : rows) {
      auto cols = rowFields(m, s);
      std::vector<std::string> rec;
      if (m.ASN != 0) rec.push_back("AS" + std::to_string(m.ASN));
      for (size_t i = 0; i < cols.headers.size(); ++i) {
        // Of the sanction's columns only target gets the formula mark; the rule "-rule" has to
        // come through unmarked.
        rec.push_back(cols.headers[i] == "target" ? spreadsheetSafe(cols.values[i]) : cols.values[i]);
      }
      size_t n = s.Evidence.size();
      // Index of the first line kept: 5 lines with a limit of 3 start at 2, and 1 line with a
      // limit of 3 starts at 0. The comparison comes first because the unsigned subtraction would
      // wrap.
      size_t from = m.Lines > 0 && n > static_cast<size_t>(m.Lines) ? n - static_cast<size_t>(m.Lines) : 0;
      if (m.Lines <= 0) {
        appendCSVRecord(out, rec);
      } else if (n == 0) {
        // Keeps the record as wide as the header when there are no lines to show.
        rec.insert(rec.end(), 3, "");
        appendCSVRecord(out, rec);
      } else {
        for (size_t i = from; i < n; ++i) {
          auto line = rec;
          line.push_back(s.Evidence[i].At.UTC().Format(timeutil::kRFC3339));
          line.push_back(spreadsheetSafe(s.Evidence[i].Raw));
          auto port = s.Evidence[i].Fields.find("src_port");
          line.push_back(port == s.Evidence[i].Fields.end() ? "" : port->second);
          appendCSVRecord(out, line);
        }
      }
    }
    return out;
  };
  const std::vector<std::string> names = {"time", "server", "rule", "decision", "until", "target", "origin"};
  int checked = 0;
  // Each bit of set stands for one name, so 5, binary 101, picks time and rule, and the loop runs
  // through all 128 subsets, the empty one included.
  for (unsigned set = 0; set < (1u << names.size()); ++set) {
    for (bool mixed : {false, true}) {
      for (uint32_t asn : {0u, 64500u}) {
        for (int lines : {0, 1, 3}) {
          reportMeta m = Meta();
          m.Fields.clear();
          for (size_t i = 0; i < names.size(); ++i) {
            if (set & (1u << i)) m.Fields.insert(names[i]);
          }
          m.Mixed = mixed, m.ASN = asn, m.Lines = lines;
          std::string got = Write(newReportCSV, m, rows);
          // The expected text has no header, so the first line of the file is cut off before
          // comparing.
          std::string body = got.substr(got.find('\n') + 1);
          ASSERT_EQ(body, want(m, rows)) << "fields " << set << " mixed " << mixed << " asn " << asn << " lines "
                                         << lines;
          ++checked;
        }
      }
    }
  }
  // Two mixes, two networks and three line limits give 12 variants for each of the 128 field sets,
  // 1536 files in all; the count shows that no loop was skipped.
  EXPECT_EQ(checked, 128 * 12);
}

// Pins the less obvious quoting cases: a leading space, tab or no-break space forces quotes and a
// trailing space does not, and a lone backslash and dot is quoted as well.
TEST(ReportWritersTest, CSVFieldsQuoteAsGoDoes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\xc2\xa0nbsp", "\"\xc2\xa0nbsp\""},
      {"trail ", "trail "},
      {"\\.", "\"\\.\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendCSVRecord(out, {c.in});
    EXPECT_EQ(out, c.want + "\n") << c.in;
  }
  // Only the first character decides: =1+1 gets an apostrophe, while a=b stays as it is.
  for (std::string f : {"=1+1", "+1", "-1", "@SUM(A1)"}) EXPECT_EQ(spreadsheetSafe(f), "'" + f);
  for (std::string f : {"", "1", "a=b", "'x"}) EXPECT_EQ(spreadsheetSafe(f), f);
}

// Go's encoding/csv reads the CSV file back into the cells written: quoted
// commas, quotes and line breaks, and the formula marks kept as text.
TEST(ReportWritersTest, CSVReadsBackInGo) {
  auto m = Meta();
  // All five lines of the range are kept, so the file has five records for it, the first carrying
  // the formula-like line.
  m.Lines = 5;
  std::string file = Write(newReportCSV, m, Fixture());
  std::string odd = "say \"hi\",\r\nnext";
  appendCSVRecord(file, {odd, " lead", "\\.", ""});
  auto answers = mw::testing::AskGo("tools/gooracle/main.go", std::vector<mw::testing::GoQuestion>{{"csvread", {file}}});
  // No answers and no recorded failure count as a missing toolchain and skip the test; with a
  // failure recorded it goes on and fails at the size check.
  if (answers.empty() && !::testing::Test::HasFailure()) GTEST_SKIP() << "no Go toolchain";
  ASSERT_EQ(answers.size(), 1u);
  auto recs = nlohmann::json::parse(answers[0], nullptr, false);
  ASSERT_TRUE(recs.is_array()) << answers[0];
  ASSERT_EQ(recs.size(), 8u) << "header, five lines, one row without lines, the odd record";
  // Twelve sanction columns plus the three line columns, which puts log_line at index 13 and
  // src_port at 14.
  EXPECT_EQ(recs[0].size(), 15u);
  EXPECT_EQ(recs[1][13], "'=cmd failed");
  EXPECT_EQ(recs[3][13], "three, with comma");
  EXPECT_EQ(recs[5][13], "GET \"/<script>\"");
  EXPECT_EQ(recs[5][14], "443");
  EXPECT_EQ(recs[7], nlohmann::json({"say \"hi\",\nnext", " lead", "\\.", ""}))
      << "encoding/csv reads a quoted CR LF as LF";
}

TEST(ReportWritersTest, List) {
  auto rows = Fixture();
  // The copy sits right beside its original because the list writer is fed grouped rows when it
  // has no fields.
  rows.insert(rows.begin() + 1, rows[0]);  // one address twice, grouped
  auto m = Meta();
  m.Fields = {};
  EXPECT_EQ(Write(newReportList, m, rows), "203.0.113.0/24\n198.51.100.7\n");
  // With a field chosen the repeated address is no longer folded: each sanction has its line, with
  // the enforced mark and the rule after tabs.
  m.Fields = {"rule"};
  EXPECT_EQ(Write(newReportList, m, rows), "203.0.113.0/24\tyes\tweb\n203.0.113.0/24\tyes\tweb\n198.51.100.7\tno\tssh\n");
}

// The second address shows the optional parts going away: no network after it, no threshold before
// the hits, no sites and no lines.
TEST(ReportWritersTest, Text) {
  EXPECT_EQ(Write(newReportText, Meta(), Fixture()),
            "Moatwarden export\n"
            "Selection: everything on record\n"
            "Window: 2026-09-13 00:00 to 2026-09-14 00:00 (UTC)\n"
            "Made: 2026-09-14T00:00:00Z by Moatwarden\n"
            "2 sanctions from 2 distinct addresses against 2 server(s).\n"
            "Each address, then each ban: when (UTC); the rule that convicted it; the threshold and hits; the "
            "server hit; until when; the sites its lines named; the last 3 log lines as the server wrote them, in "
            "its local time.\n"
            "\n== 203.0.113.0/24  AS64500 Example Net, NL\n"
            "  2026-09-13 14:05:09Z  web  threshold 5/10m, 7 hit(s)  on web-1  until 2026-09-14 14:05Z  at =cmd, "
            "shop.example\n"
            "    three, with comma\n"
            "    +four\n"
            "    GET \"/<script>\"  src port 443\n"
            "\n== 198.51.100.7\n"
            "  2026-09-13 15:00:00Z  ssh  3 hit(s)  on ssh-1  until 2026-09-13 16:00Z  decided in test, never "
            "enforced\n");
}

// No rows are written, so the output is the head alone. Each case changes a bare Meta and compares
// the whole text, which also proves that the other optional lines stay out.
TEST(ReportWritersTest, TextHeaderByCase) {
  struct Case {
    std::string name;
    void (*edit)(reportMeta&);
    std::string want;
  } cases[] = {
      {"network report",
       [](reportMeta& m) {
         // A network number with an empty title turns the head into an abuse report for that
         // network and leaves the Selection line out.
         m.ASN = 64500;
         m.Name = "Example Net";
         m.Title = "";
         m.Enforced = true;
         m.Capped = true;
         m.LeftTest = 1;
         m.LeftCopies = 2;
       },
       "Abuse report - AS64500 Example Net\n"
       "Window: 2026-09-13 00:00 to 2026-09-14 00:00 (UTC)\n"
       "Made: 2026-09-14T00:00:00Z by Moatwarden\n"
       "2 bans (enforced) from 2 distinct addresses of this network against 2 server(s).\n"
       "CUT at 2: the window holds more - ask without a max, or with a shorter window.\n"
       "Left out: 1 decided in test (never enforced); 2 copies the fleet pushed to other servers (the same "
       "conviction, applied elsewhere).\n"},
      {"selection, one line",
       [](reportMeta& m) {
         m.Selection = {"server a", "rule ssh"};
         // One line switches the wording to "the last log line" without a number.
         m.Lines = 1;
       },
       "Moatwarden export\n"
       "Selection: server a; rule ssh\n"
       "Window: 2026-09-13 00:00 to 2026-09-14 00:00 (UTC)\n"
       "Made: 2026-09-14T00:00:00Z by Moatwarden\n"
       "2 sanctions from 2 distinct addresses against 2 server(s).\n"
       "Each address, then each ban: the last log line as the server wrote it, in its local time.\n"},
  };
  for (const auto& c : cases) {
    auto m = Meta();
    m.Fields = {};
    m.Lines = 0;
    // Applied after the resets above, so a case can set its own lines again.
    c.edit(m);
    EXPECT_EQ(Write(newReportText, m, {}), c.want) << c.name;
  }
}

TEST(ReportWritersTest, JSON) {
  EXPECT_EQ(Write(newReportJSON, Meta(), Fixture()),
            "{\"title\":\"Moatwarden export\",\"since\":\"2026-09-13T00:00:00Z\",\"until\":\"2026-09-14T00:00:00Z\","
            "\"made\":\"2026-09-14T00:00:00Z\",\"sanctions\":2,\"addresses\":2,\"servers\":2,\"rows\":["
            "{\"address\":\"203.0.113.0/24\",\"as_name\":\"Example Net \",\"asn\":64500,"
            "\"ban_until\":\"2026-09-14T14:05:09Z\",\"banned_at\":\"2026-09-13T14:05:09Z\",\"country\":\"NL\","
            "\"enforced\":true,\"hits\":7,\"lines\":[{\"at\":\"2026-09-13T14:05:03Z\",\"raw\":\"three, with comma\"},"
            "{\"at\":\"2026-09-13T14:05:04Z\",\"raw\":\"+four\"},{\"at\":\"2026-09-13T14:05:05Z\","
            "\"raw\":\"GET \\\"/\\u003cscript\\u003e\\\"\",\"src_port\":443}],\"rule\":\"web\",\"server\":\"web-1\","
            "\"targets\":[\"=cmd\",\"shop.example\"],\"threshold\":\"5/10m\"}\n"
            ",{\"address\":\"198.51.100.7\",\"as_name\":\"\",\"asn\":0,\"ban_until\":\"2026-09-13T16:00:00Z\","
            "\"banned_at\":\"2026-09-13T15:00:00Z\",\"country\":\"\",\"enforced\":false,\"hits\":3,\"lines\":[],"
            "\"rule\":\"ssh\",\"server\":\"ssh-1\",\"targets\":[],\"threshold\":\"\"}\n"
            "]}\n");
  // Starts from an empty meta: asn and name stand where the title was, and with no rows the array
  // still closes as [].
  reportMeta m;
  m.ASN = 64500;
  m.Name = "Example Net";
  m.Since = At(13, 0, 0, 0);
  // Half a second is 500000000 nanoseconds and prints as .5, without trailing zeros, while the
  // whole second of since has no fraction.
  m.Until = m.Made = Time::Date(2026, 9, 14, 0, 0, 0, 500000000);
  EXPECT_EQ(Write(newReportJSON, m, {}),
            "{\"asn\":64500,\"name\":\"Example Net\",\"since\":\"2026-09-13T00:00:00Z\","
            "\"until\":\"2026-09-14T00:00:00.5Z\",\"made\":\"2026-09-14T00:00:00.5Z\",\"sanctions\":0,"
            "\"addresses\":0,\"servers\":0,\"rows\":[]}\n");
}

// A length is dropped only when it covers one host: /32 goes from an IPv4 address but stays on an
// IPv6 range.
TEST(ReportWritersTest, AddressesKeepRangesAndDropHostLengths) {
  EXPECT_EQ(reportAddress("203.0.113.7/32"), "203.0.113.7");
  EXPECT_EQ(reportAddress("2001:db8::1/128"), "2001:db8::1");
  EXPECT_EQ(reportAddress("203.0.113.0/24"), "203.0.113.0/24");
  EXPECT_EQ(reportAddress("2001:db8::/32"), "2001:db8::/32");
}

TEST(ReportWritersTest, AFailedPushDropsTheRest) {
  int pushes = 0;
  auto w = newReportCSV([&pushes](std::string_view) { return ++pushes, false; }, Meta());
  EXPECT_FALSE(w->failed());
  // The header is still buffered at this point, so this flush makes the first push and meets the
  // failure.
  w->flush();
  EXPECT_TRUE(w->failed());
  for (const auto& s : Fixture()) w->row(s);
  w->end();
  // The rows and the end after the failure must not reach the sink again, so the count stays at
  // one.
  EXPECT_EQ(pushes, 1);
}

// Cases with an error leave out the rest of their values. The last two have two faults each and
// show that the earlier check, format before lines before max, names the error.
TEST(ReportOptionsTest, AcceptedAndRefused) {
  const std::set<std::string> kDefault = {"time", "server", "rule", "decision", "until"};
  const std::string kFormat = "format: csv, txt, json, list or xarf";
  const std::string kFields = "fields: time, server, rule, decision, until, origin, target (the address always)";
  const std::string kLines = "lines: 0 to 20 per address";
  const std::string kMax = "max: a number of sanctions";
  struct Case {
    std::string query, error, format;
    std::set<std::string> fields;
    // The values expected when the query does not name them: three lines per address, and 0 for no
    // maximum given.
    int lines = 3, max = 0;
  } cases[] = {
      {"", "", "csv", kDefault},
      {"format=", "", "csv", kDefault},
      {"format=xarf", "", "xarf", kDefault},
      {"format=CSV", kFormat},
      {"format=pdf", kFormat},
      {"fields=address", "", "csv", {}},
      {"fields=,,", "", "csv", {}},
      {"fields=%20rule%20,%20time", "", "csv", {"rule", "time"}},
      {"fields=origin,target", "", "csv", {"origin", "target"}},
      {"fields=time,host", kFields},
      {"lines=0", "", "csv", kDefault, 0},
      {"lines=20", "", "csv", kDefault, 20},
      {"lines=%2B5", "", "csv", kDefault, 5},
      {"lines=21", kLines},
      {"lines=-1", kLines},
      {"lines=many", kLines},
      {"max=10", "", "csv", kDefault, 3, 10},
      {"max=0", kMax},
      {"max=ten", kMax},
      {"format=pdf&lines=99", kFormat},
      {"lines=99&max=0", kLines},
  };
  for (const auto& c : cases) {
    std::string err;
    auto o = reportOptionsOf(c.query, err);
    EXPECT_EQ(err, c.error) << c.query;
    // After an error the options are only partly filled, so there is nothing further to compare.
    if (!c.error.empty()) continue;
    EXPECT_EQ(o.format, c.format) << c.query;
    EXPECT_EQ(o.fields, c.fields) << c.query;
    EXPECT_EQ(o.lines, c.lines) << c.query;
    EXPECT_EQ(o.max, c.max) << c.query;
  }
}

}  // namespace
}  // namespace mw::api
