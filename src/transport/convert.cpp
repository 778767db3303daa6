// Sanction conversion and validation across the agent link.
#include "transport/convert.h"

#include <algorithm>
#include <vector>

#include "net/addr.h"
#include "protocol/protocol.h"

namespace mw::transport {

namespace pb = ::moatwarden::v1;
using protocol::Utf8Cut;

bool validValue(std::string_view text) {
  if (text.empty() || text.size() > kMaxValueBytes) return false;
  // A zone ("fe80::1%eth0") names an interface of the reporting machine and
  // means nothing to the firewalls the value is shared with.
  if (net::ParseAddrNoZone(text)) return true;
  return static_cast<bool>(net::ParsePrefix(text));
}

std::map<std::string, std::string> clipFields(const google::protobuf::Map<std::string, std::string>& fields) {
  std::map<std::string, std::string> out;
  if (fields.empty()) return out;
  std::vector<const std::string*> names;
  names.reserve(fields.size());
  for (const auto& [k, v] : fields) names.push_back(&k);
  auto rank = [](const std::string& n) {
    if (n == "src_port") return 0;
    if (n == "host") return 1;
    if (n == "target") return 2;
    return 3;
  };
  std::sort(names.begin(), names.end(), [&](const std::string* a, const std::string* b) {
    int ra = rank(*a), rb = rank(*b);
    return ra != rb ? ra < rb : *a < *b;
  });
  for (const std::string* name : names) {
    const std::string& value = fields.at(*name);
    if (name->empty() || name->size() > kMaxFieldName || value.empty()) continue;
    if (out.size() >= kMaxFields) break;
    std::string key = *name;
    if (key == "target" && value.find("://") != std::string::npos) key = "path";
    out.insert_or_assign(std::move(key), std::string(Utf8Cut(value, kMaxFieldValue)));
  }
  return out;
}

store::Sanction fromProto(const pb::Sanction& s) {
  store::Sanction out;
  out.AgentID = s.id();
  out.Value = s.value();
  for (uint32_t p : s.ports()) {
    if (p > 65535) continue;
    // A packed list can hold millions of ports; a ban never needs that many.
    if (out.Ports.size() >= kMaxPorts) break;
    out.Ports.push_back(static_cast<uint16_t>(p));
  }
  out.Rule = Utf8Cut(s.rule(), 128);
  out.Threshold = Utf8Cut(s.threshold(), 128);
  out.Need = std::max<int64_t>(s.need(), 0);
  out.Prior = std::max<int64_t>(s.prior(), 0);
  out.Start = timeutil::Time::Unix(s.start_unix());
  out.End = timeutil::Time::Unix(s.end_unix());
  out.Enforced = s.enforced();
  out.Hits = s.hits();
  if (s.last_hit_unix() > 0) out.LastHit = timeutil::Time::Unix(s.last_hit_unix());
  out.State = Utf8Cut(s.state(), 32);
  out.LiftedBy = Utf8Cut(s.lifted_by(), 128);
  out.LiftReason = Utf8Cut(s.lift_reason(), 200);
  out.ReportState = Utf8Cut(s.report_state(), 32);
  if (s.report_at_unix() > 0) out.ReportAt = timeutil::Time::Unix(s.report_at_unix());
  out.ReportScore = s.report_score();
  int n = std::min(s.evidence_size(), kMaxEvidenceLines);
  out.Evidence.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const pb::EvidenceLine& l = s.evidence(i);
    store::EvidenceLine line;
    line.At = timeutil::Time::Unix(l.at_unix());
    line.Raw = Utf8Cut(l.raw(), kMaxRawLine);
    line.Fields = clipFields(l.fields());
    out.Evidence.push_back(std::move(line));
  }
  return out;
}

namespace {
// Sets a wire text, replacing invalid sequences that rows of earlier
// releases (cut inside a character) may hold.
void SetClean(std::string* field, const std::string& v) {
  if (protocol::Utf8Valid(v)) {
    *field = v;
  } else {
    *field = protocol::Utf8Clean(v);
  }
}
}  // namespace

pb::Sanction toProto(const store::Sanction& s) {
  pb::Sanction out;
  toProto(s, &out);
  return out;
}

void toProto(const store::Sanction& s, pb::Sanction* o) {
  pb::Sanction& out = *o;
  out.set_id(s.ID);
  SetClean(out.mutable_origin_agent(), s.Agent);
  SetClean(out.mutable_value(), s.Value);
  SetClean(out.mutable_rule(), s.Rule);
  SetClean(out.mutable_threshold(), s.Threshold);
  out.mutable_ports()->Reserve(static_cast<int>(s.Ports.size()));
  for (uint16_t p : s.Ports) out.add_ports(p);
  out.set_start_unix(s.Start.Unix());
  out.set_end_unix(s.End.Unix());
  out.set_enforced(s.Enforced);
  out.set_hits(s.Hits);
  if (!s.LastHit.IsZero()) out.set_last_hit_unix(s.LastHit.Unix());
  SetClean(out.mutable_state(), s.State);
  SetClean(out.mutable_report_state(), s.ReportState);
  if (!s.ReportAt.IsZero()) out.set_report_at_unix(s.ReportAt.Unix());
}

void evidenceToProto(const store::EvidenceLine& in, pb::EvidenceLine* out) {
  out->set_at_unix(in.At.Unix());
  SetClean(out->mutable_raw(), in.Raw);
  auto* fields = out->mutable_fields();
  for (const auto& [k, v] : in.Fields) {
    std::string key = protocol::Utf8Clean(k);
    SetClean(&(*fields)[key], v);
  }
}

}  // namespace mw::transport
