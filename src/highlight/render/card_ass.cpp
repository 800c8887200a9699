// Editorial cards drawn by libass at the video's own size: a pulled quote, a
// big number with a label, a list that builds item by item, or a title with
// a subtitle. Sizes and vertical positions are fractions of the frame
// height, the side margins a tenth of its width.
#include <cmath>

#include <fmt/format.h>

#include "base/unicode.h"
#include "brandfonts/brandfonts.h"
#include "highlight/highlight.h"
#include "highlight/render/ass_writers.h"

namespace vux::highlight {

namespace {

// ASS colours are written alpha, blue, green, red, and an alpha of 00 is fully opaque.
constexpr std::string_view kWhite = "&H00FFFFFF";
constexpr std::string_view kFade = "{\\fad(150,150)}";

// round(h * f), f the nearest double to the fraction.
int64_t frac(int64_t h, double f) { return static_cast<int64_t>(std::llround(static_cast<double>(h) * f)); }

// The plan's brand accent wins, then the catalog's. The literal yellow stands in when the catalog
// throws, so a card without its own accent can still be drawn.
std::string fallbackAccent(const std::optional<vuro::Brand>& brand) {
  if (brand && !brand->Accent.empty()) return brand->Accent;
  try {
    return vuro::TreatmentCatalog().Brand.Accent;
  } catch (const std::exception&) {
    return "#ffee00";
  }
}

// The joined text only picks a font family by script and is not shown, so it stays unescaped.
std::string cardText(const vuro::PlacedCard& c) {
  std::string s = c.Primary + " " + c.Sub + " ";
  for (size_t i = 0; i < c.Items.size(); i++) {
    if (i > 0) s += ' ';
    s += c.Items[i];
  }
  return s;
}

std::string E(std::string_view s) { return assEscapeText(s); }
// Upper-casing comes before escaping so that it cannot alter the sequences the escaping adds.
std::string EU(std::string_view s) { return assEscapeText(base::ToUpper(s)); }

}  // namespace

// A non-empty box gives border style 4, the libass mode with one background box behind the whole
// event, and turns the shadow off. An empty one gives border style 1, an outline with a shadow of
// 1. Encoding -1 lets libass detect the text direction.
std::string cardStyleLine(std::string_view font, int64_t width, const cardStyle& s) {
  const bool box = !s.box.empty();
  return fmt::format("Style: {},{},{},{},{},&H00000000,{},{},{},0,0,100,100,0,0,{},{},{},{},{},{},{},-1", s.name,
                     font, s.size, s.primary, s.primary, box ? s.box : "&H80000000", s.bold ? "-1" : "0",
                     s.italic ? "-1" : "0", box ? 4 : 1, s.outline, box ? 0 : 1, s.alignment, width / 10,
                     width / 10, s.marginV);
}

std::string BuildCardASS(int64_t W, int64_t H, const std::vector<vuro::PlacedCard>& cards,
                         const std::optional<vuro::Brand>& brand) {
  if (cards.empty()) return "";
  if (W < 1) W = 1080;
  if (H < 1) H = 1920;
  const std::string brandFont = brand ? styleFontFamily(brand->Font, "") : "";
  const std::string defaultAccent = fallbackAccent(brand);

  std::string styles, events;
  for (size_t n = 0; n < cards.size(); n++) {
    const vuro::PlacedCard& c = cards[n];
    // Each card has its own style prefix, C0, C1 and so on, so cards with different fonts, accents
    // or margins can share one script.
    const std::string P = fmt::format("C{}", n);
    std::string font = brandFont;
    if (font.empty()) font = brandfonts::ScriptFamily(cardText(c));
    if (font.empty()) font = "Arial";
    const std::string accent = assColorAlpha(c.Accent.empty() ? defaultAccent : c.Accent, 1);

    // Alignments follow the numeric keypad: 8 is top centre, 5 the middle, 2 bottom centre. At H =
    // 1920 the margin is 192 from the top or 461 from the bottom.
    int64_t align = 5, margin = 0;
    if (c.Pos == "top") {
      align = 8;
      margin = frac(H, 0.1);
    } else if (c.Pos == "bottom") {
      align = 2;
      margin = frac(H, 0.24);
    }
    const std::string start = assTime(c.Start), end = assTime(c.Start + c.Dur);
    // The suffix given here must match the one used in event and in the \r overrides below, since
    // libass finds a style by its full name.
    auto style = [&](std::string_view suffix, int64_t size, std::string_view primary, bool bold, int64_t outline,
                     std::string_view box, int64_t a, int64_t m) {
      cardStyle s{P + std::string(suffix), size, std::string(primary), bold, false, a, m, outline, std::string(box)};
      styles += cardStyleLine(font, W, s);
      styles += '\n';
    };
    auto event = [&](std::string_view suffix, std::string_view text) {
      events += fmt::format("Dialogue: 2,{},{},{}{},,0,0,0,,{}\n", start, end, P, suffix, text);
    };

    if (c.Type == "quote") {
      style("q", frac(H, 1.0 / 22), kWhite, true, 2, "", align, margin);
      style("m", frac(H, 1.0 / 10), accent, true, 0, "", align, margin);
      style("a", frac(H, 1.0 / 36), "&H00111111", true, frac(H, 1.0 / 160), accent, align, margin);
      // Each \r switches the text that follows to another of the card's styles, while alignment
      // and margins stay those of the event's style. At H = 1920 the mark is 192 high and the
      // quote 87.
      std::string body = "{\\r" + P + "m}\u201C{\\r" + P + "q}\\N" + EU(c.Primary);
      if (!c.Speaker.empty()) body += "\\N{\\r" + P + "a}" + EU(c.Speaker);
      event("q", std::string(kFade) + bidiMark(c.Primary) + body);
    } else if (c.Type == "callout") {
      style("n", frac(H, 1.0 / 8), accent, true, 0, "&H73000000", align, margin);
      style("l", frac(H, 1.0 / 28), kWhite, true, 0, "&H73000000", align, margin);
      std::string body = E(c.Primary);
      if (!c.Sub.empty()) body += "\\N{\\r" + P + "l}" + EU(c.Sub);
      event("n", std::string(kFade) + bidiMark(c.Primary) + body);
    } else if (c.Type == "list") {
      // A list ignores the card's position: heading and items hang from the top left, because the
      // item coordinates below are computed from this margin and size.
      const int64_t headingMargin = frac(H, 0.3), headingSize = frac(H, 1.0 / 26);
      style("t", headingSize, kWhite, false, 2, "", 7, headingMargin);
      style("i", frac(H, 1.0 / 20), kWhite, true, 2, "", 7, 0);
      event("t", std::string(kFade) + bidiMark(c.Primary) + EU(c.Primary));
      const size_t count = c.Items.size();
      // The extra step keeps the last item on screen for a while and avoids dividing by zero for
      // an empty list. Three items in 4 s appear at 1, 2 and 3 s; in 10 s the cap of 1.2 s
      // applies.
      const double step = std::min(1.2, c.Dur / static_cast<double>(count + 1));
      // The \c override takes no alpha, so only the last six digits, blue, green and red, are
      // kept.
      const std::string accentOverride = "{\\c&H" + accent.substr(accent.size() - 6) + "&}";
      const int64_t x1 = W / 10, x0 = x1 - 24;
      const double lineStep = static_cast<double>(H) / 20;
      for (size_t k = 1; k <= count; k++) {
        const std::string& item = c.Items[k - 1];
        // At H = 1920 the first item sits at 576 + 74 + 38 = 688, the second 130 lower at 818.
        // Rounding the whole offset, not each step, keeps errors from adding up.
        const int64_t y = headingMargin + headingSize + frac(H, 0.02) +
                          static_cast<int64_t>(std::llround(static_cast<double>(k - 1) * lineStep * 1.35));
        const std::string prefix = fmt::format("{}{:02d}{{\\r{}i}} ", accentOverride, k, P);
        // Items start one by one but share the card's end, so they leave together. Each slides 24
        // pixels to the right in its first 150 ms.
        events += fmt::format(
            "Dialogue: 2,{},{},{}i,,0,0,0,,{{\\fad({},{})\\move({},{},{},{},0,150)}}{}{}{}\n",
            assTime(c.Start + static_cast<double>(k) * step), end, P, 120, 150, x0, y, x1, y, prefix,
            bidiMark(item), E(item));
      }
    } else {
      // Any other type is drawn as a title with a subtitle, and here the text keeps its case.
      style("h", frac(H, 1.0 / 14), kWhite, true, 3, "", align, margin);
      style("s", frac(H, 1.0 / 30), accent, true, 2, "", align, margin);
      std::string body = E(c.Primary);
      if (!c.Sub.empty()) body += "\\N{\\r" + P + "s}" + E(c.Sub);
      event("h", std::string(kFade) + bidiMark(c.Primary) + body);
    }
  }
  return assScriptHeader(W, H) + styles + std::string(kAssEventsHeader) + events;
}

}  // namespace vux::highlight
