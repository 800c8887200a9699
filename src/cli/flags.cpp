// Typed flags: parsing of values from the command line and their text forms.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/gotime.h"
#include "base/text.h"
#include "cli/cli.h"

namespace vux::cli {

// Registers typed flags, turns command-line text into their values and turns values back into
// text. Registration goes through add, which checks the names and creates the flag, and then
// bindValue, which points the flag at its storage and writes the default. From then on Set parses
// new text and writes through that same pointer, so a caller's bound variable changes with it.
// ValueString and the typed getters read through the pointer too, so a flag has to be bound before
// any of them is used.
std::string_view TypeName(FlagType t) {
  switch (t) {
    case FlagType::String: return "string";
    case FlagType::Bool: return "bool";
    case FlagType::Int: return "int";
    case FlagType::Int64: return "int64";
    case FlagType::Float64: return "float64";
    case FlagType::Duration: return "duration";
    case FlagType::StringSlice: return "stringSlice";
    case FlagType::StringArray: return "stringArray";
  }
  // Reached only if the value matches no enumerator.
  return "string";
}

namespace {

// Accepts just these spellings, so mixed forms such as "tRUE" or words such as "yes" throw rather
// than count as false.
bool parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  throw Error("strconv.ParseBool: parsing " + base::Quote(s) + ": invalid syntax");
}

// One record of comma-separated values, with double-quoted fields.
std::vector<std::string> readCSV(std::string_view s) {
  // Empty text gives no fields at all, not one empty field, so setting a slice flag to "" yields
  // an empty list.
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::string cur;
  size_t i = 0;
  while (true) {
    cur.clear();
    // A quote opens a quoted field only as the first character. The text "a,b",c therefore gives
    // two fields, a,b and c.
    if (i < s.size() && s[i] == '"') {
      i++;
      while (true) {
        if (i >= s.size()) throw Error("parse error on line 1: extraneous or missing \" in quoted-field");
        if (s[i] == '"') {
          // A doubled quote inside a quoted field stands for one literal quote, so "x""y" reads as
          // x"y. A single one closes the field.
          if (i + 1 < s.size() && s[i + 1] == '"') {
            cur.push_back('"');
            i += 2;
            continue;
          }
          i++;
          break;
        }
        cur.push_back(s[i++]);
      }
      // After the closing quote only a comma or the end of the text may follow; "a"b is refused.
      if (i < s.size() && s[i] != ',') throw Error("parse error on line 1: extraneous or missing \" in quoted-field");
    } else {
      while (i < s.size() && s[i] != ',') {
        if (s[i] == '"') throw Error("parse error on line 1: bare \" in non-quoted-field");
        cur.push_back(s[i++]);
      }
    }
    out.push_back(cur);
    if (i >= s.size()) break;
    i++;  // the comma
    // A trailing comma means one more, empty field: "a," gives a and an empty string. Without this
    // check the loop would run again at the end of the text, so the field is added here and the
    // loop left.
    if (i == s.size()) {
      out.emplace_back();
      break;
    }
  }
  return out;
}

std::string writeCSV(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out.push_back(',');
    const std::string& f = v[i];
    // Quotes only fields that need it: those holding a comma, quote or line break, or starting
    // with a space or tab. The field a,b is written as "a,b", which readCSV takes back as one
    // field.
    bool quote = f.find_first_of(",\"\r\n") != std::string::npos || (!f.empty() && (f[0] == ' ' || f[0] == '\t'));
    if (!quote) {
      out += f;
      continue;
    }
    out.push_back('"');
    for (char c : f) {
      // Doubles embedded quotes, the form readCSV undoes.
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

// A float flag's value: lengths, levels and counts are numbers, so NaN and
// the infinities are refused, and so is a number too large to hold (which
// would read as an infinity).
double parseFinite(std::string_view text) {
  double v = 0;
  try {
    v = base::ParseFloat(text, 64);
  } catch (const base::NumError& e) {
    // Malformed text keeps its own error. A range error is turned into infinity instead, so that
    // the check below reports it with the same message as a typed infinity.
    if (!e.IsRange()) throw;
    v = std::numeric_limits<double>::infinity();
  }
  if (!std::isfinite(v)) throw FlagValueError("must be a finite number");
  return v;
}

}  // namespace

// Saturates instead of wrapping when narrowing: with a 32-bit int, 3000000000 becomes 2147483647.
// The clamp is done in int64_t, before the cast, because afterwards the excess would already be
// lost.
int ClampToInt(int64_t v) {
  return static_cast<int>(
      std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Parses the text for the flag's type and stores it through the bound pointer. Parsing comes
// before the store in each case, so text that is refused throws with the old value and the changed
// mark left as they were.
void Flag::Set(std::string_view text) {
  switch (type) {
    case FlagType::String:
      // The optional hook runs for String flags only and its result is not used; it can refuse the
      // text by throwing, which skips the assignment.
      if (parse) parse(text);
      *s_ = std::string(text);
      break;
    case FlagType::Bool: *b_ = parseBool(text); break;
    case FlagType::Int: *i_ = base::ParseInt(text, 0, 64); break;
    case FlagType::Int64: *i64_ = base::ParseInt(text, 0, 64); break;
    case FlagType::Float64: *f_ = parseFinite(text); break;
    case FlagType::Duration: *d_ = base::ParseDuration(text); break;
    // The two list types differ only in splitting: for a,b a StringSlice adds two elements, a and
    // b, while a StringArray adds the single element a,b.
    case FlagType::StringSlice:
    case FlagType::StringArray: {
      std::vector<std::string> v =
          type == FlagType::StringArray ? std::vector<std::string>{std::string(text)} : readCSV(text);
      // The first successful Set replaces the default list and later ones append. With default
      // [x], setting a and then b gives [a,b], not [x,a,b].
      if (sliceFresh_) {
        *sl_ = std::move(v);
        sliceFresh_ = false;
      } else {
        sl_->insert(sl_->end(), v.begin(), v.end());
      }
      break;
    }
  }
  // Reached only when parsing succeeded, so it tells a value given through Set from the default,
  // even if the two are equal.
  changed = true;
}

// Reads the current value through the bound pointer, so changes made directly to the caller's
// variable show up here. Lists are CSV in brackets, for example [a,"b,c"].
std::string Flag::ValueString() const {
  switch (type) {
    case FlagType::String: return *s_;
    case FlagType::Bool: return *b_ ? "true" : "false";
    case FlagType::Int: return std::to_string(*i_);
    case FlagType::Int64: return std::to_string(*i64_);
    case FlagType::Float64: return base::FormatFloat(*f_, 'g', -1, 64);
    case FlagType::Duration: return base::FormatDuration(*d_);
    case FlagType::StringSlice:
    case FlagType::StringArray: return "[" + writeCSV(*sl_) + "]";
  }
  return "";
}

namespace {
// Never returns, which is why Flag::Int can end with a call to it and no return statement.
[[noreturn]] void wrongType(const Flag& f, std::string_view want) {
  throw Error("trying to get " + std::string(want) + " value of flag of type " +
              std::string(TypeName(f.type)));
}
}  // namespace

const std::string& Flag::String() const {
  if (type != FlagType::String) wrongType(*this, "string");
  return *s_;
}
bool Flag::Bool() const {
  if (type != FlagType::Bool) wrongType(*this, "bool");
  return *b_;
}
// Serves both integer types, since each stores an int64_t; the other getters for single values
// accept exactly one type.
int64_t Flag::Int() const {
  if (type == FlagType::Int) return *i_;
  if (type == FlagType::Int64) return *i64_;
  wrongType(*this, "int");
}
double Flag::Float64() const {
  if (type != FlagType::Float64) wrongType(*this, "float64");
  return *f_;
}
std::chrono::nanoseconds Flag::Duration() const {
  if (type != FlagType::Duration) wrongType(*this, "duration");
  return *d_;
}
// Returns a reference to the live list, for either list type. A later Set changes what the
// reference shows and may invalidate iterators into it.
const std::vector<std::string>& Flag::StringSlice() const {
  if (type != FlagType::StringSlice && type != FlagType::StringArray) wrongType(*this, "stringSlice");
  return *sl_;
}

Flag& FlagSet::add(std::string_view name, std::string_view shorthand, std::string_view usage,
                   FlagType t) {
  // The checks all run before the flag is created, so a refused definition leaves the set
  // unchanged.
  if (Lookup(name)) throw Error("flag redefined: " + std::string(name));
  // The size counts bytes, so a single non-ASCII character, which takes several bytes in UTF-8, is
  // refused as well.
  if (shorthand.size() > 1) {
    throw Error("\"" + std::string(shorthand) + "\" shorthand is more than one ASCII character");
  }
  if (!shorthand.empty() && ShorthandLookup(shorthand)) {
    throw Error("unable to redefine \"" + std::string(shorthand) + "\" shorthand");
  }
  // Each flag has its own heap allocation, so the returned reference stays valid when flags_ grows
  // and moves its pointers.
  auto f = std::make_unique<Flag>();
  f->name = std::string(name);
  f->shorthand = std::string(shorthand);
  f->usage = std::string(usage);
  f->type = t;
  flags_.push_back(std::move(f));
  return *flags_.back();
}

namespace {

// Points slot at the caller's variable p, or at the flag's own storage when p
// is null, stores the default there and records its text.
template <class V, class D>
Flag& bindValue(Flag& f, V*& slot, V* p, V& own, const D& def) {
  // A caller's variable is not owned here and must outlive every use of the flag. The slot has to
  // be set first, because the store and ValueString both go through it.
  slot = p ? p : &own;
  *slot = V(def);
  // Kept as text at registration, so later calls to Set do not alter the recorded default.
  // ValueString picks its format by the type that add has already set.
  f.defValue = f.ValueString();
  return f;
}

}  // namespace

Flag& FlagSet::StringVar(std::string* p, std::string_view name, std::string_view shorthand,
                         std::string_view def, std::string_view usage) {
  Flag& f = add(name, shorthand, usage, FlagType::String);
  return bindValue(f, f.s_, p, f.own_->s, def);
}
Flag& FlagSet::BoolVar(bool* p, std::string_view name, std::string_view shorthand, bool def,
                       std::string_view usage) {
  Flag& f = add(name, shorthand, usage, FlagType::Bool);
  return bindValue(f, f.b_, p, f.own_->b, def);
}
Flag& FlagSet::IntVar(int64_t* p, std::string_view name, std::string_view shorthand, int64_t def,
                      std::string_view usage) {
  Flag& f = add(name, shorthand, usage, FlagType::Int);
  return bindValue(f, f.i_, p, f.own_->i, def);
}
Flag& FlagSet::Int64Var(int64_t* p, std::string_view name, std::string_view shorthand, int64_t def,
                        std::string_view usage) {
  Flag& f = add(name, shorthand, usage, FlagType::Int64);
  return bindValue(f, f.i64_, p, f.own_->i64, def);
}
Flag& FlagSet::Float64Var(double* p, std::string_view name, std::string_view shorthand, double def,
                          std::string_view usage) {
  Flag& f = add(name, shorthand, usage, FlagType::Float64);
  return bindValue(f, f.f_, p, f.own_->f, def);
}
Flag& FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string_view name,
                           std::string_view shorthand, std::chrono::nanoseconds def,
                           std::string_view usage) {
  Flag& f = add(name, shorthand, usage, FlagType::Duration);
  return bindValue(f, f.d_, p, f.own_->d, def);
}
Flag& FlagSet::StringSliceVar(std::vector<std::string>* p, std::string_view name,
                              std::string_view shorthand, const std::vector<std::string>& def,
                              std::string_view usage) {
  Flag& f = add(name, shorthand, usage, FlagType::StringSlice);
  return bindValue(f, f.sl_, p, f.own_->sl, def);
}

Flag& FlagSet::StringArrayVar(std::vector<std::string>* p, std::string_view name,
                              std::string_view shorthand, const std::vector<std::string>& def,
                              std::string_view usage) {
  Flag& f = add(name, shorthand, usage, FlagType::StringArray);
  return bindValue(f, f.sl_, p, f.own_->sl, def);
}

// This and the short forms below pass a null pointer, so the value lives in the flag's own storage
// and is read through the getters.
Flag& FlagSet::String(std::string_view n, std::string_view s, std::string_view d, std::string_view u) {
  return StringVar(nullptr, n, s, d, u);
}
Flag& FlagSet::Bool(std::string_view n, std::string_view s, bool d, std::string_view u) {
  return BoolVar(nullptr, n, s, d, u);
}
Flag& FlagSet::Int(std::string_view n, std::string_view s, int64_t d, std::string_view u) {
  return IntVar(nullptr, n, s, d, u);
}
Flag& FlagSet::Int64(std::string_view n, std::string_view s, int64_t d, std::string_view u) {
  return Int64Var(nullptr, n, s, d, u);
}
Flag& FlagSet::Float64(std::string_view n, std::string_view s, double d, std::string_view u) {
  return Float64Var(nullptr, n, s, d, u);
}
Flag& FlagSet::Duration(std::string_view n, std::string_view s, std::chrono::nanoseconds d,
                        std::string_view u) {
  return DurationVar(nullptr, n, s, d, u);
}
Flag& FlagSet::StringSlice(std::string_view n, std::string_view s, const std::vector<std::string>& d,
                           std::string_view u) {
  return StringSliceVar(nullptr, n, s, d, u);
}
Flag& FlagSet::StringArray(std::string_view n, std::string_view s, const std::vector<std::string>& d,
                           std::string_view u) {
  return StringArrayVar(nullptr, n, s, d, u);
}

// Linear search by exact name. The pointer stays owned by the set, and null means no such flag,
// which add relies on to detect duplicates.
Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::ShorthandLookup(std::string_view shorthand) const {
  // Flags without a shorthand store an empty string, so without this check an empty query would
  // match the first of them.
  if (shorthand.empty()) return nullptr;
  for (const auto& f : flags_) {
    if (f->shorthand == shorthand) return f.get();
  }
  return nullptr;
}

// Gives the flags in the order they were defined, as pointers that the set still owns.
std::vector<Flag*> FlagSet::All() const {
  std::vector<Flag*> out;
  out.reserve(flags_.size());
  for (const auto& f : flags_) out.push_back(f.get());
  return out;
}

}  // namespace vux::cli
