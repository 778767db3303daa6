// Small record keepers: account preferences, the refresh state of exemption
// sources, and the abuse desk's reply templates.
#include "json/writer.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::store {

// Reads and writes three small tables through the store's database handle: account_prefs, sources
// and templates. Preferences and source states are upserted, so a caller need not know whether a
// row exists, while templates are inserted or updated according to their id. Times are stored as
// Unix seconds. Database errors go back to the caller, and the error below is returned when an
// update or delete matches no template.
const ErrorKind ErrNoTemplate{"no such template"};

namespace {

// A stored 0 means "never" and must become the zero Time; converting it directly would give a date
// in 1970.
timeutil::Time TimeOrZero(int64_t sec) {
  return sec == 0 ? timeutil::Time() : timeutil::Time::Unix(sec);
}

// Drops the change count and row id, for statements where success or failure is all the caller
// needs.
Status Done(Result<sql::Written> w) {
  if (!w) return Fail(std::move(w.error()));
  return {};
}

}  // namespace

void Template::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", ID);
  w.Field("name", Name);
  w.Field("body", Body);
  w.Field("updated_at", UpdatedAt);
  w.FieldOmitEmpty("updated_by", UpdatedBy);
  w.EndObject();
}

// A preference that was never set reads as an empty string, so callers cannot tell it from one
// stored empty.
Result<std::string> Store::AccountPref(std::string_view account, std::string_view key) {
  std::string v;
  auto s = db_->QueryRow("SELECT value FROM account_prefs WHERE account = ? AND key = ?",
                         {account, key}, v);
  if (!s) {
    if (s.error().Is(sql::kNoRows)) return std::string();
    return Fail(std::move(s.error()));
  }
  return v;
}

Status Store::SetAccountPref(std::string_view account, std::string_view key, std::string_view value,
                             const timeutil::Time& at) {
  return Done(
      db_->Exec("INSERT INTO account_prefs (account, key, value, updated_at) VALUES (?, ?, ?, ?) "
                "ON CONFLICT (account, key) DO UPDATE SET value = excluded.value, "
                "updated_at = excluded.updated_at",
                {account, key, value, at.Unix()}));
}

// A success clears the last error. changed_at moves only when changed is true: refreshing at 200
// without a change, over a row whose changed_at is 100, sets refreshed_at to 200 and keeps 100. A
// first row takes the current time whatever the flag says.
Status Store::SourceRefreshed(std::string_view name, int64_t entries, std::string_view hash,
                              bool changed, const timeutil::Time& at) {
  return Done(db_->Exec(
      "INSERT INTO sources (name, refreshed_at, entries, hash, changed_at, last_error, failed_at) "
      "VALUES (?, ?, ?, ?, ?, '', 0) ON CONFLICT (name) DO UPDATE SET "
      "refreshed_at = excluded.refreshed_at, entries = excluded.entries, hash = excluded.hash, "
      "changed_at = CASE WHEN ? THEN excluded.changed_at ELSE changed_at END, "
      "last_error = '', failed_at = 0",
      {name, at.Unix(), entries, hash, at.Unix(), changed}));
}

// Touches only the error columns, so the entries, hash and times of the last good refresh survive
// a failure. A source that fails before its first success gets a row with the other columns at
// their defaults.
Status Store::SourceFailed(std::string_view name, std::string_view error,
                           const timeutil::Time& at) {
  return Done(
      db_->Exec("INSERT INTO sources (name, last_error, failed_at) VALUES (?, ?, ?) "
                "ON CONFLICT (name) DO UPDATE SET last_error = excluded.last_error, "
                "failed_at = excluded.failed_at",
                {name, error, at.Unix()}));
}

Result<std::vector<SourceState>> Store::Sources() {
  auto rows = db_->Query(
      "SELECT name, refreshed_at, entries, hash, changed_at, last_error, failed_at FROM sources "
      "ORDER BY name");
  if (!rows) return Fail(std::move(rows.error()));
  std::vector<SourceState> out;
  auto s = rows->Each([&](sql::Rows& r) {
    SourceState st;
    // The columns hold seconds, so they are scanned into integers and converted afterwards.
    int64_t refreshed = 0, changed = 0, failed = 0;
    r.Scan(st.Name, refreshed, st.Entries, st.Hash, changed, st.LastError, failed);
    st.RefreshedAt = TimeOrZero(refreshed);
    st.ChangedAt = TimeOrZero(changed);
    st.FailedAt = TimeOrZero(failed);
    out.push_back(std::move(st));
  });
  if (!s) return Fail(std::move(s.error()));
  return out;
}

// Names sort without regard to case; the id settles ties, so templates of the same name keep a
// steady order.
Result<std::vector<Template>> Store::Templates() {
  auto rows = db_->Query(
      "SELECT id, name, body, updated_at, updated_by FROM templates "
      "ORDER BY name COLLATE NOCASE, id");
  if (!rows) return Fail(std::move(rows.error()));
  std::vector<Template> out;
  auto s = rows->Each([&](sql::Rows& r) {
    Template t;
    int64_t at = 0;
    r.Scan(t.ID, t.Name, t.Body, at, t.UpdatedBy);
    t.UpdatedAt = timeutil::Time::Unix(at);
    out.push_back(std::move(t));
  });
  if (!s) return Fail(std::move(s.error()));
  return out;
}

// An id of 0 inserts a new template, any other updates that one. The result is the template as
// stored, after clean-up, so a caller can show it without reading it back.
Result<Template> Store::SaveTemplate(int64_t id, std::string_view name, std::string_view body,
                                     std::string_view by, const timeutil::Time& at) {
  Template t;
  t.ID = id;
  t.Name = std::string(text::TrimSpace(name));
  std::string b;
  b.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    // Turns CRLF into LF by dropping the CR: "a\r\nb" becomes "a\nb". A CR without an LF after it
    // is kept here.
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    b += body[i];
  }
  t.Body = std::string(text::TrimSpace(b));
  // Cut to whole seconds, to equal what a later read of the row returns.
  t.UpdatedAt = timeutil::Time::Unix(at.Unix());
  t.UpdatedBy = std::string(by);
  if (id != 0) {
    auto w = db_->Exec(
        "UPDATE templates SET name = ?, body = ?, updated_at = ?, updated_by = ? WHERE id = ?",
        {t.Name, t.Body, at.Unix(), by, id});
    if (!w) return Fail(std::move(w.error()));
    // The id matches no row, perhaps because the template was deleted meanwhile; it is reported,
    // not created again.
    if (w->changes == 0) return Fail(Error(ErrNoTemplate));
    return t;
  }
  auto w =
      db_->Exec("INSERT INTO templates (name, body, updated_at, updated_by) VALUES (?, ?, ?, ?)",
                {t.Name, t.Body, at.Unix(), by});
  if (!w) return Fail(std::move(w.error()));
  t.ID = w->last_id;
  return t;
}

Status Store::DeleteTemplate(int64_t id) {
  auto w = db_->Exec("DELETE FROM templates WHERE id = ?", {id});
  if (!w) return Fail(std::move(w.error()));
  // Deleting an id that is not there is an error, so a second delete of the same template fails.
  if (w->changes == 0) return Fail(Error(ErrNoTemplate));
  return {};
}

}  // namespace mw::store
