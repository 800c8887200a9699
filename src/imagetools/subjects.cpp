// Subject boxes for smart crops: each photo's box is asked of Gemini once,
// from a small JPEG thumbnail, at most four at a time, and remembered with
// every failure in one JSON file keyed by the photo's content (and the
// user's clue), shared by the collage and smartcrop commands.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/digest.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/gotime.h"
#include "base/osenv.h"
#include "base/text.h"
#include "base/unicode.h"
#include "geminiaccess/geminiaccess.h"
#include "imagetools/imagetools.h"
#include "imaging/imaging.h"
#include "output/output.h"

namespace vux::imagetools {

namespace fp = base::filepath;

namespace {

// Stored with each entry but not compared on lookup, so a change of this name alone leaves the
// remembered boxes in use.
constexpr const char* kSubjectModel = "gemini-3-flash-preview";
// An entry with another version is treated as absent and its photo is asked about again. Raise
// this when old entries must no longer be used.
constexpr int64_t kEntryVersion = 2;
constexpr int kMaxDetections = 4;
constexpr int kThumbSide = 512;

struct subjectCacheFile {
  std::map<std::string, subjectCacheEntry> entries;
};
VUX_JSON_RECORD(subjectCacheFile, json::Field("entries", &subjectCacheFile::entries));

// A file that is missing or cannot be parsed counts as an empty cache, so a first run needs no
// special case.
std::map<std::string, subjectCacheEntry> readEntries(const std::string& path) {
  try {
    return json::Unmarshal<subjectCacheFile>(base::ReadFile(path)).entries;
  } catch (const std::exception&) {
    return {};
  }
}

// An exclusive advisory lock on "<path>.lock", held while it lives.
class fileLock {
 public:
  explicit fileLock(const std::string& path) {
    // The lock is on a side file because save() replaces the cache file itself, and a lock on a
    // replaced file would not stop the next writer.
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw base::PathError("open", path + ".lock", errno);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // errno is saved before close can change it. The descriptor is closed by hand because the
      // destructor does not run when a constructor throws.
      const int err = errno;
      ::close(fd_);
      throw base::PathError("flock", path + ".lock", err);
    }
  }
  // Closing the descriptor releases the lock; the .lock file itself stays on disk.
  ~fileLock() { ::close(fd_); }
  fileLock(const fileLock&) = delete;
  fileLock& operator=(const fileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

// ---- the cache ----------------------------------------------------------------------

subjectCache loadSubjectCache(const std::string& path) {
  subjectCache c;
  c.path = path;
  c.entries = readEntries(path);
  return c;
}

std::string subjectCacheKey(const std::string& hash, const std::string& clue) {
  const std::string_view c = base::TrimSpace(clue);
  // Without a clue the key is the plain content hash, and a clue of only spaces counts as none.
  if (c.empty()) return hash;
  std::string text = hash;
  // The length is given because the text begins with a NUL byte, at which a plain literal would
  // end. The marker separates the hash from the clue, so the same photo gets a separate entry for
  // each clue.
  text += std::string_view("\0clue\0", 6);
  text += c;
  return base::SHA256Hex(text);
}

namespace {
// Fills what successes and failures have in common; the box or the failure details are added by
// the caller. The clue is trimmed as in subjectCacheKey, so the stored text matches the key.
subjectCacheEntry newEntry(const std::string& hash, const std::string& srcPath, const std::string& model,
                           const std::string& stamp, const std::string& clue) {
  subjectCacheEntry e;
  e.Version = kEntryVersion;
  e.SourcePath = srcPath;
  e.SourceHash = hash;
  e.Model = model;
  e.DetectedAt = stamp;
  e.Clue = std::string(base::TrimSpace(clue));
  return e;
}
}  // namespace

void subjectCache::putSuccess(const std::string& key, const std::string& hash, const std::string& srcPath,
                              const std::string& model, const std::string& stamp, const std::string& clue,
                              const media::SubjectBox& box) {
  subjectCacheEntry e = newEntry(hash, srcPath, model, stamp, clue);
  e.Box = box;
  // entries serves lookups in this run, while put_ holds just this run's results for save() to
  // merge.
  entries[key] = put_[key] = e;
}

void subjectCache::putFailure(const std::string& key, const std::string& hash, const std::string& srcPath,
                              const std::string& model, const std::string& stamp, const std::string& clue,
                              int64_t previousAttempts, const std::string& errText, bool final) {
  subjectCacheEntry e = newEntry(hash, srcPath, model, stamp, clue);
  e.Failed = true;
  // A final failure jumps straight to 3 whatever the count was; otherwise the count goes up by one
  // from the earlier runs.
  e.Attempts = final ? 3 : previousAttempts + 1;
  e.LastError = errText;
  entries[key] = put_[key] = e;
}

bool subjectCache::save() {
  if (put_.empty()) return false;
  // The folder has to exist before the lock, whose file is created inside it.
  base::MkdirAll(fp::Dir(path), 0755);
  // Detections are paid for: a run that saves while another one does keeps
  // the other's entries, and a reader never sees a half-written file.
  fileLock lock(path);
  // Read again under the lock, since another run may have saved after this one loaded. For a key
  // that both have, this run's entry wins.
  std::map<std::string, subjectCacheEntry> merged = readEntries(path);
  for (const auto& [k, e] : put_) merged[k] = e;
  base::WriteFileAtomic(path, json::MarshalIndent(subjectCacheFile{merged}, "", "  "), 0600);
  entries = std::move(merged);
  // Cleared only after the write succeeded, so after an exception the results are still pending
  // and save() can be tried again.
  put_.clear();
  return true;
}

std::string defaultSubjectCachePath() {
  // Without HOME the cache moves to the temporary folder, TMPDIR or else /tmp, under a name of its
  // own.
  std::string home = base::Getenv("HOME");
  if (!home.empty()) return fp::Join(home, ".vux", "collage-subjects.json");
  std::string tmp = base::Getenv("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  return fp::Join(tmp, "vux-collage-subjects.json");
}

std::string nowStamp() { return base::FormatRFC3339(base::Now()); }

std::string hashFile(const std::string& path) { return base::SHA256File(path); }

// Recognises, by phrases in the message, failures that asking again would not change;
// resolveSubjectBoxesWith then gives up at once. The phrases must keep matching the wording of the
// detector's errors.
bool deterministicDetectError(const std::string& text) {
  const std::string t = base::ToLower(text);
  for (const char* s : {"no candidates", "no content", "no text part", "parse subject"})
    if (t.find(s) != std::string::npos) return true;
  return false;
}

detectionThumbnail makeDetectionThumbnail(const std::string& path) {
  const std::string format = sniffInputFormat(path);
  if (format == "heif") throw Error("HEIF not supported for detection — convert first");
  imaging::Image img;
  try {
    img = imaging::DecodeFile(path, imageFormatOf(format));
  } catch (const base::PathError&) {
    // Path errors pass through unchanged, since they already name the operation and the file; the
    // others get the format added.
    throw;
  } catch (const std::exception&) {
    throw Wrapf(std::current_exception(), "decode {}", format);
  }
  if (img.W == 0 || img.H == 0) throw Error("source has zero dimensions");
  int w = img.W, h = img.H;
  const int longer = std::max(w, h);
  // Only larger photos shrink, with the ratio kept: 2048x1024 becomes 512x256. A very thin one,
  // 10240x10, would get a height of 0.5, cut to 0, hence the minimum of 1. Boxes are fractions, so
  // they apply to the full photo unchanged.
  if (longer > kThumbSide) {
    const double scale = static_cast<double>(kThumbSide) / longer;
    w = std::max(1, static_cast<int>(w * scale));
    h = std::max(1, static_cast<int>(h * scale));
  }
  imaging::Image thumb = imaging::Resize(img, w, h);
  try {
    return {imaging::EncodeJPEG(thumb, 85), "image/jpeg"};
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "encode thumbnail");
  }
}

// ---- detection ----------------------------------------------------------------------

std::map<std::string, media::SubjectBox> resolveSubjectBoxesWith(const Context& ctx,
                                                                 const std::vector<CollageSource>& photos,
                                                                 const subjectDetector& detect,
                                                                 const std::string& cachePath,
                                                                 const std::string& stamp, const std::string& clue) {
  // Works in three steps: sort the photos into known, given up and still to ask; ask for the rest
  // in parallel; save what is new. A photo missing from the returned map gets the heuristic crop,
  // so one failing photo does not stop the others.
  subjectCache cache = loadSubjectCache(cachePath);
  const std::string hint(base::TrimSpace(clue));
  std::map<std::string, media::SubjectBox> boxes;
  struct job {
    std::string path, key, hash;
    int64_t attempts = 0;
  };
  std::vector<job> jobs;
  int skipped = 0;
  for (const CollageSource& p : photos) {
    if (p.IsVideo) continue;
    std::string hash;
    try {
      // The hash is of the content, so a renamed or moved photo finds its entry again. If hashing
      // fails there is no key, and nothing is remembered for that photo.
      hash = hashFile(p.Path);
    } catch (const std::exception& e) {
      output::Progressf("[vux] smart-crop: hash {} failed ({}) — using heuristic crop", base::Quote(p.Path),
                        e.what());
      continue;
    }
    const std::string key = subjectCacheKey(hash, hint);
    auto it = cache.entries.find(key);
    if (it == cache.entries.end() || it->second.Version != kEntryVersion) {
      jobs.push_back({p.Path, key, hash, 0});
      continue;
    }
    const subjectCacheEntry& e = it->second;
    if (!e.Failed) {
      // "No subject found" is a remembered answer too: the photo gets no box but is not asked
      // about again.
      if (e.Box.Found) boxes[p.Path] = e.Box;
      continue;
    }
    if (e.exhausted()) {
      skipped++;
      continue;
    }
    // The earlier count goes along, so that failures add up over several runs.
    jobs.push_back({p.Path, key, hash, e.Attempts});
  }
  if (!jobs.empty()) output::Progressf("[vux] smart-crop: detecting subjects in {} photo(s)...", jobs.size());
  if (skipped > 0) {
    output::Progressf("[vux] smart-crop: skipping {} photo(s) that failed detection before — using heuristic crop",
                      skipped);
  }
  // Guards cache and boxes, which the workers change. It is not held during the thumbnail or the
  // request, or the detections would run one after another.
  std::mutex mu;
  runIndexed(static_cast<int>(jobs.size()), kMaxDetections, [&](int i) {
    const job& jb = jobs[static_cast<size_t>(i)];
    detectionThumbnail thumb;
    // Errors have to be caught inside the job: one that left a worker thread would end the
    // program.
    try {
      thumb = makeDetectionThumbnail(jb.path);
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(mu);
      progressLine(fmt::format("[vux] smart-crop: thumbnail {} failed ({}) — using heuristic crop",
                               base::Quote(jb.path), e.what()));
      // Marked final at the first failure, because the key stands for the same bytes and a retry
      // would meet the same content.
      cache.putFailure(jb.key, jb.hash, jb.path, kSubjectModel, stamp, hint, jb.attempts, e.what(), true);
      return;
    }
    media::SubjectBox box;
    try {
      box = detect(ctx, thumb.bytes, hint);
    } catch (const std::exception& e) {
      // Other errors get three runs: with 0 or 1 earlier attempts the photo is tried again next
      // time, and with 2 the sum is 3 and the failure is final.
      const bool final = deterministicDetectError(e.what()) || jb.attempts + 1 > 2;
      std::lock_guard<std::mutex> lock(mu);
      progressLine(fmt::format("[vux] smart-crop: detect {} failed ({}) — using heuristic crop ({})",
                               base::Quote(jb.path), e.what(), final ? "won't retry" : "will retry next run"));
      cache.putFailure(jb.key, jb.hash, jb.path, kSubjectModel, stamp, hint, jb.attempts, e.what(), final);
      return;
    }
    std::lock_guard<std::mutex> lock(mu);
    cache.putSuccess(jb.key, jb.hash, jb.path, kSubjectModel, stamp, hint, box);
    if (box.Found) boxes[jb.path] = box;
  });
  if (cache.dirty()) {
    try {
      if (cache.save()) output::Progressf("[vux] smart-crop: saved subject boxes to {}", cache.path);
    } catch (const std::exception& e) {
      // A failed save is only reported; the boxes already found are still returned and used.
      output::Progressf("[vux] smart-crop: could not save subject cache ({})", e.what());
    }
  }
  return boxes;
}

std::map<std::string, media::SubjectBox> resolveSubjectBoxes(const Context& ctx,
                                                             const std::vector<CollageSource>& photos,
                                                             geminiaccess::Source* src,
                                                             const std::string& cachePath,
                                                             const std::string& stamp, const std::string& clue) {
  // Adapts geminiaccess::Run to the detector's signature: the inner function receives the
  // credential and base URL and leaves its answer in box. src is held as a plain pointer, which is
  // enough because detection finishes before this function returns.
  subjectDetector detect = [src](const Context& c, const std::string& jpeg, const std::string& hint) {
    media::SubjectBox box;
    geminiaccess::Run(c, src, [&](const Context& c2, const geminiaccess::Access& a) {
      box = media::DetectSubjectWithHint(c2, a.Credential, jpeg, "image/jpeg", hint, a.BaseURL);
    });
    return box;
  };
  return resolveSubjectBoxesWith(ctx, photos, detect, cachePath, stamp, clue);
}

}  // namespace vux::imagetools
