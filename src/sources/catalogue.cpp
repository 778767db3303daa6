// The shipped exemption sources: each publisher's own https address of its
// list, or the fixed ranges and AS numbers that stand in for one.
#include "config/fleet.h"
#include "sources/sources.h"

namespace mw::sources {

namespace {

// Assembles the address sources that can be exempted: a fixed table, followed by those the
// controller's configuration adds. The two helpers each fill one kind of Source, and Shipped uses
// them to build its table once and then hands out the same table on every call. Catalogue copies
// that table and appends the custom entries. Format tells the kinds apart: a document format goes
// with URLs to download, "preset" with ranges written out here, and "asn" with network numbers,
// and the fields of the other kinds stay unset.
Source fetched(std::string name, std::string format, std::vector<std::string> urls, std::string note) {
  Source s;
  s.Name = std::move(name);
  s.Format = std::move(format);
  s.URLs = std::move(urls);
  s.Note = std::move(note);
  return s;
}

// Sets the format itself and leaves URLs empty, since the ranges are already here. "preset" is not
// a document format: Parse would answer "unknown format" for it. The ranges stay text at this
// point, so a mistyped one is not noticed while the table is built.
Source preset(std::string name, std::vector<std::string> ranges, std::string note) {
  Source s;
  s.Name = std::move(name);
  s.Format = "preset";
  s.Ranges = std::move(ranges);
  s.Note = std::move(note);
  return s;
}

}  // namespace

// The table is a function-local static: the first call builds it, even when several threads arrive
// together, and later calls return the same object. The reference therefore stays valid until the
// static is destroyed at program exit, and callers who want to change entries need a copy, as
// Catalogue makes.
const std::vector<Source>& Shipped() {
  // The lambda lets the table be put together in several steps and still end up const.
  static const std::vector<Source> table = [] {
    // Shared start of the three Google lists. It ends in a slash, so a file name can be appended
    // directly, as in google + "googlebot.json".
    const std::string google = "https://developers.google.com/static/search/apis/ipranges/";
    std::vector<Source> t = {
        fetched("googlebot", "json-prefixes", {google + "googlebot.json"}, "Googlebot, as published by Google"),
        fetched("google-special-crawlers", "json-prefixes", {google + "special-crawlers.json"},
                "Google's special-case crawlers (AdsBot, feedfetcher…), as published by Google"),
        fetched("bingbot", "json-prefixes", {"https://www.bing.com/toolbox/bingbot.json"},
                "Bingbot, as published by Microsoft"),
        fetched("applebot", "json-prefixes", {"https://search.developer.apple.com/applebot.json"},
                "Applebot, as published by Apple"),
        fetched("iboubot", "json-prefixes", {"https://ibou.io/iboubot-ip-ranges.json"},
                "IbouBot — the former name of ibou-search, the French search engine's crawler (Babbar SAS), as "
                "published by Ibou"),
        fetched("ibou-search", "json-prefixes", {"https://ibou.ai/ibousearch-ip-ranges.json"},
                "ibou-search — the French search engine's crawler (Babbar SAS, its own AS218653 since 2026-10; the "
                "user agent says ibou-search, it trains no AI), as published by Ibou"),
        fetched("cloudflare", "cidr-lines", {"https://www.cloudflare.com/ips-v4", "https://www.cloudflare.com/ips-v6"},
                "Cloudflare's edge, as published by Cloudflare — the address a proxied site's traffic arrives from"),
        fetched("seranking", "ips-anywhere", {"https://api.seranking.com/backlinks-bot-ips"},
                "SERankingBacklinksBot, the SEO backlink crawler, as published by SE Ranking — its machines carry "
                "reverse names of their own and nine requests in ten are answered; on the bad-bot list all the same, "
                "so exempt it to keep it"),
        fetched("ahrefs", "json-prefixes", {"https://api.ahrefs.com/v3/public/crawler-ip-ranges"},
                "AhrefsBot, the SEO crawler, as published by Ahrefs — on the bad-bots list, but a customer's own SEO "
                "tool on shared hosting"),
        fetched("jetpack", "cidr-lines", {"https://jetpack.com/ips-v4.txt"},
                "Jetpack / Automattic — the addresses Automattic's hosted Jetpack service calls sites' xmlrpc.php "
                "from, as published by Automattic (IPv4; there is no IPv6 list)"),
        fetched("duckduckbot", "json-prefixes", {"https://duckduckgo.com/duckduckbot.json"},
                "DuckDuckBot, as published by DuckDuckGo"),
        fetched("openai-searchbot", "json-prefixes", {"https://openai.com/searchbot.json"},
                "OAI-SearchBot — what ChatGPT search cites, as published by OpenAI"),
        fetched("openai-chatgpt-user", "json-prefixes", {"https://openai.com/chatgpt-user.json"},
                "ChatGPT-User — fetches a person asked ChatGPT for, as published by OpenAI"),
        fetched("openai-gptbot", "json-prefixes", {"https://openai.com/gptbot.json"},
                "GPTBot — OpenAI's training crawler, as published by OpenAI (exempt it only if you want it)"),
        fetched("anthropic", "json-prefixes", {"https://claude.com/crawling/bots.json"},
                "Anthropic's bots — Claude-User (fetches a person asked Claude for), Claude-SearchBot and ClaudeBot — "
                "as published by Anthropic; the same list serves all three"),
        fetched("perplexity-user", "json-prefixes", {"https://www.perplexity.ai/perplexity-user.json"},
                "Perplexity-User — fetches a person asked Perplexity for, as published by Perplexity"),
        fetched("perplexitybot", "json-prefixes", {"https://www.perplexity.ai/perplexitybot.json"},
                "PerplexityBot — Perplexity's index crawler, as published by Perplexity"),
        fetched("duckassistbot", "json-prefixes", {"https://duckduckgo.com/duckassistbot.json"},
                "DuckAssistBot — fetches DuckDuckGo's assistant answers cite, as published by DuckDuckGo"),
        fetched("mistral-user", "json-prefixes", {"https://mistral.ai/mistralai-user-ips.json"},
                "MistralAI-User — fetches a person asked Le Chat for, as published by Mistral AI"),
        fetched("mistral-index", "json-prefixes", {"https://mistral.ai/mistralai-index-ips.json"},
                "MistralAI-Index — Mistral AI's index crawler, as published by Mistral AI"),
        fetched("prestashop-cloudsync", "json-prefixes",
                {"https://docs.cloudsync.prestashop.com/.well-known/cloudsync-ips.json"},
                "PrestaShop CloudSync — the addresses PrestaShop's cloud pulls a shop's data from (ps_eventbus: "
                "Metrics, Marketing, the account), as published by PrestaShop"),
        fetched("google-user-triggered-fetchers", "json-prefixes", {google + "user-triggered-fetchers-google.json"},
                "Google's user-triggered fetchers (Site Verification, Read Aloud, Publisher Center…) — fetches a "
                "person asked a Google product for, as published by Google"),
        fetched("uptimerobot", "lines",
                {"https://uptimerobot.com/inc/files/ips/IPv4.txt", "https://uptimerobot.com/inc/files/ips/IPv6.txt"},
                "UptimeRobot's monitoring probes, as published by UptimeRobot"),
        fetched("pingdom", "lines", {"https://my.pingdom.com/probes/ipv4", "https://my.pingdom.com/probes/ipv6"},
                "Pingdom's monitoring probes, as published by Pingdom"),
        fetched("stripe-webhooks", "ips-anywhere", {"https://stripe.com/files/ips/ips_webhooks.json"},
                "The addresses Stripe sends webhooks from, as published by Stripe — a shop's payment confirmations"),
        fetched("fastly", "ips-anywhere", {"https://api.fastly.com/public-ip-list"},
                "Fastly's edge, as published by Fastly — the address a site behind it is fetched from"),
    };
    // Filled in by hand because neither helper sets ASNs. The entry has no URL and no ranges, only
    // the network number.
    Source semrush;
    semrush.Name = "semrush";
    semrush.Format = "asn";
    semrush.ASNs = {209366};
    semrush.Note =
        "SemrushBot and Semrush's other crawlers, by their own network (SEMrush CY LTD, AS209366) — Semrush publishes "
        "no address list; on the bad-bot list, but a customer's own SEO tool on shared hosting";
    t.push_back(std::move(semrush));
    t.push_back(preset("private-ipv4", {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"},
                       "The private IPv4 networks (RFC 1918): containers, VPNs, the machine's own neighbourhood — "
                       "never offenders when this is on"));
    // Both ranges are wider than the /20 that sane demands of IPv6 when its fixed argument is
    // false: 7 and 10 are below 20, so the whole list would be refused. They pass only with fixed
    // set to true.
    t.push_back(preset("private-ipv6", {"fc00::/7", "fe80::/10"},
                       "The private IPv6 networks (unique local fc00::/7, link-local fe80::/10)"));
    t.push_back(preset("anthropic-outbound", {"160.79.104.0/21", "2607:6bc0::/48"},
                       "Anthropic's outbound addresses — the calls Claude makes to a site's MCP server, web search and "
                       "web fetch, as published in Anthropic's API documentation (a fixed allocation, not a fetched "
                       "list: the documentation also names phased-out addresses)"));
    t.push_back(preset("carrier-nat", {"100.64.0.0/10"},
                       "Carrier-grade NAT (RFC 6598): addresses shared by many customers of an ISP — only ever seen "
                       "from inside such a network"));
    return t;
  }();
  return table;
}

// Shipped entries come first and custom ones after them, each group in its own order. Names are
// not compared, so a custom source named like a shipped one stands beside it, and a search from
// the front meets the shipped one first. The result belongs to the caller; changing it does not
// touch the static table.
std::vector<Source> Catalogue(const config::Controller& c) {
  std::vector<Source> out = Shipped();
  std::vector<Source> custom = c.SourceCatalogue();
  // Moves the strings and vectors out of the local custom, which is not read again.
  out.insert(out.end(), std::make_move_iterator(custom.begin()), std::make_move_iterator(custom.end()));
  return out;
}

}  // namespace mw::sources
