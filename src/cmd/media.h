// The media command group's shared functions (ffmpeg and font lookup, canvas
// presets), the edit commands that render .vuro scripts, and the transcribe
// command.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "cli/cli.h"
#include "base/errors.h"
#include "client/client.h"
#include "highlight/clips/clips.h"
#include "highlight/transcribe/transcribe.h"
#include "upload/upload.h"
#include "vuro/compile.h"
#include "vuro/doc.h"
#include "vuro/docs/ops.h"
#include "vuro/plan.h"

namespace vux::cmd {

// ---- shared media functions ---------------------------------------------------

struct aspectPreset {
  int64_t w = 0;
  int64_t h = 0;
};
// "16:9" 1280x720, "1:1" 1080x1080, "9:16" 1080x1920.
const std::map<std::string, aspectPreset>& aspectPresets();

// The --ffmpeg value, else $FFMPEG, else ffmpeg on PATH (made absolute).
std::string resolveFFmpegBinary(const std::string& flag);
// The first DejaVu Sans or Liberation Sans at their usual paths, or "".
std::string findSystemFont();
// The --font file, which must exist ("--font: stat X: ..."), or without
// one the system font (may be "").
std::string resolveTitleFont(const std::string& flag);
// The first Noto Sans CJK or WenQuanYi font at their usual paths (Chinese,
// Japanese and Korean glyphs with Latin ones), or "".
std::string findCJKFont();
// A canvas side made even: an odd side gains 1; at least 2.
int64_t evenSide(int64_t v);
// The output size from an aspect preset and the given sides, both even.
std::pair<int64_t, int64_t> resolveDimensions(const std::string& aspect, int64_t width, int64_t height,
                                              bool widthGiven, bool heightGiven);

// ---- albums by name, upload arguments (client and upload) ----------------------

using client::resolveAlbumID;
using upload::expandPaths;
using upload::listDirNames;
using upload::matchFilters;
using upload::needsAlbumError;
using upload::resolveOrCreateAlbum;
using upload::splitGlobs;
using upload::walkDir;

// ---- outputs of the local media tools -----------------------------------------

// "--output %q already exists — pass --yes to overwrite" for an existing
// output without --yes.
void refuseExistingOutput(const std::string& output, bool yes);
// An existing output that is the same file (device and inode) as one of the
// inputs is never written over, --yes or not: ffmpeg would truncate the
// input before reading it.
void refuseOverwritingInputs(const std::string& output, const std::vector<std::string>& inputs);
// The output of a command that writes a video, refused before any work
// when its extension names an audio-only or an image format (the file
// would hold MP4 data under that name) or when its folder does not exist.
// A name without an extension, or with one ffmpeg does not know, is
// written as MP4.
void refuseUnfitVideoOutput(const std::string& output);
// A media path that an edit script cannot carry (a line break) is refused
// before it is written into one: "<role> %q: a path holding <char> cannot
// be written into an edit script".
void refuseUnscriptablePath(const std::string& path, std::string_view role);

// Attaches the media group's children built so far, in their order.
void addMediaCommands(cli::Command& media);

// ---- edit rendering -------------------------------------------------------------

std::unique_ptr<cli::Command> newMediaEditCmd();
std::unique_ptr<cli::Command> newMediaEditRenderCmd();
std::unique_ptr<cli::Command> newMediaEditExportCmd();

// A script of stills and scenes alone has no video for the planner to take
// the canvas from: the first still's size stands in for it, each side
// rounded down to even. (0, 0) when the script has a video.
std::pair<int64_t, int64_t> stillsCanvas(const vuro::Doc& doc, const vuro::ProbeMap& probes);

// The album of an export's uploads from --album / --new-album: its id and
// the label the result shows (the trimmed new name, or the flag as typed).
std::pair<std::string, std::string> resolveExportAlbum(client::Client& c, const std::string& album,
                                                       const std::string& newAlbum);
// The plan exported as a web video-editor project, progress on standard
// error, without transcript or caption style.
json::Value exportEditPlan(const Context& ctx, client::Client& c, const vuro::Plan& plan,
                           const std::string& projectName, const std::string& albumID);

struct EditRender {
  vuro::Plan Plan;
  std::vector<std::string> Warnings;
};

// Probes, plans, resolves, burns titles, compiles and runs one ffmpeg. The
// document's paths must already be absolute (or relative to the working
// directory). width/height 0 keep the source size; font "" = a system font.
EditRender renderEditDoc(const Context& ctx, const std::string& ffmpeg, const vuro::Doc& doc, int64_t width,
                         int64_t height, const std::string& outPath, const std::string& fontPath);

struct EditCompileOpts {
  vuro::CompileOpts Opts;
  std::vector<std::string> Warnings;
};
EditCompileOpts resolveEditCompileOpts(const Context& ctx, const std::string& ffmpeg, const vuro::Plan& plan,
                                       const std::string& outPath, const std::string& fontPath);

// The canvas of the three canvas flags, by whether --width/--height were given.
std::pair<int64_t, int64_t> resolveEditCanvas(cli::Command& cmd, const std::string& aspect, int64_t width,
                                              int64_t height);

// ---- edit generation -------------------------------------------------------------

std::unique_ptr<cli::Command> newMediaEditGenerateCmd();

// Wrapped by every failure that a second attempt may cure.
extern const errors::Sentinel errUnusableGeneration;

// A transcript file: .srt/.vtt (by extension, any case) or transcript JSON.
vuro::Transcript loadTranscript(const std::string& path);
// The brief on one line: white-space runs become one blank; a blank brief
// reads "an engaging highlight reel".
std::string briefComment(const std::string& brief);
// The response schema of the edit request; maxIdx is the largest segment
// index.
json::Value genOpsSchema(int64_t maxIdx);

struct GeneratedEdit {
  vuro::Doc Doc;
  std::vector<std::string> Repairs;
  vuro::JSONOps Answer;  // the model's answer as decoded
};
// Asks the model for a highlight edit (at most two attempts) and repairs
// its answer into a document.
GeneratedEdit generateEditDoc(const Context& ctx, geminiaccess::Source* src, const std::string& model,
                              const vuro::Transcript& t, const std::string& sourcePath, int64_t maxSegments,
                              double targetS, const std::string& brief);
vuro::JSONOps generateEditOps(const Context& ctx, geminiaccess::Source* src, const std::string& model,
                              const vuro::Transcript& t, const std::string& brief, int64_t maxSegments,
                              double targetS, const std::string& previousFailure);
vuro::JSONOps generateEditOpsClient(const Context& ctx, geminiclient::Client& client, const std::string& model,
                                    const vuro::Transcript& t, const std::string& brief, int64_t maxSegments,
                                    double targetS, const std::string& previousFailure);
// Appends a music line with the path and style, and a default normalize line
// when the document has none.
void appendMusicBed(vuro::Doc& doc, const std::string& musicPath, const std::string& style);
// The --model value, else the default text model; refused unless supported.
std::string checkTextModel(const std::string& flag);
// The path without the extension of its last element.
std::string withoutExtension(const std::string& path);

// ---- highlight reel -------------------------------------------------------------

std::unique_ptr<cli::Command> newMediaHighlightCmd();

// ---- transcription --------------------------------------------------------------

// The progress printer of the media commands: one line on standard error per
// message, whole lines even when several workers report at once.
highlight::Progressf stderrProgress();

std::unique_ptr<cli::Command> newMediaTranscribeCmd();

// ---- clips ------------------------------------------------------------------------

std::unique_ptr<cli::Command> newMediaClipsCmd();

// The treatment flags besides framing, recentre, cards, captions and
// uppercase, as given.
struct clipsTreatmentFlags {
  std::string keywords = "auto";
  std::string accent;
  std::string captionsPos;
  std::string brandName;
  std::string brandLogo;
  std::string brandFont;
  std::string brandAccent;
  std::vector<std::string> speakers;
  std::string speakerChips;
  std::string intro;
  std::string outro;
  std::string music;
  std::string musicStyle;
};
// The treatment the flags ask for, validated; none when they ask for nothing.
std::optional<highlight::Treatment> clipsTreatment(const std::string& framing, const std::string& recentre,
                                                   const std::string& cards, const std::string& captions,
                                                   bool uppercase, const clipsTreatmentFlags& flags);
// The video path without its extension, then "-clips".
std::string clipsOutDir(const std::string& video);
// --format (trimmed, lower-cased), else the --output extension, else "json";
// only json, srt and vtt are accepted.
std::string resolveTranscriptFormat(const std::string& formatFlag, const std::string& outputFlag);
// Refuses more than 8 hours of audio; the warning line for more than 2 hours,
// else "".
std::string transcribeLengthWarning(double durationS);

// The highlight pipeline's transcription with the command's settings, the
// shared Gemini source and the standard-error progress printer.
highlight::ResolvedTranscript resolveTranscript(const Context& ctx, const std::string& ffmpeg,
                                                const std::string& input, const std::string& language, bool force,
                                                const std::string& model, const vuro::MediaProbe& probe);

}  // namespace vux::cmd
