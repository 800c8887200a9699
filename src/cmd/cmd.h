// The command layer: the root command `vux`, its hooks and global flags, the
// shared helpers of every command, and the command groups.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "cli/cli.h"
#include "client/client.h"

namespace vux::geminiaccess {
class Source;
}

namespace vux::cmd {

// Runs the root command over the process arguments (without the program
// name); a failure becomes the error envelope and its exit code (the process
// ends there). Returns 0 after success.
int Execute(const std::vector<std::string>& args);

// The root command with the whole tree, built on first use.
cli::Command& rootCmd();

// A root for running args: the whole tree, or only what args can reach
// (no command for the version alone; only the named command when the first
// word names one of the root's commands exactly).
std::unique_ptr<cli::Command> rootFor(const std::vector<std::string>& args);

// The build version the hooks compare with the release manifest (the
// program's version unless a test build sets another).
extern std::string BuildVersion;

// The platform client for the current settings (global --token and
// --base-url, environment, configuration file, credential store). Ends the
// process through the envelope when the settings cannot be read (exit 1,
// "config") or a token is required and none is configured (exit 2, "auth").
std::shared_ptr<client::Client> resolveClient(bool requireToken);

// The one Gemini access source of the process: every Gemini call of the
// commands goes through it, so access is resolved once and renewals are
// shared.
std::shared_ptr<geminiaccess::Source> sharedGeminiSource();

// Asks "<prompt> [y/N]: " on standard error unless yes (the prompt shown
// through base::TerminalSafe); true only for "y", "Y" or "yes" read from
// standard input.
bool confirm(bool yes, const std::string& prompt);

// The value of a --port flag: 0 (the command's default) to 65535; anything
// else is refused with an error naming the flag.
int portFlag(int64_t port);

// Starts xdg-open with the URL as its only argument, standard streams on the
// null device, without waiting for it; throws only when it cannot start.
void openBrowser(const std::string& url);

// Compiled on first use: Gemini model names.
const RE2& geminiModelPattern();

// The hooks of the root command.
void rootPreRun(cli::Command& cmd, const std::vector<std::string>& args);
void rootPostRun(cli::Command& cmd, const std::vector<std::string>& args);

// Account commands.
std::unique_ptr<cli::Command> newLoginCmd();
std::unique_ptr<cli::Command> newWhoamiCmd();
std::unique_ptr<cli::Command> newAccountCmd();
std::unique_ptr<cli::Command> newLogoutCmd();
// Reads a token from the terminal without echo (or one word from a pipe).
std::string promptToken();

// Command groups whose commands are added by their own packages.
std::unique_ptr<cli::Command> newAlbumsCmd();
std::unique_ptr<cli::Command> newMediaCmd();
std::unique_ptr<cli::Command> newCharactersCmd();
std::unique_ptr<cli::Command> newPlaygroundCmd();
std::unique_ptr<cli::Command> newKeysCmd();
std::unique_ptr<cli::Command> newInstagramCmd();
std::unique_ptr<cli::Command> newSkillsCmd();
std::unique_ptr<cli::Command> newAgentCmd();
std::unique_ptr<cli::Command> newDataCmd();
std::unique_ptr<cli::Command> newMotionCmd();
std::unique_ptr<cli::Command> newWorkflowCmd();
// The studio companion server.
std::unique_ptr<cli::Command> newStudioCmd();

// The serve group with --env-file and its own pre-run hook.
std::unique_ptr<cli::Command> newServeCmd();
// serve agent: the server agent daemon in the foreground (agent.cpp).
std::unique_ptr<cli::Command> newServeAgentCmd();
std::unique_ptr<cli::Command> newServeArtifactServiceCmd();
std::unique_ptr<cli::Command> newServePyExecServiceCmd();
std::unique_ptr<cli::Command> newServeC2CServiceCmd();
// Loads KEY=VALUE lines into the environment without overriding variables
// already set; returns how many were set.
int loadEnvFile(const std::string& path);

}  // namespace vux::cmd
