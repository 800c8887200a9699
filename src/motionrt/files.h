// The files that film and recipe commands share: file sources of a film,
// the motion cache folder, content hashes, report files, narration takes and
// the film files themselves.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vux::motionrt {

// ---- file sources and the motion cache

// ~/.vux/cache/motion; without a home directory, "vux-motion-cache" in
// $TMPDIR (or /tmp). Pure: touches no file.
std::string motionCacheDir();
// A subdirectory of the motion cache folder root (media, heic, describe,
// proxies, fonts, renders), made when missing; every way into the cache
// goes through here before it reads or writes an entry. root and the
// subdirectory are private folders (0700) of this user: a link, a plain
// file, a folder of another owner or one others can write to is refused
// ("motion cache: X is not a private directory of this user (...)"), since
// the fallback root lies in the shared temporary directory.
std::string motionCacheSubdir(const std::string& root, const std::string& name);
// The same below motionCacheDir().
std::string motionCacheSubdir(const std::string& name);
// "media/<name>-<hash>" of a library item: <name> is the media id with every
// character other than A-Z a-z 0-9 - _ made "_", <hash> the first 8 bytes of
// SHA-256 of the platform path in hex.
std::string motionMediaCacheName(std::string_view mediaID, std::string_view platformPath);

// Cache entries. An entry is used only when it is a regular file of this
// user with a size above zero, found without following a link and opened
// without blocking (a FIFO never holds a read up); anything else at its name
// is a miss, which the caller replaces by renaming a fresh entry over it.
bool motionCacheEntryPresent(const std::string& path);
// The bytes of a present entry of at most limit bytes; nullopt otherwise.
std::optional<std::string> readMotionCacheEntry(const std::string& path, size_t limit);
// SHA-256 (64 lower-case hex digits) of a present entry; nullopt otherwise.
std::optional<std::string> motionCacheEntryHash(const std::string& path);

// ---- platform paths

// Whether path, a platform path that a film or the runtime gave and that is
// appended to the client's base address as it stands, begins with prefix
// (which ends in "/") and stays below it however far the server decodes it:
// at every level of percent-decoding, with "." and ".." segments removed,
// it must still lie below prefix and hold no "?", "#", backslash, NUL or
// other control character. An escape that is not "%" and two hex digits is
// refused as sent.
bool platformPathWithin(std::string_view path, std::string_view prefix);

// "file:" + the path relative to filmDir (the path unchanged when no
// relative path can be formed).
std::string motionFileSrc(const std::string& filmDir, const std::string& path);
// The path a "file:" source names, joined to filmDir unless absolute and
// cleaned; "" for anything that is not a file source.
std::string motionFilePath(const std::string& filmDir, const std::string& src);
// SHA-256 of the file's bytes, 64 lower-case hex digits.
std::string motionFileHash(const std::string& path);

// Writes data and one "\n" to path (new files 0644). Without overwrite the
// path must not exist (the file system's "file exists" error); with it an
// existing file is truncated first.
void writeImageEditReport(const std::string& path, std::string_view data, bool overwrite);

// ---- narration takes

// <base>.narration.json and <base>.narration.wav, base being the film path
// less ".json" and then less ".motion" (each only when present).
std::pair<std::string, std::string> motionNarrationPaths(const std::string& film);

struct motionNarration {
  std::string take;  // the sidecar's bytes as read; "" when no take applies
  std::string wav;   // absolute path of its WAV
  bool empty() const { return take.empty() && wav.empty(); }
};
// The take a film command uses: none with leaveOut; else the given take
// file, else the film's own sidecar when it exists.
motionNarration motionNarrationFor(const std::string& film, const std::string& takePath, bool leaveOut);

// ---- film files

inline constexpr int64_t kMaxFilmBytes = 8 << 20;

// The film's JSON text, trimmed; refuses anything but a regular file (a
// FIFO or a device is never read), files over 8 MiB (at most 8 MiB and one
// byte are read) and text that is not one JSON object.
std::string readMotionFilm(const std::string& path);
// The bytes of a film file for the document: re-indented with two spaces
// and one closing newline. Refuses what readMotionFilm would refuse to read
// back: a document that is not one JSON object ("not a MotionDoc JSON
// object"; not JSON at all: the indenting error) or a file over 8 MiB ("it
// is larger than a film can be (8 MB)").
std::string motionFilmFileText(std::string_view doc);
// Writes the film re-indented (two spaces, one closing newline) through a
// temporary ".motion-*.json" beside it: renamed over path with overwrite,
// else linked to path so that an existing film is never replaced ("%s exists
// (pass --overwrite to replace it)"). A film motionFilmFileText refuses is
// not written ("<path>: <why>").
void writeMotionFilm(const std::string& path, std::string_view doc, bool overwrite);

}  // namespace vux::motionrt
