/*
 * Builds names and paths in a per-user cache, checks platform paths against a prefix, and reads
 * and writes report, narration and film files. Cache lookups go through one helper that judges the
 * opened descriptor and report a miss as false or nullopt, whereas film and narration reads throw.
 * The platform path check repeats its dot-segment test after each round of percent-decoding. A
 * film write is formatted and measured first, goes to a temporary file, and is then renamed or
 * hard-linked into place, with the exclusive report writer as fallback. No state is kept between
 * calls.
 */
#include "motionrt/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/digest.h"
#include "base/errors.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "base/osenv.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/urlesc.h"

namespace vux::motionrt {

namespace fp = base::filepath;

// ---- the motion cache

std::string motionCacheDir() {
  std::string home;
  try {
    home = base::UserHomeDir();
  } catch (const std::exception&) {
    // A failed lookup is treated like an empty home, so both end in the temporary-directory
    // fallback.
    home.clear();
  }
  if (home.empty()) return fp::Join(base::TempDirPath(), "vux-motion-cache");
  return fp::Join(home, ".vux", "cache", "motion");
}

std::string motionCacheSubdir(const std::string& root, const std::string& name) {
  try {
    // Splitting root puts its last component in the list beside name: for
    // "/home/u/.vux/cache/motion" the base is "/home/u/.vux/cache" and the list is "motion", name.
    return base::EnsurePrivateDirs(fp::Dir(root), {fp::Base(root), name});
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "motion cache");
  }
}

std::string motionCacheSubdir(const std::string& name) { return motionCacheSubdir(motionCacheDir(), name); }

std::string motionMediaCacheName(std::string_view mediaID, std::string_view platformPath) {
  std::string name;
  while (!mediaID.empty()) {
    auto d = base::DecodeRune(mediaID);
    char32_t r = d.rune;
    bool keep = d.size == 1 && ((r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') ||
                                r == '-' || r == '_');
    // A multi-byte character is consumed whole and adds a single "_", so "a/é" becomes "a__".
    name += keep ? static_cast<char>(r) : '_';
    mediaID.remove_prefix(d.size);
  }
  // Different ids can fold to the same name ("a.b" and "a/b" both give "a_b"); the hash of the
  // platform path tells such entries apart.
  return fp::Join("media", name + "-" + base::SHA256Hex(platformPath).substr(0, 16));
}

namespace {

// Calls f with the descriptor of a present entry (see motionCacheEntryPresent)
// and its size; false when the entry is missing or not one to use.
template <typename F>
bool withCacheEntry(const std::string& path, F&& f) {
  // O_NOFOLLOW concerns only the last component of path. O_NONBLOCK lets the open of a FIFO return
  // at once, so that the type check below can reject it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  // Closes the descriptor on each way out, a throw from f included, so f must neither close it nor
  // keep it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asked of the descriptor, not the path: an entry renamed over this name meanwhile cannot change
  // which file is checked and then read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size <= 0) return false;
  return f(fd, st.st_size);
}

}  // namespace

bool motionCacheEntryPresent(const std::string& path) {
  return withCacheEntry(path, [](int, off_t) { return true; });
}

std::optional<std::string> readMotionCacheEntry(const std::string& path, size_t limit) {
  std::string data;
  bool ok = withCacheEntry(path, [&](int fd, off_t size) {
    if (static_cast<uint64_t>(size) > limit) return false;
    // The buffer is sized by the limit, not by the file. The extra byte reveals a file that grew
    // after fstat: with a limit of 10, reading 11 bytes means refusal.
    data.resize(limit + 1);
    size_t got = 0;
    while (got < data.size()) {
      ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    data.resize(got);
    return got <= limit;
  });
  if (!ok) return std::nullopt;
  return data;
}

std::optional<std::string> motionCacheEntryHash(const std::string& path) {
  std::string hex;
  bool ok = withCacheEntry(path, [&](int fd, off_t) {
    base::SHA256Stream h;
    // Read in pieces of 64 KiB, so memory use does not depend on the size of the entry.
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      // A read error makes the entry a miss, so the hash of only a part of it is never returned.
      if (n < 0) return false;
      if (n == 0) break;
      h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    hex = h.HexDigest();
    return true;
  });
  if (!ok) return std::nullopt;
  return hex;
}

// ---- platform paths

namespace {

// path with its "." and ".." segments resolved (a ".." at the top stays at
// the top), as a server or an HTTP client reads it; the result begins with
// "/".
std::string removeDotSegments(std::string_view path) {
  // Views into path, copied only when the result is put together: "/a/b/../c" keeps "a", "b",
  // drops "b" again, adds "c" and gives "/a/c".
  std::vector<std::string_view> kept;
  size_t start = path.empty() || path[0] != '/' ? 0 : 1;
  bool trailing = false;
  // The "<=" matters for a path that ends in "/": it yields one last empty segment, which restores
  // the slash, so "/a/" stays "/a/".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    // Some servers drop ";parameters" from a segment first ("..;").
    std::string_view name = seg.substr(0, seg.find(';'));
    // Only the last segment's value survives the loop. "/a/b/.." names a directory, so it becomes
    // "/a/" and not "/a".
    trailing = name == "." || name == "..";
    if (name == "..") {
      // Empty segments count as segments: in "/a//../b" the ".." removes just the empty one,
      // giving "/a/b".
      if (!kept.empty()) kept.pop_back();
    } else if (name != ".") {
      kept.push_back(seg);
    }
    start = end + 1;
  }
  std::string out = "/";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  if (trailing && out.back() != '/') out += '/';
  return out;
}

bool levelWithin(std::string_view level, std::string_view prefix) {
  // The unsigned type matters: as negative chars, bytes from 0x80 up would fall below 0x20 and
  // non-ASCII paths would be refused.
  for (unsigned char c : level) {
    if (c < 0x20 || c == 0x7f || c == '?' || c == '#' || c == '\\') return false;
  }
  std::string clean = removeDotSegments(level);
  // The strict size comparison refuses the bare prefix; something must follow it. Because prefix
  // ends in "/", the match stops at a segment boundary.
  return clean.size() > prefix.size() && clean.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool platformPathWithin(std::string_view path, std::string_view prefix) {
  // The text as sent must start with prefix as well, since levelWithin alone would accept
  // "/x/../media/a" for the prefix "/media/".
  if (path.substr(0, prefix.size()) != prefix) return false;
  std::string level(path);
  // With prefix "/media/", "/media/%252e%252e/x" passes twice, as sent and as "/media/%2e%2e/x",
  // and is refused as "/media/../x", which resolves to "/x". Each successful decoding of an escape
  // shortens the text, so the loop ends.
  for (bool first = true;; first = false) {
    if (!levelWithin(level, prefix)) return false;
    if (level.find('%') == std::string::npos) return true;
    try {
      level = base::url::PathUnescape(level);
    } catch (const std::exception&) {
      // What reaches the server must be well formed; a "%" that a first
      // decoding left behind is then plain text.
      return !first;
    }
  }
}

// ---- file sources

std::string motionFileSrc(const std::string& filmDir, const std::string& path) {
  try {
    return "file:" + fp::Rel(filmDir, path);
  } catch (const std::exception&) {
    return "file:" + path;
  }
}

std::string motionFilePath(const std::string& filmDir, const std::string& src) {
  constexpr std::string_view kPrefix = "file:";
  // Refusing a bare "file:" also guarantees that rest[0] below exists.
  if (src.compare(0, kPrefix.size(), kPrefix) != 0 || src.size() == kPrefix.size()) return "";
  std::string rest = src.substr(kPrefix.size());
  if (rest[0] != '/') rest = fp::Join(filmDir, rest);
  // With filmDir "/films/x", "file:../a.png" gives "/films/a.png".
  return fp::Clean(rest);
}

std::string motionFileHash(const std::string& path) { return base::SHA256File(path); }

void writeImageEditReport(const std::string& path, std::string_view data, bool overwrite) {
  // O_EXCL joins the existence test and the creation in one step, so two writers cannot both
  // create the file.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) throw base::PathError("open", path, errno);
  std::string text(data);
  // Added whatever data ends with, so callers pass text without its closing newline.
  text += '\n';
  try {
    base::WriteAll(fd, text, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) throw base::PathError("close", path, errno);
}

// ---- narration takes

namespace {

// The only member of a take that is looked at here; the caller gets the take's bytes unchanged.
struct takeSource {
  std::string src;
};
VUX_JSON_RECORD(takeSource, json::Field("src", &takeSource::src));

std::string trimSuffix(std::string s, std::string_view suffix) {
  if (s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0) {
    s.resize(s.size() - suffix.size());
  }
  return s;
}

}  // namespace

std::pair<std::string, std::string> motionNarrationPaths(const std::string& film) {
  // The order matters, since ".motion" is a suffix only once ".json" is gone: "a.motion.json"
  // becomes "a.motion", then "a".
  std::string base = trimSuffix(trimSuffix(film, ".json"), ".motion");
  return {base + ".narration.json", base + ".narration.wav"};
}

motionNarration motionNarrationFor(const std::string& film, const std::string& takePath, bool leaveOut) {
  if (leaveOut) return {};
  std::string take = takePath;
  if (take.empty()) {
    take = motionNarrationPaths(film).first;
    try {
      // Only the film's own sidecar may be absent. A takePath that names a missing file fails in
      // ReadFile below.
      if (!base::StatIfExists(take)) return {};
    } catch (const std::exception&) {
      // Unreadable: reading it below reports why.
    }
  }
  std::string bytes;
  try {
    bytes = base::ReadFile(take);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "narration");
  }
  takeSource ts;
  try {
    json::Unmarshal(bytes, ts);
  } catch (const std::exception&) {
    throw Wrapf(std::current_exception(), "narration {}", take);
  }
  // A relative src is resolved against the folder of the take, not that of the film; Abs makes the
  // WAV path absolute even for a relative take.
  std::string dir = fp::Dir(fp::Abs(take));
  std::string wav = motionFilePath(dir, ts.src);
  if (wav.empty()) throw Errorf("narration {} names no local WAV (src {})", take, base::Quote(ts.src));
  try {
    base::Stat(wav);
  } catch (const std::exception&) {
    throw Wrapf(std::current_exception(), "narration {}", take);
  }
  return {bytes, wav};
}

// ---- film files

std::string readMotionFilm(const std::string& path) {
  // Opened without blocking (a FIFO would wait for a writer) and judged by
  // what was opened: only a regular file is read, and never past the limit.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw base::PathError("open", path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw base::PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) throw Errorf("{} is not a regular file", path);
  auto tooLarge = [&] { return Errorf("{} is larger than a film can be ({} MB)", path, kMaxFilmBytes >> 20); };
  if (st.st_size > kMaxFilmBytes) throw tooLarge();
  // Room for the size found and one byte more, grown (never past the limit
  // and one byte) should the file grow while it is read.
  const size_t most = static_cast<size_t>(kMaxFilmBytes) + 1;
  // For an unchanged file of 100 bytes the buffer holds 101, so the read that finds the end needs
  // no growth.
  std::string data(std::min(static_cast<size_t>(st.st_size) + 1, most), '\0');
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      // A full buffer at this size holds one byte more than a film may have, which the check after
      // the loop turns into an error.
      if (data.size() == most) break;
      data.resize(std::min(data.size() * 2, most));
    }
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw base::PathError("read", path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > static_cast<size_t>(kMaxFilmBytes)) throw tooLarge();  // it grew while being read
  data.resize(got);
  std::string text(base::TrimSpace(data));
  // Valid also accepts arrays, numbers and strings; the test for "{" narrows that to an object.
  if (text.empty() || text[0] != '{' || !json::Valid(text)) throw Errorf("{} is not a MotionDoc JSON object", path);
  return text;
}

std::string motionFilmFileText(std::string_view doc) {
  std::string text = json::Indent(doc, "", "  ") + "\n";
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty() || trimmed[0] != '{') throw Error("not a MotionDoc JSON object");
  // Measured after indenting, so a compact document under the limit can still be refused once its
  // white space is added.
  if (static_cast<int64_t>(text.size()) > kMaxFilmBytes) {
    throw Errorf("it is larger than a film can be ({} MB)", kMaxFilmBytes >> 20);
  }
  return text;
}

namespace {

[[noreturn]] void filmExists(const std::string& path) {
  throw Errorf("{} exists (pass --overwrite to replace it)", path);
}

}  // namespace

void writeMotionFilm(const std::string& path, std::string_view doc, bool overwrite) {
  // Nothing is written that readMotionFilm would refuse to read back.
  std::string text;
  try {
    text = motionFilmFileText(doc);
  } catch (const json::SyntaxError&) {
    // Syntax errors pass on with their type and text unchanged; only the other refusals get the
    // path in front.
    throw;
  } catch (const std::exception&) {
    throw Wrapf(std::current_exception(), "{}", path);
  }
  // Placed in the film's own folder because rename and link work only within one file system.
  base::TempFile tmp(fp::Dir(path), ".motion-*.json");
  tmp.Write(text);
  tmp.Close();
  if (overwrite) {
    base::Rename(tmp.path(), path);
    tmp.Release();
    return;
  }
  int rc;
  do {
    // Unlike rename, link fails with EEXIST when path is taken, so no separate existence check is
    // needed.
    rc = ::link(tmp.path().c_str(), path.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return;
  if (errno == EEXIST) filmExists(path);
  // A file system without hard links: create the film exclusively instead.
  try {
    // The last newline is cut off because the callee adds one, which keeps the bytes equal to
    // those of a linked film. Any link failure other than EEXIST leads here.
    writeImageEditReport(path, std::string_view(text).substr(0, text.size() - 1), false);
  } catch (const base::PathError& e) {
    // Another process may have created the film since the link attempt.
    if (e.err() == EEXIST) filmExists(path);
    throw;
  }
}

}  // namespace vux::motionrt
