/*
 * Turns an edit plan into a project of the web video editor by way of the media library.
 * ExportPlanAsProjectWith collects the local paths, resolves each distinct one to a library item
 * by content key or by upload, and keeps its playback URL in a map that the document builder reads
 * through a callback. The map must therefore be complete before BuildProject runs, and the project
 * is created last. Trouble with reuse falls back to uploading, while errors in uploading, media
 * details, building or creating end the export, apart from one retry under another name.
 */
#include "highlight/publish/project_export.h"

#include <map>
#include <vector>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/gotime.h"
#include "base/text.h"
#include "base/uuid.h"
#include "client/client.h"
#include "contenthash/contenthash.h"
#include "upload/upload.h"
#include "vuro/webexport/webexport.h"

namespace vux::highlight {

namespace {

// Counts distinct paths, not uses: after a successful export uploaded + reused equals the number
// of entries in the URL map.
struct SourceCounts {
  int64_t uploaded = 0;
  int64_t reused = 0;
};

// The library item already holding the file, found by its quick content key,
// or "". Failures of the key or of the check only cost the reuse.
std::string findInLibrary(const Context& ctx, client::Client& c, const std::string& path, const std::string& key,
                          const Progressf& say, SourceCounts& counts) {
  std::string mediaID = LibraryItemFor(ctx, c, key);
  if (mediaID.empty()) return "";
  say(fmt::format("[vux] {} already in the library — reusing it", base::filepath::Base(path)));
  ++counts.reused;
  return mediaID;
}

// Only UploadFailed has the path added to its text. Any other exception, such as the context's own
// error, passes through unchanged, so an interruption can still be told from a failed file.
std::string uploadSource(const Context& ctx, client::Client& c, const std::string& path, const std::string& key,
                         const std::string& albumID, const Progressf& say, SourceCounts& counts) {
  say(fmt::format("[vux] uploading {}...", base::filepath::Base(path)));
  std::string mediaID;
  try {
    mediaID = UploadAlone(ctx, c, albumID, path, key);
  } catch (const UploadFailed& e) {
    throw Errorf("uploading {}: {}", base::Quote(path), e.what());
  }
  ++counts.uploaded;
  return mediaID;
}

}  // namespace

std::string LibraryItemFor(const Context& ctx, client::Client& c, const std::string& key) {
  if (key.empty()) return "";
  client::CheckBackedUpResponse known;
  try {
    known = c.CheckBackedUp(ctx, {key});
  } catch (const std::exception&) {
    return "";
  }
  std::string mediaID;
  // The answer is matched against the key again and items without a media id are skipped; if
  // several match, the last one wins.
  for (const client::BackedUpItem& item : known.BackedUp)
    if (item.ContentHash == key && !item.MediaID.empty()) mediaID = item.MediaID;
  return mediaID;
}

std::string UploadAlone(const Context& ctx, client::Client& c, const std::string& albumID, const std::string& path,
                        const std::string& key) {
  upload::Options opts;
  opts.ContentHash = key;
  upload::Results results = upload::RunWithOptions(ctx, c, albumID, {path}, 1, opts);
  ctx.ThrowIfDone();  // an interrupted upload ends as interrupted, not as a failed upload
  if (results.size() != 1) throw UploadFailed("upload failed");
  const upload::Result& r = results[0];
  // An "ok" without a media id counts as a failure too, so callers never receive an empty id from
  // here.
  if (r.Status != "ok" || r.MediaID.empty()) throw UploadFailed(r.Err.empty() ? "upload failed" : r.Err);
  return r.MediaID;
}

namespace {

// The local files the document points at: the plan's sources in order,
// then the prop atlases of its segments and compositions, which are no
// sources of the render but are items of the document all the same.
std::vector<std::string> exportedFiles(const vuro::Plan& plan) {
  // Paths may repeat in this list, for example when a prop appears in two segments; the caller
  // drops the duplicates.
  std::vector<std::string> paths;
  for (const vuro::Source& s : plan.Sources) paths.push_back(s.Path);
  for (const vuro::Segment& seg : plan.Segments) {
    for (const vuro::SceneProp& p : seg.Props) paths.push_back(p.Path);
    if (seg.Composition)
      for (const vuro::SceneProp& p : seg.Composition->Props) paths.push_back(p.Path);
  }
  return paths;
}

}  // namespace

std::string datedProjectName(const std::string& name) {
  // The clock is read once for all fields, so date and time cannot fall on different sides of
  // midnight.
  const base::CivilTime t = base::Civil(base::Now().Local());
  return fmt::format("{} {:04}-{:02}-{:02} {:02}:{:02}", name, t.year, t.month, t.day, t.hour, t.minute);
}

json::Value ExportPlanAsProjectWith(const Context& ctx, client::Client& c, const vuro::Plan& plan,
                                    const std::string& projectName, const std::string& albumID,
                                    const Progressf& progress, const std::optional<vuro::Transcript>& transcript,
                                    const std::string& captionStyle) {
  const Progressf say = [&progress](const std::string& line) {
    if (progress) progress(line);
  };

  // Every item of the document points at the library's own address of its
  // file; no local path becomes a URL.
  std::map<std::string, std::string> urls;
  SourceCounts counts;
  for (const std::string& path : exportedFiles(plan)) {
    // A path already resolved is skipped: a, b, a costs two lookups, not three.
    if (urls.count(path)) continue;
    std::string key;
    // A file whose key cannot be computed goes on with an empty key, which finds nothing in the
    // library and leads to a plain upload.
    try {
      key = contenthash::PreKey(path);
    } catch (const std::exception&) {
      key.clear();
    }
    std::string mediaID = findInLibrary(ctx, c, path, key, say, counts);
    if (mediaID.empty()) mediaID = uploadSource(ctx, c, path, key, albumID, say, counts);
    client::MediaDetails details;
    try {
      details = c.GetMediaDetails(ctx, mediaID);
    } catch (const std::exception&) {
      throw Wrapf(std::current_exception(), "reading media details for {}", base::Quote(path));
    }
    // Keyed by the path exactly as the plan spells it, because URLFor looks up the same string
    // without normalising it.
    urls[path] = c.PlaybackURL(details);
  }

  vuro::WebExportOpts opts;
  opts.ProjectName = projectName;
  // Capturing by reference is enough because urls outlives the build below. A missing path throws,
  // so a local path cannot slip into the document.
  opts.URLFor = [&urls](const std::string& path) {
    auto it = urls.find(path);
    if (it == urls.end()) throw Errorf("internal: no uploaded URL for {}", base::Quote(path));
    return it->second;
  };
  opts.Now = [] { return base::FormatRFC3339(base::Now()); };
  opts.NewID = [] { return base::NewUUID(); };
  opts.Transcript = transcript;
  opts.CaptionStyle = captionStyle;
  vuro::WebProject built = vuro::BuildProject(plan, opts);
  for (const std::string& w : built.Warnings) say("[vux] warning: " + w);

  json::Value& doc = built.Document;
  client::VideoEditorProject created;
  try {
    created = c.CreateVideoEditorProject(ctx, projectName, doc);
  } catch (const std::exception&) {
    const auto* api = errors::As<client::APIError>(std::current_exception());
    // Only a 409 status leads to the retry; the bare throw passes any other exception on as it
    // was.
    if (!api || api->Status != 409) throw;
    const std::string retryName = datedProjectName(projectName);
    say(fmt::format("[vux] project name {} taken — retrying as {}", base::Quote(projectName),
                    base::Quote(retryName)));
    // The name stands at the top level and, when there is a "project" object, inside it as well.
    // Both must change, or the document would disagree with the name sent in the request.
    doc["name"] = retryName;
    if (auto p = doc.find("project"); p != doc.end() && p->is_object()) (*p)["name"] = retryName;
    // There is no second retry: a failure here, even another 409, goes to the caller.
    created = c.CreateVideoEditorProject(ctx, retryName, doc);
  }

  std::string base = c.BaseURL;
  if (!base.empty() && base.back() == '/') base.pop_back();
  json::Value result = json::Value::object();
  result["projectId"] = created.ID;
  result["projectName"] = created.Name;
  result["mediaUploaded"] = counts.uploaded;
  result["mediaReused"] = counts.reused;
  result["url"] = base + "/video-editor";
  if (!built.Warnings.empty()) result["exportWarnings"] = built.Warnings;
  return result;
}

}  // namespace vux::highlight
