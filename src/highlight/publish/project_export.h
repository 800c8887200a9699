// Export of a normalised edit plan as a project of the platform's web video
// editor: every source found in the library by its quick content key or
// uploaded, the project document built against the library's playback URLs,
// and the project created (once more under a dated name when the name is
// taken).
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "base/json.h"
#include "highlight/highlight.h"
#include "vuro/plan.h"
#include "vuro/transcript.h"

namespace vux::client {
class Client;
}

namespace vux::highlight {

// Uploads or reuses the plan's sources (one after another; nothing is undone
// on failure), builds the document and creates the project. progress may be
// empty: nothing is printed then (the upload pool still reports its own
// lines). The transcript and the fallback caption style go to the document
// builder. Returns {projectId, projectName, mediaUploaded, mediaReused, url
// and, when there are any, exportWarnings}.
json::Value ExportPlanAsProjectWith(const Context& ctx, client::Client& c, const vuro::Plan& plan,
                                    const std::string& projectName, const std::string& albumID,
                                    const Progressf& progress, const std::optional<vuro::Transcript>& transcript,
                                    const std::string& captionStyle);

// The library item that holds the quick content key, or "" (an empty key, a
// failed check or an unknown key: failures only cost the reuse).
std::string LibraryItemFor(const Context& ctx, client::Client& c, const std::string& key);

// A file the upload pool could not upload; the text is the pool's error.
class UploadFailed : public Error {
 public:
  using Error::Error;
};

// Uploads one file alone into the album, passing the quick content key when
// known (key may be ""). Returns the new media id; throws UploadFailed with
// the pool's error text ("upload failed" when it gave none or not exactly one
// result), or the context's error when it ended first.
std::string UploadAlone(const Context& ctx, client::Client& c, const std::string& albumID, const std::string& path,
                        const std::string& key);

// "<name> YYYY-MM-DD HH:MM" in local time: the name a taken project name is
// retried under.
std::string datedProjectName(const std::string& name);

}  // namespace vux::highlight
