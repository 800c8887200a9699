// Headers, status texts, bodies, sinks and the transport error.
#include <fmt/format.h>

#include "net/net.h"

#include "base/httpstatus.h"

namespace vux::net {

namespace {

// Holds the plain data side of an HTTP exchange: header names and values are checked and stored,
// and bodies and sinks are built as structs whose kind says which way they were made. Header
// lookups go through EqualFold, which folds ASCII letters only, so the list keeps insertion order
// and the given spelling while matches ignore case. TransportError joins the method, the URL or
// just its origin, and the cause's text into one message, and keeps a kind that IsNetwork sorts.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Takes an unsigned char so that bytes from 0x80 up land in the default case and are refused.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

std::string MethodOp(std::string_view method) {
  // Go's url.Error operation: the method with only its first letter upper.
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    // The first byte is copied as it stands: "GET" becomes "Get", while "post" stays "post".
    op += i == 0 ? c : Lower(c);
  }
  return op;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Refuses control bytes, CR, LF and NUL among them, but lets tab through; an empty value passes.
// The loop variable must be unsigned: as signed chars, bytes from 0x80 up would compare below the
// space and be refused.
bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    // A name with a byte outside the token set comes back unchanged: "my key" stays "my key".
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A letter is raised at the start and after each hyphen and lowered elsewhere, so
    // "x-REQUEST-id" becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

void Headers::Add(std::string name, std::string value) {
  list_.push_back({std::move(name), std::move(value)});
}

// Replaces the first match in place, with the new spelling too, and drops later matches. With A:1,
// B:2, a:3, setting "a" to 9 leaves a:9, B:2.
void Headers::Set(std::string name, std::string value) {
  auto it = list_.begin();
  for (; it != list_.end(); ++it) {
    if (EqualFold(it->name, name)) break;
  }
  if (it == list_.end()) {
    list_.push_back({std::move(name), std::move(value)});
    return;
  }
  it->name = std::move(name);
  it->value = std::move(value);
  // Must be a copy: the loop below moves the kept entry, name included, into out before it
  // compares the entries after it.
  const std::string n = it->name;
  size_t keep = static_cast<size_t>(it - list_.begin());
  std::vector<Header> out;
  out.reserve(list_.size());
  for (size_t i = 0; i < list_.size(); ++i) {
    if (i > keep && EqualFold(list_[i].name, n)) continue;
    out.push_back(std::move(list_[i]));
  }
  list_ = std::move(out);
}

void Headers::Del(std::string_view name) {
  std::erase_if(list_, [&](const Header& h) { return EqualFold(h.name, name); });
}

bool Headers::Has(std::string_view name) const {
  for (const auto& h : list_) {
    if (EqualFold(h.name, name)) return true;
  }
  return false;
}

// Gives the first match. An absent header and one with an empty value both yield ""; Has tells
// them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& h : list_) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : list_) {
    if (EqualFold(h.name, name)) out.push_back(h.value);
  }
  return out;
}

std::string StatusText(int code) { return std::string(base::HTTPStatusText(code)); }

std::string Response::Status() const {
  if (reason.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, reason);
}

// Like the other factories here, sets the fields its kind needs and leaves the rest at their
// defaults.
Body Body::String(std::string s) {
  Body b;
  b.kind = Kind::kString;
  b.data = std::move(s);
  return b;
}

Body Body::File(std::string path) {
  Body b;
  b.kind = Kind::kFile;
  b.path = std::move(path);
  return b;
}

Body Body::FilePart(std::string path, int64_t offset, int64_t length) {
  Body b;
  b.kind = Kind::kFilePart;
  b.path = std::move(path);
  b.offset = offset;
  b.length = length;
  return b;
}

Body Body::Reader(ReadFunc read, int64_t length) {
  Body b;
  b.kind = Kind::kReader;
  b.reader = std::move(read);
  b.length = length;
  return b;
}

Sink Sink::Whole(int64_t max, bool truncate) {
  Sink s;
  s.kind = Kind::kBody;
  s.max_body = max;
  s.truncate = truncate;
  return s;
}

Sink Sink::Writer(WriteFunc w) {
  Sink s;
  s.kind = Kind::kWriter;
  s.write = std::move(w);
  return s;
}

Sink Sink::Lines(LineFunc f, size_t max_line) {
  Sink s;
  s.kind = Kind::kLines;
  s.line = std::move(f);
  s.max_line = max_line;
  return s;
}

Sink Sink::Discard() {
  Sink s;
  s.kind = Kind::kDiscard;
  return s;
}

namespace {

std::string TransportText(std::string_view op, const std::string& url, const std::exception_ptr& cause,
                          bool include_url) {
  if (include_url) return fmt::format("{} \"{}\": {}", MethodOp(op), url, ErrorText(cause));
  // Without the full URL, the message carries scheme, host and written port at most, so user info,
  // path and query stay out of it. Origin is empty for a URL that does not parse, and then the
  // message names none.
  std::string origin = Origin(url);
  if (origin.empty()) return fmt::format("{}: {}", MethodOp(op), ErrorText(cause));
  return fmt::format("{} {}: {}", MethodOp(op), origin, ErrorText(cause));
}

}  // namespace

// The base class is initialised first, so TransportText reads url before it is moved into url_.
TransportError::TransportError(std::string op, std::string url, ErrorKind kind,
                               std::exception_ptr cause, bool include_url)
    : Error(TransportText(op, url, cause, include_url), cause),
      op_(MethodOp(op)),
      url_(std::move(url)),
      kind_(kind) {}

bool TransportError::IsNetwork() const {
  switch (kind_) {
    case ErrorKind::kConnectRefused:
    case ErrorKind::kDNS:
    case ErrorKind::kConnectTimeout:
    case ErrorKind::kTLS:
    case ErrorKind::kReset:
    case ErrorKind::kBrokenPipe:
    case ErrorKind::kProtocol:
      return true;
    default:
      return false;
  }
}

}  // namespace vux::net
