// The shipped library written to disk loads through the tree loader with no
// error, both as the library under an empty tree and as a tree of its own.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agent/config/load.h"
#include "shipped/shipped.h"

namespace mw::shipped {
namespace {

namespace fs = std::filesystem;
namespace config = mw::agent::config;

TEST(Load, TheWrittenLibraryLoadsCleanly) {
  fs::path dir = fs::temp_directory_path() / ("moat-shipped-load-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::path lib = dir / "library";
  fs::path tree = dir / "tree";
  fs::create_directories(tree);
  WriteResult w = Write(lib.string());
  ASSERT_TRUE(w.status) << w.status.error().message();

  std::string old = config::LibraryDir();
  config::SetLibraryDir(lib.string());
  auto over = config::load(tree.string());
  config::SetLibraryDir("");
  auto alone = config::load(lib.string());
  config::SetLibraryDir(old);

  for (auto* c : {&over, &alone}) {
    ASSERT_TRUE(*c) << (*c).error().message();
    EXPECT_EQ((*c)->Rules.size(), 23u);
    EXPECT_EQ((*c)->Packs.size(), 6u);
    EXPECT_EQ((*c)->Policies.size(), 8u);
    EXPECT_GE((*c)->Parsers.size(), 29u);
    for (const auto& n : (*c)->Notes) ADD_FAILURE() << n.String();
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mw::shipped
