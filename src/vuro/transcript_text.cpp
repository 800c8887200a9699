/*
 * Shortens display text and builds the word keys used to compare speech, with flattenText tidying
 * spaces and apostrophes before it hands over to cutText.
 */
#include "vuro/transcript_text.h"

#include <algorithm>

#include "base/unicode.h"
#include "vuro/script_detail.h"
#include "vuro/transcript.h"

namespace vux::vuro::txt {

std::string cutText(std::string_view s, std::size_t n) {
  std::u32string rs = base::Runes(s);
  if (rs.size() <= n) return std::string(s);
  std::string kept = base::FromRunes(std::u32string_view(rs).substr(0, n));
  // The space is sought in the kept part alone: "hello world again" cut to 11 keeps "hello world"
  // and then falls back to "hello…". The ellipsis comes on top of n.
  std::size_t sp = kept.rfind(' ');
  if (sp != std::string::npos && sp >= kept.size() / 2) kept.resize(sp);
  kept += "\u2026";
  return kept;
}

std::string flattenText(std::string_view s, std::size_t n) {
  std::string collapsed = detail::collapseSpace(s);
  std::string curled;
  curled.reserve(collapsed.size());
  for (char c : collapsed) {
    if (c == '\'') {
      curled += "\u2019";
    } else {
      curled.push_back(c);
    }
  }
  return cutText(curled, n);
}

std::vector<std::string> tokenKeys(std::string_view s) {
  std::vector<std::string> out;
  for (std::string_view f : base::Fields(s)) {
    std::string w = NormalizeWordish(f);
    if (!w.empty()) out.push_back(std::move(w));
  }
  return out;
}

bool containsRun(const std::vector<std::string>& hay, const std::vector<std::string>& needle) {
  // The empty case needs its own test because std::search reports an empty needle as found at the
  // start.
  if (needle.empty() || needle.size() > hay.size()) return false;
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

}  // namespace vux::vuro::txt
