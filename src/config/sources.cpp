// The shipped exemption-source names and the source-name rule.
#include "config/sources.h"

namespace mw::config {

// The list is built on the first call and shared by later ones. The views point at string
// literals, so they stay valid for the whole run.
const std::vector<std::string_view>& ShippedSourceNames() {
  static const std::vector<std::string_view> names = {
      "googlebot",        "google-special-crawlers", "bingbot",          "applebot",
      "iboubot",          "ibou-search",             "cloudflare",       "seranking",
      "ahrefs",           "jetpack",                 "duckduckbot",      "openai-searchbot",
      "openai-chatgpt-user", "openai-gptbot",        "anthropic",        "perplexity-user",
      "perplexitybot",    "duckassistbot",           "mistral-user",     "mistral-index",
      "prestashop-cloudsync", "google-user-triggered-fetchers", "uptimerobot", "pingdom",
      "stripe-webhooks",  "fastly",                  "semrush",          "private-ipv4",
      "private-ipv6",     "anthropic-outbound",      "carrier-nat",
  };
  return names;
}

// Compares plain ASCII ranges, so the locale has no influence on what passes.
bool ValidName(std::string_view name) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // The empty test must come before name[0] is read. A name of 64 characters passes, one of 65
  // does not.
  if (name.empty() || name.size() > 64 || !alnum(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!alnum(c) && c != '-') return false;
  }
  // The prefix is case-sensitive and includes the dash, so "source" alone is accepted.
  return !name.starts_with("source-");
}

}  // namespace mw::config
