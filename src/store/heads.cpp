// Memos that spare the common sync its database reads: the heads of the
// orders, lifts, sanctions and resend tables, and each machine's sanctions
// and resend cursors and sharing state.
#include "store/store.h"

namespace mw::store {

void head::moved(uint64_t new_id) {
  if (new_id == 0) return;
  std::lock_guard lock(mu);
  if (new_id > id) id = new_id;
}

void head::stale() {
  std::lock_guard lock(mu);
  at = timeutil::Time();
}

Store::TableHead Store::tableHead(head& h, std::string_view table, std::string_view column) {
  // Held across the read so that concurrent syncs wait for one read.
  std::lock_guard lock(h.mu);
  timeutil::Time now = clock_();
  if (!h.at.IsZero() && now.Sub(h.at) < timeutil::kSecond) return {h.id, true};
  int64_t top = 0;
  auto s = db_->QueryRow("SELECT COALESCE(MAX(" + std::string(column) + "), 0) FROM " + std::string(table), {},
                         top);
  if (!s) return {h.id, !h.at.IsZero()};
  if (top > 0 && static_cast<uint64_t>(top) > h.id) h.id = static_cast<uint64_t>(top);
  h.at = now;
  return {h.id, true};
}

std::optional<uint64_t> Store::sanctionsCursorOf(std::string_view host) {
  std::lock_guard lock(cursorMu_);
  auto it = cursors_.find(std::string(host));
  if (it == cursors_.end()) return std::nullopt;
  return it->second;
}

void Store::setSanctionsCursorMemo(std::string_view host, uint64_t cursor) {
  std::lock_guard lock(cursorMu_);
  cursors_[std::string(host)] = cursor;
}

std::optional<uint64_t> Store::resendCursorOf(std::string_view host) {
  std::lock_guard lock(cursorMu_);
  auto it = resendCursors_.find(std::string(host));
  if (it == resendCursors_.end()) return std::nullopt;
  return it->second;
}

void Store::setResendCursorMemo(std::string_view host, uint64_t cursor) {
  std::lock_guard lock(cursorMu_);
  resendCursors_[std::string(host)] = cursor;
}

std::optional<sharedSyncMemo> Store::sharedSyncOf(std::string_view host) {
  std::lock_guard lock(cursorMu_);
  auto it = sharedSyncs_.find(std::string(host));
  if (it == sharedSyncs_.end()) return std::nullopt;
  return it->second;
}

void Store::setSharedSyncMemo(std::string_view host, const sharedSyncMemo& memo) {
  std::lock_guard lock(cursorMu_);
  sharedSyncs_[std::string(host)] = memo;
}

}  // namespace mw::store
