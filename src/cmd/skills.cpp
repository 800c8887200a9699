// skills list / validate / enable / disable: the built-in local skills and
// the custom-skill manifests of the skills directory, on this machine only.
#include "cmd/skills.h"

#include "base/files.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "base/unicode.h"
#include "output/output.h"
#include "skills/skills.h"

namespace vux::cmd {

namespace {

// One row of the list output. newSkillsListCmd fills it by position, so the order of the fields
// matters: a built-in row gives only the first three values and leaves Disabled false and Path
// empty.
struct skillRow {
  std::string Name;
  std::string Description;
  std::string Kind;
  bool Disabled = false;
  std::string Path;
};
// An empty path is left out of the JSON, so built-in rows have no "path" key, while "disabled" is
// written for them too, as false.
VUX_JSON_RECORD(skillRow, json::Field("name", &skillRow::Name), json::Field("description", &skillRow::Description),
                json::Field("kind", &skillRow::Kind), json::Field("disabled", &skillRow::Disabled),
                json::Field("path", &skillRow::Path, json::kOmitEmpty));

// Printed only when a manifest passed every step, so a printed result has Valid set to true; a bad
// manifest ends in an exception and prints no such record.
struct validateResult {
  bool Valid = true;
  std::string Name;
  std::string Path;
  int64_t TimeoutSeconds = 0;
  int64_t MaxOutputBytes = 0;
};
VUX_JSON_RECORD(validateResult, json::Field("valid", &validateResult::Valid),
                json::Field("name", &validateResult::Name), json::Field("path", &validateResult::Path),
                json::Field("timeout_seconds", &validateResult::TimeoutSeconds),
                json::Field("max_output_bytes", &validateResult::MaxOutputBytes));

// Echoes the trimmed name and the state that was asked for; it is not read back from the stored
// list.
struct toggleResult {
  std::string Name;
  bool Disabled = false;
};
VUX_JSON_RECORD(toggleResult, json::Field("name", &toggleResult::Name),
                json::Field("disabled", &toggleResult::Disabled));

// Puts the named skill on the disabled list or takes it off, and prints
// the outcome.
void setDisabled(const std::string& arg, bool disabled) {
  // Spaces around the name are dropped before any check, so " disk_usage " acts on "disk_usage",
  // and an argument of blanks alone counts as empty and is refused.
  std::string name(base::TrimSpace(arg));
  if (name.empty()) throw Error("skill name required");
  // Only disabling is refused for a built-in name; enabling one goes on to SetDisabled like any
  // other name.
  if (disabled && skills::isBuiltinName(name)) {
    throw Errorf("{} is a built-in skill and can't be disabled", base::Quote(name));
  }
  // The change comes before the printing, so when SetDisabled throws, no outcome is printed for a
  // change that did not happen.
  skills::SetDisabled(name, disabled);
  output::Print(toggleResult{name, disabled});
}

}  // namespace

// Builds one list from two sources: the built-in skills first, then the custom ones in the order
// LoadCustomSkills gives them. No sorting or merging by name happens here.
std::unique_ptr<cli::Command> newSkillsListCmd() {
  auto c = std::make_unique<cli::Command>("list", "List built-in and custom skills");
  c->longHelp =
      "By default lists all built-in local skills plus enabled custom skills.\n"
      "--all adds disabled custom skills.";
  // Extra arguments are accepted, and the run callback ignores them.
  c->args = cli::ArbitraryArgs();
  c->Flags().Bool("all", "", false, "Include disabled custom skills");
  c->run = [](cli::Command& cmd, const std::vector<std::string>&) {
    bool all = cmd.LookupFlag("all")->Bool();
    std::vector<skillRow> rows;
    for (const skills::LocalSkill& s : skills::GetLocalSkills()) rows.push_back({s.Name, s.Description, "builtin"});
    std::string dir = skills::CustomSkillsDir();
    skills::LoadedSkills loaded = skills::LoadCustomSkills(dir);
    // Problems found while loading are reported as progress lines and do not stop the command: the
    // skills that did load are still listed, and the printed rows stay free of messages.
    for (const std::string& p : loaded.Problems) output::WriteProgressLine("vux: " + p);
    for (const skills::CustomSkill& s : loaded.Skills) {
      // With one enabled and one disabled custom skill, the plain list shows the built-ins and the
      // enabled one; --all shows both, the second with "disabled" true.
      if (s.Disabled && !all) continue;
      rows.push_back({s.Name, s.Description, "custom", s.Disabled, s.Path});
    }
    output::Print(rows);
  };
  return c;
}

// Checks a manifest in three steps: read, parse, validate. Each has its own try block so that the
// error's prefix tells which step failed.
std::unique_ptr<cli::Command> newSkillsValidateCmd() {
  auto c = std::make_unique<cli::Command>("validate <path>", "Validate a custom skill manifest without registering it");
  c->longHelp =
      "Reads <path> as a custom-skill manifest and reports schema or shape errors. Use it in pre-commit\n"
      "checks before placing a manifest in ~/.vux/skills/.";
  // The callback reads args[0] without a length check and relies on this rule for it.
  c->args = cli::ExactArgs(1);
  c->run = [](cli::Command&, const std::vector<std::string>& args) {
    const std::string& path = args[0];
    std::string data;
    try {
      // The size limit goes into the read itself, so an oversized file is dealt with before the
      // parser gets any of its text.
      data = base::ReadRegularFile(path, skills::kMaxManifestBytes);
    } catch (const std::exception&) {
      // The caught exception is wrapped, not replaced, so its own message stays available behind
      // the path.
      throw Wrapf(std::current_exception(), "read {}", path);
    }
    skills::CustomSkill s;
    try {
      // Parsing only turns the text into a CustomSkill. Whether its values are acceptable is
      // decided by Validate below, which therefore needs this step to have succeeded.
      s = skills::unmarshalManifest(data);
    } catch (const std::exception&) {
      throw Wrap(std::current_exception(), "parse");
    }
    try {
      s.Validate();
    } catch (const std::exception&) {
      throw Wrap(std::current_exception(), "invalid");
    }
    // The name and both limits are taken from the skill after Validate has run on it, not from the
    // raw text.
    output::Print(validateResult{true, s.Name, path, s.TimeoutSeconds, s.MaxOutputBytes});
  };
  return c;
}

std::unique_ptr<cli::Command> newSkillsEnableCmd() {
  auto c = std::make_unique<cli::Command>("enable <name>", "Re-enable a previously disabled custom skill");
  c->args = cli::ExactArgs(1);
  // Enabling and disabling share setDisabled and differ only in the flag; false takes the name off
  // the list.
  c->run = [](cli::Command&, const std::vector<std::string>& args) { setDisabled(args[0], false); };
  return c;
}

std::unique_ptr<cli::Command> newSkillsDisableCmd() {
  auto c = std::make_unique<cli::Command>("disable <name>", "Disable a custom skill without deleting its manifest");
  c->longHelp =
      "Adds <name> to the disabled list at ~/.vux/skills/.disabled. The manifest stays on disk;\n"
      "`vux skills enable <name>` turns it back on. Built-in skills cannot be disabled.";
  c->args = cli::ExactArgs(1);
  c->run = [](cli::Command&, const std::vector<std::string>& args) { setDisabled(args[0], true); };
  return c;
}

void addSkillsCommands(cli::Command& skills) {
  // A plain string literal that is not run through a formatter here, so the double braces of
  // {{folder}} appear in the help exactly as a manifest needs them.
  skills.longHelp =
      "Custom skills are JSON manifests under ~/.vux/skills/<name>.json. They are passed to your AI\n"
      "characters alongside the built-in local skills (read_file, write_file, run_command, ...) on\n"
      "every chat. $VUX_SKILLS_DIR overrides the location.\n"
      "\n"
      "Skills run as the user who runs vux, with the same approval prompts as the built-in local\n"
      "skills.\n"
      "\n"
      "Manifest format:\n"
      "  {\n"
      "    \"name\": \"disk_usage\",\n"
      "    \"description\": \"Show disk usage of a folder\",\n"
      "    \"input_schema\": {\"type\": \"object\",\n"
      "                     \"properties\": {\"folder\": {\"type\": \"string\"}},\n"
      "                     \"required\": [\"folder\"]},\n"
      "    \"run\": [\"du\", \"-sh\", \"{{folder}}\"],\n"
      "    \"timeout_seconds\": 20\n"
      "  }\n"
      "\n"
      "  name              2 to 64 of a-z, 0-9 and _, starting with a letter; not a built-in skill's\n"
      "  run               the program and its arguments; {{name}} is replaced by that argument of the\n"
      "                    call and stays one argument (no shell is involved)\n"
      "  shell             instead of run: a script for $VUX_SHELL or $SHELL -c; the arguments declared\n"
      "                    under input_schema.properties reach it as environment variables only\n"
      "                    (names such as PATH, IFS, ENV, BASH_ENV or LD_* are refused)\n"
      "  timeout_seconds   0 to 300 (0 means 30); the whole process group is killed when it passes\n"
      "  max_output_bytes  0 to 1048576 (0 means 65536) of combined output kept\n"
      "\n"
      "Check a manifest with `vux skills validate <path>`.";
  skills.AddCommands(newSkillsListCmd(), newSkillsValidateCmd(), newSkillsEnableCmd(), newSkillsDisableCmd());
}

}  // namespace vux::cmd
