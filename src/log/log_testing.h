// For tests: a sink that keeps every line written to it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "log/log.h"

namespace mw::log::testing {

class CaptureSink : public Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard l(mu_);
    text_ += line;
  }
  std::string Text() const {
    std::lock_guard l(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace mw::log::testing
