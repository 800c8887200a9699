// Line breaking for captions in Chinese and Japanese, which have no spaces
// between words: where a line may break (the Japanese rules for punctuation
// and small kana), a greedy layout that finds how many lines are needed, and
// the least ragged layout into that many lines.
#include <algorithm>
#include <limits>
#include <string_view>

#include "base/unicode.h"
#include "highlight/highlight.h"
#include "highlight/render/ass_writers.h"

namespace vux::highlight {

namespace {

// May not begin a line: closing marks, prolonged sound and small kana,
// iteration marks.
constexpr std::u32string_view kNoLineStart =
    U"、。，．・：；？！ー～…‥）」』】〕〉》ぁぃぅぇぉっゃゅょゎァィゥェォッャュョヮヵヶ々ゝゞヽヾ";
// May not end a line: opening brackets.
constexpr std::u32string_view kNoLineEnd = U"（「『【〔〈《";

// What the layouts know of one rune position, across all words.
struct slot {
  int64_t unit = 0;    // word index
  int64_t offset = 0;  // rune offset inside the word
  bool inner = false;  // offset > 0
};

struct position {
  double width = 0;
  // Kept apart from the width because it vanishes when the line breaks before this rune.
  double sep = 0;  // the word's separator, on the first rune of a later word
  slot where;
  bool canBreak = false;
};

// Width in em, estimated per rune and not measured from a font.
double textWidth(std::string_view s) {
  double w = 0;
  for (char32_t r : base::Runes(s)) w += emWidth(r);
  return w;
}

// Every rune of the words in order, with where a new line may begin.
std::vector<position> positionsOf(const std::vector<std::string>& words, const std::vector<std::string>& seps) {
  std::vector<position> out;
  bool havePrev = false;
  char32_t prev = 0;
  for (size_t i = 0; i < words.size(); i++) {
    std::u32string runes = base::Runes(words[i]);
    for (size_t k = 0; k < runes.size(); k++) {
      char32_t r = runes[k];
      position p;
      p.width = emWidth(r);
      p.where = slot{static_cast<int64_t>(i), static_cast<int64_t>(k), k > 0};
      if (k == 0) {
        // seps[i] stands before word i, so the first entry is not used.
        if (i > 0 && i < seps.size()) p.sep = textWidth(seps[i]);
        // Between words the punctuation rules alone decide. Inside a word both runes must also be
        // of the kind written without spaces, so a Latin word is not split.
        p.canBreak = havePrev && canBreakBetween(prev, r);
      } else {
        p.canBreak = noSpaceRune(prev) && noSpaceRune(r) && canBreakBetween(prev, r);
      }
      out.push_back(p);
      prev = r;
      havePrev = true;
    }
  }
  return out;
}

}  // namespace

// Hangul is left out because Korean puts spaces between words. The two ranges add CJK punctuation
// and the full-width and half-width forms.
bool noSpaceRune(char32_t r) {
  return base::IsScript(r, base::Script::Han) || base::IsScript(r, base::Script::Hiragana) ||
         base::IsScript(r, base::Script::Katakana) || (r >= 0x3000 && r <= 0x303F) || (r >= 0xFF00 && r <= 0xFFEF);
}

// The space is dropped only when both touching runes need none: 東京 and に join directly, while
// iPhone and を keep a space.
std::string wordSep(std::string_view prev, std::string_view next) {
  std::u32string a = base::Runes(prev), b = base::Runes(next);
  if (!a.empty() && !b.empty() && noSpaceRune(a.back()) && noSpaceRune(b.front())) return "";
  return " ";
}

double emWidth(char32_t r) {
  if (noSpaceRune(r) || base::IsScript(r, base::Script::Hangul)) return 1;
  if (r == U' ') return 0.3;
  return 0.55;
}

bool canBreakBetween(char32_t prev, char32_t next) {
  return kNoLineStart.find(next) == std::u32string_view::npos && kNoLineEnd.find(prev) == std::u32string_view::npos;
}

// Fills each line until the next rune would pass maxEm. A rune that may not start a line stays on
// the current one even if that makes it too wide. Five kanji in one word with maxEm 3 break at
// offset 3; an offset of 0 means the line starts with the word itself.
GreedyBreaks layoutBreaks(const std::vector<std::string>& words, const std::vector<std::string>& seps,
                          double maxEm) {
  GreedyBreaks g;
  g.breaks.resize(words.size());
  double line = 0;
  for (const position& p : positionsOf(words, seps)) {
    if (p.canBreak && line > 0 && line + p.sep + p.width > maxEm) {
      g.breaks[p.where.unit].push_back(p.where.offset);
      g.lines++;
      line = p.width;
    } else {
      line += p.sep + p.width;
    }
  }
  return g;
}

// Finds the split into exactly n lines with the least sum of squared distances from the average
// width. Ten kanji with maxEm 6 break greedily as 6 and 4, but here as 5 and 5.
std::optional<BreakLists> balancedBreaks(const std::vector<std::string>& words, const std::vector<std::string>& seps,
                                         int64_t n, double maxEm) {
  if (n < 1) return std::nullopt;
  const std::vector<position> pos = positionsOf(words, seps);
  const size_t N = pos.size();
  // Running totals, so the width of any stretch comes from subtractions. Separators have their own
  // total because the one at a line's start must be left out.
  std::vector<double> W(N + 1, 0), S(N + 1, 0);
  for (size_t k = 0; k < N; k++) {
    W[k + 1] = W[k] + pos[k].width;
    S[k + 1] = S[k] + pos[k].sep;
  }
  const double target = (W[N] + S[N]) / static_cast<double>(n);
  // Candidate line edges: the start, every permitted break and the end.
  std::vector<size_t> points = {0};
  for (size_t k = 1; k < N; k++)
    if (pos[k].canBreak) points.push_back(k);
  points.push_back(N);
  const size_t P = points.size();

  constexpr double inf = std::numeric_limits<double>::infinity();
  // cost[v][e] is the least cost of setting everything before points[e] in v lines, and from[v][e]
  // is the point where the last of those lines begins.
  std::vector<std::vector<double>> cost(static_cast<size_t>(n) + 1, std::vector<double>(P, inf));
  std::vector<std::vector<size_t>> from(static_cast<size_t>(n) + 1, std::vector<size_t>(P, 0));
  cost[0][0] = 0;
  for (size_t v = 1; v <= static_cast<size_t>(n); v++) {
    for (size_t e = 1; e < P; e++) {
      for (size_t a = 0; a < e; a++) {
        if (cost[v - 1][a] == inf) continue;
        const size_t pa = points[a], pe = points[e];
        // Starting the separator sum at pa + 1 drops the space before the line's first rune.
        const double width = W[pe] - W[pa] + S[pe] - S[pa + 1];
        // A single rune may exceed the limit, since it cannot be divided further.
        if (width > maxEm && pe - pa > 1) continue;
        double c = cost[v - 1][a] + (width - target) * (width - target);
        if (pa < N && pos[pa].where.inner) c += 4;
        if (c < cost[v][e]) {
          cost[v][e] = c;
          from[v][e] = a;
        }
      }
    }
  }
  // No layout exists when, for example, a Latin word is wider than maxEm; cjkBreaks then keeps the
  // greedy breaks.
  if (cost[static_cast<size_t>(n)][P - 1] == inf) return std::nullopt;
  BreakLists out(words.size());
  size_t e = P - 1;
  // Walks back from the last line. It stops at the second because the first line starts at the
  // text's beginning and needs no break.
  for (size_t v = static_cast<size_t>(n); v >= 2; v--) {
    size_t a = from[v][e];
    const slot& s = pos[points[a]].where;
    out[s.unit].push_back(s.offset);
    e = a;
  }
  // The walk collected offsets from the end, while brokenText needs them ascending.
  for (auto& list : out) std::sort(list.begin(), list.end());
  return out;
}

std::optional<BreakLists> cjkBreaks(const std::vector<std::string>& words, const std::vector<std::string>& seps,
                                    double maxEm) {
  // Written as a negation so that NaN is rejected too.
  if (!(maxEm > 0)) return std::nullopt;
  bool any = false;
  double total = 0;
  for (size_t i = 0; i < words.size(); i++) {
    for (char32_t r : base::Runes(words[i])) {
      any = any || noSpaceRune(r);
      total += emWidth(r);
    }
    if (i > 0 && i < seps.size()) total += textWidth(seps[i]);
  }
  // No result means nothing to break here: the text has no rune of this kind or fits on one line.
  if (!any || total <= maxEm) return std::nullopt;
  GreedyBreaks greedy = layoutBreaks(words, seps, maxEm);
  if (auto balanced = balancedBreaks(words, seps, greedy.lines, maxEm)) return balanced;
  return greedy.breaks;
}

// Offset 0 is dropped because that break falls before the word, not inside it. Breaks must be
// ascending; with {3}, 日本語字幕 becomes 日本語\N字幕.
std::string brokenText(std::string_view word, const std::vector<int64_t>& breaks) {
  std::vector<int64_t> kept;
  for (int64_t b : breaks)
    if (b > 0) kept.push_back(b);
  if (kept.empty()) return assEscapeText(word);
  std::u32string runes = base::Runes(word);
  const int64_t count = static_cast<int64_t>(runes.size());
  std::string out;
  int64_t from = 0;
  for (int64_t b : kept) {
    if (b > count) break;
    if (b < from) continue;
    // Each piece is escaped by itself, since offsets count the raw runes and the added \N must
    // remain a line break.
    out += assEscapeText(base::FromRunes(runes.substr(from, b - from)));
    out += "\\N";
    from = b;
  }
  out += assEscapeText(base::FromRunes(runes.substr(from)));
  return out;
}

}  // namespace vux::highlight
