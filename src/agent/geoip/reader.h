// Reader of MaxMind-format geo database files: a search tree over address
// bits, a data section and a metadata map. A file is read whole into memory,
// checked, and then looked up and enumerated in place; a DB never changes
// after Parse, so any number of threads may use one DB without locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <functional>
#include <initializer_list>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "agent/geoip/value.h"
#include "base/error.h"
#include "net/addr.h"

namespace mw::agent::geoip {

class DB {
 public:
  DB(DB&&) = default;
  DB& operator=(DB&&) = default;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // The metadata's database_type ("" when absent or not a text).
  const std::string& Type() const { return type_; }
  // The metadata's build_epoch in Unix seconds (0 when absent).
  int64_t Built() const { return built_; }
  uint32_t node_count() const { return nodeCount_; }
  int record_size() const { return recordSize_; }
  // 4 or 6, or what the metadata says otherwise (0 when absent).
  int ip_version() const { return ipVersion_; }
  // The node at which IPv4 lookups start in an IPv6 tree (0 otherwise).
  uint32_t ipv4_start() const { return ipv4Start_; }

  // The record covering ip: null without error when the tree holds nothing
  // for it (or ip is IPv6 and the tree IPv4 only). An IPv4 address starts at
  // the tree's IPv4 subtree; ::ffff:a.b.c.d walks the IPv6 tree as written.
  Result<DataValue> Lookup(const net::Addr& ip) const;

  struct Network {
    DataValue value;
    // The leaf's prefix: ip masked to the bits walked (an IPv4 prefix for an
    // IPv4 address); the invalid prefix when value is null.
    net::Prefix prefix;
  };
  // Lookup, plus the covering prefix.
  Result<Network> LookupNetwork(const net::Addr& ip) const;

  // One value to take out of a record: the map keys leading to it, and
  // where to put it (left null when the record has no such value).
  struct Field {
    std::initializer_list<std::string_view> path;
    DataValue* out;
  };
  // Lookup that decodes only the given fields (at most 8) of the record:
  // the rest is checked exactly as Lookup checks it but not built, so the
  // answers and the errors are Lookup's. Returns the kind of the record
  // (kNull: none held); on error every field is left null.
  Result<DataValue::Kind> LookupFields(const net::Addr& ip,
                                       std::initializer_list<Field> fields) const;

  // The prefixes whose record satisfies match, in ascending address order,
  // at most max of them (none when max < 1). The IPv4 aliases of an IPv6
  // tree are skipped, so IPv4 space is reported once, as IPv4 prefixes.
  Result<std::vector<net::Prefix>> Prefixes(const std::function<bool(const DataValue&)>& match,
                                            int max) const;
  // Calls fn with every prefix that holds a record and its record, in the
  // same order as Prefixes; each distinct record is decoded once per walk.
  // A decoding error ends the walk and is returned.
  Status Walk(const std::function<void(const net::Prefix&, const DataValue&)>& fn) const;

 private:
  friend Result<DB> Parse(std::string file);
  struct Budget {
    uint64_t values = 0;
    uint64_t payload = 0;
  };
  struct Walker;
  DB() = default;

  uint32_t record(uint32_t node, int side) const;
  // Decodes the value at offset into out and moves offset past it.
  Status decodeAt(uint64_t& offset, int depth, Budget& budget, DataValue& out) const;
  struct Header {
    int type = 0;
    uint64_t size = 0;      // entries of a map or list, else payload bytes
    uint64_t consumed = 0;  // payload bytes a scalar takes
    uint64_t target = 0;    // a pointer's offset
  };
  Status header(uint64_t& offset, int depth, Budget& budget, Header& h) const;
  // A field of LookupFields still sought below the current value.
  struct Want {
    const std::string_view* key;  // the next key of the field's path
    const std::string_view* end;
    DataValue* out;
  };
  // One LookupFields scan. A first scan checks everything decodeAt checks
  // (and notes whether any map repeats a key); a shallow one, of a record
  // checked before, leaves the pointers of unwanted parts unfollowed.
  struct Scan {
    Budget budget;
    bool shallow = false;
    bool early = false;  // stop once `remaining` fields are found
    bool unique_keys = true;
    bool done = false;
    int remaining = 0;
  };
  // Skips one value; a text value's bytes are shown through text.
  Status skipAt(uint64_t& offset, int depth, Scan& scan, std::string_view* text) const;
  // decodeAt's checks without building the value, except for the wanted
  // fields below it, which are decoded into their outputs.
  Status selectAt(uint64_t& offset, int depth, Scan& scan, std::span<Want> wants,
                  DataValue::Kind* kind) const;
  // The record that a tree value above node_count points to.
  Result<DataValue> decode(uint32_t value) const;
  Result<uint64_t> dataOffset(uint32_t value) const;
  struct Leaf {
    uint32_t value;  // node_count: nothing held; above: a data pointer
    int bits;        // steps walked
  };
  Result<Leaf> find(const net::Addr& ip) const;
  net::Prefix prefixOf(const uint8_t path[16], int length) const;
  bool isV4Alias(const uint8_t path[16], int depth) const;

  std::string data_;  // the whole file
  uint32_t nodeCount_ = 0;
  int recordSize_ = 0;
  int ipVersion_ = 0;
  uint64_t treeSize_ = 0;
  uint64_t dataStart_ = 0;  // 0 while the metadata is read
  uint32_t ipv4Start_ = 0;
  std::string type_;
  int64_t built_ = 0;
  // Records LookupFields has checked whole (offset + 1, by hash of the
  // offset); stale or lost entries only cost a second check.
  static constexpr int kCheckedBits = 12;
  std::unique_ptr<std::atomic<uint64_t>[]> checked_;
};

// Checks and indexes a file held in memory. Errors name what is wrong
// ("not a MaxMind-DB file (no metadata marker)", "tree larger than the
// file", …); a file that fails yields no DB.
Result<DB> Parse(std::string file);

// Reads the whole file at path and parses it; a read error is returned as
// the system gave it.
Result<DB> Open(const std::string& path);

}  // namespace mw::agent::geoip
