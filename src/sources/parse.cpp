// Reading prefixes out of published documents, and the exemption lists'
// sanity check.
#include "sources/parse.h"

#include <re2/re2.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "base/format.h"
#include "json/reader.h"
#include "text/text.h"

namespace mw::sources {

namespace {

// A prefix with its host bits cleared, or a bare address as its full-length
// prefix (zone dropped); nothing when the text is neither.
std::optional<net::Prefix> prefixOrAddr(std::string_view s) {
  // Each parser fails fast on the other's form; asking only the one that
  // can succeed spares the error text of the other.
  if (s.find('/') != std::string_view::npos) {
    auto p = net::ParsePrefix(s);
    if (!p) return std::nullopt;
    return p->Masked();
  }
  auto a = net::ParseAddr(s);
  if (!a) return std::nullopt;
  return net::Prefix(a->WithZone(""), a->BitLen());
}

// Calls line(number, text) for each line of body as a line scanner reads it:
// split at line feeds, a carriage return before one dropped, no empty line
// after a final line feed. Stops at the first error.
template <class F>
Status eachLine(std::string_view body, F&& line) {
  int n = 0;
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find('\n', at);
    if (end == std::string_view::npos) end = body.size();
    std::string_view l = body.substr(at, end - at);
    at = end + 1;
    ++n;
    if (l.size() > kMaxLine) return Fail(Errorf("line %d: longer than 64 KiB", n));
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (Status s = line(n, l); !s) return s;
  }
  return {};
}

// Where parsed prefixes go: handed to each when it is set, else the first
// `keep` kept; all are counted.
struct Sink {
  std::vector<net::Prefix> out;
  size_t keep = 0;
  size_t total = 0;
  const std::function<void(const net::Prefix&)>* each = nullptr;
  void add(const net::Prefix& p) {
    ++total;
    if (each) {
      (*each)(p);
    } else if (out.size() < keep) {
      out.push_back(p);
    }
  }
};

bool fieldSeparator(char c) { return c == '\t' || c == ' ' || c == ',' || c == ';'; }

Status parseLines(std::string_view body, Sink& out) {
  Status s = eachLine(body, [&](int n, std::string_view l) -> Status {
    l = text::TrimSpace(l);
    if (l.empty() || l[0] == '#' || l[0] == ';') return {};
    size_t from = 0;
    while (from < l.size() && fieldSeparator(l[from])) ++from;
    if (from == l.size()) return {};
    size_t to = from;
    while (to < l.size() && !fieldSeparator(l[to])) ++to;
    auto p = prefixOrAddr(l.substr(from, to - from));
    if (!p) return Fail(Errorf("line %d: not an address or a range", n));
    out.add(*p);
    return {};
  });
  return s;
}

Status parseCIDRLines(std::string_view body, Sink& out) {
  Status s = eachLine(body, [&](int n, std::string_view l) -> Status {
    l = text::TrimSpace(l);
    if (l.empty() || l[0] == '#') return {};
    auto p = net::ParsePrefix(l);
    if (!p) return Fail(Errorf("line %d: %w", n, p.error()));
    out.add(p->Masked());
    return {};
  });
  return s;
}

const RE2& anywherePattern() {
  // The whole pattern is one group, which FindAndConsume hands back.
  static const RE2 re(R"(((?:\d{1,3}\.){3}\d{1,3}(?:/\d{1,2})?|[0-9a-fA-F:]*:[0-9a-fA-F:]+(?:/\d{1,3})?))");
  return re;
}

Status parseAnywhere(std::string_view body, Sink& out) {
  re2::StringPiece in(body.data(), body.size());
  re2::StringPiece match;
  while (RE2::FindAndConsume(&in, anywherePattern(), &match)) {
    std::string_view m(match.data(), match.size());
    if (auto p = net::ParsePrefix(m); p && p->addr().IsGlobalUnicast()) {
      out.add(p->Masked());
    } else if (auto a = net::ParseAddr(m); a && a->IsGlobalUnicast()) {
      out.add(net::Prefix(a->WithZone(""), a->BitLen()));
    }
    // A match cannot be empty, so the scan always moves on.
  }
  if (out.total == 0) return Fail("no address or range found in the document");
  return {};
}

struct jsonEntry {
  std::string ipv4Prefix, ipv6Prefix;
  void DecodeJSON(json::Fields& f) {
    f.Field("ipv4Prefix", ipv4Prefix);
    f.Field("ipv6Prefix", ipv6Prefix);
  }
};
struct jsonDocument {
  std::vector<jsonEntry> prefixes;
  void DecodeJSON(json::Fields& f) { f.Field("prefixes", prefixes); }
};

Status parseJSON(std::string_view body, Sink& out) {
  auto v = json::Parse(body);
  if (!v) return Fail(Errorf("not the expected JSON: %w", v.error()));
  jsonDocument doc;
  json::Decoder d(false);
  d.Decode(*v, doc);
  if (Status s = d.status(); !s) return Fail(Errorf("not the expected JSON: %w", s.error()));
  for (size_t i = 0; i < doc.prefixes.size(); ++i) {
    for (const std::string* t : {&doc.prefixes[i].ipv4Prefix, &doc.prefixes[i].ipv6Prefix}) {
      if (t->empty()) continue;
      auto p = net::ParsePrefix(*t);
      if (!p) return Fail(Errorf("entry %d: not a prefix", i));
      out.add(p->Masked());
    }
  }
  return {};
}

Status parseInto(std::string_view format, std::string_view body, Sink& sink) {
  if (format == "lines") return parseLines(body, sink);
  if (format == "cidr-lines") return parseCIDRLines(body, sink);
  if (format == "ips-anywhere") return parseAnywhere(body, sink);
  if (format == "json-prefixes") return parseJSON(body, sink);
  return Fail("unknown format " + std::string(format));
}

}  // namespace

size_t MostPrefixes(std::string_view format, std::string_view body) {
  if (format != "lines" && format != "cidr-lines") return 0;
  return static_cast<size_t>(std::count(body.begin(), body.end(), '\n')) + 1;
}

Result<std::vector<net::Prefix>> Parse(std::string_view format, std::string_view body, size_t keep, size_t* total) {
  Sink sink;
  sink.keep = keep;
  // At most one prefix a line: room made once, not grown by doubling
  // (which holds the old and the new room at once).
  sink.out.reserve(std::min(keep, MostPrefixes(format, body)));
  if (Status s = parseInto(format, body, sink); !s) return Fail(s.error());
  if (total) *total = sink.total;
  return std::move(sink.out);
}

Result<size_t> ParseEach(std::string_view format, std::string_view body,
                         const std::function<void(const net::Prefix&)>& each) {
  Sink sink;
  sink.each = &each;
  if (Status s = parseInto(format, body, sink); !s) return Fail(s.error());
  return sink.total;
}

Result<std::vector<net::Prefix>> Parse(std::string_view format, std::string_view body) {
  return Parse(format, body, std::numeric_limits<size_t>::max(), nullptr);
}

uint64_t AddSaturating(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t Span(bool v6, int bits, uint64_t longer) {
  if (!v6) return uint64_t{1} << (32 - bits);
  if (bits > 64) return longer;
  if (bits == 0) return std::numeric_limits<uint64_t>::max();
  return uint64_t{1} << (64 - bits);
}

Result<std::vector<net::Prefix>> sane(std::vector<net::Prefix> prefixes, bool fixed) {
  if (prefixes.empty()) return Fail("no entries — refusing to write an empty list");
  if (prefixes.size() > kMaxEntries) {
    return Fail(Errorf("%d entries — more than any published list, refusing", prefixes.size()));
  }
  std::unordered_set<net::Prefix> seen;
  seen.reserve(prefixes.size());
  std::vector<net::Prefix> kept;
  kept.reserve(prefixes.size());
  uint64_t v4 = 0, v6 = 0;
  for (const net::Prefix& p : prefixes) {
    if (!fixed && ((p.addr().Is4() && p.Bits() < 8) || (p.addr().Is6() && p.Bits() < 20))) {
      return Fail(Errorf("prefix %s is wider than a crawler list ever is — refusing the whole list", p.String()));
    }
    if (!seen.insert(p).second) continue;
    kept.push_back(p);
    uint64_t& t = p.addr().Is4() ? v4 : v6;
    t = AddSaturating(t, Span(p.addr().Is6(), p.Bits(), 0));
  }
  if (!fixed && (v4 > (uint64_t{1} << 28) || v6 > (uint64_t{1} << 48))) {
    return Fail("the list covers more of the internet than a crawler list ever does — refusing the whole list");
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

}  // namespace mw::sources
