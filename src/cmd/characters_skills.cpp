// characters skills: the platform's skill catalogue, the tool definitions of
// a character's enabled skills, and one direct skill run with a JSON input.
#include <iostream>
#include <iterator>
#include <memory>

#include "base/files.h"
#include "base/regular_file.h"
#include "base/signals.h"
#include "base/unicode.h"
#include "cmd/characters.h"
#include "cmd/cmd.h"
#include "output/output.h"

namespace vux::cmd {

// Builds the skills command group and reads the JSON input for a direct skill run. Two of the
// commands only fetch and print; the execute command first turns its flags into one JSON object
// here, from inline text, a file or standard input, and then sends it with the tool name. The two
// sources exclude each other, and giving neither is allowed. Input errors are thrown to the
// caller, so a bad input stops the run before a request is made.
std::optional<client::JSONObject> readSkillInput(const std::string& inline_, const std::string& file) {
  if (!inline_.empty() && !file.empty()) throw Error("--input and --input-file are mutually exclusive");
  std::string text;
  if (!inline_.empty()) {
    text = inline_;
  } else if (file == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    if (std::cin.bad()) throw Error("read stdin: read failed");
  } else if (file.empty()) {
    // Neither flag was given, or both were empty strings, which counts as the same: the skill runs
    // with an empty object as its input.
    return client::JSONObject{};
  } else {
    try {
      text = base::ReadRegularFile(file, kMaxJSONFileBytes);
    } catch (...) {
      throw Wrap(std::current_exception(), "read input file");
    }
  }
  // Blank text from any source counts as no input, so a file holding only a newline gives {} and
  // not a parse error.
  if (base::TrimSpace(text).empty()) return client::JSONObject{};
  return parseJSONObject(text, "parse JSON input");
}

namespace {

std::unique_ptr<cli::Command> newSkillsAvailableCmd() {
  auto c = newCommand("available", "List all skills the platform exposes (not character-specific)");
  c->run = [](cli::Command&, const std::vector<std::string>&) {
    output::Print(resolveClient(true)->GetAvailableSkills(base::RootContext()));
  };
  return c;
}

std::unique_ptr<cli::Command> newSkillsToolsCmd() {
  auto c = newCommand("tools <characterId>", "Show Gemini tool definitions for a character's enabled skills",
                      cli::ExactArgs(1));
  c->run = [](cli::Command&, const std::vector<std::string>& args) {
    output::Print(resolveClient(true)->GetCharacterTools(base::RootContext(), args[0]));
  };
  return c;
}

std::unique_ptr<cli::Command> newSkillsExecuteCmd() {
  auto c = newCommand("execute <characterId> <toolName>", "Execute a skill (subject to scope enforcement and audit)",
                      cli::ExactArgs(2));
  c->longHelp =
      "Runs one skill directly on the character, outside any chat. The platform enforces the character token's "
      "scopes and audits the run; a scope denial comes back as an ordinary result whose error is "
      "\"insufficient_scope\", with the scope required.";
  struct flags {
    std::string input, inputFile;
  };
  // The flag set keeps pointers into this object and the lambda reads it after the builder has
  // returned, so both need it on the heap, held by the lambda's copy.
  auto f = std::make_shared<flags>();
  c->Flags().StringVar(&f->input, "input", "", "", "Tool input as an inline JSON object");
  c->Flags().StringVar(&f->inputFile, "input-file", "", "", "Path of a JSON file with the tool input ('-' for stdin)");
  c->run = [f](cli::Command&, const std::vector<std::string>& args) {
    // The request is built before resolveClient is called, so conflicting flags or malformed JSON
    // are reported without contacting the platform.
    client::ExecuteSkillRequest in{args[1], readSkillInput(f->input, f->inputFile)};
    output::Print(resolveClient(true)->ExecuteSkill(base::RootContext(), args[0], in));
  };
  return c;
}

}  // namespace

std::unique_ptr<cli::Command> newCharactersSkillsCmd() {
  auto g = newCommand("skills", "List and execute character skills");
  g->longHelp =
      "Skills are the platform's server-side abilities a character can be given ('vux characters update --skills'). "
      "The skills that run on this machine are a different feature: see 'vux skills'.";
  g->AddCommands(newSkillsAvailableCmd(), newSkillsToolsCmd(), newSkillsExecuteCmd());
  return g;
}

}  // namespace vux::cmd
