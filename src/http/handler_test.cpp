// The buffered answer: writes of every kind add up in order.
#include "http/handler.h"

#include <gtest/gtest.h>

namespace mw::http {
namespace {

TEST(ResponseWriterTest, WritesAddUpWhateverTheirKind) {
  // A text handed over is taken as the body only when nothing came before.
  struct Case {
    int status;  // 0: none set before writing
    std::vector<std::pair<bool, std::string>> writes;  // moved?, bytes
    std::string want;
  };
  const Case cases[] = {
      {0, {{true, "{\"a\":1}\n"}}, "{\"a\":1}\n"},
      {0, {{false, "ab"}, {true, "cd"}}, "abcd"},
      {0, {{true, "ab"}, {false, "cd"}, {true, "ef"}}, "abcdef"},
      {0, {{true, ""}, {true, "x"}}, "x"},
      {404, {{true, "gone"}}, "gone"},
  };
  for (const auto& c : cases) {
    ResponseWriter w;
    if (c.status != 0) w.WriteHeader(c.status);
    for (const auto& [moved, bytes] : c.writes) {
      if (moved) {
        w.Write(std::string(bytes));
      } else {
        w.Write(std::string_view(bytes));
      }
    }
    EXPECT_EQ(w.body(), c.want);
    EXPECT_EQ(w.status(), c.status != 0 ? c.status : kStatusOK);
    EXPECT_TRUE(w.wrote_header());
  }
  ResponseWriter w;
  w.Write("literal");
  EXPECT_EQ(w.body(), "literal");
}

}  // namespace
}  // namespace mw::http
