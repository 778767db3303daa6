// The shared node-tree helpers of the configuration editors.
#include "config/edit.h"

#include "base/format.h"
#include "config/rules.h"
#include "files/files.h"
#include "text/text.h"
#include "yaml/emit.h"
#include "yaml/parse.h"

namespace mw::config {

// No value leaves m alone, a value that is blank once trimmed removes the key, and anything else
// is stored trimmed, so " a " becomes "a".
void setOrRemove(yaml::Node& m, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  std::string trimmed(text::TrimSpace(*value));
  if (trimmed.empty()) {
    yaml::RemoveKey(m, key);
    return;
  }
  std::vector<std::pair<yaml::NodePtr, yaml::NodePtr>> pair;
  pair.emplace_back(yaml::NewString(std::string(key)), yaml::NewString(std::move(trimmed)));
  replaceKeys(m, {key}, std::move(pair));
}

// Order and duplicates are kept, and an empty list gives an empty sequence rather than null.
yaml::NodePtr flowTexts(const std::vector<std::string>& texts) {
  yaml::NodePtr seq = yaml::NewSequence(yaml::kFlowStyle);
  for (const auto& t : texts) seq->content.push_back(yaml::NewString(t));
  return seq;
}

yaml::NodePtr flowStrings(const std::vector<std::string>& texts) {
  yaml::NodePtr seq = yaml::NewSequence(yaml::kFlowStyle);
  // The one difference from flowTexts: each item is built with NewQuoted instead of NewString.
  for (const auto& t : texts) seq->content.push_back(yaml::NewQuoted(t));
  return seq;
}

yaml::NodePtr flowInts(const std::vector<uint16_t>& numbers) {
  yaml::NodePtr seq = yaml::NewSequence(yaml::kFlowStyle);
  for (uint16_t n : numbers) seq->content.push_back(yaml::NewInt(n));
  return seq;
}

Result<std::vector<agent::config::Threshold>> parseThresholdList(std::string_view text) {
  std::vector<agent::config::Threshold> out;
  for (std::string_view piece : text::Split(text, ",")) {
    piece = text::TrimSpace(piece);
    // Blank pieces are skipped, so a trailing comma does no harm, but one bad piece fails the
    // whole list.
    if (piece.empty()) continue;
    auto t = agent::config::ParseThreshold(piece);
    if (!t) return Fail(t.error());
    out.push_back(*t);
  }
  // Text such as " , " ends here, so a successful result holds at least one threshold.
  if (out.empty()) return Fail("no threshold given");
  return out;
}

Result<yaml::NodePtr> parseOne(std::string_view path, std::string_view data, bool with_path) {
  yaml::Stream stream(data);
  auto first = stream.Next();
  if (!first) return Fail(with_path ? Errorf("%s: %w", path, first.error()) : first.error());
  // An empty stream is no error here; readDoc turns down a document without a top node itself.
  if (*first == nullptr) return yaml::NewDocument(nullptr);
  auto second = stream.Next();
  // A parse error after the first document gets this message too, and the path is named whatever
  // with_path says.
  if (!second || *second != nullptr) return Fail(Sprintf("%s: one document per file", path));
  return std::move(*first);
}

Result<ReadDoc> readDoc(const std::string& path) {
  auto bytes = files::ReadFile(path);
  if (!bytes) return Fail(bytes.error());
  auto doc = parseOne(path, *bytes);
  if (!doc) return Fail(doc.error());
  const yaml::Node* top = (*doc)->Top();
  if (top == nullptr || top->kind != yaml::Kind::kMapping)
    return Fail(Sprintf("%s: not a mapping", path));
  // The bytes are returned exactly as read, so they can serve as `before` in writeChange.
  return ReadDoc{std::move(*bytes), std::move(*doc)};
}

Result<std::string> encode(const yaml::Node& doc, int indent) {
  return yaml::Emit(doc, yaml::EmitOptions{.indent = indent, .blank_lines = true});
}

}  // namespace mw::config
