// The transcript cache: one JSON file per media file and model, named by a
// hash of the file's absolute path, size and modification time, in a
// directory only the user can enter.
//
// ~/.vux/transcripts is created with mode 0700. When the home directory is
// unknown the cache falls back to a folder in the shared temporary
// directory; that folder is used only when it is a real directory owned by
// the user (never a link someone else planted), otherwise nothing is cached.
// Entries are written to a temporary file that then replaces the entry, so
// a reader never sees half a file.
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/digest.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/osenv.h"
#include "highlight/transcribe/transcribe.h"

namespace vux::highlight {

namespace {

std::string homeDir() {
  try {
    return base::UserHomeDir();
  } catch (const std::exception&) {
    return "";
  }
}

// Whether the directory at path may hold our cache: it exists (or was just
// made) as a directory, not a link, owned by us; its mode is then made 0700.
bool ownPrivateDir(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (::lstat(path.c_str(), &st) != 0) return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

// The cache directory ready for use, or "" when caching must be skipped.
std::string usableCacheDir(bool create) {
  const std::string dir = transcriptCacheDir();
  if (homeDir().empty()) {
    if (!create) {
      struct stat st {};
      if (::lstat(dir.c_str(), &st) != 0) return "";
    }
    return ownPrivateDir(dir) ? dir : "";
  }
  if (!create) return base::IsDir(dir) ? dir : "";
  try {
    base::MkdirAll(base::filepath::Dir(dir), 0700);
    base::MkdirPrivate(dir, 0700);
  } catch (const std::exception&) {
    return "";
  }
  return dir;
}

std::string entryName(const std::string& mediaPath, const std::string& model) {
  std::string abs = mediaPath;
  try {
    abs = base::filepath::Abs(mediaPath);
  } catch (const std::exception&) {
  }
  base::FileInfo info;
  try {
    info = base::Stat(mediaPath);
  } catch (const std::exception&) {
    return "";
  }
  const int64_t mtimeNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(info.mtime.time_since_epoch()).count();
  const std::string key = fmt::format("{}|{}|{}|{}", abs, info.size, mtimeNs, model);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  return base::HexEncode(digest, 16) + ".json";
}

}  // namespace

std::string transcriptCacheDir() {
  const std::string home = homeDir();
  if (!home.empty()) return base::filepath::Join(home, ".vux", "transcripts");
  return base::filepath::Join(base::TempDirPath(), "vux-transcripts");
}

std::string transcriptCachePath(const std::string& mediaPath, const std::string& model) {
  const std::string name = entryName(mediaPath, model);
  if (name.empty()) return "";
  return base::filepath::Join(transcriptCacheDir(), name);
}

std::optional<CachedTranscript> loadCachedTranscript(const std::string& mediaPath, const std::string& model) {
  const std::string name = entryName(mediaPath, model);
  if (name.empty()) return std::nullopt;
  const std::string dir = usableCacheDir(false);
  if (dir.empty()) return std::nullopt;
  const std::string path = base::filepath::Join(dir, name);
  try {
    vuro::Transcript t = vuro::TranscriptFromJSON(base::ReadFile(path));
    if (t.Segments.empty()) return std::nullopt;
    return CachedTranscript{std::move(t), path};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void saveCachedTranscript(const std::string& mediaPath, const std::string& model, const vuro::Transcript& t) {
  const std::string name = entryName(mediaPath, model);
  if (name.empty()) return;
  const std::string dir = usableCacheDir(true);
  if (dir.empty()) return;
  try {
    base::WriteFileAtomic(base::filepath::Join(dir, name), t.ToJSON(), 0600);
  } catch (const std::exception&) {
    // The cache is an optimisation: a failed write only costs a later run.
  }
}

}  // namespace vux::highlight
