// Node tree helpers and the editing operations on mappings.
#include "yaml/node.h"

#include <algorithm>
#include <unordered_map>

#include "yaml/resolve.h"

namespace mw::yaml {
namespace {

// Copies the subtree depth first and records in `copies` which new node stands for which source
// node. Alias pointers are copied as they are, so they still aim at the source tree until Relink
// has run. The fields are copied by hand: one added to Node has to be added here as well, or
// clones lose it.
NodePtr CloneInto(const Node& n, std::unordered_map<const Node*, Node*>& copies) {
  auto c = std::make_unique<Node>();
  c->kind = n.kind;
  c->style = n.style;
  c->tag = n.tag;
  c->value = n.value;
  c->anchor = n.anchor;
  c->alias = n.alias;
  c->head_comment = n.head_comment;
  c->line_comment = n.line_comment;
  c->foot_comment = n.foot_comment;
  c->blank_above = n.blank_above;
  c->head_blanks = n.head_blanks;
  c->foot_blanks = n.foot_blanks;
  c->line = n.line;
  c->column = n.column;
  copies[&n] = c.get();
  c->content.reserve(n.content.size());
  for (const auto& child : n.content) c->content.push_back(CloneInto(*child, copies));
  return c;
}

// Runs only once the map is complete, so a target is found wherever it sits in the subtree. A
// target that is not in the map lies outside the copy and keeps its pointer, so such a clone
// depends on that outside node staying alive.
void Relink(Node& n, const std::unordered_map<const Node*, Node*>& copies) {
  if (n.alias != nullptr) {
    auto it = copies.find(n.alias);
    if (it != copies.end()) n.alias = it->second;
  }
  for (auto& child : n.content) Relink(*child, copies);
}

// Skipping an empty side avoids a stray line break. A first comment that ends in "\n" keeps its
// blank line: "# a\n" and "# b" give "# a\n\n# b".
std::string JoinComments(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "\n" + b;
}

}  // namespace

std::string Node::ShortTag() const {
  switch (kind) {
    case Kind::kDocument:
      return "";
    case Kind::kMapping:
      return tag.empty() ? std::string(kMapTag) : tag;
    case Kind::kSequence:
      return tag.empty() ? std::string(kSeqTag) : tag;
    case Kind::kAlias:
      return alias != nullptr ? alias->ShortTag() : "";
    case Kind::kScalar:
      break;
  }
  // A recorded tag wins over the text, so NewString("5") stays a string; only an untagged scalar
  // is resolved from its value.
  if (!tag.empty()) return tag;
  return std::string(ResolveScalar(*this).tag);
}

bool Node::IsNull() const {
  if (kind == Kind::kAlias) return alias != nullptr && alias->IsNull();
  return kind == Kind::kScalar && ShortTag() == kNullTag;
}

Node* Node::Top() {
  if (kind != Kind::kDocument) return this;
  return content.empty() ? nullptr : content[0].get();
}

const Node* Node::Top() const {
  if (kind != Kind::kDocument) return this;
  return content.empty() ? nullptr : content[0].get();
}

std::optional<size_t> Node::FindKey(std::string_view key) const {
  // Testing i + 1 ends the loop at once on empty content, with no unsigned wraparound, and skips a
  // last node that has no partner.
  for (size_t i = 0; i + 1 < content.size(); i += 2) {
    // The kind test matters because an alias keeps its anchor name in `value`: the key *a must not
    // match "a".
    if (content[i]->value == key && content[i]->kind == Kind::kScalar) return i / 2;
  }
  return std::nullopt;
}

Node* Node::Get(std::string_view key) const {
  auto i = FindKey(key);
  return i ? ValueAt(*i) : nullptr;
}

NodePtr Node::Clone() const {
  std::unordered_map<const Node*, Node*> copies;
  NodePtr c = CloneInto(*this, copies);
  Relink(*c, copies);
  return c;
}

NodePtr NewScalar(std::string value, std::string_view tag, uint8_t style) {
  auto n = std::make_unique<Node>();
  n->kind = Kind::kScalar;
  n->tag = std::string(tag);
  n->value = std::move(value);
  n->style = style;
  return n;
}

NodePtr NewString(std::string value) { return NewScalar(std::move(value), kStrTag); }
NodePtr NewInt(int64_t v) { return NewScalar(std::to_string(v), kIntTag); }
NodePtr NewBool(bool v) { return NewScalar(v ? "true" : "false", kBoolTag); }
NodePtr NewNull() { return NewScalar("", kNullTag); }

NodePtr NewQuoted(std::string value) {
  // The style is chosen before the text is moved away on the next line.
  uint8_t style = value.find('\'') == std::string::npos ? kSingleQuotedStyle : kDoubleQuotedStyle;
  return NewScalar(std::move(value), kStrTag, style);
}

NodePtr NewLiteral(std::string value) { return NewScalar(std::move(value), kStrTag, kLiteralStyle); }

NodePtr NewMapping(uint8_t style) {
  auto n = std::make_unique<Node>();
  n->kind = Kind::kMapping;
  n->tag = std::string(kMapTag);
  n->style = style;
  return n;
}

NodePtr NewSequence(uint8_t style) {
  auto n = std::make_unique<Node>();
  n->kind = Kind::kSequence;
  n->tag = std::string(kSeqTag);
  n->style = style;
  return n;
}

NodePtr NewDocument(NodePtr top) {
  auto n = std::make_unique<Node>();
  n->kind = Kind::kDocument;
  if (top) n->content.push_back(std::move(top));
  return n;
}

void AppendPair(Node& m, NodePtr key, NodePtr value) {
  m.content.push_back(std::move(key));
  m.content.push_back(std::move(value));
}

void InsertPair(Node& m, size_t pos, NodePtr key, NodePtr value) {
  // The position counts pairs, the index nodes: pos 9 in a mapping of two pairs is clamped to 2
  // and gives index 4, the end.
  size_t at = std::min(pos, m.PairCount()) * 2;
  // The value goes in first; inserting the key at the same index then pushes it one place right,
  // behind its key.
  m.content.insert(m.content.begin() + at, std::move(value));
  m.content.insert(m.content.begin() + at, std::move(key));
}

// `i` must be below PairCount(); it is not checked here.
std::pair<NodePtr, NodePtr> RemovePairAt(Node& m, size_t i) {
  NodePtr key = std::move(m.content[2 * i]);
  NodePtr value = std::move(m.content[2 * i + 1]);
  m.content.erase(m.content.begin() + 2 * i, m.content.begin() + 2 * i + 2);
  // The pair is already erased, so content[0] is the former second key. When no pair is left, the
  // comment stays on the returned key.
  if (i == 0 && !m.content.empty() && !key->head_comment.empty()) {
    Node& next = *m.content[0];
    // The joined comment's blank lines: the moved comment's, then where it
    // meets the next key's own comment the larger gap of the two.
    std::string blanks = key->head_blanks;
    // For example, counts {1} meeting a key with blank_above 2 and counts {0} become {2, 0}: still
    // one count per comment line.
    if (!next.head_comment.empty() && !blanks.empty()) {
      auto gap = std::max(static_cast<unsigned char>(blanks.back()), next.blank_above);
      blanks.back() = static_cast<char>(gap);
      blanks += next.head_blanks;
    }
    next.head_comment = JoinComments(key->head_comment, next.head_comment);
    next.head_blanks = std::move(blanks);
    next.blank_above = key->blank_above;
    // Cleared so that a caller who inserts the returned key elsewhere does not write the comment
    // twice.
    key->head_comment.clear();
    key->head_blanks.clear();
  }
  return {std::move(key), std::move(value)};
}

bool RemoveKey(Node& m, std::string_view key) {
  auto i = m.FindKey(key);
  if (!i) return false;
  RemovePairAt(m, *i);
  return true;
}

void SetKey(Node& m, std::string_view key, NodePtr value) {
  auto i = m.FindKey(key);
  if (!i) {
    AppendPair(m, NewString(std::string(key)), std::move(value));
    return;
  }
  NodePtr& old = m.content[2 * *i + 1];
  // Copied before the assignment below destroys the old node. The new value's own head and line
  // comments are overwritten, even by empty ones; the old foot comment and anchor are not carried
  // over.
  value->head_comment = old->head_comment;
  value->head_blanks = old->head_blanks;
  value->line_comment = old->line_comment;
  old = std::move(value);
}

bool RenameKey(Node& m, std::string_view from, std::string_view to) {
  auto i = m.FindKey(from);
  if (!i) return false;
  m.KeyAt(*i)->value = std::string(to);
  return true;
}

Node* EnsureMapping(Node& m, std::string_view key) {
  auto i = m.FindKey(key);
  // An alias to a mapping does not count as one here, so its pair is replaced.
  if (i && m.ValueAt(*i)->kind == Kind::kMapping) return m.ValueAt(*i);
  if (i) RemovePairAt(m, *i);
  AppendPair(m, NewString(std::string(key)), NewMapping());
  return m.content.back().get();
}

void ReplaceKeys(Node& m, const std::vector<std::string_view>& drop,
                 std::vector<std::pair<NodePtr, NodePtr>> pairs) {
  std::vector<NodePtr> kept;
  std::optional<size_t> place;
  std::string head, head_blanks;
  uint8_t blank_above = 0;
  for (size_t i = 0; i + 1 < m.content.size(); i += 2) {
    const Node& k = *m.content[i];
    bool dropped = k.kind == Kind::kScalar && std::find(drop.begin(), drop.end(), k.value) != drop.end();
    if (dropped) {
      if (!place) {
        // Counted in kept pairs: dropping b and d from a, b, c, d gives place 1, so the new pairs
        // land between a and c.
        place = kept.size() / 2;
        head = k.head_comment;
        head_blanks = k.head_blanks;
        blank_above = k.blank_above;
      }
      continue;
    }
    kept.push_back(std::move(m.content[i]));
    kept.push_back(std::move(m.content[i + 1]));
  }
  if (!pairs.empty()) {
    Node& first = *pairs.front().first;
    // Replaces whatever comment the first new key brought, with an empty one when no pair was
    // dropped.
    first.head_comment = head;
    first.head_blanks = head_blanks;
    first.blank_above = blank_above;
  }
  size_t at = place ? *place * 2 : kept.size();
  std::vector<NodePtr> out;
  out.reserve(kept.size() + 2 * pairs.size());
  for (size_t i = 0; i < at; ++i) out.push_back(std::move(kept[i]));
  for (auto& [k, v] : pairs) {
    out.push_back(std::move(k));
    out.push_back(std::move(v));
  }
  for (size_t i = at; i < kept.size(); ++i) out.push_back(std::move(kept[i]));
  // Dropped pairs live until this assignment, so `drop` may view key texts of `m` itself.
  m.content = std::move(out);
}

}  // namespace mw::yaml
