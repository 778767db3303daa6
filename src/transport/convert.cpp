// Sanction conversion and validation across the agent link.
#include "transport/convert.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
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

namespace {

// A text cut to n bytes on a character boundary: copied from a const
// message, taken from one handed over.
std::string Take(const std::string& s, size_t n) { return std::string(Utf8Cut(s, n)); }
std::string Take(std::string& s, size_t n) {
  s.resize(Utf8Cut(s, n).size());
  return std::move(s);
}

int FieldRank(const std::string& n) {
  if (n == "src_port") return 0;
  if (n == "host") return 1;
  if (n == "target") return 2;
  return 3;
}

template <class FieldMap>
std::map<std::string, std::string> ClipFields(FieldMap& fields) {
  using Value = std::conditional_t<std::is_const_v<FieldMap>, const std::string, std::string>;
  std::map<std::string, std::string> out;
  if (fields.empty()) return out;
  auto valid = [](const std::string& name, const std::string& value) {
    return !name.empty() && name.size() <= kMaxFieldName && !value.empty();
  };
  if (fields.size() <= kMaxFields) {
    // All fit, so the order matters only where a target holding a URL is
    // renamed "path": a real "path", later in the order, wins. Letting the
    // target yield gives the same without sorting.
    Value* url_target = nullptr;
    for (auto& kv : fields) {
      if (!valid(kv.first, kv.second)) continue;
      if (kv.first == "target" && kv.second.find("://") != std::string::npos) {
        url_target = &kv.second;
        continue;
      }
      out.emplace(kv.first, Take(kv.second, kMaxFieldValue));
    }
    if (url_target != nullptr && !out.contains("path")) out.emplace("path", Take(*url_target, kMaxFieldValue));
    return out;
  }
  struct Named {
    const std::string* name;
    Value* value;
    int rank;
  };
  // Lines carry a handful of fields: sort them on the stack.
  Named small[16];
  std::vector<Named> large;
  Named* names = small;
  size_t count = 0;
  if (fields.size() > std::size(small)) {
    large.resize(fields.size());
    names = large.data();
  }
  for (auto& kv : fields) names[count++] = {&kv.first, &kv.second, FieldRank(kv.first)};
  std::sort(names, names + count, [](const Named& a, const Named& b) {
    return a.rank != b.rank ? a.rank < b.rank : *a.name < *b.name;
  });
  for (size_t i = 0; i < count; ++i) {
    const Named& f = names[i];
    if (!valid(*f.name, *f.value)) continue;
    if (out.size() >= kMaxFields) break;
    bool url_target = f.rank == 2 && f.value->find("://") != std::string::npos;
    out.insert_or_assign(url_target ? std::string("path") : *f.name, Take(*f.value, kMaxFieldValue));
  }
  return out;
}

// Msg is a const or a handed-over message: texts are copied or taken.
template <class Msg>
store::Sanction FromProto(Msg& s) {
  constexpr bool kTake = !std::is_const_v<Msg>;
  auto text = [](auto& m, auto get, auto mut, size_t n) {
    if constexpr (kTake) {
      return Take(*(m.*mut)(), n);
    } else {
      return Take((m.*get)(), n);
    }
  };
  store::Sanction out;
  out.AgentID = s.id();
  out.Value = text(s, &pb::Sanction::value, &pb::Sanction::mutable_value, kMaxValueBytes);
  out.Ports.reserve(std::min<size_t>(static_cast<size_t>(s.ports_size()), kMaxPorts));
  for (uint32_t p : s.ports()) {
    if (p > 65535) continue;
    // A packed list can hold millions of ports; a ban never needs that many.
    if (out.Ports.size() >= kMaxPorts) break;
    out.Ports.push_back(static_cast<uint16_t>(p));
  }
  out.Rule = text(s, &pb::Sanction::rule, &pb::Sanction::mutable_rule, 128);
  out.Threshold = text(s, &pb::Sanction::threshold, &pb::Sanction::mutable_threshold, 128);
  out.Need = std::max<int64_t>(s.need(), 0);
  out.Prior = std::max<int64_t>(s.prior(), 0);
  out.Start = timeutil::Time::Unix(s.start_unix());
  out.End = timeutil::Time::Unix(s.end_unix());
  out.Enforced = s.enforced();
  out.Hits = s.hits();
  if (s.last_hit_unix() > 0) out.LastHit = timeutil::Time::Unix(s.last_hit_unix());
  out.State = text(s, &pb::Sanction::state, &pb::Sanction::mutable_state, 32);
  out.LiftedBy = text(s, &pb::Sanction::lifted_by, &pb::Sanction::mutable_lifted_by, 128);
  out.LiftReason = text(s, &pb::Sanction::lift_reason, &pb::Sanction::mutable_lift_reason, 200);
  out.ReportState = text(s, &pb::Sanction::report_state, &pb::Sanction::mutable_report_state, 32);
  if (s.report_at_unix() > 0) out.ReportAt = timeutil::Time::Unix(s.report_at_unix());
  out.ReportScore = s.report_score();
  int n = std::min(s.evidence_size(), kMaxEvidenceLines);
  out.Evidence.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    store::EvidenceLine line;
    if constexpr (kTake) {
      pb::EvidenceLine& l = *s.mutable_evidence(i);
      line.At = timeutil::Time::Unix(l.at_unix());
      line.Raw = Take(*l.mutable_raw(), kMaxRawLine);
      line.Fields = ClipFields(*l.mutable_fields());
    } else {
      const pb::EvidenceLine& l = s.evidence(i);
      line.At = timeutil::Time::Unix(l.at_unix());
      line.Raw = Take(l.raw(), kMaxRawLine);
      line.Fields = ClipFields(l.fields());
    }
    out.Evidence.push_back(std::move(line));
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> clipFields(const google::protobuf::Map<std::string, std::string>& fields) {
  return ClipFields(fields);
}
std::map<std::string, std::string> clipFields(google::protobuf::Map<std::string, std::string>&& fields) {
  return ClipFields(fields);
}

store::Sanction fromProto(const pb::Sanction& s) { return FromProto(s); }
store::Sanction fromProto(pb::Sanction&& s) { return FromProto(s); }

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

namespace {

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
constexpr int kVarint = 0;
constexpr int kLen = 2;

// Writes into room reserved beforehand (Bound), one pointer, no checks.
struct WireOut {
  char* p;
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      *p++ = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<char>(v);
  }
  void Tag(int field, int type) { Varint(static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(type)); }
  void Uint(int field, uint64_t v) {
    if (v == 0) return;
    Tag(field, kVarint);
    Varint(v);
  }
  void Int(int field, int64_t v) { Uint(field, static_cast<uint64_t>(v)); }
  void Bytes(int field, std::string_view v) {
    Tag(field, kLen);
    Varint(v.size());
    std::memcpy(p, v.data(), v.size());
    p += v.size();
  }
  void Text(int field, const std::string& v) {
    if (v.empty()) return;
    if (protocol::Utf8Valid(v)) {
      Bytes(field, v);
    } else {
      Bytes(field, protocol::Utf8Clean(v));
    }
  }
};

// Room enough for a sanction's wire form: each text may triple when cleaned
// (one invalid byte becomes three), each number takes at most 12 bytes with
// its tag, each port 3.
size_t Bound(const store::Sanction& s) {
  size_t texts = s.Value.size() + s.Rule.size() + s.Threshold.size() + s.Agent.size() + s.State.size() +
                 s.ReportState.size();
  return 3 * texts + 16 * 14 + 3 * s.Ports.size();
}

void Encode(const store::Sanction& s, WireOut& o) {
  // Fields in number order, as protobuf writes them.
  o.Uint(1, s.ID);
  o.Text(2, s.Value);
  if (!s.Ports.empty()) {
    size_t n = 0;
    for (uint16_t p : s.Ports) n += VarintSize(p);
    o.Tag(3, kLen);
    o.Varint(n);
    for (uint16_t p : s.Ports) o.Varint(p);
  }
  o.Text(4, s.Rule);
  o.Text(5, s.Threshold);
  o.Int(6, s.Start.Unix());
  o.Int(7, s.End.Unix());
  o.Uint(8, s.Enforced ? 1 : 0);
  o.Text(9, s.Agent);
  o.Int(10, s.Hits);
  if (!s.LastHit.IsZero()) o.Int(11, s.LastHit.Unix());
  o.Text(12, s.State);
  o.Text(13, s.ReportState);
  if (!s.ReportAt.IsZero()) o.Int(14, s.ReportAt.Unix());
}

}  // namespace

void encodeSanction(const store::Sanction& s, std::string& out) {
  size_t at = out.size();
  out.resize(at + Bound(s));
  WireOut o{out.data() + at};
  Encode(s, o);
  out.resize(static_cast<size_t>(o.p - out.data()));
}

void appendFleetEntry(std::string& reply, std::string_view encoded) {
  size_t at = reply.size();
  reply.resize(at + 16 + encoded.size());
  WireOut o{reply.data() + at};
  o.Bytes(pb::SyncResponse::kFleetFieldNumber, encoded);
  reply.resize(static_cast<size_t>(o.p - reply.data()));
}

void appendFleet(std::string& reply, const std::vector<store::Sanction>& fleet) {
  std::string one;
  for (const store::Sanction& s : fleet) {
    one.clear();
    encodeSanction(s, one);
    appendFleetEntry(reply, one);
  }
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
