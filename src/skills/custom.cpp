// Custom skills: JSON manifests in the skills directory that run a program
// with an argument vector or a shell script, their validation, the list of
// disabled skills, and one call's run under a time-out and an output cap.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <re2/re2.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/gotime.h"
#include "base/osenv.h"
#include "base/process.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "base/unicode.h"
#include "skills/internal.h"
#include "skills/skills.h"

namespace vux::skills {

namespace fp = base::filepath;

namespace {

// Two to 64 characters: "ab" passes, while "a", "Ab" and "2b" do not. Validate also quotes the
// pattern in its error text.
constexpr const char* kNamePattern = "^[a-z][a-z0-9_]{1,63}$";
constexpr std::chrono::seconds kDefaultTimeout{30};
constexpr int64_t kDefaultMaxOutput = 65536;

// Compiled on first use and then shared; a static local is initialised once even when several
// threads arrive together, and matching does not change it.
const RE2& namePattern() {
  static const RE2 re(kNamePattern);
  return re;
}

// Group 1 is the bare name, so "{{city}}" and "{{ city }}" both look up "city". Braces around
// anything else, such as "{{a-b}}", do not match and stay in the text as written.
const RE2& placeholderPattern() {
  static const RE2 re(R"(\{\{\s*([a-zA-Z_][a-zA-Z0-9_]*)\s*\}\})");
  return re;
}

const RE2& envNamePattern() {
  static const RE2 re("^[A-Za-z_][A-Za-z0-9_]*$");
  return re;
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The property names of the input schema that would reach a shell script's
// environment.
std::vector<std::string> declaredNames(const CustomSkill& s) {
  std::vector<std::string> out;
  if (!s.InputSchema) return out;
  auto it = s.InputSchema->find("properties");
  if (it == s.InputSchema->end() || !it->second.is_object()) return out;
  for (auto p = it->second.begin(); p != it->second.end(); ++p) out.push_back(p.key());
  return out;
}

// A skill without a schema gives JSON null, not an empty object.
json::Value schemaValue(const CustomSkill& s) {
  if (!s.InputSchema) return nullptr;
  json::Value v = json::Value::object();
  for (const auto& [k, val] : *s.InputSchema) v[k] = val;
  return v;
}

struct DirEntry {
  std::string name;
  bool dir = false;
};

// The entries of a directory sorted by name; throws a PathError.
std::vector<DirEntry> readDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw base::PathError("open", dir, errno);
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on failure; errno, cleared beforehand, is what tells
  // the two apart after the loop.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems do not report the type, so it is looked up. lstat does not follow links: a
    // link to a directory counts as a non-directory, and so does an entry that cannot be examined.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::lstat(fp::Join(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), isDir});
  }
  // Saved before closedir, which may overwrite errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) throw base::PathError("readdirent", dir, err);
  // readdir gives no useful order; sorting makes the order of loading and of reported problems the
  // same on each run.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

bool isManifestName(const std::string& name) {
  if (name.empty() || name[0] == '.') return false;
  // The size test keeps size() - 5 from wrapping round on short names. The ending is compared in
  // lower case, so "A.JSON" is accepted.
  return name.size() >= 5 && base::ToLower(name.substr(name.size() - 5)) == ".json";
}

}  // namespace

// ---- names

bool isReservedName(std::string_view name) {
  if (isBuiltinName(name)) return true;
  for (const char* n : {"get_album_images", "fetch_media", "generate_image", "library_search", "render_html",
                        "query_server", "dataset_query"}) {
    if (name == n) return true;
  }
  return false;
}

bool isReservedEnvName(std::string_view name) {
  // What sh, bash, dash and zsh read at start or while parsing, and what the
  // dynamic loader and the C library read before the program runs.
  static constexpr std::string_view kNames[] = {
      // shells
      "PATH", "IFS", "ENV", "BASH_ENV", "SHELLOPTS", "BASHOPTS", "PS4", "CDPATH", "GLOBIGNORE", "BASH_XTRACEFD",
      "ZDOTDIR", "HOME", "TMPDIR",
      // the C library (modules and locale files it loads)
      "GCONV_PATH", "GLIBC_TUNABLES", "LOCPATH", "NLSPATH"};
  for (std::string_view n : kNames) {
    if (name == n) return true;
  }
  // rfind with position 0 can match only at the start, so this is a prefix test: "LD_PRELOAD" is
  // reserved, "OLD_X" is not. Bash imports functions from variables that begin with BASH_FUNC_.
  return name.rfind("LD_", 0) == 0 || name.rfind("BASH_FUNC_", 0) == 0;
}

// ---- manifest

CustomSkill unmarshalManifest(std::string_view data) { return json::Unmarshal<CustomSkill>(data); }

// Zero, which Validate accepts, means the default of 30 seconds.
std::chrono::seconds CustomSkill::effectiveTimeout() const {
  return TimeoutSeconds > 0 ? std::chrono::seconds(TimeoutSeconds) : kDefaultTimeout;
}

int64_t CustomSkill::effectiveMaxOutput() const { return MaxOutputBytes > 0 ? MaxOutputBytes : kDefaultMaxOutput; }

// Throws at the first rule broken. The order matters: InputSchema is known to be set before it is
// dereferenced, and Run[0] is read only once Run is known not to be empty.
void CustomSkill::Validate() const {
  if (!RE2::FullMatch(Name, namePattern())) {
    throw Errorf("invalid name {}: must match {}", base::Quote(Name), kNamePattern);
  }
  if (isReservedName(Name)) throw Errorf("name {} is reserved by a built-in skill", base::Quote(Name));
  if (blank(Description)) throw Error("description is required");
  if (!InputSchema) throw Error("input_schema is required");
  // Stays empty when "type" is missing or not a string, so both cases are refused by the
  // comparison below.
  std::string type;
  if (auto it = InputSchema->find("type"); it != InputSchema->end() && it->second.is_string()) {
    type = it->second.get<std::string>();
  }
  if (type != "object") throw Errorf("input_schema.type must be \"object\", got {}", base::Quote(type));
  bool hasRun = !Run.empty();
  bool hasShell = !blank(Shell);
  // Equal flags mean that both were given or neither was. A shell text of white space alone counts
  // as not given.
  if (hasRun == hasShell) {
    throw Errorf("exactly one of `run` or `shell` is required (got run={}, shell={})", hasRun, hasShell);
  }
  if (hasRun && blank(Run[0])) throw Error("run[0] (the executable) cannot be empty");
  if (TimeoutSeconds < 0 || TimeoutSeconds > kMaxTimeoutSeconds) {
    throw Errorf("timeout_seconds must be between 0 and {}", kMaxTimeoutSeconds);
  }
  if (MaxOutputBytes < 0 || MaxOutputBytes > kMaxOutputBytesLimit) {
    throw Errorf("max_output_bytes must be between 0 and {}", kMaxOutputBytesLimit);
  }
  if (hasShell) {
    // A shell script gets its arguments as environment variables: a caller
    // must not be able to set the search path, the loader's preload list or
    // a file the shell sources.
    for (const std::string& name : declaredNames(*this)) {
      // A property such as "my-name" cannot be a variable name; it is let through here because
      // envFromArgs drops it before the script starts.
      if (RE2::FullMatch(name, envNamePattern()) && isReservedEnvName(name)) {
        throw Errorf(
            "input_schema property {} would replace an environment variable that the shell or the program "
            "loader reads; choose another name",
            base::Quote(name));
      }
    }
  }
}

// Works in one pass from left to right, and inserted text is not searched again, so an argument
// that itself contains "{{x}}" is kept literally. A missing or null argument leaves nothing in its
// place; strings go in without quotes, other values as compact JSON. Example: "hi {{ n }}!" with n
// = 3 matches at 3, appends "hi " and "3", moves pos to 3 + 7 = 10, and the tail "!" completes "hi
// 3!".
std::string expandTemplate(const std::string& text, const Args& args) {
  if (text.find("{{") == std::string::npos) return text;
  std::string out;
  const re2::StringPiece input(text);
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos < text.size() && placeholderPattern().Match(input, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    // The groups point into text itself, so subtracting the pointers gives an offset.
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    out.append(text, pos, start - pos);
    const json::Value* v = arg(args, std::string_view(groups[1].data(), groups[1].size()));
    if (v != nullptr && !v->is_null()) out += v->is_string() ? v->get<std::string>() : compactJSON(*v);
    pos = start + groups[0].size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// Passes on only arguments that the schema declares, that have a valid variable name and that are
// not reserved; the rest are dropped silently. Unlike in expandTemplate, a null argument is not
// left out.
std::vector<std::string> envFromArgs(const CustomSkill& skill, const Args& args) {
  std::vector<std::string> env;
  if (!args.is_object()) return env;
  std::vector<std::string> declared = declaredNames(skill);
  std::set<std::string> allowed(declared.begin(), declared.end());
  for (auto it = args.begin(); it != args.end(); ++it) {
    const std::string& name = it.key();
    // The reserved names are tested again although Validate refuses them, because Execute can be
    // called on a skill that was not validated.
    if (!allowed.count(name) || !RE2::FullMatch(name, envNamePattern()) || isReservedEnvName(name)) continue;
    const json::Value& v = it.value();
    env.push_back(name + "=" + (v.is_string() ? v.get<std::string>() : compactJSON(v)));
  }
  return env;
}

// Judges the text with the arguments filled in, so the answer can differ from call to call. Run's
// elements are joined by spaces and IsDestructive splits them again: {"echo", "{{t}}"} with t =
// "rm x" becomes "echo rm x" and counts as destructive because of the word "rm", although the
// program would receive "rm x" as a single argument.
bool CustomSkill::IsDestructiveCall(const Args& args) const {
  if (!blank(Shell)) return IsDestructive(expandTemplate(Shell, args));
  if (Run.empty()) return false;
  std::string line;
  for (size_t i = 0; i < Run.size(); ++i) {
    if (i > 0) line += ' ';
    line += expandTemplate(Run[i], args);
  }
  return IsDestructive(line);
}

LocalSkill CustomSkill::AsLocalSkill() const {
  // Both callbacks share one copy of the skill, so they stay valid after the object they were made
  // from is gone.
  auto self = std::make_shared<const CustomSkill>(*this);
  LocalSkill s;
  s.Name = Name;
  s.Description = Description;
  s.Schema = schemaValue(*this);
  s.Handler = [self](const Context& ctx, const std::shared_ptr<client::Client>&, const Args& args) {
    return self->Execute(ctx, args);
  };
  s.IsDestructive = [self](const Args& args) { return self->IsDestructiveCall(args); };
  return s;
}

// A program that cannot start, fails or runs out of time is reported in the result through
// exit_code and error. Only a skill with nothing to run, or the lack of a shell, throws from the
// checks here.
Result CustomSkill::Execute(const Context& ctx, const Args& args, bool endLeftovers) const {
  const std::chrono::seconds timeout = effectiveTimeout();
  Context runCtx = ctx.WithTimeout(timeout);
  base::RunOptions o;
  o.ctx = runCtx;
  o.kill_group_at_end = endLeftovers;
  o.combined_output = true;
  o.output_cap = static_cast<size_t>(effectiveMaxOutput());
  if (!Run.empty()) {
    // Each element is expanded separately and remains one argument, whatever spaces or quotes the
    // value holds; no shell splits it.
    for (const std::string& a : Run) o.argv.push_back(expandTemplate(a, args));
  } else {
    if (blank(Shell)) throw Errorf("custom skill {} has neither run nor shell", base::Quote(Name));
    std::optional<std::string> shell = resolveShell();
    if (!shell) throw Error("no shell available (set VUX_SHELL to a working shell binary)");
    // The script runs as written; the call's arguments reach it only as
    // environment variables.
    o.argv = {*shell, "-c", Shell};
    o.env_set = envFromArgs(*this, args);
  }

  Result r = Result::object();
  // Set before the run so that both keys are present even when RunUnchecked throws.
  r["stdout"] = "";
  r["truncated"] = false;
  base::RunResult run;
  std::string failure;
  bool started = true;
  try {
    run = base::RunUnchecked(o);
    r["stdout"] = run.out;
    r["truncated"] = run.out_truncated;
  } catch (const std::exception& e) {
    failure = e.what();
    started = false;
  }
  // Tested first because a run cut off by the deadline may also appear as an exception or a failed
  // status. 124 is the code the timeout command uses.
  if (errors::As<DeadlineExceededError>(runCtx.Err())) {
    r["exit_code"] = 124;
    r["error"] = "timed out after " + base::FormatDuration(timeout);
  } else if (!started) {
    r["exit_code"] = 1;
    r["error"] = failure;
  } else if (!run.success()) {
    // A program ended by a signal has no exit code of its own, so -1 stands in for it.
    r["exit_code"] = run.signal != 0 ? -1 : run.exit_code;
    r["error"] = run.StatusText();
  } else {
    r["exit_code"] = 0;
  }
  return r;
}

// ---- directory, loading and the disabled list

std::string CustomSkillsDir() {
  std::string dir = base::Getenv("VUX_SKILLS_DIR");
  if (!dir.empty()) return dir;
  std::string home;
  try {
    home = base::UserHomeDir();
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "locate home dir");
  }
  return fp::Join(home, ".vux", "skills");
}

std::string disabledListPath(const std::string& dir) { return fp::Join(dir, ".disabled"); }

// One name per line; blank lines and lines starting with '#' are skipped, and the result is sorted
// without duplicates. A missing file means that nothing is disabled, while other read errors are
// passed on, which stops SetDisabled from replacing a list it could not read.
std::vector<std::string> loadDisabledSet(const std::string& dir) {
  std::string text;
  try {
    text = base::ReadRegularFile(disabledListPath(dir), kMaxManifestBytes);
  } catch (const std::exception&) {
    if (base::IsNotExist(std::current_exception())) return {};
    throw;
  }
  std::set<std::string> names;
  size_t start = 0;
  // With <=, the last round may see an empty line, which is skipped. For "a\n" start goes 0, 2, 3
  // and the loop ends; a last line without a newline is still read.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = base::TrimSpace(std::string_view(text).substr(start, end - start));
    if (!line.empty() && line[0] != '#') names.emplace(line);
    start = end + 1;
  }
  return {names.begin(), names.end()};
}

void SetDisabled(const std::string& name, bool disabled) {
  std::string dir = CustomSkillsDir();
  std::vector<std::string> list = loadDisabledSet(dir);
  std::set<std::string> names(list.begin(), list.end());
  // Already in the wanted state: neither the directory nor the file is touched.
  if ((names.count(name) != 0) == disabled) return;
  if (disabled) {
    names.insert(name);
  } else {
    names.erase(name);
  }
  base::MkdirAll(dir, 0755);
  std::string text;
  // The file is rebuilt from the names alone, so comment lines in the old one are not kept.
  for (const std::string& n : names) text += n + "\n";
  base::WriteFileAtomic(disabledListPath(dir), text, 0644);
}

// A bad manifest adds a problem and the others still load; a missing directory gives an empty
// result without a problem. Disabled skills are returned too, only marked, so callers have to
// filter them.
LoadedSkills LoadCustomSkills(const std::string& dir) {
  LoadedSkills out;
  std::vector<DirEntry> entries;
  try {
    entries = readDir(dir);
  } catch (const std::exception& e) {
    if (!base::IsNotExist(std::current_exception())) {
      out.Problems.push_back(fmt::format("read skills dir {}: {}", dir, e.what()));
    }
    return out;
  }
  std::set<std::string> disabled;
  try {
    std::vector<std::string> list = loadDisabledSet(dir);
    disabled.insert(list.begin(), list.end());
  } catch (const std::exception&) {
    // An unreadable list disables nothing.
  }
  for (const DirEntry& e : entries) {
    if (e.dir || !isManifestName(e.name)) continue;
    std::string path = fp::Join(dir, e.name);
    try {
      std::string data;
      // The inner handlers add the stage that failed to the message; the outer one turns it into a
      // problem with the file's path.
      try {
        data = base::ReadRegularFile(path, kMaxManifestBytes);
      } catch (const std::exception&) {
        throw Wrap(std::current_exception(), "read");
      }
      CustomSkill s;
      try {
        s = unmarshalManifest(data);
      } catch (const std::exception&) {
        throw Wrap(std::current_exception(), "parse JSON");
      }
      s.Path = path;
      s.Validate();
      // The list is matched against the name inside the manifest, not the file name.
      s.Disabled = disabled.count(s.Name) != 0;
      out.Skills.push_back(std::move(s));
    } catch (const std::exception& err) {
      out.Problems.push_back(fmt::format("{}: {}", path, err.what()));
    }
  }
  // Stable, so two manifests with the same name stay in file name order: with a.json and b.json
  // both naming "foo", the one from a.json comes first and is the one GetAllSkills keeps.
  std::stable_sort(out.Skills.begin(), out.Skills.end(),
                   [](const CustomSkill& a, const CustomSkill& b) { return a.Name < b.Name; });
  return out;
}

SkillSet LoadCustomSkillsAsLocal() {
  SkillSet out;
  std::string dir;
  try {
    dir = CustomSkillsDir();
  } catch (const std::exception& e) {
    out.Problems.push_back(e.what());
    return out;
  }
  LoadedSkills loaded = LoadCustomSkills(dir);
  out.Problems = std::move(loaded.Problems);
  for (const CustomSkill& s : loaded.Skills) {
    if (!s.Disabled) out.Skills.push_back(s.AsLocalSkill());
  }
  return out;
}

// Built-in skills are entered first and so win over a custom skill of the same name; a later
// duplicate is left out without a problem being recorded.
SkillSet GetAllSkills() {
  SkillSet out;
  out.Skills = GetLocalSkills();
  SkillSet custom = LoadCustomSkillsAsLocal();
  out.Problems = std::move(custom.Problems);
  std::set<std::string> taken;
  for (const LocalSkill& s : out.Skills) taken.insert(s.Name);
  for (LocalSkill& s : custom.Skills) {
    if (taken.insert(s.Name).second) out.Skills.push_back(std::move(s));
  }
  return out;
}

}  // namespace vux::skills
