// Publishing: chosen ready clips of a project into an album of the user's
// library (known content reused by its quick content key), and on request a
// project of the platform's web video editor, made from the rendered clips
// or rebuilt editable from the clips' scripts.
#include <fmt/format.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/text.h"
#include "base/unicode.h"
#include "client/client.h"
#include "contenthash/contenthash.h"
#include "highlight/clips/clips.h"
#include "highlight/highlight.h"
#include "highlight/publish/project_export.h"
#include "studiosvc/edits.h"
#include "vuro/plan.h"
#include "vuro/script.h"

namespace vux::studiosvc {

namespace {

// ClipIndexes is optional so that a body without the field can be read; handlePublish refuses an
// absent list and an empty one alike. AlbumID and NewAlbumName exclude each other, and
// EditableProject is read only when CreateEditorProject is set.
struct publishRequest {
  std::optional<std::vector<int>> ClipIndexes;
  std::string AlbumID;
  std::string NewAlbumName;
  bool CreateEditorProject = false;
  std::string ProjectName;
  bool EditableProject = false;
};
VUX_JSON_RECORD(publishRequest, json::Field("clipIndexes", &publishRequest::ClipIndexes),
                json::Field("albumId", &publishRequest::AlbumID, json::kOmitEmpty),
                json::Field("newAlbumName", &publishRequest::NewAlbumName, json::kOmitEmpty),
                json::Field("createEditorProject", &publishRequest::CreateEditorProject, json::kOmitEmpty),
                json::Field("projectName", &publishRequest::ProjectName, json::kOmitEmpty),
                json::Field("editableProject", &publishRequest::EditableProject, json::kOmitEmpty));

struct publishAlbum {
  std::string id;
  std::string name;
};

// Expects one of the two arguments to be filled, which handlePublish checks first. An id must be
// among the listed albums. A name goes to an existing owned album if one matches without regard to
// case, so publishing twice under one name does not create a second album.
publishAlbum resolvePublishAlbum(State& s, const Context& ctx, const std::string& albumID,
                                 const std::string& newAlbumName) {
  client::Client& c = *s.opts.Client;
  auto list = [&] {
    try {
      return c.ListAlbums(ctx);
    } catch (...) {
      throw Wrap(std::current_exception(), "listing albums");
    }
  };
  if (!albumID.empty()) {
    for (const client::Album& a : list())
      if (a.ID == albumID) return {a.ID, a.Name};
    throw Errorf("album {} not found among your albums", base::Quote(albumID));
  }
  // Trimming comes before both the comparison and the creation. For example " Trips " matches an
  // owned album "trips" and returns that album's id and stored spelling.
  std::string name(base::TrimSpace(newAlbumName));
  for (const client::Album& a : list())
    if (a.IsOwned && base::EqualFold(a.Name, name)) return {a.ID, a.Name};
  client::Album made;
  try {
    made = c.CreateAlbum(ctx, client::CreateAlbumInput{name, "", ""});
  } catch (...) {
    throw Wrapf(std::current_exception(), "creating album {}", base::Quote(name));
  }
  return {made.ID, made.Name};
}

// The media id of the file in the library: the item already holding its
// content, else a new upload into the album.
std::string uploadClip(State& s, const Context& ctx, const std::string& albumID, const std::string& file) {
  std::string key;
  try {
    key = contenthash::PreKey(file);
  } catch (const std::exception&) {
    // A key that cannot be computed does not stop the upload; the empty key is passed on to both
    // the lookup and the upload.
    key.clear();
  }
  if (std::string known = highlight::LibraryItemFor(ctx, *s.opts.Client, key); !known.empty()) return known;
  return highlight::UploadAlone(ctx, *s.opts.Client, albumID, file, key);
}

// Keeps three fields of the export result, renamed for the reply; a field the export did not
// return becomes null. The warnings key appears only when there is something to warn about.
json::Value projectRecord(const json::Value& exported, const std::vector<std::string>& warnings) {
  json::Value v = json::Value::object();
  v["id"] = exported.value("projectId", json::Value());
  v["name"] = exported.value("projectName", json::Value());
  v["url"] = exported.value("url", json::Value());
  if (!warnings.empty()) v["warnings"] = warnings;
  return v;
}

// The clips rebuilt from their scripts, so that the web editor works on the
// project's source media.
json::Value createEditableProject(State& s, const Context& ctx, Job& job, const std::string& dir,
                                  const std::vector<int>& clips, const std::string& name, const std::string& albumID) {
  JobRequest req = job.reqSnapshot();
  // The canvas comes from the project's request and is resolved once, so the plans to be merged
  // have the same width, height and fit.
  highlight::ClipCanvas canvas = highlight::ResolveClipCanvas(req.Aspect, req.Fit);
  std::vector<std::shared_ptr<const vuro::Plan>> plans;
  for (int idx : clips) {
    std::string file = clipFileName(idx, ".vuro");
    std::string text;
    try {
      text = base::ReadFile(base::filepath::Join(dir, file));
    } catch (...) {
      throw Wrapf(std::current_exception(), "reading clip {} document", idx);
    }
    vuro::Doc doc = vuro::ParseText(text, file);
    // This must come before probing: it throws on a path outside the allowed folders and rewrites
    // the accepted ones to their resolved form, which is what the probe and the plan then use.
    validateClipDoc(s, job, doc);
    try {
      vuro::ProbeMap probes = highlight::ProbeEditSources(ctx, s.opts.FFmpeg, doc);
      plans.push_back(std::make_shared<const vuro::Plan>(vuro::Normalize(doc, probes, canvas.W, canvas.H, canvas.Fit, 0)));
    } catch (...) {
      throw Wrapf(std::current_exception(), "clip {}", idx);
    }
  }
  vuro::MergeResult merged = vuro::MergePlans(plans);
  std::string style = req.SubtitleStyle.empty() ? "clean" : req.SubtitleStyle;
  std::optional<vuro::Transcript> transcript;
  try {
    // The transcript is an extra here. When it is absent or unreadable the project is still
    // exported, with an empty optional in its place.
    transcript = loadJobTranscript(job);
  } catch (const std::exception&) {
    transcript.reset();
  }
  json::Value exported =
      highlight::ExportPlanAsProjectWith(ctx, *s.opts.Client, *merged.Plan, name, albumID, {}, transcript, style);
  // Warnings from merging come first, then those of the export; entries of the export's list that
  // are not strings are skipped.
  std::vector<std::string> warnings = merged.Warnings;
  if (exported.contains("exportWarnings") && exported["exportWarnings"].is_array())
    for (const json::Value& w : exported["exportWarnings"])
      if (w.is_string()) warnings.push_back(w.get<std::string>());
  return projectRecord(exported, warnings);
}

// The rendered clip files back to back.
json::Value createClipsProject(State& s, const Context& ctx, const std::string& dir, const std::vector<int>& clips,
                               const std::string& name, const std::string& albumID) {
  vuro::Plan plan;
  plan.Fit = "contain";
  plan.Grade = vuro::IdentityGrade;
  plan.Transition = vuro::defaultTransition();
  for (size_t i = 0; i < clips.size(); ++i) {
    std::string path = base::filepath::Join(dir, clipFileName(clips[i], ".mp4"));
    vuro::MediaProbe probe;
    try {
      probe = highlight::ProbeMedia(ctx, s.opts.FFmpeg, path);
    } catch (...) {
      throw Wrapf(std::current_exception(), "probing clip {}", clips[i]);
    }
    // The first chosen clip sets the size and frame rate of the whole project; later clips are
    // placed into that frame with the "contain" fit.
    if (i == 0) {
      plan.W = probe.W;
      plan.H = probe.H;
      plan.FPS = probe.FPS;
    }
    plan.Sources.push_back(vuro::Source{path, vuro::RoleMain, probe});
    vuro::Segment seg;
    seg.SourceIdx = static_cast<int64_t>(i);
    seg.In = 0;
    seg.Out = probe.Duration;
    plan.Segments.push_back(seg);
  }
  json::Value exported = highlight::ExportPlanAsProjectWith(ctx, *s.opts.Client, plan, name, albumID, {},
                                                            std::nullopt, "");
  return projectRecord(exported, {});
}

json::Value publishedList(const std::vector<std::pair<int, std::string>>& done) {
  if (done.empty()) return json::Value();  // null: nothing was published
  json::Value list = json::Value::array();
  for (const auto& [idx, id] : done) list.push_back(json::Value{{"index", idx}, {"mediaId", id}});
  return list;
}

// Works in stages that go from cheap to lasting: check the request, copy the files, find or create
// the album, upload, then make the project. Errors found in the first two stages therefore leave
// the user's library untouched.
void handlePublish(State& s, httpd::Request& r, httpd::ResponseWriter& w) {
  std::shared_ptr<Job> j = jobFromPath(s, r, w);
  if (!j) return;
  publishRequest body;
  // The body is limited to 1 << 20 bytes, that is 1048576. On failure the handler returns without
  // writing a reply of its own.
  if (!readJSONBody(r, w, 1 << 20, body)) return;
  if (!body.ClipIndexes || body.ClipIndexes->empty()) {
    writeJSONError(w, 400, "clipIndexes is required");
    return;
  }
  // The two emptiness tests are equal when both fields are given or both are absent, so one
  // comparison rejects both cases.
  if (body.AlbumID.empty() == body.NewAlbumName.empty()) {
    writeJSONError(w, 400, "pass exactly one of albumId or newAlbumName");
    return;
  }
  std::vector<ClipManifestEntry> clips;
  std::string sourceBase, dir;
  {
    // The manifest, source name and folder are copied under the lock, and the lock is released
    // before the file copies and network calls, which would otherwise block the project's other
    // users for as long as an upload takes.
    std::lock_guard<std::mutex> lk(j->mu);
    clips = j->Clips;
    sourceBase = base::filepath::Base(j->Req.SourcePath);
    dir = j->Dir;
  }
  const std::vector<int>& chosen = *body.ClipIndexes;
  for (int idx : chosen) {
    // Indexes count from 0, so with three clips 0 to 2 are accepted. The range check has to
    // precede the element access below.
    if (idx < 0 || idx >= static_cast<int>(clips.size())) {
      writeJSONError(w, 400, fmt::format("clip {} does not exist", idx));
      return;
    }
    const ClipManifestEntry& c = clips[static_cast<size_t>(idx)];
    if (c.State != "ready") {
      writeJSONError(w, 409, fmt::format("clip {} is not ready ({})", idx, c.State));
      return;
    }
  }
  // Declared at function level because the copies inside must exist until the last upload has read
  // them.
  std::optional<base::TempDir> tmp;
  try {
    tmp.emplace("", "vux-clip-publish-*");
  } catch (const std::exception&) {
    writeJSONError(w, 500, "Could not prepare export");
    return;
  }
  std::vector<std::string> copies;
  for (int idx : chosen) {
    std::string name = clipFileName(idx, ".mp4");
    std::string copy = tmp->Join(name);
    try {
      // The uploads read these copies rather than the project's own files, which a re-render
      // replaces by renaming. Copying before the album step also means that an unavailable render
      // does not leave a newly created, empty album behind.
      snapshotExport(base::filepath::Join(dir, name), copy);
    } catch (const std::exception&) {
      writeJSONError(w, 409, "Rendered clip is not available");
      return;
    }
    copies.push_back(copy);
  }
  const Context& ctx = r.Ctx();
  publishAlbum album;
  try {
    album = resolvePublishAlbum(s, ctx, body.AlbumID, body.NewAlbumName);
  } catch (const std::exception& e) {
    writeJSONError(w, 502, e.what());
    return;
  }
  std::vector<std::pair<int, std::string>> published;
  for (size_t i = 0; i < chosen.size(); ++i) {
    try {
      // copies was filled in the order of chosen, so the same i names the clip index and its file.
      published.emplace_back(chosen[i], uploadClip(s, ctx, album.id, copies[i]));
    } catch (const std::exception& e) {
      json::Value v = json::Value::object();
      v["error"] = fmt::format("uploading clip {}: {}", chosen[i], e.what());
      // The reply to a failed upload lists what has already reached the library, since those items
      // are not removed. If the first upload fails the list is null.
      v["published"] = publishedList(published);
      writeJSON(w, 502, v);
      return;
    }
  }
  json::Value reply = json::Value::object();
  reply["published"] = publishedList(published);
  reply["albumId"] = album.id;
  reply["albumName"] = album.name;
  if (body.CreateEditorProject) {
    std::string name(base::TrimSpace(body.ProjectName));
    if (name.empty()) {
      std::string stem = sourceBase;
      // Only the last extension goes: "talk.final.mp4" gives the name "talk.final clips".
      if (size_t dot = stem.find_last_of('.'); dot != std::string::npos) stem.erase(dot);
      name = stem + " clips";
    }
    try {
      reply["project"] = body.EditableProject ? createEditableProject(s, ctx, *j, dir, chosen, name, album.id)
                                              : createClipsProject(s, ctx, dir, chosen, name, album.id);
    } catch (const std::exception& e) {
      // By now the uploads have succeeded, so a failed project is reported in its own field and
      // the status stays 200.
      reply["projectError"] = e.what();
    }
  }
  writeJSON(w, 200, reply);
}

}  // namespace

void registerPublishRoutes(State& s, httpd::Router& rt) {
  rt.Post("/jobs/{id}/publish", route(s, handlePublish));
}

}  // namespace vux::studiosvc
