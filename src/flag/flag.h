// Command-line flags read the way Go's flag package reads them (a set that
// reports errors instead of exiting): the same syntax, the same error lines
// and the same usage text, so the program's command line behaves like the
// agents' tools.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "timeutil/duration.h"

namespace mw::flag {

// The error Parse returns when -h or -help was asked for and no such flag is
// defined; the usage text has then been printed.
inline constexpr ErrorKind kErrHelp{"flag: help requested"};

// A flag's value. Set parses a text into it; String gives its current text.
class Value {
 public:
  virtual ~Value() = default;
  virtual std::string String() const = 0;
  virtual Status Set(std::string_view text) = 0;
  // A switch takes no argument: -name alone means true.
  virtual bool IsBoolFlag() const { return false; }
  // The word the usage text puts after the flag's name when the help text
  // names none: "string", "int", "duration", "" for switches, "value" else.
  virtual std::string_view TypeName() const { return "value"; }
  // The text of the zero value of this kind: defaults equal to it are not
  // printed in the usage text.
  virtual std::string ZeroText() const { return ""; }
  // Whether the usage text quotes the default (text flags).
  virtual bool QuoteDefault() const { return false; }
};

struct Flag {
  std::string name;
  std::string usage;
  Value* value;           // owned by the set or by the caller of Var
  std::string def_value;  // the default as text
};

class FlagSet {
 public:
  // A set whose usage text is headed "Usage of <name>:" ("Usage:" when the
  // name is empty). Messages go to standard error until SetOutput.
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a flag. The returned pointer stays valid as long as the set;
  // defining a name twice is a programming error and aborts.
  bool* Bool(std::string name, bool def, std::string usage);
  std::string* String(std::string name, std::string def, std::string usage);
  int64_t* Int(std::string name, int64_t def, std::string usage);
  timeutil::Duration* Duration(std::string name, timeutil::Duration def, std::string usage);
  // Defines a flag over a value the caller owns; it must outlive the set.
  // The default text is the value's String() at this call.
  void Var(Value* value, std::string name, std::string usage);

  // Reads flags from the front of args (without the program or command
  // name) until the first word that is not a flag or a lone "--", which is
  // dropped. On an error prints its line and the usage text to the output
  // and returns it; -h, -help, --h or --help (when not defined) print the
  // usage and return an error of kind kErrHelp.
  Status Parse(const std::vector<std::string>& args);

  // The words left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // Whether the flag was given on the command line.
  bool IsSet(std::string_view name) const { return actual_.contains(std::string(name)); }
  // The flag of that name, or null.
  const Flag* Lookup(std::string_view name) const;

  const std::string& Name() const { return name_; }
  std::ostream& Output() const { return *out_; }
  // Where errors and the usage text go; the stream must outlive the set.
  void SetOutput(std::ostream& out) { out_ = &out; }

  // "Usage of <name>:\n" and then PrintDefaults.
  void Usage() const;
  // Every flag, sorted by name, as Go prints them: "  -name type\n    \thelp
  // (default ...)\n", or "  -x\thelp\n" for a one-letter switch.
  void PrintDefaults() const;

 private:
  Flag& define(std::unique_ptr<Value> owned, Value* value, std::string name, std::string usage);
  // One flag from the front of the remaining words: true when one was read.
  Result<bool> parseOne();
  Error failf(std::string message);

  std::string name_;
  std::ostream* out_;
  std::vector<std::unique_ptr<Value>> owned_;
  std::map<std::string, Flag> formal_;
  std::map<std::string, Flag*> actual_;
  std::vector<std::string> args_;
};

// Go's flag.UnquoteUsage: the name in the first pair of back quotes of the
// help text (the quotes removed from the help), else the value's type name.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag);

}  // namespace mw::flag
