// Writing, counting and naming the embedded rule library.
#include "shipped/shipped.h"

#include <sys/stat.h>

#include "embedded/shipped_library.h"
#include "files/files.h"

namespace mw::shipped {
namespace {

// The tree's root, ".", maps to dir itself. Otherwise exactly one slash separates the parts: "out"
// and "out/" both give "out/rules/x" for "rules/x".
std::string Join(const std::string& dir, std::string_view path) {
  if (path == ".") return dir;
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += path;
  return out;
}

// An unlisted folder gives an empty key, which Names takes to mean that no line can match.
std::string_view NameKey(std::string_view folder) {
  if (folder == "rules") return "rule:";
  if (folder == "packs") return "pack:";
  if (folder == "parsers") return "parser:";
  if (folder == "policies") return "policy:";
  if (folder == "reports") return "report:";
  return {};
}

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

const embed::Tree& Library() { return mw::embedded::ShippedLibrary(); }

WriteResult Write(const std::string& dir) {
  WriteResult res;
  const embed::Tree& tree = Library();
  tree.Walk(".", [&](std::string_view path, bool is_dir) {
    // The callback returns nothing and so cannot end the walk; after a failure the remaining paths
    // are passed over, which keeps the first error and the counts.
    if (!res.status) return;
    std::string target = Join(dir, path);
    if (is_dir) {
      res.status = files::LibcWords(files::MkdirAll(target, 0750));
      return;
    }
    struct stat st;
    // lstat does not follow links, so even a dangling symbolic link counts as present and is kept.
    if (::lstat(target.c_str(), &st) == 0) {
      ++res.kept;
      return;
    }
    res.status = files::LibcWords(files::WriteNew(target, *tree.Read(path), 0640));
    if (res.status) ++res.written;
  });
  return res;
}

std::map<std::string, int> Count() {
  std::map<std::string, int> out;
  for (const auto& f : Library().Files()) {
    auto slash = f.path.rfind('/');
    // Keyed by the full parent path; a file at the top level counts under ".".
    std::string folder(slash == std::string_view::npos ? "." : f.path.substr(0, slash));
    ++out[folder];
  }
  return out;
}

std::set<std::string> Names(std::string_view folder) {
  std::set<std::string> out;
  std::string_view key = NameKey(folder);
  const embed::Tree& tree = Library();
  for (const auto& e : tree.List(folder)) {
    if (e.is_dir) continue;
    std::string path = std::string(folder) + "/" + e.name;
    std::string_view text = *tree.Read(path);
    while (!text.empty()) {
      auto nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      // A last line without a newline empties text, which ends the loop.
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      // The key must start the line, so an indented one is ignored.
      if (key.empty() || !line.starts_with(key)) continue;
      std::string_view name = Trim(line.substr(key.size()));
      if (!name.empty()) out.emplace(name);
      // Stops at the first key line even when its name is blank; such a file adds nothing.
      break;
    }
  }
  return out;
}

}  // namespace mw::shipped
