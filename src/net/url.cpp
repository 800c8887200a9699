// URL parsing and resolution (libcurl's URL API) and the multipart builder.
#include <curl/curl.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <memory>

#include "base/digest.h"
#include "net/net.h"

namespace vux::net {

namespace {

// Parses, compares and resolves URLs through libcurl's URL handle, and builds multipart/form-data
// bodies in memory. ParseURL splits a URL into fields and throws Error on bad input; Origin and
// SameOrigin build on it but turn that error into an empty string or false. For a Multipart, parts
// are appended in call order, then Finish gives the body and ContentType the matching header
// value, both using the one boundary fixed at construction.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

std::string Part(CURLU* u, CURLUPart part) {
  char* v = nullptr;
  // A part the URL lacks is an error code in libcurl, so absent parts read as "". No flags are
  // passed, so a missing port is not filled in with the scheme's default.
  if (curl_url_get(u, part, &v, 0) != CURLUE_OK || v == nullptr) return "";
  // Copied before the free, since libcurl allocated the string and the caller must release it with
  // curl_free.
  std::string out(v);
  curl_free(v);
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

int URL::EffectivePort() const {
  if (port != 0) return port;
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

// The scheme may be one libcurl cannot transfer, but it must be written: no flag asks libcurl to
// guess or default it.
URL ParseURL(std::string_view url) {
  UrlPtr u(curl_url());
  if (!u) throw Error("parse URL: out of memory");
  std::string s(url);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) throw Error(fmt::format("parse URL: {}", curl_url_strerror(rc)));
  URL out;
  out.scheme = Lower(Part(u.get(), CURLUPART_SCHEME));
  out.userinfo = Part(u.get(), CURLUPART_USER);
  std::string pw = Part(u.get(), CURLUPART_PASSWORD);
  if (!pw.empty()) out.userinfo += ":" + pw;
  out.host = Part(u.get(), CURLUPART_HOST);
  // An IPv6 host comes back in brackets; they are stripped here, so "[::1]" is stored as "::1" and
  // Origin has to put them back.
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  std::string port = Part(u.get(), CURLUPART_PORT);
  if (!port.empty()) out.port = std::stoi(port);
  // libcurl reports "/" for an empty path; keep what was written.
  out.path = Part(u.get(), CURLUPART_PATH);
  if (out.path == "/") {
    size_t scheme_end = s.find("://");
    size_t rest = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    size_t slash = s.find_first_of("/?#", rest);
    if (slash == std::string::npos || s[slash] != '/') out.path.clear();
  }
  out.query = Part(u.get(), CURLUPART_QUERY);
  out.fragment = Part(u.get(), CURLUPART_FRAGMENT);
  return out;
}

std::string Origin(std::string_view url) {
  URL u;
  try {
    u = ParseURL(url);
  } catch (const Error&) {
    return "";
  }
  if (u.scheme.empty() || u.host.empty()) return "";
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  std::string out = u.scheme + "://" + host;
  if (u.port != 0) out += ":" + std::to_string(u.port);
  return out;
}

bool SameOrigin(std::string_view a, std::string_view b) {
  URL ua, ub;
  try {
    ua = ParseURL(a);
    ub = ParseURL(b);
  } catch (const Error&) {
    return false;
  }
  // Checking one side is enough, because the comparison below needs the other to be equal.
  if (ua.scheme.empty() || ua.host.empty()) return false;
  return ua.scheme == ub.scheme && Lower(ua.host) == Lower(ub.host) && ua.EffectivePort() == ub.EffectivePort();
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (EqualFold(host, "localhost")) return true;
  if (host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  // 127.0.0.0/8 written as four decimal parts.
  if (host.substr(0, 4) != "127.") return false;
  int parts = 0;
  size_t i = 0;
  // Runs up to and including the size so that a trailing dot yields an empty last part and is
  // refused, as in "127.0.0.".
  while (i <= host.size()) {
    size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    std::string_view p = host.substr(i, j - i);
    // Three digits at most keep v at 999 or below, so it cannot overflow before the range check.
    if (p.empty() || p.size() > 3) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    i = j + 1;
  }
  // Short forms fail here: "127.1" has two parts.
  return parts == 4;
}

std::string ResolveURL(std::string_view base, std::string_view ref) {
  UrlPtr u(curl_url());
  if (!u) throw Error("parse URL: out of memory");
  std::string b(base), r(ref);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) {
    rc = curl_url_set(u.get(), CURLUPART_URL, r.c_str(),
                      CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
  }
  if (rc != CURLUE_OK) throw Error(fmt::format("parse URL: {}", curl_url_strerror(rc)));
  return Part(u.get(), CURLUPART_URL);
}

Multipart::Multipart() {
  unsigned char raw[30];
  if (RAND_bytes(raw, sizeof raw) != 1) throw Error("multipart: no random boundary");
  // 30 random bytes become 60 hex digits, within the 70 characters MIME allows for a boundary.
  boundary_ = base::HexEncode(raw, sizeof raw);
}

Multipart::Multipart(std::string boundary) : boundary_(std::move(boundary)) {}

namespace {

// Go's mime/multipart escapeQuotes: backslash and double quote escaped.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

void Multipart::AddField(std::string_view name, std::string_view value) {
  body_ += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", boundary_,
                       EscapeQuotes(name));
  body_.append(value);
  // This line break belongs to the next delimiter, not to the value, so the receiver does not see
  // it as data.
  body_ += "\r\n";
}

void Multipart::AddFile(std::string_view field, std::string_view filename,
                        std::string_view content_type, std::string_view data) {
  body_ += fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
      "Content-Type: {}\r\n\r\n",
      boundary_, EscapeQuotes(field), EscapeQuotes(filename),
      content_type.empty() ? std::string_view("application/octet-stream") : content_type);
  body_.append(data);
  body_ += "\r\n";
}

std::string Multipart::ContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

// Adds the closing delimiter to a copy and leaves body_ open, so it can be called again and parts
// can still be added between calls.
std::string Multipart::Finish() const { return body_ + "--" + boundary_ + "--\r\n"; }

}  // namespace vux::net
