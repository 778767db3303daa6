// Reading YAML text into node trees, one document after another, with
// comments attached to their nodes as yaml.v3 attaches them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "yaml/node.h"

namespace mw::yaml {

// The detail of a syntax error (Error::As<SyntaxError>()): where the input
// stopped making sense, 1-based.
struct SyntaxError {
  int line = 0;
  int column = 0;
  std::string message;  // without the "yaml: line ..." prefix
};

// Bounds on what one input may build; beyond them parsing fails.
inline constexpr int kMaxDepth = 200;

// Reads the documents of one input in order. The input must outlive the
// stream; the nodes it returns copy their texts and stand alone.
class Stream {
 public:
  explicit Stream(std::string_view data);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The next document node, or null at the end of the input. A document's
  // line is that of its "---" or of its first node. Errors read
  // "yaml: line L, column C: message" and carry a SyntaxError. After an
  // error the stream stays at its end.
  Result<NodePtr> Next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The first document of `data` (an empty document for empty input).
Result<NodePtr> Parse(std::string_view data);

}  // namespace mw::yaml
