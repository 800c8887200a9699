// What the project tasks (full run, regenerate, re-render, new clip) share
// with the edit and look routes: the run plumbing, the studio's render
// options, library downloads, the stored transcript, clip file names, the
// confinement check of clip scripts, restore of kept versions and the
// reservation of new clip indexes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "highlight/clips/clips.h"
#include "highlight/render/render.h"
#include "studiosvc/internal.h"
#include "vuro/doc.h"
#include "vuro/transcript.h"

namespace vux::studiosvc {

// ---- clip file names ------------------------------------------------------------

// "clip-NN" of the clip at position idx (NN = idx + 1, two digits).
std::string clipStem(int idx);
// "<stem>.v<version>.mp4": the archived media of a kept version.
std::string clipVersionFile(const std::string& stem, int version);
// "/jobs/<id>/clips/<idx>": the base of a clip's URLs.
std::string clipURLBase(const std::string& jobID, int idx);
// base + "/media?version=<version>".
std::string archivedMediaURL(const std::string& base, int version);

// ---- run plumbing -----------------------------------------------------------------

// render.log of a project, opened for appending (0600); writes are
// serialised and a log that could not be opened drops them.
class renderLog {
 public:
  explicit renderLog(const std::string& path);
  ~renderLog();
  renderLog(const renderLog&) = delete;
  renderLog& operator=(const renderLog&) = delete;
  void write(std::string_view data);
  void close();
  // A writer for the renderer's own log.
  highlight::LogWriter writer();

 private:
  std::mutex mu_;
  int fd_ = -1;
};

// The callbacks of one task. The stage and clip callbacks change the
// project through mutate only, so the pipeline may call them from any
// thread. The log closes when the plumbing goes (or on close()).
struct plumbing {
  std::shared_ptr<renderLog> log;
  highlight::Progressf progress;
  highlight::StageFunc stage;
  highlight::ClipFunc clip;
};
plumbing pipelinePlumbing(State& s, const std::shared_ptr<Job>& job);

// A kept version made of the clip's current span, length, frame and size,
// created now.
ClipVersion currentVersion(const ClipManifestEntry& c, int number, const std::string& mediaURL);
// Makes the version's number, span, length, frame and size the clip's
// current ones; the clip is then "ready" and not stale.
void showVersion(ClipManifestEntry& c, const ClipVersion& v);

// The clip entry of a freshly rendered pipeline clip (version 1).
ClipManifestEntry manifestEntry(const std::string& jobID, const highlight::ClipResult& r);

// The studio's render options for a project: ffmpeg, title font, libass
// titles, the fonts folder (the project's own when its treatment names a
// brand font file), log and progress. The caller fills the rest.
highlight::RenderClipOpts renderOptsFor(State& s, Job& job, const highlight::LogWriter& log,
                                        const highlight::Progressf& progress);

// The project's fonts folder (<dir>/fonts) filled with the brand fonts.
std::string jobFontsDir(Job& job);

// ---- library downloads ------------------------------------------------------------

// The local copy of a library item in the sources folder ("<id><ext>"),
// reused when it is already there and not empty; otherwise fetched into a
// private partial file of its own (so concurrent downloads of one item never
// share one) and renamed into place. Shows the project "downloading" with
// the label while it loads.
std::string downloadLibraryMedia(State& s, const Context& ctx, Job& job, const std::string& mediaID,
                                 const std::string& name, const std::string& label);
std::string downloadLibrarySource(State& s, const Context& ctx, Job& job);
// Fetches the library media of the project's treatment (logo, brand font,
// intro, outro, music bed) and stores the local paths in its request.
void resolveTreatmentMedia(State& s, const Context& ctx, Job& job);
// (font file, family) of a library font, kept in the project's fonts folder.
std::pair<std::string, std::string> downloadBrandFont(State& s, const Context& ctx, Job& job,
                                                      const std::string& fontID);
// An independent copy through the JSON form.
std::optional<highlight::Treatment> cloneTreatment(const std::optional<highlight::Treatment>& t);

// ---- the stored transcript ----------------------------------------------------------

// transcript.json of the project, sanitised against its source duration.
// Throws "no stored transcript for this job: ...", "stored transcript is
// corrupt: ..." or "the stored transcript has no usable segments".
vuro::Transcript loadJobTranscript(Job& job);

// ---- clip scripts ---------------------------------------------------------------

// Confines the files a clip script names to the allowed roots, the projects
// folder and the sources folder. The first source must be the project's own
// video; every later source and every file any op names must lie in the
// allowed folders. On success every checked path of doc is replaced by its
// resolved form (so renders use exactly what was checked). Throws vux::Error
// "NAME:LINE: message" (NAME = doc.Name).
void validateClipDoc(State& s, Job& job, vuro::Doc& doc);

// The source ranges of a script's cuts, in order, and the overlap of its
// pieces: the duration of the first transition that is not a cut (0 when
// there is none). The clip's subtitles are the transcript cut to these.
struct scriptCutRanges {
  std::vector<vuro::Range> ranges;
  double overlap = 0;
};
scriptCutRanges scriptCuts(const vuro::Doc& doc);

// The rendered clip of a script (clip-NN.vuro) at position p.
struct renderedClip {
  vuro::Plan plan;
  std::string path;  // clip-NN.new.mp4
  double start = 0;
  double end = 0;
};
renderedClip renderClipFromVuro(State& s, const Context& ctx, Job& job, int p, const highlight::LogWriter& log,
                                const highlight::Progressf& progress);

// Keeps the newest 6 versions; deletes the archived media of the others.
std::vector<ClipVersion> capClipVersions(const std::string& dir, const std::string& stem,
                                         std::vector<ClipVersion> versions);

// Makes version k of clip p current (under the project's lock, renames
// included) and returns the clip's entry; throws vux::Error with the text
// for the page ("the job is still running", "clip not found", "no such
// version", ...). No event is sent.
ClipManifestEntry restoreClipVersion(Job& job, int p, int k);

// A refusal with an HTTP status, for the routes to answer as they are.
class refusal : public Error {
 public:
  refusal(int status, std::string text) : Error(std::move(text)), status(status) {}
  int status;
};

// Adds a new clip at the end of the project as one step under its lock:
// refuses a project that is not terminal (refusal 409 "the job is still
// running"), takes the next index c, calls writeScript(c) (which writes
// clip-NN.vuro; its exception leaves the project unchanged), appends entry
// (its index and URLs filled for c, state "rendering"), saves and sends a
// "state" event. Two calls at once never get the same index.
ClipManifestEntry addNewClip(Job& job, ClipManifestEntry entry, const std::function<void(int)>& writeScript);

// Takes back the new clip at position p that could not be built (the
// project's lock held): the last entry is removed; one with later clips after
// it stays in place, marked "failed", so every clip keeps its position.
void dropNewClipLocked(Job& j, int p);

// Deletes every entry of the project folder whose name begins with "clip-"
// (renders, subtitles, scripts, archived versions, unfinished renders).
void removeClipFiles(const std::string& dir);
// An error's text for the page: every Gemini credential the server holds is
// blanked out of it.
std::string redactedText(State& s, const std::exception_ptr& err);

// The pipeline's request from a snapshot of the project's request.
highlight::ClipsRequest clipsRequest(State& s, Job& job, const JobRequest& req);

// ---- the tasks ------------------------------------------------------------------

void runFull(State& s, const Context& ctx, const std::shared_ptr<Job>& job);
void runRegenerate(State& s, const Context& ctx, const std::shared_ptr<Job>& job);
void runRerender(State& s, const Context& ctx, const std::shared_ptr<Job>& job, int p);
void runRenderNewClip(State& s, const Context& ctx, const std::shared_ptr<Job>& job, int p);
// Fills State::runners with "run", "regenerate", "rerender" and "newclip".
void registerRunners(State& s);

}  // namespace vux::studiosvc
