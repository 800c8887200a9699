// Find-and-replace over segment texts and word realignment.

#include <algorithm>
#include <cstdint>

#include "vuro/transcript.h"
#include "base/text.h"
#include "base/unicode.h"
#include "vuro/script_detail.h"
#include "vuro/transcript_text.h"

namespace vux::vuro {

using txt::roundMs;

namespace {

// Counted in code points, for both sides of a rule. The message in ruleError spells the number
// out, so the two must change together.
constexpr std::size_t kMaxTermChars = 200;

bool wordChar(char32_t r) { return base::IsLetter(r) || base::IsDigit(r); }

// The rule's failure message, or empty when it may run.
const char* ruleError(const ReplaceRule& r) {
  if (detail::isBlank(r.From)) return "replace: `from` must not be empty";
  if (base::RuneCount(r.From) > kMaxTermChars || base::RuneCount(r.To) > kMaxTermChars) {
    return "replace: terms are limited to 200 characters";
  }
  return nullptr;
}

}  // namespace

// Scans left to right over code points. Inserted text is not searched again, so replacing "a" by
// "aa" ends, and matches don't overlap: "aa" is found once in "aaa".
std::pair<std::string, int> replaceRunes(std::string_view text, std::string_view from, std::string_view to,
                                         bool wholeWord, bool matchCase) {
  std::u32string t = base::Runes(text);
  std::u32string f = base::Runes(from);
  if (f.empty() || f.size() > t.size()) return {std::string(text), 0};
  if (!matchCase) {
    // The term is lowered once, the text just for the comparison, so unmatched characters keep
    // their case in the output.
    for (char32_t& r : f) r = base::ToLower(r);
  }
  std::string out;
  int count = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    bool match = i + f.size() <= t.size();
    for (std::size_t k = 0; match && k < f.size(); ++k) {
      char32_t c = matchCase ? t[i + k] : base::ToLower(t[i + k]);
      match = c == f[k];
    }
    if (match && wholeWord) {
      // The neighbours are read from the source text, not from the output, so an earlier
      // replacement can't change where a word ends. "cat" matches once in "concat cat".
      match = (i == 0 || !wordChar(t[i - 1])) && (i + f.size() == t.size() || !wordChar(t[i + f.size()]));
    }
    if (match) {
      out.append(to);
      ++count;
      i += f.size();
    } else {
      base::EncodeRune(out, t[i]);
      ++i;
    }
  }
  if (count == 0) return {std::string(text), 0};
  return {std::move(out), count};
}

// Later rules see the results of earlier ones: a to b followed by b to c turns "a" into "c". Word
// timings stay untouched, so they may no longer spell the text until Sanitize realigns them.
int Transcript::ReplaceEverywhere(std::span<const ReplaceRule> rules) {
  int total = 0;
  for (const ReplaceRule& rule : rules) {
    if (const char* err = ruleError(rule)) throw ReplaceError(err, total);
    for (TranscriptSegment& seg : Segments) {
      auto [text, n] = replaceRunes(seg.Text, rule.From, rule.To, rule.WholeWord, rule.MatchCase);
      if (n > 0) {
        seg.Text = std::move(text);
        total += n;
      }
    }
  }
  return total;
}

// May differ from what ReplaceEverywhere returns, because no rule sees another's result: for "a"
// with the rules a to b and b to c this gives 1, the real run 2.
int Transcript::CountReplacements(std::span<const ReplaceRule> rules) const {
  int total = 0;
  for (const ReplaceRule& rule : rules) {
    for (const TranscriptSegment& seg : Segments) {
      total += replaceRunes(seg.Text, rule.From, rule.To, rule.WholeWord, rule.MatchCase).second;
    }
  }
  return total;
}

std::optional<std::vector<std::pair<std::size_t, std::size_t>>> lcsPairs(std::span<const std::string> a,
                                                                         std::span<const std::string> b) {
  const std::size_t n = a.size(), m = b.size();
  const std::size_t w = m + 1;
  // Dividing the budget instead of multiplying the sizes avoids an overflow in the check itself.
  if ((n + 1) > kMaxAlignCells / w) return std::nullopt;
  // Within the budget min(n, m) stays far below 65535, so 16-bit counts hold
  // every entry.
  std::vector<std::uint16_t> L((n + 1) * w, 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint16_t& { return L[i * w + j]; };
  auto same = [&](std::size_t i, std::size_t j) { return !a[i].empty() && a[i] == b[j]; };
  // Entry (i, j) is the longest match of the tails a[i..] and b[j..]. Filling from the end, with
  // the extra row and column at zero, lets the walk below go forwards and yield increasing pairs.
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      at(i, j) = same(i, j) ? static_cast<std::uint16_t>(at(i + 1, j + 1) + 1) : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  std::size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (same(i, j)) {
      pairs.emplace_back(i, j);
      ++i;
      ++j;
    } else if (at(i, j + 1) > at(i + 1, j)) {
      // On a tie the walk skips an entry of a: for "x y" against "y x" the pair found is y.
      ++j;
    } else {
      ++i;
    }
  }
  return pairs;
}

void distributeSpan(std::vector<WordTiming>& words, std::size_t f, std::size_t e,
                    std::span<const std::string> tokens, double a, double b) {
  if (a > b) b = a;
  // The inner minimum keeps the unsigned subtraction from wrapping when f lies past e.
  const std::size_t count = std::min(e - std::min(f, e), tokens.size());
  std::vector<std::size_t> chars(count);
  double total = 0;
  for (std::size_t k = 0; k < count; ++k) {
    chars[k] = base::RuneCount(tokens[k]);
    total += static_cast<double>(chars[k]);
  }
  // If all tokens are empty, each gets an equal share instead of a division by zero.
  if (total == 0) total = static_cast<double>(count);
  double c = a;
  for (std::size_t k = 0; k < count; ++k) {
    WordTiming& w = words[f + k];
    w.StartS = roundMs(c);
    // c itself stays unrounded, so rounding errors don't add up. "hi" and "there" over 1.0 to 2.4
    // have 2 and 5 of 7 characters and get 1.0 to 1.4 and 1.4 to 2.4.
    c += (b - a) * static_cast<double>(chars[k] == 0 ? 1 : chars[k]) / total;
    w.EndS = roundMs(c);
    w.Text = tokens[k];
  }
  if (count > 0) words[f + count - 1].EndS = roundMs(b);
}

// Matches old words to the new tokens by wordish form, copies the times of the pairs, then fills
// each run of unmatched tokens between two pairs through distributeSpan.
std::optional<std::vector<WordTiming>> RealignWords(std::span<const WordTiming> old, std::string_view text) {
  std::vector<std::string> tokens;
  for (std::string_view f : base::Fields(text)) tokens.emplace_back(f);
  if (old.empty() || tokens.empty()) return std::nullopt;

  std::vector<std::string> oldForms, tokForms;
  oldForms.reserve(old.size());
  tokForms.reserve(tokens.size());
  for (const WordTiming& w : old) oldForms.push_back(NormalizeWordish(w.Text));
  for (const std::string& t : tokens) tokForms.push_back(NormalizeWordish(t));
  auto found = lcsPairs(oldForms, tokForms);
  // Of five old words at least three must be found again, of four at least two. As old is not
  // empty, at least one real pair exists from here on.
  if (!found || 2 * found->size() < old.size()) return std::nullopt;
  auto& pairs = *found;

  const std::size_t nOld = old.size(), nTok = tokens.size();
  std::vector<WordTiming> out(nTok);
  for (std::size_t k = 0; k < nTok; ++k) out[k].Text = tokens[k];
  for (auto [i, k] : pairs) {
    out[k].StartS = old[i].StartS;
    out[k].EndS = old[i].EndS;
  }

  // An end marker past both lists, so that tokens after the last match go through the same loop.
  // It must be added after the times are copied, since its indexes are out of range.
  pairs.emplace_back(nOld, nTok);
  // Previous pair as signed indexes; (-1, -1) before the first.
  std::ptrdiff_t pi = -1, pk = -1;
  for (auto [ui, uk] : pairs) {
    auto i = static_cast<std::ptrdiff_t>(ui), k = static_cast<std::ptrdiff_t>(uk);
    if (k - pk > 1) {
      double m, l;
      if (i - pi >= 2) {
        // The tokens replace the unmatched old words between the pairs.
        m = old[pi + 1].StartS;
        l = old[i - 1].EndS;
      } else {
        // Nothing was replaced, so the new tokens go into the gap between their matched
        // neighbours, or the outer edge of the old words where there is no neighbour.
        m = pk >= 0 ? out[pk].EndS : old.front().StartS;
        l = k < static_cast<std::ptrdiff_t>(nTok) ? out[k].StartS : old.back().EndS;
        // Too small a gap is widened by taking 30 percent of a neighbour. If the previous word
        // runs 1.0 to 2.0 and the next starts at 2.0, the previous one now ends at 1.7 and the new
        // tokens share 1.7 to 2.0. At the very front the next word gives up its first 30 percent
        // instead.
        if (l - m < 0.05) {
          if (pk >= 0) {
            WordTiming& prev = out[pk];
            prev.EndS = roundMs(prev.EndS - (prev.EndS - prev.StartS) * 0.3);
            m = prev.EndS;
          } else if (k < static_cast<std::ptrdiff_t>(nTok)) {
            WordTiming& next = out[k];
            m = next.StartS;
            next.StartS = roundMs(next.StartS + (next.EndS - next.StartS) * 0.3);
            l = next.StartS;
          }
        }
      }
      auto first = static_cast<std::size_t>(pk + 1), end = static_cast<std::size_t>(k);
      distributeSpan(out, first, end, std::span<const std::string>(tokens).subspan(first, end - first), m, l);
    }
    pi = i;
    pk = k;
  }

  // Old times may be out of order and the filled spans are rounded, so a last pass makes starts
  // non-decreasing and lifts any end that lies before its start.
  for (std::size_t k = 0; k < nTok; ++k) {
    if (k > 0 && out[k].StartS < out[k - 1].StartS) out[k].StartS = out[k - 1].StartS;
    if (out[k].EndS < out[k].StartS) out[k].EndS = out[k].StartS;
  }
  return out;
}

}  // namespace vux::vuro
