// The AS index: every AS of the AS database with its name and prefix counts,
// built by one walk, so console searches and AS naming never walk a file.
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "agent/geoip/resolver.h"
#include "text/text.h"

namespace mw::agent::geoip {

namespace {

// The query's number, read as an unsigned decimal of at most 32 bits.
std::optional<uint32_t> ParseASNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

mw::Status Resolver::Index() {
  std::shared_ptr<const DB> asn;
  {
    std::shared_lock lock(mu_);
    asn = asn_;
  }
  if (!asn) return {};
  std::vector<AS> list;
  std::unordered_map<uint32_t, size_t> at;
  auto st = asn->Walk([&](const net::Prefix& p, const DataValue& v) {
    if (v.AsMap() == nullptr) return;
    const DataValue* num = v.Find("autonomous_system_number");
    const uint64_t number = num == nullptr ? 0 : asUint(*num);
    if (number == 0) return;
    const auto asn_number = static_cast<uint32_t>(number);
    auto [it, fresh] = at.emplace(asn_number, list.size());
    if (fresh) {
      list.push_back(AS{asn_number, std::string(v.TextAt({"autonomous_system_organization"}))});
    }
    AS& as = list[it->second];
    ++as.Prefixes;
    ++(p.addr().Is4() ? as.V4 : as.V6);
  });
  if (!st) return st;
  std::sort(list.begin(), list.end(), [](const AS& a, const AS& b) {
    if (a.Prefixes != b.Prefixes) return a.Prefixes > b.Prefixes;
    return a.ASN < b.ASN;
  });
  std::vector<std::string> lower;
  lower.reserve(list.size());
  for (const AS& as : list) lower.push_back(text::ToLower(as.Name));

  std::unique_lock lock(idx_.mu);
  idx_.list = std::move(list);
  idx_.lower_names = std::move(lower);
  idx_.done = true;
  return {};
}

bool Resolver::Indexed() const {
  std::shared_lock lock(idx_.mu);
  return idx_.done;
}

std::map<uint32_t, std::string> Resolver::Names(const std::vector<uint32_t>& asns) const {
  std::map<uint32_t, std::string> out;
  if (asns.empty()) return out;
  const std::unordered_set<uint32_t> wanted(asns.begin(), asns.end());
  std::shared_lock lock(idx_.mu);
  for (const AS& as : idx_.list) {
    if (!as.Name.empty() && wanted.count(as.ASN)) {
      out.emplace(as.ASN, as.Name);
      if (out.size() == wanted.size()) break;
    }
  }
  return out;
}

std::vector<AS> Resolver::Search(std::string_view query, int n) const {
  std::vector<AS> out;
  if (n < 1) return out;
  std::shared_lock lock(idx_.mu);
  if (!idx_.done) return out;

  const std::string_view q = text::TrimSpace(query);
  std::string_view digits = q;
  if (digits.starts_with("AS")) digits.remove_prefix(2);
  if (digits.starts_with("as")) digits.remove_prefix(2);
  const std::optional<uint32_t> number = ParseASNumber(digits);
  const std::string lowered = text::ToLower(q);
  const std::vector<std::string_view> words = text::Fields(lowered);

  const AS* exact = nullptr;
  std::vector<const AS*> matches;
  const size_t want = static_cast<size_t>(n);
  for (size_t i = 0; i < idx_.list.size(); ++i) {
    const AS& as = idx_.list[i];
    if (number && as.ASN == *number) {
      exact = &as;
      // With the list already full only the exact match was still sought.
      if (matches.size() >= want) break;
      continue;
    }
    // Once n matches are in, go on only to find the exact number, which may
    // sit far down the list behind many longer numbers sharing its digits.
    if (matches.size() >= want) {
      if (number && exact == nullptr) continue;
      break;
    }
    bool match = false;
    if (number) match = std::to_string(as.ASN).starts_with(digits);
    if (!match) {
      const std::string& name = idx_.lower_names[i];
      match = std::all_of(words.begin(), words.end(), [&](std::string_view w) {
        return name.find(w) != std::string::npos;
      });
    }
    if (match) matches.push_back(&as);
  }
  if (exact != nullptr) out.push_back(*exact);
  for (const AS* as : matches) {
    if (out.size() >= want) break;
    out.push_back(*as);
  }
  return out;
}

}  // namespace mw::agent::geoip
