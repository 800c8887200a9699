// The engine of the local image tools (convert, resize, smartcrop) and of
// what the collage shares with them: input formats by their first bytes,
// outputs written whole, the batch worker loop, the subject boxes found with
// Gemini and kept in a local cache, the crop window around a subject, the
// sources of a montage, and the words Gemini puts to a photo, a video or a
// recording. The commands turn their flags into these calls and print what
// they return.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "imaging/imaging.h"
#include "media/media.h"
#include "montage/montage.h"

namespace vux::client {
class Client;
}
namespace vux::geminiaccess {
class Source;
}
namespace vux::geminiclient {
class Client;
}

namespace vux::imagetools {

// One input of a photo montage or a smart crop.
using CollageSource = montage::CollageSource;

// ---- inputs: formats ----------------------------------------------------------------

// "png", "jpeg", "webp" or "heif" from the file's first bytes.
std::string sniffInputFormat(const std::string& path);

// ---- reading and writing images ----------------------------------------------------

// The codec of a sniffed format name ("png", "jpeg", "webp").
imaging::Format imageFormatOf(const std::string& name);
// Decodes an input of a sniffed format: "open input: ..." or "decode input: ...".
imaging::Image decodeInputImage(const std::string& path, const std::string& format);
// Refuses, as "encode <format>: ...", a size the format cannot be written at
// or a picture beyond the pixel budget; checked before the picture is made.
void checkEncodable(const std::string& format, int64_t w, int64_t h);
// The threads one picture's scaling and compression may use: every core (at
// most 8) alone, the cores shared among the workers inside a batch.
int imageThreads();
// Encodes in a sniffed format (JPEG at quality, WebP lossless): "encode <format>: ...".
std::string encodeImageAs(const imaging::Image& img, const std::string& format, int quality);

// Writes an encoded image to path ("create output: ..."): through a
// temporary file and a rename for a regular file (a failed write never
// leaves a partial file), in place for a device or pipe. A new file gets
// 0666 less the umask, an existing one keeps its mode.
void writeImageOutput(const std::string& path, const std::string& bytes);

// For each planned output of a batch: the index of an input that the output
// would overwrite (the same file, existing or not), or -1.
std::vector<int> outputsOverInputs(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs);

// ---- batches ------------------------------------------------------------------------

// Runs fn(i) for i in [0, n) on up to workers threads (at least one), the
// indexes handed out in order.
void runIndexed(int n, int workers, const std::function<void(int)>& fn);
// The batch runner of convert and smartcrop: each planned output is claimed
// by the first input naming it, and an output that would overwrite one of
// the inputs is refused; a later claimant gets {input, status "error",
// error}. The other inputs run job(i) on the workers (a failure becomes
// {input, output, status "error", error}); progress lines "[n/total] <verb>
// in -> out" or "[n/total] failed in: error". The records in input order.
json::Value runImageBatch(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                          int workers, const char* verb, const std::function<json::Value(size_t)>& job);
// A progress line on standard error, written whole while other threads
// write theirs.
void progressLine(const std::string& line);

// ---- convert and resize ---------------------------------------------------------------

// "png", "jpeg" or "webp" from a --to value or an --output extension.
std::string normalizeTargetFlag(const std::string& to);
std::string targetFormatFromPath(const std::string& path);

// One conversion; the record of a converted file (without status).
json::Value convertOne(const std::string& input, const std::string& output, const std::string& target,
                       int quality);
// Each input converted into outDir as "<base name>.<target's extension>".
json::Value runBatchConvert(const std::vector<std::string>& inputs, const std::string& outDir,
                            const std::string& target, int quality, int workers);

// A resized copy in the input's format: exactly one of width and height is
// above 0, the other follows from the source's aspect ratio. The record of
// the resized file.
json::Value runResize(const std::string& input, const std::string& output, int64_t width, int64_t height);

// ---- subject detection with a cache ---------------------------------------------------

struct subjectCacheEntry {
  int64_t Version = 0;
  std::string SourcePath;
  std::string SourceHash;
  media::SubjectBox Box;
  std::string Model;
  std::string DetectedAt;
  std::string Clue;
  bool Failed = false;
  int64_t Attempts = 0;
  std::string LastError;

  bool exhausted() const { return Failed && Attempts > 2; }
};
VUX_JSON_RECORD(subjectCacheEntry, json::Field("version", &subjectCacheEntry::Version),
                json::Field("sourcePath", &subjectCacheEntry::SourcePath),
                json::Field("sourceHash", &subjectCacheEntry::SourceHash),
                json::Field("box", &subjectCacheEntry::Box), json::Field("model", &subjectCacheEntry::Model),
                json::Field("detectedAt", &subjectCacheEntry::DetectedAt),
                json::Field("clue", &subjectCacheEntry::Clue, json::kOmitEmpty),
                json::Field("failed", &subjectCacheEntry::Failed, json::kOmitEmpty),
                json::Field("attempts", &subjectCacheEntry::Attempts, json::kOmitEmpty),
                json::Field("lastError", &subjectCacheEntry::LastError, json::kOmitEmpty));

// The subject-box cache in memory. Entries put in this run are remembered so
// that save can merge them into whatever the file holds by then.
class subjectCache {
 public:
  std::string path;
  std::map<std::string, subjectCacheEntry> entries;

  void putSuccess(const std::string& key, const std::string& hash, const std::string& srcPath,
                  const std::string& model, const std::string& stamp, const std::string& clue,
                  const media::SubjectBox& box);
  void putFailure(const std::string& key, const std::string& hash, const std::string& srcPath,
                  const std::string& model, const std::string& stamp, const std::string& clue,
                  int64_t previousAttempts, const std::string& errText, bool final);
  // Nothing unless an entry was put. Under an exclusive lock on
  // "<path>.lock": reads the file again, lays this run's entries over it and
  // replaces it through a temporary file and a rename (mode 0600).
  // Returns whether the file was written.
  bool save();
  bool dirty() const { return !put_.empty(); }

 private:
  std::map<std::string, subjectCacheEntry> put_;
};

// The entries of the file: empty when it is missing, unreadable or not the
// cache object.
subjectCache loadSubjectCache(const std::string& path);
std::string subjectCacheKey(const std::string& hash, const std::string& clue);
std::string defaultSubjectCachePath();
std::string nowStamp();
std::string hashFile(const std::string& path);
bool deterministicDetectError(const std::string& text);

// A JPEG (quality 85) of at most 512 pixels on its longer side.
struct detectionThumbnail {
  std::string bytes;
  std::string mime;
};
detectionThumbnail makeDetectionThumbnail(const std::string& path);

// The detector call, replaceable in tests of the cache (the default runs
// DetectSubjectWithHint through the access source).
using subjectDetector = std::function<media::SubjectBox(const Context& ctx, const std::string& jpeg,
                                                        const std::string& hint)>;

// The boxes of the photos (videos ignored), from the cache or from at most 4
// detections at once. Never fails: problems are warnings.
std::map<std::string, media::SubjectBox> resolveSubjectBoxes(const Context& ctx,
                                                             const std::vector<CollageSource>& photos,
                                                             geminiaccess::Source* src,
                                                             const std::string& cachePath,
                                                             const std::string& stamp, const std::string& clue);
std::map<std::string, media::SubjectBox> resolveSubjectBoxesWith(const Context& ctx,
                                                                 const std::vector<CollageSource>& photos,
                                                                 const subjectDetector& detect,
                                                                 const std::string& cachePath,
                                                                 const std::string& stamp, const std::string& clue);

// ---- smart crop -----------------------------------------------------------------------

struct smartcropTarget {
  bool sizeMode = false;
  int64_t W = 0;
  int64_t H = 0;
  bool noScale = false;
};

smartcropTarget parseSizeSpec(const std::string& text);
smartcropTarget parseAspectSpec(const std::string& text);
smartcropTarget parseTargetSpec(const std::string& text);

// Reads lines for the prompts (a 4096-byte buffer over a descriptor).
class lineReader {
 public:
  explicit lineReader(int fd) : fd_(fd) {}
  // The next line without its line break; false at the end of input with
  // nothing read.
  bool readLine(std::string* line);

 private:
  int fd_;
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};
// The questions go to standard error.
smartcropTarget promptSmartcropTarget(lineReader& in);
std::string promptSmartcropClue(lineReader& in);
bool stdinIsTTY();

std::pair<int64_t, int64_t> computeAspectCropDims(int64_t srcW, int64_t srcH, int64_t aw, int64_t ah);
std::pair<int64_t, int64_t> placeCropWindow(int64_t srcW, int64_t srcH, int64_t cw, int64_t ch,
                                            const std::optional<media::SubjectBox>& box);
int64_t placeCropAxis(double src, double crop, double start, double size);
double clampFloat(double v, double lo, double hi);

json::Value smartcropOne(const std::string& input, const std::string& output, const smartcropTarget& target,
                         int quality, const std::optional<media::SubjectBox>& box);
// Each photo cropped into outDir as "<base name>-smartcrop<extension>".
json::Value runSmartcropBatch(const std::vector<std::string>& photos, const std::string& outDir,
                              const smartcropTarget& target, int quality, int workers,
                              const std::map<std::string, media::SubjectBox>& boxes);

// ---- the inputs of a montage or a smart crop ---------------------------------------------

// The usable sources among paths, in their order, each sorted into still or
// video by its extension: a HEIF file is skipped with a line on standard
// error, any other unusable name silently; a usable path must exist
// ("source %q: <cause>").
std::vector<CollageSource> usableCollageSources(const std::vector<std::string>& paths);

// What a folder holds one level deep, directories left out, sorted by path.
std::vector<std::string> folderSources(const std::string& folder);

// The media of an album downloaded, 8 at a time, into a new temporary
// "vux-collage-src-*" folder: the paths of the downloads that succeeded,
// sorted. albumLabel is the album as the user named it, for messages.
struct albumDownload {
  base::TempDir dir;  // removed with it
  std::vector<std::string> paths;
};
albumDownload downloadAlbumSources(const Context& ctx, client::Client& c, const std::string& albumID,
                                   const std::string& albumLabel);

// A generated music track written to a new temporary
// "vux-collage-music-*.mp3": its path and the action that removes it.
std::pair<std::string, std::function<void()>> keepCollageMusic(const std::string& bytes);

// ---- words about media with Gemini --------------------------------------------------------

struct ImageClassification {
  std::string Description;  // trimmed
  std::string Categories;   // joined with ", " in the model's order
};

// A photo's search description and one to three category tags
// (gemini-3.1-flash-lite; inline up to 15 MiB, else through the Files API,
// the uploaded copy deleted afterwards).
ImageClassification classifyImageWithGemini(const Context& ctx, geminiaccess::Source* src, const std::string& path,
                                            const std::string& mimeType);
ImageClassification classifyImageWithGeminiClient(const Context& ctx, geminiclient::Client& client,
                                                  const std::string& path, const std::string& mimeType);
ImageClassification parseImageClassification(const std::string& reply);

// A free-text summary of an audio or video file, always sent through the
// Files API.
std::string summarizeWithGemini(const Context& ctx, geminiaccess::Source* src, const std::string& path,
                                const std::string& mimeType, const std::string& prompt);
std::string summarizeWithGeminiClient(const Context& ctx, geminiclient::Client& client, const std::string& path,
                                      const std::string& mimeType, const std::string& prompt);

// The file to send for a video without an audio track: the file itself,
// else its proxy, the first that is at most 100 MiB.
std::string pickSilentVideoCandidate(const std::string& path, const std::string& name,
                                     const std::string& contentType, const std::string& proxyPath);

}  // namespace vux::imagetools
