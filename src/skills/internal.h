// What the skills share inside the package.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "skills/skills.h"

namespace vux::skills {

// The text argument key of a call, or nullptr when absent or not text.
const std::string* stringArg(const Args& args, std::string_view key);
// The text argument, or "" when absent or not text.
std::string stringOr(const Args& args, std::string_view key);
// The argument key, or nullptr when absent.
const json::Value* arg(const Args& args, std::string_view key);

// The name Go's %T prints for a decoded JSON value: "string", "float64",
// "bool", "<nil>", "[]interface {}", "map[string]interface {}".
std::string goTypeName(const json::Value& v);

// A JSON value in its compact form (HTML characters escaped, as Go's
// json.Marshal writes them).
std::string compactJSON(const json::Value& v);

// The working directory with its links resolved (the directory as reported
// when that fails), cleaned. Throws "resolve cwd: ...".
std::string workspaceRoot();
// Where path really lies, resolved from root (or "/") as the kernel does.
std::string resolveAsKernel(const std::string& root, const std::string& path);
// Whether a resolved path is root or below it.
bool insideRoot(const std::string& root, const std::string& resolved);
// The local paths a call names (see CheckOutsideWorkspace).
std::vector<std::string> pathsOfCall(std::string_view skillName, const Args& args);

// The file skills' road to a local path (workspace.cpp): judged as the
// kernel resolves it, refused when it lies outside the workspace and the
// grant in force does not allow it, opened as it was judged.
//
// Reads a whole regular file; errors name the path ("open X: no such file
// or directory", "read X: is a directory", "read X: not a regular file").
std::string readUserFile(const std::string& path);
// Writes a file for the user through a temporary file in the same directory
// and one rename, so that a reader never sees half a file. A link whose
// target exists is written through (its target is replaced); any other link
// is replaced itself. A file that existed keeps its permission bits; a new
// one gets mode less the process's umask. With parents, missing directories
// are made with that mode ("mkdir X: ..."). Errors name the path ("open X:
// no such file or directory").
void writeUserFile(const std::string& path, std::string_view data, mode_t mode,
                   std::optional<mode_t> parents = std::nullopt);

// The handlers of the four generation skills.
Result generateImage(const Context& ctx, const std::shared_ptr<client::Client>& client, const Args& args);
Result generateVideo(const Context& ctx, const std::shared_ptr<client::Client>& client, const Args& args);
Result generateMusic(const Context& ctx, const std::shared_ptr<client::Client>& client, const Args& args);
Result generateAudio(const Context& ctx, const std::shared_ptr<client::Client>& client, const Args& args);

// The result of a handler that reports trouble to the character.
Result errorResult(std::string_view message);

}  // namespace vux::skills
