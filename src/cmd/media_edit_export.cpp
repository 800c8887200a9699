// vux media edit export: a .vuro script planned against its probed media and
// published as a project of the platform's web video editor, its media
// reused from the library or uploaded into an album.
#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "base/signals.h"
#include "base/text.h"
#include "base/unicode.h"
#include "client/client.h"
#include "cmd/cmd.h"
#include "cmd/media.h"
#include "highlight/highlight.h"
#include "highlight/publish/project_export.h"
#include "output/output.h"
#include "vuro/script.h"

namespace vux::cmd {

// Returns the album's ID and the label shown in the result. For --new-album the label is the
// trimmed name, so "  Trip " becomes "Trip" and a value of blanks is an error. For --album it is
// the text as typed, which may be an ID or a name. With neither given it throws.
std::pair<std::string, std::string> resolveExportAlbum(client::Client& c, const std::string& album,
                                                       const std::string& newAlbum) {
  if (!newAlbum.empty()) {
    std::string name(base::TrimSpace(newAlbum));
    if (name.empty()) throw Error("--new-album requires a non-empty name");
    return {resolveOrCreateAlbum(c, name), name};
  }
  if (album.empty()) throw needsAlbumError(c);
  return {resolveAlbumID(c, album), album};
}

// Publishes a plan that has already been normalized and passes each progress line on to the output
// layer. The JSON it returns becomes the command's result.
json::Value exportEditPlan(const Context& ctx, client::Client& c, const vuro::Plan& plan,
                           const std::string& projectName, const std::string& albumID) {
  return highlight::ExportPlanAsProjectWith(
      ctx, c, plan, projectName, albumID, [](const std::string& line) { output::WriteProgressLine(line); },
      std::nullopt, "");
}

std::unique_ptr<cli::Command> newMediaEditExportCmd() {
  auto c = std::make_unique<cli::Command>("export <edit.vuro>", "Export a .vuro edit as a web video-editor project");
  c->longHelp =
      "Export a .vuro edit script as a project of the web video editor.\n\n"
      "Every media file the script uses is put into an album of your library (a file the library already holds "
      "is reused, not uploaded again), then a web video-editor project that mirrors the edit is created: the "
      "kept segments with their transitions, title texts, image overlays, the music bed and the compatible part "
      "of the grade. Open it on the platform's /video-editor page to tweak and save it.\n\n"
      "The web editor has no ducking, fades, gamma or HSL grading: those stay render-only features and travel on "
      "the project as vuro-prefixed fields, and the command lists what the project cannot mirror.\n\n"
      "Requires login. Media uploads need --album (an existing album, id or name) or --new-album (created when "
      "missing). ffmpeg is used only to probe the media: --ffmpeg, then $FFMPEG, then ffmpeg on the PATH.";
  c->args = cli::ExactArgs(1);
  cli::FlagSet& f = c->Flags();
  f.String("project-name", "", "", "Web project name (default: the .vuro basename)");
  f.String("album", "", "", "Album for the media uploads (ID or name)");
  f.String("new-album", "", "", "Create/reuse an album with this name for the media uploads");
  f.String("ffmpeg", "", "", "Path to the ffmpeg binary (probing only)");
  c->run = [](cli::Command& cmd, const std::vector<std::string>& args) {
    const std::string& script = args[0];
    const std::string album = cmd.LookupFlag("album")->String();
    const std::string newAlbum = cmd.LookupFlag("new-album")->String();
    // Refused up front, since resolveExportAlbum would otherwise let --new-album win without a
    // word.
    if (!album.empty() && !newAlbum.empty()) throw Error("--album and --new-album are mutually exclusive");

    const std::string text = base::ReadFile(script);
    vuro::Doc doc = vuro::ParseText(text, script);
    const std::string ffmpeg = resolveFFmpegBinary(cmd.LookupFlag("ffmpeg")->String());
    const std::string absScript = base::filepath::Abs(script);
    // Has to precede probing, because both the probes and stillsCanvas go by the paths stored in
    // the document.
    highlight::ResolveEditDocPaths(doc, base::filepath::Dir(absScript));
    const Context& ctx = base::RootContext();
    output::Progressf("[vux] probing media...");
    vuro::ProbeMap probes = highlight::ProbeEditSources(ctx, ffmpeg, doc);
    // The source's own size; a script of stills alone takes its first
    // still's, as its render does (the planner has no canvas for it).
    auto [width, height] = stillsCanvas(doc, probes);
    // A script with a source or clip arrives here with a canvas of 0 by 0, which leaves the size
    // to Normalize.
    vuro::Plan plan = vuro::Normalize(doc, probes, width, height, "", 0);

    // The local work comes first: a script that can't be parsed or media that can't be probed ends
    // the command before a client is set up or an album is created.
    auto client = resolveClient(true);
    auto [albumID, albumLabel] = resolveExportAlbum(*client, album, newAlbum);
    std::string projectName = cmd.LookupFlag("project-name")->String();
    if (projectName.empty()) {
      const std::string name = base::filepath::Base(script);
      // Cuts only the last extension: trip.v2.vuro gives trip.v2. A name without an extension is
      // kept whole, since zero bytes are taken off.
      projectName = name.substr(0, name.size() - base::filepath::Ext(name).size());
    }

    json::Value result = exportEditPlan(ctx, *client, plan, projectName, albumID);
    // Adds the label, not the album ID, so the user sees the name or ID they passed.
    result["album"] = albumLabel;
    // Relies on the export result holding projectName as a string. The name is read back from the
    // result and not taken from the local variable.
    output::Notify("vux media edit", "Project exported: " + result["projectName"].get<std::string>());
    output::Print(result);
  };
  return c;
}

}  // namespace vux::cmd
