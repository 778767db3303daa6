/*
 * Turns a name or a number into one of 23 fixed categories, and categories back into text. One
 * table is the source: two maps built from it on first use serve the parser, and the name list in
 * the parser's error message is made from it too. A new category needs a row in the table and a
 * change to the 1-23 written out in the range message.
 */
#include "agent/report/categories.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "base/format.h"
#include "text/text.h"

namespace mw::agent::report {

namespace {

// Names must be lower case, because ParseCategory lowers its input before it searches. Names and
// numbers must both be unique, because emplace keeps the first of two.
const std::vector<Category> kTable = {
    {1, "dns-compromise", "altering DNS records to redirect improperly"},
    {2, "dns-poisoning", "falsifying domain server cache"},
    {3, "fraud-orders", "fraudulent orders"},
    {4, "ddos", "participating in a distributed denial of service, usually as part of a botnet"},
    {5, "ftp-brute-force", "brute-force attempts against an FTP service"},
    {6, "ping-of-death", "oversized IP packet"},
    {7, "phishing", "phishing websites or email"},
    {8, "fraud-voip", "VoIP fraud"},
    {9, "open-proxy", "open proxy, open relay, or Tor exit node"},
    {10, "web-spam", "comment, forum, referer or other CMS spam"},
    {11, "email-spam", "spam content, infected attachments, phishing email"},
    {12, "blog-spam", "CMS blog comment spam"},
    {13, "vpn-ip", "VPN-related activity"},
    {14, "port-scan", "scanning for open ports and vulnerable services"},
    {15, "hacking", "hacking attempts"},
    {16, "sql-injection", "attempts at SQL injection"},
    {17, "spoofing", "email sender spoofing"},
    {18, "brute-force", "credential brute-force against logins and services — SSH, FTP, SIP, SMTP, RDP"},
    {19, "bad-web-bot", "scraping, crawlers ignoring robots.txt, user-agent spoofing, excessive requests"},
    {20, "exploited-host", "host likely infected and used for other attacks; combine with what it did"},
    {21, "web-app-attack", "probing or exploiting web applications — a CMS, a store, phpMyAdmin, plugins"},
    {22, "ssh", "SSH abuse; combine with a more specific category"},
    {23, "iot-targeted", "abuse aimed at an IoT device"},
};

struct maps {
  std::map<std::string, Category, std::less<>> byName;
  std::map<int, Category> byID;
};

// Built on the first call; the language runs this initialization once even when several threads
// arrive together.
const maps& lookup() {
  static const maps m = [] {
    maps out;
    for (const Category& c : kTable) {
      out.byName.emplace(std::string(c.Name), c);
      out.byID.emplace(c.ID, c);
    }
    return out;
  }();
  return m;
}

}  // namespace

const std::vector<Category>& Categories() { return kTable; }

Result<Category> ParseCategory(std::string_view text) {
  std::string_view t = text::TrimSpace(text);
  if (t.empty()) return Fail("empty report category");
  if (auto it = lookup().byName.find(text::ToLower(t)); it != lookup().byName.end()) return it->second;
  int64_t n = 0;
  const char* end = t.data() + t.size();
  // from_chars takes a minus but no plus, so a leading plus is stepped over: "+18" reads as 18.
  // Text after the digits, as in "18x", or a number too large for int64_t ends in the
  // unknown-category error.
  auto [ptr, ec] = std::from_chars(t.data() + (t.front() == '+' ? 1 : 0), end, n);
  if (ec != std::errc() || ptr != end) {
    return Fail(Errorf("unknown report category %q — %s", t, CategoryNames()));
  }
  // The cast can cut n down to a valid number: 4294967314 becomes 18. Comparing n with the key
  // that was found turns such input away.
  if (auto it = lookup().byID.find(static_cast<int>(n)); it != lookup().byID.end() && n == it->first) {
    return it->second;
  }
  return Fail(Errorf("report category %d is not one AbuseIPDB defines (1-23)", n));
}

std::string CategoryNames() {
  std::vector<std::string_view> names;
  for (const Category& c : kTable) names.push_back(c.Name);
  std::sort(names.begin(), names.end());
  std::string out = "one of: ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

// An empty list gives an empty string.
std::string IDs(const std::vector<Category>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ",";
    out += std::to_string(list[i].ID);
  }
  return out;
}

}  // namespace mw::agent::report
