// The caption script of a clip: one event per transcript segment (block
// captions), a karaoke fill per word, or word-by-word events that pop in a
// phrase at a time; keywords drawn in the accent colour, Chinese and
// Japanese wrapped to the frame, and a directional mark for right-to-left
// text. The script works at a fixed 384 x 288 play resolution.
#include <cmath>

#include <fmt/format.h>

#include "base/unicode.h"
#include "highlight/highlight.h"
#include "highlight/render/ass_writers.h"

namespace vux::highlight {

namespace {

// Font sizes and margins in the script are in these units, whatever the video's size; libass
// scales them to the frame.
constexpr int64_t kScriptW = 384;
constexpr int64_t kScriptH = 288;
// The share of the script width left by the two side margins of 10 units.
constexpr double kTextShare = 364.0 / 384.0;

// Halves away from zero; times come from outside, so anything that is not a
// sensible number reads as 0.
int64_t roundHalfAway(double x) {
  // The bound also keeps llround inside the range of int64_t, beyond which its result is
  // unspecified.
  if (!std::isfinite(x) || std::fabs(x) > 1e15) return 0;
  return static_cast<int64_t>(std::llround(x));
}

std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view f : base::Fields(text)) out.emplace_back(f);
  return out;
}

// The separator written before word i: "\N" when a line begins with it.
std::string sepOrBreak(const WordLayout& l, size_t i) {
  // Break offsets ascend, so only the first one can be 0. The index counts within the words the
  // layout was made for, which in popEvents is the phrase and not the segment.
  if (l.breaks && !(*l.breaks)[i].empty() && (*l.breaks)[i].front() == 0) return "\\N";
  return l.seps[i];
}

std::string bodyOf(std::string_view word, const WordLayout& l, size_t i) {
  static const std::vector<int64_t> none;
  return brokenText(word, l.breaks ? (*l.breaks)[i] : none);
}

// The closing \r returns to the style's defaults, so accent and bold end with this word. It also
// cancels every other override in force, so tags meant for later text must come after it.
std::string highlighted(std::string_view hiTag, const std::string& body) {
  return std::string(hiTag) + body + "{\\r}";
}

struct kw {
  std::vector<std::string> keys;
};

}  // namespace

bool hasCJK(std::string_view text) {
  for (char32_t r : base::Runes(text)) {
    if (base::IsScript(r, base::Script::Han) || base::IsScript(r, base::Script::Hiragana) ||
        base::IsScript(r, base::Script::Katakana) || base::IsScript(r, base::Script::Hangul))
      return true;
  }
  return false;
}

// Both sides go through NormalizeWordish, so a phrase matches on normalised words. Phrases left
// with no words are dropped here, which keeps the key lists non-empty for the matcher. The
// returned function owns its lists and does not depend on the phrases argument.
KeywordMatcher keywordMatcher(const std::vector<std::string>& phrases) {
  std::vector<kw> kws;
  for (const std::string& phrase : phrases) {
    kw k;
    for (std::string_view w : base::Fields(phrase)) {
      std::string n = vuro::NormalizeWordish(w);
      if (!n.empty()) k.keys.push_back(std::move(n));
    }
    if (!k.keys.empty()) kws.push_back(std::move(k));
  }
  return [kws = std::move(kws)](const std::vector<std::string>& words) {
    std::vector<bool> flags(words.size(), false);
    if (kws.empty()) return flags;
    std::vector<std::string> norm;
    norm.reserve(words.size());
    for (const std::string& w : words) norm.push_back(vuro::NormalizeWordish(w));
    for (const kw& k : kws) {
      const size_t len = k.keys.size();
      // Slides the phrase over the words: keys "big win" over "the big win" match at i = 1 and
      // flag words 1 and 2. Adding len on the left avoids an unsigned underflow when there are
      // fewer words than keys.
      for (size_t i = 0; i + len <= norm.size(); i++) {
        bool eq = true;
        for (size_t j = 0; j < len && eq; j++) eq = norm[i + j] == k.keys[j];
        if (eq)
          for (size_t j = 0; j < len; j++) flags[i + j] = true;
      }
      if (len != 1) continue;
      // Text without spaces: one caption word may hold a whole phrase
      // around the keyword.
      const std::string& key = k.keys[0];
      for (size_t i = 0; i < norm.size(); i++) {
        // Equal words were flagged above, so only longer ones are searched. The CJK test keeps
        // "cat" from lighting up "category".
        if (flags[i] || norm[i].size() <= key.size() || !hasCJK(words[i])) continue;
        if (norm[i].find(key) != std::string::npos) flags[i] = true;
      }
    }
    return flags;
  };
}

WordLayout wordLayout(const std::vector<std::string>& words, double maxEm) {
  WordLayout l;
  // seps[0] stays empty because nothing precedes the first word.
  l.seps.resize(words.size());
  for (size_t i = 1; i < words.size(); i++) l.seps[i] = wordSep(words[i - 1], words[i]);
  l.breaks = cjkBreaks(words, l.seps, maxEm);
  return l;
}

void writeASSHeader(std::string& buf, std::string_view styleLine) {
  buf += assScriptHeader(kScriptW, kScriptH);
  buf += styleLine;
  buf += '\n';
  buf += kAssEventsHeader;
}

std::string blockText(std::string_view text, const captionParams& p) {
  std::vector<std::string> words = splitWords(text);
  if (words.empty()) return assEscapeText(text);
  std::vector<bool> flags = p.match ? p.match(words) : std::vector<bool>(words.size(), false);
  WordLayout l;
  // Unlike wordLayout this joins with a space throughout: the words come from splitting the text
  // at whitespace, so each gap was there in the source.
  l.seps.assign(words.size(), " ");
  l.seps[0].clear();
  l.breaks = cjkBreaks(words, l.seps, p.maxEm);
  std::string out;
  for (size_t i = 0; i < words.size(); i++) {
    if (i > 0) out += sepOrBreak(l, i);
    std::string body = bodyOf(words[i], l, i);
    out += flags[i] ? highlighted(p.hiTag, body) : body;
  }
  return out;
}

// Each \k tag holds a duration in centiseconds, and libass adds them up from the event's start. A
// word's fill runs until the next word starts, so pauses between words belong to the word before
// them.
std::string karaokeText(const std::vector<vuro::WordTiming>& words, std::string_view hiTag, double segStart,
                        double segEnd, double maxEm, const std::vector<bool>& flags) {
  std::vector<std::string> texts;
  for (const auto& w : words) texts.push_back(w.Text);
  WordLayout l = wordLayout(texts, maxEm);
  std::string out;
  double prevEnd = segStart;
  for (size_t i = 0; i < words.size(); i++) {
    const double start = words[i].StartS;
    int64_t gap = roundHalfAway((start - prevEnd) * 100);
    // An empty syllable delays the first fill: a segment from 1.0 whose first word starts at 1.2
    // opens with {\k20}. Later words find no gap, since prevEnd is already at or past their start.
    if (gap > 0) out += fmt::format("{{\\k{}}}", gap);
    double next = i + 1 < words.size() ? words[i + 1].StartS : segEnd;
    // Words out of order would give a negative duration; this makes it zero, and the minimum of 1
    // below then applies.
    if (start > next) next = start;
    int64_t dur = std::max<int64_t>(1, roundHalfAway((next - start) * 100));
    prevEnd = next;
    if (i > 0) out += sepOrBreak(l, i);
    std::string body = bodyOf(texts[i], l, i);
    if (i < flags.size() && flags[i]) body = highlighted(hiTag, body);
    out += fmt::format("{{\\k{}}}{}", dur, body);
  }
  return out;
}

std::string popEvents(std::string_view segText, const std::vector<vuro::WordTiming>& words, double segEnd,
                      const captionParams& p) {
  const size_t phraseLen = p.style.PhraseWords < 1 ? 4 : static_cast<size_t>(p.style.PhraseWords);
  int64_t scale = roundHalfAway(100 * p.style.PopScale);
  // Scales that would not visibly grow, or make no sense, fall back to 60: a PopScale of 1.0 gives
  // 100 and is replaced.
  if (scale < 1 || scale > 99) scale = 60;
  const int64_t grow = p.style.PopMs < 1 ? 120 : p.style.PopMs;
  // Starts the word at the reduced scale and grows it to full size over the first grow
  // milliseconds of its event.
  const std::string popTag = fmt::format("{{\\fscx{}\\fscy{}\\t(0,{},\\fscx100\\fscy100)}}", scale, scale, grow);

  std::vector<std::string> texts;
  for (const auto& w : words) texts.push_back(w.Text);
  std::vector<bool> flags = p.match ? p.match(texts) : std::vector<bool>(texts.size(), false);
  // Taken from the whole segment, so the direction cannot flip between phrases that lean to
  // different scripts.
  const std::string mark = bidiMark(segText);

  std::string out;
  // Each word gets an event that shows its phrase up to and including that word and lasts until
  // the next word starts. With six words and a phrase length of 4, word 3 completes the first
  // phrase and stays until word 4 opens the second.
  for (size_t first = 0; first < words.size(); first += phraseLen) {
    const size_t last = std::min(words.size(), first + phraseLen);  // one past the phrase
    std::vector<std::string> phrase(texts.begin() + static_cast<std::ptrdiff_t>(first),
                                    texts.begin() + static_cast<std::ptrdiff_t>(last));
    // Laid out once for the full phrase, so line breaks do not move as further words appear.
    WordLayout l = wordLayout(phrase, p.maxEm);
    const double phraseEnd = last < words.size() ? words[last].StartS : segEnd;
    for (size_t j = 0; j < phrase.size(); j++) {
      const double start = words[first + j].StartS;
      double end = j + 1 < phrase.size() ? words[first + j + 1].StartS : phraseEnd;
      // Words with equal or reversed start times still get one centisecond, as an event needs an
      // end after its start.
      if (!(start < end)) end = start + 0.01;
      std::string text = mark;
      // Only the phrase's first event fades in; on the others the words already visible would
      // flicker.
      if (j == 0) text += "{\\fad(80,0)}";
      for (size_t k = 0; k < j; k++) {
        if (k > 0) text += sepOrBreak(l, k);
        std::string body = bodyOf(phrase[k], l, k);
        text += flags[first + k] ? highlighted(p.hiTag, body) : body;
      }
      if (j > 0) text += sepOrBreak(l, j);
      // Placed after the earlier words and their separator so that only the new word grows.
      text += popTag;
      // No reset is needed, since the current word is the last thing in its event.
      if (flags[first + j]) text += p.hiTag;
      text += bodyOf(phrase[j], l, j);
      out += fmt::format("Dialogue: 0,{},{},Default,,0,0,0,,{}\n", assTime(start), assTime(end), text);
    }
  }
  return out;
}

std::string buildCaptionScript(const vuro::Transcript& transcript, std::string_view styleLine,
                               const captionParams& p) {
  std::string buf;
  writeASSHeader(buf, styleLine);
  for (const vuro::TranscriptSegment& seg : transcript.Segments) {
    std::string text = p.upper ? base::ToUpper(seg.Text) : seg.Text;
    std::vector<vuro::WordTiming> words = seg.Words;
    if (p.upper)
      for (auto& w : words) w.Text = base::ToUpper(w.Text);
    // Pop takes precedence over karaoke, and both need word timings; a segment without them is
    // drawn as a block. popEvents writes complete Dialogue lines with their own mark, hence the
    // continue.
    if (p.style.Highlight == "pop" && !words.empty()) {
      buf += popEvents(text, words, seg.EndS, p);
      continue;
    }
    std::string body;
    if (p.style.Karaoke && !words.empty()) {
      std::vector<std::string> texts;
      for (const auto& w : words) texts.push_back(w.Text);
      std::vector<bool> flags = p.match ? p.match(texts) : std::vector<bool>(texts.size(), false);
      body = karaokeText(words, p.hiTag, seg.StartS, seg.EndS, p.maxEm, flags);
    } else {
      body = blockText(text, p);
    }
    buf += fmt::format("Dialogue: 0,{},{},Default,,0,0,0,,{}{}\n", assTime(seg.StartS), assTime(seg.EndS),
                       bidiMark(text), body);
  }
  return buf;
}

std::string BuildSubtitleASSFor(const vuro::Transcript& transcript, const std::optional<vuro::CaptionSpec>& settings,
                                const std::optional<vuro::Brand>& brand, int64_t width, int64_t height) {
  if (!settings || settings->Style.empty() || settings->Style == "none") return "";
  std::optional<vuro::CaptionStyle> style = vuro::CaptionStyleByID(settings->Style);
  if (!style) return "";

  // Alignments follow the numeric keypad: 2 is bottom centre, 5 the middle, 8 top centre.
  int64_t alignment = 2;
  if (settings->Pos == "top") alignment = 8;
  else if (settings->Pos == "center") alignment = 5;

  std::string font = settings->Font;
  if (font.empty() && brand) font = brand->Font;

  int64_t size = 0;
  if (settings->Size > 0 && width >= 1 && height >= 1) {
    // The size is meant as pixels on a frame 1080 wide and is converted to script units: 60 on
    // 1080 x 1920 gives 60 * 288 / 1920 = 9. Results below 6 are raised to 6, and a size of 0
    // leaves the style's own in force.
    double scaled = static_cast<double>(settings->Size) * static_cast<double>(width) / 1080 * static_cast<double>(kScriptH) /
                    static_cast<double>(height);
    size = std::max<int64_t>(6, roundHalfAway(scaled));
  }
  const int64_t effective = size > 0 ? size : style->FontSize;

  std::string accent = settings->Accent;
  if (accent.empty() && brand) accent = brand->Accent;
  if (accent.empty()) {
    try {
      // Last choice after the settings and the brand. If the catalog throws, accent stays empty
      // and assColorAlpha turns it into white.
      accent = vuro::TreatmentCatalog().Brand.Accent;
    } catch (const std::exception&) {
    }
  }

  captionParams p;
  p.style = *style;
  // An opaque colour starts with "&H00"; dropping those four characters leaves the BBGGRR digits
  // that \c takes, so "#ff8000" becomes {\c&H0080FF&\b1}.
  p.hiTag = "{\\c&H" + assColorAlpha(accent, 1).substr(4) + "&\\b1}";
  p.upper = settings->Case == "upper";
  p.match = keywordMatcher(settings->Keywords);
  if (effective >= 1 && width >= 1 && height >= 1) {
    // The usable width in pixels divided by the font size in pixels, less 5 percent as slack for
    // the estimated glyph widths. At 1080 x 1920 with size 9 that is 1023.75 / 60 * 0.95, about
    // 16.2 em. Without a known frame size maxEm stays 0 and nothing is wrapped.
    p.maxEm = static_cast<double>(width) * kTextShare /
              (static_cast<double>(effective) * static_cast<double>(height) / static_cast<double>(kScriptH)) * 0.95;
  }
  std::string styleLine = styleLineFor(settings->Color, font, size, alignment, *style);
  return buildCaptionScript(transcript, styleLine, p);
}

std::string BuildSubtitleASSScript(const vuro::Transcript& transcript, std::string_view styleLine) {
  std::string buf;
  writeASSHeader(buf, styleLine);
  for (const vuro::TranscriptSegment& seg : transcript.Segments) {
    // The speaker's name is joined before marking and escaping, so its letters count towards the
    // direction and its braces are replaced as well.
    std::string text = seg.Speaker.empty() ? seg.Text : seg.Speaker + ": " + seg.Text;
    buf += fmt::format("Dialogue: 0,{},{},Default,,0,0,0,,{}{}\n", assTime(seg.StartS), assTime(seg.EndS),
                       bidiMark(text), assEscapeText(text));
  }
  return buf;
}

}  // namespace vux::highlight
