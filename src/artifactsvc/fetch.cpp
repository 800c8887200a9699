// The media fetcher: every source a job needs is fetched by URL under the
// host policy, without redirects, capped by kind and charged to the job's
// byte budget, checked by its first bytes and written to a new file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>

#include "artifactsvc/service.h"
#include "base/files.h"
#include "base/osenv.h"
#include "base/text.h"
#include "base/unicode.h"

namespace vux::artifactsvc {

namespace {

constexpr int64_t kMiB = 1 << 20;

bool truthy(std::string_view v) {
  std::string t = base::ToLower(base::TrimSpace(v));
  return t == "1" || t == "yes" || t == "true";
}

}  // namespace

std::string kindString(mediaKind k) {
  switch (k) {
    case mediaKind::mediaImage: return "image";
    case mediaKind::mediaVideo: return "video";
    case mediaKind::mediaAudio: return "audio";
    case mediaKind::mediaImageOrVideo: return "image or video";
    case mediaKind::mediaFont: return "font";
  }
  return "unknown";
}

std::string kindArticle(mediaKind k) {
  switch (k) {
    case mediaKind::mediaImage: return "an image";
    case mediaKind::mediaVideo: return "a video";
    case mediaKind::mediaAudio: return "an audio";
    case mediaKind::mediaImageOrVideo: return "an image or video";
    case mediaKind::mediaFont: return "a font";
  }
  return "a";
}

// An entry with a leading dot covers subdomains only and a bare one covers just that name, which
// is why some hosts are listed in both forms.
const std::vector<std::string>& builtinMediaHosts() {
  static const std::vector<std::string> hosts = {
      "." + std::string(kR2Domain), "vux.app", ".vux.app", "storage.googleapis.com", ".storage.googleapis.com"};
  return hosts;
}

// Turns a comma-separated setting into patterns: " *.Example.com, ,b.org" gives ".example.com" and
// "b.org". A lone "*" is kept and lets any host through. Blank pieces are dropped, and if nothing
// is left the built-in list applies; otherwise the setting replaces that list and does not add to
// it.
mediaHostPolicy parseMediaHosts(std::string_view text) {
  mediaHostPolicy p;
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    size_t comma = text.find(',', start);
    pieces.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  for (std::string_view piece : pieces) {
    std::string t = base::ToLower(base::TrimSpace(piece));
    if (t != "*" && !t.empty() && t.front() == '*') t.erase(0, 1);
    if (t.empty() || t == ".") continue;
    p.patterns.push_back(t);
  }
  if (p.patterns.empty()) p.patterns = builtinMediaHosts();
  return p;
}

// Compares without regard to case and ignores one trailing dot, since "example.com." names the
// same host. The pattern ".example.com" matches "cdn.example.com" but neither "example.com", which
// is shorter than the pattern, nor "myexample.com", because the dot is part of the comparison.
bool mediaHostPolicy::allows(std::string_view hostIn) const {
  std::string host(hostIn);
  if (!host.empty() && host.back() == '.') host.pop_back();
  host = base::ToLower(host);
  for (const std::string& pat : patterns) {
    if (pat == "*") return true;
    if (!pat.empty() && pat.front() == '.') {
      if (host.size() > pat.size() && host.compare(host.size() - pat.size(), pat.size(), pat) == 0) return true;
    } else if (host == pat) {
      return true;
    }
  }
  return false;
}

std::string writtenHost(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") return "";
  std::string_view auth = url.substr(colon + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  if (!auth.empty() && auth.front() == '[') {
    size_t close = auth.find(']');
    return close == std::string_view::npos ? "" : std::string(auth.substr(1, close - 1));
  }
  return std::string(auth.substr(0, auth.find(':')));
}

// Refuses by throwing mediaError, whose text userSafeDownloadError passes on to the user. On
// success it returns both the parsed URL and the host as written, because fetchMediaWith resolves
// the one and names the connection by the other.
mediaHostPolicy::checked mediaHostPolicy::check(const std::string& raw) const {
  // A NUL would end the URL early for the parser and the HTTP client alike.
  if (raw.find('\0') != std::string::npos) throw mediaError("source must be an absolute http(s) URL");
  net::URL u;
  try {
    u = net::ParseURL(raw);
  } catch (const std::exception&) {
    throw mediaError("source must be an absolute http(s) URL");
  }
  // The parser rewrites numeric hosts ("2130706433", "0x7f.1", "127.1") to
  // dotted form and decodes escapes; the list is matched against the host
  // as written, and that host is the one resolved and connected to.
  const std::string host = writtenHost(raw);
  if (u.host.empty() || host.empty()) throw mediaError("source must be an absolute http(s) URL");
  if (!u.userinfo.empty()) {
    throw mediaError("source URL must not carry credentials");
  }
  if (u.scheme == "http") {
    if (!allowHTTP) throw mediaError("source must be an https URL");
  } else if (u.scheme != "https") {
    throw mediaError("source must be an http(s) URL");
  }
  if (!allows(host)) throw mediaError(fmt::format("source host {} is not an allowed media origin", base::Quote(host)));
  return {u, host};
}

// Reads a count of MiB and returns bytes: "448" gives 469762048. The whole trimmed value has to be
// a positive integer, so "512MB", "0" or an unset variable falls back to the default. The bound of
// 2^43 keeps the product with 2^20 inside int64_t.
int64_t envMiB(const char* name, int64_t defMiB) {
  std::string v(base::TrimSpace(base::Getenv(name)));
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (!v.empty() && ec == std::errc() && p == v.data() + v.size() && n > 0 && n < (int64_t(1) << 43)) return n * kMiB;
  return defMiB * kMiB;
}

mediaPolicy mediaPolicyFromEnv() {
  mediaPolicy p;
  p.hosts = parseMediaHosts(base::Getenv("ARTIFACT_MEDIA_HOSTS"));
  p.hosts.allowHTTP = truthy(base::Getenv("ARTIFACT_MEDIA_ALLOW_HTTP"));
  p.hosts.allowLoopback = truthy(base::Getenv("ARTIFACT_MEDIA_ALLOW_LOOPBACK"));
  int64_t video = envMiB("ARTIFACT_MEDIA_MAX_VIDEO_MB", 448);
  // Each kind needs an entry, because the downloader looks its cap up with at(), which throws for
  // a missing key. Sources that may be either image or video get the video cap, even when they
  // turn out to be images.
  p.caps = {{mediaKind::mediaImage, 30 * kMiB},
            {mediaKind::mediaVideo, video},
            {mediaKind::mediaAudio, 60 * kMiB},
            {mediaKind::mediaImageOrVideo, video},
            {mediaKind::mediaFont, 16 * kMiB}};
  p.jobBudget = envMiB("ARTIFACT_MEDIA_JOB_BUDGET_MB", 512);
  return p;
}

// The environment is read on first use only; later changes to it have no effect in this process.
const mediaPolicy& currentMediaPolicy() {
  static const mediaPolicy p = mediaPolicyFromEnv();
  return p;
}

// All or nothing: a refused request leaves the balance as it was. Test and subtraction share one
// lock, so two downloads cannot both take the last bytes.
bool byteBudget::take(int64_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  if (remaining_ < n) return false;
  remaining_ -= n;
  return true;
}

void byteBudget::give(int64_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  remaining_ += n;
}

// Only a snapshot when other downloads are running. It serves for an early refusal; take makes the
// binding decision.
int64_t byteBudget::left() const {
  std::lock_guard<std::mutex> lk(mu_);
  return remaining_;
}

mediaError byteBudget::exceeded() const {
  return mediaError(fmt::format("the job's source media exceeds its {} budget", humanBytes(total_)));
}

std::shared_ptr<byteBudget> renderJobByteBudget() {
  return std::make_shared<byteBudget>(currentMediaPolicy().jobBudget);
}

std::string humanBytes(int64_t n) {
  if (n >= (int64_t(1) << 30)) return fmt::format("{:.1f} GiB", double(n) / double(int64_t(1) << 30));
  if (n >= kMiB) return fmt::format("{:.0f} MiB", double(n) / double(kMiB));
  if (n < 1024) return fmt::format("{} bytes", n);
  return fmt::format("{:.0f} KiB", double(n) / 1024.0);
}

// A transport error carries the full URL, so its text is rebuilt from the operation, host and
// port, which keeps path and query out of the log. If the URL does not parse, the host is left
// blank. Other errors pass through ErrorText.
std::string redactErr(std::exception_ptr e) {
  if (!e) return "";
  if (const net::TransportError* te = errors::As<net::TransportError>(e)) {
    std::string host;
    try {
      net::URL u = net::ParseURL(te->url());
      host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
      if (u.port != 0) host += fmt::format(":{}", u.port);
    } catch (const std::exception&) {
    }
    return fmt::format("{} {}: {}", te->op(), host, te->detail());
  }
  return ErrorText(e);
}

// Only a mediaError adds its own text, as in "failed to download a source media item: source
// returned HTTP 404". Any other error yields just the label.
std::string userSafeDownloadError(std::string_view label, std::exception_ptr e) {
  std::string out = "failed to download " + std::string(label);
  if (const mediaError* me = errors::As<mediaError>(e)) out += ": " + std::string(me->what());
  return out;
}

std::string pathFromURL(std::string_view url) {
  size_t q = url.find('?');
  return std::string(q == std::string_view::npos ? url : url.substr(0, q));
}

// Query and fragment are cut before the search, so "a/clip.mp4?x=1#t" gives ".mp4". Without an
// extension of one to five lower-case letters or digits after the last slash the result is ".bin".
std::string safeExtFromURL(std::string_view url) {
  std::string p = pathFromURL(url);
  if (size_t h = p.find('#'); h != std::string::npos) p.resize(h);
  size_t slash = p.rfind('/');
  size_t dot = p.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return ".bin";
  std::string ext = p.substr(dot);
  static const RE2 re("^\\.[a-z0-9]{1,5}$");
  return RE2::FullMatch(ext, re) ? ext : ".bin";
}

std::string extForContentType(std::string_view ct) {
  std::string t(ct.substr(0, ct.find(';')));
  t = base::ToLower(base::TrimSpace(t));
  if (t == "image/jpeg" || t == "image/jpg") return ".jpg";
  if (t == "image/png") return ".png";
  if (t == "image/webp") return ".webp";
  if (t == "video/mp4") return ".mp4";
  if (t == "video/quicktime") return ".mov";
  return "";
}

// Judges the source by its leading bytes, not by its URL or declared type. It returns quietly if
// the bytes fit the wanted kind and throws mediaError otherwise. The kinds overlap: Ogg, for one,
// passes as both video and audio.
void sniffMedia(std::string_view head, mediaKind kind) {
  std::string sniffed = httpd::DetectContentType(head);
  sniffed = base::ToLower(base::TrimSpace(sniffed.substr(0, sniffed.find(';'))));
  auto starts = [&](std::string_view p) { return sniffed.compare(0, p.size(), p) == 0; };
  const bool ftyp = head.size() >= 12 && head.substr(4, 4) == "ftyp";
  bool heifBrand = false;
  // HEIF and AVIF photos use the same ftyp container as MP4 video, and only the brand in bytes 8
  // to 11 tells them apart. Without this test such a photo would count as a video.
  if (ftyp) {
    std::string brand = base::ToLower(base::TrimSpace(head.substr(8, 4)));
    heifBrand = brand == "heic" || brand == "heix" || brand == "heif" || brand == "mif1" || brand == "avif" ||
                brand == "avis";
  }
  const bool image = starts("image/") || heifBrand;
  const bool matroska = head.size() >= 4 && head.substr(0, 4) == std::string_view("\x1a\x45\xdf\xa3", 4);
  const bool video = starts("video/") || sniffed == "application/ogg" || (ftyp && !heifBrand) || matroska;
  const bool flac = head.substr(0, 4) == "fLaC";
  // An MP3 without a tag starts directly with a frame, whose first eleven bits are set: 0xff, then
  // a byte such as 0xfb, where 0xfb & 0xe0 is 0xe0.
  const bool mpegFrame = head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xff &&
                         (static_cast<unsigned char>(head[1]) & 0xe0) == 0xe0;
  const bool audio = starts("audio/") || sniffed == "application/ogg" || ftyp || flac || mpegFrame;
  // The explicit length matters: built from the bare literal, the view would end at its first zero
  // byte and be empty.
  const bool font = head.size() >= 4 && (head.substr(0, 4) == std::string_view("\x00\x01\x00\x00", 4) ||
                                         head.substr(0, 4) == "OTTO" || head.substr(0, 4) == "true");
  bool ok = false;
  switch (kind) {
    case mediaKind::mediaImage: ok = image; break;
    case mediaKind::mediaVideo: ok = video; break;
    case mediaKind::mediaAudio: ok = audio; break;
    case mediaKind::mediaImageOrVideo: ok = image || video; break;
    case mediaKind::mediaFont: ok = font; break;
  }
  if (ok) return;
  std::string looks = sniffed.empty() || sniffed == "application/octet-stream" ? "unrecognised data" : sniffed;
  throw mediaError(fmt::format("source is not {} media (looks like {})", kindArticle(kind), looks));
}

namespace {

// Whether an address may not be a media source: loopback, link-local (the
// cloud metadata address among them) and unspecified addresses.
bool forbiddenV4(uint32_t a, bool allowLoopback) {
  uint8_t first = static_cast<uint8_t>(a >> 24);
  if (first == 0) return true;                             // 0.0.0.0/8
  if (first == 127) return !allowLoopback;                 // loopback
  if ((a >> 16) == ((169u << 8) | 254u)) return true;      // 169.254/16
  return false;
}

bool forbiddenAddr(const sockaddr* sa, bool allowLoopback) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return forbiddenV4(ntohl(in->sin_addr.s_addr), allowLoopback);
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const unsigned char* b = in6->sin6_addr.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) || IN6_IS_ADDR_V4COMPAT(&in6->sin6_addr)) {
      uint32_t a = (uint32_t(b[12]) << 24) | (uint32_t(b[13]) << 16) | (uint32_t(b[14]) << 8) | b[15];
      if (IN6_IS_ADDR_V4COMPAT(&in6->sin6_addr) && a == 0) return true;
      if (IN6_IS_ADDR_V4COMPAT(&in6->sin6_addr) && a == 1) return !allowLoopback;
      return forbiddenV4(a, allowLoopback);
    }
    if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) return true;
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return !allowLoopback;
    if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) return true;
    return false;
  }
  return true;
}

// Resolves the host and returns the one address to connect to, after
// checking every address the name has.
std::string resolveChecked(const std::string& host, bool allowLoopback) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) throw Errorf("lookup {}: {}", host, gai_strerror(rc));
  std::string chosen;
  bool refused = false;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // One forbidden address refuses the whole name, even if an acceptable one was already chosen.
    if (forbiddenAddr(ai->ai_addr, allowLoopback)) {
      refused = true;
      break;
    }
    if (chosen.empty()) {
      char buf[INET6_ADDRSTRLEN] = {0};
      if (ai->ai_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
        chosen = buf;
      } else if (ai->ai_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
        chosen = std::string("[") + buf + "]";
      }
    }
  }
  ::freeaddrinfo(res);
  if (refused || chosen.empty()) {
    throw mediaError(fmt::format("source host {} is not an allowed media origin", base::Quote(host)));
  }
  return chosen;
}

}  // namespace

// Returns an open stream whose body is still unread, and only for status 200. The order is fixed:
// the host policy first, so a refused name is not even looked up, then the address check, then the
// connection.
std::unique_ptr<net::Stream> fetchMediaWith(const mediaPolicy& p, const Context& ctx, const std::string& url) {
  const mediaHostPolicy::checked c = p.hosts.check(url);
  const net::URL& u = c.url;
  std::string addr = resolveChecked(c.host, p.hosts.allowLoopback);
  // The HTTP client names the connection by the host as it parsed it.
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  int port = u.EffectivePort();
  net::Request req;
  req.method = "GET";
  req.url = url;
  req.ctx = ctx;
  req.timeout = std::chrono::seconds(300);
  // A redirect would lead to a host that neither check nor resolveChecked has seen, so it is
  // reported as an error instead of followed.
  req.max_redirects = 0;
  // Connect to the address that was checked, whatever the name resolves
  // to a moment later.
  req.connect_to.push_back(fmt::format("{}:{}:{}:{}", host, port, addr, port));
  std::unique_ptr<net::Stream> s = net::Open(std::move(req));
  const net::Response& r = s->response();
  if (r.status >= 300 && r.status < 400 && !r.headers.Get("Location").empty()) {
    s->Close();
    throw mediaError("source redirected, which is not allowed");
  }
  if (r.status != 200) {
    // Copied before Close, because r refers into the stream's own response.
    int status = r.status;
    s->Close();
    throw mediaError(fmt::format("source returned HTTP {}", status));
  }
  return s;
}

std::unique_ptr<net::Stream> fetchMedia(const Context& ctx, const std::string& url) {
  return fetchMediaWith(currentMediaPolicy(), ctx, url);
}

namespace {

// Private to the download: downloadMediaAsWith turns it into the budget's own message before it
// reaches a caller.
const errors::Sentinel errBudgetSpent("job media budget spent");

// Writes to the target file, charging every write to the budget first.
struct budgetWriter {
  int fd = -1;
  byteBudget* budget = nullptr;
  int64_t charged = 0;
  std::string path;

  void write(const char* p, size_t n) {
    if (budget) {
      // The whole chunk is charged before a byte of it reaches the disk, so concurrent downloads
      // cannot together write more than the budget.
      if (!budget->take(static_cast<int64_t>(n))) errBudgetSpent.Throw();
      charged += static_cast<int64_t>(n);
    }
    size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(fd, p + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        if (budget) {
          // Returns the share of the chunk that did not reach the file: if 4096 of 65536 bytes
          // were written, 61440 go back. charged then equals what is in the file, and the
          // downloader returns that part when it cleans up.
          budget->give(static_cast<int64_t>(n - done));
          charged -= static_cast<int64_t>(n - done);
        }
        throw Errorf("write {}: {}", path, base::ErrnoText(err));
      }
      done += static_cast<size_t>(w);
    }
  }
};

}  // namespace

// Cheap refusals come first: declared length, then the caller's choice of path, then the leading
// bytes, and only then is a file created. Either the complete file exists at the end with its
// bytes charged, or an exception leaves no new file and no charge.
downloadResult downloadMediaAsWith(const mediaPolicy& p, const Context& ctx, const std::string& url, mediaKind kind,
                                   byteBudget* budget, const chooseFunc& choose, int64_t* copied) {
  if (copied) *copied = 0;
  const int64_t cap = p.caps.at(kind);
  std::unique_ptr<net::Stream> s = fetchMediaWith(p, ctx, url);
  const net::Response& resp = s->response();
  std::string cl = resp.headers.Get("Content-Length");
  if (!cl.empty()) {
    int64_t declared = -1;
    auto [q, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), declared);
    // A missing or malformed length is ignored here, not refused, because the copy loop below
    // counts the real bytes anyway. The comparison with left() reserves nothing.
    if (ec == std::errc() && q == cl.data() + cl.size() && declared >= 0) {
      if (declared > cap) {
        throw mediaError(fmt::format("source is {}, above the {} limit for {} media", humanBytes(declared),
                                     humanBytes(cap), kindString(kind)));
      }
      if (budget && declared > budget->left()) throw budget->exceeded();
    }
  }
  std::string path = choose(resp, cap);
  if (path.empty()) return {};
  std::string head(512, '\0');
  size_t got = 0;
  // A single Read may return fewer bytes than asked for. The buffer is then cut to what arrived,
  // so that padding zeros are not sniffed or written.
  while (got < head.size()) {
    size_t n = s->Read(head.data() + got, head.size() - got);
    if (n == 0) break;
    got += n;
  }
  head.resize(got);
  sniffMedia(head, kind);
  // O_EXCL makes an existing file an error. Since that error leaves before the cleanup code, the
  // unlink below can only remove a file this call created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw Errorf("open {}: {}", path, base::ErrnoText(errno));
  budgetWriter bw{fd, budget, 0, path};
  int64_t written = 0;
  std::exception_ptr failure;
  try {
    bw.write(head.data(), head.size());
    written += static_cast<int64_t>(head.size());
    std::vector<char> buf(64 << 10);
    // Allows one byte more than the cap so that an oversized source shows itself: with a cap of
    // 31457280 and 512 bytes in head, room is 31456769, and written can reach 31457281. A source
    // of exactly the cap passes.
    int64_t room = cap - static_cast<int64_t>(head.size()) + 1;
    while (room > 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(buf.size())));
      size_t n = s->Read(buf.data(), want);
      if (n == 0) break;
      bw.write(buf.data(), n);
      written += static_cast<int64_t>(n);
      room -= static_cast<int64_t>(n);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Closing can report a write error that came late, so it counts as a failed download, unless an
  // earlier failure is already held.
  if (::close(fd) != 0 && !failure) failure = std::make_exception_ptr(Errorf("close {}: {}", path, base::ErrnoText(errno)));
  if (!failure && written > cap) {
    failure = std::make_exception_ptr(
        mediaError(fmt::format("source exceeds the {} limit for {} media", humanBytes(cap), kindString(kind))));
  }
  // Undoes the download: the partial file goes and its bytes return to the budget for the job's
  // other sources. The sentinel is thrown only when a budget exists, so using the pointer after
  // that test is sound.
  if (failure) {
    ::unlink(path.c_str());
    if (budget) budget->give(bw.charged);
    if (copied) *copied = written;
    if (errors::Is(failure, errBudgetSpent)) throw budget->exceeded();
    std::rethrow_exception(failure);
  }
  if (copied) *copied = written;
  return {path, written};
}

downloadResult downloadMediaAs(const Context& ctx, const std::string& url, mediaKind kind, byteBudget* budget,
                               const chooseFunc& choose) {
  return downloadMediaAsWith(currentMediaPolicy(), ctx, url, kind, budget, choose);
}

// The variant for a path known beforehand: the callback ignores the response and returns it.
int64_t downloadMedia(const Context& ctx, const std::string& url, const std::string& path, mediaKind kind,
                      byteBudget* budget) {
  return downloadMediaAs(ctx, url, kind, budget, [&](const net::Response&, int64_t) { return path; }).bytes;
}

}  // namespace vux::artifactsvc
