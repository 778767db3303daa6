// Helpers shared by the store's tests: a temporary directory per test and a
// store opened in it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "store/store.h"

namespace mw::store::testing {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/store_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/state/controller.db";
  }
  void TearDown() override {
    if (store_) {
      // Every suite leaves a sound file behind.
      std::string check;
      EXPECT_TRUE(store_->db().QueryRow("PRAGMA integrity_check", {}, check));
      EXPECT_EQ(check, "ok");
      store_.reset();
    }
    std::filesystem::remove_all(dir_);
  }

  Store& OpenStore() { return OpenStore(Store::Options{}); }
  Store& OpenStore(const Store::Options& options) {
    auto s = Store::Open(path_, options);
    EXPECT_TRUE(s) << s.error().message();
    if (!s) std::abort();
    store_ = std::move(*s);
    return *store_;
  }

  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    auto s = store_->db().QueryRow(sql, {}, n);
    EXPECT_TRUE(s) << sql << ": " << s.error().message();
    return n;
  }

  std::string dir_, path_;
  std::unique_ptr<Store> store_;
};

}  // namespace mw::store::testing
