// Resume files of multipart uploads: one per (absolute source path,
// requested album id) under ~/.vux/uploads, recording what the platform
// handed out at create time and every part stored since, so that running
// the same upload again continues where it stopped. The directory is private
// (0700) and every file (0600) is replaced whole through a temporary file
// and a rename, so a reader always finds one complete JSON document.
#include <dirent.h>

#include <cerrno>

#include <openssl/sha.h>

#include "base/digest.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/osenv.h"
#include "upload/internal.h"

namespace vux::upload {

// These keys are the format on disk: after a rename, values in files already written are no longer
// found under the new key. loadResumeState accepts version 1 only.
VUX_JSON_RECORD(resumeFile, json::Field("version", &resumeFile::version),
                json::Field("sourcePath", &resumeFile::sourcePath), json::Field("size", &resumeFile::size),
                json::Field("modTimeUnix", &resumeFile::modTimeUnix),
                json::Field("requestAlbumId", &resumeFile::requestAlbumId),
                json::Field("albumId", &resumeFile::albumId), json::Field("name", &resumeFile::name),
                json::Field("contentType", &resumeFile::contentType),
                json::Field("uploadId", &resumeFile::uploadId), json::Field("mediaId", &resumeFile::mediaId),
                json::Field("filePath", &resumeFile::filePath), json::Field("parts", &resumeFile::parts),
                json::Field("clientProcessing", &resumeFile::clientProcessing, json::kOmitEmpty),
                json::Field("aiDescription", &resumeFile::aiDescription, json::kOmitEmpty),
                json::Field("createdAt", &resumeFile::createdAt));

// Without HOME the empty result switches resuming off: resumeStatePath then gives "", no state is
// made or loaded, and the collection returns early.
std::string defaultResumeDir() {
  std::string home = base::Getenv("HOME");
  if (home.empty()) return "";
  return base::filepath::Join(home, ".vux", "uploads");
}

std::string resumeDir = defaultResumeDir();

// The one clock for creation times, age checks and the collection, replaceable so that all three
// can be moved together.
std::function<std::chrono::system_clock::time_point()> resumeNow = [] { return std::chrono::system_clock::now(); };

namespace {

std::string absOrGiven(const std::string& path) {
  try {
    return base::filepath::Abs(path);
  } catch (const std::exception&) {
    return path;
  }
}

// Drops fractions of a second. Saving and checking both go through here, so a file time of 10.9 s
// is stored as 10 and still matches later.
int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void removeQuietly(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace

// Names the file by a hash, so the same source and album lead to the same file on a later run, and
// no character of the path ends up in the name.
std::string resumeStatePath(const std::string& sourcePath, const std::string& requestAlbumID) {
  if (resumeDir.empty()) return "";
  std::string key = absOrGiven(sourcePath);
  // The zero byte keeps the two fields apart, since a path cannot contain one: "/ab" with "c" and
  // "/a" with "bc" would otherwise give the same key.
  key.push_back('\0');
  key += requestAlbumID;
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), d);
  // The first 16 bytes of the digest make 32 hex digits.
  std::string name = base::HexEncode(d, 16);
  return base::filepath::Join(resumeDir, name + ".json");
}

// ---------------------------------------------------------------- the state

client::MultipartCreateResponse resumeState::createResponse() const {
  std::lock_guard<std::mutex> lk(mu);
  client::MultipartCreateResponse r;
  r.UploadID = data.uploadId;
  r.MediaID = data.mediaId;
  r.FilePath = data.filePath;
  r.AlbumID = data.albumId;
  return r;
}

// Puts part n in slot n-1; slots without a stored part stay default. With total 3 and parts 3 and
// 1 recorded, slots 0 and 2 are filled and slot 1 is left. Numbers outside 1..total are ignored,
// and of two entries for one number the later wins. The total must not be negative.
std::vector<client::MultipartPart> resumeState::prefilledParts(int64_t total) const {
  std::lock_guard<std::mutex> lk(mu);
  std::vector<client::MultipartPart> out(static_cast<size_t>(total));
  if (data.parts) {
    for (const auto& p : *data.parts) {
      if (p.PartNumber >= 1 && p.PartNumber <= total) out[static_cast<size_t>(p.PartNumber - 1)] = p;
    }
  }
  return out;
}

// Counts recorded entries as they are, including repeats and numbers that prefilledParts would
// skip.
int64_t resumeState::partCount() const {
  std::lock_guard<std::mutex> lk(mu);
  return data.parts ? static_cast<int64_t>(data.parts->size()) : 0;
}

// Parts are appended in the order they finish, not by number. The file is written under the same
// lock, so an older list cannot overwrite a newer one.
void resumeState::addPart(const client::MultipartPart& p) {
  std::lock_guard<std::mutex> lk(mu);
  if (!data.parts) data.parts.emplace();
  data.parts->push_back(p);
  saveLocked();
}

void resumeState::setClientProcessing(const client::ClientProcessing& cp) {
  std::lock_guard<std::mutex> lk(mu);
  data.clientProcessing = cp;
  saveLocked();
}

// An empty text is ignored, so it cannot wipe a description saved earlier.
void resumeState::setDescription(const std::string& text) {
  if (text.empty()) return;
  std::lock_guard<std::mutex> lk(mu);
  data.aiDescription = text;
  saveLocked();
}

// Saves a description only if it is already finished; a running task is left alone and nothing
// waits. Call it without holding mu, because setDescription takes the lock.
void resumeState::captureDescription(DescribeTask* task) {
  if (!task) return;
  std::optional<DescribeResult> r = task->TryTake();
  if (r && !r->Description.empty()) setDescription(r->Description);
}

void resumeState::save() {
  std::lock_guard<std::mutex> lk(mu);
  saveLocked();
}

// The caller must hold mu. It is separate from save because the setters already own the lock, and
// a std::mutex cannot be locked twice by one thread.
void resumeState::saveLocked() {
  if (path.empty()) return;
  try {
    const std::string dir = base::filepath::Dir(path);
    base::MkdirAll(dir, 0700);
    base::MkdirPrivate(dir, 0700);
    base::WriteFileAtomic(path, json::Marshal(data), 0600);
  } catch (const std::exception&) {
    // Only the ability to resume is lost; the upload goes on.
  }
}

// Removes only the file. The data and path stay in memory, so a later addPart or save would write
// the file again.
void resumeState::discard() {
  removeQuietly(path);
}

// ---------------------------------------------------------------- load and make

std::unique_ptr<resumeState> newResumeState(const std::string& sourcePath, const std::string& requestAlbumID,
                                            const base::FileInfo& info, const std::string& name,
                                            const client::MultipartCreateResponse& created,
                                            const std::string& contentType) {
  // A null state means that this upload cannot be resumed, not that it failed.
  std::string file = resumeStatePath(sourcePath, requestAlbumID);
  if (file.empty()) return nullptr;
  auto s = std::make_unique<resumeState>();
  s->path = file;
  resumeFile& d = s->data;
  d.version = 1;
  d.sourcePath = absOrGiven(sourcePath);
  d.size = info.size;
  d.modTimeUnix = unixSeconds(info.mtime);
  d.requestAlbumId = requestAlbumID;
  d.albumId = created.AlbumID;
  d.name = name;
  d.contentType = contentType;
  d.uploadId = created.UploadID;
  d.mediaId = created.MediaID;
  d.filePath = created.FilePath;
  d.createdAt = base::Time::FromSystem(resumeNow()).Local();
  // Written before any part is recorded, so a run stopped early still leaves the upload id to
  // continue with.
  s->save();
  return s;
}

std::unique_ptr<resumeState> loadResumeState(const std::string& sourcePath, const std::string& requestAlbumID,
                                             const base::FileInfo& info, const std::string& name,
                                             const std::string& contentType) {
  std::string file = resumeStatePath(sourcePath, requestAlbumID);
  if (file.empty()) return nullptr;
  std::string text;
  try {
    text = base::ReadFile(file);
  } catch (const std::exception&) {
    // No readable file simply means a fresh start; nothing is removed here, unlike a file that is
    // read but does not parse.
    return nullptr;
  }
  auto s = std::make_unique<resumeState>();
  try {
    json::Unmarshal(text, s->data);
  } catch (const std::exception&) {
    removeQuietly(file);
    return nullptr;
  }
  const resumeFile& d = s->data;
  const auto age = resumeNow() - d.createdAt.SystemTime();
  // Stored parts are of use only if the source is unchanged, so size, modification second, name
  // and content type must all match, and the three values from the create answer must be present.
  // An age of exactly kResumeMaxAge still counts as valid.
  const bool valid = d.version == 1 && d.size == info.size && d.modTimeUnix == unixSeconds(info.mtime) &&
                     d.name == name && d.contentType == contentType && age <= kResumeMaxAge &&
                     !d.uploadId.empty() && !d.mediaId.empty() && !d.filePath.empty();
  if (!valid) {
    // The platform's upload that the file described is left to expire.
    removeQuietly(file);
    return nullptr;
  }
  s->path = file;
  return s;
}

// ---------------------------------------------------------------- collection

namespace {
std::mutex gcMu;
bool gcDone = false;
}  // namespace

void resetResumeGC() {
  std::lock_guard<std::mutex> lk(gcMu);
  gcDone = false;
}

void gcResumeStates() {
  std::lock_guard<std::mutex> lk(gcMu);
  if (gcDone) return;
  // Set before the scan, so a directory that cannot be opened is not tried again in this process.
  // Callers arriving during the scan wait for the lock and then return.
  gcDone = true;
  if (resumeDir.empty()) return;
  DIR* d = ::opendir(resumeDir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    // Names are gathered first and files removed after the directory is closed, so the listing is
    // not read while it changes.
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  const auto now = resumeNow();
  for (const std::string& n : names) {
    const std::string p = base::filepath::Join(resumeDir, n);
    std::optional<base::FileInfo> fi;
    try {
      // Lstat judges a symbolic link by its own age, not its target's. An entry that has vanished
      // meanwhile is skipped.
      fi = base::Lstat(p);
    } catch (const std::exception&) {
      continue;
    }
    if (fi->is_dir()) continue;
    // Goes by the file's modification time, which each successful save renews, whereas
    // loadResumeState counts from createdAt. Names are not checked, so old files without the .json
    // ending go too.
    if (now - fi->mtime > kResumeMaxAge) removeQuietly(p);
  }
}

}  // namespace vux::upload
