// A private copy of the stand-in image-edit runtime (support/runtime), run
// by the real Node.js: an image-edit runner and its motion/ runner in a
// temporary folder, scripted through script.json beside them, recording
// every run in received.jsonl.
#pragma once

#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"

namespace vux::testsupport {

class StandinRuntime {
 public:
  StandinRuntime();
  const std::string& Dir() const { return dir_.path(); }
  std::string EditRunner() const { return dir_.Join("runner.mjs"); }
  std::string MotionRunner() const { return dir_.Join("motion/runner.mjs"); }
  // The motion runner records its runs beside itself.
  std::string MotionDir() const { return dir_.Join("motion"); }
  // {"motion": {action: behaviour}, "edit": {...}} (see runtime/standin.mjs).
  void Script(const json::Value& script) const;
  // The runs recorded so far, oldest first: the image-edit runner's, or the
  // motion runner's.
  std::vector<json::Value> EditRuns() const;
  std::vector<json::Value> MotionRuns() const;

 private:
  base::TempDir dir_;
};

}  // namespace vux::testsupport
