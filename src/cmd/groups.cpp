// The command groups whose commands live with their own subsystems; each
// group carries its help line, and its commands are attached by the
// constructors of those subsystems.
#include "cmd/characters.h"
#include "cmd/cmd.h"
#include "cmd/data.h"
#include "cmd/keys.h"
#include "cmd/library.h"
#include "cmd/media.h"
#include "cmd/motion.h"
#include "cmd/skills.h"
#include "cmd/workflow.h"

namespace vux::cmd {

namespace {
// Builds the top-level command groups as empty shells and has them filled elsewhere. A builder
// makes the group through the shared helper, passes it by reference to an add function that
// attaches the subcommands, then hands ownership to the caller. Filling comes before the return,
// so a caller receives a group that is ready to use. The group name is the word typed on the
// command line.
std::unique_ptr<cli::Command> group(const char* name, const char* shortHelp) {
  return std::make_unique<cli::Command>(name, shortHelp);
}
}  // namespace

std::unique_ptr<cli::Command> newAlbumsCmd() {
  auto a = group("albums", "Manage albums");
  addAlbumsCommands(*a);
  return a;
}

std::unique_ptr<cli::Command> newMediaCmd() {
  auto m = group("media", "Manage media (images and videos)");
  addMediaCommands(*m);
  return m;
}

std::unique_ptr<cli::Command> newCharactersCmd() {
  auto c = group("characters", "Manage AI characters and their webhooks");
  addCharactersCommands(*c);
  return c;
}

// The add functions take the group by reference and keep no ownership, so the unique_ptr made here
// remains the sole owner until it is returned.
std::unique_ptr<cli::Command> newPlaygroundCmd() {
  auto p = group("playground", "Run multi-character orchestration sessions");
  addPlaygroundCommands(*p);
  return p;
}

std::unique_ptr<cli::Command> newKeysCmd() {
  auto k = group("keys", "Manage third-party API keys (Gemini, OpenAI)");
  addKeysCommands(*k);
  return k;
}

std::unique_ptr<cli::Command> newInstagramCmd() {
  auto i = group("instagram", "Read Instagram conversations and reply through your connected professional account");
  addInstagramCommands(*i);
  return i;
}

std::unique_ptr<cli::Command> newSkillsCmd() {
  auto s = group("skills", "Manage custom skills the CLI exposes to AI characters");
  addSkillsCommands(*s);
  return s;
}

std::unique_ptr<cli::Command> newDataCmd() {
  auto d = group("data", "Ingest and query local typed datasets (the server agent's data store)");
  addDataCommands(*d);
  return d;
}

std::unique_ptr<cli::Command> newMotionCmd() {
  auto m = group("motion", "Kinetyard films: generate, revise, check and render motion graphics");
  // This group also sets a long help, because its commands depend on tools outside the program and
  // generating has a cost. Keep the requirements listed here in step with what the motion commands
  // need.
  m->longHelp =
      "A film is a MotionDoc JSON file (*.motion.json), the same document the web studio keeps.\n"
      "These commands need the image-edit runtime (install it with `vux update --runtime-only`) and\n"
      "Node.js 20 or later; rendering also needs Chrome and ffmpeg. Generating spends your Gemini\n"
      "access; stills are free.";
  addMotionCommands(*m);
  return m;
}

std::unique_ptr<cli::Command> newWorkflowCmd() {
  auto w = group("workflow", "Run and support Managed Workflows");
  addWorkflowCommands(*w);
  return w;
}

}  // namespace vux::cmd
