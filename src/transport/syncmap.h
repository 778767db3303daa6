// A map safe for concurrent use whose entries are replaced whole: readers get
// a shared pointer to an immutable entry and never hold the lock while using it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace mw::transport {

template <class V>
class SyncMap {
 public:
  // The entry under key, or null.
  std::shared_ptr<const V> Load(std::string_view key) const {
    std::shared_lock lock(mu_);
    auto it = m_.find(key);
    return it == m_.end() ? nullptr : it->second;
  }
  // Puts v under key, replacing any entry.
  void Store(std::string_view key, std::shared_ptr<const V> v) {
    std::unique_lock lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) {
      m_.emplace(std::string(key), std::move(v));
    } else {
      it->second = std::move(v);
    }
  }
  void Delete(std::string_view key) {
    std::unique_lock lock(mu_);
    auto it = m_.find(key);
    if (it != m_.end()) m_.erase(it);
  }
  // Drops every entry.
  void Clear() {
    std::map<std::string, std::shared_ptr<const V>, std::less<>> old;
    {
      std::unique_lock lock(mu_);
      old.swap(m_);
    }
  }
  // Calls fn with each entry in key order, on a copy of the map taken under
  // the lock; fn returns false to stop.
  void Range(const std::function<bool(const std::string&, const std::shared_ptr<const V>&)>& fn) const {
    std::map<std::string, std::shared_ptr<const V>, std::less<>> copy;
    {
      std::shared_lock lock(mu_);
      copy = m_;
    }
    for (const auto& [k, v] : copy) {
      if (!fn(k, v)) return;
    }
  }
  size_t Size() const {
    std::shared_lock lock(mu_);
    return m_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const V>, std::less<>> m_;
};

}  // namespace mw::transport
