/*
 * Percent-encodes and decodes text for URL path segments and queries, and turns Values into a
 * query string and back. The four public functions only choose the Mode for the shared Escape and
 * Unescape. Encode and ParseQuery treat keys and values separately, so a '&' or '=' inside one of
 * them survives the round trip.
 */
#include "base/urlesc.h"

#include "base/errors.h"
#include "base/text.h"

namespace vux::base::url {

namespace {

enum class Mode { kPathSegment, kQueryComponent };

// Judges single bytes, so each byte of a non-ASCII character is escaped.
bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // In a path segment '$', '&', '+', ':', '=' and '@' stay as they are.
      if (mode == Mode::kPathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      return true;
  }
}

std::string Escape(std::string_view s, Mode mode) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3 / 2);
  for (char ch : s) {
    // Unsigned, so that c >> 4 is a valid index into kHex for bytes from 80 up.
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // The length test comes first and keeps both digit reads inside s; "%4" fails here.
      if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        throw Error("invalid URL escape " + Quote(bad));
      }
      // "%2F" gives 2 * 16 + 15 = 47, which is '/'.
      out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
std::string QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
std::string PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

std::string Values::Get(const std::string& key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    std::string ke = QueryEscape(k);
    for (const auto& v : vs) {
      // Each pair writes at least '=', so out is empty only before the first one.
      if (!out.empty()) out.push_back('&');
      out += ke;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

Values ParseQuery(std::string_view query) {
  Values v;
  // The first error is held while the remaining pairs are parsed and thrown at the end, so a
  // caller gets every pair or none.
  std::exception_ptr first;
  while (!query.empty()) {
    std::string_view key = query;
    auto amp = key.find('&');
    if (amp != std::string_view::npos) {
      query = key.substr(amp + 1);
      key = key.substr(0, amp);
    } else {
      query = {};
    }
    // Checked before unescaping, so "%3B" is accepted.
    if (key.find(';') != std::string_view::npos) {
      if (!first) first = std::make_exception_ptr(Error("invalid semicolon separator in query"));
      continue;
    }
    if (key.empty()) continue;
    std::string_view value;
    // Splits at the first '=' only: "a=b=c" gives "a" and "b=c", and "a" alone gets an empty
    // value.
    auto eq = key.find('=');
    if (eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    try {
      std::string k = QueryUnescape(key);
      std::string val = QueryUnescape(value);
      v.Add(k, std::move(val));
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
  return v;
}

}  // namespace vux::base::url
