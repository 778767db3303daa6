// The raw editor: paths checked where they really lead, secrets masked only
// where the mask is sure to cover them, and restored only where one is
// stored.
#include "config/raw.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <vector>

#include "base/format.h"
#include "config/edit.h"
#include "config/fleet.h"
#include "files/files.h"
#include "text/match.h"
#include "text/text.h"
#include "yaml/parse.h"

namespace mw::config {

namespace {

using yaml::Node;

constexpr std::string_view kLibraryFolders[] = {"lists",   "packs",   "rules",   "agents",
                                                "parsers", "reports", "policies"};
constexpr std::string_view kTopFiles[] = {"controller.yaml", "trust.yaml", "exemptions.yaml"};
constexpr std::string_view kGenerated[] = {"lists.yaml", "machine.yaml", "controller-cli.yaml"};
constexpr std::string_view kSecretKeys[] = {"password", "imap_password", "turnstile_secret",
                                            "detect_secret"};

template <size_t N>
bool among(std::string_view s, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

// The checks on a path relative to the tree, cleaned.
Status reachable(const std::string& rel) {
  if (rel.empty() || rel.starts_with("..")) return Fail("not a path in the tree");
  if (rel.size() < 5 || !rel.ends_with(".yaml")) return Fail("only .yaml files");
  std::string_view first = text::Cut(rel, "/").before;
  size_t slashes = std::count(rel.begin(), rel.end(), '/');
  if (first == "exemptions.d") {
    std::string b(text::BaseName(rel));
    if (slashes > 1 || b.starts_with("source-") || among(b, kGenerated)) {
      return Fail(Sprintf("%s is generated — not a file the console edits", rel));
    }
  } else if (!among(first, kLibraryFolders) && !among(first, kTopFiles)) {
    return Fail(Sprintf("%s is not a file the console edits", rel));
  }
  if (slashes > 2) return Fail("too deep: kind/[dir/]name.yaml");
  return {};
}

std::string absolute(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return std::string(path);
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return cwd + "/" + std::string(path);
}

// An absolute path with every symbolic link on it followed as far as the
// path exists; what does not exist yet stays as written.
Result<std::string> resolved(const std::string& path) {
  std::vector<std::string> todo;  // components still to walk, the next last
  auto push = [&](std::string_view p) {
    std::vector<std::string_view> parts = text::Split(p, "/");
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.emplace_back(*it);
  };
  push(path);
  std::string out;
  int hops = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.back());
    todo.pop_back();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      out = out.substr(0, out.rfind('/') == std::string::npos ? 0 : out.rfind('/'));
      continue;
    }
    std::string next = out + "/" + c;
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      out = std::move(next);
      continue;
    }
    if (++hops > 40) return Fail(Sprintf("%s: too many levels of symbolic links", path));
    std::string target(4096, '\0');
    ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0) return Fail(Sprintf("readlink %s: %s", next, files::ErrnoText(errno)));
    target.resize(static_cast<size_t>(n));
    if (target.starts_with('/')) out.clear();
    push(target);
  }
  return out.empty() ? "/" : out;
}

struct Located {
  std::string file;         // the root joined with the cleaned relative path
  bool controller = false;  // it leads to the tree's controller.yaml
};

Result<Located> locate(std::string_view root, std::string_view rel) {
  std::string canon = text::CleanPath("/" + std::string(rel)).substr(1);
  if (Status s = reachable(canon); !s) return Fail(s.error());
  std::string file = text::CleanPath(std::string(root) + "/" + canon);
  auto real_root = resolved(absolute(root));
  if (!real_root) return Fail(real_root.error());
  auto real_file = resolved(absolute(file));
  if (!real_file) return Fail(real_file.error());
  std::string prefix = *real_root == "/" ? "/" : *real_root + "/";
  if (!real_file->starts_with(prefix)) return Fail("not a path in the tree");
  std::string real = real_file->substr(prefix.size());
  if (Status s = reachable(real); !s) return Fail(s.error());
  // controller.yaml may itself lead elsewhere in the tree: that file holds
  // its secrets then.
  auto real_controller =
      resolved(absolute(text::CleanPath(std::string(root) + "/controller.yaml")));
  bool controller =
      real == "controller.yaml" || (real_controller && *real_controller == *real_file);
  return Located{std::move(file), controller};
}

// ---- secrets ----

struct Line {
  size_t from, to;  // the line's bytes, without its CR LF or LF
};

std::vector<Line> linesOf(std::string_view text) {
  std::vector<Line> out;
  for (size_t at = 0; at <= text.size();) {
    size_t e = text.find('\n', at);
    if (e == std::string_view::npos) e = text.size();
    size_t to = e > at && text[e - 1] == '\r' ? e - 1 : e;
    out.push_back({at, to});
    if (e == text.size()) break;
    at = e + 1;
  }
  return out;
}

// The parts of a secret line: what stands before the value, the value as
// written, the trailing comment; none for another line.
struct SecretLine {
  std::string_view head, value, tail;
};
std::optional<SecretLine> secretLine(std::string_view line) {
  auto m = MaskedValuePattern().FindSubmatch(line);
  if (!m) return std::nullopt;
  return SecretLine{(*m)[1], (*m)[2], (*m)[3]};
}

std::string dotted(const std::vector<std::string>& path) { return text::Join(path, "."); }

// Every key named as a secret, with its key path, in the tree of `text`.
struct Secret {
  std::vector<std::string> path;
  const Node* key;
  const Node* value;
  bool in_flow;
};
void secretsIn(const Node& n, std::vector<std::string>& path, bool flow, std::vector<Secret>& out) {
  if (n.kind == yaml::Kind::kMapping) {
    for (size_t i = 0; i < n.PairCount(); ++i) {
      const Node& k = *n.KeyAt(i);
      path.push_back(k.value);
      if (k.kind == yaml::Kind::kScalar && among(std::string_view(k.value), kSecretKeys)) {
        out.push_back({path, &k, n.ValueAt(i), flow || (n.style & yaml::kFlowStyle) != 0});
      }
      secretsIn(*n.ValueAt(i), path, flow || (n.style & yaml::kFlowStyle) != 0, out);
      path.pop_back();
    }
  } else if (n.kind == yaml::Kind::kSequence) {
    for (size_t i = 0; i < n.content.size(); ++i) {
      path.push_back(std::to_string(i));
      secretsIn(*n.content[i], path, flow || (n.style & yaml::kFlowStyle) != 0, out);
      path.pop_back();
    }
  } else if (n.kind == yaml::Kind::kDocument) {
    for (const auto& c : n.content) secretsIn(*c, path, flow, out);
  }
}

// The secrets of `text` with the secret line each stands on, refused
// unless the mask of that line covers the whole value.
struct Covered {
  std::vector<std::string> path;
  size_t line;  // 0-based; npos for a key with nothing to hide
};
Result<std::vector<Covered>> covered(std::string_view text) {
  std::vector<Secret> found;
  yaml::Stream stream(text);
  std::vector<yaml::NodePtr> docs;  // kept alive while `found` points into them
  for (;;) {
    auto doc = stream.Next();
    if (!doc) {
      return Fail(
          Sprintf("controller.yaml does not parse (%s) — the raw "
                  "editor cannot hide its secrets",
                  doc.error().message()));
    }
    if (*doc == nullptr) break;
    std::vector<std::string> path;
    secretsIn(**doc, path, false, found);
    docs.push_back(std::move(*doc));
  }
  std::vector<Line> lines = linesOf(text);
  std::vector<Covered> out;
  for (const Secret& s : found) {
    const Node& k = *s.key;
    const Node& v = *s.value;
    // A key with nothing after it hides nothing.
    if (v.kind == yaml::Kind::kScalar && v.value.empty() && (v.style & ~yaml::kTaggedStyle) == 0) {
      out.push_back({s.path, std::string::npos});
      continue;
    }
    bool ok = !s.in_flow &&
              (k.style & (yaml::kSingleQuotedStyle | yaml::kDoubleQuotedStyle)) == 0 &&
              v.kind == yaml::Kind::kScalar &&
              (v.style & (yaml::kLiteralStyle | yaml::kFoldedStyle)) == 0 && v.line == k.line &&
              k.line >= 1 && static_cast<size_t>(k.line) <= lines.size();
    std::optional<SecretLine> sl;
    if (ok) {
      const Line& l = lines[k.line - 1];
      sl = secretLine(text.substr(l.from, l.to - l.from));
      ok = sl.has_value();
    }
    if (ok) {
      // The value as its line alone reads it must be the whole value: a
      // scalar that goes on below its key's line is not.
      auto alone = yaml::Parse("x: " + std::string(sl->value) + "\n");
      const Node* top = alone ? (*alone)->Top() : nullptr;
      ok = top != nullptr && top->kind == yaml::Kind::kMapping && top->PairCount() == 1 &&
           top->ValueAt(0)->kind == yaml::Kind::kScalar && top->ValueAt(0)->value == v.value;
    }
    if (!ok) {
      return Fail(
          Sprintf("controller.yaml: %s is not written on one line — "
                  "the raw editor cannot hide it",
                  dotted(s.path)));
    }
    out.push_back({s.path, static_cast<size_t>(k.line - 1)});
  }
  return out;
}

}  // namespace

Result<std::string> treePath(std::string_view root, std::string_view rel) {
  auto loc = locate(root, rel);
  if (!loc) return Fail(loc.error());
  return std::move(loc->file);
}

Result<std::string> maskSecrets(std::string_view text) {
  auto secrets = covered(text);
  if (!secrets) return Fail(secrets.error());
  // Only the lines the tree holds a secret on: a line that merely reads
  // like one (inside a block text, say) is shown and written back as is.
  std::vector<size_t> marked;
  for (const Covered& c : *secrets) {
    if (c.line != std::string::npos) marked.push_back(c.line);
  }
  std::sort(marked.begin(), marked.end());
  marked.erase(std::unique(marked.begin(), marked.end()), marked.end());
  std::vector<Line> lines = linesOf(text);
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (size_t i : marked) {
    const Line& l = lines[i];
    auto sl = secretLine(text.substr(l.from, l.to - l.from));
    size_t value = l.from + sl->head.size();
    out.append(text.substr(at, value - at));
    out += "\"";
    out += kKeptSecret;
    out += "\"";
    at = value + sl->value.size();
  }
  out.append(text.substr(at));
  return out;
}

Result<std::string> restoreSecrets(std::string_view text, std::string_view stored) {
  std::map<std::string, std::string> kept;  // key path -> the value as stored
  if (auto s = covered(stored)) {
    std::vector<Line> lines = linesOf(stored);
    for (const Covered& c : *s) {
      if (c.line == std::string::npos) continue;
      const Line& l = lines[c.line];
      kept[dotted(c.path)] =
          std::string(secretLine(stored.substr(l.from, l.to - l.from))->value);  // the last wins
    }
  }
  // Key paths of the new text's placeholders; a text that does not parse
  // is refused by the caller as it stands.
  std::vector<Secret> found;
  auto doc = yaml::Parse(text);
  if (!doc) return std::string(text);
  std::vector<std::string> path;
  secretsIn(**doc, path, false, found);
  std::vector<Line> lines = linesOf(text);
  std::map<size_t, std::string> values;  // line -> the stored value put back
  for (const Secret& s : found) {
    if (s.key->line < 1 || static_cast<size_t>(s.key->line) > lines.size()) continue;
    const Line& l = lines[s.key->line - 1];
    auto sl = secretLine(text.substr(l.from, l.to - l.from));
    if (!sl || text::Trim(sl->value, " \t\"'") != kKeptSecret) continue;
    auto it = kept.find(dotted(s.path));
    if (it == kept.end()) {
      return Fail(
          Sprintf("%s: <kept> stands for no stored secret here — type the value", dotted(s.path)));
    }
    values[static_cast<size_t>(s.key->line - 1)] = it->second;
  }
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (const auto& [line, value] : values) {
    const Line& l = lines[line];
    auto sl = secretLine(text.substr(l.from, l.to - l.from));
    size_t from = l.from + sl->head.size();
    out.append(text.substr(at, from - at));
    out += value;
    at = from + sl->value.size();
  }
  out.append(text.substr(at));
  // What is written must be hidden again on the next read.
  if (auto ok = covered(out); !ok) return Fail(ok.error());
  return out;
}

Result<std::string> ReadFile(std::string_view root, std::string_view rel) {
  auto loc = locate(root, rel);
  if (!loc) return Fail(loc.error());
  auto bytes = files::ReadFile(loc->file);
  if (!bytes) return Fail(bytes.error());
  if (loc->controller) return maskSecrets(*bytes);
  return bytes;
}

Result<Change> WriteFile(std::string_view root, std::string_view rel, std::string_view text,
                         bool write) {
  auto loc = locate(root, rel);
  if (!loc) return Fail(loc.error());
  std::optional<std::string> stored;
  if (auto bytes = files::ReadFile(loc->file)) stored = std::move(*bytes);
  if (text::TrimSpace(text).empty()) return Fail("an empty file — delete it instead");
  std::string next(text);
  if (loc->controller) {
    auto restored = restoreSecrets(text, stored.value_or(""));
    if (!restored) return Fail(restored.error());
    next = std::move(*restored);
  }
  yaml::Stream stream(next);
  for (;;) {
    auto doc = stream.Next();
    if (!doc) return Fail(Sprintf("not valid YAML: %v", doc.error()));
    if (*doc == nullptr) break;
  }
  auto [change, s] = writeChange(loc->file, std::move(stored), std::move(next), write);
  if (!s) return Fail(s.error());
  return std::move(change);
}

}  // namespace mw::config
