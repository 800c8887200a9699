// The media command group's shared functions (ffmpeg and font lookup, canvas
// presets), the edit commands that render .vuro scripts, and the transcribe
// command.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "cli/cli.h"
#include "client/client.h"
#include "highlight/transcribe/transcribe.h"
#include "vuro/compile.h"
#include "vuro/doc.h"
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
// The first Noto Sans CJK or WenQuanYi font at their usual paths (Chinese,
// Japanese and Korean glyphs with Latin ones), or "".
std::string findCJKFont();
// A canvas side made even: an odd side gains 1; at least 2.
int64_t evenSide(int64_t v);
// The output size from an aspect preset and the given sides, both even.
std::pair<int64_t, int64_t> resolveDimensions(const std::string& aspect, int64_t width, int64_t height,
                                              bool widthGiven, bool heightGiven);

// ---- albums by name, upload arguments --------------------------------------------

// The album id of an --album value: "" for none, "all" (any case) for every
// album, a UUID as typed, else the first of the user's albums whose trimmed
// name equals the value ignoring case.
std::string resolveAlbumID(client::Client& c, const std::string& value);
// The id of the album of that name (case-insensitive), created when missing.
std::string resolveOrCreateAlbum(client::Client& c, const std::string& name);
// The error an upload without an album reports, listing up to 10 albums.
Error needsAlbumError(client::Client& c);

// Patterns of one comma-separated --include/--exclude value.
std::vector<std::string> splitGlobs(const std::string& value);
// A base name passes when no exclude pattern matches and, with include
// patterns, one of them matches.
bool matchFilters(const std::string& name, const std::vector<std::string>& include,
                  const std::vector<std::string>& exclude);
// The names in a directory ("." and ".." left out), sorted; throws
// "open <dir>: <reason>".
std::vector<std::string> listDirNames(const std::string& dir);
// The regular files under root, depth first in lexical order, hidden entries
// and symbolic links skipped.
std::vector<std::string> walkDir(const std::string& root, const std::vector<std::string>& include,
                                 const std::vector<std::string>& exclude);
// Files named by upload arguments: files as given, directories walked with
// recursive, anything else expanded as a pattern.
std::vector<std::string> expandPaths(const std::vector<std::string>& args, bool recursive,
                                     const std::vector<std::string>& include, const std::vector<std::string>& exclude);

// ---- outputs of the local media tools -----------------------------------------

// "--output %q already exists — pass --yes to overwrite" for an existing
// output without --yes.
void refuseExistingOutput(const std::string& output, bool yes);
// An existing output that is the same file (device and inode) as one of the
// inputs is never written over, --yes or not: ffmpeg would truncate the
// input before reading it.
void refuseOverwritingInputs(const std::string& output, const std::vector<std::string>& inputs);

// Attaches the media group's children built so far, in their order.
void addMediaCommands(cli::Command& media);

// ---- edit rendering -------------------------------------------------------------

std::unique_ptr<cli::Command> newMediaEditCmd();
std::unique_ptr<cli::Command> newMediaEditRenderCmd();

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

// ---- transcription --------------------------------------------------------------

std::unique_ptr<cli::Command> newMediaTranscribeCmd();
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
