// The non-template parts of typed decoding: scalars, aliases, merges and
// the messages, as yaml.v3 words them.
#include "yaml/decode.h"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <cstdlib>
#include <memory>

#include "base/format.h"
#include "base/utf8.h"

namespace mw::yaml {

// Turns parsed nodes into C++ scalars, walks mappings with their merges, and copies nodes free of
// outside aliases. Two kinds of failure are kept apart: a value of the wrong type is added to the
// state's error list while decoding goes on with a success Status, and a failed Status stops it.
// Deref follows aliases and pushes their targets on a stack that Undo must pop by the same number;
// the stack also exposes cycles. MakeTypeErrors joins the recorded lines into one error and
// attaches the list, which CallHook takes out again.
Error MakeTypeErrors(std::vector<std::string> errors) {
  std::string text = "yaml: unmarshal errors:";
  for (const auto& e : errors) text += "\n  " + e;
  return Error(std::move(text)).WithDetail(TypeErrors{std::move(errors)});
}

namespace detail {
namespace {

// yaml.v3 allows alias expansion a share of all decoding that shrinks as
// documents grow, so a small document cannot expand into millions of nodes.
double AllowedAliasRatio(int64_t decode_count) {
  constexpr int64_t kLow = 400000;
  constexpr int64_t kHigh = 4000000;
  if (decode_count <= kLow) return 0.99;
  if (decode_count >= kHigh) return 0.10;
  // Falls in a straight line between the two bounds: at 2,200,000 steps, halfway, the share is
  // 0.99 - 0.89 * 0.5 = 0.545.
  return 0.99 - 0.89 * (static_cast<double>(decode_count - kLow) / static_cast<double>(kHigh - kLow));
}

}  // namespace

void DecodeState::TypeError(const Node& n, std::string_view type) {
  std::string tag = n.ShortTag();
  std::string value;
  if (tag != kSeqTag && tag != kMapTag) {
    if (n.value.size() > 10) {
      value = " `" + n.value.substr(0, 7) + "...`";
    } else {
      value = " `" + n.value + "`";
    }
  }
  errors.push_back("line " + std::to_string(n.line) + ": cannot unmarshal " + tag + value + " into " +
                   std::string(type));
  good = false;
}

Status DecodeState::Step() {
  ++decode_count;
  if (alias_depth > 0) ++alias_count;
  // Both counts must pass a floor before the share matters, so short documents are left alone. At
  // 2000 steps with 1981 of them under an alias, 0.9905 is over 0.99 and decoding stops.
  if (alias_count > 100 && decode_count > 1000 &&
      static_cast<double>(alias_count) / static_cast<double>(decode_count) > AllowedAliasRatio(decode_count)) {
    return Fail("yaml: document contains excessive aliasing");
  }
  return {};
}

// Adds to pushed rather than setting it, so the caller starts it at 0 and hands it to Undo after
// using the target. Success with a null pointer means a document without a top node.
Result<const Node*> Deref(DecodeState& st, const Node& n, int& pushed) {
  const Node* p = &n;
  if (p->kind == Kind::kDocument) {
    p = p->Top();
    if (p == nullptr) return p;
  }
  while (p->kind == Kind::kAlias) {
    if (p->alias == nullptr) return Fail(Sprintf("yaml: line %d: unknown anchor '%s' referenced", p->line, p->value));
    // The stack holds the targets now being decoded. For &x [*x], the first *x pushes the
    // sequence, and the *x met inside it finds that entry and fails, where it would otherwise
    // recurse without end.
    for (const Node* e : st.expanding) {
      if (e == p->alias) return Fail(Sprintf("yaml: anchor '%s' value contains itself", p->value));
    }
    st.expanding.push_back(p->alias);
    ++st.alias_depth;
    ++pushed;
    p = p->alias;
  }
  return p;
}

void Undo(DecodeState& st, int pushed) {
  for (int i = 0; i < pushed; ++i) {
    st.expanding.pop_back();
    --st.alias_depth;
  }
}

// A hook's type errors join the list and the call then counts as a success, so decoding can go on
// and gather more. Other errors pass through unchanged.
Status CallHook(DecodeState& st, Status result) {
  if (result) return result;
  if (const TypeErrors* te = result.error().As<TypeErrors>()) {
    st.errors.insert(st.errors.end(), te->errors.begin(), te->errors.end());
    return {};
  }
  return result;
}

std::string DemangledName(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && d ? d.get() : mangled;
  if (name.starts_with("mw::")) name = name.substr(4);
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name.compare(i, 2, "::") == 0) {
      out += '.';
      ++i;
    } else {
      out += name[i];
    }
  }
  return out;
}

Status DecodeString(DecodeState& st, const Node& n, std::string& out) {
  return WithValue(
      st, n,
      [&](const Node& v) -> Status {
        if (v.kind != Kind::kScalar) {
          st.TypeError(v, "string");
          return {};
        }
        out = v.value;
        return {};
      },
      [] {});
}

Status DecodeBool(DecodeState& st, const Node& n, bool& out) {
  return WithValue(
      st, n,
      [&](const Node& v) -> Status {
        if (v.kind == Kind::kScalar) {
          Resolved r = ResolveScalar(v);
          if (const bool* b = std::get_if<bool>(&r.value)) {
            out = *b;
            return {};
          }
          // YAML 1.1 spellings, for fields that are booleans.
          if (r.tag == kStrTag) {
            static constexpr std::string_view kTrue[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
            static constexpr std::string_view kFalse[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
            for (auto t : kTrue) {
              if (v.value == t) {
                out = true;
                return {};
              }
            }
            for (auto f : kFalse) {
              if (v.value == f) {
                out = false;
                return {};
              }
            }
          }
        }
        st.TypeError(v, "bool");
        return {};
      },
      [] {});
}

Status DecodeInt(DecodeState& st, const Node& v, int64_t min, uint64_t max, std::string_view type, bool is_unsigned,
                 uint64_t& bits) {
  // `v` is already behind aliases and not null (the caller's WithValue).
  if (v.kind == Kind::kScalar) {
    Resolved r = ResolveScalar(v);
    if (const int64_t* i = std::get_if<int64_t>(&r.value)) {
      // Negative values skip the comparison with max, as the cast would make them huge. With min
      // -128 and max 127, -5 passes, while 200 is refused and ends as a type error.
      bool fits = is_unsigned ? *i >= 0 && static_cast<uint64_t>(*i) <= max
                              : *i >= min && (*i < 0 || static_cast<uint64_t>(*i) <= max);
      if (fits) {
        bits = static_cast<uint64_t>(*i);
        return {};
      }
    } else if (const uint64_t* u = std::get_if<uint64_t>(&r.value)) {
      if (*u <= max) {
        bits = *u;
        return {};
      }
    } else if (const double* d = std::get_if<double>(&r.value)) {
      // yaml.v3 takes a float that fits, cutting its fraction.
      if (std::isfinite(*d)) {
        // The range is tested before the fraction is cut: with max 127, 3.9 gives 3 but 127.5 is
        // refused.
        if (is_unsigned && *d >= 0 && *d <= static_cast<double>(max)) {
          bits = static_cast<uint64_t>(*d);
          return {};
        }
        if (!is_unsigned && *d >= static_cast<double>(min) && *d <= static_cast<double>(max)) {
          // Goes through int64_t because converting a negative double straight to an unsigned type
          // is undefined.
          bits = static_cast<uint64_t>(static_cast<int64_t>(*d));
          return {};
        }
      }
    }
  }
  st.TypeError(v, type);
  return {};
}

Status DecodeFloat(DecodeState& st, const Node& v, double& out) {
  if (v.kind == Kind::kScalar) {
    Resolved r = ResolveScalar(v);
    if (const int64_t* i = std::get_if<int64_t>(&r.value)) {
      out = static_cast<double>(*i);
      return {};
    }
    if (const uint64_t* u = std::get_if<uint64_t>(&r.value)) {
      out = static_cast<double>(*u);
      return {};
    }
    if (const double* d = std::get_if<double>(&r.value)) {
      out = *d;
      return {};
    }
  }
  st.TypeError(v, "float64");
  return {};
}

NodePtr EncodeFloat(double v) {
  std::string text;
  if (std::isnan(v)) {
    text = ".nan";
  } else if (std::isinf(v)) {
    text = v > 0 ? ".inf" : "-.inf";
  } else {
    text = FormatFloat(v, 'g', -1, 64);
    // yaml.v3 writes 1e+06 as 1e+06; Go's %g form is kept as is.
  }
  return NewScalar(std::move(text), kFloatTag);
}

namespace {

void Inside(const Node& n, std::unordered_set<const Node*>& set) {
  set.insert(&n);
  for (const auto& c : n.content) Inside(*c, set);
}

// Replaces, in place, aliases whose target lies outside the copy by copies of that target;
// original holds the nodes of the copy itself. One Step per node makes the copying count toward
// the alias limit.
Status DetachAliases(DecodeState& st, Node& n, const std::unordered_set<const Node*>& original) {
  if (Status s = st.Step(); !s) return s;
  if (n.kind == Kind::kAlias && n.alias != nullptr && !original.contains(n.alias)) {
    for (const Node* e : st.expanding) {
      if (e == n.alias) return Fail(Sprintf("yaml: anchor '%s' value contains itself", n.value));
    }
    st.expanding.push_back(n.alias);
    ++st.alias_depth;
    // Expands aliases inside the target as well, so its children need no walk afterwards. The
    // state is restored before the result is checked, which keeps it balanced on failure too.
    auto copy = Detached(st, *n.alias);
    st.expanding.pop_back();
    --st.alias_depth;
    if (!copy) return Fail(copy.error());
    NodePtr c = std::move(*copy);
    // An anchor may be expanded in several places, and keeping it would define the same name
    // again. Position and comments come from the alias, whose place the copy takes.
    c->anchor.clear();
    c->line = n.line;
    c->column = n.column;
    c->head_comment = n.head_comment;
    c->line_comment = n.line_comment;
    c->foot_comment = n.foot_comment;
    n = std::move(*c);
    return {};
  }
  for (auto& child : n.content) {
    if (Status s = DetachAliases(st, *child, original); !s) return s;
  }
  return {};
}

}  // namespace

Result<NodePtr> Detached(DecodeState& st, const Node& n) {
  NodePtr copy = n.Clone();
  std::unordered_set<const Node*> inside;  // aliases into the copy stay aliases
  Inside(*copy, inside);
  if (Status s = DetachAliases(st, *copy, inside); !s) return Fail(s.error());
  return copy;
}

bool DuplicateKeys(DecodeState& st, const Node& m) {
  // Keys compare by kind and text, as yaml.v3 compares them; a hash keeps
  // large mappings linear. Messages come in yaml.v3's order: by first key,
  // then by repeat.
  std::unordered_map<std::string, std::vector<size_t>> seen;
  bool any = false;
  for (size_t i = 0; i + 1 < m.content.size(); i += 2) {
    const Node& k = *m.content[i];
    // Tag and quoting are not part of the key, so a and "a" count as repeats, while a scalar and
    // an alias with the same text do not.
    auto& at = seen[std::string(1, static_cast<char>(k.kind)) + k.value];
    at.push_back(i);
    any = any || at.size() > 1;
  }
  if (!any) return false;
  std::vector<std::pair<size_t, size_t>> pairs;
  // A key found at 0, 2 and 6 gives the pairs (0,2), (0,6) and (2,6), so three messages. The sort
  // below is needed because the map has no fixed order.
  for (const auto& [key, at] : seen) {
    for (size_t a = 0; a < at.size(); ++a) {
      for (size_t b = a + 1; b < at.size(); ++b) pairs.emplace_back(at[a], at[b]);
    }
  }
  std::sort(pairs.begin(), pairs.end());
  for (const auto& [i, j] : pairs) {
    const Node& ki = *m.content[i];
    const Node& kj = *m.content[j];
    st.errors.push_back(Sprintf("line %d: mapping key %s already defined at line %d", kj.line, Quote(kj.value), ki.line));
  }
  return true;
}

namespace {

bool IsMergeKey(const Node& k) {
  return k.kind == Kind::kScalar && k.value == "<<" && (k.tag.empty() || k.tag == kMergeTag) &&
         (k.style & (kDoubleQuotedStyle | kSingleQuotedStyle | kLiteralStyle | kFoldedStyle)) == 0;
}

}  // namespace

Status ForPairs(DecodeState& st, const Node& m,
                const std::function<Status(const std::string&, const Node&, const Node&)>& each) {
  // When set, this holds the keys already taken by mappings that win over this one. It is cleared
  // while entries are handed out, so a mapping nested in a value does not lose keys to that set.
  std::unordered_set<std::string>* outer = st.merged;
  st.merged = nullptr;
  const Node* merge = nullptr;
  for (size_t i = 0; i + 1 < m.content.size(); i += 2) {
    const Node& k = *m.content[i];
    const Node& v = *m.content[i + 1];
    if (IsMergeKey(k)) {
      // Merging waits until the mapping's own keys are done. A later << replaces an earlier one.
      merge = &v;
      continue;
    }
    std::string key;
    size_t before = st.errors.size();
    if (Status s = DecodeString(st, k, key); !s) return s;
    // DecodeString reports a bad key in the error list and still succeeds, so a longer list is the
    // sign to skip the entry.
    if (st.errors.size() != before) continue;
    if (outer != nullptr) {
      if (outer->contains(key)) continue;
      outer->insert(key);
    }
    if (Status s = each(key, k, v); !s) return s;
  }
  st.merged = outer;
  if (merge == nullptr) return {};

  // The merged mappings fill only the keys that are not set.
  std::unordered_set<std::string> own;
  // A merge inside a merged mapping goes on with the same set, which by now includes this
  // mapping's keys; at the outermost level a new set is filled here.
  std::unordered_set<std::string>* keys = outer;
  if (keys == nullptr) {
    for (size_t i = 0; i + 1 < m.content.size(); i += 2) {
      if (m.content[i]->kind == Kind::kScalar) own.insert(m.content[i]->value);
    }
    keys = &own;
  }
  auto merge_one = [&](const Node& n) -> Status {
    int pushed = 0;
    auto target = Deref(st, n, pushed);
    if (!target) return Fail(target.error());
    Status s;
    if (*target == nullptr || (*target)->kind != Kind::kMapping) {
      s = Fail("yaml: map merge requires map or sequence of maps as the value");
    } else {
      std::unordered_set<std::string>* saved = st.merged;
      st.merged = keys;
      // For {a: 1, <<: [{a: 2, b: 3}, {b: 4}]}, the set already has a, so the first item hands out
      // just b: 3 and puts b in the set, and the second adds nothing. Earlier items win.
      s = ForPairs(st, **target, each);
      st.merged = saved;
    }
    Undo(st, pushed);
    return s;
  };
  int pushed = 0;
  auto target = Deref(st, *merge, pushed);
  if (!target) return Fail(target.error());
  Status s;
  if (*target != nullptr && (*target)->kind == Kind::kSequence) {
    for (const auto& item : (*target)->content) {
      s = merge_one(*item);
      if (!s) break;
    }
  } else if (*target != nullptr) {
    s = merge_one(**target);
  } else {
    s = Fail("yaml: map merge requires map or sequence of maps as the value");
  }
  Undo(st, pushed);
  return s;
}

}  // namespace detail
}  // namespace mw::yaml
