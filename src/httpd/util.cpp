// Header lists, escaping, query parsing, HTTP dates, status texts, content
// types by extension and by sniffing.
#include <ctime>
#include <cstring>
#include <map>

#include "httpd/httpd.h"

#include "base/httpstatus.h"
#include "base/urlesc.h"

namespace vux::httpd {

namespace {
// Holds header fields in insertion order and matches their names without regard to ASCII case,
// decodes escaped text and query strings, converts between SysTime and HTTP date text, and picks a
// content type from an extension or from leading bytes. The ASCII folding serves both header names
// and extensions, so neither depends on the locale. A vux::Error from the URL decoder becomes
// nullopt, which in turn makes the query parser drop that one pair. Dates that do not parse also
// give nullopt. Sniffing is an ordered chain of signature tests in which the first hit wins, so
// moving a test can change results.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

// The length test comes first, so a prefix never counts as equal and b[i] stays in range. Bytes
// outside A-Z must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Returns the earliest added match. An absent field and a field with an empty value both give "",
// so a caller that must tell them apart needs Has.
std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return {};
}

// Keeps repeated fields separate and in the order they were added; no match gives an empty vector.
std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return true;
  }
  return false;
}

// Del has to run before Add, or the new field would be erased along with the old ones. The field
// moves to the end of the list, and neither view may point into this list's own strings, since Del
// shifts or frees them before Add copies.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

// Existing fields of the same name stay, which is how one name comes to hold several values for
// Values to return.
void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

// Removes every field of that name, not just the first; no match leaves the list as it was.
void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

namespace {

}  // namespace

// nullopt marks text that could not be decoded, which keeps it distinct from a valid empty string.
// Exceptions other than vux::Error pass through.
std::optional<std::string> UnescapePath(std::string_view s) {
  try {
    return base::url::PathUnescape(s);
  } catch (const vux::Error&) {
    return std::nullopt;
  }
}

std::optional<std::string> UnescapeQuery(std::string_view s) {
  try {
    return base::url::QueryUnescape(s);
  } catch (const vux::Error&) {
    return std::nullopt;
  }
}

// Pairs keep their order and duplicate keys are kept. For example "a=1&&b;c=2&d" gives ("a","1")
// and ("d",""): the empty part and the part with a semicolon are skipped, and a key without "="
// gets an empty value.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    std::string_view part;
    size_t amp = raw.find('&');
    if (amp == std::string_view::npos) {
      part = raw;
      raw = {};
    } else {
      part = raw.substr(0, amp);
      // The ampersand is removed together with the part, so the loop advances even when the part
      // is empty.
      raw.remove_prefix(amp + 1);
    }
    // The semicolon is looked for in the still escaped text, so a value holding one as %3B gets
    // past this test.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    std::string_view k = part, v;
    // Only the first "=" splits: "a=b=c" becomes key "a" and value "b=c", and "=x" has an empty
    // key.
    if (size_t eq = part.find('='); eq != std::string_view::npos) {
      k = part.substr(0, eq);
      v = part.substr(eq + 1);
    }
    auto uk = UnescapeQuery(k);
    auto uv = UnescapeQuery(v);
    // One bad escape in either half drops the whole pair, while the pairs around it are kept.
    if (!uk || !uv) continue;
    out.emplace_back(std::move(*uk), std::move(*uv));
  }
  return out;
}

// ---- dates ----

namespace {
// Indexed by tm_wday, which counts from Sunday as 0, so the order must not change.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The match is case-sensitive. The result goes straight into tm_mon, so -1 has to be ruled out
// before it indexes a month table.
int MonthIndex(std::string_view m) {
  for (int i = 0; i < 12; i++) {
    if (m == kMonths[i]) return i;
  }
  return -1;
}

// Takes digits only, with no sign or space. Nine digits give at most 999999999, which fits a
// 32-bit int, so the multiplication cannot overflow. On failure out is left untouched.
bool ParseInt(std::string_view s, int& out) {
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

bool ParseClock(std::string_view s, std::tm& tm) {
  // "15:04:05"
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
  // Second 60 is let through for a leap second; timegm later carries it into the next minute. The
  // tm fields may be partly filled when this returns false, so the caller must go by the result.
  return ParseInt(s.substr(0, 2), tm.tm_hour) && ParseInt(s.substr(3, 2), tm.tm_min) &&
         ParseInt(s.substr(6, 2), tm.tm_sec) && tm.tm_hour < 24 && tm.tm_min < 60 && tm.tm_sec < 61;
}

// Splits on runs of spaces, so a day padded as "Jan  2" still yields one field. The views point
// into s and must not outlive its text.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') i++;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') j++;
    // Trailing spaces leave j equal to i, and no empty field is added for them.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// tm_mon must already be 0 to 11, because it indexes the table without a check.
bool ValidDay(const std::tm& tm) {
  static const int kLen[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return tm.tm_mday >= 1 && tm.tm_mday <= kLen[tm.tm_mon];
}

}  // namespace

std::string FormatHTTPDate(SysTime t) {
  // floor rounds toward the past on both sides of the epoch: half a second before it becomes -1,
  // printed as 23:59:59 on 31 Dec 1969, where truncation would give 0.
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  // Day and month names come from the tables above and not from strftime, so the text does not
  // vary with the locale. The epoch prints as "Thu, 01 Jan 1970 00:00:00 GMT".
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The number of fields picks the form: six, four or five. The weekday is not compared with the
// date, and any other field count leaves ok false.
std::optional<SysTime> ParseHTTPDate(std::string_view s) {
  std::tm tm{};
  auto f = Fields(s);
  bool ok = false;
  if (f.size() == 6 && f[0].size() == 4 && f[0][3] == ',' && f[5] == "GMT") {
    // Mon, 02 Jan 2006 15:04:05 GMT
    tm.tm_mon = MonthIndex(f[2]);
    // The && chain stops at the first bad field and leaves the later ones at zero. An unknown
    // month stays -1 in tm_mon with ok false.
    ok = f[1].size() == 2 && ParseInt(f[1], tm.tm_mday) && tm.tm_mon >= 0 && f[3].size() == 4 &&
         ParseInt(f[3], tm.tm_year) && ParseClock(f[4], tm);
    tm.tm_year -= 1900;
  } else if (f.size() == 4 && !f[0].empty() && f[0].back() == ',' && f[3] == "GMT") {
    // Monday, 02-Jan-06 15:04:05 GMT
    std::string_view d = f[1];
    // The fixed positions match "02-Jan-06": day at 0, month at 3, two-digit year at 7.
    if (d.size() == 9 && d[2] == '-' && d[6] == '-') {
      tm.tm_mon = MonthIndex(d.substr(3, 3));
      int yy = 0;
      ok = ParseInt(d.substr(0, 2), tm.tm_mday) && tm.tm_mon >= 0 && ParseInt(d.substr(7, 2), yy) &&
           ParseClock(f[2], tm);
      // tm_year counts from 1900, so 69 to 99 mean 1969 to 1999 and 00 to 68 mean 2000 to 2068.
      // For example 94 stays 94, while 06 becomes 106, the year 2006.
      tm.tm_year = yy < 69 ? yy + 100 : yy;
    }
  } else if (f.size() == 5) {
    // Mon Jan _2 15:04:05 2006
    tm.tm_mon = MonthIndex(f[1]);
    // The day may have one digit here, because Fields has already swallowed its padding space.
    ok = tm.tm_mon >= 0 && f[2].size() <= 2 && ParseInt(f[2], tm.tm_mday) && ParseClock(f[3], tm) &&
         f[4].size() == 4 && ParseInt(f[4], tm.tm_year);
    tm.tm_year -= 1900;
  }
  // ok must be tested first: after an unknown month tm_mon is -1, and ValidDay would read before
  // its table.
  if (!ok || !ValidDay(tm)) return std::nullopt;
  (void)kLongDays;
  // timegm reads the fields as UTC; mktime would shift the result by the local zone.
  std::time_t tt = timegm(&tm);
  return std::chrono::system_clock::from_time_t(tt);
}

// ---- status texts ----

std::string_view StatusText(int status) { return base::HTTPStatusText(status); }

// ---- content types ----

std::string TypeByExtension(std::string_view ext) {
  // Built once, on the first call, and only read afterwards. Keys must be lower case and start
  // with the dot, since the lookup folds its argument but adds nothing to it.
  static const std::map<std::string, std::string> kTypes = {
      {".aac", "audio/aac"},
      {".avi", "video/x-msvideo"},
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".flac", "audio/flac"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".heic", "image/heic"},
      {".heif", "image/heif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".m4a", "audio/mp4"},
      {".m4v", "video/x-m4v"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mkv", "video/x-matroska"},
      {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},
      {".ogv", "video/ogg"},
      {".opus", "audio/ogg"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".srt", "application/x-subrip"},
      {".svg", "image/svg+xml"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"},
      {".vtt", "text/vtt; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".yaml", "text/yaml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  std::string lower;
  for (char c : ext) lower.push_back(Lower(c));
  auto it = kTypes.find(lower);
  // An empty result means the extension is unknown. ".JPG" finds "image/jpeg", but "jpg" without
  // its dot finds nothing.
  return it == kTypes.end() ? std::string() : it->second;
}

namespace {

bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// A signature compared under a mask, after optional leading white space.
bool MaskedMatch(std::string_view data, std::string_view pat, std::string_view mask, bool skip_ws) {
  size_t i = 0;
  if (skip_ws) {
    while (i < data.size() && IsWS(static_cast<unsigned char>(data[i]))) i++;
  }
  data.remove_prefix(i);
  // Guards the indexing below, and counts what is left after the white space was removed.
  if (data.size() < pat.size()) return false;
  for (size_t k = 0; k < pat.size(); k++) {
    // The mask is applied to the data alone, so the pattern must hold zero wherever the mask does
    // or it could never match. The mask must be at least as long as the pattern.
    if ((static_cast<unsigned char>(data[k]) & static_cast<unsigned char>(mask[k])) !=
        static_cast<unsigned char>(pat[k])) {
      return false;
    }
  }
  return true;
}

// substr clamps to the end, so data shorter than the pattern compares unequal instead of failing.
bool ExactMatch(std::string_view data, std::string_view pat) { return data.substr(0, pat.size()) == pat; }

// An HTML tag: case-insensitive, after white space, followed by a space or ">".
bool HTMLMatch(std::string_view data, std::string_view tag) {
  size_t i = 0;
  while (i < data.size() && IsWS(static_cast<unsigned char>(data[i]))) i++;
  data.remove_prefix(i);
  // The extra byte is the terminator read at the end; a tag that ends exactly with the data does
  // not match.
  if (data.size() < tag.size() + 1) return false;
  for (size_t k = 0; k < tag.size(); k++) {
    char b = data[k];
    char t = tag[k];
    // Clearing bit 0x20 turns "h" (0x68) into "H" (0x48). It is done only where the tag has a
    // letter, so "<", "!", "-" and digits must match exactly.
    if (t >= 'A' && t <= 'Z') b = static_cast<char>(b & 0xDF);
    if (b != t) return false;
  }
  // The terminator keeps short tags from matching longer ones: "<body>" fails against "<B" because
  // "o" follows, and is caught by "<BODY".
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

bool MP4Match(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t box = (static_cast<uint32_t>(static_cast<unsigned char>(data[0])) << 24) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 16) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 8) |
                 static_cast<uint32_t>(static_cast<unsigned char>(data[3]));
  // The box must lie wholly inside the data, which the caller has cut to 512 bytes. A multiple of
  // 4 keeps each brand read below within the box; a length of 0 passes here but leaves the loop
  // nothing to visit.
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Walks the four-byte brands. A box of 24 bytes is checked at 8, 16 and 20, and comparing three
  // characters accepts both "mp41" and "mp42".
  for (uint32_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape count as text, as do bytes from 0x80 up,
// so UTF-8 passes. The loop variable is unsigned because a negative char would satisfy the first
// comparison. Empty data is not binary.
bool LooksBinary(std::string_view data) {
  for (unsigned char b : data) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return true;
  }
  return false;
}

using namespace std::string_view_literals;

}  // namespace

// Always returns a type: empty data matches no signature and ends up as "text/plain;
// charset=utf-8".
std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  static const char* const kHTML[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                      "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE",
                                      "<B", "<BODY", "<BR", "<P", "<!--"};
  for (const char* tag : kHTML) {
    if (HTMLMatch(data, tag)) return "text/html; charset=utf-8";
  }
  if (MaskedMatch(data, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true)) return "text/xml; charset=utf-8";
  if (ExactMatch(data, "%PDF-")) return "application/pdf";
  if (ExactMatch(data, "%!PS-Adobe-")) return "application/postscript";
  // The sv suffix keeps the NUL bytes, where a plain literal would end at the first one. The two
  // masked bytes may hold anything but must exist, so a lone two-byte mark does not match.
  if (MaskedMatch(data, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false)) return "text/plain; charset=utf-16be";
  if (MaskedMatch(data, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false)) return "text/plain; charset=utf-16le";
  if (ExactMatch(data, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  if (ExactMatch(data, "\x00\x00\x01\x00"sv)) return "image/x-icon";
  if (ExactMatch(data, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (ExactMatch(data, "BM")) return "image/bmp";
  if (ExactMatch(data, "GIF87a") || ExactMatch(data, "GIF89a")) return "image/gif";
  // Bytes 4 to 7 of a RIFF file are its length and are masked out. The name at offset 8 is what
  // separates WebP here from AVI and WAVE further down.
  if (MaskedMatch(data, "RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                  false)) {
    return "image/webp";
  }
  if (ExactMatch(data, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (ExactMatch(data, "\xFF\xD8\xFF")) return "image/jpeg";
  // The "A" is spelled \x41 because a plain A after \x00 would be read as one more hex digit of
  // that escape.
  if (MaskedMatch(data, "FORM\x00\x00\x00\x00\x41IFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false)) {
    return "audio/aiff";
  }
  if (MaskedMatch(data, "ID3", "\xFF\xFF\xFF", false)) return "audio/mpeg";
  if (MaskedMatch(data, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false)) return "application/ogg";
  if (MaskedMatch(data, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false)) return "audio/midi";
  if (MaskedMatch(data, "RIFF\x00\x00\x00\x00\x41VI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
                  false)) {
    return "video/avi";
  }
  if (MaskedMatch(data, "RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false)) {
    return "audio/wave";
  }
  if (MP4Match(data)) return "video/mp4";
  if (ExactMatch(data, "\x1A\x45\xDF\xA3")) return "video/webm";
  {
    // The 34 leading bytes are zero in both pattern and mask, so any content passes there. Only
    // "LP" at offset 34 decides, which takes at least 36 bytes of data.
    std::string pat(34, '\0'), mask(34, '\0');
    pat += "LP";
    mask += "\xFF\xFF";
    if (MaskedMatch(data, pat, mask, false)) return "application/vnd.ms-fontobject";
  }
  if (ExactMatch(data, "\x00\x01\x00\x00"sv)) return "font/ttf";
  if (ExactMatch(data, "OTTO")) return "font/otf";
  if (ExactMatch(data, "ttcf")) return "font/collection";
  if (ExactMatch(data, "wOFF")) return "font/woff";
  if (ExactMatch(data, "wOF2")) return "font/woff2";
  if (ExactMatch(data, "\x1F\x8B\x08")) return "application/x-gzip";
  if (ExactMatch(data, "PK\x03\x04")) return "application/zip";
  if (ExactMatch(data, "Rar!\x1A\x07\x00"sv)) return "application/x-rar-compressed";
  if (ExactMatch(data, "Rar!\x1A\x07\x01\x00"sv)) return "application/x-rar-compressed";
  if (ExactMatch(data, "\x00\x61\x73\x6D"sv)) return "application/wasm";
  // Has to come after the signatures: a file opening with printable text such as "%PDF-" could
  // otherwise be reported as plain text.
  if (!LooksBinary(data)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace vux::httpd
