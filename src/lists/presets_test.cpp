// The catalogue of ready-made published lists: the product's own rows only
// with a list server, every row a published list whose publisher is
// credited.
#include <gtest/gtest.h>

#include "json/writer.h"
#include "lists/lists.h"

namespace mw::lists {
namespace {

TEST(PresetsTest, RowsAndTheirListServer) {
  auto bare = PresetsAt("");
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare[0].Name, "malicious-ip");
  EXPECT_EQ(bare[1].Name, "malicious-ip-full");
  EXPECT_EQ(bare[1].URLs.size(), 4u);

  auto full = PresetsAt("https://lists.example");
  ASSERT_EQ(full.size(), 4u);
  EXPECT_EQ(full[2].Name, "aws-ireland-scanners");
  EXPECT_EQ(full[3].Name, "baidu");
  EXPECT_EQ(full[3].URLs, std::vector<std::string>{"https://lists.example/baidu.txt"});
  const std::vector<std::string> refresh = {"1h", "1h", "6h", "24h"};
  for (size_t i = 0; i < full.size(); ++i) {
    const Preset& p = full[i];
    EXPECT_EQ(p.Format, "lines") << p.Name;
    EXPECT_EQ(p.Refresh, refresh[i]) << p.Name;
    EXPECT_FALSE(p.Description.empty()) << p.Name;
    EXPECT_FALSE(p.Note.empty()) << p.Name;
    for (const auto& u : p.URLs) EXPECT_TRUE(u.starts_with("https://")) << u;
    // The aggregate's licence, the product's daily rebuild.
    EXPECT_NE(p.Attribution.find(i < 2 ? "MIT" : "daily"), std::string::npos) << p.Attribution;
  }
  // The build's own catalogue has no row of a list server it was not given.
  for (const auto& p : Presets()) EXPECT_FALSE(p.URLs.front().empty());
  auto text = json::Marshal(bare[0]);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with(R"({"name":"malicious-ip","description":")")) << *text;
}

}  // namespace
}  // namespace mw::lists
