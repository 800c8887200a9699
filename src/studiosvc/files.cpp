// Local files: the video listing of the allowed folders, confined video and
// image streaming, and clip downloads from a private snapshot.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/gotime.h"
#include "base/text.h"
#include "base/unicode.h"
#include "studiosvc/internal.h"

namespace vux::studiosvc {

namespace {

// Lists videos under the allowed folders, streams single videos and images, and sends rendered
// clips as downloads. The listing walks the folders anew on each request and pages the result in
// memory. Streaming goes through confinedQueryPath first, and what follows works on the resolved
// path it returns, not on the query text. Image preview also checks the content against the
// extension. A download reads the clip's state under the project's lock, then copies the file into
// a temporary folder and serves the copy.
struct videoEntry {
  std::string path;
  std::string name;
  int64_t sizeBytes = 0;
  std::string modifiedAt;
};
VUX_JSON_RECORD(videoEntry, json::Field("path", &videoEntry::path), json::Field("name", &videoEntry::name),
                json::Field("sizeBytes", &videoEntry::sizeBytes), json::Field("modifiedAt", &videoEntry::modifiedAt));

// A decimal integer in [lo, hi], else nullopt.
std::optional<int64_t> decimalIn(const std::string& v, int64_t lo, int64_t hi) {
  std::string_view t = v;
  bool neg = !t.empty() && t[0] == '-';
  if (neg || (!t.empty() && t[0] == '+')) t.remove_prefix(1);
  // Eighteen digits at most keeps the value below 10^18, which fits int64_t, so stoll cannot
  // throw. A lone sign leaves t empty and is refused too.
  if (t.empty() || t.size() > 18 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int64_t n = std::stoll(std::string(t));
  if (neg) n = -n;
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

// Goes one folder deep: the caller passes descend true for a root, and the recursive call passes
// false. Lstat does not follow links, so a link to a folder is not entered. A folder that cannot
// be opened adds nothing and raises no error.
void listVideos(const std::string& dir, bool descend, std::vector<videoEntry>& out, std::set<std::string>& seen) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
  closedir(d);
  // readdir gives names in no fixed order. Sorting them, with the stable sort in handleVideos,
  // keeps files of equal time in the same order from one page request to the next.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name.empty() || name[0] == '.') continue;
    std::string path = base::filepath::Join(dir, name);
    std::optional<base::FileInfo> fi;
    try {
      fi = base::Lstat(path);
    } catch (const std::exception&) {
      // A file may vanish between readdir and Lstat; it is skipped and the rest of the listing
      // goes on.
      continue;
    }
    if (fi->is_dir()) {
      if (descend) listVideos(path, false, out, seen);
      continue;
    }
    if (!isVideoExt(name)) continue;
    // Only regular files (directly or through a link) can be played or
    // made into a project; a pipe or a device is no video.
    if (fi->is_symlink() ? !base::IsRegular(path) : !fi->is_regular()) continue;
    // Roots may overlap: with /v and /v/a both allowed, /v/a/x.mp4 is met twice and listed once.
    // The key is the joined path text, so one file reached under two names gives two entries.
    if (!seen.insert(path).second) continue;
    out.push_back(videoEntry{path, name, fi->size, base::FormatRFC3339(base::Time::FromSystem(fi->mtime))});
  }
}

void handleVideos(State& s, httpd::Request& r, httpd::ResponseWriter& w) {
  // A value out of range falls back to the default and is not clamped: limit=5000 gives 200, not
  // 1000, and offset=-5 gives 0.
  int64_t limit = decimalIn(r.Query("limit"), 1, 1000).value_or(200);
  int64_t offset = decimalIn(r.Query("offset"), 0, INT64_MAX / 2).value_or(0);
  std::vector<videoEntry> all;
  std::set<std::string> seen;
  for (const std::string& root : s.roots) listVideos(root, true, all, seen);
  std::stable_sort(all.begin(), all.end(),
                   [](const videoEntry& a, const videoEntry& b) { return a.modifiedAt > b.modifiedAt; });
  int64_t total = static_cast<int64_t>(all.size());
  // With 250 videos, offset 100 and limit 200 give the entries 100 to 249. Offset 300 gives from =
  // to = 250, an empty page. The upper bound on offset keeps offset + limit within int64_t.
  int64_t from = std::min(offset, total), to = std::min(total, offset + limit);
  json::Writer jw;
  jw.BeginObject();
  jw.Key("roots");
  // No allowed folders is sent as null, not as an empty array, so a client must accept both forms.
  if (s.roots.empty()) {
    jw.Null();
  } else {
    jw.BeginArray();
    for (const std::string& root : s.roots) jw.String(root);
    jw.EndArray();
  }
  jw.Key("videos");
  jw.BeginArray();
  for (int64_t i = from; i < to; ++i) json::Encode(jw, all[static_cast<size_t>(i)]);
  jw.EndArray();
  jw.Key("total");
  jw.Int(total);
  jw.EndObject();
  writeJSONText(w, 200, jw.Take());
}

// The "path" query value resolved inside the allowed folders, the projects
// folder or the sources folder; nullopt after writing the refusal.
std::optional<std::string> confinedQueryPath(State& s, httpd::Request& r, httpd::ResponseWriter& w,
                                             const std::string& outside) {
  std::string path = r.Query("path");
  if (path.empty()) {
    writeJSONError(w, 400, "path is required");
    return std::nullopt;
  }
  // The projects and sources folders are accepted besides the roots, so the studio's own files can
  // be previewed without being listed by handleVideos.
  std::optional<std::string> real = underRoots(path, s.roots, {s.jobs->baseDir(), s.sourcesDir});
  if (!real) writeJSONError(w, 403, outside);
  return real;
}

void handleSourceMedia(State& s, httpd::Request& r, httpd::ResponseWriter& w) {
  std::optional<std::string> real =
      confinedQueryPath(s, r, w, "path is outside the allowed folders (add it with `vux studio --dir <folder>`)");
  if (!real) return;
  if (!isVideoExt(*real)) {
    writeJSONError(w, 403, "only video files can be previewed");
    return;
  }
  if (!base::IsRegular(*real)) {
    writeJSONError(w, 404, "file not found");
    return;
  }
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.ServeFile(r, *real);
}

// The empty string means the type is not previewable. The texts must match what DetectContentType
// returns, as handleImagePreview compares the two for equality.
std::string imageType(const std::string& name) {
  std::string ext = lowerExt(name);
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  return "";
}

// Opens the file once and does the type check, the sniffing and the sending on that one
// descriptor, so replacing the file at that path meanwhile cannot swap in content that was not
// checked.
void handleImagePreview(State& s, httpd::Request& r, httpd::ResponseWriter& w) {
  std::optional<std::string> real = confinedQueryPath(s, r, w, "path is outside the allowed folders");
  if (!real) return;
  std::string type = imageType(*real);
  if (type.empty()) {
    writeJSONError(w, 403, "only PNG, JPEG, GIF and WebP images can be previewed");
    return;
  }
  // Opening a pipe for reading would otherwise block until a writer appears. With O_NONBLOCK the
  // open returns and the S_ISREG test below turns the pipe away.
  int fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    writeJSONError(w, 404, "image not found");
    return;
  }
  // Closes the descriptor on each return path below. The read callback given to ServeContent
  // borrows fd, so it must not be called after this handler returns.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    writeJSONError(w, 404, "image not found");
    return;
  }
  char head[512];
  size_t got = 0;
  // read may return fewer bytes than asked, so it is repeated until 512 bytes are in or the file
  // ends. A 70 byte image stops with got = 70, and just those bytes are sniffed.
  while (got < sizeof head) {
    ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      writeJSONError(w, 415, "file is not a supported image");
      return;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // The content has to agree with the extension: a PNG renamed to photo.jpg gives image/png
  // against image/jpeg and is refused with 415.
  if (httpd::DetectContentType(std::string_view(head, got)) != type) {
    writeJSONError(w, 415, "file is not a supported image");
    return;
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    writeJSONError(w, 500, "could not read image");
    return;
  }
  w.Header().Set("Content-Type", type);
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Cache-Control", "private, no-store");
  httpd::SysTime mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // pread takes its own offset, so range requests do not depend on the descriptor's file position.
  // A return of 0 means the end of the file, and a read error is thrown because the callback has
  // no other way to report it.
  w.ServeContent(r, base::filepath::Base(*real), mtime, static_cast<uint64_t>(st.st_size),
                 [fd](uint64_t off, char* buf, size_t n) {
                   for (;;) {
                     ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(off));
                     if (got >= 0) return static_cast<size_t>(got);
                     if (errno != EINTR) throw Errorf("read: {}", std::strerror(errno));
                   }
                 });
}

}  // namespace

// Copies a rendered clip into a folder the caller prepared, so that a
// re-render of the same clip cannot change the bytes being sent.
void snapshotExport(const std::string& source, const std::string& destination) {
  base::CopyFile(source, destination, 0666, false);
}

namespace {

void handleDownloadClip(State& s, httpd::Request& r, httpd::ResponseWriter& w) {
  int idx = 0;
  std::shared_ptr<Job> j = clipFromPath(s, r, w, idx);
  if (!j) return;
  std::string dir;
  {
    // The lock covers just the state check and the copy of Dir. The file copy below runs without
    // it, so a large clip does not hold up other users of the job.
    std::lock_guard<std::mutex> lk(j->mu);
    if (idx >= static_cast<int>(j->Clips.size()) || j->Clips[static_cast<size_t>(idx)].State != "ready") {
      writeJSONError(w, 409, "Clip is not ready to export");
      return;
    }
    dir = j->Dir;
  }
  // Declared outside the try block because the folder has to last until ServeFile has sent the
  // snapshot.
  std::optional<base::TempDir> tmp;
  try {
    tmp.emplace("", "vux-clip-export-*");
  } catch (const std::exception&) {
    writeJSONError(w, 500, "Could not prepare export");
    return;
  }
  std::string name = clipFileName(idx, ".mp4");
  std::string snap = tmp->Join(name);
  try {
    snapshotExport(base::filepath::Join(dir, name), snap);
  } catch (const std::exception&) {
    // A clip can be marked ready while its file is gone from the project folder, so a failed copy
    // is answered as 404.
    writeJSONError(w, 404, "Rendered clip is not available");
    return;
  }
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  w.Header().Set("Content-Type", "video/mp4");
  w.Header().Set("Cache-Control", "no-store");
  w.ServeFile(r, snap);
}

}  // namespace

// The guard's isStreamingGet names /media and /image-preview by path, so renaming them here alone
// would stop query tokens from working there. The download is a POST and therefore needs its token
// in the Authorization header.
void registerFileRoutes(State& s, httpd::Router& rt) {
  auto h = [&s](void (*f)(State&, httpd::Request&, httpd::ResponseWriter&)) { return route(s, f); };
  rt.Get("/videos", h(handleVideos));
  rt.Get("/media", h(handleSourceMedia));
  rt.Get("/image-preview", h(handleImagePreview));
  rt.Post("/jobs/{id}/clips/{n}/download", h(handleDownloadClip));
}

}  // namespace vux::studiosvc
