// The eight built-in local skills: their records and input schemas, and the
// handlers of the file, shell and ffmpeg skills.
#include <sys/stat.h>

#include <cerrno>

#include "base/filepath.h"
#include "base/files.h"
#include "base/osenv.h"
#include "base/process.h"
#include "base/umask.h"
#include "media/media.h"
#include "skills/internal.h"
#include "skills/skills.h"

namespace vux::skills {

namespace {

// Builds the table of built-in skills and runs the ones that need no generation service.
// GetLocalSkills ties each name to a schema, a handler and, for the shell and ffmpeg, a
// destructive check that reads the same argument as the handler. Handlers throw when a required
// argument is missing or has the wrong type, but report a failed read, write or program run as a
// result with an "error" member. The two program skills share runCaptured, and the argument
// helpers near the end also serve the generation skills.
constexpr const char* kNoShell = "no shell available (set VUX_SHELL to a working shell binary)";

// ---- schemas

struct Prop {
  const char* name;
  const char* type;  // "string", "array" (of strings), "boolean", "integer"
  const char* description;
  // Left out of the initialiser, it makes the argument optional.
  bool required = false;
  // Borrowed, not owned: schema copies the list, so it must live until schema returns.
  const std::vector<std::string>* enumValues = nullptr;
};

// A single required text property "path" gives {"type": "object", "properties": {"path": {"type":
// "string", "description": ...}}, "required": ["path"]}.
json::Value schema(std::initializer_list<Prop> props) {
  json::Value properties = json::Value::object();
  // Made an array explicitly, so that a skill without required arguments gets [] and not null.
  json::Value required = json::Value::array();
  for (const Prop& p : props) {
    json::Value v = json::Value::object();
    v["type"] = p.type;
    // The string_view makes this compare characters; comparing the two pointers would compare
    // addresses.
    if (std::string_view(p.type) == "array") v["items"] = json::Value{{"type", "string"}};
    if (p.enumValues != nullptr) v["enum"] = *p.enumValues;
    v["description"] = p.description;
    properties[p.name] = std::move(v);
    if (p.required) required.push_back(p.name);
  }
  return json::Value{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

const std::vector<std::string>& imageProviders() {
  // Static, because callers keep a reference or take the address of the list.
  static const std::vector<std::string> v = {"gemini", "openai"};
  return v;
}

// ---- handlers

Result readFile(const Context&, const std::shared_ptr<client::Client>&, const Args& args) {
  const std::string* path = stringArg(args, "path");
  // An empty path is text and passes this test; what comes of it is left to readUserFile.
  if (path == nullptr) throw Error("path is required and must be a string");
  std::string content;
  try {
    // A refusal to leave the workspace arrives as an exception like any other read error, and so
    // reaches the character as a result.
    content = readUserFile(*path);
  } catch (const std::exception& e) {
    return errorResult(e.what());
  }
  Result r = Result::object();
  r["content"] = content;
  r["path"] = *path;
  // Counts bytes, not characters: "é" in UTF-8 counts as 2.
  r["size"] = static_cast<int64_t>(content.size());
  return r;
}

Result writeFile(const Context&, const std::shared_ptr<client::Client>&, const Args& args) {
  const std::string* path = stringArg(args, "path");
  if (path == nullptr) throw Error("path is required");
  const std::string* content = stringArg(args, "content");
  // Only absent or non-text content is refused; "" is valid and writes an empty file.
  if (content == nullptr) throw Error("content is required");
  try {
    // No parent mode is given, so a missing directory is an error here, unlike in the generation
    // skills.
    writeUserFile(*path, *content, 0644);
  } catch (const std::exception& e) {
    return errorResult(e.what());
  }
  Result r = Result::object();
  r["success"] = true;
  r["path"] = *path;
  r["message"] = fmt::format("Successfully wrote {} bytes to {}", content->size(), *path);
  return r;
}

// Runs argv to its end with both streams captured together, without a
// time-out or a size limit. A program that cannot start gives exit code 1.
struct Outcome {
  std::string output;
  std::string error;  // empty on success
  int exitCode = 0;
};

// Does not throw for a program that fails or cannot start: callers look at error, which is empty
// exactly when the run succeeded, provided the failure has a status text.
Outcome runCaptured(std::vector<std::string> argv) {
  base::RunOptions o;
  o.argv = std::move(argv);
  o.combined_output = true;
  Outcome out;
  base::RunResult r;
  try {
    r = base::RunUnchecked(o);
  } catch (const std::exception& e) {
    out.error = e.what();
    out.exitCode = 1;
    return out;
  }
  // Taken before the status is tested, so a failed program's messages still reach the character.
  out.output = std::move(r.out);
  if (!r.success()) {
    out.error = r.StatusText();
    // A program ended by a signal has no exit code of its own and is reported as -1; one that
    // exits with 3 gives 3.
    out.exitCode = r.signal != 0 ? -1 : r.exit_code;
  }
  return out;
}

Result runCommand(const Context&, const std::shared_ptr<client::Client>&, const Args& args) {
  const std::string* command = stringArg(args, "command");
  if (command == nullptr) throw Error("command is required");
  Result r = Result::object();
  // Looked up on every call, so a changed environment counts from the next call on.
  std::optional<std::string> shell = resolveShell();
  if (!shell) {
    r["output"] = "";
    r["error"] = kNoShell;
    // The code shells themselves use for a command that was not found.
    r["exit_code"] = 127;
    return r;
  }
  // The whole command is one argument; splitting, quoting and redirection are the shell's work.
  Outcome o = runCaptured({*shell, "-c", *command});
  r["output"] = o.output;
  r["exit_code"] = o.exitCode;
  if (!o.error.empty()) r["error"] = o.error;
  return r;
}

std::vector<std::string> ffmpegArgs(const Args& args) {
  const json::Value* a = arg(args, "args");
  if (a == nullptr) throw Error("args is required (array of strings)");
  // Refused instead of split, since cutting at spaces would break "my photo.jpg" into two
  // arguments.
  if (a->is_string()) {
    throw Error(
        "args must be a JSON array of strings, not a single string. Pass each token separately, e.g. "
        "[\"-i\", \"my photo.jpg\", \"out.mp4\"]");
  }
  if (!a->is_array()) throw Errorf("args must be an array of strings, got {}", goTypeName(*a));
  std::vector<std::string> out;
  for (size_t i = 0; i < a->size(); ++i) {
    const json::Value& e = (*a)[i];
    // The index counts from 0: ["-i", 5] throws "args[1] must be a string, got float64".
    if (!e.is_string()) throw Errorf("args[{}] must be a string, got {}", i, goTypeName(e));
    out.push_back(e.get<std::string>());
  }
  // An empty array passes the type tests above, so it needs its own refusal.
  if (out.empty()) throw Error("args must contain at least one argument");
  return out;
}

Result localFFmpeg(const Context&, const std::shared_ptr<client::Client>&, const Args& args) {
  std::vector<std::string> argv = ffmpegArgs(args);
  // The arguments go to the program without a shell, so spaces, "*" and ">" inside an element stay
  // literal.
  argv.insert(argv.begin(), "ffmpeg");
  Outcome o = runCaptured(std::move(argv));
  Result r = Result::object();
  r["output"] = o.output;
  // Either "success" or "error" is set, never both. The exit code is not returned, unlike in
  // run_command.
  if (o.error.empty()) {
    r["success"] = true;
  } else {
    r["error"] = o.error;
  }
  return r;
}

}  // namespace

// ---- helpers shared in the package

const json::Value* arg(const Args& args, std::string_view key) {
  // A call without arguments carries null, which has no members to search.
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  // Points into args and is good only while args lives unchanged. A member that is present but
  // null gives a pointer to that null, not nullptr.
  return it == args.end() ? nullptr : &*it;
}

const std::string* stringArg(const Args& args, std::string_view key) {
  const json::Value* v = arg(args, key);
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

std::string stringOr(const Args& args, std::string_view key) {
  const std::string* s = stringArg(args, key);
  // Absent, wrongly typed and empty all look alike here; use stringArg where the difference
  // matters.
  return s ? *s : std::string();
}

std::string goTypeName(const json::Value& v) {
  if (v.is_string()) return "string";
  // Whole numbers too, because Go decodes every JSON number into an interface value as float64.
  if (v.is_number()) return "float64";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "[]interface {}";
  if (v.is_object()) return "map[string]interface {}";
  return "<nil>";
}

std::string compactJSON(const json::Value& v) { return json::Marshal(v); }

Result errorResult(std::string_view message) {
  Result r = Result::object();
  r["error"] = std::string(message);
  return r;
}

std::optional<std::string> resolveShell() {
  for (const char* var : {"VUX_SHELL", "SHELL"}) {
    std::string v = base::Getenv(var);
    if (v.empty()) continue;
    try {
      // Called for its exception alone: the variable's own text is returned, not the path found. A
      // value that cannot be found is skipped, so a bad VUX_SHELL falls through to SHELL.
      base::LookPath(v);
      return v;
    } catch (const std::exception&) {
    }
  }
  for (const char* name : {"sh", "bash"}) {
    try {
      // Here the path found is returned, not the bare name.
      return base::LookPath(name);
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

std::string joinFFmpegArgs(const json::Value& args) {
  // ffmpegArgs refuses a single string, but the destructive check may see one, so its text is kept
  // for judging.
  if (args.is_string()) return args.get<std::string>();
  if (!args.is_array()) return "";
  std::string out;
  // A flag instead of testing out for emptiness, so that an empty first element still counts: ["",
  // "a"] gives " a".
  bool first = true;
  for (const json::Value& e : args) {
    // Skipped without an error, since reporting wrong types is left to ffmpegArgs.
    if (!e.is_string()) continue;
    if (!first) out += ' ';
    out += e.get_ref<const std::string&>();
    first = false;
  }
  return out;
}

bool isBuiltinName(std::string_view name) {
  // Must list the same names as GetLocalSkills; a skill added there has to be added here too. The
  // match is exact, including case.
  for (const char* n : {"read_file", "write_file", "run_command", "local_ffmpeg", "local_generate_image",
                        "local_generate_video", "local_generate_music", "local_generate_audio"}) {
    if (name == n) return true;
  }
  return false;
}

std::vector<LocalSkill> GetLocalSkills() {
  std::vector<LocalSkill> out;
  // The last member is the destructive check; nullptr means the skill is never treated as
  // destructive.
  out.push_back({"read_file", "Read the contents of a local file.",
                 schema({{"path", "string", "Path to the file to read", true}}), readFile, nullptr});
  out.push_back({"write_file", "Write content to a local file.",
                 schema({{"path", "string", "Path to the file to write", true},
                         {"content", "string", "Content to write to the file", true}}),
                 writeFile, nullptr});
  // The check uses stringOr, so a missing command is judged as empty text and the handler then
  // throws.
  out.push_back({"run_command", "Execute a shell command locally.",
                 schema({{"command", "string", "The shell command to execute", true}}), runCommand,
                 [](const Args& args) { return IsDestructive(stringOr(args, "command")); }});
  out.push_back(
      {"local_ffmpeg",
       "Execute an FFmpeg command locally for video/audio processing. Pass arguments as an array of strings (one "
       "token per element) so filenames with spaces work without shell quoting.",
       schema({{"args", "array",
                "Arguments to pass to ffmpeg as an argv array, e.g. [\"-i\", \"my photo.jpg\", \"out.mp4\"]. Do not "
                "include the leading \"ffmpeg\".",
                true}}),
       localFFmpeg, [](const Args& args) {
         // Judges the joined line, in which element borders are lost: a file name containing a
         // destructive fragment counts as well.
         const json::Value* a = arg(args, "args");
         return IsDestructive(a ? joinFFmpegArgs(*a) : std::string());
       }});
  // The model list offered here is the one generateImage tests against, so schema and handler
  // accept the same names.
  out.push_back(
      {"local_generate_image", "Generate a new AI image and save it locally.",
       schema({{"prompt", "string", "Text description of the image to generate", true},
               {"path", "string", "Local path to save the generated image (e.g., \"cats/my_cat.png\")", true},
               {"provider", "string", "AI provider to use (gemini or openai)", false, &imageProviders()},
               {"model", "string",
                "Gemini image model (default gemini-3.1-flash-image). Only used when provider is gemini.", false,
                &media::imageModels()},
               {"aspect_ratio", "string",
                "Aspect ratio of the image, e.g. \"1:1\", \"16:9\", \"9:16\", \"21:9\" (gemini only)"},
               {"resolution", "string",
                "Image size: \"512\", \"1K\", \"2K\", or \"4K\" (Gemini 3.x only; ignored by 2.5)"},
               {"reference_images", "array",
                "Local paths to reference/input images for editing or composition (gemini only)"},
               {"grounding", "boolean",
                "Enable Google Search grounding so the image reflects real-time facts (gemini only)"}}),
       generateImage, nullptr});
  // The duration is declared as an integer, yet the handler also takes a fraction and cuts it.
  out.push_back({"local_generate_video", "Generate a new AI video (Gemini Veo) and save it locally.",
                 schema({{"prompt", "string", "Text description of the video to generate", true},
                         {"path", "string", "Local path to save the generated video (e.g., \"cat.mp4\")", true},
                         {"model", "string", "Veo model (default veo-3.1-generate-preview).", false,
                          &media::videoModels()},
                         {"aspect_ratio", "string", "Aspect ratio of the video: \"16:9\" or \"9:16\""},
                         {"duration", "integer", "Clip duration in seconds"},
                         {"resolution", "string", "Resolution: \"720p\", \"1080p\", or \"4k\""},
                         {"negative_prompt", "string", "What to avoid in the generated video"}}),
                 generateVideo, nullptr});
  out.push_back({"local_generate_music", "Generate a new AI music clip and save it locally.",
                 schema({{"prompt", "string", "Text description of the music to generate", true},
                         {"path", "string", "Local path to save the generated audio (e.g., \"tune.mp3\")", true}}),
                 generateMusic, nullptr});
  // The voices stand in the description, not in an enum, so the schema itself does not restrict
  // them.
  out.push_back({"local_generate_audio", "Generate speech from text (TTS) and save it locally.",
                 schema({{"text", "string", "Text to convert to speech", true},
                         {"path", "string", "Local path to save the generated audio (e.g., \"speech.wav\")", true},
                         {"voice", "string", "Voice to use (Aoede, Charon, Fenrir, Kore, Puck)"}}),
                 generateAudio, nullptr});
  return out;
}

}  // namespace vux::skills
