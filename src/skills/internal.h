// What the skills share inside the package.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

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

// Writes a file for the user through a temporary file in the same directory
// and one rename, so that a reader never sees half a file. A symbolic link
// whose target exists is written through (its target is replaced); any other
// link is replaced itself. A file that existed keeps its permission bits; a
// new one gets mode less the process's umask. Errors name the path ("open X: no such file or
// directory").
void writeUserFile(const std::string& path, std::string_view data, mode_t mode);

// The handlers of the four generation skills.
Result generateImage(const Context& ctx, const std::shared_ptr<client::Client>& client, const Args& args);
Result generateVideo(const Context& ctx, const std::shared_ptr<client::Client>& client, const Args& args);
Result generateMusic(const Context& ctx, const std::shared_ptr<client::Client>& client, const Args& args);
Result generateAudio(const Context& ctx, const std::shared_ptr<client::Client>& client, const Args& args);

// The result of a handler that reports trouble to the character.
Result errorResult(std::string_view message);

}  // namespace vux::skills
