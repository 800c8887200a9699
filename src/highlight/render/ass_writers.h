// The ASS scripts that a render burns into the picture, besides the titles:
// the caption style line, the caption script (block, karaoke and word by
// word), the line breaker for Chinese and Japanese captions, editorial cards
// and speaker chips. Every writer is a pure function over read-only tables
// and the embedded catalog, safe to call from several threads at once; none
// of them fails.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vuro/catalog.h"
#include "vuro/plan.h"
#include "vuro/transcript.h"

namespace vux::highlight {

// ---- shared script pieces ----------------------------------------------------

// "[Script Info]" through the style format line, at a play resolution of
// w x h (already defaulted by the caller).
std::string assScriptHeader(int64_t w, int64_t h);
// An empty line, "[Events]" and the event format line.
extern const std::string_view kAssEventsHeader;

// ---- caption style lines -----------------------------------------------------

// The caption script's one style line, "Style: Default,..." without a line
// end. primary (may be empty) overrides the style's primary colour, and its
// secondary colour too except for the karaoke style, whose secondary is the
// not-yet-sung fill; font "" names Arial (any other family is sanitised);
// size below 1 keeps the style's size; alignment below 1 means 2.
std::string styleLineFor(std::string_view primary, std::string_view font, int64_t size, int64_t alignment,
                         vuro::CaptionStyle style);
// The catalog's caption style ids without "none", then "none" once.
std::vector<std::string> SubtitleStyleNames();
// A path as one option value of the ass/subtitles filter (filename=,
// fontsdir=): absolute, escaped for the option parser and the graph parser
// both.
std::string escapeSubtitleFilterPath(std::string_view path);

// ---- CJK line breaking -------------------------------------------------------

// Per word, the ascending rune offsets before which a new line begins;
// offset 0 means the word starts a line (its separator becomes "\N").
using BreakLists = std::vector<std::vector<int64_t>>;

// Han, Hiragana, Katakana, U+3000..U+303F and U+FF00..U+FFEF.
bool noSpaceRune(char32_t r);
// "" between two no-space runes, else " ".
std::string wordSep(std::string_view prev, std::string_view next);
// 1 for no-space and Hangul runes, 0.3 for a space, 0.55 otherwise.
double emWidth(char32_t r);
// False when next may not begin a line or prev may not end one.
bool canBreakBetween(char32_t prev, char32_t next);
// Breaks that wrap the words within maxEm as evenly as possible; nothing
// when wrapping is off (maxEm <= 0), the text has no no-space rune, or it
// fits. seps[i] is the text before word i (seps[0] is never used).
std::optional<BreakLists> cjkBreaks(const std::vector<std::string>& words, const std::vector<std::string>& seps,
                                    double maxEm);
struct GreedyBreaks {
  BreakLists breaks;
  int64_t lines = 1;
};
GreedyBreaks layoutBreaks(const std::vector<std::string>& words, const std::vector<std::string>& seps, double maxEm);
// The least ragged layout into exactly n lines, or nothing.
std::optional<BreakLists> balancedBreaks(const std::vector<std::string>& words, const std::vector<std::string>& seps,
                                         int64_t n, double maxEm);
// The word escaped for an event, with "\N" at every break inside it.
std::string brokenText(std::string_view word, const std::vector<int64_t>& breaks);

// ---- captions ----------------------------------------------------------------

// One flag per word: true where the word is part of a keyword match.
using KeywordMatcher = std::function<std::vector<bool>(const std::vector<std::string>&)>;

struct captionParams {
  vuro::CaptionStyle style;
  std::string hiTag;  // "{\c&HBBGGRR&\b1}"
  bool upper = false;
  KeywordMatcher match;
  double maxEm = 0;  // 0: no wrapping
};

// The caption script of a transcript, or "" when the settings ask for no
// captions (absent, style empty, "none" or not in the catalog).
std::string BuildSubtitleASSFor(const vuro::Transcript& transcript, const std::optional<vuro::CaptionSpec>& settings,
                                const std::optional<vuro::Brand>& brand, int64_t width, int64_t height);
std::string buildCaptionScript(const vuro::Transcript& transcript, std::string_view styleLine,
                               const captionParams& p);
void writeASSHeader(std::string& buf, std::string_view styleLine);
std::string blockText(std::string_view text, const captionParams& p);
std::string karaokeText(const std::vector<vuro::WordTiming>& words, std::string_view hiTag, double segStart,
                        double segEnd, double maxEm, const std::vector<bool>& flags);
std::string popEvents(std::string_view segText, const std::vector<vuro::WordTiming>& words, double segEnd,
                      const captionParams& p);
struct WordLayout {
  std::vector<std::string> seps;
  std::optional<BreakLists> breaks;
};
WordLayout wordLayout(const std::vector<std::string>& words, double maxEm);
KeywordMatcher keywordMatcher(const std::vector<std::string>& phrases);
// Some rune of the Han, Hiragana, Katakana or Hangul script.
bool hasCJK(std::string_view text);
// Plain burned-in subtitles ("Speaker: text") under the caller's style line.
std::string BuildSubtitleASSScript(const vuro::Transcript& transcript, std::string_view styleLine);

// ---- editorial cards ---------------------------------------------------------

struct cardStyle {
  std::string name;
  int64_t size = 0;
  std::string primary;
  bool bold = false;
  bool italic = false;
  int64_t alignment = 0;
  int64_t marginV = 0;
  int64_t outline = 0;
  std::string box;  // "" = no box
};

// The cards of a plan at the video's size (1080 x 1920 when unknown); ""
// without cards.
std::string BuildCardASS(int64_t width, int64_t height, const std::vector<vuro::PlacedCard>& cards,
                         const std::optional<vuro::Brand>& brand);
std::string cardStyleLine(std::string_view font, int64_t width, const cardStyle& s);

// ---- speaker chips -----------------------------------------------------------

// Name tags of the plan's named speakers over the transcript's turns; ""
// when nothing shows.
std::string BuildSpeakerTagASS(int64_t width, int64_t height, const vuro::Transcript* transcript,
                               const vuro::Plan* plan);
bool segmentIsSplitAt(const vuro::Plan& plan, double t);
bool isLightColor(std::string_view color);
std::string sortStyleBlock(std::string_view script);

}  // namespace vux::highlight
