// The web video-editor project document of a normalised edit plan: tracks
// of timed items counted in frames, the main track laid end to end, and
// whatever the editor cannot play carried as `vuro`-prefixed keys and named
// in a list of plain-language warnings.
//
// Pure data code: BuildProject reads the plan, calls the functions it is
// handed (on the caller's thread) and returns the document; it does no input
// or output and never changes the plan.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "vuro/plan.h"
#include "vuro/transcript.h"

namespace vux::vuro {

struct WebExportOpts {
  std::string ProjectName;  // required
  // Local file → the URL the editor loads it from; throws when it has none.
  // Every local file the document refers to goes through it.
  std::function<std::string(const std::string& path)> URLFor;
  std::function<std::string()> Now;    // called once: createdAt and updatedAt
  std::function<std::string()> NewID;  // one call per item, track and the project
  std::optional<vuro::Transcript> Transcript;  // source of the caption item's segments
  std::string CaptionStyle;  // used when the plan has no captions settings
};

struct WebProject {
  json::Value Document;  // the root table, ready for the JSON writer
  std::vector<std::string> Warnings;
};

// Builds the project document. Throws vux::Error "internal: WebExportOpts
// requires ProjectName, URLFor, Now, and NewID" when an option is missing,
// and whatever URLFor throws, unchanged. Everything the editor cannot play is
// reported as a warning, never refused.
WebProject BuildProject(const Plan& plan, const WebExportOpts& opts);

// The caption item of the project, or nullopt when there is nothing to
// caption. Draws its id from opts.NewID only when it makes an item.
std::optional<json::Value> captionItem(const Plan& plan, const WebExportOpts& opts, int64_t totalFrames,
                                       const std::string& brandAccent, const std::string& brandFont);

// The path's last element ends in an image extension (any letter case).
bool isImagePath(std::string_view path);

// The editor's name of a plan transition type, or "" when it has none.
std::string_view webTransitionName(std::string_view type);

}  // namespace vux::vuro
