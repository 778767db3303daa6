// The plain download formats: CSV for spreadsheets, a list for scripts and
// firewalls, a text report for an abuse desk's mail, and JSON for tooling.
#include <algorithm>
#include <cstdio>

#include "api/report.h"
#include "api/report_internal.h"
#include "json/writer.h"
#include "text/text.h"

namespace mw::api {

namespace {

// RFC 3339 in UTC whatever zone t carries: an instant held as 10:00 at +02:00 prints as 08:00 with
// a trailing Z.
std::string utc3339(const timeutil::Time& t) { return t.UTC().Format(timeutil::kRFC3339); }
std::string minuteUTC(const timeutil::Time& t) { return t.UTC().Format("2006-01-02 15:04"); }


// The last m.Lines lines of s (all of them when it has fewer).
std::pair<size_t, size_t> lineRange(const reportMeta& m, const store::Sanction& s) {
  // Half-open index range into s.Evidence, which the callers walk with i < to. With 5 lines and
  // m.Lines = 3 it gives {2, 5}; with 2 lines and m.Lines = 3 it gives {0, 2}.
  size_t n = s.Evidence.size();
  // Zero or less means no lines wanted: the empty range {n, n} makes the callers' loops run zero
  // times. Returning here also keeps a negative count out of the cast to size_t below, where it
  // would become a huge number.
  if (m.Lines <= 0) return {n, n};
  size_t keep = static_cast<size_t>(m.Lines);
  return {n > keep ? n - keep : 0, n};
}

// A missing field and one stored empty both come back as an empty string, so callers test empty()
// instead of looking the key up themselves.
std::string fieldOf(const store::EvidenceLine& l, std::string_view name) {
  auto it = l.Fields.find(std::string(name));
  return it == l.Fields.end() ? std::string() : it->second;
}

// Fields is the set of optional columns asked for. An empty set means the bare report, in which
// rowFields gives only the address.
bool has(const reportMeta& m, std::string_view f) { return m.Fields.contains(std::string(f)); }

// value without a trailing /32 (IPv4) or /128.
std::string_view bareAddress(std::string_view value) {
  if (value.ends_with("/32") && value.find(':') == std::string_view::npos) value.remove_suffix(3);
  else if (value.ends_with("/128")) value.remove_suffix(4);
  return value;
}

// Whether a spreadsheet would read text as a formula.
bool takesFormulaMark(std::string_view text) {
  // Only the first byte counts, so "a=b" is left alone and "=b" is marked. The empty test must
  // come first, because text[0] of an empty view is undefined.
  return !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@');
}

// The writers' common part: the meta they write for and their buffer.
class bufferedWriter : public reportWriter {
 public:
  // m is copied into m_, so a writer does not depend on the caller keeping its reportMeta. m_ and
  // w_ belong to the base, hence they are ready when a derived constructor starts to read the
  // columns or write a heading.
  bufferedWriter(reportSink out, const reportMeta& m, size_t cap) : m_(m), w_(std::move(out), cap) {}
  void flush() override { w_.push(); }
  void end() override { w_.push(); }
  bool failed() const override { return w_.failed(); }

 protected:
  reportMeta m_;
  outBuffer w_;
};

// One record per sanction, or one per kept log line when m_.Lines > 0, with the sanction's fields
// repeated on each. The constructor takes the column names from rowFields, while row() writes the
// values by hand, so both must name the same columns in the same order.
class reportCSV : public bufferedWriter {
 public:
  // The column choices are looked up once here and kept as flags, so row() does no set look-ups.
  // They read m_, which the base constructor has already filled.
  reportCSV(reportSink out, const reportMeta& m)
      : bufferedWriter(std::move(out), m, 4096),
        time_(has(m_, "time")),
        enforced_(m_.Mixed && !m_.Fields.empty()),
        server_(has(m_, "server")),
        rule_(has(m_, "rule")),
        decision_(has(m_, "decision")),
        until_(has(m_, "until")),
        origin_(has(m_, "origin")),
        target_(has(m_, "target")) {
    std::vector<std::string> head;
    if (m_.ASN != 0) head.push_back("network");
    // An empty sanction is enough here: which headers rowFields yields depends on the meta alone,
    // and the values are thrown away.
    auto cols = rowFields(m_, store::Sanction{});
    head.insert(head.end(), cols.headers.begin(), cols.headers.end());
    if (m_.Lines > 0) {
      for (const char* h : {"line_at_utc", "log_line", "src_port"}) head.push_back(h);
    }
    appendCSVRecord(w_.buf(), head);
    w_.spill();
    if (m_.ASN != 0) network_ = "AS" + std::to_string(m_.ASN);
  }
  // The record of rowFields' columns, written field by field: a row of a
  // large export is formatted without a vector of texts of its own.
  void row(const store::Sanction& s) override {
    rec_.clear();
    bool first = true;
    // Appends one value to rec_ with the comma before it, except for the first. The flag is needed
    // because the first column varies: the network, the time or the address, depending on the
    // meta.
    auto field = [&](std::string_view v) {
      if (!first) rec_ += ',';
      first = false;
      appendCSVField(rec_, v);
    };
    // Shared by the start, end and line times. That works because each view utcInto returns is
    // copied into rec_ or the output before the next call overwrites the buffer; keep no such view
    // across two calls.
    char at[timeutil::Time::kRFC3339Bytes];
    if (m_.ASN != 0) field(network_);
    if (time_) field(utcInto(s.Start, at));
    field(bareAddress(s.Value));
    if (enforced_) field(s.Enforced ? "yes" : "no");
    if (server_) field(s.Agent);
    if (rule_) field(s.Rule);
    if (decision_) {
      field(s.Threshold);
      field(std::to_string(s.Hits));
    }
    if (until_) field(utcInto(s.End, at));
    if (origin_) {
      // A sanction without a known network gets an empty cell instead of "AS0". The cell itself
      // must still be written, or the name and country would move one column to the left.
      field(s.ASN != 0 ? "AS" + std::to_string(s.ASN) : std::string());
      field(s.ASName);
      field(s.Country);
    }
    if (target_) {
      std::string targets = text::Join(s.Targets, " ");
      field(spreadsheetSafe(targets));
    }
    std::string& b = w_.buf();
    if (m_.Lines <= 0) {
      b += rec_;
      b += '\n';
    } else if (s.Evidence.empty()) {
      b += rec_;
      // Three commas stand for the three empty line cells, so a sanction without evidence still
      // has a row, with as many columns as the header.
      b += ",,,\n";
    } else {
      auto [from, to] = lineRange(m_, s);
      for (size_t i = from; i < to; ++i) {
        const auto& l = s.Evidence[i];
        b += rec_;
        b += ',';
        appendCSVField(b, utcInto(l.At, at));
        b += ',';
        appendCSVField(b, safeInto(l.Raw));
        b += ',';
        // The comma before it is already written, so a line without a port leaves an empty last
        // cell and the record keeps its width.
        if (auto port = l.Fields.find(kSrcPort); port != l.Fields.end()) appendCSVField(b, port->second);
        b += '\n';
      }
    }
    w_.spill();
  }

 private:
  // utc3339(t), in buf when it fits there.
  std::string_view utcInto(const timeutil::Time& t, char (&buf)[timeutil::Time::kRFC3339Bytes]) {
    // A result of 0 means the time did not fit the fixed buffer; the text then goes to wide_, a
    // member, so that the returned view outlives this call. The next wide time overwrites it.
    if (size_t n = t.UTC().FormatRFC3339Into(buf, false); n > 0) return {buf, n};
    wide_ = utc3339(t);
    return wide_;
  }

  // spreadsheetSafe(text), copied only when it takes the mark.
  std::string_view safeInto(std::string_view text) {
    // The usual line is returned as a view of the caller's own text. Only a marked one goes
    // through marked_, which the next marked line replaces, so the view must be used at once.
    if (!takesFormulaMark(text)) return text;
    marked_ = spreadsheetSafe(text);
    return marked_;
  }

  inline static const std::string kSrcPort = "src_port";
  const bool time_, enforced_, server_, rule_, decision_, until_, origin_, target_;
  std::string network_;  // the network column of a network report
  std::string rec_;      // the row's fields before its line cells
  std::string wide_;     // a time too wide for the buffer
  std::string marked_;   // a line that took the formula mark
};

// One line per row and no header. Without chosen fields it is a plain address list; with them,
// each line holds rowFields' values separated by tabs.
class reportList : public bufferedWriter {
 public:
  reportList(reportSink out, const reportMeta& m) : bufferedWriter(std::move(out), m, 64 << 10) {}
  void row(const store::Sanction& s) override {
    auto cols = rowFields(m_, s);
    if (m_.Fields.empty()) {
      // With no fields chosen rowFields adds neither time nor enforced, so values[0] is the
      // address. Only neighbouring repeats are dropped: A, A, B gives two lines, but A, B, A gives
      // three, so uniqueness relies on rows arriving grouped by address.
      if (cols.values[0] == last_) return;
      last_ = cols.values[0];
      w_.buf() += last_;
    } else {
      w_.buf() += text::Join(cols.values, "\t");
    }
    w_.buf() += '\n';
    w_.spill();
  }
 private:
  std::string last_;
};

// The constructor writes the heading, the totals and a legend of the chosen fields; row() then
// prints an address heading when the address changes, one line per ban, and its log lines indented
// below.
class reportText : public bufferedWriter {
 public:
  reportText(reportSink out, const reportMeta& m) : bufferedWriter(std::move(out), m, 64 << 10) {
    std::string& b = w_.buf();
    b += reportHead(m_);
    b += std::to_string(m_.Count) + (m_.Enforced ? " bans (enforced)" : " sanctions") + " from " +
         std::to_string(m_.Address) + " distinct addresses" + (m_.ASN != 0 ? " of this network" : "") +
         " against " + std::to_string(m_.Servers) + " server(s).\n";
    // The totals must be known before the first row, since they stand at the top: they come from
    // the meta and are not counted from the rows.
    if (m_.Capped) {
      b += "CUT at " + std::to_string(m_.Count) +
           ": the window holds more - ask without a max, or with a shorter window.\n";
    }
    std::vector<std::string> left;
    if (m_.LeftTest >= 1) left.push_back(std::to_string(m_.LeftTest) + " decided in test (never enforced)");
    if (m_.LeftCopies >= 1) {
      left.push_back(std::to_string(m_.LeftCopies) +
                     " copies the fleet pushed to other servers (the same conviction, applied elsewhere)");
    }
    if (!left.empty()) b += "Left out: " + text::Join(left, "; ") + ".\n";
    // The phrases follow the order in which row() prints its items, so that a reader can match
    // them from left to right; a field added or moved in one place needs the same change in the
    // other.
    std::vector<std::string> legend;
    if (has(m_, "time")) legend.push_back("when (UTC)");
    if (has(m_, "rule")) legend.push_back("the rule that convicted it");
    if (has(m_, "decision")) legend.push_back("the threshold and hits");
    if (has(m_, "server")) legend.push_back("the server hit");
    if (has(m_, "until")) legend.push_back("until when");
    if (has(m_, "target")) legend.push_back("the sites its lines named");
    if (m_.Lines == 1) {
      legend.push_back("the last log line as the server wrote it, in its local time");
    } else if (m_.Lines > 1) {
      legend.push_back("the last " + std::to_string(m_.Lines) +
                       " log lines as the server wrote them, in its local time");
    }
    if (!legend.empty()) b += "Each address, then each ban: " + text::Join(legend, "; ") + ".\n";
    w_.spill();
  }
  void row(const store::Sanction& s) override {
    std::string& b = w_.buf();
    std::string addr = reportAddress(s.Value);
    // A heading is printed only on a change from the previous row, so an address whose rows are
    // not adjacent gets a second heading. The comparison uses the shortened form that is also
    // printed.
    if (addr != last_) {
      std::string suffix;
      // In a report on one network the origin would be the same under every address, and the
      // report's own heading covers it, so it is left out here. Otherwise the suffix reads like "
      // AS64500 Example Net, DE", and unknown parts are skipped without a stray comma.
      if (m_.ASN == 0 && has(m_, "origin")) {
        std::vector<std::string> parts;
        // The trim removes the blank left behind when the network has a number but no name:
        // "AS64500 " becomes "AS64500".
        if (s.ASN != 0) parts.emplace_back(text::TrimSpace("AS" + std::to_string(s.ASN) + " " + s.ASName));
        if (!s.Country.empty()) parts.push_back(s.Country);
        if (!parts.empty()) suffix = "  " + text::Join(parts, ", ");
      }
      b += "\n== " + addr + suffix + "\n";
      last_ = addr;
    }
    std::vector<std::string> items;
    if (has(m_, "time")) items.push_back(s.Start.UTC().Format("2006-01-02 15:04:05") + "Z");
    if (has(m_, "rule")) items.push_back(s.Rule);
    if (has(m_, "decision")) {
      std::string hits = std::to_string(s.Hits) + " hit(s)";
      items.push_back(s.Threshold.empty() ? hits : "threshold " + s.Threshold + ", " + hits);
    }
    if (has(m_, "server")) items.push_back("on " + s.Agent);
    if (has(m_, "until")) items.push_back("until " + s.End.UTC().Format("2006-01-02 15:04") + "Z");
    if (has(m_, "target") && !s.Targets.empty()) items.push_back("at " + text::Join(s.Targets, ", "));
    // Only a mixed report holds both kinds, so only there does a ban decided in test need its own
    // remark.
    if (m_.Mixed && !s.Enforced) items.push_back("decided in test, never enforced");
    if (!items.empty()) b += "  " + text::Join(items, "  ") + "\n";
    auto [from, to] = lineRange(m_, s);
    for (size_t i = from; i < to; ++i) {
      std::string port = fieldOf(s.Evidence[i], "src_port");
      b += "    " + s.Evidence[i].Raw + (port.empty() ? "" : "  src port " + port) + "\n";
    }
    w_.spill();
  }
 private:
  std::string last_;
};

// One object whose "rows" array is written piece by piece: the constructor leaves the array open,
// row() appends members, and end() closes it. Each row is built in its own json::Writer, so memory
// does not grow with the number of rows.
class reportJSON : public bufferedWriter {
 public:
  reportJSON(reportSink out, const reportMeta& m) : bufferedWriter(std::move(out), m, 64 << 10) {
    json::Writer j;
    j.BeginObject();
    if (m_.ASN != 0) j.Key("asn").Uint(m_.ASN);
    if (!m_.Name.empty()) j.Key("name").String(m_.Name);
    if (!m_.Title.empty()) j.Key("title").String(m_.Title);
    if (!m_.Selection.empty()) j.Key("selection").Write(m_.Selection);
    j.Key("since").Write(m_.Since.UTC());
    j.Key("until").Write(m_.Until.UTC());
    j.Key("made").Write(m_.Made.UTC());
    j.Key("sanctions").Int(m_.Count);
    j.Key("addresses").Int(m_.Address);
    j.Key("servers").Int(m_.Servers);
    if (m_.Capped) j.Key("capped").Bool(true);
    if (m_.LeftTest != 0) j.Key("left_out_test").Int(m_.LeftTest);
    if (m_.LeftCopies != 0) j.Key("left_out_copies").Int(m_.LeftCopies);
    j.EndObject();
    std::string head = j.text();
    head.pop_back();  // the closing brace: the rows are the object's last member
    w_.buf() += head + ",\"rows\":[";
    w_.spill();
  }
  // The keys are written in alphabetical order, which is why as_name and country, or hits and
  // threshold, sit apart although one field selects both. Put a new key at its sorted place.
  void row(const store::Sanction& s) override {
    json::Writer j;
    j.BeginObject();
    j.Key("address").String(reportAddress(s.Value));
    bool origin = has(m_, "origin");
    if (origin) j.Key("as_name").String(s.ASName).Key("asn").Uint(s.ASN);
    if (has(m_, "until")) j.Key("ban_until").Write(s.End.UTC());
    if (has(m_, "time")) j.Key("banned_at").Write(s.Start.UTC());
    if (origin) j.Key("country").String(s.Country);
    if (m_.Mixed) j.Key("enforced").Bool(s.Enforced);
    if (has(m_, "decision")) j.Key("hits").Int(s.Hits);
    if (m_.Lines > 0) {
      j.Key("lines").BeginArray();
      auto [from, to] = lineRange(m_, s);
      for (size_t i = from; i < to; ++i) {
        const auto& l = s.Evidence[i];
        j.BeginObject().Key("at").Write(l.At.UTC()).Key("raw").String(l.Raw);
        std::string port = fieldOf(l, "src_port");
        int64_t p = 0;
        // std::stoll throws on text that is no number or is too large. Digits only and at most 18
        // of them always fit in int64_t, whose largest value has 19 digits; everything else leaves
        // p at 0, and the key is omitted.
        if (!port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
            port.size() <= 18) {
          p = std::stoll(port);
        }
        if (p != 0) j.Key("src_port").Int(p);
        j.EndObject();
      }
      j.EndArray();
    }
    if (has(m_, "rule")) j.Key("rule").String(s.Rule);
    if (has(m_, "server")) j.Key("server").String(s.Agent);
    if (has(m_, "target")) j.Key("targets").Write(s.Targets);
    if (has(m_, "decision")) j.Key("threshold").String(s.Threshold);
    j.EndObject();
    // The comma goes before each row but the first, because a row cannot know whether another
    // follows. Two rows come out as {..}, newline, comma, {..}, newline.
    if (rows_++ > 0) w_.buf() += ',';
    w_.buf() += j.text();
    w_.buf() += '\n';
    w_.spill();
  }
  // Overrides the plain push of the base: without this call the array and the outer object stay
  // open and the download is not valid JSON. With no rows the result is an empty array.
  void end() override {
    w_.buf() += "]}\n";
    w_.push();
  }

 private:
  int64_t rows_ = 0;
};

}  // namespace

std::string reportAddress(std::string_view value) { return std::string(bareAddress(value)); }

// Builds matching lists of column names and values, one pair per add(), so headers[i] always names
// values[i]. reportCSV takes only the headers and reportList only the values; a change of order
// here must be repeated in reportCSV::row.
rowColumns rowFields(const reportMeta& m, const store::Sanction& s) {
  rowColumns c;
  auto add = [&c](const char* h, std::string v) {
    c.headers.emplace_back(h);
    c.values.push_back(std::move(v));
  };
  if (has(m, "time")) add("banned_at_utc", utc3339(s.Start));
  add("address", reportAddress(s.Value));
  // Needs chosen fields as well as a mixed report, so that the bare list stays at one column;
  // reportCSV's enforced_ flag repeats this condition.
  if (m.Mixed && !m.Fields.empty()) add("enforced", s.Enforced ? "yes" : "no");
  if (has(m, "server")) add("server", s.Agent);
  if (has(m, "rule")) add("rule", s.Rule);
  if (has(m, "decision")) {
    add("threshold", s.Threshold);
    add("hits", std::to_string(s.Hits));
  }
  if (has(m, "until")) add("ban_until_utc", utc3339(s.End));
  if (has(m, "origin")) {
    add("network", s.ASN != 0 ? "AS" + std::to_string(s.ASN) : "");
    add("network_name", s.ASName);
    add("country", s.Country);
  }
  if (has(m, "target")) add("target", text::Join(s.Targets, " "));
  return c;
}

std::unique_ptr<reportWriter> newReportCSV(reportSink out, const reportMeta& m) {
  return std::make_unique<reportCSV>(std::move(out), m);
}
std::unique_ptr<reportWriter> newReportList(reportSink out, const reportMeta& m) {
  return std::make_unique<reportList>(std::move(out), m);
}
std::unique_ptr<reportWriter> newReportText(reportSink out, const reportMeta& m) {
  return std::make_unique<reportText>(std::move(out), m);
}
std::unique_ptr<reportWriter> newReportJSON(reportSink out, const reportMeta& m) {
  return std::make_unique<reportJSON>(std::move(out), m);
}

namespace {

// The first code point of s (U+FFFD for a bad byte) and whether Go's
// unicode.IsSpace holds for it.
bool startsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  unsigned char c = s[0];
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  uint32_t r = 0;
  // Decodes two-byte and three-byte sequences only, as every non-ASCII space compared below is
  // under U+10000. Bytes C2 A0 give (2 << 6) | 0x20 = 0xA0, a no-break space, and E3 80 80 give
  // 0x3000. The size tests stop a cut sequence from being read past its end.
  if ((c & 0xE0) == 0xC0 && s.size() >= 2) {
    r = ((c & 0x1F) << 6) | (s[1] & 0x3F);
  } else if ((c & 0xF0) == 0xE0 && s.size() >= 3) {
    r = ((c & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
  } else {
    return false;
  }
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

// Decides when a field must be wrapped: a separator, a quote or a line break inside it, a leading
// space, or the exact text \. that PostgreSQL's COPY takes as end of data. An empty field stays
// bare.
bool needsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  for (char c : f) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return startsWithSpace(f);
}

}  // namespace

void appendCSVField(std::string& out, std::string_view f) {
  if (!needsQuotes(f)) {
    out += f;
    return;
  }
  out += '"';
  // Copies up to and including each quote, then adds a second one, and goes on behind it. For a"b
  // the loop writes a"" and the tail b follows, which with the outer quotes gives "a""b".
  for (size_t q; (q = f.find('"')) != std::string_view::npos; f.remove_prefix(q + 1)) {
    out.append(f.substr(0, q + 1));
    out += '"';
  }
  out += f;
  out += '"';
}

void appendCSVRecord(std::string& out, const std::vector<std::string>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    appendCSVField(out, fields[i]);
  }
  out += '\n';
}

// A leading apostrophe makes a spreadsheet take the cell as text: "=1+2" becomes "'=1+2". This is
// separate from CSV quoting, which a spreadsheet removes before it looks at the content.
std::string spreadsheetSafe(std::string_view text) {
  if (takesFormulaMark(text)) return "'" + std::string(text);
  return std::string(text);
}

std::string reportHead(const reportMeta& m) {
  // Without a title the report is taken to be about one network, and the heading is built from its
  // number and name. The selection line below depends on the ASN alone, so a titled network report
  // has none either.
  std::string b = m.Title.empty() ? "Abuse report - AS" + std::to_string(m.ASN) + " " + m.Name : m.Title;
  b += "\n";
  if (m.ASN == 0) b += "Selection: " + selectionText(m.Selection) + "\n";
  b += "Window: " + minuteUTC(m.Since) + " to " + minuteUTC(m.Until) + " (UTC)\n";
  b += "Made: " + utc3339(m.Made) + " by Moatwarden\n";
  return b;
}

// Sortable and free of colons, with minutes as the finest unit: 08:05 UTC on 15 January 2027 gives
// 20270115T0805.
std::string compactStamp(const timeutil::Time& t) { return t.UTC().Format("20060102T1504"); }

std::string selectionText(const std::vector<std::string>& phrases) {
  return phrases.empty() ? "everything on record" : text::Join(phrases, "; ");
}

}  // namespace mw::api
