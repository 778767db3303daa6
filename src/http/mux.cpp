// Router: pattern parsing, the precedence relation between patterns, and a
// routing tree walked literal first, then single wildcard, then multi, which
// gives the most specific match because conflicting patterns never get in.
#include "http/mux.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "http/util.h"

namespace mw::http {

namespace {

// Turns pattern strings into segment lists, refuses a pattern that conflicts with one already
// registered, and files the rest in a tree keyed by method and then by segment. A request is first
// checked for redirects, then matched segment by segment while wildcard values are collected in
// order, and those values are bound to names before the handler runs. The head-stage lookup takes
// the same route search earlier, with the same bindings. The order in which the tree is searched
// relies on the conflict check, so both must change together.
struct Segment {
  std::string s;  // literal text (unescaped), or the wildcard's name
  bool wild = false;
  bool multi = false;
};

struct Pattern {
  std::string str;
  std::string method;
  std::vector<Segment> segments;

  // Needs at least one segment. ParsePattern ensures this: "/" alone already yields the nameless
  // multi wildcard.
  const Segment& Last() const { return segments.back(); }
};

// How the requests matched by a first pattern relate to those matched by a second; kOverlaps means
// they share some while each also has its own.
enum class Rel { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

Rel Inverse(Rel r) {
  if (r == Rel::kMoreGeneral) return Rel::kMoreSpecific;
  if (r == Rel::kMoreSpecific) return Rel::kMoreGeneral;
  return r;
}

// Joins the relations of two independent parts, such as two segments or method and path. One
// disjoint part makes the whole disjoint, and an equivalent part changes nothing. More general in
// one and more specific in the other gives an overlap.
Rel Combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent:
      return r2;
    case Rel::kDisjoint:
      return Rel::kDisjoint;
    case Rel::kOverlaps:
      return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreGeneral:
    case Rel::kMoreSpecific:
      if (r2 == Rel::kEquivalent) return r1;
      if (r2 == Inverse(r1)) return Rel::kOverlaps;
      return r2;
  }
  return Rel::kDisjoint;
}

Rel CompareMethods(const Pattern& p1, const Pattern& p2) {
  if (p1.method == p2.method) return Rel::kEquivalent;
  if (p1.method.empty()) return Rel::kMoreGeneral;
  if (p2.method.empty()) return Rel::kMoreSpecific;
  // GET covers HEAD because Match tries the GET routes when a HEAD request finds none of its own.
  if (p1.method == "GET" && p2.method == "HEAD") return Rel::kMoreGeneral;
  if (p2.method == "GET" && p1.method == "HEAD") return Rel::kMoreSpecific;
  return Rel::kDisjoint;
}

Rel CompareSegments(const Segment& s1, const Segment& s2) {
  // Multi is tested before wild, since a multi segment has both flags set.
  if (s1.multi && s2.multi) return Rel::kEquivalent;
  if (s1.multi) return Rel::kMoreGeneral;
  if (s2.multi) return Rel::kMoreSpecific;
  if (s1.wild && s2.wild) return Rel::kEquivalent;
  if (s1.wild) return s2.s == "/" ? Rel::kDisjoint : Rel::kMoreGeneral;  // one wildcard never matches a trailing slash
  if (s2.wild) return s1.s == "/" ? Rel::kDisjoint : Rel::kMoreSpecific;
  return s1.s == s2.s ? Rel::kEquivalent : Rel::kDisjoint;
}

// "/a/{x}" against "/{y}/b" is more specific in the first segment and more general in the second,
// so they overlap: both match "/a/b". "/a/" against "/a/b/c" is more general, as its multi
// wildcard takes the remaining segments.
Rel ComparePaths(const Pattern& p1, const Pattern& p2) {
  // Without a multi wildcard a pattern matches one fixed number of segments, so different lengths
  // can't meet.
  if (p1.segments.size() != p2.segments.size() && !p1.Last().multi && !p2.Last().multi) return Rel::kDisjoint;
  Rel rel = Rel::kEquivalent;
  size_t n = std::min(p1.segments.size(), p2.segments.size());
  for (size_t i = 0; i < n; ++i) {
    rel = Combine(rel, CompareSegments(p1.segments[i], p2.segments[i]));
    if (rel == Rel::kDisjoint) return rel;
  }
  if (p1.segments.size() == p2.segments.size()) return rel;
  if (p1.segments.size() < p2.segments.size() && p1.Last().multi) return Combine(rel, Rel::kMoreGeneral);
  if (p2.segments.size() < p1.segments.size() && p2.Last().multi) return Combine(rel, Rel::kMoreSpecific);
  // Here the shorter pattern has no multi wildcard to cover the extra segments: "/a" and
  // "/a/{x...}" share no path.
  return Rel::kDisjoint;
}

bool ConflictsWith(const Pattern& p1, const Pattern& p2) {
  Rel m = CompareMethods(p1, p2);
  if (m == Rel::kDisjoint) return false;
  // Method and path count together: "GET /{x}" is narrower than "/a" by method but wider by path,
  // so the two conflict.
  Rel r = Combine(m, ComparePaths(p1, p2));
  return r == Rel::kEquivalent || r == Rel::kOverlaps;
}

bool ValidMethod(std::string_view m) { return ValidHeaderName(m); }

bool ValidWildcardName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = name[i];
    // Bytes from 0x80 up count as letters, so UTF-8 names pass without being decoded.
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// A malformed escape is kept as plain text instead of failing. Patterns and request segments both
// go through here, so they are compared in the same unescaped form.
std::string UnescapeOrKeep(std::string_view s) {
  auto u = internal::PathUnescape(s);
  return u ? std::move(*u) : std::string(s);
}

// Splits an optional method from the path, then consumes one slash and one segment per round.
// Errors carry the offset in the original string. "GET /a/{id}/" becomes method GET with the
// segments literal "a", wildcard "id" and a nameless multi.
Result<Pattern> ParsePattern(std::string_view s) {
  auto fail = [&](size_t off, const std::string& why) {
    return Fail(Sprintf("http: parsing %q: at offset %d: %s", s, off, why));
  };
  if (s.empty()) return Fail("http: parsing \"\": empty pattern");
  size_t off = 0;
  Pattern p;
  p.str = std::string(s);
  std::string_view rest = s;
  if (size_t i = s.find_first_of(" \t"); i != std::string_view::npos) {
    p.method = std::string(s.substr(0, i));
    rest = s.substr(i + 1);
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
    if (!ValidMethod(p.method)) return fail(0, Sprintf("invalid method %q", p.method));
    off = p.method.size() + 1;
  }
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fail(off, "host/path missing /");
  if (slash != 0) return fail(off, "host patterns are not supported");
  // Find redirects requests to their cleaned path before a handler runs, so such a pattern would
  // stay unused.
  if (!p.method.empty() && p.method != "CONNECT" && std::string(rest) != internal::CleanRequestPath(rest)) {
    return fail(off, "non-CONNECT pattern with unclean path can never match");
  }
  std::set<std::string, std::less<>> seen;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the slash
    off = s.size() - rest.size();
    // A trailing slash stands for the whole subtree and is stored as a multi wildcard without a
    // name, which captures no value.
    if (rest.empty()) {
      p.segments.push_back({"", true, true});
      break;
    }
    size_t i = rest.find('/');
    if (i == std::string_view::npos) i = rest.size();
    std::string_view seg = rest.substr(0, i);
    rest = rest.substr(i);
    size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      p.segments.push_back({UnescapeOrKeep(seg), false, false});
      continue;
    }
    if (brace != 0) return fail(off, "bad wildcard segment (must start with '{')");
    // Also rejects a lone "{", so the segment has at least two characters when the braces are cut
    // off below.
    if (seg.back() != '}') return fail(off, "bad wildcard segment (must end with '}')");
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return fail(off, "{$} not at end");
      // Stored as the literal "/", which is what FirstSegment returns for a path reduced to its
      // final slash. "/a/{$}" thus matches "/a/" but not "/a/b".
      p.segments.push_back({"/", false, false});
      break;
    }
    bool multi = name.ends_with("...");
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) return fail(off, "{...} wildcard not at end");
    if (name.empty()) return fail(off, "empty wildcard");
    if (!ValidWildcardName(name)) return fail(off, Sprintf("bad wildcard name %q", name));
    if (seen.contains(name)) return fail(off, Sprintf("duplicate wildcard name %q", name));
    seen.emplace(name);
    p.segments.push_back({std::string(name), true, multi});
  }
  return p;
}

// One step in the tree. The pattern is set only where a registered pattern ends, and it is
// borrowed from Impl::patterns, which must keep it alive.
struct Node {
  const Pattern* pattern = nullptr;
  Handler handler;
  HeadStage head;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;  // literal segments ("" = single wildcard)
  std::unique_ptr<Node> multi;

  Node* Child(const std::string& key) {
    auto& c = children[key];
    if (!c) c = std::make_unique<Node>();
    return c.get();
  }
  const Node* Find(std::string_view key) const {
    auto it = children.find(key);
    return it == children.end() ? nullptr : it->second.get();
  }
};

void AddSegments(Node* n, const std::vector<Segment>& segs, size_t i, const Pattern* p, Handler h, HeadStage head) {
  if (i == segs.size() || segs[i].multi) {
    if (i < segs.size()) {
      // Replaces nothing: a second pattern with the same method and path shape would be
      // equivalent, and Handle has refused it before this point.
      n->multi = std::make_unique<Node>();
      n = n->multi.get();
    }
    n->pattern = p;
    n->handler = std::move(h);
    n->head = std::move(head);
    return;
  }
  const Segment& seg = segs[i];
  // Wildcards share the "" child whatever their names; the names stay in the pattern and are used
  // again in Bind.
  AddSegments(n->Child(seg.wild ? "" : seg.s), segs, i + 1, p, std::move(h), std::move(head));
}

// The first segment of path (which begins with "/"), unescaped, and the rest.
std::pair<std::string, std::string_view> FirstSegment(std::string_view path) {
  // "/b%2Fc/d" gives "b/c" and "/d": the split comes before unescaping, so an escaped slash stays
  // inside its segment. "/a/" gives "a" and "/", and the next call returns "/" with nothing left.
  if (path == "/") return {"/", ""};
  path.remove_prefix(1);
  size_t i = path.find('/');
  if (i == std::string_view::npos) i = path.size();
  return {UnescapeOrKeep(path.substr(0, i)), path.substr(i)};
}

// Searches depth first and backs out of dead ends. With "/a/b" and "/{x}/c", the path "/a/c" first
// follows literal "a", finds no "c" there, then returns and matches through the wildcard with "a"
// as its value.
const Node* MatchPath(const Node* n, std::string_view path, std::vector<std::string>& matches) {
  if (n == nullptr) return nullptr;
  // The path is used up, but the node may be a mere step towards longer patterns, which is no
  // match.
  if (path.empty()) return n->pattern ? n : nullptr;
  auto [seg, rest] = FirstSegment(path);
  size_t mark = matches.size();
  if (const Node* m = MatchPath(n->Find(seg), rest, matches)) return m;
  // Drops values collected on the failed branch, so that the rest still line up with the wildcards
  // of the pattern finally matched.
  matches.resize(mark);
  if (seg != "/") {
    matches.push_back(seg);
    if (const Node* m = MatchPath(n->Find(""), rest, matches)) return m;
    matches.resize(mark);
  }
  if (n->multi) {
    // The rest goes in without its leading slash: "/files/{p...}" on "/files/a/b" captures "a/b",
    // and on "/files/" an empty string. A nameless multi adds nothing, just as Bind skips it.
    if (!n->multi->pattern->Last().s.empty()) matches.push_back(UnescapeOrKeep(path.substr(1)));
    return n->multi.get();
  }
  return nullptr;
}

// Whether an unescaped path holds a "." or ".." segment.
bool HasDotSegment(std::string_view path) {
  while (!path.empty()) {
    size_t slash = path.find('/');
    // With no slash left, substr(0, npos) takes the remaining text as the last segment.
    std::string_view seg = path.substr(0, slash);
    if (seg == "." || seg == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// Tells a match on the pattern's own path from one deeper in its subtree. "/a/" has two segments
// and the path "/a/" two slashes, so it is exact; "/a/b/" has three and is not. Find uses this to
// choose the trailing-slash redirect.
bool ExactMatch(const Node* n, std::string_view path) {
  if (n == nullptr) return false;
  if (!n->pattern->Last().multi) return true;
  if (!path.empty() && path.back() != '/') return false;
  return n->pattern->segments.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

struct Mux::Impl {
  // Held by pointer so that addresses stay fixed when the vector grows; the tree's nodes point at
  // these patterns.
  std::vector<std::unique_ptr<Pattern>> patterns;
  bool any_head = false;
  Node root;  // children keyed by method; "" holds the patterns without one

  // Tries the request's method, then GET for HEAD, then routes without a method. The first hit may
  // win, because a method route whose path is wider than that of a route without a method would
  // have been refused as a conflict.
  const Node* Match(std::string_view method, std::string_view path, std::vector<std::string>& matches) const {
    if (const Node* m = MatchPath(root.Find(method), path, matches)) return m;
    matches.clear();
    if (method == "HEAD") {
      if (const Node* m = MatchPath(root.Find("GET"), path, matches)) return m;
      matches.clear();
    }
    return MatchPath(root.Find(""), path, matches);
  }

  void MatchingMethods(std::string_view path, std::set<std::string>& out) const {
    for (const auto& [method, child] : root.children) {
      if (method.empty()) continue;
      std::vector<std::string> m;
      if (MatchPath(child.get(), path, m)) out.insert(method);
    }
  }
};

// Copies of a Mux share this state, so a route added through one is seen by the others. Nothing
// here locks it: add routes before requests are served.
Mux::Mux() : impl_(std::make_shared<Impl>()) {}

// All checks come before the first change, so a failed call leaves the routes as they were.
Status Mux::Handle(std::string_view pattern, Handler h, HeadStage head) {
  if (!h) return Fail(Sprintf("http: nil handler for %q", pattern));
  auto p = ParsePattern(pattern);
  if (!p) return Fail(p.error());
  for (const auto& other : impl_->patterns) {
    if (ConflictsWith(*p, *other)) {
      return Fail(Sprintf("http: pattern %q conflicts with pattern %q: both match some paths and neither is more specific",
                          p->str, other->str));
    }
  }
  impl_->patterns.push_back(std::make_unique<Pattern>(std::move(*p)));
  // The tree must point at the stored pattern, not at the local one, which has been moved from and
  // ends with this call.
  const Pattern* stored = impl_->patterns.back().get();
  if (head) impl_->any_head = true;
  AddSegments(impl_->root.Child(stored->method), stored->segments, 0, stored, std::move(h), std::move(head));
  return {};
}

Status Mux::Handle(std::string_view pattern, Handler h) { return Handle(pattern, std::move(h), nullptr); }

// What routing decides for a request: the route, or an answer of the
// router's own (a redirect to the cleaned path or the subtree's root, 405,
// 404).
struct Mux::Route {
  // Points into the mux's tree. It stays null when a redirect is set and when no route matched.
  const Node* node = nullptr;
  std::vector<std::string> matches;
  std::string redirect;  // the target of a 301
};

// Decides in a fixed order: dot segments, missing trailing slash, unclean path, then the route.
// Each redirect carries the query along.
Mux::Route Mux::Find(const Request& r) const {
  Route out;
  // Dot segments, also those sent escaped ("/%2e%2e/x") that would reach
  // handlers unescaped: the client is sent to the cleaned path at once, as
  // Go's net/http does.
  if (HasDotSegment(r.path)) {
    // r.path is unescaped, so the target has to be escaped again.
    out.redirect = internal::EscapePath(internal::CleanRequestPath(r.path));
    if (!r.raw_query.empty()) out.redirect += "?" + r.raw_query;
    return out;
  }
  // Matching uses the path as sent, so "%2F" doesn't count as a separator.
  const std::string& escaped = r.raw_path.empty() ? r.path : r.raw_path;
  std::string path = internal::CleanRequestPath(escaped);
  const Node* n = impl_->Match(r.method, path, out.matches);
  // With "/a/" registered, "/a?x=1" is sent to "/a/?x=1". This also applies when a wider subtree
  // such as "/" matched, since that match isn't exact.
  if (!ExactMatch(n, path) && !path.ends_with('/')) {
    std::vector<std::string> ignored;
    std::string with_slash = path + "/";
    if (ExactMatch(impl_->Match(r.method, with_slash, ignored), with_slash)) {
      out.redirect = internal::EscapePath(internal::CleanRequestPath(r.path)) + "/";
      if (!r.raw_query.empty()) out.redirect += "?" + r.raw_query;
      return out;
    }
  }
  if (path != escaped) {
    // Already in escaped form, so escaping it again would double the percent signs.
    out.redirect = path;
    if (!r.raw_query.empty()) out.redirect += "?" + r.raw_query;
    return out;
  }
  out.node = n;
  return out;
}

// Needs a route with a node. Values are paired with named wildcards by position, so this loop and
// MatchPath must skip the same segments.
void Mux::Bind(const Route& route, Request& r) {
  const Node* n = route.node;
  r.pattern = n->pattern->str;
  size_t k = 0;
  for (const auto& seg : n->pattern->segments) {
    if (seg.wild && !seg.s.empty() && k < route.matches.size()) r.SetPathValue(seg.s, route.matches[k++]);
  }
}

HeadStage Mux::HeadFor(Request& r) const {
  Route route = Find(r);
  // Redirects, 404 and 405 have no head stage; ServeHTTP answers them when it repeats the search.
  if (route.node == nullptr) return nullptr;
  Bind(route, r);
  // A mux mounted under a subtree ("/v1/") routes on: its pattern names the
  // route more closely, and its head stage is the route's.
  if (!route.node->head) {
    // target() returns null unless the handler holds exactly a MuxHandler, so a mux wrapped in
    // another callable isn't looked into. The inner lookup binds again and replaces r.pattern.
    if (const auto* inner = route.node->handler.target<internal::MuxHandler>()) return inner->mux.HeadFor(r);
  }
  return route.node->head;
}

bool Mux::HasHeadStages() const { return impl_->any_head; }

void Mux::ServeHTTP(ResponseWriter& w, Request& r) const {
  Route route = Find(r);
  if (!route.redirect.empty()) {
    Redirect(w, r, route.redirect, kStatusMovedPermanently);
    return;
  }
  if (route.node == nullptr) {
    const std::string& escaped = r.raw_path.empty() ? r.path : r.raw_path;
    // Computed again because Route doesn't carry the path. Routes of other methods decide between
    // 405 and 404.
    std::string path = internal::CleanRequestPath(escaped);
    std::set<std::string> methods;
    impl_->MatchingMethods(path, methods);
    // Also counts routes that a trailing slash would reach, as Find does for its redirect.
    if (!path.ends_with('/')) impl_->MatchingMethods(path + "/", methods);
    // HEAD is served by GET routes, so it is listed too. The set sorts the names and drops
    // duplicates, for example "GET, HEAD, POST".
    if (methods.contains("GET")) methods.insert("HEAD");
    if (!methods.empty()) {
      std::string allow;
      for (const auto& m : methods) {
        if (!allow.empty()) allow += ", ";
        allow += m;
      }
      w.header().Set("Allow", allow);
      Error(w, "Method Not Allowed", kStatusMethodNotAllowed);
      return;
    }
    NotFound(w, r);
    return;
  }
  Bind(route, r);
  route.node->handler(w, r);
}

// The handler holds its own copy of the Mux, and through it the shared routes, so it may outlive
// this object.
Handler Mux::AsHandler() const { return internal::MuxHandler{*this, nullptr}; }

Handler Mux::AsHandler(std::function<void(ResponseWriter&, const Request&)> before) const {
  return internal::MuxHandler{*this, std::move(before)};
}

std::function<HeadStage(Request&)> Mux::AsHeadLookup() const {
  // Captured by value for the same reason: the lookup doesn't depend on this object's lifetime.
  Mux self = *this;
  return [self](Request& r) { return self.HeadFor(r); };
}

}  // namespace mw::http
