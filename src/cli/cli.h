// The command tree: nested commands with typed flags, persistent flags that
// subcommands inherit, persistent hooks (only the nearest one runs), argument
// validators, the standard help and completion commands and --version. Errors
// (unknown command or flag, bad value, wrong argument count, a command's own
// failure) are thrown out of Execute as vux::Error and never printed here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace vux::cli {

// StringSlice splits each occurrence at commas; StringArray keeps every
// occurrence whole, one element each. Int and Int64 flags both hold 64-bit
// values (the two differ only in their type word); Float64 flags hold finite
// values only.
enum class FlagType { String, Bool, Int, Int64, Float64, Duration, StringSlice, StringArray };

// The type word of a flag type as shown in usage lines and dumps ("string",
// "bool", "int", "int64", "float64", "duration", "stringSlice", "stringArray").
std::string_view TypeName(FlagType t);

class Flag {
 public:
  std::string name;
  std::string shorthand;  // one letter or empty
  std::string usage;
  FlagType type = FlagType::String;
  bool hidden = false;
  bool required = false;
  // Set by every assignment from the command line, also of a zero value.
  bool changed = false;
  // The default as text ("", "false", "0", "0s", "[]", "[a,b]").
  std::string defValue;
  // String flags only: when set, every value given on the command line is
  // handed to it before it is stored; a throw refuses the value. With
  // valueType, a String flag can carry a value of its own kind (a tri-state
  // boolean that always takes a value, say).
  std::function<void(std::string_view)> parse;
  // The value's type word in usage lines; empty: the type's own.
  std::string valueType;

  // Parses text into the value (flag syntax: "true"/"false" for booleans,
  // Go integer/float/duration forms, comma-separated lists). Throws on bad
  // text with the parser's own message, and FlagValueError for a float that
  // is not finite (NaN, an infinity, or a number beyond the float range).
  void Set(std::string_view text);
  // The current value as text, in the same form as defValue.
  std::string ValueString() const;

  // Typed access; throws when the type does not match.
  const std::string& String() const;
  bool Bool() const;
  int64_t Int() const;
  double Float64() const;
  std::chrono::nanoseconds Duration() const;
  // The elements of a list flag (StringSlice or StringArray).
  const std::vector<std::string>& StringSlice() const;

 private:
  friend class FlagSet;
  std::string* s_ = nullptr;
  bool* b_ = nullptr;
  int64_t* i_ = nullptr;
  int64_t* i64_ = nullptr;
  double* f_ = nullptr;
  std::chrono::nanoseconds* d_ = nullptr;
  std::vector<std::string>* sl_ = nullptr;
  bool sliceFresh_ = true;  // the first Set of a list replaces the default
  struct Storage {
    std::string s;
    bool b = false;
    int64_t i = 0;
    int64_t i64 = 0;
    double f = 0;
    std::chrono::nanoseconds d{0};
    std::vector<std::string> sl;
  };
  std::unique_ptr<Storage> own_ = std::make_unique<Storage>();
};

// An ordered set of flags. Values live in the flag, or in a variable the
// caller binds with the *Var forms (which must outlive the set).
class FlagSet {
 public:
  Flag& String(std::string_view name, std::string_view shorthand, std::string_view def,
               std::string_view usage);
  Flag& Bool(std::string_view name, std::string_view shorthand, bool def, std::string_view usage);
  Flag& Int(std::string_view name, std::string_view shorthand, int64_t def, std::string_view usage);
  Flag& Int64(std::string_view name, std::string_view shorthand, int64_t def, std::string_view usage);
  Flag& Float64(std::string_view name, std::string_view shorthand, double def, std::string_view usage);
  Flag& Duration(std::string_view name, std::string_view shorthand, std::chrono::nanoseconds def,
                 std::string_view usage);
  Flag& StringSlice(std::string_view name, std::string_view shorthand,
                    const std::vector<std::string>& def, std::string_view usage);
  Flag& StringArray(std::string_view name, std::string_view shorthand,
                    const std::vector<std::string>& def, std::string_view usage);

  Flag& StringVar(std::string* p, std::string_view name, std::string_view shorthand,
                  std::string_view def, std::string_view usage);
  Flag& BoolVar(bool* p, std::string_view name, std::string_view shorthand, bool def,
                std::string_view usage);
  Flag& IntVar(int64_t* p, std::string_view name, std::string_view shorthand, int64_t def,
               std::string_view usage);
  Flag& Int64Var(int64_t* p, std::string_view name, std::string_view shorthand, int64_t def,
                 std::string_view usage);
  Flag& Float64Var(double* p, std::string_view name, std::string_view shorthand, double def,
                   std::string_view usage);
  Flag& DurationVar(std::chrono::nanoseconds* p, std::string_view name, std::string_view shorthand,
                    std::chrono::nanoseconds def, std::string_view usage);
  Flag& StringSliceVar(std::vector<std::string>* p, std::string_view name,
                       std::string_view shorthand, const std::vector<std::string>& def,
                       std::string_view usage);
  Flag& StringArrayVar(std::vector<std::string>* p, std::string_view name,
                       std::string_view shorthand, const std::vector<std::string>& def,
                       std::string_view usage);

  Flag* Lookup(std::string_view name) const;
  Flag* ShorthandLookup(std::string_view shorthand) const;
  // In declaration order.
  std::vector<Flag*> All() const;
  bool Empty() const { return flags_.empty(); }

 private:
  Flag& add(std::string_view name, std::string_view shorthand, std::string_view usage, FlagType t);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// A flag value of the right syntax that no command can use (a float flag
// given NaN, an infinity or a number beyond the float range). The message
// names the flag; like every other malformed value it is a parser error.
class FlagValueError : public Error {
 public:
  using Error::Error;
};

// An integer flag's value for a consumer that takes an int: values beyond
// the int range stop at its ends, so a huge value stays out of every range
// a command checks instead of wrapping around into it.
int ClampToInt(int64_t v);

class Command;
using CommandFn = std::function<void(Command& cmd, const std::vector<std::string>& args)>;
// Throws (a vux::Error) when the arguments do not fit.
using ArgsFn = std::function<void(Command& cmd, const std::vector<std::string>& args)>;

// Argument validators with the parser's texts.
ArgsFn NoArgs();                        // "unknown command %q for %q"
ArgsFn ArbitraryArgs();
ArgsFn ExactArgs(int n);                // "accepts %d arg(s), received %d"
ArgsFn MinimumNArgs(int n);             // "requires at least %d arg(s), only received %d"
ArgsFn MaximumNArgs(int n);             // "accepts at most %d arg(s), received %d"
ArgsFn RangeArgs(int min, int max);     // "accepts between %d and %d arg(s), received %d"

class Command {
 public:
  // The usage line: the name, then argument placeholders ("get <id>").
  std::string use;
  std::string shortHelp;
  std::string longHelp;
  std::string example;
  std::vector<std::string> aliases;
  bool hidden = false;
  // Set on the root: adds --version/-v printing "<name> version <version>".
  std::string version;
  ArgsFn args;  // empty: any arguments (the root refuses unknown subcommands)
  // Hands every argument to the command unparsed (flags included).
  bool disableFlagParsing = false;

  CommandFn run;
  CommandFn preRun;
  CommandFn postRun;
  CommandFn persistentPreRun;
  CommandFn persistentPostRun;

  Command() = default;
  Command(std::string use, std::string shortHelp) : use(std::move(use)), shortHelp(std::move(shortHelp)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The first word of use.
  std::string Name() const;
  // The names from the root down to this command, joined by spaces.
  std::string CommandPath() const;
  // The usage line with the parent path in front ("vux media get <id>").
  std::string UseLine() const;

  Command* Parent() const { return parent_; }
  Command& Root();
  // Adds a subcommand; returns it.
  Command& AddCommand(std::unique_ptr<Command> c);
  template <typename... Cs>
  void AddCommands(Cs&&... cs) { (AddCommand(std::forward<Cs>(cs)), ...); }
  void RemoveCommand(Command* c);
  // Subcommands in the order they were added.
  std::vector<Command*> Commands() const;
  Command* FindChild(std::string_view name) const;
  bool HasSubCommands() const { return !children_.empty(); }
  // Has a visible subcommand (not hidden; help excluded as in usage text).
  bool HasAvailableSubCommands() const;
  bool Runnable() const { return static_cast<bool>(run); }
  bool IsAvailableCommand() const;

  // The command's own flags (including its persistent ones, after parsing
  // starts) and the flags it hands down to its subcommands.
  FlagSet& Flags() { return flags_; }
  FlagSet& PersistentFlags() { return persistentFlags_; }
  // Persistent flags of the ancestors, nearest first, shadowed names once.
  std::vector<Flag*> InheritedFlags() const;
  // Own flags and own persistent flags, in declaration order.
  std::vector<Flag*> LocalFlags() const;
  // Every flag the command accepts: local, then inherited.
  std::vector<Flag*> AllFlags() const;
  // Looks a flag up among local and inherited flags by name.
  Flag* LookupFlag(std::string_view name) const;
  // Whether the named flag was given on the command line.
  bool Changed(std::string_view name) const;
  void MarkFlagRequired(std::string_view name);

  // The standard help flag (added when missing), help command, completion
  // command and its hidden completion request command.
  void InitDefaultHelpFlag();
  void InitDefaultVersionFlag();
  void InitDefaultHelpCmd();
  void InitDefaultCompletionCmd();

  // The help text of this command.
  std::string HelpText() const;
  std::string UsageText() const;

  // Runs the tree over args (without the program name). Help and version
  // output go to out. Throws on any failure.
  void Execute(const std::vector<std::string>& args);
  // Writer for help and version output (standard output by default).
  void SetOut(std::ostream* out) { out_ = out; }
  std::ostream& Out() const;

  // Positional arguments after "--" (index into the argument list), -1 when
  // no "--" was given.
  int ArgsLenAtDash() const { return argsLenAtDash_; }

 private:
  friend struct Executor;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet flags_;
  FlagSet persistentFlags_;
  std::ostream* out_ = nullptr;
  int argsLenAtDash_ = -1;
};

// The bash completion script for the root command.
std::string BashCompletion(const Command& root);

}  // namespace vux::cli
