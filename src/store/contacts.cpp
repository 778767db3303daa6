// The abuse desks of networks and address blocks, their bounces and
// switches, the operator's per-network settings, and the two reads over
// sanctions that the contact pages need.
#include "base/format.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::store {
namespace {

// Reads and writes the contact rows kept per AS and per address block, along with per-AS settings
// and two lookups over sanctions. Plain reads go through reader() and the Scan helpers, which turn
// rows into structs; single-statement writes go through db_, and the contact switches run in a
// write transaction. A block is identified by the text BlockKey makes from its two ends, so
// lookups and writes must build it the same way. Looking up a desk, recording a bounce and
// switching desks touch different columns of one row, and only a switch clears the bounce and
// extends the tried list.
constexpr std::string_view kNetworkColumns =
    "asn, email, source, sample, checked_at, error, bounced_at, bounce, tried";
// ScanBlock reads these by position, so a column added or moved here must be added or moved there
// too.
constexpr std::string_view kBlockColumns =
    "block, lo, hi, net, asn, email, source, sample, checked_at, error, bounced_at, bounce, "
    "tried";
constexpr std::string_view kSettingColumns =
    "asn, reporting, format, contact, note, updated_at, updated_by";

// A bounce counts for kBounceSeconds and ends exactly at that age: the difference must be smaller,
// not equal. A bounce dated after now gives a negative difference and so counts as well.
bool BouncingAt(const timeutil::Time& bounced, const timeutil::Time& now) {
  return !bounced.IsZero() && now.Unix() - bounced.Unix() < kBounceSeconds;
}

// The column holds 0 for "no bounce". It has to become the zero Time, since BouncingAt tests
// IsZero and would otherwise see a bounce in 1970.
timeutil::Time BounceTime(int64_t s) { return s == 0 ? timeutil::Time() : timeutil::Time::Unix(s); }

// The inverse of splitList as long as no entry holds a comma or outer spaces; an entry with a
// comma would come back as two.
std::string JoinList(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

// The targets of Scan follow the order of kNetworkColumns. Times and the tried list go through
// plain locals first, because the row keeps them as seconds and as comma-separated text.
NetworkContact ScanNetwork(const sql::Rows& r) {
  NetworkContact c;
  int64_t checked = 0, bounced = 0;
  std::string tried;
  r.Scan(c.ASN, c.Email, c.Source, c.Sample, checked, c.Error, bounced, c.Bounce, tried);
  c.CheckedAt = timeutil::Time::Unix(checked);
  c.BouncedAt = BounceTime(bounced);
  c.Tried = splitList(tried);
  return c;
}

BlockContact ScanBlock(const sql::Rows& r) {
  BlockContact c;
  int64_t checked = 0, bounced = 0;
  std::string tried;
  sql::Bytes lo, hi;
  r.Scan(c.Block, lo, hi, c.Net, c.ASN, c.Email, c.Source, c.Sample, checked, c.Error, bounced,
         c.Bounce, tried);
  // The blob length decides the family of the address: BlockKey writes 4 bytes for IPv4 and 16 for
  // IPv6.
  c.Lo =
      net::Addr::FromBytes(std::string_view(reinterpret_cast<const char*>(lo.data()), lo.size()));
  c.Hi =
      net::Addr::FromBytes(std::string_view(reinterpret_cast<const char*>(hi.data()), hi.size()));
  c.CheckedAt = timeutil::Time::Unix(checked);
  c.BouncedAt = BounceTime(bounced);
  c.Tried = splitList(tried);
  return c;
}

// Takes the query result as it is, failed or not, so callers can pass Query straight in. A failure
// while stepping through the rows drops those already read: the caller gets the whole list or an
// error.
template <class T, class F>
Result<std::vector<T>> ScanAll(Result<sql::Rows> rows, F scan) {
  if (!rows) return Fail(std::move(rows.error()));
  std::vector<T> out;
  if (auto s = rows->Each([&](sql::Rows& r) { out.push_back(scan(r)); }); !s) {
    return Fail(std::move(s.error()));
  }
  return out;
}

// No row is a success holding an empty optional, so callers have to check both the Result and the
// optional. With more than one row the first wins, which makes the query's ORDER BY matter.
template <class T, class F>
Result<std::optional<T>> ScanOne(Result<sql::Rows> rows, F scan) {
  auto list = ScanAll<T>(std::move(rows), scan);
  if (!list) return Fail(std::move(list.error()));
  if (list->empty()) return std::optional<T>();
  return std::optional<T>(std::move(list->front()));
}

// Only a view of the bytes: the string must outlive the statement it is bound to. The callers keep
// their BlockKeyParts in a local for that reason.
sql::BlobView Blob(const std::string& b) { return {b.data(), b.size()}; }

// The tried list after giving up on old: old appended in lower case unless
// it is empty or already there (ignoring case).
std::string TriedAfter(std::vector<std::string> tried, std::string_view old) {
  std::string o = deskAddress(old);
  if (!o.empty()) {
    bool have = false;
    for (const auto& t : tried) have = have || text::ToLower(t) == o;
    if (!have) tried.push_back(o);
  }
  return JoinList(tried);
}

// Drops what Exec reports about the write and keeps only the error. An UPDATE or DELETE that
// matched no row is therefore a success here.
Status Done(Result<sql::Written> w) {
  if (!w) return Fail(std::move(w.error()));
  return {};
}

}  // namespace

bool NetworkContact::Bouncing(const timeutil::Time& now) const {
  return BouncingAt(BouncedAt, now);
}
bool BlockContact::Bouncing(const timeutil::Time& now) const { return BouncingAt(BouncedAt, now); }

std::string BlockContact::Prefix() const {
  if (!Lo.IsValid() || !Hi.IsValid()) return Block;
  for (int bits = 0; bits <= Lo.BitLen(); ++bits) {
    net::Prefix p(Lo, bits);
    if (p.Masked().addr() == Lo && lastOf(p) == Hi) return p.String();
  }
  return Lo.String() + " - " + Hi.String();
}

net::Addr lastOf(const net::Prefix& p) {
  std::string b = p.addr().AsBytes();
  int bits = p.Bits();
  for (int i = 0; i < static_cast<int>(b.size()) * 8; ++i) {
    if (i >= bits) b[i / 8] = static_cast<char>(static_cast<uint8_t>(b[i / 8]) | (0x80 >> (i % 8)));
  }
  return net::Addr::FromBytes(b);
}

std::pair<net::Addr, net::Addr> CellOf(const net::Addr& addr) {
  if (!addr.IsValid()) return {};
  net::Addr a = addr.Unmap();
  auto p = a.ToPrefix(a.Is4() ? 24 : 48);
  if (!p) return {};
  return {p->addr(), lastOf(*p)};
}

// Both ends must be of one family, since lo alone decides how hi is read. The bytes run from the
// most significant down, so comparing two blobs of one family byte by byte orders them as
// addresses; the range query in ManualBlockContactOf rests on that.
BlockKeyParts BlockKey(const net::Addr& lo, const net::Addr& hi) {
  net::Addr l = lo.Unmap(), h = hi.Unmap();
  BlockKeyParts out;
  out.key = l.String() + "-" + h.String();
  out.family = l.Is4() ? 4 : 6;
  if (l.Is4()) {
    auto a = l.As4(), b = h.As4();
    out.lo.assign(a.begin(), a.end());
    out.hi.assign(b.begin(), b.end());
  } else {
    auto a = l.As16(), b = h.As16();
    out.lo.assign(a.begin(), a.end());
    out.hi.assign(b.begin(), b.end());
  }
  return out;
}

// Desk addresses are compared in lower case everywhere: they are stored so.
std::string deskAddress(std::string_view email) { return text::ToLower(text::TrimSpace(email)); }

// Trims each item and drops empty ones, so " a@x , ,b@y ," gives a@x and b@y. A trailing comma
// moves start to at most the size, where substr is still valid and yields an empty item.
std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) comma = s.size();
    std::string_view item = text::TrimSpace(s.substr(start, comma - start));
    if (!item.empty()) out.emplace_back(item);
    start = comma + 1;
  }
  return out;
}

// Matches the exact key of the address's cell only. A hand-set range is found here just when it
// has the same ends as the cell; wider or narrower ones need ManualBlockContactOf.
Result<std::optional<BlockContact>> Store::BlockContactOf(const net::Addr& addr) {
  if (!addr.IsValid()) return std::optional<BlockContact>();
  auto [lo, hi] = CellOf(addr);
  BlockKeyParts k = BlockKey(lo, hi);
  return ScanOne<BlockContact>(
      reader().Query(Sprintf("SELECT %s FROM block_contacts WHERE block = ?", kBlockColumns),
                     {k.key}),
      ScanBlock);
}

Result<std::optional<BlockContact>> Store::ManualBlockContactOf(const net::Addr& addr) {
  if (!addr.IsValid()) return std::optional<BlockContact>();
  net::Addr a = addr.Unmap();
  BlockKeyParts k = BlockKey(a, a);
  return ScanOne<BlockContact>(
      reader().Query(Sprintf("SELECT %s FROM block_contacts WHERE source = 'manual' AND "
                             "family = ? AND lo <= ? AND hi >= ? ORDER BY lo DESC, hi LIMIT 1",
                             kBlockColumns),
                     {k.family, Blob(k.lo), Blob(k.lo)}),
      ScanBlock);
}

// The key comes from Lo and Hi; c.Block is not read. On an existing row the bounce and the tried
// list stay as they are, so a fresh lookup of the same block does not wipe its history. The bounce
// fields and Tried of c are ignored too.
Status Store::SetBlockContact(const BlockContact& c) {
  BlockKeyParts k = BlockKey(c.Lo, c.Hi);
  return Done(db_->Exec(
      "INSERT INTO block_contacts (block, family, lo, hi, asn, email, source, sample, checked_at, "
      "error, net) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (block) DO UPDATE SET "
      "asn = excluded.asn, email = excluded.email, source = excluded.source, "
      "sample = excluded.sample, checked_at = excluded.checked_at, error = excluded.error, "
      "net = excluded.net",
      {k.key, k.family, Blob(k.lo), Blob(k.hi), c.ASN, deskAddress(c.Email), c.Source, c.Sample,
       c.CheckedAt.Unix(), c.Error, c.Net}));
}

// Stores a hand-set desk for a range, or removes it when the email is blank. A range equal to a
// cell shares that cell's row and replaces the desk found for it; removing it later deletes the
// row and does not bring the earlier desk back.
Status Store::SetManualBlockContact(uint32_t asn, const net::Prefix& prefix, std::string_view email,
                                    const timeutil::Time& now) {
  net::Prefix masked = prefix.Masked();
  if (!masked.IsValid()) return Fail("block: invalid prefix");
  net::Addr lo = masked.addr().Unmap();
  int bits = masked.Bits();
  if (masked.addr().Is4In6()) bits = std::max(0, bits - 96);
  net::Addr hi = lastOf(net::Prefix(lo, bits));
  if (!deskAddress(email).empty()) {
    BlockContact c;
    c.Lo = lo;
    c.Hi = hi;
    c.Net = masked.String();
    c.ASN = asn;
    c.Email = std::string(email);
    c.Source = "manual";
    c.CheckedAt = now;
    return SetBlockContact(c);
  }
  // The source test limits the delete to hand-set rows, so a blank email leaves a looked-up desk
  // in the same cell alone.
  BlockKeyParts k = BlockKey(lo, hi);
  return Done(
      db_->Exec("DELETE FROM block_contacts WHERE block = ? AND source = 'manual'", {k.key}));
}

// Only updates: for a block without a row nothing is stored and the result is still a success.
// SetNetworkBounce differs and makes the row.
Status Store::SetBlockBounce(std::string_view block, std::string_view reason,
                             const timeutil::Time& at) {
  return Done(db_->Exec("UPDATE block_contacts SET bounced_at = ?, bounce = ? WHERE block = ?",
                        {at.Unix(), reason, block}));
}

Status Store::SwitchBlockContact(std::string_view block, std::string_view old_email,
                                 std::string_view new_email, std::string_view source,
                                 const timeutil::Time& now) {
  // One transaction: two switches at once must not lose a tried address.
  auto tx = beginWrite();
  if (!tx) return Fail(std::move(tx.error()));
  std::string tried;
  // An unknown block ends here with kNoRows. A switch needs an existing row, as the key text alone
  // does not supply the range columns.
  if (auto s = tx->QueryRow("SELECT tried FROM block_contacts WHERE block = ?", {block}, tried);
      !s) {
    return s;
  }
  std::string list = TriedAfter(splitList(tried), old_email);
  // The new desk starts without the old one's bounce and error; the sample stays.
  if (auto s = Done(tx->Exec("UPDATE block_contacts SET email = ?, source = ?, checked_at = ?, "
                             "bounced_at = 0, bounce = '', error = '', tried = ? WHERE block = ?",
                             {deskAddress(new_email), source, now.Unix(), list, block}));
      !s) {
    return s;
  }
  return tx->Commit();
}

Result<std::vector<BlockContact>> Store::BlockContacts(uint32_t asn) {
  return ScanAll<BlockContact>(
      reader().Query(
          Sprintf("SELECT %s FROM block_contacts WHERE asn = ? ORDER BY family, lo", kBlockColumns),
          {asn}),
      ScanBlock);
}

// Switches the blocks of an AS that use old_email, or all of them when it is blank, hand-set ones
// included. Each block has its own transaction, so a failure leaves the earlier switches in place
// and the loop goes on; Switched counts the successes and Err holds the first failure.
SwitchResult Store::SwitchNetworkDesks(uint32_t asn, std::string_view old_email,
                                       std::string_view new_email, std::string_view source,
                                       const timeutil::Time& now) {
  SwitchResult out;
  auto blocks = BlockContacts(asn);
  if (!blocks) {
    out.Err = Fail(std::move(blocks.error()));
    return out;
  }
  std::string old = deskAddress(old_email);
  for (const BlockContact& b : *blocks) {
    if (!old.empty() && text::ToLower(b.Email) != old) continue;
    // Passes the block's own address as the old one, so with a blank filter each block still
    // remembers the desk it really had.
    auto s = SwitchBlockContact(b.Block, b.Email, new_email, source, now);
    if (s) {
      ++out.Switched;
    } else if (out.Err) {
      out.Err = std::move(s);
    }
  }
  return out;
}

// Looks for the newest bounce of an address across blocks and networks. Judging that one is
// enough: if it is too old, the others are too. At and Reason are filled even when Bouncing is
// false; a blank address or one without a bounce gives an empty DeskBounce.
Result<DeskBounce> Store::DeskBouncing(std::string_view email, const timeutil::Time& now) {
  std::string desk = deskAddress(email);
  if (desk.empty()) return DeskBounce{};
  auto rows = reader().Query(
      "SELECT bounced_at, bounce FROM (SELECT bounced_at, bounce FROM block_contacts "
      "WHERE email = ? AND bounced_at > 0 UNION ALL SELECT bounced_at, bounce FROM "
      "network_contacts WHERE lower(email) = ? AND bounced_at > 0) ORDER BY bounced_at DESC "
      "LIMIT 1",
      {desk, desk});
  if (!rows) return Fail(std::move(rows.error()));
  auto more = rows->Next();
  if (!more) return Fail(std::move(more.error()));
  if (!*more) return DeskBounce{};
  DeskBounce out;
  out.At = timeutil::Time::Unix(rows->Int(0));
  out.Reason = rows->Text(1);
  out.Bouncing = BouncingAt(out.At, now);
  return out;
}

// Inside a member of Store the plain name means this method, hence store::NetworkContact for the
// type in the body; NetworkSetting below needs the same.
Result<std::optional<NetworkContact>> Store::NetworkContact(uint32_t asn) {
  return ScanOne<store::NetworkContact>(
      reader().Query(Sprintf("SELECT %s FROM network_contacts WHERE asn = ?", kNetworkColumns),
                     {asn}),
      ScanNetwork);
}

Result<std::vector<NetworkContact>> Store::NetworkContacts() {
  return ScanAll<store::NetworkContact>(
      reader().Query(Sprintf("SELECT %s FROM network_contacts", kNetworkColumns)), ScanNetwork);
}

// Leaves bounced_at, bounce and tried of an existing row alone, as SetBlockContact does.
Status Store::SetNetworkContact(const store::NetworkContact& c) {
  return Done(db_->Exec(
      "INSERT INTO network_contacts (asn, email, source, sample, checked_at, error) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (asn) DO UPDATE SET email = excluded.email, "
      "source = excluded.source, sample = excluded.sample, checked_at = excluded.checked_at, "
      "error = excluded.error",
      {c.ASN, deskAddress(c.Email), c.Source, c.Sample, c.CheckedAt.Unix(), c.Error}));
}

Status Store::SwitchNetworkContact(uint32_t asn, std::string_view old_email,
                                   std::string_view new_email, std::string_view source,
                                   const timeutil::Time& now) {
  auto tx = beginWrite();
  if (!tx) return Fail(std::move(tx.error()));
  std::string tried;
  // No row yet is fine here, unlike for a block: tried stays empty and the insert below makes the
  // row. Other errors end the switch.
  if (auto s = tx->QueryRow("SELECT tried FROM network_contacts WHERE asn = ?", {asn}, tried);
      !s && !s.error().Is(sql::kNoRows)) {
    return s;
  }
  std::string list = TriedAfter(splitList(tried), old_email);
  if (auto s = Done(tx->Exec(
          "INSERT INTO network_contacts (asn, email, source, sample, checked_at, error, "
          "bounced_at, bounce, tried) VALUES (?, ?, ?, '', ?, '', 0, '', ?) "
          "ON CONFLICT (asn) DO UPDATE SET email = excluded.email, source = excluded.source, "
          "checked_at = excluded.checked_at, error = '', bounced_at = 0, bounce = '', "
          "tried = excluded.tried",
          {asn, deskAddress(new_email), source, now.Unix(), list}));
      !s) {
    return s;
  }
  return tx->Commit();
}

// The email is used only when the AS has no row yet; an existing row keeps its address and just
// gets the bounce.
Status Store::SetNetworkBounce(uint32_t asn, std::string_view email, std::string_view reason,
                               const timeutil::Time& at) {
  return Done(
      db_->Exec("INSERT INTO network_contacts (asn, email, source, checked_at, bounced_at, bounce) "
                "VALUES (?, ?, '', ?, ?, ?) ON CONFLICT (asn) DO UPDATE SET "
                "bounced_at = excluded.bounced_at, bounce = excluded.bounce",
                {asn, deskAddress(email), at.Unix(), at.Unix(), reason}));
}

// The clause becomes part of the SQL text itself, so it must be fixed text with values passed
// through args.
Result<std::vector<NetworkSetting>> Store::queryNetworkSettings(std::string_view clause,
                                                                sql::Args args) {
  return ScanAll<store::NetworkSetting>(
      reader().Query(Sprintf("SELECT %s FROM network_settings %s", kSettingColumns, clause), args),
      [](const sql::Rows& r) {
        store::NetworkSetting s;
        int64_t at = 0;
        r.Scan(s.ASN, s.Reporting, s.Format, s.Contact, s.Note, at, s.UpdatedBy);
        s.UpdatedAt = timeutil::Time::Unix(at);
        return s;
      });
}

Result<std::optional<NetworkSetting>> Store::NetworkSetting(uint32_t asn) {
  auto list = queryNetworkSettings("WHERE asn = ?", {asn});
  if (!list) return Fail(std::move(list.error()));
  if (list->empty()) return std::optional<store::NetworkSetting>();
  return std::optional<store::NetworkSetting>(std::move(list->front()));
}

Result<std::vector<NetworkSetting>> Store::NetworkSettings() {
  return queryNetworkSettings("ORDER BY asn", {});
}

// A setting with nothing in its four content fields is deleted rather than stored, so a later read
// finds none. UpdatedAt and UpdatedBy do not keep a row alive.
Status Store::SetNetworkSetting(const store::NetworkSetting& s) {
  std::string contact = deskAddress(s.Contact);
  if (s.Reporting.empty() && s.Format.empty() && contact.empty() && s.Note.empty()) {
    return Done(db_->Exec("DELETE FROM network_settings WHERE asn = ?", {s.ASN}));
  }
  return Done(db_->Exec(
      "INSERT INTO network_settings (asn, reporting, format, contact, note, updated_at, "
      "updated_by) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (asn) DO UPDATE SET "
      "reporting = excluded.reporting, format = excluded.format, contact = excluded.contact, "
      "note = excluded.note, updated_at = excluded.updated_at, updated_by = excluded.updated_by",
      {s.ASN, s.Reporting, s.Format, contact, s.Note, s.UpdatedAt.Unix(), s.UpdatedBy}));
}

// The newest non-empty name among the sanctions of the AS. A failed read is ignored on purpose of
// the signature: it looks the same as no name, an empty string.
std::string Store::NetworkName(uint32_t asn) {
  std::string name;
  (void)reader().QueryRow(
      "SELECT as_name FROM sanctions WHERE asn = ? AND as_name <> '' ORDER BY id DESC LIMIT 1",
      {asn}, name);
  return name;
}

Result<std::vector<Sanction>> Store::LatestOfNetwork(uint32_t asn, int limit) {
  // Out of range means the default, not the nearest bound: 101 gives 10 rows, not 100.
  if (limit < 1 || limit > 100) limit = 10;
  return ScanAll<Sanction>(
      reader().Query(Sprintf("SELECT %s FROM sanctions WHERE asn = ? ORDER BY id DESC LIMIT ?",
                             kSanctionColumns),
                     {asn, limit}),
      scanSanction);
}

}  // namespace mw::store
