// What the edit, look and publish routes of the studio share.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "studiosvc/internal.h"
#include "studiosvc/runs.h"
#include "vuro/doc.h"
#include "vuro/transcript.h"

namespace vux::studiosvc {

void registerEditRoutes(State& s, httpd::Router& r);
void registerLookRoutes(State& s, httpd::Router& r);
void registerPublishRoutes(State& s, httpd::Router& r);

// The project's folder, read under its lock.
std::string projectDir(Job& j);

// 422 {"errors": [{"line", "message"}]} from a script error "NAME:LINE:
// message" (line 0 and the whole text when it has no line).
void docErrorResponse(httpd::ResponseWriter& w, const std::string& text);

// Marks clip n "rendering" and offers its re-render to the worker. Returns
// the clip's entry; nullopt after writing the refusal (409 for a running
// job or a full queue, whose clip then gets its former state back; 404 for
// a clip that does not exist).
std::optional<ClipManifestEntry> queueRerender(State& s, httpd::ResponseWriter& w, const std::shared_ptr<Job>& j,
                                               int n);

// Holds an edit reservation of the project until the end of the scope.
struct editReservation {
  std::shared_ptr<Job> job;
  ~editReservation() {
    if (job) job->releaseEdit();
  }
};

// The start of a script save: builds the script and checks it against the
// project (the 422 errors list), then reserves clip n for the edit (its
// refusal). False after writing the refusal; on success held keeps the
// reservation.
bool checkAndReserve(State& s, httpd::ResponseWriter& w, const std::shared_ptr<Job>& j, int n,
                     const std::function<vuro::Doc()>& build, vuro::Doc& doc, editReservation& held);

// A trimmed script: the source, one cut per kept range, an xfade of 0.3 s
// between several, the last title moved to the first kept start (a source
// time), and the old fades (a 0.3 s fade in and out when it had none).
vuro::Doc rebuildTrimmedDoc(const vuro::Doc& doc, const std::vector<vuro::Range>& kept);

// One warning per cut still framed "face".
std::vector<std::string> docWarnings(const vuro::Doc& doc);
// Replaces the cuts framed "face" with the framing the face detector finds;
// one warning per such cut, in script order.
std::vector<std::string> resolveFaceFrames(State& s, const Context& ctx, Job& job, vuro::Doc& doc);

}  // namespace vux::studiosvc
