// `__commands`: the command tree as JSON for tools and AI agents, with the
// output shapes of the commands whose results agents read.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "cli/cli.h"

namespace vux::cmd {

// What a command prints.
struct OutputInfo {
  std::string Kind;  // "json" or "text"
  json::Value Shape;  // null: absent
  bool HandWritten = false;
  std::string Note;
};
VUX_JSON_RECORD(OutputInfo, json::Field("kind", &OutputInfo::Kind),
                json::Field("shape", &OutputInfo::Shape, json::kOmitEmpty),
                json::Field("hand_written", &OutputInfo::HandWritten, json::kOmitEmpty),
                json::Field("note", &OutputInfo::Note, json::kOmitEmpty));

struct CommandInfo {
  std::string Path;
  std::string Short;
  std::string Use;
  std::vector<std::string> Flags;
  std::vector<std::string> Shorthands;
  bool IsGroup = false;
  std::optional<OutputInfo> Output;
};
VUX_JSON_RECORD(CommandInfo, json::Field("path", &CommandInfo::Path), json::Field("short", &CommandInfo::Short),
                json::Field("use", &CommandInfo::Use), json::Field("flags", &CommandInfo::Flags),
                json::Field("shorthands", &CommandInfo::Shorthands, json::kOmitEmpty),
                json::Field("is_group", &CommandInfo::IsGroup),
                json::Field("output", &CommandInfo::Output, json::kOmitEmpty));

struct CommandInventory {
  std::vector<CommandInfo> Commands;
};
VUX_JSON_RECORD(CommandInventory, json::Field("commands", &CommandInventory::Commands));

std::unique_ptr<cli::Command> newCommandsDumpCmd();

std::vector<CommandInfo> buildInventory(cli::Command& root);
void collectCommands(cli::Command& command, const std::string& prefix, std::vector<CommandInfo>& list);
std::pair<std::vector<std::string>, std::vector<std::string>> flagNames(cli::Command& command);
const std::map<std::string, OutputInfo>& outputShapes();

// The shape of a declared record type T at depth 0.
template <class T>
json::Value shapeOf() {
  return json::ShapeValue(json::Describe<T>(0));
}
template <class T>
OutputInfo reflected(std::string note) {
  return OutputInfo{"json", shapeOf<T>(), false, std::move(note)};
}

}  // namespace vux::cmd
