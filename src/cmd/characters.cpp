// The characters group: listing, details, creation, partial updates and
// deletion of AI characters, and the flag values their commands share. The
// scheduled tasks, webhook connections and skills subgroups live in their
// own files.
#include "cmd/characters.h"

#include <algorithm>
#include <memory>

#include "base/filepath.h"
#include "base/files.h"
#include "base/regular_file.h"
#include "base/signals.h"
#include "base/text.h"
#include "base/unicode.h"
#include "cmd/cmd.h"
#include "output/output.h"

namespace vux::cmd {

namespace {

// Builds the command objects that list, show, create, update and delete characters. Create, update
// and delete bind their flags to storage held by a shared_ptr, which the run hook copies so that
// the parsed values outlive the constructor. The hook checks the flags, turns their text into a
// request with parseCSV, parseBoolFlag and loadSystemInstructionFile, and only then resolves a
// client, so a bad flag fails before any request is sent. Create and update share characterFlags
// but judge presence differently: create skips empty text, while update asks whether the flag was
// passed.
json::Value skillRefs(const std::vector<std::string>& names) {
  json::Value out = json::Value::array();
  for (const auto& n : names) out.push_back(json::Value{{"name", n}, {"enabled", true}});
  return out;
}

// Typed counterpart of skillRefs: update fills a struct directly, while create composes a JSON
// body. Names are not deduplicated, so "a,a" gives two enabled entries.
std::vector<client::SkillRef> skillRefList(const std::vector<std::string>& names) {
  std::vector<client::SkillRef> out;
  for (const auto& n : names) out.push_back(client::SkillRef{n, true, {}});
  return out;
}

// Compares contents, not whether the flags were passed. An empty --system-instruction next to a
// file path is therefore accepted, and the file's text is the one used.
void checkInstructionFlags(const characterFlags& f) {
  if (!f.systemInstruction.empty() && !f.systemInstructionFile.empty()) {
    throw Error("--system-instruction and --system-instruction-file are mutually exclusive; pick one");
  }
}

// Shown by create only, as update words its own help. The 256 KiB here and there must agree with
// kMaxSystemInstructionBytes (256 * 1024 = 262144).
constexpr const char* kSystemInstructionFileHelp =
    "Path to a .md or .txt file whose contents become the system instruction (max 256 KiB)";

}  // namespace

// ---------------------------------------------------------------- shared values

bool parseBoolFlag(std::string_view text) {
  std::string v = base::ToLower(text);
  if (v == "1" || v == "t" || v == "true" || v == "y" || v == "yes") return true;
  if (v == "0" || v == "f" || v == "false" || v == "n" || v == "no") return false;
  // An empty text matches neither list and ends here too, so it is an error and not false. The
  // message quotes the text as typed, not the lower-cased copy.
  throw Errorf("invalid bool {} (use true|false)", base::Quote(text));
}

// Registers a string flag and then swaps its parse hook, so the value goes to v and not to the
// string. v is kept as a raw pointer and must outlive parsing; the commands here ensure that by
// holding their characterFlags in the run hook.
cli::Flag& boolFlagVar(cli::FlagSet& flags, boolFlag* v, std::string_view name, std::string_view usage) {
  auto text = std::make_shared<std::string>();
  cli::Flag& f = flags.StringVar(text.get(), name, "", "", usage);
  f.valueType = "bool";
  // The text lives as long as the flag: the hook owns it.
  f.parse = [v, text](std::string_view s) {
    // Parsed before set is raised: if the text is bad, the throw leaves the flag as not given.
    v->value = parseBoolFlag(s);
    v->set = true;
  };
  return f;
}

// The two kinds of "nothing" matter to callers: create leaves a key alone on nullopt but writes an
// empty list for ",". Example: "a, ,b," gives a and b.
std::optional<std::vector<std::string>> parseCSV(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view piece =
        std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    piece = base::TrimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string::npos) break;
    // After a trailing comma start equals text.size(), which substr accepts as an empty piece; the
    // next find returns npos and the loop ends.
    start = comma + 1;
  }
  return out;
}

// Checks run from cheap to costly: extension, file kind, reported size, then a bounded read. Each
// error names the flag, so the user can tell which argument was at fault.
std::string loadSystemInstructionFile(const std::string& path) {
  std::string ext = base::ToLower(base::filepath::Ext(path));
  // The extension was lower-cased, so "PROMPT.MD" passes. A name without an extension is refused
  // as well.
  if (ext != ".md" && ext != ".txt") {
    throw Errorf("--system-instruction-file: only .md and .txt are accepted (got {})", base::Quote(ext));
  }
  base::FileInfo info;
  try {
    info = base::Stat(path);
  } catch (...) {
    throw Wrap(std::current_exception(), "--system-instruction-file");
  }
  if (info.is_dir()) throw Errorf("--system-instruction-file: {} is a directory", path);
  // A FIFO would block the read for good and a device such as /dev/zero
  // never ends (its size reads 0).
  if (!info.is_regular()) throw Errorf("--system-instruction-file: {} is not a regular file", path);
  auto tooLarge = [&](int64_t size) {
    return Errorf("--system-instruction-file: {} is {} bytes, max is {}", path, size, kMaxSystemInstructionBytes);
  };
  // Refuses a file already known to be too big without opening it; exactly 262144 bytes is still
  // allowed.
  if (info.size > kMaxSystemInstructionBytes) throw tooLarge(info.size);
  // The lambda lets f be initialised straight from a call that needs its own error handling. The
  // file kind is checked again on opening because the path may have been replaced since Stat; that
  // case gets the same message as above.
  base::RegularFile f = [&] {
    try {
      return base::RegularFile::Open(path);
    } catch (const base::NotRegularFileError&) {
      throw Errorf("--system-instruction-file: {} is not a regular file", path);
    } catch (...) {
      throw Wrap(std::current_exception(), "--system-instruction-file");
    }
  }();
  bool over = false;
  std::string text;
  try {
    text = f.ReadUpTo(static_cast<size_t>(kMaxSystemInstructionBytes), &over);
  } catch (...) {
    throw Wrap(std::current_exception(), "--system-instruction-file");
  }
  // Grown since it was looked at: the limit holds all the same.
  if (over) throw tooLarge(std::max<int64_t>(f.info().size, kMaxSystemInstructionBytes + 1));
  return text;
}

// An empty path and a file holding only null both give none, which create treats as an empty body.
// Read and parse failures carry different prefixes, so a missing file is not mistaken for bad
// JSON.
std::optional<client::JSONObject> loadFromFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::string text;
  try {
    text = base::ReadRegularFile(path, kMaxJSONFileBytes);
  } catch (...) {
    throw Wrap(std::current_exception(), "read --from-file");
  }
  return parseJSONObject(text, "parse --from-file JSON");
}

// Parsing and conversion share one try block, so text that is not JSON and JSON that does not fit
// an object both report the caller's context.
std::optional<client::JSONObject> parseJSONObject(const std::string& text, std::string_view context) {
  try {
    json::Value v = json::Parse(text);
    if (v.is_null()) return std::nullopt;
    client::JSONObject obj;
    json::FromValue(v, obj);
    return obj;
  } catch (...) {
    throw Wrap(std::current_exception(), context);
  }
}

std::unique_ptr<cli::Command> newCommand(const char* use, const char* shortHelp, cli::ArgsFn args) {
  auto c = std::make_unique<cli::Command>(use, shortHelp);
  // An empty rule is not assigned, so the command keeps the default it was built with.
  if (args) c->args = std::move(args);
  return c;
}

// The flag set stores pointers into f, so f must stay at the same address until the command has
// run. --system-instruction-file is not registered here because create and update give it
// different help texts; each must add it itself.
void registerCharacterFlags(cli::Command& command, characterFlags& f) {
  cli::FlagSet& fs = command.Flags();
  fs.StringVar(&f.name, "name", "", "", "Character name");
  fs.StringVar(&f.characterType, "type", "", "", "Character type: text, visual or hybrid");
  fs.StringVar(&f.communicationStyle, "communication-style", "", "", "How the character talks");
  fs.StringVar(&f.systemInstruction, "system-instruction", "", "", "System prompt of the character");
  fs.StringVar(&f.expertise, "expertise", "", "", "Comma-separated expertise areas");
  fs.StringVar(&f.vals, "values", "", "", "Comma-separated values");
  fs.StringVar(&f.quirks, "quirks", "", "", "Comma-separated quirks");
  fs.StringVar(&f.objectives, "objectives", "", "", "Comma-separated objectives");
  fs.StringVar(&f.goals, "goals", "", "", "Comma-separated goals");
  fs.StringVar(&f.aiModel, "ai-model", "", "",
               "Text model: a Gemini model, or an OpenAI model (gpt-...) run with your own OpenAI key");
  fs.StringVar(&f.aiImageModel, "ai-image-model", "", "", "Image model");
  fs.StringVar(&f.skills, "skills", "", "", "Comma-separated skill names to enable");
  fs.StringVar(&f.scopes, "scopes", "", "",
               "Comma-separated scopes of the character's CLI token: read, write, admin (the platform's default is "
               "read)");
  fs.StringVar(&f.fromFile, "from-file", "", "", "Path of a JSON file holding a full character body");
  // These go through boolFlagVar so that "not given" stays distinct from an explicit false.
  boolFlagVar(fs, &f.memoryEnabled, "memory-enabled", "Rolling memory on or off (true|false)");
  boolFlagVar(fs, &f.isActive, "active", "Whether the character is active (true|false)");
  boolFlagVar(fs, &f.isOrchestrator, "orchestrator", "Orchestrator Mode for Playground sessions (true|false)");
}

// ---------------------------------------------------------------- commands

std::unique_ptr<cli::Command> newCharactersListCmd() {
  auto c = newCommand("list", "List AI characters owned by you");
  c->run = [](cli::Command&, const std::vector<std::string>&) {
    // The client is resolved inside the hook, so merely building the command tree does not need
    // one.
    output::Print(resolveClient(true)->ListCharacters(base::RootContext()));
  };
  return c;
}

std::unique_ptr<cli::Command> newCharactersGetCmd() {
  auto c = newCommand("get <characterId>", "Get full details for a character", cli::ExactArgs(1));
  c->run = [](cli::Command&, const std::vector<std::string>& args) {
    // ExactArgs(1) is what makes indexing args[0] valid without a check here.
    output::Print(resolveClient(true)->GetCharacter(base::RootContext(), args[0]));
  };
  return c;
}

std::unique_ptr<cli::Command> newCharactersCreateCmd() {
  auto c = newCommand("create", "Create a new AI character");
  c->longHelp =
      "Creates a character from flags, or from a full JSON body given with --from-file (flags override the "
      "file's keys). Unless --no-token is given, the platform also mints the character's CLI token at the "
      "requested --scopes.";
  // Shared because the flag set points into this object and the run hook reads it after this
  // function has returned.
  auto f = std::make_shared<characterFlags>();
  auto noToken = std::make_shared<bool>(false);
  registerCharacterFlags(*c, *f);
  c->Flags().StringVar(&f->systemInstructionFile, "system-instruction-file", "", "", kSystemInstructionFileHelp);
  c->Flags().BoolVar(noToken.get(), "no-token", "", false, "Do not mint a CLI token for the character");
  // The shared helper registers this flag, but the body composed below takes nothing from it, so
  // create keeps it out of the help.
  c->Flags().Lookup("active")->hidden = true;
  c->run = [f, noToken](cli::Command&, const std::vector<std::string>&) {
    // A file path is enough to pass; whether the file really holds a name is not looked at here.
    if (f->name.empty() && f->fromFile.empty()) throw Error("--name is required (or supply it via --from-file)");
    checkInstructionFlags(*f);
    std::string instruction = f->systemInstruction;
    // An empty file leaves the instruction empty, and text() below then skips it, so a
    // system_instruction from --from-file stays.
    if (!f->systemInstructionFile.empty()) instruction = loadSystemInstructionFile(f->systemInstructionFile);

    // The file's object is the base and the flags are laid over it. With
    // {"name":"A","ai_model":"x"} in the file and --name B, the body has name B and ai_model x.
    client::JSONObject body = loadFromFile(f->fromFile).value_or(client::JSONObject{});
    // Empty text counts as not given, so an empty flag cannot blank a key that came from the file.
    auto text = [&](const char* key, const std::string& v) {
      if (!v.empty()) body[key] = v;
    };
    // A value such as "," parses to an empty list, which does replace the file's list; an empty
    // value leaves it.
    auto list = [&](const char* key, const std::string& v) {
      if (auto l = parseCSV(v)) body[key] = *l;
    };
    text("name", f->name);
    text("character_type", f->characterType);
    text("communication_style", f->communicationStyle);
    text("system_instruction", instruction);
    list("expertise_areas", f->expertise);
    list("values", f->vals);
    list("quirks", f->quirks);
    list("objectives", f->objectives);
    list("goals", f->goals);
    text("ai_model", f->aiModel);
    text("ai_image_model", f->aiImageModel);
    if (auto l = parseCSV(f->skills)) body["skills"] = skillRefs(*l);
    list("scopes", f->scopes);
    // Tests set and not value, so an explicit false is sent and overrides the file.
    if (f->memoryEnabled.set) body["memory_enabled"] = f->memoryEnabled.value;
    if (f->isOrchestrator.set) body["is_orchestrator"] = f->isOrchestrator.value;

    client::CreateCharacterInput in;
    try {
      // Turns the loose map into the typed input; a file value that does not convert fails here,
      // before the client is resolved.
      json::FromValue(json::ToValue(body), in);
    } catch (...) {
      throw Wrap(std::current_exception(), "compose create body");
    }
    // Assigned after the conversion, so --no-token alone decides this, whatever the file's body
    // held.
    in.AutoMintToken = !*noToken;
    output::Print(resolveClient(true)->CreateCharacter(base::RootContext(), in));
  };
  return c;
}

std::unique_ptr<cli::Command> newCharactersUpdateCmd() {
  auto c = newCommand("update <characterId>", "Update an AI character (partial — only flags you pass are sent)",
                   cli::ExactArgs(1));
  c->longHelp =
      "Sends only the flags you pass, so a flag given with an empty value clears that field (an empty list flag "
      "sends an empty list). Fields you do not name stay as they are.";
  auto f = std::make_shared<characterFlags>();
  registerCharacterFlags(*c, *f);
  c->Flags().StringVar(&f->systemInstructionFile, "system-instruction-file", "", "",
                       "Path to a .md or .txt file whose contents replace the system instruction (max 256 KiB)");
  // Registered by the shared helper but hidden, so that giving it reaches the specific error in
  // the hook.
  c->Flags().Lookup("from-file")->hidden = true;
  c->run = [f](cli::Command& cmd, const std::vector<std::string>& args) {
    if (!f->fromFile.empty()) throw Error("--from-file is not supported on update; use explicit flags");
    checkInstructionFlags(*f);
    client::UpdateCharacterInput in;
    // Goes by whether the flag was passed: --name "" stores an empty string, while leaving --name
    // out keeps the optional unset.
    auto text = [&](const char* flag, std::optional<std::string>& out, const std::string& v) {
      if (cmd.Changed(flag)) out = v;
    };
    auto list = [&](const char* flag, std::optional<std::vector<std::string>>& out, const std::string& v) {
      // parseCSV returns none for an empty text, which would look the same as a flag left out.
      // value_or turns it into a present, empty list, so --goals "" clears the goals.
      if (cmd.Changed(flag)) out = parseCSV(v).value_or(std::vector<std::string>{});
    };
    text("name", in.Name, f->name);
    text("type", in.CharacterType, f->characterType);
    text("communication-style", in.CommunicationStyle, f->communicationStyle);
    text("ai-model", in.AIModel, f->aiModel);
    text("ai-image-model", in.AIImageModel, f->aiImageModel);
    list("expertise", in.ExpertiseAreas, f->expertise);
    list("values", in.Values, f->vals);
    list("quirks", in.Quirks, f->quirks);
    list("objectives", in.Objectives, f->objectives);
    list("goals", in.Goals, f->goals);
    list("scopes", in.Scopes, f->scopes);
    // Same rule as list(), written out because Skills holds SkillRef entries and not strings.
    if (cmd.Changed("skills")) in.Skills = skillRefList(parseCSV(f->skills).value_or(std::vector<std::string>{}));
    // get() is empty unless the flag was parsed, so these three need no Changed test.
    in.MemoryEnabled = f->memoryEnabled.get();
    in.IsActive = f->isActive.get();
    in.IsOrchestrator = f->isOrchestrator.get();
    // Passing the file flag takes precedence. An empty file yields a present, empty string and so
    // clears the instruction, unlike in create, where it is skipped.
    if (cmd.Changed("system-instruction-file")) {
      in.SystemInstruction = loadSystemInstructionFile(f->systemInstructionFile);
    } else {
      text("system-instruction", in.SystemInstruction, f->systemInstruction);
    }
    output::Print(resolveClient(true)->UpdateCharacter(base::RootContext(), args[0], in));
  };
  return c;
}

std::unique_ptr<cli::Command> newCharactersDeleteCmd() {
  auto c = newCommand("delete <characterId>", "Delete a character (cascades to its CLI token, connections, and history)",
                   cli::ExactArgs(1));
  auto yes = std::make_shared<bool>(false);
  c->Flags().BoolVar(yes.get(), "yes", "", false, "Skip the confirmation prompt");
  c->run = [yes](cli::Command&, const std::vector<std::string>& args) {
    // *yes is read when the command runs, after parsing. A refusal returns normally, with nothing
    // deleted and no result printed.
    if (!confirm(*yes, "Delete character " + args[0] +
                           "? This also deletes its CLI token, webhooks, interactions, and memory.")) {
      return;
    }
    resolveClient(true)->DeleteCharacter(base::RootContext(), args[0]);
    // Reached only if the delete call did not throw. The id is echoed from the argument, as the
    // call's reply is not used.
    output::Print(deletedResult{args[0], "deleted"});
  };
  return c;
}

void addCharactersCommands(cli::Command& characters) {
  // The chat command belongs between tasks and skills, and eval after
  // skills.
  characters.AddCommands(newCharactersListCmd(), newCharactersGetCmd(), newCharactersCreateCmd(),
                         newCharactersUpdateCmd(), newCharactersDeleteCmd(), newCharactersWebhooksCmd(),
                         newCharactersTasksCmd(), newCharactersChatCmd(), newCharactersSkillsCmd(),
                         newCharactersEvalCmd());
}

}  // namespace vux::cmd
