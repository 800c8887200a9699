// File and content replies with byte ranges and conditional requests, with
// the semantics of Go's http.ServeContent.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "httpd/httpd.h"

namespace vux::httpd {

namespace {

// kNone means that the header is absent or does not apply, as opposed to a condition that was
// judged and failed. ServeContent relies on the difference to decide whether a date check still
// runs after a tag check.
enum class Cond { kNone, kTrue, kFalse };

bool IsZeroTime(SysTime t) { return t == SysTime{}; }

// HTTP dates carry whole seconds. Without this a file changed at 12:00:00.7 would look newer than
// its own Last-Modified date of 12:00:00, and If-Modified-Since would not lead to a 304.
SysTime TruncSeconds(SysTime t) { return std::chrono::floor<std::chrono::seconds>(t); }

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One entity tag at the start of s: the tag ("W/\"x\"" or "\"x\"") and the
// rest; an empty tag when s does not start with one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimOWS(s);
  size_t start = 0;
  if (s.substr(0, 2) == "W/") start = 2;
  if (s.size() - start < 2 || s[start] != '"') return {{}, {}};
  for (size_t i = start + 1; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {{}, {}};
  }
  return {{}, {}};
}

bool ETagStrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}

bool ETagWeakMatch(std::string_view a, std::string_view b) {
  if (a.substr(0, 2) == "W/") a.remove_prefix(2);
  if (b.substr(0, 2) == "W/") b.remove_prefix(2);
  return a == b;
}

// Whether a comma-separated list of entity tags (an If-Match or
// If-None-Match value) holds "*" or a tag that matches current. Scanning
// stops at the first element that is not a tag.
bool ETagListMatches(std::string_view list, std::string_view current,
                     bool (*match)(std::string_view, std::string_view)) {
  std::string_view s = list;
  for (;;) {
    s = TrimOWS(s);
    if (s.empty()) return false;
    if (s.front() == ',') {
      s.remove_prefix(1);
      continue;
    }
    if (s.front() == '*') return true;
    auto [etag, rest] = ScanETag(s);
    if (etag.empty()) return false;
    if (match(etag, current)) return true;
    s = rest;
  }
}

Cond CheckIfMatch(const Request& r, const ResponseWriter& w, const Headers& h) {
  std::string im = r.Header("If-Match");
  if (im.empty()) return Cond::kNone;
  (void)w;
  return ETagListMatches(im, h.Get("Etag"), ETagStrongMatch) ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfUnmodifiedSince(const Request& r, SysTime modtime) {
  std::string ius = r.Header("If-Unmodified-Since");
  if (ius.empty() || IsZeroTime(modtime)) return Cond::kNone;
  auto t = ParseHTTPDate(ius);
  if (!t) return Cond::kNone;
  return TruncSeconds(modtime) <= *t ? Cond::kTrue : Cond::kFalse;
}

// The result is inverted: a matching tag means that the client already has this content, so the
// condition is false.
Cond CheckIfNoneMatch(const Request& r, const Headers& h) {
  std::string inm = r.Header("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  return ETagListMatches(inm, h.Get("Etag"), ETagWeakMatch) ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfModifiedSince(const Request& r, SysTime modtime) {
  if (r.Method() != "GET" && r.Method() != "HEAD") return Cond::kNone;
  std::string ims = r.Header("If-Modified-Since");
  if (ims.empty() || IsZeroTime(modtime)) return Cond::kNone;
  auto t = ParseHTTPDate(ims);
  if (!t) return Cond::kNone;
  return TruncSeconds(modtime) <= *t ? Cond::kFalse : Cond::kTrue;
}

// Decides whether a Range header still counts. The value is either a tag or a date; a weak tag
// does not match, and the date must equal the modification time to the second, since parts of two
// versions must not be mixed. A date that cannot be judged yields kFalse, which makes ServeContent
// send the whole content.
Cond CheckIfRange(const Request& r, const Headers& h, SysTime modtime) {
  if (r.Method() != "GET" && r.Method() != "HEAD") return Cond::kNone;
  std::string ir = r.Header("If-Range");
  if (ir.empty()) return Cond::kNone;
  auto [etag, rest] = ScanETag(ir);
  if (!etag.empty()) return ETagStrongMatch(etag, h.Get("Etag")) ? Cond::kTrue : Cond::kFalse;
  if (IsZeroTime(modtime)) return Cond::kFalse;
  auto t = ParseHTTPDate(ir);
  if (!t) return Cond::kFalse;
  return TruncSeconds(modtime) == *t ? Cond::kTrue : Cond::kFalse;
}

void WriteNotModified(ResponseWriter& w) {
  Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// length must be at least 1, or the last position, start + length - 1, would be wrong. With start
// 500, length 500 and size 1234 the text is "bytes 500-999/1234".
struct ByteRange {
  uint64_t start;
  uint64_t length;
  std::string ContentRange(uint64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
  }
};

enum class RangeErr { kOK, kInvalid, kNoOverlap };

// Nineteen digits stay below 2^64, so the sum cannot overflow; a longer number is refused even if
// leading zeros make it small. out is written only on success.
bool ParseU64(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

// Turns a Range value into clipped, non-empty ranges. For size 1000, "bytes=0-99,-200,5000-" gives
// {0, 100} and {800, 200}; the last element lies past the end and is dropped because others
// remain. If nothing remains after such a drop, the result is kNoOverlap. A syntax error found in
// one element fails the whole header, though out may already hold earlier ranges. An absent header
// leaves out empty with kOK, which means the whole content.
RangeErr ParseRange(std::string_view s, uint64_t size, std::vector<ByteRange>& out) {
  out.clear();
  if (s.empty()) return RangeErr::kOK;
  constexpr std::string_view kPrefix = "bytes=";
  if (s.substr(0, kPrefix.size()) != kPrefix) return RangeErr::kInvalid;
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = TrimOWS(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeErr::kInvalid;
      std::string_view start = TrimOWS(ra.substr(0, dash)), end = TrimOWS(ra.substr(dash + 1));
      ByteRange r{0, 0};
      if (start.empty()) {
        // A suffix: the last N bytes.
        uint64_t n;
        if (end.empty() || end.front() == '-' || !ParseU64(end, n)) return RangeErr::kInvalid;
        if (n == 0) {
          // "-0" asks for no bytes at all: it cannot be satisfied.
          no_overlap = true;
        } else {
          if (n > size) n = size;
          r.start = size - n;
          r.length = size - r.start;
          if (r.length == 0) {
            no_overlap = true;
          } else {
            out.push_back(r);
          }
        }
      } else {
        uint64_t i;
        if (!ParseU64(start, i)) return RangeErr::kInvalid;
        if (i >= size) {
          no_overlap = true;
        } else {
          r.start = i;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            uint64_t e;
            if (!ParseU64(end, e) || r.start > e) return RangeErr::kInvalid;
            // The test i >= size above guarantees that size is at least 1 here, so size - 1 cannot
            // wrap. With size 1000, "900-5000" ends at 999 and has length 100.
            if (e >= size) e = size - 1;
            r.length = e - r.start + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (no_overlap && out.empty()) return RangeErr::kNoOverlap;
  return RangeErr::kOK;
}

// The generator is per thread, so connection threads need no lock. Sixty random hex digits make it
// practically impossible that the content holds the boundary.
std::string RandomBoundary() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 60; i++) out.push_back(kHex[rng() % 16]);
  return out;
}

// Streams len bytes in pieces of at most 64 KiB. read_at may return less than asked, and 0 means
// the end of the content. After a false return the reply may be short of its declared
// Content-Length; ResponseWriter::Finish then notices the missing bytes and marks the connection
// for closing.
bool CopyRange(ResponseWriter& w, const ReadAtFunc& read_at, uint64_t off, uint64_t len) {
  std::vector<char> buf(64 * 1024);
  while (len > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(len, buf.size()));
    size_t n = read_at(off, buf.data(), want);
    if (n == 0) return false;  // the content is shorter than announced
    if (!w.Write(std::string_view(buf.data(), n))) return false;
    off += n;
    len -= n;
  }
  return true;
}

std::string Ext(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return std::string(name.substr(dot));
}

}  // namespace

// The order of steps matters: preconditions may end the reply before the content is read, the type
// must be known before the part heads are built, and the full length is computed before body bytes
// go out. A handler that wants tag checks must set Etag in the headers before this call, since
// nothing here derives one.
void ResponseWriter::ServeContent(const Request& req, std::string_view name, SysTime modtime, uint64_t size,
                                  const ReadAtFunc& read_at) {
  Headers& h = header_;
  if (!IsZeroTime(modtime)) h.Set("Last-Modified", FormatHTTPDate(modtime));

  // Preconditions.
  Cond ch = CheckIfMatch(req, *this, h);
  // An If-Match that was sent takes the place of If-Unmodified-Since.
  if (ch == Cond::kNone) ch = CheckIfUnmodifiedSince(req, modtime);
  if (ch == Cond::kFalse) {
    WriteHeader(412);
    return;
  }
  switch (CheckIfNoneMatch(req, h)) {
    case Cond::kFalse:
      if (req.Method() == "GET" || req.Method() == "HEAD") {
        WriteNotModified(*this);
      } else {
        WriteHeader(412);
      }
      return;
    // The date is looked at only when no If-None-Match was sent, since the tag is the more exact
    // test.
    case Cond::kNone:
      if (CheckIfModifiedSince(req, modtime) == Cond::kFalse) {
        WriteNotModified(*this);
        return;
      }
      break;
    case Cond::kTrue:
      break;
  }
  std::string range_header = req.Header("Range");
  if (!range_header.empty() && CheckIfRange(req, h, modtime) == Cond::kFalse) range_header.clear();

  // Content type: the handler's, else by extension, else sniffed.
  std::string ctype = h.Get("Content-Type");
  if (!h.Has("Content-Type")) {
    ctype = TypeByExtension(Ext(name));
    if (ctype.empty()) {
      std::string head(static_cast<size_t>(std::min<uint64_t>(size, 512)), '\0');
      size_t got = 0;
      while (got < head.size()) {
        size_t n = read_at(got, head.data() + got, head.size() - got);
        if (n == 0) break;
        got += n;
      }
      head.resize(got);
      ctype = DetectContentType(head);
    }
    h.Set("Content-Type", ctype);
  }

  std::vector<ByteRange> ranges;
  RangeErr err = ParseRange(range_header, size, ranges);
  if (err != RangeErr::kOK) {
    h.Set("Content-Range", "bytes */" + std::to_string(size));
    Error(416, err == RangeErr::kNoOverlap ? "invalid range: failed to overlap" : "invalid range");
    return;
  }
  uint64_t sum = 0;
  // Ranges may overlap: with size 100, "0-79,20-99" sums to 160 and falls back to the full 100
  // bytes with status 200.
  for (const auto& r : ranges) sum += r.length;
  if (sum > size) ranges.clear();  // asking for more than the whole: send the whole

  int code = 200;
  uint64_t send_size = size;
  std::string boundary;
  std::vector<std::string> part_heads;
  if (ranges.size() == 1) {
    code = 206;
    send_size = ranges[0].length;
    h.Set("Content-Range", ranges[0].ContentRange(size));
  } else if (ranges.size() > 1) {
    code = 206;
    boundary = RandomBoundary();
    send_size = 0;
    // Building the heads up front lets their sizes enter Content-Length. Parts after the first
    // begin with a line break that ends the previous part's data, and the closing boundary is kept
    // as one extra element at the end of part_heads.
    for (size_t i = 0; i < ranges.size(); i++) {
      std::string ph = (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " + ranges[i].ContentRange(size) +
                       "\r\n";
      if (!ctype.empty()) ph += "Content-Type: " + ctype + "\r\n";
      ph += "\r\n";
      send_size += ph.size() + ranges[i].length;
      part_heads.push_back(std::move(ph));
    }
    std::string tail = "\r\n--" + boundary + "--\r\n";
    send_size += tail.size();
    part_heads.push_back(std::move(tail));
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  h.Set("Accept-Ranges", "bytes");
  if (h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(send_size));
  WriteHeader(code);
  if (req.Method() == "HEAD") return;

  if (ranges.empty()) {
    CopyRange(*this, read_at, 0, size);
  } else if (ranges.size() == 1) {
    CopyRange(*this, read_at, ranges[0].start, ranges[0].length);
  } else {
    for (size_t i = 0; i < ranges.size(); i++) {
      if (!Write(part_heads[i])) return;
      if (!CopyRange(*this, read_at, ranges[i].start, ranges[i].length)) return;
    }
    Write(part_heads.back());
  }
}

// Opens the file once and takes size, time and content from that one descriptor, so a rename over
// the path in the meantime cannot mix two files. A directory opens for reading without error,
// which is why it is turned into a 404 by hand. The descriptor is closed on each way out,
// including a throw.
void ResponseWriter::ServeFile(const Request& req, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto fail = [&](int err) {
    if (err == ENOENT || err == ENOTDIR) {
      Error(404, "404 page not found");
    } else if (err == EACCES || err == EPERM) {
      Error(403, "403 Forbidden");
    } else {
      Error(500, "500 Internal Server Error");
    }
  };
  if (fd < 0) {
    fail(errno);
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may change errno.
    int e = errno;
    ::close(fd);
    fail(e);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    fail(ENOENT);
    return;
  }
  SysTime mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  try {
    // pread carries its own offset, so the sniffing read and the ranges do not disturb each other.
    // A read error throws; ServeOne turns it into a 500 if nothing has been sent yet, and
    // otherwise closes the connection.
    ServeContent(req, base, mtime, static_cast<uint64_t>(st.st_size), [fd](uint64_t off, char* buf, size_t n) {
      for (;;) {
        ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(off));
        if (r >= 0) return static_cast<size_t>(r);
        if (errno != EINTR) throw Errorf("read: {}", std::strerror(errno));
      }
    });
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

}  // namespace vux::httpd
