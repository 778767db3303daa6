// MaxMind-format reader: metadata, search tree and data-section decoder.
// Every offset, length, pointer and node number read from the file is checked
// against the file before it is used, so a hostile file is refused, not read
// out of bounds.
#include "agent/geoip/reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "base/format.h"

namespace mw::agent::geoip {

namespace {

constexpr std::string_view kMarker("\xAB\xCD\xEFMaxMind.com", 14);
// The marker is searched for only in the last 128 KiB of the file (131072 bytes).
constexpr size_t kMarkerWindow = 131072;
// Maps, arrays and pointers each add one level, so a pointer that leads back to itself ends in an
// error after level 32 instead of recursing without end.
constexpr int kMaxDepth = 32;
// One decode may not build more than this. Pointers let a tiny file describe
// a value of exponential size (a list of pointers to a list of pointers …);
// no geo record comes near these figures.
constexpr uint64_t kMaxValues = 1 << 17;
// 64 MiB of string and byte payload for one decode, counted again each time a pointer leads to the
// same text.
constexpr uint64_t kMaxPayload = 64 << 20;

// The numbers are the format's own. Types 1 to 7 fit in the top three bits of the control byte;
// from 8 on they are written as 0 there and 7 less than the type in the next byte.
enum Type {
  kPointer = 1,
  kString = 2,
  kDouble = 3,
  kBytes = 4,
  kUint16 = 5,
  kUint32 = 6,
  kMap = 7,
  kInt32 = 8,
  kUint64 = 9,
  kUint128 = 10,
  kArray = 11,
  kCacheContainer = 12,
  kEndMarker = 13,
  kBool = 14,
  kFloat = 15,
};

// With n of 0 the result is 0, which is how a zero-length integer is read. Callers pass at most 8,
// since more bytes would shift the first ones out.
uint64_t BigEndian(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

Status Truncated() { return Fail("truncated"); }

}  // namespace

namespace {

// One child of a node in the layout of a record size; the caller checked
// that the node lies inside the tree.
template <int kRecordSize>
inline uint32_t Child(const uint8_t* tree, uint32_t node, uint64_t side) {
  // A node is two 3-byte records side by side. For node 2, side 1, the record starts at byte 2 * 6
  // + 3 = 15.
  if constexpr (kRecordSize == 24) {
    const uint8_t* b = tree + static_cast<size_t>(node) * 6 + side * 3;
    return (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | b[2];
  } else if constexpr (kRecordSize == 28) {
    // Seven bytes hold two 28-bit records that share the middle byte: its high half tops the left
    // record, its low half the right one. Bytes 01 02 03 A4 05 06 07 give 0xA010203 on the left
    // and 0x4050607 on the right.
    const uint8_t* b = tree + static_cast<size_t>(node) * 7;
    if (side == 0) {
      return (uint32_t{b[3] & 0xF0u} << 20) | (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) |
             b[2];
    }
    return (uint32_t{b[3] & 0x0Fu} << 24) | (uint32_t{b[4]} << 16) | (uint32_t{b[5]} << 8) | b[6];
  } else {
    const uint8_t* b = tree + static_cast<size_t>(node) * 8 + side * 4;
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  }
}

// Follows the bits of hi:lo from the most significant one, at most nbits of
// them, while the value is a node. Lookups spend most of their time here.
template <int kRecordSize>
uint32_t Descend(const uint8_t* tree, uint32_t node_count, uint32_t node, uint64_t hi,
                 uint64_t lo, int nbits, int& steps) {
  // A start value that is already outside the tree takes no step and comes back as it is. With
  // nbits of 64 or less the second loop does not run, so lo is not used.
  int i = 0;
  const int first = nbits < 64 ? nbits : 64;
  for (; i < first && node < node_count; ++i, hi <<= 1) {
    node = Child<kRecordSize>(tree, node, hi >> 63);
  }
  for (; i < nbits && node < node_count; ++i, lo <<= 1) {
    node = Child<kRecordSize>(tree, node, lo >> 63);
  }
  // The number of bits used is also the prefix length of the network that the record covers.
  steps = i;
  return node;
}

}  // namespace


uint32_t DB::record(uint32_t node, int side) const {
  // The caller guarantees node < nodeCount_, and Parse that the tree fits.
  const auto* tree = reinterpret_cast<const uint8_t*>(data_.data());
  // Parse accepts only record sizes 24, 28 and 32, so the default case is 32.
  switch (recordSize_) {
    case 24: return Child<24>(tree, node, static_cast<uint64_t>(side));
    case 28: return Child<28>(tree, node, static_cast<uint64_t>(side));
    default: return Child<32>(tree, node, static_cast<uint64_t>(side));
  }
}

// The control byte and what follows it up to the payload: for a pointer its
// target, otherwise the type and the payload size. Counts against the budget
// and the depth, as every decoded value does.
Status DB::header(uint64_t& offset, int depth, Budget& budget, Header& h) const {
  if (depth > kMaxDepth) return Fail("nested deeper than any database this reader accepts");
  // Pointers count as well, so a long chain of them uses up the budget just as real values do.
  if (++budget.values > kMaxValues) {
    return Fail("value expands beyond what this reader accepts");
  }
  const auto* p = reinterpret_cast<const uint8_t*>(data_.data());
  const uint64_t n = data_.size();
  if (offset >= n) return Truncated();
  const uint8_t ctrl = p[offset++];
  h.type = ctrl >> 5;

  if (h.type == kPointer) {
    // Bits 3 and 4 of the control byte give the pointer's length, 1 to 4 bytes. In the three
    // shorter forms the low three bits are the top of the value.
    const uint64_t need = ((ctrl >> 3) & 3) + 1;
    if (n - offset < need) return Truncated();
    const uint64_t high = ctrl & 7;
    const uint64_t raw = BigEndian(p + offset, need);
    uint64_t ptr = 0;
    // Each longer form starts where the shorter one ends: 2048 is the first value past 11 bits,
    // and 526336 is 2048 plus 2 to the 19th. Control byte 0x29 followed by 00 10 has need 2 and
    // high 1, so ptr is 65536 + 16 + 2048 = 67600.
    switch (need) {
      case 1: ptr = (high << 8) | raw; break;
      case 2: ptr = ((high << 16) | raw) + 2048; break;
      case 3: ptr = ((high << 24) | raw) + 526336; break;
      default: ptr = raw; break;
    }
    offset += need;
    // The target is not compared with the file size here; the header call that reads from it does
    // that. By now offset stands just past the pointer, which is where the enclosing map or array
    // continues.
    h.target = dataStart_ + ptr;
    return {};
  }

  // Extended type: a next byte of 4 gives 11, an array. A byte that leads to an unknown number is
  // refused by the last switch.
  if (h.type == 0) {
    if (offset >= n) return Truncated();
    h.type = 7 + p[offset++];
  }
  uint64_t size = ctrl & 0x1F;
  // Sizes up to 28 stand in the control byte itself. 29, 30 and 31 mean one, two or three more
  // bytes, each range starting where the previous one ends. With 30 and the bytes 01 00 the size
  // is 285 + 256 = 541.
  if (size >= 29) {
    const uint64_t k = size - 28;
    if (n - offset < k) return Truncated();
    const uint64_t extra = BigEndian(p + offset, k);
    offset += k;
    size = size == 29 ? 29 + extra : size == 30 ? 285 + extra : 65821 + extra;
  }
  h.size = size;
  const uint64_t left = n - offset;
  // A map entry takes at least two bytes and an array element at least one, so a count that could
  // not fit in the rest of the file is refused here. decodeAt relies on this when it reserves room
  // for size entries.
  switch (h.type) {
    case kMap:
      if (size > left / 2) return Fail("map larger than the file");
      return {};
    case kArray:
      if (size > left) return Fail("array larger than the file");
      return {};
    default:
      if (size > left) return Fail("value past the end");
      break;
  }
  switch (h.type) {
    // Only strings and bytes are charged to the payload budget, because they are the values whose
    // content is copied at its full length.
    case kString:
    case kBytes:
      budget.payload += size;
      if (budget.payload > kMaxPayload) return Fail("value expands beyond what this reader accepts");
      h.consumed = size;
      return {};
    case kDouble:
      if (left < 8) return Truncated();
      h.consumed = 8;
      return {};
    case kFloat:
      if (left < 4) return Truncated();
      h.consumed = 4;
      return {};
    case kUint16:
    case kUint32:
    case kUint64:
    case kUint128:
    case kInt32:
      h.consumed = size;
      return {};
    case kCacheContainer:
    case kEndMarker:
    case kBool:
      // A bool has no payload: its size field is the value.
      h.consumed = 0;
      return {};
    default:
      return Fail(Errorf("type %d is not one this reader knows", h.type));
  }
}

// Builds the value at offset and moves offset past it, recursing for containers. out is assigned
// only once the value is complete, so a container that fails halfway does not reach the caller.
Status DB::decodeAt(uint64_t& offset, int depth, Budget& budget, DataValue& out) const {
  Header h;
  if (auto st = header(offset, depth, budget, h); !st) return st;
  if (h.type == kPointer) {
    // The target is a separate variable so that the caller's offset stays just after the pointer
    // and does not follow it.
    uint64_t target = h.target;
    return decodeAt(target, depth + 1, budget, out);
  }
  const auto* p = reinterpret_cast<const uint8_t*>(data_.data());
  const int type = h.type;
  const uint64_t size = h.size;

  if (type == kMap) {
    DataValue::Map m;
    m.reserve(size);
    for (uint64_t i = 0; i < size; ++i) {
      DataValue key;
      if (auto st = decodeAt(offset, depth + 1, budget, key); !st) return st;
      MapEntry e;
      // A key that is not text leaves the entry's key empty; its value is still decoded, which
      // keeps offset in step.
      if (std::string* s = key.MutableText()) e.key = std::move(*s);
      if (auto st = decodeAt(offset, depth + 1, budget, e.value); !st) return st;
      m.push_back(std::move(e));
    }
    out = DataValue::FromMap(std::move(m));
    return {};
  }
  if (type == kArray) {
    DataValue::List l;
    l.reserve(size);
    for (uint64_t i = 0; i < size; ++i) {
      l.emplace_back();
      if (auto st = decodeAt(offset, depth + 1, budget, l.back()); !st) return st;
    }
    out = DataValue::FromList(std::move(l));
    return {};
  }

  // header has already checked that the consumed bytes lie inside the file, so the reads below
  // need no check of their own.
  const uint8_t* b = p + offset;
  offset += h.consumed;
  switch (type) {
    case kString:
      out = DataValue::Text(std::string(reinterpret_cast<const char*>(b), size));
      return {};
    case kBytes:
      out = DataValue::FromBytes(DataValue::Bytes(b, b + size));
      return {};
    case kDouble:
      out = DataValue::Double(std::bit_cast<double>(BigEndian(b, 8)));
      return {};
    case kFloat:
      out = DataValue::Float(std::bit_cast<float>(static_cast<uint32_t>(BigEndian(b, 4))));
      return {};
    case kInt32:
      // Fewer than four bytes are not sign-extended: a single byte FF is 255, while four bytes FF
      // are -1.
      out = DataValue::Int32(
          static_cast<int32_t>(static_cast<uint32_t>(BigEndian(b, std::min<uint64_t>(size, 4)))));
      return {};
    case kBool:
      out = DataValue::Bool(size != 0);
      return {};
    case kCacheContainer:
    case kEndMarker:
      out = DataValue();
      return {};
    default:  // the unsigned integers; header refused every other type
      out = DataValue::Uint(BigEndian(b, std::min<uint64_t>(size, 8)));
      return {};
  }
}

namespace {

// Notes the keys of one map, to tell whether any key occurs twice.
class KeyCheck {
 public:
  // When off, Add stores nothing and Unique answers true, so a shallow scan pays nothing for the
  // check. The keys are views into the file's data, not copies.
  explicit KeyCheck(bool on) : on_(on) {}
  void Add(std::string_view k) {
    if (on_) keys_.push_back(k);
  }
  bool Unique() {
    if (!on_ || keys_.size() < 2) return true;
    std::sort(keys_.begin(), keys_.end());
    return std::adjacent_find(keys_.begin(), keys_.end()) == keys_.end();
  }

 private:
  bool on_;
  std::vector<std::string_view> keys_;
};

}  // namespace

// Moves offset past one value without building it. When text is given and the value is a string,
// directly or through pointers, text becomes a view into data_; for other types it is left alone.
// A scan that is not shallow follows each pointer, and so checks all that the record refers to.
Status DB::skipAt(uint64_t& offset, int depth, Scan& scan, std::string_view* text) const {
  Header h;
  if (auto st = header(offset, depth, scan.budget, h); !st) return st;
  if (h.type == kPointer) {
    // header has already moved past the pointer, so nothing is left to do when neither the
    // target's text nor its check is wanted.
    if (scan.shallow && text == nullptr) return {};
    uint64_t target = h.target;
    return skipAt(target, depth + 1, scan, text);
  }
  if (h.type == kMap) {
    KeyCheck keys(!scan.shallow);
    for (uint64_t i = 0; i < h.size; ++i) {
      std::string_view key;
      if (auto st = skipAt(offset, depth + 1, scan, scan.shallow ? nullptr : &key); !st) return st;
      keys.Add(key);
      if (auto st = skipAt(offset, depth + 1, scan, nullptr); !st) return st;
    }
    // A repeated key is no error. It only clears the flag that would let later lookups of this
    // record stop early.
    if (!keys.Unique()) scan.unique_keys = false;
    return {};
  }
  if (h.type == kArray) {
    for (uint64_t i = 0; i < h.size; ++i) {
      if (auto st = skipAt(offset, depth + 1, scan, nullptr); !st) return st;
    }
    return {};
  }
  if (text != nullptr && h.type == kString) *text = std::string_view(data_.data() + offset, h.size);
  offset += h.consumed;
  return {};
}

// Walks a record once for several fields. Each want holds the rest of its key path and the place
// for its result, and entering a map uses up one key of the path. kind, when given, receives the
// type of the value itself after pointers are followed.
Status DB::selectAt(uint64_t& offset, int depth, Scan& scan, std::span<Want> wants,
                    DataValue::Kind* kind) const {
  // Nothing is wanted below this point, yet the value must still be passed over, and on a first
  // scan checked, to reach the next entry.
  if (wants.empty() && kind == nullptr) return skipAt(offset, depth, scan, nullptr);
  Header h;
  if (auto st = header(offset, depth, scan.budget, h); !st) return st;
  if (h.type == kPointer) {
    uint64_t target = h.target;
    return selectAt(target, depth + 1, scan, wants, kind);
  }
  if (kind != nullptr) {
    switch (h.type) {
      case kString: *kind = DataValue::Kind::kText; break;
      case kDouble: *kind = DataValue::Kind::kDouble; break;
      case kBytes: *kind = DataValue::Kind::kBytes; break;
      case kMap: *kind = DataValue::Kind::kMap; break;
      case kArray: *kind = DataValue::Kind::kList; break;
      case kInt32: *kind = DataValue::Kind::kInt32; break;
      case kBool: *kind = DataValue::Kind::kBool; break;
      case kFloat: *kind = DataValue::Kind::kFloat; break;
      case kCacheContainer:
      case kEndMarker: *kind = DataValue::Kind::kNull; break;
      default: *kind = DataValue::Kind::kUint; break;
    }
  }
  // A path consists of map keys, so it cannot continue into an array; the wants that led here keep
  // their null result.
  if (h.type == kArray) {
    for (uint64_t i = 0; i < h.size; ++i) {
      if (auto st = skipAt(offset, depth + 1, scan, nullptr); !st) return st;
    }
    return {};
  }
  if (h.type != kMap) {
    offset += h.consumed;
    return {};
  }
  // A map: each entry whose key leads to wanted fields is followed or,
  // for a field's last key, decoded; later duplicate keys win, as in decodeAt.
  KeyCheck keys(!scan.shallow);
  // LookupFields passes at most eight wants, so one key cannot match more of them than fit here.
  Want matched[8];
  for (uint64_t i = 0; i < h.size; ++i) {
    std::string_view key;
    if (auto st = skipAt(offset, depth + 1, scan, &key); !st) return st;
    keys.Add(key);
    size_t n = 0;
    DataValue* whole = nullptr;  // a field that ends at this key
    for (Want& w : wants) {
      if (*w.key != key || n == std::size(matched)) continue;
      if (w.key + 1 == w.end) {
        whole = w.out;
      } else {
        *w.out = DataValue();  // an earlier duplicate no longer counts
        matched[n++] = Want{w.key + 1, w.end, w.out};
      }
    }
    // When a field ends at this key the whole value is decoded once, and offset is then past it.
    // The other wants with this key are therefore served from the decoded value: a copy for the
    // same path, a search with Find for a longer one.
    if (whole != nullptr) {
      if (auto st = decodeAt(offset, depth + 1, scan.budget, *whole); !st) return st;
      for (Want& w : wants) {
        if (*w.key != key) continue;
        // A want counts as settled even when the longer path is not found inside the value, since
        // without repeated keys no later entry could supply it.
        --scan.remaining;
        if (w.key + 1 == w.end) {
          if (w.out != whole) *w.out = *whole;
          continue;
        }
        const DataValue* v = whole;
        for (const std::string_view* k = w.key + 1; v != nullptr && k != w.end; ++k) v = v->Find(*k);
        *w.out = v == nullptr ? DataValue() : *v;
      }
      // Stopping here is allowed only for records known to have no repeated keys, because
      // otherwise a later entry could still replace a result. A field that the record lacks keeps
      // remaining above zero, and the map is then read to its end.
      if (scan.early && scan.remaining <= 0) {
        scan.done = true;
        return {};
      }
      continue;
    }
    if (auto st = selectAt(offset, depth + 1, scan, std::span<Want>(matched, n), nullptr); !st) {
      return st;
    }
    // After an early stop offset stands somewhere inside the record, so each enclosing map must
    // return at once instead of reading on from it.
    if (scan.done) return {};
  }
  if (!keys.Unique()) scan.unique_keys = false;
  return {};
}

Result<uint64_t> DB::dataOffset(uint32_t value) const {
  // value > nodeCount_ here; the 16 bytes after the tree are the separator.
  const uint64_t rel = uint64_t{value} - nodeCount_;
  // With 1000 nodes, value 1016 is the first byte of the data section. Values 1001 to 1015 would
  // point into the separator and are refused.
  if (rel < 16) return Fail("data pointer outside the file");
  const uint64_t off = rel - 16 + dataStart_;
  if (off >= data_.size()) return Fail("data pointer outside the file");
  return off;
}

Result<DataValue> DB::decode(uint32_t value) const {
  auto off = dataOffset(value);
  if (!off) return std::unexpected(off.error());
  uint64_t at = *off;
  // The budget is fresh for each record, so the limits apply to one decode and not to the whole
  // file.
  Budget budget;
  DataValue v;
  if (auto st = decodeAt(at, 0, budget, v); !st) return std::unexpected(st.error());
  return v;
}

// Finds the tree's answer for an address and the number of bits that led to it. A value equal to
// nodeCount_ means there is no record; anything above it is a data pointer for dataOffset.
Result<DB::Leaf> DB::find(const net::Addr& ip) const {
  uint64_t hi = 0, lo = 0;
  int nbits = 0;
  uint32_t node = 0;
  if (ip.Is4()) {
    hi = ip.Lo() << 32;  // the IPv4 bits of the 4-in-6 form, first
    nbits = 32;
    // In an IPv6 tree the IPv4 addresses hang below 96 zero bits, and Parse has walked those once.
    // The step count therefore starts at the IPv4 part and fits the IPv4 address as a prefix
    // length.
    if (ipVersion_ == 6) node = ipv4Start_;
  } else if (ip.Is6()) {
    // An IPv4 tree cannot hold an IPv6 address, so the answer is "no record" and not an error.
    if (ipVersion_ == 4) return Leaf{nodeCount_, 0};
    hi = ip.Hi();
    lo = ip.Lo();
    nbits = 128;
  } else {
    return Leaf{nodeCount_, 0};
  }
  const auto* tree = reinterpret_cast<const uint8_t*>(data_.data());
  int steps = 0;
  switch (recordSize_) {
    case 24: node = Descend<24>(tree, nodeCount_, node, hi, lo, nbits, steps); break;
    case 28: node = Descend<28>(tree, nodeCount_, node, hi, lo, nbits, steps); break;
    default: node = Descend<32>(tree, nodeCount_, node, hi, lo, nbits, steps); break;
  }
  // All address bits were used and the value is still a node, which a sound tree does not allow.
  if (node < nodeCount_) return Fail("tree walk ended inside the tree");
  return Leaf{node, steps};
}

Result<DataValue> DB::Lookup(const net::Addr& ip) const {
  auto leaf = find(ip);
  if (!leaf) return std::unexpected(leaf.error());
  if (leaf->value == nodeCount_) return DataValue();
  return decode(leaf->value);
}

Result<DB::Network> DB::LookupNetwork(const net::Addr& ip) const {
  auto leaf = find(ip);
  if (!leaf) return std::unexpected(leaf.error());
  if (leaf->value == nodeCount_) return Network{};
  auto v = decode(leaf->value);
  if (!v) return std::unexpected(v.error());
  // bits is the depth of the record: 24 steps for an IPv4 address give a /24.
  auto prefix = ip.ToPrefix(leaf->bits);
  return Network{std::move(*v), prefix ? *prefix : net::Prefix()};
}

Result<DataValue::Kind> DB::LookupFields(const net::Addr& ip,
                                         std::initializer_list<Field> fields) const {
  // Up to eight fields are looked for. Those beyond, and those with an empty path, keep the null
  // value set at the start of the loop.
  Want wants[8];
  size_t n = 0;
  for (const Field& f : fields) {
    *f.out = DataValue();
    if (f.path.size() == 0 || n == std::size(wants)) continue;
    wants[n++] = Want{f.path.begin(), f.path.end(), f.out};
  }
  auto leaf = find(ip);
  if (!leaf) return std::unexpected(leaf.error());
  if (leaf->value == nodeCount_) return DataValue::Kind::kNull;
  auto off = dataOffset(leaf->value);
  if (!off) return std::unexpected(off.error());
  uint64_t at = *off;
  DataValue::Kind kind = DataValue::Kind::kNull;
  // A record once checked whole needs no second check: its unwanted parts
  // are then skipped without following their pointers and, when no map of
  // it repeats a key, the scan ends once every field is found.
  std::atomic<uint64_t>& slot = checked_[(at * 0x9E3779B97F4A7C15ull) >> (64 - kCheckedBits)];
  // The slot is one word: the record's offset plus one, shifted left, with the lowest bit saying
  // that no key repeats. Offset 100 without repeats is stored as 101 * 2 + 1 = 203, and zero means
  // an empty slot. Relaxed order is enough because the word carries all there is to know.
  const uint64_t seen = slot.load(std::memory_order_relaxed);
  Scan scan;
  // The whole offset is compared, so two records that share a slot only push each other out and
  // get the full check again; neither is taken for the other.
  scan.shallow = seen >> 1 == at + 1;
  scan.early = scan.shallow && (seen & 1) != 0;
  scan.remaining = static_cast<int>(n);
  auto st = selectAt(at, 0, scan, std::span<Want>(wants, n), &kind);
  if (!st) {
    // Some fields may have been filled before the error, so they are cleared again and the caller
    // sees either a full answer or none.
    for (const Field& f : fields) *f.out = DataValue();
    return std::unexpected(st.error());
  }
  // Only a full scan that succeeded is recorded. The offset comes from off, since at has moved on
  // during the scan.
  if (!scan.shallow) {
    slot.store(((*off + 1) << 1) | (scan.unique_keys ? 1 : 0), std::memory_order_relaxed);
  }
  return kind;
}

net::Prefix DB::prefixOf(const uint8_t path[16], int length) const {
  if (ipVersion_ == 4) {
    return net::Prefix(net::Addr::From4({path[0], path[1], path[2], path[3]}), length);
  }
  // Twelve zero bytes in front mark the IPv4 part of an IPv6 tree. A length of 120 there is
  // reported as an IPv4 /24.
  if (length >= 96 && std::all_of(path, path + 12, [](uint8_t b) { return b == 0; })) {
    return net::Prefix(net::Addr::From4({path[12], path[13], path[14], path[15]}), length - 96);
  }
  std::array<uint8_t, 16> a;
  std::copy(path, path + 16, a.begin());
  return net::Prefix(net::Addr::From16(a), length);
}

// These ranges lead to the IPv4 addresses a second time. Without the skip a walk would report the
// same networks again under IPv6 prefixes. Each range is recognised only at its exact depth, when
// the path holds just its leading bits.
bool DB::isV4Alias(const uint8_t path[16], int depth) const {
  switch (depth) {
    case 16:  // 2002::/16
      return path[0] == 0x20 && path[1] == 0x02;
    case 32:  // 2001:0::/32
      return path[0] == 0x20 && path[1] == 0x01 && path[2] == 0 && path[3] == 0;
    case 96:  // ::ffff:0:0/96
      return std::all_of(path, path + 10, [](uint8_t b) { return b == 0; }) && path[10] == 0xFF &&
             path[11] == 0xFF;
    default:
      return false;
  }
}

// One enumeration: the path so far, the per-walk record cache, and a bound
// on the nodes entered. A tree reaches each node once (the skipped IPv4
// aliases aside); a file whose nodes point back at each other could
// otherwise make the walk take exponential time within the 128 levels.
struct DB::Walker {
  // Prefixes and Walk fill this struct by position, so the order of the members must match their
  // initialisers.
  const DB& db;
  uint8_t path[16] = {};
  uint64_t entered = 0;
  uint64_t max_entered;
  int max_depth;
  // Returns false to stop the walk without error.
  std::function<Result<bool>(uint32_t value, int length)> on_record;

  // Visits the node's two children, with depth as the number of bits already in path. On return
  // path is as it was on entry, which lets one array serve the whole recursion.
  Result<bool> Enter(uint32_t node, int depth) {
    if (db.ipVersion_ == 6 && db.isV4Alias(path, depth)) return true;
    if (++entered > max_entered) return Fail("tree walk longer than the tree");
    // At full depth no address bit is left to choose a child, so the walk goes no further down and
    // carries on elsewhere.
    if (depth >= max_depth) return true;
    for (int side = 0; side < 2; ++side) {
      // Depth 10 is the third bit of byte 1, mask 0x20.
      const uint8_t mask = static_cast<uint8_t>(0x80 >> (depth & 7));
      if (side == 1) path[depth >> 3] |= mask;
      const uint32_t child = db.record(node, side);
      Result<bool> go = true;
      // A child equal to nodeCount_ is an empty branch: neither case applies and go stays true.
      if (child < db.nodeCount_) {
        go = Enter(child, depth + 1);
      } else if (child > db.nodeCount_) {
        go = on_record(child, depth + 1);
      }
      if (side == 1) path[depth >> 3] &= static_cast<uint8_t>(~mask);
      // An error and a request to stop both pass up unchanged through all levels; Run then reports
      // only the error.
      if (!go || !*go) return go;
    }
    return true;
  }

  Status Run() {
    if (db.nodeCount_ == 0) return {};
    auto r = Enter(0, 0);
    if (!r) return std::unexpected(r.error());
    return {};
  }
};

Result<std::vector<net::Prefix>> DB::Prefixes(const std::function<bool(const DataValue&)>& match,
                                              int max) const {
  std::vector<net::Prefix> out;
  if (max < 1) return out;
  // Many networks share a record, so match runs once for each distinct record value and its answer
  // is reused.
  std::unordered_map<uint32_t, bool> cache;
  Walker w{*this, {}, 0, uint64_t{nodeCount_} * 2 + 2, ipVersion_ == 4 ? 32 : 128, nullptr};
  // Set after w exists because the callback reads w.path, which holds the bits of the network
  // being reported.
  w.on_record = [&](uint32_t value, int length) -> Result<bool> {
    auto it = cache.find(value);
    if (it == cache.end()) {
      auto v = decode(value);
      if (!v) return std::unexpected(v.error());
      it = cache.emplace(value, match(*v)).first;
    }
    if (it->second) out.push_back(prefixOf(w.path, length));
    // Returning false ends the walk as soon as max prefixes are in.
    return static_cast<int>(out.size()) < max;
  };
  if (auto st = w.Run(); !st) return std::unexpected(st.error());
  return out;
}

Status DB::Walk(const std::function<void(const net::Prefix&, const DataValue&)>& fn) const {
  // Holds each distinct record decoded until the walk ends, so memory grows with the number of
  // different records and not with the number of networks.
  std::unordered_map<uint32_t, DataValue> cache;
  Walker w{*this, {}, 0, uint64_t{nodeCount_} * 2 + 2, ipVersion_ == 4 ? 32 : 128, nullptr};
  w.on_record = [&](uint32_t value, int length) -> Result<bool> {
    auto it = cache.find(value);
    if (it == cache.end()) {
      auto v = decode(value);
      if (!v) return std::unexpected(v.error());
      it = cache.emplace(value, std::move(*v)).first;
    }
    fn(prefixOf(w.path, length), it->second);
    return true;
  };
  return w.Run();
}

Result<DB> Parse(std::string file) {
  DB db;
  db.data_ = std::move(file);
  const std::string_view all(db.data_);
  // The last marker in the window is the one that counts, since the same bytes could also occur in
  // the data before it.
  const size_t from = all.size() > kMarkerWindow ? all.size() - kMarkerWindow : 0;
  const size_t at = all.substr(from).rfind(kMarker);
  if (at == std::string_view::npos) return Fail("not a MaxMind-DB file (no metadata marker)");

  // While the metadata is read, pointers count from the start of the file.
  uint64_t offset = from + at + kMarker.size();
  DB::Budget budget;
  DataValue meta;
  if (auto st = db.decodeAt(offset, 0, budget, meta); !st) {
    return Fail(Errorf("metadata: %w", st.error()));
  }
  if (meta.AsMap() == nullptr) return Fail("metadata is not a map");

  const DataValue none;
  auto get = [&](std::string_view key) -> const DataValue& {
    const DataValue* v = meta.Find(key);
    return v == nullptr ? none : *v;
  };
  const uint64_t node_count = asUint(get("node_count"));
  const uint64_t record_size = asUint(get("record_size"));
  const uint64_t ip_version = asUint(get("ip_version"));
  if (const std::string* s = get("database_type").AsText()) db.type_ = *s;
  const DataValue& epoch = get("build_epoch");
  // The build time is accepted as an unsigned or a signed 32-bit value; with another type built_
  // keeps its initial value.
  if (const uint64_t* u = epoch.AsUint64()) {
    db.built_ = static_cast<int64_t>(*u);
  } else if (const int32_t* i = epoch.AsInt32()) {
    db.built_ = *i;
  }

  if (record_size != 24 && record_size != 28 && record_size != 32) {
    return Fail(Errorf("record size %d is not one this reader knows", record_size));
  }
  // In 64 bits a huge node count cannot wrap around; a count past 32 bits
  // could not be addressed by any record anyway.
  const uint64_t tree_size = record_size * node_count * 2 / 8;
  // 1000 nodes of 28-bit records take 7000 bytes. The size comparison comes before the subtraction
  // so that it cannot wrap, and the last test leaves room for the 16 separator bytes. record
  // relies on these checks and makes none itself.
  if (node_count > std::numeric_limits<uint32_t>::max() || db.data_.size() < tree_size ||
      db.data_.size() - tree_size < 16) {
    return Fail("tree larger than the file");
  }
  db.nodeCount_ = static_cast<uint32_t>(node_count);
  db.recordSize_ = static_cast<int>(record_size);
  // Very large values become -1, which keeps the cast to int in range.
  db.ipVersion_ = ip_version > 1000 ? -1 : static_cast<int>(ip_version);
  db.treeSize_ = tree_size;
  // make_unique sets the slots to zero, which LookupFields reads as "nothing checked yet".
  db.checked_ = std::make_unique<std::atomic<uint64_t>[]>(size_t{1} << DB::kCheckedBits);
  // Set only after the metadata is decoded, because header adds it to each pointer target.
  db.dataStart_ = tree_size + 16;

  if (db.ipVersion_ == 6) {
    uint32_t node = 0;
    // Follows 96 zero bits, the way to the IPv4 addresses. If the path leaves the tree sooner, the
    // value reached stands for all of IPv4, and find returns it without a step.
    for (int i = 0; i < 96 && node < db.nodeCount_; ++i) node = db.record(node, 0);
    db.ipv4Start_ = node;
  }
  return db;
}

Result<DB> Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open %s: %s", path, std::strerror(errno)));
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    // The room is reserved before the advice so that the advice covers the buffer the reads will
    // fill, ahead of its first use.
    data.reserve(static_cast<size_t>(st.st_size));
    // Lookups hop through the tree at random: on a large file, huge pages
    // spare most of the TLB misses. Advice only; it may be refused.
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    // The range is rounded inwards to whole 2 MiB pages. A buffer from 3 to 13 MiB gives 4 to 12
    // MiB, and one without a whole page inside gets no advice.
    const auto begin = reinterpret_cast<uintptr_t>(data.data());
    const uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t to = (begin + static_cast<uintptr_t>(st.st_size)) & ~(kHuge - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }
  char buf[1 << 16];
  // The size from fstat is only a hint for the buffer; reading goes on until read returns 0, so a
  // file that has grown or shrunk since is still read to its end.
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int err = errno;
      ::close(fd);
      return Fail(Errorf("read %s: %s", path, std::strerror(err)));
    }
    if (r == 0) break;
    data.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  // Moving the string passes on a large buffer without copying it, so the pages advised above are
  // the ones that lookups read.
  return Parse(std::move(data));
}

}  // namespace mw::agent::geoip
