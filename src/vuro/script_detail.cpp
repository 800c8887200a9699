/*
 * Supplies the text and number helpers behind script reading and printing, largely by handing the
 * work to the base library. The number helpers build on trimFloat and formatTime and fall back to
 * full precision when rounding would lose a value entirely.
 */
#include "vuro/script_detail.h"

#include "base/text.h"
#include "base/unicode.h"
#include "vuro/script.h"

namespace vux::vuro::detail {

std::string goQuote(std::string_view s) { return base::Quote(s); }

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Restarts from s, because out may already be partly lower-cased.
    if (static_cast<unsigned char>(c) >= 0x80) return base::ToLower(s);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string collapseSpace(std::string_view s) {
  std::string out;
  for (auto f : base::Fields(s)) {
    if (!out.empty()) out.push_back(' ');
    out.append(f);
  }
  return out;
}

std::string_view trimSpace(std::string_view s) { return base::TrimSpace(s); }

bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

std::size_t runeCount(std::string_view s) { return base::RuneCount(s); }

bool isIdentifier(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Tiny values may come out with an exponent, such as 1e-05, which parseFinite accepts.
std::string exactNumber(double v) { return base::FormatFloat(v, 'g', -1); }

std::string nonZeroNumber(double v) {
  std::string s = trimFloat(v);
  return v != 0 && s == "0" ? exactNumber(v) : s;
}

std::string nonZeroTime(double v) {
  std::string s = formatTime(v);
  // For example 0.0004 is returned as 0.0004, since 00:00 would read back as zero.
  return v > 0 && s == "00:00" ? exactNumber(v) : s;
}

}  // namespace vux::vuro::detail
