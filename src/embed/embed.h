// Trees of files compiled into the program (the shipped rule library, the web
// console). Paths are relative, separated by "/", without a leading "./".
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mw::embed {

struct File {
  std::string_view path;
  std::string_view data;
};

struct Entry {
  std::string name;  // last element of the path
  bool is_dir;
};

class Tree {
 public:
  // `files` must be sorted by path and outlive the tree (the generated
  // sources keep them in static storage).
  explicit Tree(std::span<const File> files);

  // The bytes of the file at path, or nothing when there is no such file.
  std::optional<std::string_view> Read(std::string_view path) const;
  // Whether path names a directory of the tree; "" and "." name the root.
  bool IsDir(std::string_view path) const;
  // The direct entries of a directory in byte order; empty when there is none.
  std::vector<Entry> List(std::string_view dir) const;
  // Visits dir and everything below it in lexical order, each directory before
  // what it holds, as Go's fs.WalkDir does. fn gets the path and whether it is
  // a directory; the root is given as "." when dir is the root.
  void Walk(std::string_view dir,
            const std::function<void(std::string_view path, bool is_dir)>& fn) const;

  std::span<const File> Files() const { return files_; }
  std::size_t Count() const { return files_.size(); }

 private:
  std::span<const File> files_;
};

}  // namespace mw::embed
