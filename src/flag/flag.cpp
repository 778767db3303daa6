// Go's flag package: parsing, values of the common kinds, usage text.
#include "flag/flag.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "base/format.h"
#include "base/utf8.h"
#include "text/scan.h"

namespace mw::flag {

namespace {

// Go's flag package reports these two in place of strconv's own wording.
constexpr std::string_view kErrParse = "parse error";
constexpr std::string_view kErrRange = "value out of range";

using text::NumErr;
using text::ParseUint0;

// strconv.ParseInt(s, 0, 64), storing what Go stores on failure too.
NumErr ParseInt0(std::string_view s, int64_t& out) {
  out = 0;
  if (s.empty()) return NumErr::kSyntax;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  NumErr e = ParseUint0(s, un);
  // Only a syntax error ends here, with out left at 0; otherwise the comparisons below decide on
  // the magnitude in un.
  if (e == NumErr::kSyntax) return e;
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && un >= kCutoff) {
    out = std::numeric_limits<int64_t>::max();
    return NumErr::kRange;
  }
  // The negative side reaches one further: a magnitude of exactly 2^63 is refused with a plus sign
  // or none, but is the valid minimum with a minus.
  if (neg && un > kCutoff) {
    out = std::numeric_limits<int64_t>::min();
    return NumErr::kRange;
  }
  // Negating in unsigned arithmetic avoids signed overflow for 2^63. For "-5", 0 - 5 wraps to 2^64
  // - 5, which converts to -5.
  out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return NumErr::kNone;
}

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool def) : v_(def) {}
  std::string String() const override { return v_ ? "true" : "false"; }
  Status Set(std::string_view s) override {
    // strconv.ParseBool's words.
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
      v_ = true;
      return {};
    }
    // Stored before the text is checked, so a false word and an unknown word both leave the flag
    // false.
    v_ = false;
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return {};
    return Fail(std::string(kErrParse));
  }
  bool IsBoolFlag() const override { return true; }
  // With no type word, a one-letter switch is short enough for PrintDefaults to keep its help on
  // the same line.
  std::string_view TypeName() const override { return ""; }
  std::string ZeroText() const override { return "false"; }
  bool* ptr() { return &v_; }

 private:
  bool v_;
};

class StringValue final : public Value {
 public:
  explicit StringValue(std::string def) : v_(std::move(def)) {}
  std::string String() const override { return v_; }
  Status Set(std::string_view s) override {
    v_ = s;
    return {};
  }
  std::string_view TypeName() const override { return "string"; }
  bool QuoteDefault() const override { return true; }
  std::string* ptr() { return &v_; }

 private:
  std::string v_;
};

class IntValue final : public Value {
 public:
  explicit IntValue(int64_t def) : v_(def) {}
  std::string String() const override { return std::to_string(v_); }
  Status Set(std::string_view s) override {
    // Writes straight into v_, so a failed Set changes the value too: 0 after a syntax error, the
    // nearest limit after a range error.
    NumErr e = ParseInt0(s, v_);
    if (e == NumErr::kSyntax) return Fail(std::string(kErrParse));
    if (e == NumErr::kRange) return Fail(std::string(kErrRange));
    return {};
  }
  std::string_view TypeName() const override { return "int"; }
  std::string ZeroText() const override { return "0"; }
  int64_t* ptr() { return &v_; }

 private:
  int64_t v_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(timeutil::Duration def) : v_(def) {}
  std::string String() const override { return timeutil::DurationString(v_); }
  Status Set(std::string_view s) override {
    auto d = timeutil::ParseDuration(s);
    if (!d) {
      // A bad text replaces the earlier value with zero rather than keeping it.
      v_ = timeutil::Duration{0};
      return Fail(std::string(kErrParse));
    }
    v_ = *d;
    return {};
  }
  std::string_view TypeName() const override { return "duration"; }
  std::string ZeroText() const override { return "0s"; }
  timeutil::Duration* ptr() { return &v_; }

 private:
  timeutil::Duration v_;
};

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}

// Registers a flag for the typed definers and for Var. The returned reference, and the pointers
// parseOne puts in actual_, stay valid because a std::map does not move its entries when others
// are added.
Flag& FlagSet::define(std::unique_ptr<Value> owned, Value* value, std::string name,
                      std::string usage) {
  if (formal_.contains(name)) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  // Var passes null here, since its caller keeps ownership.
  if (owned) owned_.push_back(std::move(owned));
  // Taken before any parsing of this flag, so the usage text goes on showing the default after Set
  // has changed the value.
  std::string def = value->String();
  Flag f{name, std::move(usage), value, std::move(def)};
  return formal_.emplace(std::move(name), std::move(f)).first->second;
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  auto v = std::make_unique<BoolValue>(def);
  // Both pointers are taken before v is moved away. The move hands over ownership but leaves the
  // object in place on the heap, so they stay good while owned_ holds it. The other typed definers
  // do the same.
  bool* p = v->ptr();
  Value* raw = v.get();
  define(std::move(v), raw, std::move(name), std::move(usage));
  return p;
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  auto v = std::make_unique<StringValue>(std::move(def));
  std::string* p = v->ptr();
  Value* raw = v.get();
  define(std::move(v), raw, std::move(name), std::move(usage));
  return p;
}

int64_t* FlagSet::Int(std::string name, int64_t def, std::string usage) {
  auto v = std::make_unique<IntValue>(def);
  int64_t* p = v->ptr();
  Value* raw = v.get();
  define(std::move(v), raw, std::move(name), std::move(usage));
  return p;
}

timeutil::Duration* FlagSet::Duration(std::string name, timeutil::Duration def, std::string usage) {
  auto v = std::make_unique<DurationValue>(def);
  timeutil::Duration* p = v->ptr();
  Value* raw = v.get();
  define(std::move(v), raw, std::move(name), std::move(usage));
  return p;
}

void FlagSet::Var(Value* value, std::string name, std::string usage) {
  define(nullptr, value, std::move(name), std::move(usage));
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(std::string(name));
  return it == formal_.end() ? nullptr : &it->second;
}

// Prints the message and the usage text, then returns the same message as an error, so what is
// printed and what Parse returns agree.
Error FlagSet::failf(std::string message) {
  *out_ << message << '\n';
  Usage();
  return Error(std::move(message));
}

// Takes one flag, with its argument if it needs one, off the front of args_. False means the flags
// have ended and args_ holds the words left over; an error ends Parse.
Result<bool> FlagSet::parseOne() {
  if (args_.empty()) return false;
  // A copy, because the erase calls below would invalidate a reference to the front word.
  const std::string s = args_.front();
  // An empty word, a lone "-" and a word without a dash stop the parsing and stay in args_.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    ++minuses;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // "---n" leaves the name "-n" and "-=1" leaves "=1"; both are refused before the word is removed
  // from args_.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(failf(Sprintf("bad flag syntax: %s", s)));
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Splits at the first equals sign only: "config=a=b" gives the name "config" and the value
  // "a=b".
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when the set defines no such flag, so a set may define its own "h" or "help".
    // An attached value, as in "--help=1", is ignored.
    if (name == "help" || name == "h") {
      Usage();
      return Fail(Error(kErrHelp));
    }
    return Fail(failf(Sprintf("flag provided but not defined: -%s", name)));
  }
  Flag& f = it->second;
  // A switch never takes the next word: in "-t false" the flag becomes true and "false" is the
  // first word left over.
  if (f.value->IsBoolFlag()) {
    if (has_value) {
      if (auto st = f.value->Set(value); !st) {
        return Fail(
            failf(Sprintf("invalid boolean value %q for -%s: %v", value, name, st.error())));
      }
    } else if (auto st = f.value->Set("true"); !st) {
      return Fail(failf(Sprintf("invalid boolean flag %s: %v", name, st.error())));
    }
  } else {
    // The next word is taken even when it starts with a dash, so "-s -a" sets s to "-a". An
    // attached empty value, as in "-s=", counts as given.
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!has_value) return Fail(failf(Sprintf("flag needs an argument: -%s", name)));
    if (auto st = f.value->Set(value); !st) {
      return Fail(failf(Sprintf("invalid value %q for flag -%s: %v", value, name, st.error())));
    }
  }
  // Recorded only after Set succeeded, so IsSet is false for a flag whose only value was refused.
  actual_[name] = &f;
  return true;
}

// Replaces the words of an earlier call, but flag values and the record behind IsSet carry over
// between calls on the same set.
Status FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  for (;;) {
    Result<bool> seen = parseOne();
    if (!seen) return Fail(std::move(seen.error()));
    if (!*seen) return {};
  }
}

void FlagSet::Usage() const {
  if (name_.empty()) {
    *out_ << "Usage:\n";
  } else {
    *out_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

// "read from `file` there" gives the name "file" and the help "read from file there". A single
// back quote has no partner, so the help stays as it is and the type name is used.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.usage;
  if (auto i = usage.find('`'); i != std::string::npos) {
    if (auto j = usage.find('`', i + 1); j != std::string::npos) {
      std::string name = usage.substr(i + 1, j - i - 1);
      return {name, usage.substr(0, i) + name + usage.substr(j + 1)};
    }
  }
  return {std::string(flag.value->TypeName()), usage};
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, flag] : formal_) {
    std::string b = "  -" + name;
    auto [type, usage] = UnquoteUsage(flag);
    // "  -t" is 4 bytes and gets a tab, while "  -n int" is 8 and moves its help to the next line.
    if (!type.empty()) b += " " + type;
    // A one-byte name with no type word keeps its help on the same line.
    b += b.size() <= 4 ? "\t" : "\n    \t";
    // Further lines of a help text get the same indent as the first.
    for (char c : usage) {
      b += c;
      if (c == '\n') b += "    \t";
    }
    // Compared as text, so a number defaulting to 0 prints no default. A kind that keeps the base
    // ZeroText prints any default that is not empty.
    if (flag.def_value != flag.value->ZeroText()) {
      b += flag.value->QuoteDefault() ? Sprintf(" (default %q)", flag.def_value)
                                      : Sprintf(" (default %v)", flag.def_value);
    }
    *out_ << b << '\n';
  }
}

}  // namespace mw::flag
