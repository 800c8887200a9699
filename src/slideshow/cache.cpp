// The slideshow's media cache: a stored file is served from disk with
// ranges; a missing one is fetched once, streamed to the browser and written
// to a download file that takes its final name only when complete.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/files.h"
#include "base/osenv.h"
#include "base/unicode.h"
#include "net/net.h"
#include "output/output.h"
#include "slideshow/cache.h"
#include "slideshow/internal.h"

namespace vux::slideshow {

namespace {

// Serves slideshow media from a directory of files named by a hash of the URL path. ServeHTTP
// picks the way: a non-empty stored file goes through serveFile, anything else through streamMiss,
// which relays the platform's reply. When the request wants the whole object and beginFill grants
// a slot, streamMiss also writes the bytes to a ".dl-" file and renames it into place after
// checking it. Each finished fill runs evictIfNeeded, while sweepStaleTemps runs once when
// newSlideshowCache builds the object. The set of running fills, guarded by mu_, is the state that
// concurrent requests share in memory.
constexpr const char* kCacheControl = "public, max-age=86400";
constexpr size_t kCopyBuffer = 131072;
constexpr auto kStaleTemp = std::chrono::hours(24);

// Trailing slashes are dropped first, so "/a/b/" gives "b"; the size check keeps a lone "/" from
// being stripped, and it then yields "".
std::string lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The prefix sets unfinished downloads apart from stored entries, whose names are hex digits and
// so cannot begin with a dot. Eviction skips these names and the sweep looks at nothing else.
bool isDownloadName(std::string_view name) { return name.substr(0, 4) == ".dl-"; }

// Seconds and nanoseconds are joined before the cast, so the fraction survives as far as SysTime
// can hold it, and eviction can order files stored within the same second.
httpd::SysTime modTimeOf(const struct stat& st) {
  return httpd::SysTime(std::chrono::duration_cast<httpd::SysTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The headers a platform reply passes on to the browser.
void copyHeaders(httpd::Headers& dst, const net::Headers& src) {
  // Only the names listed here pass; other platform headers are dropped. A header that is missing
  // or empty is not set at all.
  for (const char* name : {"Content-Type", "Content-Length", "Content-Range", "Accept-Ranges", "Last-Modified", "ETag"}) {
    std::string v = src.Get(name);
    if (!v.empty()) dst.Set(name, v);
  }
}

// Restarts a cancel timer each time Touch is called; cancels ctx when idle.
class idleWatch {
 public:
  idleWatch(Context ctx, std::chrono::milliseconds idle) : ctx_(std::move(ctx)), idle_(idle) {
    last_ = std::chrono::steady_clock::now();
    // The thread starts in the body, after last_ is set and the members it uses are built, because
    // run reads them at once.
    thread_ = std::thread([this] { run(); });
  }
  ~idleWatch() {
    {
      std::lock_guard<std::mutex> l(mu_);
      // Set under the mutex so that run cannot test stop_, miss the notification and then sleep
      // until the deadline. The join below also needs the thread to wake promptly.
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Only moves the time stamp and wakes nobody: run wakes at the old deadline, works out the new
  // one and sleeps again. With a limit of 60 s and a touch at 50 s, it wakes at 60 s and then
  // waits until 110 s.
  void Touch() {
    std::lock_guard<std::mutex> l(mu_);
    last_ = std::chrono::steady_clock::now();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> l(mu_);
    while (!stop_) {
      auto due = last_ + idle_;
      // The deadline is computed afresh on each pass, so early or spurious wakeups do no harm.
      // After cancelling, the thread ends, and the destructor still joins it.
      if (std::chrono::steady_clock::now() >= due) {
        ctx_.Cancel();
        return;
      }
      cv_.wait_until(l, due);
    }
  }
  Context ctx_;
  std::chrono::milliseconds idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point last_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

// The dot is looked for only after the last slash: "/a/Photo.JPG" gives ".jpg", while "/a.b/c"
// gives "".
std::string lowerExt(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(base.substr(dot));
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // non-ASCII bytes would be where char is signed.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

void relayBody(net::Stream& body, httpd::ResponseWriter& w) {
  std::vector<char> buf(kCopyBuffer);
  try {
    for (;;) {
      size_t n = body.Read(buf.data(), buf.size());
      // Ends at the end of the body (a read of 0) or as soon as the browser no longer takes data.
      // Each chunk is flushed so that playback can start before the whole file has come.
      if (n == 0 || !w.Write(std::string_view(buf.data(), n)) || !w.Flush()) break;
    }
  } catch (const std::exception&) {
    // The platform's side broke off: the browser sees a short reply.
  }
  // Reached on each way out of the loop, the caught exception included, so callers need not close
  // the body after this.
  body.Close();
}

// Decides whether a request may start a fill, since only a reply with the whole object can be
// stored. "bytes=0-" and " Bytes = 0- " count as whole; "bytes=0-99", "bytes=5-" and a value
// without "=" do not.
bool isFullObjectRange(std::string_view rangeHeader) {
  std::string_view r = base::TrimSpace(rangeHeader);
  if (r.empty()) return true;
  size_t eq = r.find('=');
  if (eq == std::string_view::npos) return false;
  if (!httpd::EqualFold(base::TrimSpace(r.substr(0, eq)), "bytes")) return false;
  return base::TrimSpace(r.substr(eq + 1)) == "0-";
}

std::string contentTypeForPath(std::string_view urlPath) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".png", "image/png"},       {".gif", "image/gif"},
      {".webp", "image/webp"}, {".mp4", "video/mp4"},  {".m4v", "video/mp4"},       {".mov", "video/quicktime"},
      {".webm", "video/webm"}, {".mp3", "audio/mpeg"}, {".m4a", "audio/mp4"},       {".ogg", "audio/ogg"},
      {".wav", "audio/wav"},
  };
  std::string ext = lowerExt(urlPath);
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  // An empty result makes the callers leave Content-Type alone, so on a miss the type sent by the
  // platform stands.
  return "";
}

std::string defaultSlideshowCacheDir() {
  std::string home;
  // A home directory that cannot be found is no error here: home stays empty and the temporary
  // directory is used instead.
  try {
    home = base::UserHomeDir();
  } catch (const std::exception&) {
  }
  if (!home.empty()) return home + "/.vux/slideshow-cache";
  return base::TempDirPath() + "/vux-slideshow-cache";
}

slideshowCache::slideshowCache(std::string d, int64_t limit, std::shared_ptr<client::Client> c)
    : dir(std::move(d)), maxSize(limit), api(std::move(c)) {}

std::unique_ptr<slideshowCache> newSlideshowCache(const std::string& dir, int64_t maxSize,
                                                  std::shared_ptr<client::Client> api) {
  try {
    // Parents as a user's own directories; the cache itself private.
    std::string parent = dir;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    // For "/a/b/" the parent made here is "/a". A directory right below "/" or a bare relative
    // name has no parent to make, hence the test for a slash beyond position 0.
    size_t slash = parent.rfind('/');
    if (slash != std::string::npos && slash > 0) base::MkdirAll(parent.substr(0, slash), 0755);
    // An existing directory is accepted at this point; the checks that follow decide whether it
    // may be used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      throw Errorf("mkdir {}: {}", dir, base::ErrnoText(errno));
    }
    // In a shared place such as /tmp another user could have made the
    // directory first: use it only when it is a real directory of ours.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) throw Errorf("lstat {}: {}", dir, base::ErrnoText(errno));
    if (!S_ISDIR(st.st_mode)) throw Errorf("{} is not a directory", dir);
    if (st.st_uid != ::geteuid()) throw Errorf("{} belongs to another user", dir);
  } catch (const Error& e) {
    throw Wrapf(std::current_exception(), "create cache dir");
  }
  auto c = std::make_unique<slideshowCache>(dir, maxSize, std::move(api));
  // Done before the object is handed out, so leftovers of earlier runs are cleared before this
  // cache starts a fill of its own.
  c->sweepStaleTemps();
  return c;
}

// Hashing gives a name of fixed length without slashes, so a URL path holding "/" or ".." still
// maps to one file directly in dir.
std::string slideshowCache::entryPath(std::string_view urlPath) const { return dir + "/" + base::SHA256Hex(urlPath); }

// The test and the insert share one lock, so two requests for the same path cannot both win. With
// four fills running, a fifth path gets false as well. Every true must be matched by one endFill,
// or the slot stays taken.
bool slideshowCache::beginFill(const std::string& urlPath) {
  std::lock_guard<std::mutex> l(mu_);
  if (fills_.count(urlPath) || fills_.size() >= kMaxFills) return false;
  fills_.insert(urlPath);
  return true;
}

void slideshowCache::endFill(const std::string& urlPath) {
  std::lock_guard<std::mutex> l(mu_);
  fills_.erase(urlPath);
}

void slideshowCache::ServeHTTP(httpd::Request& req, httpd::ResponseWriter& w) {
  std::string path = entryPath(req.Path());
  struct stat st {};
  // An empty file counts as a miss, in line with streamMiss, which does not store a body of zero
  // bytes.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    serveFile(req, w, path);
    return;
  }
  streamMiss(req, w);
}

void slideshowCache::serveFile(httpd::Request& req, httpd::ResponseWriter& w, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // Size and time are taken from the open descriptor, not from the earlier stat, so they belong to
  // the very file that is read even if the name is replaced or evicted meanwhile.
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    w.Error(500, "cache open error");
    return;
  }
  std::string type = contentTypeForPath(req.Path());
  if (!type.empty()) w.Header().Set("Content-Type", type);
  w.Header().Set("Cache-Control", kCacheControl);
  try {
    // The callback reads with pread at the offset asked for, which suits ranges and keeps no file
    // position. It holds the bare descriptor, so the file is closed only after ServeContent has
    // returned or thrown.
    w.ServeContent(req, lastElement(req.Path()), modTimeOf(st), static_cast<uint64_t>(st.st_size),
                   [fd](uint64_t off, char* buf, size_t n) -> size_t {
                     ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(off));
                     if (got < 0) throw Errorf("read: {}", base::ErrnoText(errno));
                     return static_cast<size_t>(got);
                   });
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

// Handles a miss in two modes. With fill set, the whole object is requested and goes to both
// browser and disk; otherwise, for a partial range or when beginFill refused, the reply is only
// passed through. A second browser asking for a path that is being filled therefore gets its own
// stream from the platform.
void slideshowCache::streamMiss(httpd::Request& req, httpd::ResponseWriter& w) {
  const std::string urlPath = req.Path();
  std::string rangeHeader = req.Header("Range");
  bool fill = isFullObjectRange(rangeHeader) && beginFill(urlPath);
  // Gives the slot back on every return and exception. It is declared before the context, the
  // watch and the body, so it is destroyed after them, and the slot is freed only once the file
  // has been renamed or removed.
  struct fillEnd {
    slideshowCache* c;
    const std::string& p;
    bool on;
    ~fillEnd() {
      if (on) c->endFill(p);
    }
  } ender{this, urlPath, fill};

  // A fill runs on a context of its own: the download goes on when the
  // browser leaves, and ends when complete, failed or idle too long.
  Context ctx = fill ? Context::Background().WithCancel() : req.Ctx();
  std::unique_ptr<idleWatch> watch;
  // Started before the request is sent, so the wait for the platform's first answer also counts as
  // idle time.
  if (fill) watch = std::make_unique<idleWatch>(ctx, idleTimeout);

  std::unique_ptr<net::Stream> body;
  try {
    net::Headers h;
    // A fill leaves out even "bytes=0-", so the platform is asked for the plain object. Without a
    // fill, the browser's range is forwarded unchanged.
    if (!fill && !base::TrimSpace(rangeHeader).empty()) h.Set("Range", rangeHeader);
    body = api->StreamGet(ctx, req.RawPath(), h);
  } catch (const std::exception& e) {
    if (req.ClientGone()) return;
    output::Progressf("Slideshow cache miss for {}: {}", urlPath, e.what());
    w.Error(502, "failed to fetch media");
    return;
  }
  if (watch) watch->Touch();
  const net::Response& resp = body->response();
  copyHeaders(w.Header(), resp.headers);
  // The platform's error status and body are relayed as they are, and nothing is written to disk.
  if (resp.status < 200 || resp.status > 299) {
    output::Progressf("Slideshow backend returned {} for {}", resp.status, urlPath);
    w.WriteHeader(resp.status);
    relayBody(*body, w);
    return;
  }
  std::string type = contentTypeForPath(urlPath);
  // Set after copyHeaders so that a type known from the extension replaces the platform's.
  if (!type.empty()) w.Header().Set("Content-Type", type);
  w.Header().Set("Cache-Control", kCacheControl);
  if (fill) w.Header().Set("Accept-Ranges", "bytes");
  w.WriteHeader(resp.status);

  if (!fill) {
    relayBody(*body, w);
    return;
  }

  // The download file; without one the body only goes to the browser.
  std::string tmpPath = dir + "/" + base::RandomName(".dl-*");
  // O_EXCL makes the open fail if the name already exists, so two downloads cannot write into one
  // file. A failed open only turns off storing.
  int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool toClient = true;
  uint64_t written = 0;
  bool completed = false;
  bool diskOK = fd >= 0;
  std::vector<char> buf(kCopyBuffer);
  try {
    for (;;) {
      size_t n = body->Read(buf.data(), buf.size());
      if (n == 0) {
        // Only a read of 0 marks the body as complete; an exception, such as one from a cancelled
        // context, leaves the file to be discarded.
        completed = true;
        break;
      }
      watch->Touch();
      std::string_view chunk(buf.data(), n);
      if (diskOK) {
        try {
          base::WriteAll(fd, chunk, tmpPath);
          written += n;
        } catch (const std::exception&) {
          // A full or failing disk ends the download at once, freeing its
          // space; the browser still gets every byte.
          diskOK = false;
          ::close(fd);
          ::unlink(tmpPath.c_str());
          // Marks the descriptor as already closed, so the code after the loop returns early
          // instead of closing it twice or renaming a removed file.
          fd = -1;
        }
      }
      // Once false, toClient stays false and the browser is not tried again, while the loop goes
      // on reading for the disk.
      if (toClient && (req.ClientGone() || !w.Write(chunk) || !w.Flush())) toClient = false;
      if (!toClient && !diskOK) break;  // nothing to store, nobody to serve
    }
  } catch (const std::exception&) {
    completed = false;
  }
  body->Close();
  // Stops and joins the watch thread before the file is finished, as there is no more data to wait
  // for.
  watch.reset();
  if (fd < 0) return;
  // The result of close matters because some file systems report a failed write only here.
  bool closed = ::close(fd) == 0;
  std::string lenText = resp.headers.Get("Content-Length");
  // Without a Content-Length there is nothing to compare, and a clean end of the body is enough.
  // With "1000" and 900 bytes written the file is thrown away; a value that is not a number also
  // rejects it.
  bool lengthOK = true;
  if (!lenText.empty()) {
    try {
      lengthOK = std::stoull(lenText) == written;
    } catch (const std::exception&) {
      lengthOK = false;
    }
  }
  // The rename stays within one directory, so it is atomic and ServeHTTP sees either no entry or a
  // full one. If any condition or the rename fails, control falls through to the unlink.
  if (completed && diskOK && closed && written > 0 && lengthOK &&
      ::rename(tmpPath.c_str(), entryPath(urlPath).c_str()) == 0) {
    evictIfNeeded();
    return;
  }
  ::unlink(tmpPath.c_str());
}

void slideshowCache::evictIfNeeded() {
  // Zero or less means no limit, so the directory is not even read.
  if (maxSize <= 0) return;
  struct entry {
    std::string path;
    int64_t size;
    httpd::SysTime modTime;
  };
  std::vector<entry> entries;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  int64_t total = 0;
  while (dirent* de = ::readdir(d)) {
    std::string name = de->d_name;
    // Running downloads are neither counted nor removed, so the total may pass maxSize while they
    // are being written.
    if (name == "." || name == ".." || isDownloadName(name)) continue;
    std::string p = dir + "/" + name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    entries.push_back({p, static_cast<int64_t>(st.st_size), modTimeOf(st)});
    total += st.st_size;
  }
  ::closedir(d);
  if (total <= maxSize) return;
  // Age is the modification time, which serving a file does not renew, so the order is by time
  // stored and not by last use.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const entry& a, const entry& b) { return a.modTime < b.modTime; });
  for (const auto& e : entries) {
    if (total <= maxSize) break;
    // Only a successful unlink lowers the total. With maxSize 100 and sizes 40, 50, 30 from oldest
    // to newest, the total of 120 drops to 80 after the first removal and the loop stops. A single
    // file larger than maxSize is removed too, even if just stored.
    if (::unlink(e.path.c_str()) == 0) total -= e.size;
  }
}

void slideshowCache::sweepStaleTemps() {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  auto cutoff = std::chrono::system_clock::now() - kStaleTemp;
  while (dirent* de = ::readdir(d)) {
    std::string name = de->d_name;
    if (!isDownloadName(name)) continue;
    std::string p = dir + "/" + name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // A file's time moves on with each write, so a download still receiving data stays newer than
    // the cutoff, also when another process is writing it.
    if (modTimeOf(st) <= cutoff) ::unlink(p.c_str());
  }
  ::closedir(d);
}

}  // namespace vux::slideshow
