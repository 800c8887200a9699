// The serve group: server modes share --env-file, loaded by the group's own
// pre-run hook (which takes the place of the root's for these commands).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/errors.h"
#include "base/files.h"
#include "base/osenv.h"
#include "base/unicode.h"
#include "cmd/cmd.h"
#include "output/output.h"

namespace vux::cmd {

namespace {

// Loads dotenv files into the process environment and puts together the serve command, whose
// subcommands are the server modes. The group's pre-run hook calls loadEnvFile before the chosen
// subcommand runs, so a server sees the file's variables as if they had been exported. This limit
// is 1048576 bytes per line, counted without the newline.
constexpr size_t kMaxLine = 1 << 20;

}  // namespace

int loadEnvFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    throw Error("open " + path + ": " + base::ErrnoText(err ? err : ENOENT));
  }
  // On Linux a directory can be opened as a stream and fails only when read, so it is caught here
  // by name.
  if (base::IsDir(path)) throw Error("read " + path + ": is a directory");
  int count = 0;
  int lineNo = 0;
  std::string raw;
  while (true) {
    raw.clear();
    bool gotLine = false;
    char c;
    while (in.get(c)) {
      gotLine = true;
      if (c == '\n') break;
      raw.push_back(c);
      if (raw.size() > kMaxLine) throw Error("bufio.Scanner: token too long");
    }
    // gotLine tells a blank line from the end of the file; a last line without a newline is still
    // handled.
    if (!gotLine) break;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    lineNo++;
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.substr(0, 7) == "export ") line.remove_prefix(7);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      throw Error(path + ":" + std::to_string(lineNo) + ": expected KEY=VALUE");
    }
    std::string key(base::TrimSpace(line.substr(0, eq)));
    std::string value(base::TrimSpace(line.substr(eq + 1)));
    // Quotes protect the content: "a #b" in quotes gives a #b, while the same text unquoted is cut
    // to a. Without a space before it, as in a#b, the # stays.
    if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                              (value.front() == '\'' && value.back() == '\''))) {
      value = value.substr(1, value.size() - 2);
    } else if (size_t hash = value.find(" #"); hash != std::string::npos) {
      value = std::string(base::TrimSpace(std::string_view(value).substr(0, hash)));
    }
    // Variables already set win, and so does the first of two equal keys in the file, since
    // setting it makes the second one found here. Skipped keys are not counted.
    if (base::LookupEnv(key)) continue;
    if (key.find('=') != std::string::npos || key.find('\0') != std::string::npos || key.empty() ||
        value.find('\0') != std::string::npos) {
      throw Error("setenv: invalid argument");
    }
    if (::setenv(key.c_str(), value.c_str(), 1) != 0) {
      throw Error("setenv: " + base::ErrnoText(errno));
    }
    count++;
  }
  if (in.bad()) throw Error("read " + path + ": " + base::ErrnoText(errno));
  return count;
}

std::unique_ptr<cli::Command> newServeCmd() {
  auto serve = std::make_unique<cli::Command>("serve", "Run a vux service (server modes for deployment)");
  serve->PersistentFlags().String(
      "env-file", "", "",
      "Load KEY=VALUE pairs from a dotenv file into the environment before starting (variables already set win)");
  serve->persistentPreRun = [](cli::Command& cmd, const std::vector<std::string>&) {
    const cli::Flag* f = cmd.LookupFlag("env-file");
    std::string path = f ? f->String() : "";
    if (path.empty()) return;
    int n = 0;
    try {
      n = loadEnvFile(path);
    } catch (const std::exception&) {
      // Names the flag in the error, so that the user sees which option led to the unreadable or
      // malformed file.
      throw Wrap(std::current_exception(), "--env-file");
    }
    output::Progressf("loaded {} variable(s) from {}", n, path);
  };
  serve->AddCommand(newServeAgentCmd());
  serve->AddCommand(newServeArtifactServiceCmd());
  serve->AddCommand(newServePyExecServiceCmd());
  serve->AddCommand(newServeC2CServiceCmd());
  return serve;
}

}  // namespace vux::cmd
