// The YAML node tree: documents as parsed, with styles, tags, anchors,
// comments and positions kept, so files can be edited and written back with
// the operator's layout. Modelled on the node of Go's yaml.v3.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mw::yaml {

enum class Kind : uint8_t { kDocument, kSequence, kMapping, kScalar, kAlias };

// Style bits, combinable as in yaml.v3 (kTagged with a quoting style, say).
enum Style : uint8_t {
  kTaggedStyle = 1,        // the tag is written even when implied
  kDoubleQuotedStyle = 2,  // "text"
  kSingleQuotedStyle = 4,  // 'text'
  kLiteralStyle = 8,       // |
  kFoldedStyle = 16,       // >
  kFlowStyle = 32,         // [a, b] and {a: b}
};

// Short forms of the core tags.
inline constexpr std::string_view kNullTag = "!!null";
inline constexpr std::string_view kBoolTag = "!!bool";
inline constexpr std::string_view kStrTag = "!!str";
inline constexpr std::string_view kIntTag = "!!int";
inline constexpr std::string_view kFloatTag = "!!float";
inline constexpr std::string_view kTimestampTag = "!!timestamp";
inline constexpr std::string_view kSeqTag = "!!seq";
inline constexpr std::string_view kMapTag = "!!map";
inline constexpr std::string_view kMergeTag = "!!merge";
inline constexpr std::string_view kBinaryTag = "!!binary";

// One node. A document holds at most one node in `content` (none for an
// empty file or one of comments only); a mapping holds its pairs as
// alternating key and value nodes, in file order, duplicates kept; a
// sequence holds its items. Comments keep their "#" markers, lines joined
// by "\n"; a head comment ending in "\n" had a blank line below it.
struct Node {
  Kind kind = Kind::kScalar;
  uint8_t style = 0;
  // Blank lines above the node in the source (above its head comment when
  // it has one), recorded for keys and sequence items that begin a line.
  uint8_t blank_above = 0;
  std::string tag;     // as written or resolved ("!!str"); empty: resolve from value
  std::string value;   // a scalar's text; an alias's anchor name
  std::string anchor;  // the anchor defined on this node, without "&"
  Node* alias = nullptr;  // an alias's target (not owned)
  std::string head_comment;
  std::string line_comment;
  std::string foot_comment;
  // The source's blank lines around comment lines, which the comments
  // themselves (read as yaml.v3 reads them) fold to one or drop: one count
  // per comment line, for a head comment above each line after the first
  // and then below the last, for a foot comment above each line. Emit
  // writes them back only when asked (EmitOptions::blank_lines), and only
  // while they still fit their comment.
  std::string head_blanks;
  std::string foot_blanks;
  int line = 0;    // 1-based; 0 for a node built in code
  int column = 0;  // 1-based
  std::vector<std::unique_ptr<Node>> content;

  // The tag as yaml.v3 reports it: the explicit or recorded tag, else the
  // tag the value resolves to (quoted and block scalars are strings).
  std::string ShortTag() const;
  // A scalar that reads as null (or an alias to one).
  bool IsNull() const;
  // The document's top node, or null when the document is empty. For other
  // kinds, the node itself.
  Node* Top();
  const Node* Top() const;

  // Mapping helpers. Pairs are counted from 0: pair i is content[2i] and
  // content[2i+1]. Keys compare by exact text.
  size_t PairCount() const { return content.size() / 2; }
  Node* KeyAt(size_t i) const { return content[2 * i].get(); }
  Node* ValueAt(size_t i) const { return content[2 * i + 1].get(); }
  // The first pair whose key text is `key`, or none.
  std::optional<size_t> FindKey(std::string_view key) const;
  // The value of the first pair of `key`, or null.
  Node* Get(std::string_view key) const;

  // Deep copy. Aliases pointing inside the copied subtree point into the
  // copy; others keep their target.
  std::unique_ptr<Node> Clone() const;
};

using NodePtr = std::unique_ptr<Node>;

// Builders. A text scalar is tagged !!str and written so it reads back as
// the same text (plain where possible, else quoted).
NodePtr NewScalar(std::string value, std::string_view tag = kStrTag, uint8_t style = 0);
NodePtr NewString(std::string value);
NodePtr NewInt(int64_t v);
NodePtr NewBool(bool v);
NodePtr NewNull();
// 'text', or "text" when the text holds a single quote.
NodePtr NewQuoted(std::string value);
// A block scalar (| with chomping and indentation indicators as needed).
NodePtr NewLiteral(std::string value);
NodePtr NewMapping(uint8_t style = 0);
NodePtr NewSequence(uint8_t style = 0);
NodePtr NewDocument(NodePtr top);

// Editing operations on a mapping node. None of them fails: a missing key
// is not an error. `m` must be a mapping.

// Appends a pair.
void AppendPair(Node& m, NodePtr key, NodePtr value);
// Inserts a pair so that it becomes pair `pos` (clamped to the end).
void InsertPair(Node& m, size_t pos, NodePtr key, NodePtr value);
// Removes pair `i` and returns its key and value. When the removed pair was
// the first of the mapping, its key's head comment (with its blank lines)
// moves to the new first key, so a file's opening comment (a licence line)
// survives the removal.
std::pair<NodePtr, NodePtr> RemovePairAt(Node& m, size_t i);
// Removes the first pair of `key`; says whether there was one.
bool RemoveKey(Node& m, std::string_view key);
// Sets `key` to `value`: an existing value is replaced in place and the new
// node takes its head and line comments (the key node is untouched, blank
// lines and all); a missing key is appended as a new text key.
void SetKey(Node& m, std::string_view key, NodePtr value);
// Changes the text of the first key `from` to `to`, keeping its place,
// value and comments. Says whether the key was there.
bool RenameKey(Node& m, std::string_view from, std::string_view to);
// The mapping under `key`. An existing mapping is returned where it stands;
// otherwise any pair of the key is removed and a new empty mapping is
// appended at the end.
Node* EnsureMapping(Node& m, std::string_view key);
// Drops every pair whose key is in `drop` and puts `pairs` where the first
// dropped pair stood (at the end when none was dropped); the first new key
// takes the head comment and the blank lines above the first dropped key.
void ReplaceKeys(Node& m, const std::vector<std::string_view>& drop,
                 std::vector<std::pair<NodePtr, NodePtr>> pairs);

}  // namespace mw::yaml
