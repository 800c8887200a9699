/*
 * Gives a test its own folder of runner scripts and reads back what they recorded. The constructor
 * copies the scripts in, Script() writes the same behaviour file beside both runners, and
 * EditRuns() and MotionRuns() parse each runner's separate log.
 */
#include "support/standin_runtime.h"

#include "base/files.h"
#include "base/osenv.h"

namespace vux::testsupport {

namespace {

std::vector<json::Value> readRuns(const std::string& path) {
  std::vector<json::Value> out;
  auto info = base::StatIfExists(path);
  // No log file yet means no runs, not an error.
  if (!info) return out;
  std::string text = base::ReadFile(path);
  size_t start = 0;
  // Only lines ended by a newline count, so a last line still being written is left for a later
  // call. Empty lines are skipped.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (nl > start) out.push_back(json::Parse(std::string_view(text).substr(start, nl - start)));
  }
  return out;
}

}  // namespace

StandinRuntime::StandinRuntime() : dir_("vux-standin-*") {
  std::string src = base::Getenv("VUX_SOURCE_DIR") + "/tests/support/runtime";
  base::MkdirAll(dir_.Join("motion"), 0755);
  base::CopyFile(src + "/standin.mjs", dir_.Join("standin.mjs"), 0644, false);
  base::CopyFile(src + "/runner.mjs", dir_.Join("runner.mjs"), 0644, false);
  base::CopyFile(src + "/motion/runner.mjs", dir_.Join("motion/runner.mjs"), 0644, false);
}

void StandinRuntime::Script(const json::Value& script) const {
  std::string text = json::Marshal(script);
  base::WriteFile(dir_.Join("script.json"), text, 0644);
  base::WriteFile(dir_.Join("motion/script.json"), text, 0644);
}

std::vector<json::Value> StandinRuntime::EditRuns() const { return readRuns(dir_.Join("received.jsonl")); }
std::vector<json::Value> StandinRuntime::MotionRuns() const { return readRuns(dir_.Join("motion/received.jsonl")); }

}  // namespace vux::testsupport
