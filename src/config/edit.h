// The node-tree helpers that every editor of the configuration tree shares,
// beside src/yaml's own (SetKey, RemoveKey, EnsureMapping, ReplaceKeys):
// edits change a file's node tree, so what they do not touch (other keys,
// their order, comments, blank lines, quoting) stays as the operator wrote it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/scalars.h"
#include "base/error.h"
#include "yaml/node.h"

namespace mw::config {

// An optional text field of an edit: absent leaves `key` alone; blank after
// trimming removes its first pair; any other value puts the trimmed text in
// place of every pair of the key, where the first stood and under its head
// comment (replaceKeys), or at the end of `m`.
void setOrRemove(yaml::Node& m, std::string_view key, const std::optional<std::string>& value);

// A flow sequence ([...]) of text scalars, in order.
yaml::NodePtr flowTexts(const std::vector<std::string>& texts);
// A flow sequence of quoted texts (yaml::NewQuoted), in order.
yaml::NodePtr flowStrings(const std::vector<std::string>& texts);
// A flow sequence of integer scalars, in order; [] when empty.
yaml::NodePtr flowInts(const std::vector<uint16_t>& numbers);

// Thresholds written apart by commas ("5/10m, 20/1h"), empty pieces
// skipped. Errors: ParseThreshold's for the first bad piece, unchanged, or
// "no threshold given".
Result<std::vector<agent::config::Threshold>> parseThresholdList(std::string_view text);

// The one document of `data`, the content of the file at `path`: a second
// document is refused with "%s: one document per file" (the path), since an
// edit would drop it; the reader's errors come back unchanged, or with the
// path in front ("%s: %w") when `with_path`.
Result<yaml::NodePtr> parseOne(std::string_view path, std::string_view data,
                               bool with_path = false);

// A file read for an edit: its bytes and its document, whose top node is a
// mapping.
struct ReadDoc {
  std::string Bytes;
  yaml::NodePtr Doc;
  yaml::Node& Root() const { return *Doc->Top(); }
};
// Reads and parses the file at path. Errors: the read's, the reader's
// (parseOne), "%s: not a mapping" for an empty document or another top node.
Result<ReadDoc> readDoc(const std::string& path);

// The bytes of an edited document: indentation `indent`, no wrapping, text
// outside ASCII as is, the blank lines the file had kept, a line feed at the
// end. Fails when the writer does.
Result<std::string> encode(const yaml::Node& doc, int indent = 2);

}  // namespace mw::config
