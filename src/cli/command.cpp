// Commands: the tree, finding the command named by the arguments, flag
// parsing, hooks and validators, help text and the standard commands.
#include <algorithm>
#include <iostream>
#include <map>
#include <set>

#include "base/text.h"
#include "cli/cli.h"

namespace vux::cli {

namespace {

// Turns an argument list into one command run. Execute adds the standard commands to the root,
// Executor::find walks down the tree by the words that are not flags or flag values, and
// Executor::execute parses the remaining arguments, answers help and version, then runs validator,
// hooks and command in a fixed order. The walk happens before parsing, so it has to judge for
// itself which flags consume the next word, and that judgement must agree with the parser's. Flag
// lookup, usage text and completion share the same rule: own flags first, then persistent flags of
// the nearest ancestor.
std::string quoteRuneByte(char c) { return std::string("'") + c + "'"; }

// substr clamps the length, so an s shorter than p simply compares unequal. An empty p matches
// every s.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Changes only the bytes A to Z, independent of the locale; bytes of UTF-8 sequences pass through
// untouched.
std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Edit distance with insert, delete and substitute costing 1 each, computed with two rows instead
// of a full table. prev holds the distances for the first i-1 characters of a, cur those for the
// first i.
size_t levenshtein(const std::string& a, const std::string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  // Row zero: turning an empty prefix of a into j characters of b takes j inserts. With an empty a
  // the outer loop never runs, and the result is b.size().
  for (size_t j = 0; j <= b.size(); j++) prev[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The three candidates are delete, insert, and substitute or keep. For "ls" against "list"
      // the rows go 0 1 2 3 4, then 1 0 1 2 3, then 2 1 1 1 2, giving a distance of 2.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    // The finished row becomes the previous one, which is why the result is read from prev after
    // the loop and not from cur.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::string trimRightSpace(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) {
    s.pop_back();
  }
  return s;
}

// Pads with spaces to n bytes; a longer string is returned whole, never cut.
std::string rpad(const std::string& s, size_t n) {
  std::string out = s;
  if (out.size() < n) out.append(n - out.size(), ' ');
  return out;
}

// Whether a flag given as --name (no "=") takes no value of its own.
bool noOptFlag(const Command& c, std::string_view name) {
  // Help and version are answered by name because the walk down the tree runs before execute adds
  // these flags, so a lookup could still miss them. Without this, "--help media" would swallow
  // "media" as the flag's value.
  if (name == "help") return true;
  if (name == "version" && c.Parent() == nullptr && !c.version.empty()) return true;
  const Flag* f = c.LookupFlag(name);
  return f && f->type == FlagType::Bool;
}

// Shorthand counterpart of noOptFlag. The "v" case comes after the loop so that a declared flag
// using -v decides for itself whether it takes a value.
bool noOptShorthand(const Command& c, std::string_view sh) {
  if (sh == "h") return true;
  for (const Flag* f : c.AllFlags()) {
    if (f->shorthand == sh) return f->type == FlagType::Bool;
  }
  if (sh == "v" && c.Parent() == nullptr && !c.version.empty()) return true;
  return false;
}

// Whether the word s is a flag whose value is the next word ("--name v",
// "-n v"): no "=" in it, and not a flag that needs no value.
bool takesNextAsValue(const std::string& s, const Command& c) {
  // A long flag that is not known at this level counts as taking a value, so the word after it is
  // skipped in the search for commands.
  bool longNeedsValue = startsWith(s, "--") && s.find('=') == std::string::npos && !noOptFlag(c, s.substr(2));
  // Only the two-character form can borrow the next word here: "-n 5" does, while "-n5" already
  // carries its value.
  bool shortNeedsValue = !startsWith(s, "--") && startsWith(s, "-") && s.find('=') == std::string::npos &&
                         s.size() == 2 && !noOptShorthand(c, s.substr(1));
  return longNeedsValue || shortNeedsValue;
}

// The words of args that are neither flags nor flag values.
std::vector<std::string> stripFlags(const std::vector<std::string>& args, const Command& c) {
  std::vector<std::string> commands;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& s = args[i];
    // This test has to come before takesNextAsValue, which would read a bare "--" as a flag with
    // an empty name and skip the word behind it. Nothing after "--" can name a command.
    if (s == "--") break;
    if (takesNextAsValue(s, c)) {
      if (i + 1 >= args.size()) break;
      i++;
      continue;
    }
    // Drops flags that carry their own value or need none, a lone "-", and empty words, so a
    // caller may rely on the words being non-empty.
    if (!s.empty() && s[0] != '-') commands.push_back(s);
  }
  return commands;
}

// Returns args without the first occurrence of x that stands as a plain word. Flag values are
// skipped in the same way as in stripFlags, so in "--name media media get" the second "media" goes
// and the flag keeps its value. If x is not found, args come back unchanged.
std::vector<std::string> argsMinusFirstX(const std::vector<std::string>& args, const Command& c,
                                         const std::string& x) {
  for (size_t pos = 0; pos < args.size(); pos++) {
    const std::string& s = args[pos];
    if (s == "--") break;
    if (takesNextAsValue(s, c)) {
      pos++;
      continue;
    }
    if (!startsWith(s, "-") && s == x) {
      std::vector<std::string> ret(args.begin(), args.begin() + static_cast<long>(pos));
      ret.insert(ret.end(), args.begin() + static_cast<long>(pos) + 1, args.end());
      return ret;
    }
  }
  return args;
}

// Offers the available subcommands whose name is within two edits of the typed word or begins with
// it, ignoring ASCII case. "meida" is two substitutions from "media" and so suggests it. Returns
// an empty string when nothing is close, so the result can be appended to an error message as it
// is.
std::string suggestionsFor(const Command& c, const std::string& typed) {
  std::vector<std::string> found;
  for (Command* sub : c.Commands()) {
    if (!sub->IsAvailableCommand()) continue;
    std::string name = sub->Name();
    if (levenshtein(toLowerASCII(typed), toLowerASCII(name)) <= 2 ||
        startsWith(toLowerASCII(name), toLowerASCII(typed))) {
      found.push_back(name);
    }
  }
  if (found.empty()) return "";
  std::string out = "\n\nDid you mean this?\n";
  for (const auto& f : found) out += "\t" + f + "\n";
  return out;
}

std::string flagDisplayName(const Flag& f) {
  if (!f.shorthand.empty()) return "-" + f.shorthand + ", --" + f.name;
  return "--" + f.name;
}

// Compares the default's text, not a value, so it depends on the exact forms kept in defValue.
// Usage lines leave out "(default ...)" when this is true.
bool defaultIsZero(const Flag& f) {
  switch (f.type) {
    case FlagType::Bool: return f.defValue == "false";
    case FlagType::Duration: return f.defValue == "0" || f.defValue == "0s";
    case FlagType::Int:
    case FlagType::Int64:
    case FlagType::Float64: return f.defValue == "0";
    case FlagType::String: return f.defValue.empty();
    case FlagType::StringSlice:
    case FlagType::StringArray: return f.defValue == "[]";
  }
  return false;
}

// The usage lines of a list of flags, sorted by name, hidden ones left out.
std::string flagUsages(std::vector<Flag*> flags) {
  // The list was taken by value, so sorting it leaves the caller's declaration order alone.
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::string> lines;
  size_t maxlen = 0;
  for (const Flag* f : flags) {
    if (f->hidden) continue;
    std::string line = f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    // A name in back quotes inside the usage names the value.
    std::string usage = f->usage;
    std::string varname;
    size_t a = usage.find('`');
    // The second back quote is searched only when a first one exists; a single unpaired quote
    // leaves the usage text as it is.
    size_t b = a == std::string::npos ? a : usage.find('`', a + 1);
    if (a != std::string::npos && b != std::string::npos) {
      // For the usage text "write to `file`", varname becomes "file" and the text shown becomes
      // "write to file". This choice wins over valueType and the type's own word.
      varname = usage.substr(a + 1, b - a - 1);
      usage = usage.substr(0, a) + varname + usage.substr(b + 1);
    } else if (!f->valueType.empty()) {
      varname = f->valueType;
    } else {
      switch (f->type) {
        case FlagType::String: varname = "string"; break;
        case FlagType::Bool: varname = ""; break;
        case FlagType::Int: varname = "int"; break;
        case FlagType::Int64: varname = "int"; break;
        case FlagType::Float64: varname = "float"; break;
        case FlagType::Duration: varname = "duration"; break;
        case FlagType::StringSlice: varname = "strings"; break;
        case FlagType::StringArray: varname = "stringArray"; break;
      }
    }
    if (!varname.empty()) line += " " + varname;
    // A NUL marks where the left column ends. The padding can't be added yet because the widest
    // line is only known once all flags have been seen.
    line.push_back('\0');
    maxlen = std::max(maxlen, line.size());
    line += usage;
    if (!defaultIsZero(*f)) {
      if (f->type == FlagType::String) {
        line += " (default " + base::Quote(f->defValue) + ")";
      } else {
        line += " (default " + f->defValue + ")";
      }
    }
    lines.push_back(line);
  }
  std::string out;
  for (const auto& line : lines) {
    size_t sidx = line.find('\0');
    // maxlen counts the NUL and sidx doesn't, so even the widest line gets one padding space
    // between the two fixed ones. With "  -h, --help" (12 characters) and "      --output string"
    // (21), maxlen is 22: the first gets 10 spaces, the second 1, and both descriptions start
    // after 24 characters.
    out += line.substr(0, sidx) + " " + std::string(maxlen - sidx, ' ') + " " + line.substr(sidx + 1) + "\n";
  }
  return out;
}

// Go's %#q of a list of words: [`a` `b`].
std::string backquotedList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += " ";
    out += "`" + v[i] + "`";
  }
  return out + "]";
}

}  // namespace

// ---- validators ----

ArgsFn NoArgs() {
  // Only the first extra word is named in the message, even when several were given.
  return [](Command& cmd, const std::vector<std::string>& args) {
    if (!args.empty()) {
      throw Error("unknown command " + base::Quote(args[0]) + " for " + base::Quote(cmd.CommandPath()));
    }
  };
}

ArgsFn ArbitraryArgs() {
  return [](Command&, const std::vector<std::string>&) {};
}

ArgsFn ExactArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) {
    // The size is cast to int so that the comparison with n is signed. Validators see positional
    // arguments only, after flags and their values have been taken out, and run before the hooks.
    if (static_cast<int>(args.size()) != n) {
      throw Error(fmt::format("accepts {} arg(s), received {}", n, args.size()));
    }
  };
}

ArgsFn MinimumNArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) {
    if (static_cast<int>(args.size()) < n) {
      throw Error(fmt::format("requires at least {} arg(s), only received {}", n, args.size()));
    }
  };
}

ArgsFn MaximumNArgs(int n) {
  return [n](Command&, const std::vector<std::string>& args) {
    if (static_cast<int>(args.size()) > n) {
      throw Error(fmt::format("accepts at most {} arg(s), received {}", n, args.size()));
    }
  };
}

ArgsFn RangeArgs(int min, int max) {
  return [min, max](Command&, const std::vector<std::string>& args) {
    int n = static_cast<int>(args.size());
    // Both ends are allowed: RangeArgs(1, 2) accepts one or two arguments and refuses none or
    // three.
    if (n < min || n > max) {
      throw Error(fmt::format("accepts between {} and {} arg(s), received {}", min, max, n));
    }
  };
}

// ---- the tree ----

std::string Command::Name() const {
  size_t sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

// Recurses to the root, so the path always reflects the current place in the tree, and a command
// without a parent is just its own name.
std::string Command::CommandPath() const {
  if (parent_) return parent_->CommandPath() + " " + Name();
  return Name();
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

// Takes ownership and sets the back pointer that lookups of inherited flags, hooks and the output
// writer follow upwards. The returned reference survives later additions, because the vector moves
// owning pointers and not the commands themselves. A null pointer is refused, so the other methods
// can dereference each child unchecked.
Command& Command::AddCommand(std::unique_ptr<Command> c) {
  if (!c) throw Error("nil command");
  c->parent_ = this;
  children_.push_back(std::move(c));
  return *children_.back();
}

// Erasing the owning pointer destroys the command and its whole subtree, so c and pointers to its
// flags must not be used afterwards. A pointer that is not a direct child changes nothing.
void Command::RemoveCommand(Command* c) {
  children_.erase(std::remove_if(children_.begin(), children_.end(),
                                 [c](const std::unique_ptr<Command>& p) { return p.get() == c; }),
                  children_.end());
}

// The pointers are borrowed; they are valid as long as the children stay in the tree.
std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  out.reserve(children_.size());
  for (const auto& c : children_) out.push_back(c.get());
  return out;
}

// Names are tried on all children before any alias, so a subcommand's real name beats an equal
// alias of a sibling added earlier.
Command* Command::FindChild(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  for (const auto& c : children_) {
    for (const auto& a : c->aliases) {
      if (a == name) return c.get();
    }
  }
  return nullptr;
}

// Works together with HasAvailableSubCommands, each calling the other down the tree: a group with
// no run function is available only if something below it is. The help command is excluded here,
// so listings that want it have to ask for it by name.
bool Command::IsAvailableCommand() const {
  if (hidden) return false;
  if (parent_ && Name() == "help") return false;
  return Runnable() || HasAvailableSubCommands();
}

bool Command::HasAvailableSubCommands() const {
  for (const auto& c : children_) {
    if (c->IsAvailableCommand()) return true;
  }
  return false;
}

std::vector<Flag*> Command::LocalFlags() const {
  std::vector<Flag*> out = flags_.All();
  for (Flag* f : persistentFlags_.All()) {
    // When the same name exists in both sets, the command's own flag hides the persistent one, as
    // in LookupFlag.
    if (!flags_.Lookup(f->name)) out.push_back(f);
  }
  return out;
}

std::vector<Flag*> Command::InheritedFlags() const {
  std::vector<Flag*> out;
  std::set<std::string> seen;
  // Starting with the local names keeps an ancestor's flag of the same name out of the list.
  for (Flag* f : LocalFlags()) seen.insert(f->name);
  for (const Command* p = parent_; p; p = p->parent_) {
    for (Flag* f : p->persistentFlags_.All()) {
      // insert reports whether the name was new, and the walk goes from parent to root, so the
      // nearest ancestor's flag wins.
      if (seen.insert(f->name).second) out.push_back(f);
    }
  }
  return out;
}

std::vector<Flag*> Command::AllFlags() const {
  std::vector<Flag*> out = LocalFlags();
  for (Flag* f : InheritedFlags()) out.push_back(f);
  return out;
}

// The search order must stay the same as in LocalFlags and InheritedFlags; otherwise the flag that
// parsing sets would differ from the one that help shows and the required check examines. Of an
// ancestor only the persistent flags count, never its plain ones.
Flag* Command::LookupFlag(std::string_view name) const {
  if (Flag* f = flags_.Lookup(name)) return f;
  if (Flag* f = persistentFlags_.Lookup(name)) return f;
  for (const Command* p = parent_; p; p = p->parent_) {
    if (Flag* f = p->persistentFlags_.Lookup(name)) return f;
  }
  return nullptr;
}

bool Command::Changed(std::string_view name) const {
  const Flag* f = LookupFlag(name);
  return f && f->changed;
}

// Looks only at the command's own two sets, so an inherited flag has to be marked on the command
// that declares it. A persistent flag marked there is then required in the subcommands too, since
// execute checks AllFlags of the command it runs.
void Command::MarkFlagRequired(std::string_view name) {
  Flag* f = flags_.Lookup(name);
  if (!f) f = persistentFlags_.Lookup(name);
  if (!f) throw Error("no such flag -" + std::string(name));
  f->required = true;
}

// The nearest writer on the way to the root wins, so setting one on the root redirects the whole
// tree unless a subcommand has its own.
std::ostream& Command::Out() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->out_) return *c->out_;
  }
  return std::cout;
}

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
  bool hasFlags = false;
  // Hidden flags don't count, so a command with nothing but hidden flags gets no "[flags]" suffix.
  for (const Flag* f : AllFlags()) hasFlags = hasFlags || !f->hidden;
  if (hasFlags && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

// ---- standard flags and commands ----

void Command::InitDefaultHelpFlag() {
  // An existing help flag, own or inherited, is kept. This also makes repeated calls harmless,
  // which matters because execute, the help command and completion each call it.
  if (LookupFlag("help")) return;
  bool shortFree = true;
  for (const Flag* f : AllFlags()) shortFree = shortFree && f->shorthand != "h";
  // If another flag already uses -h, help is added with its long name only.
  flags_.Bool("help", shortFree ? "h" : "", false, "help for " + Name());
}

void Command::InitDefaultVersionFlag() {
  if (version.empty() || LookupFlag("version")) return;
  bool shortFree = true;
  for (const Flag* f : AllFlags()) shortFree = shortFree && f->shorthand != "v";
  flags_.Bool("version", shortFree ? "v" : "", false, "version for " + Name());
}

void Command::InitDefaultHelpCmd() {
  // A tree without subcommands gets no help command. The FindChild test keeps a help command the
  // program supplied and stops a second Execute from adding another.
  if (!HasSubCommands() || FindChild("help")) return;
  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  help->longHelp = "Help provides help for any command in the application.\nSimply type " + Name() +
                   " help [path to command] for full details.";
  help->run = [](Command& c, const std::vector<std::string>& args) {
    Command& root = c.Root();
    Command* target = &root;
    bool ok = true;
    std::vector<std::string> rest = args;
    // Follows the words one level at a time, by name or alias. The first word that matches nothing
    // ends the walk, and the root's usage is printed instead of help for the part that did match.
    while (!rest.empty()) {
      Command* next = target->FindChild(rest.front());
      if (!next) {
        ok = false;
        break;
      }
      target = next;
      rest.erase(rest.begin());
    }
    if (!ok) {
      c.Out() << "Unknown help topic " << backquotedList(args) << "\n";
      c.Out() << root.UsageText();
      return;
    }
    // execute adds these flags only to the command it runs, which here is help itself, so the
    // target needs them added before its text is built.
    target->InitDefaultHelpFlag();
    target->InitDefaultVersionFlag();
    c.Out() << target->HelpText();
  };
  AddCommand(std::move(help));
}

void Command::InitDefaultCompletionCmd() {
  if (!HasSubCommands() || FindChild("completion")) return;
  std::string name = Name();
  auto comp = std::make_unique<Command>("completion", "Generate the autocompletion script for the specified shell");
  comp->longHelp = "Generate the autocompletion script for " + name +
                   " for the specified shell.\nSee each sub-command's help for details on how to use the "
                   "generated script.\n";
  comp->args = NoArgs();
  struct Shell {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing. The
    // second argument says whether candidates should come with descriptions, which selects the
    // request command the script will call.
    std::string (*script)(const Command&, bool);
    const char* how;
  };
  static const Shell shells[] = {
      {"bash", [](const Command& r, bool) { return BashCompletion(r); },
       "To load completions in your current shell session:\n\n\tsource <(%s completion bash)\n"},
      {"fish",
       [](const Command& r, bool desc) {
         std::string n = r.Name();
         std::string req = desc ? "__complete" : "__completeNoDesc";
         return "# fish completion for " + n + "\nfunction __" + n + "_complete\n" +
                "    set -l args (commandline -opc)\n    set -e args[1]\n" +
                "    set -l cur (commandline -ct)\n" + "    " + n + " " + req +
                " $args \"$cur\" 2>/dev/null | string match -v -r '^:'\nend\n" + "complete -c " + n +
                " -f -a '(__" + n + "_complete)'\n";
       },
       "To load completions in your current shell session:\n\n\t%s completion fish | source\n"},
      {"powershell",
       [](const Command& r, bool desc) {
         std::string n = r.Name();
         std::string req = desc ? "__complete" : "__completeNoDesc";
         return "# powershell completion for " + n + "\nRegister-ArgumentCompleter -CommandName '" + n +
                "' -ScriptBlock {\n    param($wordToComplete, $commandAst, $cursorPosition)\n" +
                "    $words = $commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { "
                "$_.ToString() }\n" +
                "    if ($wordToComplete -eq '') { $words += '\"\"' }\n" + "    & '" + n + "' " + req +
                " @words 2>$null | Where-Object { $_ -notmatch '^:' } | ForEach-Object {\n" +
                "        $v = ($_ -split \"`t\")[0]\n" +
                "        [System.Management.Automation.CompletionResult]::new($v, $v, 'ParameterValue', $v)\n" +
                "    }\n}\n";
       },
       "To load completions in your current shell session:\n\n\t%s completion powershell | Out-String | "
       "Invoke-Expression\n"},
      {"zsh",
       [](const Command& r, bool desc) {
         std::string n = r.Name();
         std::string req = desc ? "__complete" : "__completeNoDesc";
         return "#compdef " + n + "\n# zsh completion for " + n + "\n_" + n + "() {\n" +
                "    local -a completions\n    local out directive\n" +
                "    out=$(${words[1]} " + req + " ${words[2,CURRENT-1]} \"${words[CURRENT]}\" 2>/dev/null)\n" +
                "    directive=${${(f)out}[-1]#:}\n" +
                "    completions=(${(f)\"$(print -r -- \"$out\" | grep -v '^:')\"})\n" +
                "    completions=(${completions//$'\\t'/:})\n" +
                "    if (( ${#completions} )); then _describe 'completions' completions; "
                "elif (( (directive & 4) == 0 )); then _files; fi\n}\n" +
                "if [ \"$funcstack[1]\" = \"_" + n + "\" ]; then _" + n + " \"$@\"; else compdef _" + n + " " +
                n + "; fi\n";
       },
       "To load completions in your current shell session:\n\n\tsource <(%s completion zsh)\n"},
  };
  for (const Shell& sh : shells) {
    auto c = std::make_unique<Command>(sh.name, std::string("Generate the autocompletion script for ") + sh.name);
    std::string how = sh.how;
    size_t p = how.find("%s");
    // Each text in the table needs a "%s": without one, find returns npos and replace would throw.
    how.replace(p, 2, name);
    c->longHelp = std::string("Generate the autocompletion script for the ") + sh.name + " shell.\n\n" + how;
    c->args = NoArgs();
    c->Flags().Bool("no-descriptions", "", false, "disable completion descriptions");
    auto script = sh.script;
    // Captures the function pointer by value. The lookup inside can't come back null, since the
    // flag was added to this same command just above.
    c->run = [script](Command& cmd, const std::vector<std::string>&) {
      bool noDesc = cmd.LookupFlag("no-descriptions")->Bool();
      cmd.Out() << script(cmd.Root(), !noDesc);
    };
    comp->AddCommand(std::move(c));
  }
  AddCommand(std::move(comp));

}

// ---- help text ----

std::string Command::UsageText() const {
  std::string s = "Usage:";
  if (Runnable()) s += "\n  " + UseLine();
  if (HasAvailableSubCommands()) s += "\n  " + CommandPath() + " [command]";
  if (!aliases.empty()) {
    s += "\n\nAliases:\n  " + Name();
    for (const auto& a : aliases) s += ", " + a;
  }
  if (!example.empty()) s += "\n\nExamples:\n" + example;
  if (HasAvailableSubCommands()) {
    // The name column is at least 11 wide and grows with the longest child name, hidden children
    // included.
    size_t pad = 11;
    for (const auto& c : children_) pad = std::max(pad, c->Name().size());
    std::vector<Command*> subs = Commands();
    std::stable_sort(subs.begin(), subs.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    s += "\n\nAvailable Commands:";
    for (const Command* c : subs) {
      // help has to be admitted by name because IsAvailableCommand rejects it. That bypass also
      // skips its test for hidden commands, hence the separate check that follows.
      if (c->IsAvailableCommand() || c->Name() == "help") {
        if (c->hidden) continue;
        s += "\n  " + rpad(c->Name(), pad) + " " + c->shortHelp;
      }
    }
  }
  std::vector<Flag*> local = LocalFlags();
  bool anyLocal = std::any_of(local.begin(), local.end(), [](const Flag* f) { return !f->hidden; });
  // flagUsages ends each line with a newline; trimming the last one lets each section bring its
  // own blank line in front.
  if (anyLocal) s += "\n\nFlags:\n" + trimRightSpace(flagUsages(local));
  std::vector<Flag*> inherited = InheritedFlags();
  bool anyInherited = std::any_of(inherited.begin(), inherited.end(), [](const Flag* f) { return !f->hidden; });
  if (anyInherited) s += "\n\nGlobal Flags:\n" + trimRightSpace(flagUsages(inherited));
  if (HasAvailableSubCommands()) {
    s += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  return s + "\n";
}

std::string Command::HelpText() const {
  std::string s;
  std::string text = longHelp.empty() ? shortHelp : longHelp;
  if (!text.empty()) s += trimRightSpace(text) + "\n\n";
  if (Runnable() || HasSubCommands()) s += UsageText();
  return s;
}

// Walks down from root by the command words of args: the deepest command
// they name and args without those words.
static std::pair<Command*, std::vector<std::string>> descend(Command& root, std::vector<std::string> args) {
  Command* c = &root;
  while (true) {
    // Flags are judged against the command reached so far, so each step down also knows that
    // command's own flags. Each round removes one word, so the loop ends. With a string flag -o on
    // the root, "-o json media get 7" loses "media", then "get", and stops at "7", leaving the get
    // command with "-o json 7".
    std::vector<std::string> plain = stripFlags(args, *c);
    if (plain.empty()) break;
    Command* next = c->FindChild(plain.front());
    if (!next) break;
    args = argsMinusFirstX(args, *c, plain.front());
    c = next;
  }
  return {c, std::move(args)};
}

// The request command the completion scripts call: prints the candidates for
// the last word, one per line, then ":<directive>" (4: no file completion).
// It joins the tree only for the run that calls it.
static void initCompleteCmd(Command& root, const std::string& reqName) {
  {
    if (root.FindChild(reqName)) return;
    auto req = std::make_unique<Command>(reqName, "Request shell completion choices for the specified command-line");
    req->hidden = true;
    // The words are another command's unfinished line. Parsing them here would reject flags this
    // request command doesn't know before any candidate is printed.
    req->disableFlagParsing = true;
    bool withDesc = reqName == "__complete";
    req->run = [withDesc](Command& cmd, const std::vector<std::string>& args) {
      Command& root = cmd.Root();
      std::vector<std::string> words = args;
      std::string toComplete;
      if (!words.empty()) {
        // The last word is the one still being typed, possibly empty, so it must not take part in
        // the walk. For "media g" the walk uses "media" and then offers its subcommands beginning
        // with "g".
        toComplete = words.back();
        words.pop_back();
      }
      // Walk down the tree by the words given so far.
      Command* c = descend(root, words).first;
      c->InitDefaultHelpFlag();
      std::ostream& out = cmd.Out();
      int directive = 4;
      auto emit = [&](const std::string& word, const std::string& desc) {
        out << word;
        if (withDesc && !desc.empty()) out << "\t" << desc;
        out << "\n";
      };
      bool prevNeedsValue = false;
      if (!words.empty()) {
        const std::string& prev = words.back();
        if (startsWith(prev, "--") && prev.find('=') == std::string::npos) {
          // Unlike the walk, this also requires the flag to exist, so an unknown long flag doesn't
          // suppress the candidates.
          prevNeedsValue = prev.size() > 2 && !noOptFlag(*c, prev.substr(2)) && c->LookupFlag(prev.substr(2));
        } else if (prev.size() == 2 && prev[0] == '-') {
          prevNeedsValue = !noOptShorthand(*c, prev.substr(1));
        }
      }
      if (prevNeedsValue) {
        // The word being typed is a flag's value, for which there are no candidates; directive 0
        // leaves the shell to its default completion.
        directive = 0;
      } else if (startsWith(toComplete, "-")) {
        std::vector<Flag*> flags = c->AllFlags();
        std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
        for (const Flag* f : flags) {
          if (f->hidden) continue;
          std::string w = "--" + f->name;
          if (startsWith(w, toComplete)) emit(w, f->usage);
        }
      } else {
        std::vector<Command*> subs = c->Commands();
        std::sort(subs.begin(), subs.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
        bool any = false;
        for (const Command* s : subs) {
          if (!(s->IsAvailableCommand() || s->Name() == "help") || s->hidden) continue;
          // Set before the prefix test on purpose: a command that has subcommands keeps directive
          // 4 even when none matches the typed word. Only a command without visible subcommands
          // falls back to the shell's default.
          any = true;
          if (startsWith(s->Name(), toComplete)) emit(s->Name(), s->shortHelp);
        }
        if (!any) directive = 0;
      }
      out << ":" << directive << "\n";
      // Goes to standard error so that it never mixes with the candidates, which the scripts read
      // from standard output.
      std::cerr << "Completion ended with directive: "
                << (directive == 4 ? "ShellCompDirectiveNoFileComp" : "ShellCompDirectiveDefault") << "\n";
    };
    root.AddCommand(std::move(req));
  }
}

// ---- execution ----

struct Executor {
  // Finds the command that args name and the arguments left for it.
  static std::pair<Command*, std::vector<std::string>> find(Command& root, const std::vector<std::string>& args) {
    auto [c, rest] = descend(root, args);
    // A word that names no subcommand is an error wherever it stands: under
    // the root, under a group (even one without subcommands yet), never
    // silently the group's help. A group run without a word prints its help.
    bool group = !c->Runnable() || (c->HasSubCommands() && c->parent_ == nullptr);
    // A command with its own validator is left to that validator. A runnable command below the
    // root without one takes any words as arguments, so it is not checked here either.
    if (!c->args && group) {
      std::vector<std::string> plain = stripFlags(rest, *c);
      if (!plain.empty()) {
        throw Error("unknown command " + base::Quote(plain[0]) + " for " + base::Quote(c->CommandPath()) +
                    suggestionsFor(*c, plain[0]));
      }
    }
    return {c, rest};
  }

  static void setFlag(Flag& f, std::string_view value) {
    auto text = [&](const std::exception& e) {
      return "invalid argument " + base::Quote(value) + " for " + base::Quote(flagDisplayName(f)) + " flag: " +
             e.what();
    };
    try {
      f.Set(value);
    } catch (const FlagValueError& e) {
      throw FlagValueError(text(e));
    } catch (const std::exception& e) {
      throw Error(text(e));
    }
  }

  static Flag* byShorthand(const Command& c, std::string_view sh) {
    for (Flag* f : c.AllFlags()) {
      // The parser passes exactly one character, so flags with an empty shorthand never match.
      if (f->shorthand == sh) return f;
    }
    return nullptr;
  }

  // Parses flags anywhere among args; returns the positional arguments.
  static std::vector<std::string> parse(Command& c, const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    // Clears what an earlier run on the same command may have left.
    c.argsLenAtDash_ = -1;
    for (size_t i = 0; i < args.size(); i++) {
      const std::string& s = args[i];
      // An empty word and a lone "-" are positional arguments, not flags.
      if (s.size() < 2 || s[0] != '-') {
        positional.push_back(s);
        continue;
      }
      if (s[1] == '-') {
        if (s.size() == 2) {
          // Records how many positional arguments came before the dashes: "a b -- c" gives 2 and
          // the list a, b, c. Everything behind is copied unparsed, even words that look like
          // flags.
          c.argsLenAtDash_ = static_cast<int>(positional.size());
          positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
          break;
        }
        std::string name = s.substr(2);
        if (name[0] == '-' || name[0] == '=') throw Error("bad flag syntax: " + s);
        std::optional<std::string> value;
        // Splits at the first "=" only, so "--filter=a=b" sets filter to "a=b". An empty text
        // after it still counts as a given value.
        size_t eq = name.find('=');
        if (eq != std::string::npos) {
          value = name.substr(eq + 1);
          name = name.substr(0, eq);
        }
        Flag* f = c.LookupFlag(name);
        if (!f) throw Error("unknown flag: --" + name);
        if (value) {
          setFlag(*f, *value);
        } else if (f->type == FlagType::Bool) {
          setFlag(*f, "true");
        } else if (i + 1 < args.size()) {
          // The next word is taken whatever it looks like, so a value such as "-5" works.
          // Advancing i keeps it from being parsed again.
          setFlag(*f, args[++i]);
        } else {
          throw Error("flag needs an argument: " + s);
        }
        continue;
      }
      std::string shorthands = s.substr(1);
      // Works through a group of one-letter flags from the left. With boolean a and integer n,
      // "-an5" sets a to true, leaves "n5", and then gives n the value "5"; the first flag that
      // takes a value ends the group.
      while (!shorthands.empty()) {
        char ch = shorthands[0];
        Flag* f = byShorthand(c, std::string(1, ch));
        if (!f) throw Error("unknown shorthand flag: " + quoteRuneByte(ch) + " in -" + shorthands);
        // Has to be tested before the attached form, or "-n=5" would hand "=5" to the flag.
        if (shorthands.size() > 2 && shorthands[1] == '=') {
          setFlag(*f, shorthands.substr(2));
          shorthands.clear();
        } else if (f->type == FlagType::Bool) {
          setFlag(*f, "true");
          shorthands = shorthands.substr(1);
        } else if (shorthands.size() > 1) {
          setFlag(*f, shorthands.substr(1));
          shorthands.clear();
        } else if (i + 1 < args.size()) {
          setFlag(*f, args[++i]);
          shorthands.clear();
        } else {
          throw Error("flag needs an argument: " + quoteRuneByte(ch) + " in -" + shorthands);
        }
      }
    }
    return positional;
  }

  static void execute(Command& c, const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    // Such a command gets its words untouched, and neither --help nor --version is handled for it
    // here.
    if (c.disableFlagParsing) {
      positional = args;
    } else {
      c.InitDefaultHelpFlag();
      c.InitDefaultVersionFlag();
      positional = parse(c, args);
      // Answered before the validator, the hooks and the required-flag check, so help works on an
      // otherwise incomplete command line. Reading the value and not just its presence lets
      // "--help=false" carry on normally.
      if (Flag* h = c.flags_.Lookup("help"); h && h->Bool()) {
        c.Out() << c.HelpText();
        return;
      }
      if (!c.version.empty()) {
        if (Flag* v = c.flags_.Lookup("version"); v && v->Bool()) {
          c.Out() << c.Name() << " version " << c.version << "\n";
          return;
        }
      }
    }
    // A group prints its help and returns here, so no validator or hook runs for it.
    if (!c.Runnable()) {
      c.Out() << c.HelpText();
      return;
    }
    if (c.args) c.args(c, positional);

    for (Command* p = &c; p; p = p->parent_) {
      if (p->persistentPreRun) {
        // The hook may belong to an ancestor, yet it receives the command being run. The break
        // keeps hooks further up from running as well.
        p->persistentPreRun(c, positional);
        break;
      }
    }
    if (c.preRun) c.preRun(c, positional);

    std::vector<std::string> missing;
    for (const Flag* f : c.AllFlags()) {
      // Tests whether the flag was given, not its value, so an explicit empty or zero value
      // satisfies it. The check comes after the pre-run hooks, which therefore run even when a
      // required flag is missing.
      if (f->required && !f->changed) missing.push_back(f->name);
    }
    if (!missing.empty()) {
      std::sort(missing.begin(), missing.end());
      std::string list;
      // The quotes between names are added here and the outer pair below, so a and b come out as
      // "a", "b".
      for (size_t i = 0; i < missing.size(); i++) list += (i ? "\", \"" : "") + missing[i];
      throw Error("required flag(s) \"" + list + "\" not set");
    }

    // If run throws, the post-run hooks are skipped; nothing here catches the exception, and it
    // reaches the caller of Execute.
    c.run(c, positional);
    if (c.postRun) c.postRun(c, positional);
    for (Command* p = &c; p; p = p->parent_) {
      if (p->persistentPostRun) {
        p->persistentPostRun(c, positional);
        break;
      }
    }
  }
};

void Command::Execute(const std::vector<std::string>& args) {
  // Starts at the root whichever command it is called on, so args are always read as a full
  // command line.
  Command& root = Root();
  root.InitDefaultHelpCmd();
  root.InitDefaultCompletionCmd();
  // Must happen before find, which would otherwise report the request word as an unknown command.
  if (!args.empty() && (args[0] == "__complete" || args[0] == "__completeNoDesc")) initCompleteCmd(root, args[0]);
  auto [cmd, rest] = Executor::find(root, args);
  Executor::execute(*cmd, rest);
}

}  // namespace vux::cli
