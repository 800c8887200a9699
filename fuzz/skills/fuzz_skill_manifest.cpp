// A custom-skill manifest and a call's arguments from outside: reading,
// validation, placeholder expansion, the shell environment and the
// destructive checks never crash, and what they give keeps its promises.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/errors.h"
#include "base/json.h"
#include "base/unicode.h"
#include "skills/skills.h"

namespace sk = vux::skills;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  sk::IsDestructive(text);
  // The bytes after a NUL (when any) are the call's arguments.
  size_t cut = text.find('\0');
  std::string_view manifestText = text.substr(0, cut);
  vux::json::Value args;
  if (cut != std::string_view::npos) {
    try {
      args = vux::json::Parse(text.substr(cut + 1));
    } catch (const vux::Error&) {
    }
  }
  sk::CustomSkill s;
  try {
    s = sk::unmarshalManifest(manifestText);
  } catch (const vux::Error&) {
    return 0;
  }
  bool valid = true;
  try {
    s.Validate();
  } catch (const vux::Error&) {
    valid = false;
  }
  for (const std::string& element : s.Run) {
    std::string once = sk::expandTemplate(element, args);
    if (element.find("{{") == std::string::npos && once != element) abort();
  }
  sk::expandTemplate(s.Shell, args);
  for (const std::string& kv : sk::envFromArgs(s, args)) {
    std::string name = kv.substr(0, kv.find('='));
    if (sk::isReservedEnvName(name)) abort();
  }
  s.IsDestructiveCall(args);
  s.IsDestructiveCall(vux::json::Value());
  if (valid) {
    if (s.Run.empty() == vux::base::TrimSpace(s.Shell).empty()) abort();
    if (s.TimeoutSeconds < 0 || s.TimeoutSeconds > sk::kMaxTimeoutSeconds) abort();
    if (s.MaxOutputBytes < 0 || s.MaxOutputBytes > sk::kMaxOutputBytesLimit) abort();
  }
  return 0;
}
