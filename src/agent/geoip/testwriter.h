// Writes small MaxMind-format files for tests and benchmarks: an encoder for
// data-section values (including deliberately broken ones) and a tree
// builder with every record size and the IPv4 aliases of IPv6 trees.
// Not part of the library; included by *_test.cpp and bench/ only.
#pragma once

#include <arpa/inet.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mw::agent::geoip::testwriter {

// Encoders: each returns the bytes of one value.
namespace enc {

inline std::string Control(int type, uint64_t size) {
  std::string out;
  uint8_t first = type <= 7 ? static_cast<uint8_t>(type << 5) : 0;
  std::string size_bytes;
  if (size < 29) {
    first |= static_cast<uint8_t>(size);
  } else if (size < 285) {
    first |= 29;
    size_bytes.push_back(static_cast<char>(size - 29));
  } else if (size < 65821) {
    first |= 30;
    const uint64_t v = size - 285;
    size_bytes += {static_cast<char>(v >> 8), static_cast<char>(v)};
  } else {
    first |= 31;
    const uint64_t v = size - 65821;
    size_bytes += {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  }
  out.push_back(static_cast<char>(first));
  if (type > 7) out.push_back(static_cast<char>(type - 7));
  return out + size_bytes;
}

inline std::string BE(uint64_t v, int n) {
  std::string out;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

inline int MinBytes(uint64_t v) {
  int n = 0;
  while (v != 0) {
    ++n;
    v >>= 8;
  }
  return n;
}

inline std::string Str(std::string_view s) { return Control(2, s.size()) + std::string(s); }
inline std::string Bytes(std::string_view s) { return Control(4, s.size()) + std::string(s); }
inline std::string Dbl(double d) { return Control(3, 8) + BE(std::bit_cast<uint64_t>(d), 8); }
inline std::string Flt(float f) { return Control(15, 4) + BE(std::bit_cast<uint32_t>(f), 4); }
inline std::string Uint(int type, uint64_t v) {
  const int n = MinBytes(v);
  return Control(type, n) + BE(v, n);
}
inline std::string U16(uint16_t v) { return Uint(5, v); }
inline std::string U32(uint32_t v) { return Uint(6, v); }
inline std::string U64(uint64_t v) { return Uint(9, v); }
inline std::string U128(uint64_t hi, uint64_t lo) {
  if (hi == 0) return Uint(10, lo);
  const int n = MinBytes(hi) + 8;
  return Control(10, n) + BE(hi, n - 8) + BE(lo, 8);
}
inline std::string I32(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  const int n = MinBytes(u);
  return Control(8, n) + BE(u, n);
}
inline std::string Bool(bool b) { return Control(14, b ? 1 : 0); }
inline std::string Null() { return Control(13, 0); }

// A pointer to a data-section offset, in the shortest form.
inline std::string Ptr(uint64_t p) {
  if (p < 2048) return {static_cast<char>(0x20 | (p >> 8)), static_cast<char>(p)};
  if (p < 526336) {
    const uint64_t v = p - 2048;
    return std::string(1, static_cast<char>(0x28 | (v >> 16))) + BE(v, 2);
  }
  if (p < 134744064) {
    const uint64_t v = p - 526336;
    return std::string(1, static_cast<char>(0x30 | (v >> 24))) + BE(v, 3);
  }
  return std::string(1, static_cast<char>(0x38)) + BE(p, 4);
}

// A map of text keys to encoded values, in the order given.
inline std::string Map(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = Control(7, entries.size());
  for (const auto& [k, v] : entries) out += Str(k) + v;
  return out;
}
// A map whose keys are given encoded too.
inline std::string MapRaw(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = Control(7, entries.size());
  for (const auto& [k, v] : entries) out += k + v;
  return out;
}
inline std::string Arr(const std::vector<std::string>& items) {
  std::string out = Control(11, items.size());
  for (const auto& v : items) out += v;
  return out;
}

}  // namespace enc

// Builds a search tree and writes the whole file.
class Writer {
 public:
  // ip_version 4 or 6; record_size 24, 28 or 32.
  Writer(int ip_version, int record_size) : ip_version_(ip_version), record_size_(record_size) {
    nodes_.push_back({kEmpty, kEmpty});
    meta_["binary_format_major_version"] = enc::U16(2);
    meta_["binary_format_minor_version"] = enc::U16(0);
    meta_["build_epoch"] = enc::U64(1700000000);
    meta_["database_type"] = enc::Str("Test-DB");
    meta_["description"] = enc::Map({{"en", enc::Str("test database")}});
    meta_["languages"] = enc::Arr({enc::Str("en")});
  }

  // Raw bytes at the very start of the data section, for records that
  // point into a known place; records follow it.
  std::string data_prefix;

  // Sets (or with nullopt removes) a metadata entry; node_count, record_size
  // and ip_version are filled in by Build unless set here.
  void Meta(const std::string& key, std::optional<std::string> encoded) {
    if (encoded) {
      meta_[key] = *encoded;
      removed_.erase(key);
    } else {
      meta_.erase(key);
      removed_[key] = true;
    }
  }

  // Inserts a network given as "1.2.3.0/24" or "2001:db8::/32" with its
  // encoded record. An IPv4 network in an IPv6 tree goes under ::/96.
  void Insert(std::string_view cidr, const std::string& record) {
    auto [bytes, bits] = ParseCidr(cidr);
    InsertBits(bytes, bits, Data(record));
  }
  // Inserts with a raw tree value for the leaf (node_count + 16 + offset
  // is a pointer to offset; anything may be written for broken files).
  void InsertRaw(std::string_view cidr, uint32_t raw_value) {
    auto [bytes, bits] = ParseCidr(cidr);
    InsertBits(bytes, bits, kRawBase - static_cast<int64_t>(raw_value));
  }

  // Points ::ffff:0:0/96, 2001::/32 and 2002::/16 at the IPv4 subtree.
  void AliasIPv4() {
    std::array<uint8_t, 16> zero{};
    const int64_t v4 = NodeAt(zero, 96);
    std::array<uint8_t, 16> mapped{};
    mapped[10] = mapped[11] = 0xFF;
    SetChild(mapped, 96, v4);
    std::array<uint8_t, 16> teredo{0x20, 0x01};
    SetChild(teredo, 32, v4);
    std::array<uint8_t, 16> sixtofour{0x20, 0x02};
    SetChild(sixtofour, 16, v4);
  }

  size_t node_count() const { return nodes_.size(); }

  // The offset of a record within the data section (after data_prefix).
  uint64_t OffsetOf(const std::string& record) {
    Layout();
    return data_offsets_.at(data_index_.at(record));
  }

  std::string Build() {
    Layout();
    const uint64_t n = nodes_.size();
    auto value = [&](int64_t c) -> uint64_t {
      if (c == kEmpty) return n;
      if (c >= 0) return static_cast<uint64_t>(c);
      if (c <= kRawBase) return static_cast<uint64_t>(kRawBase - c);
      return n + 16 + data_offsets_[static_cast<size_t>(-c - 2)];
    };
    std::string out;
    for (const auto& node : nodes_) {
      const uint64_t l = value(node[0]), r = value(node[1]);
      if (record_size_ < 32 && (l >> record_size_ || r >> record_size_)) {
        throw std::runtime_error("record value too large for the record size");
      }
      if (record_size_ == 24) {
        out += enc::BE(l, 3) + enc::BE(r, 3);
      } else if (record_size_ == 28) {
        out += enc::BE(l & 0xFFFFFF, 3);
        out.push_back(static_cast<char>(((l >> 24) << 4) | (r >> 24)));
        out += enc::BE(r & 0xFFFFFF, 3);
      } else {
        out += enc::BE(l, 4) + enc::BE(r, 4);
      }
    }
    out += std::string(16, '\0');
    out += data_prefix;
    for (const auto& d : data_) out += d;
    out += std::string("\xAB\xCD\xEFMaxMind.com", 14);
    std::map<std::string, std::string> meta = meta_;
    auto fill = [&](const std::string& k, std::string v) {
      if (!meta.count(k) && !removed_.count(k)) meta[k] = std::move(v);
    };
    fill("node_count", enc::U32(static_cast<uint32_t>(n)));
    fill("record_size", enc::U16(static_cast<uint16_t>(record_size_)));
    fill("ip_version", enc::U16(static_cast<uint16_t>(ip_version_)));
    std::vector<std::pair<std::string, std::string>> entries(meta.begin(), meta.end());
    out += enc::Map(entries);
    return out;
  }

  static std::pair<std::array<uint8_t, 16>, int> ParseCidr(std::string_view cidr) {
    const auto slash = cidr.find('/');
    std::string ip(cidr.substr(0, slash));
    int bits = std::stoi(std::string(cidr.substr(slash + 1)));
    std::array<uint8_t, 16> b{};
    if (ip.find(':') == std::string::npos) {
      if (inet_pton(AF_INET, ip.c_str(), b.data() + 12) != 1) throw std::runtime_error(ip);
      bits += 96;
    } else if (inet_pton(AF_INET6, ip.c_str(), b.data()) != 1) {
      throw std::runtime_error(ip);
    }
    return {b, bits};
  }

 private:
  static constexpr int64_t kEmpty = -1;
  // Leaf values below this are raw tree values: kRawBase - value.
  static constexpr int64_t kRawBase = -(int64_t{1} << 40);

  int64_t Data(const std::string& record) {
    auto [it, fresh] = data_index_.emplace(record, data_.size());
    if (fresh) {
      data_.push_back(record);
      laid_out_ = false;
    }
    return -2 - static_cast<int64_t>(it->second);
  }

  void Layout() {
    if (laid_out_) return;
    data_offsets_.clear();
    uint64_t off = data_prefix.size();
    for (const auto& d : data_) {
      data_offsets_.push_back(off);
      off += d.size();
    }
    laid_out_ = true;
  }

  static int Bit(const std::array<uint8_t, 16>& b, int i) { return (b[i >> 3] >> (7 - (i & 7))) & 1; }

  // The bit position where an address of this tree starts in a 16-byte form.
  int Start() const { return ip_version_ == 4 ? 96 : 0; }

  int64_t Descend(int64_t node, int bit) {
    int64_t c = nodes_[node][bit];
    if (c >= 0) return c;
    const int64_t fresh = static_cast<int64_t>(nodes_.size());
    // A record met on the way down is pushed into both halves.
    nodes_.push_back({c, c});
    nodes_[node][bit] = fresh;
    return fresh;
  }

  void InsertBits(const std::array<uint8_t, 16>& b, int bits, int64_t leaf) {
    int64_t node = 0;
    for (int i = Start(); i < bits - 1; ++i) node = Descend(node, Bit(b, i));
    nodes_[node][Bit(b, bits - 1)] = leaf;
  }

  int64_t NodeAt(const std::array<uint8_t, 16>& b, int bits) {
    int64_t node = 0;
    for (int i = 0; i < bits; ++i) node = Descend(node, Bit(b, i));
    return node;
  }

  void SetChild(const std::array<uint8_t, 16>& b, int bits, int64_t child) {
    int64_t node = 0;
    for (int i = 0; i < bits - 1; ++i) node = Descend(node, Bit(b, i));
    nodes_[node][Bit(b, bits - 1)] = child;
  }

  int ip_version_;
  int record_size_;
  std::vector<std::array<int64_t, 2>> nodes_;
  std::vector<std::string> data_;
  std::unordered_map<std::string, size_t> data_index_;
  std::vector<uint64_t> data_offsets_;
  bool laid_out_ = false;
  std::map<std::string, std::string> meta_;
  std::map<std::string, bool> removed_;
};

}  // namespace mw::agent::geoip::testwriter
