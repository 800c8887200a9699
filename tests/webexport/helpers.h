// Shared helpers of the web export tests: hand-built plans and export
// options whose ids, clock and URLs are predictable.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/json.h"
#include "compile/plans.h"
#include "vuro/plan.h"
#include "vuro/webexport/webexport.h"

namespace vux::vuro::webtest {

// Ids "id1", "id2", ... in drawing order; URLs "https://media.test/<base>";
// every URLFor call is recorded.
struct Recorder {
  int ids = 0;
  std::vector<std::string> urlCalls;
};

inline WebExportOpts options(const std::shared_ptr<Recorder>& rec, std::string name = "My Edit") {
  WebExportOpts o;
  o.ProjectName = std::move(name);
  o.URLFor = [rec](const std::string& path) {
    rec->urlCalls.push_back(path);
    return "https://media.test/" + base::filepath::Base(path);
  };
  o.Now = [] { return std::string("2025-03-07T13:05:09Z"); };
  o.NewID = [rec] { return "id" + std::to_string(++rec->ids); };
  return o;
}

inline MediaProbe videoProbe(double seconds, int64_t w = 1920, int64_t h = 1080) {
  MediaProbe p;
  p.Duration = seconds;
  p.W = w;
  p.H = h;
  p.FPS = 30;
  p.HasAudio = true;
  return p;
}

inline MediaProbe stillProbe(int64_t w, int64_t h) {
  MediaProbe p;
  p.W = w;
  p.H = h;
  return p;
}

// An empty 1080 x 1920 plan at 30 fps.
inline Plan portraitPlan() { return testing::canvas(1080, 1920, 30, ""); }

inline int64_t addSource(Plan& p, const std::string& path, SourceRole role, const MediaProbe& probe) {
  p.Sources.push_back(Source{path, role, probe});
  return int64_t(p.Sources.size()) - 1;
}

// A segment of source src from in to out (seconds of the source).
inline Segment& addSegment(Plan& p, int64_t src, double in, double out) { return testing::addCut(p, src, in, out); }

// The track of the given name, or null.
inline const json::Value* track(const json::Value& doc, const std::string& name) {
  for (const json::Value& t : doc["tracks"])
    if (t["name"] == name) return &t;
  return nullptr;
}

inline const json::Value& items(const json::Value& doc, const std::string& name) {
  const json::Value* t = track(doc, name);
  if (!t) throw Error("no track " + name);
  return (*t)["items"];
}

// Names of the document's tracks, top layer first.
inline std::vector<std::string> trackNames(const json::Value& doc) {
  std::vector<std::string> names;
  for (const json::Value& t : doc["tracks"]) names.push_back(t["name"].get<std::string>());
  return names;
}

inline std::string text(const json::Value& v) { return json::Marshal(v); }

}  // namespace vux::vuro::webtest
