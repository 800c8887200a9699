#include "vuro/transcript_text.h"

#include "base/unicode.h"

namespace vux::vuro::txt {

std::string cutText(std::string_view s, std::size_t n) {
  std::u32string rs = base::Runes(s);
  if (rs.size() <= n) return std::string(s);
  std::string kept = base::FromRunes(std::u32string_view(rs).substr(0, n));
  std::size_t sp = kept.rfind(' ');
  if (sp != std::string::npos && sp >= kept.size() / 2) kept.resize(sp);
  kept += "\u2026";
  return kept;
}

}  // namespace vux::vuro::txt
