/*
 * Answers file and directory queries from one sorted array of paths and contents. Directories have
 * no entries of their own: one exists when some file path starts with its name and a slash.
 * Queries clean their path first; Read and IsDir then search by halves, List scans the whole
 * array, and Walk recurses through IsDir and List.
 */
#include "embed/embed.h"

#include <algorithm>

namespace mw::embed {

namespace {

// "./rules/" becomes "rules", while "." and "./" become empty, the root. The result is a view into
// the caller's characters; ".." and doubled inner slashes are left alone.
std::string_view Clean(std::string_view p) {
  while (p.starts_with("./")) p.remove_prefix(2);
  while (p.ends_with('/')) p.remove_suffix(1);
  if (p == ".") return {};
  return p;
}

}  // namespace

Tree::Tree(std::span<const File> files) : files_(files) {
  // A tree made from no files carries one empty placeholder entry.
  if (files_.size() == 1 && files_[0].path.empty()) files_ = {};
}

std::optional<std::string_view> Tree::Read(std::string_view path) const {
  path = Clean(path);
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  if (it == files_.end() || it->path != path) return std::nullopt;
  return it->data;
}

bool Tree::IsDir(std::string_view path) const {
  path = Clean(path);
  // The root counts as a directory even in a tree without files.
  if (path.empty()) return true;
  std::string prefix(path);
  prefix += '/';
  // The slash in the prefix keeps part of a name from matching: "rules/we/" lands on
  // "rules/web/odd.txt", which does not start with it.
  auto it = std::lower_bound(files_.begin(), files_.end(), prefix,
                             [](const File& f, const std::string& p) { return f.path < p; });
  return it != files_.end() && it->path.starts_with(prefix);
}

std::vector<Entry> Tree::List(std::string_view dir) const {
  dir = Clean(dir);
  std::string prefix(dir);
  if (!prefix.empty()) prefix += '/';
  std::vector<Entry> out;
  for (const File& f : files_) {
    if (!f.path.starts_with(prefix)) continue;
    std::string_view rest = f.path.substr(prefix.size());
    size_t slash = rest.find('/');
    // Without a slash, find gives npos, so substr takes the whole rest and the entry is a file.
    Entry e{std::string(rest.substr(0, slash)), slash != std::string_view::npos};
    if (!out.empty() && out.back().name == e.name) continue;
    out.push_back(std::move(e));
  }
  // Path order is not name order: "a-b" sorts before "a/x", yet the entry "a" belongs before
  // "a-b".
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const Entry& a, const Entry& b) { return a.name == b.name; }),
            out.end());
  return out;
}

void Tree::Walk(std::string_view dir,
                const std::function<void(std::string_view path, bool is_dir)>& fn) const {
  dir = Clean(dir);
  if (!IsDir(dir)) {
    // A file is visited alone; a path that does not exist gives no call at all.
    if (Read(dir)) fn(dir, false);
    return;
  }
  std::string base = dir.empty() ? std::string(".") : std::string(dir);
  fn(base, true);
  for (const Entry& e : List(dir)) {
    std::string child = dir.empty() ? e.name : std::string(dir) + "/" + e.name;
    if (e.is_dir) {
      Walk(child, fn);
    } else {
      fn(child, false);
    }
  }
}

}  // namespace mw::embed
