// Local skills: the tools an AI character may call that run on the user's
// own machine. Eight are built in (files, a shell command, ffmpeg, and four
// generation skills that save images, video, music and speech locally);
// custom skills are declared by JSON manifests in the skills directory and
// run a program with an argument vector or a shell script under a time-out
// and an output cap. Both kinds are offered to callers as LocalSkill
// records, together with the two checks made before a call runs: the
// destructive-command heuristic and the workspace check.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace vux::client {
class Client;
}

namespace vux::skills {

// The arguments of one call: the tool call's JSON object (null when the
// call carries none). A result is a JSON object the caller serialises.
using Args = json::Value;
using Result = json::Value;

// Runs one call. Throws (a vux::Error) when the call fails; trouble the
// character can act on comes back as a result whose "error" member holds the
// message.
using HandlerFunc =
    std::function<Result(const Context& ctx, const std::shared_ptr<client::Client>& client, const Args& args)>;
// Whether a call with these arguments is destructive.
using DestructiveFunc = std::function<bool(const Args& args)>;

struct LocalSkill {
  std::string Name;
  std::string Description;
  json::Value Schema;  // {"type": "object", "properties": {...}, "required": [...]}
  HandlerFunc Handler;
  DestructiveFunc IsDestructive;  // empty: never destructive
};

// ---------------------------------------------------------------- built-in

// The eight built-in skills, built anew on every call: read_file,
// write_file, run_command, local_ffmpeg, local_generate_image,
// local_generate_video, local_generate_music, local_generate_audio.
std::vector<LocalSkill> GetLocalSkills();

// The destructive-command heuristic: a command word such as rm, dd, mkfs or
// kill anywhere after a sudo/doas/pkexec prefix, or a fragment such as ">",
// "/dev/sd" or "chmod -R" anywhere in the text.
bool IsDestructive(std::string_view command);

struct WorkspacePath {
  bool Within = false;
  std::string Resolved;  // where the path really lies, as the kernel resolves it
};
// Whether path lies inside the current working directory, judged by where
// it really lies as the kernel resolves it: element by element from the
// working directory, a symbolic link replaced by where it leads before the
// elements after it (so "link/../x" lies beside the link's target), ".."
// the parent of the directory really reached. From the first element that
// does not exist on, the rest is taken as written. A link inside that leads
// outside counts as outside. An empty path is not within. Throws "resolve
// cwd: ..." when the working directory cannot be read.
WorkspacePath IsWithinWorkspace(const std::string& path);

// Whether file access outside the workspace was allowed: the caller's own
// setting, or VUX_ALLOW_OUTSIDE_WORKSPACE equal to "1" (read anew each time).
bool OutsideWorkspaceAllowed(bool flag);

// The workspace rule of one call, over every local path it names:
// read_file's and write_file's `path`, the file a generation skill will
// write (its `path`, or the first free name after it) and the
// `reference_images` of local_generate_image. Outside is set when one of
// them is not within the workspace and outside access is not allowed;
// Resolved is where the first path outside (else the first path) really
// lies, and Paths holds where each path outside lies. Error is set (and the
// call must not run) when the check itself failed.
struct OutsideAccess {
  bool Outside = false;
  std::string Resolved;
  std::vector<std::string> Paths;
  std::string Error;  // "workspace check failed: ..."
};
OutsideAccess CheckOutsideWorkspace(std::string_view skillName, const Args& args, bool allowOutside);

// What a skill call was allowed to reach outside the workspace, for the
// file skills that open paths while it lives (on this thread): the paths
// the user approved (Paths of its OutsideAccess), or everything when outside
// access is allowed. A path is opened as it was judged: inside the
// workspace beneath the working directory, so that a link swapped in after
// the check cannot lead out; outside at the real path that was approved,
// with no link followed. Without a grant on the thread the skills open what
// they are given (for callers that make no such rule).
class OutsideGrant {
 public:
  OutsideGrant(bool allowAll, std::vector<std::string> approved);
  ~OutsideGrant();
  OutsideGrant(const OutsideGrant&) = delete;
  OutsideGrant& operator=(const OutsideGrant&) = delete;

  // Whether a real path outside the workspace may be opened.
  bool Allows(const std::string& resolved) const;
  // The grant in force on this thread (nullptr: none).
  static const OutsideGrant* Current();

 private:
  bool allowAll_;
  std::vector<std::string> approved_;
  const OutsideGrant* previous_;
};

// The shell of run_command and of shell-form custom skills: VUX_SHELL, else
// SHELL (each only when the search finds it), else "sh", else "bash" from
// the search path; nullopt when there is none. It always runs with "-c" and
// the script.
std::optional<std::string> resolveShell();

// The first free name for a generated output: the path itself, else
// base_1.ext, base_2.ext, ...
std::string getUniquePath(const std::string& path);

// The text of the "args" argument of local_ffmpeg as one line (for the
// destructive check): text elements joined by one space.
std::string joinFFmpegArgs(const json::Value& args);

// ---------------------------------------------------------------- custom

// The most a manifest may ask for.
inline constexpr int64_t kMaxTimeoutSeconds = 300;
inline constexpr int64_t kMaxOutputBytesLimit = 1048576;
// The most read of a manifest or of the disabled list: only regular files
// are read, and a longer one is refused as it is (the rest is not read).
inline constexpr size_t kMaxManifestBytes = 1 << 20;

// One manifest.
struct CustomSkill {
  std::string Name;
  std::string Description;
  // The input schema as an object; nullopt when missing or null.
  std::optional<std::map<std::string, json::Value>> InputSchema;
  std::vector<std::string> Run;  // argument vector (placeholders allowed)
  std::string Shell;             // a shell script (present when not blank)
  int64_t TimeoutSeconds = 0;    // 0: 30 seconds
  int64_t MaxOutputBytes = 0;    // 0: 65536 bytes
  std::string Path;              // the manifest file, set when loaded
  bool Disabled = false;         // on the disabled list, set when loaded

  // Throws the first rule the manifest breaks.
  void Validate() const;
  // The skill as callers of local skills see it.
  LocalSkill AsLocalSkill() const;
  // Runs one call: {"stdout", "truncated", "exit_code"[, "error"]}. A failed,
  // killed or timed-out run is a result; the call throws only when the skill
  // has neither form or no shell exists. With endLeftovers, whatever the
  // skill left running in its process group is killed when the call ends.
  Result Execute(const Context& ctx, const Args& args, bool endLeftovers = false) const;
  // The destructive check of a call (null args: every placeholder empty).
  bool IsDestructiveCall(const Args& args) const;

  std::chrono::seconds effectiveTimeout() const;
  int64_t effectiveMaxOutput() const;
};

VUX_JSON_RECORD(CustomSkill, json::Field("name", &CustomSkill::Name),
                json::Field("description", &CustomSkill::Description),
                json::Field("input_schema", &CustomSkill::InputSchema),
                json::Field("run", &CustomSkill::Run, json::kOmitEmpty),
                json::Field("shell", &CustomSkill::Shell, json::kOmitEmpty),
                json::Field("timeout_seconds", &CustomSkill::TimeoutSeconds, json::kOmitEmpty),
                json::Field("max_output_bytes", &CustomSkill::MaxOutputBytes, json::kOmitEmpty));

// Reads one manifest's JSON (a value of the wrong type throws).
CustomSkill unmarshalManifest(std::string_view data);

// Placeholders {{ name }} replaced by the call's arguments (text as it is,
// other values as compact JSON, absent or null as "").
std::string expandTemplate(const std::string& text, const Args& args);

// Names a shell-form skill may not declare: they would replace a variable
// that the shell or the program loader reads (PATH, IFS, ENV, BASH_ENV,
// LD_*, ...).
bool isReservedEnvName(std::string_view name);

// The extra environment of a shell-form call: NAME=value for every argument
// declared under the input schema's properties.
std::vector<std::string> envFromArgs(const CustomSkill& skill, const Args& args);

// VUX_SKILLS_DIR when set and not empty, else ~/.vux/skills. Throws "locate
// home dir: ..." without a home directory.
std::string CustomSkillsDir();

struct LoadedSkills {
  std::vector<CustomSkill> Skills;    // sorted by name
  std::vector<std::string> Problems;  // one text per manifest left out
};
// Every manifest of the directory; bad ones become problems.
LoadedSkills LoadCustomSkills(const std::string& dir);

struct SkillSet {
  std::vector<LocalSkill> Skills;
  std::vector<std::string> Problems;
};
// The enabled custom skills as local skills.
SkillSet LoadCustomSkillsAsLocal();
// The built-in skills, then the enabled custom skills whose names are not
// taken yet.
SkillSet GetAllSkills();

// Puts a name on the disabled list (".disabled" in the skills directory) or
// takes it off; the list is rewritten only when it changes.
void SetDisabled(const std::string& name, bool disabled);

// The disabled list's path and its names (a missing file is empty; other
// read failures throw).
std::string disabledListPath(const std::string& dir);
std::vector<std::string> loadDisabledSet(const std::string& dir);

// The reserved names: the built-in local skills and seven platform skills.
bool isReservedName(std::string_view name);
// The names of the eight built-in local skills.
bool isBuiltinName(std::string_view name);

}  // namespace vux::skills
