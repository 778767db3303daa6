// Reading sanction and order rows.
#include "store/records.h"

#include <charconv>

#include "json/reader.h"

namespace mw::store {
namespace {

// An evidence line as the orders' JSON holds it.
struct LineJSON {
  timeutil::Time At;
  std::string Raw;
  std::map<std::string, std::string> Fields;
  void DecodeJSON(json::Fields& f) {
    f.Field("At", At);
    f.Field("Raw", Raw);
    f.Field("Fields", Fields);
  }
};

// True only when the text parses and fits the type of out. After a failure out may be partly
// filled, so scanOrders discards or clears it.
template <class T>
bool DecodeText(const std::string& text, T& out) {
  auto v = json::Parse(text);
  if (!v) return false;
  json::Decoder d(false);
  d.Decode(*v, out);
  return d.error() == nullptr;
}

timeutil::Time Seconds(int64_t s) { return timeutil::Time::Unix(s); }
// For columns where 0 stands for "none". Start and end go through Seconds instead, where 0 is the
// Unix epoch, a real moment.
timeutil::Time SecondsOrZero(int64_t s) {
  return s > 0 ? timeutil::Time::Unix(s) : timeutil::Time();
}

}  // namespace

std::vector<uint16_t> parsePorts(std::string_view text) {
  std::vector<uint16_t> out;
  if (text.empty()) return out;
  size_t i = 0;
  // The bound includes text.size() so that a trailing comma yields one last empty piece, which is
  // dropped; substr accepts that position. Without a trailing comma i ends one past the size and
  // the loop stops.
  while (i <= text.size()) {
    size_t j = text.find(',', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view piece = text.substr(i, j - i);
    // Decimal digits only, as strconv.Atoi reads them (an optional sign).
    std::string_view digits = piece;
    // from_chars takes no plus sign, so one is removed first. A second sign is then refused below,
    // as is a leading minus.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    int64_t v = 0;
    if (!digits.empty() && digits[0] != '+' && digits[0] != '-') {
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // The whole piece must be consumed, so "22x" is dropped, and a number too large for int64_t
      // fails through ec. Port 0 passes, 65536 does not.
      if (ec == std::errc() && p == digits.data() + digits.size() && v >= 0 && v <= 65535) {
        out.push_back(static_cast<uint16_t>(v));
      }
    }
    i = j + 1;
  }
  return out;
}

Sanction scanSanction(const sql::Rows& r) {
  Sanction s;
  std::string ports;
  int64_t start = 0, end = 0, last_hit = 0, report_at = 0, received = 0, enforced = 0;
  // Values are taken by position, so this list must keep the order of kSanctionColumns.
  r.Scan(s.ID, s.Agent, s.AgentID, s.Value, ports, s.Rule, s.Threshold, start, end, enforced,
         s.Hits, last_hit, s.State, s.ReportState, report_at, received, s.Country, s.ASN, s.ASName,
         s.ReportScore, s.ReportBy, s.City, s.LiftedBy, s.LiftReason, s.Need, s.Prior);
  s.Ports = parsePorts(ports);
  s.Start = Seconds(start);
  s.End = Seconds(end);
  s.ReceivedAt = Seconds(received);
  s.LastHit = SecondsOrZero(last_hit);
  s.ReportAt = SecondsOrZero(report_at);
  s.Enforced = enforced != 0;
  return s;
}

Result<std::vector<Sanction>> scanSanctions(sql::Rows& rows) {
  std::vector<Sanction> out;
  if (auto s = rows.Each([&](sql::Rows& r) { out.push_back(scanSanction(r)); }); !s) return Fail(std::move(s.error()));
  return out;
}

const std::string& sanctionByIDQuery() {
  // Built on the first call and kept, so the returned reference stays valid for later callers.
  static const std::string q = "SELECT " + std::string(kSanctionColumns) + " FROM sanctions WHERE id = ?";
  return q;
}

// Takes the query's result as it comes, so a failed query passes through as the error, apart from
// the empty answer for no row. Further rows are not read.
Result<std::optional<Sanction>> firstSanction(Result<sql::Rows> rows) {
  if (!rows) return Fail(std::move(rows.error()));
  auto more = rows->Next();
  if (!more) return Fail(std::move(more.error()));
  if (!*more) return std::optional<Sanction>();
  return std::optional<Sanction>(scanSanction(*rows));
}

Result<std::vector<Order>> scanOrders(sql::Rows& rows) {
  std::vector<Order> out;
  for (;;) {
    auto more = rows.Next();
    if (!more) return Fail(std::move(more.error()));
    if (!*more) break;
    Order o;
    int64_t created = 0;
    std::string lines, except;
    rows.Scan(o.ID, o.Agent, o.Value, o.Seconds, o.By, o.Reason, o.ReportAs, created, lines,
              except);
    o.CreatedAt = Seconds(created);
    if (!lines.empty()) {
      std::vector<LineJSON> decoded;
      // Lines go through a temporary list, so text that fails halfway adds none of them and the
      // order itself is still returned.
      if (DecodeText(lines, decoded)) {
        for (auto& l : decoded) o.Lines.push_back({l.At, std::move(l.Raw), std::move(l.Fields)});
      }
    }
    // Except is decoded in place, so a failure has to clear what was already read.
    if (!except.empty() && !DecodeText(except, o.Except)) o.Except.clear();
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace mw::store
