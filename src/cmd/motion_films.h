// The motion film commands beyond lint: the photo and clip casts a film
// places, the fonts it loads, generation and revision through the runtime
// with Gemini answering its model calls, rendering, stills and contact
// sheets, narration and the live preview.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "cli/cli.h"
#include "client/client.h"
#include "motionrt/motionrt.h"

namespace vux::geminiaccess {
// Named here only for a reference parameter, so a forward declaration is enough and the Gemini
// header stays out of this one.
struct Access;
}

namespace vux::cmd {

using motionrt::motionFont;
using motionrt::motionHost;
using motionrt::motionInspection;
using motionrt::motionIssue;

// ---- the cast environment -----------------------------------------------------

struct motionCastEnv {
  // Called only when a library item is looked up or downloaded, so work on local files does not
  // touch it.
  std::function<std::shared_ptr<client::Client>()> client;
  // Returns the model's text as it comes. cachedMotionDescription tidies it and treats a blank
  // answer as a failure.
  std::function<std::string(const Context&, const std::string& path, const std::string& mime)> describe;
  std::function<std::string(const Context&, const motionFont&)> font;
  // The root of the media, heic, describe and proxies entries. The default font function asks for
  // the motion cache folder itself, so changing this field alone does not move the fonts.
  std::string cacheDir;
};

// The platform client made on first use (token required), Gemini for
// descriptions, the font cache and the motion cache folder.
motionCastEnv defaultMotionCastEnv();
// The process's one environment (replaceable before first use).
motionCastEnv& motionCast();

// ---- shared by both casts ---------------------------------------------------------

// The number of a cast id after its one-letter prefix ("p12", "v3x" give
// 12 and 3; anything after the digits is ignored), or none.
std::optional<int64_t> motionCastNumber(const std::string& id, char prefix);

// A copy of the entries with every file source re-expressed relative to
// newDir; other sources are kept.
template <typename Ref>
std::vector<Ref> rebaseMotionRefs(const std::vector<Ref>& refs, const std::string& oldDir, const std::string& newDir) {
  // Works on a copy, so the caller's cast still matches its old folder.
  std::vector<Ref> out = refs;
  for (Ref& r : out) {
    // Resolving against the old folder has to come first, because a relative source means nothing
    // in the new one. An empty path marks a source that is not a file, such as a library path, and
    // that one is left alone.
    std::string path = motionrt::motionFilePath(oldDir, r.src);
    if (!path.empty()) r.src = motionrt::motionFileSrc(newDir, path);
  }
  return out;
}

// ---- photos -------------------------------------------------------------------------

struct motionPhotoRef {
  // The prefix "p" and a number, as in "p3". It is kept when the same photo is cast again.
  std::string id;
  // Empty for a local file. When set, it is the photo's identity and src holds the platform path
  // it was downloaded from.
  std::string mediaId;
  std::string src;
  // The size as displayed, after the EXIF orientation, so a portrait photo stored sideways is
  // taller than it is wide here.
  int64_t width = 0;
  int64_t height = 0;
  std::string description;
};
// Width and height are written even when zero, while an empty media id, source or description is
// left out of the JSON.
VUX_JSON_RECORD(motionPhotoRef, json::Field("id", &motionPhotoRef::id),
                json::Field("mediaId", &motionPhotoRef::mediaId, json::kOmitEmpty),
                json::Field("src", &motionPhotoRef::src, json::kOmitEmpty),
                json::Field("width", &motionPhotoRef::width), json::Field("height", &motionPhotoRef::height),
                json::Field("description", &motionPhotoRef::description, json::kOmitEmpty));

std::vector<motionPhotoRef> rebaseMotionPhotos(const std::vector<motionPhotoRef>& photos, const std::string& oldDir,
                                               const std::string& newDir);
std::string motionPhotoKey(const std::string& dir, const motionPhotoRef& p);
std::vector<motionPhotoRef> buildMotionPhotos(const Context& ctx, const motionCastEnv& env,
                                              const std::vector<std::string>& args,
                                              const std::vector<motionPhotoRef>& existing,
                                              const std::string& existingDir, const std::string& filmDir,
                                              bool describe);
motionPhotoRef localMotionPhoto(const Context& ctx, const motionCastEnv& env, const std::string& arg,
                                const std::string& filmDir, bool describe);
// Throws when the id is empty, when the item is not an image, or when its path lies outside the
// library's images.
motionPhotoRef libraryMotionPhoto(const Context& ctx, const motionCastEnv& env, const std::string& mediaID,
                                  bool describe);
// Takes the entry by value and returns it filled in. The decodable path must be a file the
// renderer can read, not a HEIC original.
motionPhotoRef finishMotionPhoto(const Context& ctx, const motionCastEnv& env, motionPhotoRef p,
                                 const std::string& decodable, bool describe);
// "/api/images/variant/<path>" of the largest placeable variant, or "".
std::string motionPlaceableVariant(const json::Value& variants);
// One line, white-space runs made one space, at most 400 code points.
std::string motionDescription(const std::string& text);
// The cache entries below take their folder through motionCacheSubdir
// (motionrt), which refuses a cache folder that is not this user's own
// private one, before anything is read from it or written to it.
std::string cachedMotionMedia(const Context& ctx, client::Client& c, const std::string& cacheDir,
                              const std::string& mediaID, const std::string& platformPath);
// Returns the given path unchanged unless the file is HEIF, so the result may be the user's own
// file and must not be deleted or written to.
std::string motionDecodablePhoto(const Context& ctx, const std::string& cacheDir, const std::string& path);
struct motionImageSizeResult {
  int64_t width = 0;
  int64_t height = 0;
  // Found from the file's bytes, not its extension. It completes the "image/" MIME type when a
  // description is requested.
  std::string format;
};
motionImageSizeResult motionImageSize(const std::string& path);
// Throws when the model gives no usable text, so a returned description is not empty.
std::string cachedMotionDescription(const Context& ctx, const motionCastEnv& env, const std::string& path,
                                    const std::string& mime);

// ---- clips --------------------------------------------------------------------------

struct motionClipRef {
  std::string id;
  std::string mediaId;
  // Names the original file or library path even when a proxy is what plays. Proxies belong to the
  // cache and are found again from the original.
  std::string src;
  int64_t width = 0;
  int64_t height = 0;
  // Taken from the browser's probe, like the size and audio, and not from the library's metadata.
  double duration = 0;
  // Says that the clip has sound. It is left out of the JSON when false, so a silent clip has no
  // such key.
  bool audio = false;
  std::string description;
};
VUX_JSON_RECORD(motionClipRef, json::Field("id", &motionClipRef::id),
                json::Field("mediaId", &motionClipRef::mediaId, json::kOmitEmpty),
                json::Field("src", &motionClipRef::src, json::kOmitEmpty),
                json::Field("width", &motionClipRef::width), json::Field("height", &motionClipRef::height),
                json::Field("duration", &motionClipRef::duration),
                json::Field("audio", &motionClipRef::audio, json::kOmitEmpty),
                json::Field("description", &motionClipRef::description, json::kOmitEmpty));

struct motionClipProbe {
  std::string id;
  // False by default, so a clip without an answer is not mistaken for a playable one.
  bool ok = false;
  // Can be empty on a clip that still needs a proxy: the picture may be fine and only the sound
  // undecodable.
  std::string error;
  int64_t width = 0;
  int64_t height = 0;
  double duration = 0;
  bool audio = false;
  // Has a meaning only when audio is true; for a silent clip it is ignored.
  bool audioDecodes = false;
};
VUX_JSON_RECORD(motionClipProbe, json::Field("id", &motionClipProbe::id), json::Field("ok", &motionClipProbe::ok),
                json::Field("error", &motionClipProbe::error), json::Field("width", &motionClipProbe::width),
                json::Field("height", &motionClipProbe::height),
                json::Field("duration", &motionClipProbe::duration), json::Field("audio", &motionClipProbe::audio),
                json::Field("audioDecodes", &motionClipProbe::audioDecodes));

// Passed by non-const reference through the clip functions, because ffmpegBinary stores what it
// finds. Sharing one object across calls avoids a second lookup.
struct motionClipTools {
  motionHost host;
  // Sent to the runtime only when not empty; otherwise the request does not mention a browser.
  std::string browser;
  // The requested ffmpeg, handed to the lookup as given. ffmpegPath is the lookup's result and,
  // once filled, is returned without consulting this field again.
  std::string ffmpeg;
  std::string ffmpegPath;
  std::string ffmpegBinary();
};

struct motionClipProbes {
  // Keyed by clip id. Look entries up with find, since the runtime may leave an id out.
  std::map<std::string, motionClipProbe> probes;
  bool h264 = false;
  bool vp9 = false;
};
motionClipProbes probeMotionClips(const Context& ctx, motionClipTools& tools,
                                  const std::map<std::string, std::string>& clips);
// Both maps hold the same ids. A path is either the original or its proxy, and the probe under
// that id describes whichever of the two it is.
struct motionPlayableClips {
  std::map<std::string, std::string> paths;
  std::map<std::string, motionClipProbe> probes;
};
motionPlayableClips decodableMotionClips(const Context& ctx, const motionCastEnv& env, motionClipTools& tools,
                                         const std::map<std::string, std::string>& clips);
std::string motionClipProxy(const Context& ctx, const std::string& cacheDir, motionClipTools& tools,
                            const std::string& clip, const std::string& codec);
// May download: a library clip is fetched into the media cache on first use and read from there
// afterwards.
std::string motionClipSource(const Context& ctx, const motionCastEnv& env, const std::string& filmDir,
                             const motionClipRef& clip);
// An empty args gives an empty cast without starting a browser. Existing clips not named in args
// are dropped.
std::vector<motionClipRef> buildMotionClips(const Context& ctx, const motionCastEnv& env, motionClipTools& tools,
                                            const std::vector<std::string>& args,
                                            const std::vector<motionClipRef>& existing,
                                            const std::string& existingDir, const std::string& filmDir);
std::vector<motionClipRef> rebaseMotionClips(const std::vector<motionClipRef>& clips, const std::string& oldDir,
                                             const std::string& newDir);

// ---- fonts --------------------------------------------------------------------------

std::string cachedMotionFont(const Context& ctx, const std::string& cacheDir, const motionFont& f);
std::string downloadMotionFont(const Context& ctx, const std::string& dir, const motionFont& f);
std::unique_ptr<cli::Command> newMotionFontsCmd();

// ---- generate and revise -------------------------------------------------------

std::string motionBriefText(const std::string& inline_, const std::string& file, const std::string& label);
void motionOutputFree(const std::string& output, bool overwrite);
std::string requestMotionGeneration(const Context& ctx, const std::string& model, const std::string& body,
                                    const geminiaccess::Access& a);
std::unique_ptr<cli::Command> newMotionGenerateCmd();
std::unique_ptr<cli::Command> newMotionReviseCmd();

// ---- render, stills, sheet, preview, narrate -----------------------------------

struct motionRenderOptions {
  motionHost host;
  std::string format;
  double duration = 0;
  int64_t fps = 60;
  std::string resolution = "1080p";
  int64_t workers = 0;
  std::string ffmpeg;
  std::string browser;
  std::string narration;
  bool noNarrate = false;
  std::string take;

  void bind(cli::Command& cmd);
  // Const, so building a request leaves the options as they were; prepareFilm and prepareFilmWith
  // take them by non-const reference instead.
  motionrt::motionRequest request(cli::Command& cmd, const std::string& action, const std::string& film) const;
};

struct motionPreparedFilm {
  std::string film;
  motionInspection inspection;
  // Held as plain JSON, so this type does not fix the shape of the assets.
  json::Value assets;
  std::string ffmpeg;
};
motionPreparedFilm prepareFilm(motionRenderOptions& o, cli::Command& cmd, const Context& ctx,
                               const std::string& path);
motionPreparedFilm prepareFilmWith(motionRenderOptions& o, cli::Command& cmd, const Context& ctx,
                                   const std::string& path, const std::string& ffmpeg);
// Takes the tools by non-const reference, as the clip functions above require, so an ffmpeg path
// found on the way stays with the caller's object.
json::Value resolveMotionAssets(const Context& ctx, const motionCastEnv& env, const motionInspection& in,
                                const std::string& filmDir, motionClipTools& tools);
void placeMotionVideo(const std::string& staged, const std::string& output, bool overwrite);

std::unique_ptr<cli::Command> newMotionRenderCmd();
std::unique_ptr<cli::Command> newMotionStillsCmd();
std::unique_ptr<cli::Command> newMotionSheetCmd();
std::unique_ptr<cli::Command> newMotionNarrateCmd();
std::unique_ptr<cli::Command> newMotionPreviewCmd();

}  // namespace vux::cmd
