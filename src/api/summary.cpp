// The sanctions summary: totals, the series with its busiest step and the
// top lists from the store's tallies, what a sample of the log lines says
// about web requests, the memo of recent summaries, and the text and CSV
// downloads.
#include "api/summary.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "api/memo.h"
#include "api/reply.h"
#include "api/report.h"
#include "api/server.h"
#include "api/views.h"
#include "json/writer.h"
#include "log/log.h"
#include "net/url.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::api {

// Builds one summaryOut for a filter and writes it as JSON, text or CSV. The handler narrows the
// filter to the caller, looks in a short-lived memo and calls summarize on a miss. That runs the
// tally with the line sample beside the captures query, then lays the hourly counts on an even
// series of steps. The two download writers work from the finished summary alone, so all formats
// of a memoised summary agree.
void summaryStep::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("at", at).Field("bans", bans).Field("test", test).EndObject();
}

void summaryRow::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("key", key).FieldOmitEmpty("label", label).Field("n", n);
  w.FieldOmitEmpty("example", example).EndObject();
}

void summaryOut::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("selection", selection).Field("since", since).Field("until", until).Field("made", made);
  w.Field("sanctions", sanctions).Field("addresses", addresses).Field("servers", servers);
  // A zero time and a missing peak are left out of the object, so readers must expect these keys
  // to be absent when nothing matched.
  if (!first.IsZero()) w.Field("first", first);
  if (!last.IsZero()) w.Field("last", last);
  w.Field("step", step).Field("series", series);
  if (has_peak) w.Field("peak", peak);
  w.Field("countries", countries).Field("networks", networks).Field("rules", rules);
  w.Field("by_server", by_server).Field("targets", targets).Field("usernames", usernames);
  w.Field("lines", lines).Field("read", read).Field("web", web);
  w.Field("user_agents", user_agents).Field("requests", requests).Field("statuses", statuses);
  w.EndObject();
}

namespace {

// An access-log request: method, target, status, and the user agent of the
// combined format when the line has one.
const RE2& accessLine() {
  // Compiled once, on first use. From "GET /a?b=1 HTTP/1.1" 404 153 "-" "curl/8.5.0" it takes GET,
  // /a?b=1, 404 and curl/8.5.0. The protocol and the last two quoted fields may be missing.
  static const RE2 re(
      R"re("([A-Z]{3,12}) ([^ "]+)(?: [A-Z]+/[0-9.]+)?" ([0-9]{3}) (?:[0-9]+|-)(?: "(?:[^"\\]|\\.)*" "((?:[^"\\]|\\.)*)")?)re");
  return re;
}

const RE2& versionNumbers() {
  // Only digits after a slash or a colon count as a version: Mozilla/5.0 becomes Mozilla/N and
  // rv:109.0 becomes rv:N, while the 14 in "Android 14" stays.
  static const RE2 re(R"re(([/:])[0-9]+(?:\.[0-9]+)*)re");
  return re;
}

// The limit counts bytes and the mark is added beyond it, so a shortened string is a little longer
// than max.
std::string cut(std::string s, size_t max) {
  if (s.size() > max) {
    s.resize(max);
    s += "…";
  }
  return s;
}

// Once the table holds kMaxKeys keys, new ones are dropped while known ones go on counting, which
// bounds the memory whatever the logs contain. The example stays the one that came with the key's
// first count.
void count(std::map<std::string, summaryRow>& table, const std::string& key, const std::string& example) {
  if (auto it = table.find(key); it != table.end()) {
    ++it->second.n;
    return;
  }
  if (table.size() >= lineTally::kMaxKeys) return;
  table.emplace(key, summaryRow{key, "", 1, example});
}

std::vector<summaryRow> rowsOf(const std::vector<store::Facet>& facets) {
  std::vector<summaryRow> out;
  out.reserve(facets.size());
  for (const auto& f : facets) out.push_back({f.Key, f.Label, f.N, ""});
  return out;
}

}  // namespace

// Takes the lines of one sanction. They are gathered in sets first, so five lines with the same
// GET /login and status 404 add one to that request and one to that status, not five.
void lineTally::add(const std::vector<std::string>& lines) {
  std::set<std::string> reqs, stats, uas;
  std::map<std::string, std::string> examples;
  std::string method, target, status, agent;
  for (const auto& line : lines) {
    agent.clear();
    if (!RE2::PartialMatch(line, accessLine(), &method, &target, &status, &agent)) continue;
    // Without a question mark find gives npos and substr keeps the whole target.
    std::string path = target.substr(0, target.find('?'));
    reqs.insert(method + " " + cut(std::move(path), 120));
    stats.insert(status);
    if (agent.empty() || agent == "-") agent = "(none)";
    std::string key = agent;
    // The first group puts the slash or colon back, so agents that differ only in version fall
    // under one key.
    RE2::GlobalReplace(&key, versionNumbers(), R"(\1N)");
    key = cut(std::move(key), 300);
    std::string example = cut(agent, 300);
    // The first agent seen for a key in this sanction serves as its example: key curl/N, example
    // curl/8.5.0. When both are the same text the example is left blank, and the JSON then omits
    // it.
    if (uas.insert(key).second) examples[key] = example == key ? "" : example;
  }
  // Every matching line puts a request in the set, so an empty set means no web request at all.
  // Such a sanction stays out of web, the base for the shares of these lists.
  if (reqs.empty()) return;
  ++web;
  for (const auto& k : reqs) count(requests, k, "");
  for (const auto& k : stats) count(statuses, k, "");
  for (const auto& k : uas) count(agents, k, examples[k]);
}

// The map hands the rows over in key order and the sort is stable, so rows with equal counts stay
// in key order. A negative n returns every row.
std::vector<summaryRow> lineTally::top(const std::map<std::string, summaryRow>& table, int n) {
  std::vector<summaryRow> out;
  out.reserve(table.size());
  for (const auto& [k, row] : table) out.push_back(row);
  std::stable_sort(out.begin(), out.end(), [](const summaryRow& a, const summaryRow& b) { return a.n > b.n; });
  if (n >= 0 && out.size() > static_cast<size_t>(n)) out.resize(static_cast<size_t>(n));
  return out;
}

// A named step is taken as asked; anything else goes by the span: up to 72 hours by the hour, up
// to 17,520 hours (730 days) by the day, beyond that by the week. More than 2000 steps then
// coarsen the result by 24 at a time: a year asked by the hour would be 8760 steps, so 1 becomes
// 24 and leaves 365.
int64_t summaryStepHours(std::string_view step, const timeutil::Time& since, const timeutil::Time& until) {
  const timeutil::Duration span = until.Sub(since);
  int64_t hours = 0;
  if (step == "1h") {
    hours = 1;
  } else if (step == "24h") {
    hours = 24;
  } else if (step == "168h") {
    hours = 168;
  } else if (span <= 72 * timeutil::kHour) {
    hours = 1;
  } else if (span <= 17'520 * timeutil::kHour) {
    hours = 24;
  } else {
    hours = 168;
  }
  while (span / (hours * timeutil::kHour) > 2000) hours *= 24;
  return hours;
}

// Counts the digits left to the end and skips a leading minus, so -1234567 gives -1,234,567 and
// -123 gets no comma after its sign.
std::string grouped(int64_t n) {
  std::string digits = std::to_string(n);
  size_t lead = digits[0] == '-' ? 1 : 0;
  std::string out = digits.substr(0, lead);
  for (size_t i = lead; i < digits.size(); ++i) {
    if (i > lead && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string stepLabel(const timeutil::Time& at, std::string_view step) {
  if (step == "1h") return at.UTC().Format("2006-01-02 15") + ":00";
  return at.UTC().Format("2006-01-02");
}

Result<summaryOut> Server::summarize(const store::ListFilter& f, std::string_view step, int n, int sample,
                                     bool lines, const timeutil::Time& t) {
  summaryOut out;
  out.selection = describeSelection(f);
  out.made = t;
  out.lines = lines;

  std::mutex mu;  // the recorded times and the first error
  std::vector<std::pair<std::string, std::chrono::steady_clock::duration>> took;
  std::optional<Error> failed;
  // Called from both tasks, so the shared list and the error are written under the lock. Only the
  // first error is kept; later ones still leave their time in the list.
  auto record = [&](const char* name, std::chrono::steady_clock::time_point from, const Error* err) {
    auto d = stepClock() - from;
    std::lock_guard lock(mu);
    took.emplace_back(name, d);
    if (err && !failed) failed = *err;
  };

  // The tasks below write these locals by reference without the lock. That holds because the first
  // alone touches tl, lt and read and the second alone touches caps, and it needs RunAll to return
  // only after both have ended.
  store::Tallies tl;
  std::map<std::string, std::vector<store::Facet>> caps;
  lineTally lt;
  int64_t read = 0;
  const auto began = stepClock();
  std::vector<std::function<void()>> tasks;
  tasks.push_back([&] {
    auto from = stepClock();
    auto got = store->Tally(f, n, t);
    record("tally", from, got ? nullptr : &got.error());
    if (!got) return;
    tl = std::move(*got);
    // Nothing is sampled for a caller without the right to the logs, nor for an empty selection.
    if (!lines || tl.Sanctions == 0) return;
    // The sample follows the tally on the same runner: it needs the count.
    from = stepClock();
    auto sampled = store->SampleLines(f, t, tl.Sanctions, sample,
                                      [&lt](uint64_t, const std::vector<std::string>& ls) { lt.add(ls); });
    record("lines", from, sampled ? nullptr : &sampled.error());
    if (sampled) read = *sampled;
  });
  tasks.push_back([&] {
    auto from = stepClock();
    auto got = store->FieldTallies(f, {"target", "user"}, n, t);
    record("captures", from, got ? nullptr : &got.error());
    if (got) caps = std::move(*got);
  });
  queries.RunAll(std::move(tasks), 2);
  // A negative count means the tally left the addresses uncounted, and a separate query fills them
  // in. It is skipped after an error, as the result would be thrown away.
  if (!failed && tl.Addresses < 0) {
    auto from = stepClock();
    auto got = store->DistinctValues(f, t);
    record("addresses", from, got ? nullptr : &got.error());
    if (got) tl.Addresses = *got;
  }
  auto total = stepClock() - began;
  // The log line is written before the error is returned, so a slow summary that failed is
  // reported with its step times too.
  if (total > std::chrono::seconds(5) && log) {
    using std::chrono::milliseconds;
    log::Logger l = log->With({{"took", std::chrono::round<milliseconds>(total)}, {"sanctions", tl.Sanctions}});
    for (const auto& [name, d] : took) l = l.With({{name, std::chrono::round<milliseconds>(d)}});
    l.Warn("export: slow summary");
  }
  if (failed) return Fail(*failed);

  out.sanctions = tl.Sanctions;
  out.addresses = tl.Addresses;
  out.servers = tl.Servers;
  out.countries = rowsOf(tl.Countries);
  out.networks = rowsOf(tl.Networks);
  out.rules = rowsOf(tl.Rules);
  out.by_server = rowsOf(tl.Agents);
  // Indexing makes an empty list for a field without captures, so both lists are always set.
  out.targets = rowsOf(caps["target"]);
  out.usernames = rowsOf(caps["user"]);
  if (lines) {
    out.read = read;
    out.web = lt.web;
    out.user_agents = lineTally::top(lt.agents, n);
    out.requests = lineTally::top(lt.requests, n);
    out.statuses = lineTally::top(lt.statuses, n);
  }
  // Only the first time is filled in, as a start windowOf can use; the other counts keep their
  // defaults.
  store::ExportCounts firsts;
  firsts.First = tl.First;
  std::tie(out.since, out.until) = windowOf(f, firsts, t);
  if (!tl.First.IsZero()) {
    out.first = tl.First;
    out.last = tl.Last;
  }
  const int64_t hours = summaryStepHours(step, out.since, out.until);
  // Tells the step really used, not the one asked for, since summaryStepHours may have coarsened
  // it. The labels and headings go by this text.
  out.step = std::to_string(hours) + "h";
  const timeutil::Duration d = hours * timeutil::kHour;
  // Rounds down so that steps begin on even boundaries: with a step of 24h, a since of 13:20
  // starts the series at midnight of that day.
  const timeutil::Time start = out.since.UTC().Truncate(d);
  // A since ahead of the window's end (an agent's clock running ahead)
  // leaves no step to show.
  if (out.sanctions > 0 && !(out.until < start)) {
    // The extra one is the step that holds until itself: 30 hours after start with a step of 24h,
    // 30 / 24 gives 1, so two steps are made.
    const int64_t steps = out.until.Sub(start) / d + 1;
    out.series.resize(static_cast<size_t>(steps));
    for (int64_t i = 0; i < steps; ++i) out.series[static_cast<size_t>(i)].at = start.Add(i * d);
    for (const auto& [h, b] : tl.Hours) {
      // The hours are keyed by their number since the Unix epoch. An hour 27 hours after start
      // falls in step 1 of a daily series.
      timeutil::Duration off = timeutil::Time::Unix(h * 3600).Sub(start);
      // The division below rounds towards zero, so without this check an hour shortly before start
      // would be counted in step 0.
      if (off < timeutil::Duration::zero()) continue;
      int64_t i = off / d;
      if (i >= steps) continue;
      out.series[static_cast<size_t>(i)].bans += b.Enforced;
      out.series[static_cast<size_t>(i)].test += b.Recorded;
    }
    for (const auto& s : out.series) {
      // The strict comparison keeps the earliest of equally busy steps. Enforced and test
      // sanctions count together.
      if (!out.has_peak || s.bans + s.test > out.peak.bans + out.peak.test) {
        out.peak = s;
        out.has_peak = true;
      }
    }
  }
  return out;
}

namespace {

// A base of zero gives an empty text instead of a division by zero; 1 of 3 gives 33.3%.
std::string share(int64_t n, int64_t of) {
  if (of == 0) return "";
  return fmt::format("{:.1f}%", static_cast<double>(n) * 100 / static_cast<double>(of));
}

std::string minuteUTC(const timeutil::Time& t) { return t.UTC().Format("2006-01-02 15:04"); }
std::string utc3339(const timeutil::Time& t) { return t.UTC().Format(timeutil::kRFC3339); }

std::string_view heading(std::string_view step) {
  if (step == "1h") return "Per hour";
  if (step == "24h") return "Per day";
  // The wording holds only while the truncation in summarize makes week steps begin on a Monday.
  if (step == "168h") return "Per week, from Monday";
  return "";
}

std::string_view section(std::string_view step) {
  if (step == "1h") return "per_hour";
  if (step == "24h") return "per_day";
  if (step == "168h") return "per_week";
  return "";
}

// Limits the text download alone; the CSV writes every row the summary holds, as the closing line
// of a shortened list tells the reader.
constexpr size_t kTextRows = 25;

void textList(std::string& b, std::string_view title, const std::vector<summaryRow>& rows, int64_t of,
              bool networks = false) {
  if (rows.empty()) return;
  b += fmt::format("\n{}\n", title);
  for (size_t i = 0; i < rows.size() && i < kTextRows; ++i) {
    const auto& r = rows[i];
    // A network with key 64500 and label Example shows as "AS64500 Example"; the trim removes the
    // space left over when the label is empty.
    std::string label = networks ? std::string(text::TrimSpace("AS" + r.key + " " + r.label)) : r.key;
    b += fmt::format("  {:>12} {:>7}  {}\n", grouped(r.n), share(r.n, of), label);
  }
  if (rows.size() > kTextRows) b += fmt::format("  … {} more in the CSV\n", rows.size() - kTextRows);
}

}  // namespace

std::string writeSummaryText(const summaryOut& s) {
  std::string b = fmt::format("Moatwarden summary\nSelection: {}\nWindow: {} to {} (UTC)\nMade: {} by Moatwarden\n\n",
                              selectionText(s.selection), minuteUTC(s.since), minuteUTC(s.until), utc3339(s.made));
  b += fmt::format("{} sanctions from {} distinct addresses on {} server(s).\n", grouped(s.sanctions),
                   grouped(s.addresses), s.servers);
  if (!s.first.IsZero()) {
    b += fmt::format("First {}, last {} (UTC).", minuteUTC(s.first), minuteUTC(s.last));
    if (s.has_peak) b += fmt::format(" Peak: {}, {}.", stepLabel(s.peak.at, s.step), grouped(s.peak.bans + s.peak.test));
    b += "\n";
  }
  if (!s.series.empty()) {
    b += fmt::format("\n{} (UTC)\n", heading(s.step));
    // The test column appears on every printed step as soon as one step has a test sanction, and
    // on none otherwise, so the lines keep one form.
    bool tested = std::any_of(s.series.begin(), s.series.end(), [](const summaryStep& x) { return x.test > 0; });
    for (const auto& x : s.series) {
      // Quiet steps are left out of the text, while the CSV keeps them as zero rows.
      if (x.bans + x.test == 0) continue;
      b += fmt::format("  {:<16} {:>12}", stepLabel(x.at, s.step), grouped(x.bans + x.test));
      if (tested) b += "   of which in test " + grouped(x.test);
      b += "\n";
    }
  }
  textList(b, "Countries", s.countries, s.sanctions);
  textList(b, "Networks", s.networks, s.sanctions, true);
  textList(b, "Rules", s.rules, s.sanctions);
  textList(b, "Servers", s.by_server, s.sanctions);
  textList(b, "Targets", s.targets, s.sanctions);
  textList(b, "Usernames tried", s.usernames, s.sanctions);
  // Without a sampled sanction the whole part is dropped. The shares of its three lists are of the
  // sanctions with a web request, not of all sanctions as in the lists above.
  if (s.lines && s.read > 0) {
    b += fmt::format(
        "\nFrom the log lines of {} sanctions spread over the selection, {} of them with a web request — each "
        "counted once per sanction.\n",
        grouped(s.read), grouped(s.web));
    textList(b, "User agents (version numbers as N)", s.user_agents, s.web);
    textList(b, "Requests (method and path, the query left out)", s.requests, s.web);
    textList(b, "Statuses", s.statuses, s.web);
  }
  return b;
}

std::string writeSummaryCSV(const summaryOut& s) {
  std::string b;
  // Takes exactly five fields, so each record has as many columns as the header, with blanks where
  // a section has nothing to say.
  auto rec = [&b](std::string a, std::string k, std::string l, std::string n, std::string sh) {
    appendCSVRecord(b, {std::move(a), std::move(k), std::move(l), std::move(n), std::move(sh)});
  };
  rec("section", "key", "label", "n", "share");
  rec("selection", selectionText(s.selection), "", "", "");
  rec("window", utc3339(s.since), utc3339(s.until), "", "");
  rec("total", "sanctions", "", std::to_string(s.sanctions), "");
  rec("total", "addresses", "", std::to_string(s.addresses), "");
  rec("total", "servers", "", std::to_string(s.servers), "");
  for (const auto& x : s.series) {
    rec(std::string(section(s.step)), utc3339(x.at), x.test > 0 ? "of which in test " + std::to_string(x.test) : "",
        std::to_string(x.bans + x.test), "");
  }
  // Targets, user names, agents and requests are the attackers' words.
  auto list = [&](const char* name, const std::vector<summaryRow>& rows, int64_t of, bool outside) {
    for (const auto& r : rows) {
      std::string key = outside ? spreadsheetSafe(r.key) : r.key;
      // Rows from the log lines carry no label, so their example takes that column: curl/N as the
      // key, curl/8.5.0 beside it.
      std::string label = r.label.empty() ? r.example : r.label;
      // The label is treated as well as the key, because for user agents it holds the example
      // taken from the log line.
      if (outside) label = spreadsheetSafe(label);
      rec(name, std::move(key), std::move(label), std::to_string(r.n), share(r.n, of));
    }
  };
  list("country", s.countries, s.sanctions, false);
  list("network", s.networks, s.sanctions, false);
  list("rule", s.rules, s.sanctions, false);
  list("server", s.by_server, s.sanctions, false);
  list("target", s.targets, s.sanctions, true);
  list("username", s.usernames, s.sanctions, true);
  if (s.lines) {
    rec("lines", "read", "", std::to_string(s.read), "");
    rec("lines", "web", "", std::to_string(s.web), "");
    list("user_agent", s.user_agents, s.web, true);
    list("request", s.requests, s.web, true);
    list("status", s.statuses, s.web, false);
  }
  return b;
}

void Server::handleSanctionsSummary(http::ResponseWriter& w, http::Request& r, const principal& p) {
  store::ListFilter f;
  if (!listFilter(w, r, f)) return;
  // Must come before the memo and the queries: it ties the filter to what the caller may see, and
  // a server outside that scope is answered as not found.
  if (!p.scopeList(f)) return fail(w, http::kStatusNotFound, "no such server in your scope");
  // Paging is cleared because a summary covers the whole selection, not one page of the list.
  f.Limit = 0;
  f.Offset = 0;
  net::Values q = net::QueryValues(r.raw_query);
  std::string format = q.Get("format");
  if (format.empty()) format = "json";
  if (format != "json" && format != "txt" && format != "csv") {
    return fail(w, http::kStatusBadRequest, "format: json, txt or csv");
  }
  std::string step = q.Get("step");
  if (!step.empty() && step != "auto" && step != "1h" && step != "24h" && step != "168h") {
    return fail(w, http::kStatusBadRequest, "step: auto, 1h, 24h or 168h");
  }
  const int n = intWithin(q.Get("n"), 1, 5000, 100);
  const int sample = intWithin(q.Get("sample"), 1, 100'000, 20'000);
  // Decides whether the log lines are sampled, and so becomes part of the key below: the same
  // query gives a different summary without this right.
  const bool logs = p.can("logs", "read");
  // Keyed by the whole caller, not its name: an owner's token named like an
  // admin account must never be handed the admin's summary.
  net::Values rest = q;
  // With the format taken out, a summary first seen as JSON is reused for its text and CSV
  // downloads instead of being made again.
  rest.Del("format");
  std::string key = callerKey(p);
  // A zero byte between the parts keeps them from running together, so two different callers and
  // queries can't form the same key by where one part ends.
  key.push_back('\0');
  key += logs ? "true" : "false";
  key.push_back('\0');
  key += rest.Encode();
  const timeutil::Time t = now();

  std::shared_ptr<const summaryOut> out;
  {
    // Held only for the look-up, so a slow summary doesn't block other callers. Two equal requests
    // that miss together both make one, and the later replaces the earlier.
    std::lock_guard lock(sumMu);
    if (auto it = sumMemo.find(key); it != sumMemo.end() && t.Sub(it->second.at) < std::chrono::seconds(120)) {
      out = it->second.out;
    }
  }
  if (!out) {
    auto made = summarize(f, step, n, sample, logs, t);
    if (!made) return fail(w, http::kStatusInternalServerError, made.error().message());
    // Shared and constant: a request goes on reading its summary even if another clears the memo
    // meanwhile.
    out = std::make_shared<const summaryOut>(std::move(*made));
    std::lock_guard lock(sumMu);
    // At 16 entries the whole memo is emptied before the new one goes in, which keeps the bound
    // without tracking age. An entry's time is when its request began, so the 120 seconds include
    // the time spent making it.
    if (sumMemo.size() >= 16) sumMemo.clear();
    sumMemo[key] = summaryMemo{t, out};
  }
  // JSON returns here, ahead of the audit entry, so only the downloads are recorded as exports.
  // The entry carries this request's time even when the summary comes from the memo.
  if (format == "json") return ok(w, *out);
  std::string file =
      "moatwarden-summary-" + compactStamp(out->since) + "-" + compactStamp(out->until) + "." + format;
  w.header().Set("Content-Disposition", "attachment; filename=\"" + file + "\"");
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("Content-Type", format == "txt" ? "text/plain; charset=utf-8" : "text/csv; charset=utf-8");
  (void)store->Audit(t, p.Name, "export", "summary",
                     format + ", " + std::to_string(out->sanctions) + " sanction(s), " + utc3339(out->since) +
                         " → " + utc3339(out->until) + "; " + selectionText(out->selection));
  w.Write(format == "csv" ? writeSummaryCSV(*out) : writeSummaryText(*out));
}

}  // namespace mw::api
