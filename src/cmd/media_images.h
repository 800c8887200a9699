// The local image tools of the media group (convert, resize, smartcrop), the
// subject boxes they and the collage share (found with Gemini, kept in a
// local cache), and the input, output and batch helpers they stand on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "artifactsvc/collage.h"
#include "base/json.h"
#include "cli/cli.h"
#include "cmd/media_tools.h"
#include "imaging/imaging.h"
#include "media/media.h"

namespace vux::geminiaccess {
class Source;
}

namespace vux::cmd {

// ---- inputs: formats and sources ----------------------------------------------

// "png", "jpeg", "webp" or "heif" from the file's first bytes.
std::string sniffInputFormat(const std::string& path);

// One input of a photo montage or a smart crop.
using CollageSource = artifactsvc::CollageSource;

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

// ---- convert and resize ---------------------------------------------------------

std::unique_ptr<cli::Command> newMediaConvertCmd();
std::unique_ptr<cli::Command> newMediaResizeCmd();

// "png", "jpeg" or "webp" from a --to value or an --output extension.
std::string normalizeTargetFlag(const std::string& to);
std::string targetFormatFromPath(const std::string& path);

// One conversion; the record of the Data model (without status).
json::Value convertOne(const std::string& input, const std::string& output, const std::string& target,
                       int quality);
json::Value runBatchConvert(const std::vector<std::string>& inputs, const std::string& outDir,
                            const std::string& target, int quality, int workers);

// ---- subject detection with a cache ---------------------------------------------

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

// The detector call, replaceable in tests of the cache (the command's
// default runs DetectSubjectWithHint through the access source).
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

// ---- smart crop -------------------------------------------------------------------

std::unique_ptr<cli::Command> newMediaSmartcropCmd();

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
json::Value runSmartcropBatch(const std::vector<std::string>& photos, const std::string& outDir,
                              const smartcropTarget& target, int quality, int workers,
                              const std::map<std::string, media::SubjectBox>& boxes);

// ---- shared by the batches ----------------------------------------------------------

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
// A progress line written whole while other threads write theirs.
void progressLine(const std::string& line);

}  // namespace vux::cmd
