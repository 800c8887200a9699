// captions, caption, brand, speaker, card, chapter, text and overlay.
#include <fmt/format.h>

#include "vuro/catalog.h"
#include "vuro/script_detail.h"
#include "vuro/statements.h"

namespace vux::vuro {

using detail::lowerCase;
using detail::collapseSpace;
using detail::goQuote;
using detail::runeCount;

namespace {

// A decimal integer within lo..hi, or nullopt.
std::optional<int64_t> intWithin(std::string_view s, int64_t lo, int64_t hi) {
  // r.ok() guards the read of r.value. Both limits are included: with 8..200, "200" gives 200 and
  // "201" gives nullopt. Callers cannot tell a parse failure from a range failure and use one
  // message for both.
  auto r = parseInt(s);
  if (!r.ok() || r.value < lo || r.value > hi) return std::nullopt;
  return r.value;
}

// The pieces of a sep-separated list, white space collapsed, empty pieces
// dropped ("a, ,b c" -> "a", "b c").
std::vector<std::string> listPieces(std::string_view list, char sep) {
  std::vector<std::string> out;
  // Runs once per piece, the last one included, so an empty list makes one pass and returns no
  // pieces.
  while (true) {
    auto c = list.find(sep);
    // When no separator is left, c is npos and substr takes the whole remainder, so the last piece
    // needs no separate code.
    std::string piece = collapseSpace(list.substr(0, c));
    if (!piece.empty()) out.push_back(std::move(piece));
    // This has to come before remove_prefix: npos + 1 wraps to 0, nothing would be removed and the
    // loop would not end.
    if (c == std::string_view::npos) break;
    list.remove_prefix(c + 1);
  }
  return out;
}

// Puts sep between elements only, so one element comes back unchanged and an empty vector gives an
// empty string.
std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); i++) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

// Everything here is optional: a bare captions line is valid and yields clean, bottom and keep.
Parsed<CaptionsOp> parseCaptionsOp(std::span<const token> args) {
  using P = Parsed<CaptionsOp>;
  CaptionsOp op;
  op.Style = "clean";
  op.Pos = "bottom";
  op.Case = "keep";
  for (const auto& t : args) {
    auto kv = splitKV(t);
    if (!kv.ok()) return P::fail(kv.err);
    const auto& [key, val] = kv.value;
    if (key == "style") {
      std::string s = lowerCase(val);
      // The styles in the message come from CaptionStyleIDs, so the text needs no edit here when
      // that list changes.
      if (!IsCaptionStyle(s))
        return P::fail("unknown caption style " + goQuote(val) + " (want " + joined(CaptionStyleIDs(), ", ") + ")");
      op.Style = s;
    } else if (key == "keywords") {
      std::vector<std::string> words = listPieces(val, ',');
      for (const auto& piece : words) {
        // Length is counted in runes, not bytes, so accented or non-Latin letters do not use up
        // the limit faster. The pieces are already collapsed, so extra spaces do not count either.
        std::size_t n = runeCount(piece);
        if (n > 40) return P::fail(fmt::format("keyword {} is too long ({} runes, max {})", goQuote(piece), n, 40));
      }
      if (words.size() > 16) return P::fail(fmt::format("too many keywords ({}, max {})", words.size(), 16));
      // A second keywords option replaces the first list instead of adding to it, and a value such
      // as ", ," leaves the list empty.
      op.Keywords = std::move(words);
    } else if (key == "accent" || key == "color") {
      // accent and color follow the same rules; only the field that receives the normalized value
      // differs.
      auto c = normalizeColor(val);
      if (!c.ok()) return P::fail(c.err);
      (key == "accent" ? op.Accent : op.Color) = c.value;
    } else if (key == "pos") {
      std::string p = lowerCase(val);
      if (!isCaptionPosition(p)) return P::fail("unknown captions pos " + goQuote(val) + " (want bottom, center, or top)");
      op.Pos = p;
    } else if (key == "size") {
      auto n = intWithin(val, 8, 200);
      if (!n)
        return P::fail("size must be an integer within 8..200 (px on a 1080-wide canvas), got " + goQuote(val));
      op.Size = *n;
    } else if (key == "font") {
      auto f = fontFamily(val);
      if (!f.ok()) return P::fail(f.err);
      op.Font = f.value;
    } else if (key == "case") {
      std::string c = lowerCase(val);
      if (!inTable(captionCases, c)) return P::fail("case must be keep or upper, got " + goQuote(val));
      op.Case = c;
    } else {
      return P::fail("unknown captions option " + goQuote(key) +
                     " (want style, keywords, accent, color, pos, size, font, or case)");
    }
  }
  return {std::move(op), ""};
}

// The name, logo, accent and font are the substance of a brand line; logo_pos and logo_scale only
// adjust the logo and cannot stand alone.
Parsed<BrandOp> parseBrandOp(std::span<const token> args) {
  using P = Parsed<BrandOp>;
  const auto& defaults = mustCatalog().Brand;
  BrandOp op;
  // The logo position and scale start from the catalog, not from literals here, so a change to the
  // catalog's brand defaults reaches every brand line that leaves them out.
  op.LogoPos = defaults.LogoPos;
  op.LogoScale = defaults.LogoScale;
  if (args.empty())
    return P::fail(
        "brand needs at least one of name, logo, accent, or font — usage: brand [name=\"...\"] "
        "[logo=\"logo.png\"] [accent=COLOR] [font=\"Family\"] [logo_pos=POS] [logo_scale=F]");
  for (const auto& t : args) {
    auto kv = splitKV(t);
    if (!kv.ok()) return P::fail(kv.err);
    const auto& [key, val] = kv.value;
    if (key == "name") {
      std::string n = collapseSpace(val);
      // Counted after collapsing, so a name made only of spaces has length 0 and is refused, and
      // the limit applies to the text that is stored.
      std::size_t len = runeCount(n);
      if (len < 1 || len > 64) return P::fail("brand name must be 1..64 characters");
      op.Name = n;
    } else if (key == "logo") {
      // Only a blank value is refused. The path is stored as typed, since spaces can be a real
      // part of a file name.
      if (detail::isBlank(val)) return P::fail("logo path must not be empty");
      op.Logo = val;
    } else if (key == "accent") {
      auto c = normalizeColor(val);
      if (!c.ok()) return P::fail(c.err);
      op.Accent = c.value;
    } else if (key == "font") {
      auto f = fontFamily(val);
      if (!f.ok()) return P::fail(f.err);
      op.Font = f.value;
    } else if (key == "logo_pos") {
      std::string p = lowerCase(val);
      if (!inTable(positions, p)) return P::fail("unknown logo_pos " + goQuote(val));
      op.LogoPos = p;
    } else if (key == "logo_scale") {
      auto f = parseFinite(val);
      // Written as !(value > 0) so that zero, negative numbers and NaN all fail. The upper end,
      // 0.5, is allowed.
      if (!f.ok() || !(f.value > 0) || f.value > 0.5)
        return P::fail("logo_scale must be within 0..0.5 (fraction of canvas width), got " + goQuote(val));
      op.LogoScale = f.value;
    } else {
      return P::fail("unknown brand option " + goQuote(key) +
                     " (want name, logo, accent, font, logo_pos, or logo_scale)");
    }
  }
  // Tokens may be present and still set none of the four fields: logo_scale=0.2 alone parses
  // without error and is refused here.
  if (op.Name.empty() && op.Logo.empty() && op.Accent.empty() && op.Font.empty())
    return P::fail("brand needs at least one of name, logo, accent, or font");
  return {std::move(op), ""};
}

// The label says which speaker is meant and the options say what to set. Fields not given stay
// empty, which is how the final check sees that nothing was set.
Parsed<SpeakerOp> parseSpeakerOp(std::span<const token> args) {
  using P = Parsed<SpeakerOp>;
  if (args.empty() || !args[0].quoted || detail::isBlank(args[0].s))
    return P::fail(
        "usage: speaker \"Speaker 1\" [name=\"Alex Morgan\"] [side=left|right] [color=COLOR] "
        "[chip=intro|turns|always|off]");
  SpeakerOp op;
  // Collapsed so that labels differing only in spacing, such as "Speaker  1" and "Speaker 1", are
  // stored alike.
  op.Label = collapseSpace(args[0].s);
  for (const auto& t : args.subspan(1)) {
    auto kv = splitKV(t);
    if (!kv.ok()) return P::fail(kv.err);
    const auto& [key, val] = kv.value;
    if (key == "name") {
      std::string n = collapseSpace(val);
      std::size_t len = runeCount(n);
      if (len < 1 || len > 40) return P::fail("speaker name must be 1..40 characters");
      op.Name = n;
    } else if (key == "side") {
      std::string s = lowerCase(val);
      if (!inTable(speakerSides, s)) return P::fail("side must be left or right, got " + goQuote(val));
      op.Side = s;
    } else if (key == "color") {
      auto c = normalizeColor(val);
      if (!c.ok()) return P::fail(c.err);
      op.Color = c.value;
    } else if (key == "chip") {
      std::string c = lowerCase(val);
      if (!inTable(chipModes, c))
        return P::fail("chip must be intro, turns, always, or off, got " + goQuote(val));
      op.Chip = c;
    } else {
      return P::fail("unknown speaker option " + goQuote(key) + " (want name, side, color, or chip)");
    }
  }
  // A label alone would change nothing. The emptiness test works because name must have at least
  // one character after collapsing and the fields start out empty.
  if (op.Name.empty() && op.Side.empty() && op.Color.empty() && op.Chip.empty())
    return P::fail("speaker needs at least one of name, side, color, or chip");
  return {std::move(op), ""};
}

// The type is a bare word and the text a quoted string. The time and duration go through
// parseTimedTail, and the options come from the tokens it leaves.
Parsed<CardOp> parseCardOp(std::span<const token> args) {
  using P = Parsed<CardOp>;
  // Only the type and text are checked here; with two tokens the tail is empty and parseTimedTail
  // deals with the missing time.
  if (args.size() < 2 || args[0].quoted || !args[1].quoted)
    return P::fail(
        "usage: card callout|quote|list|title \"text\" at|atsrc TIME for DUR [sub=\"…\"] "
        "[items=\"a|b|c\"] [accent=COLOR] [pos=center|top|bottom] [speaker=\"Name\"]");
  CardOp op;
  op.Type = lowerCase(args[0].s);
  if (!inTable(cardTypes, op.Type))
    return P::fail("unknown card type " + goQuote(args[0].s) + " (want callout, quote, list, or title)");
  op.Primary = collapseSpace(args[1].s);
  std::size_t plen = runeCount(op.Primary);
  if (plen < 1 || plen > 160) return P::fail(fmt::format("card text must be 1..{} characters", 160));
  auto tail = parseTimedTail(args.subspan(2), "card", 1, 15);
  if (!tail.ok()) return P::fail(tail.err);
  op.At = tail.value.at;
  op.SrcTime = tail.value.srcTime;
  op.For = tail.value.dur;
  op.Pos = "center";
  for (const auto& t : tail.value.rest) {
    auto kv = splitKV(t);
    if (!kv.ok()) return P::fail(kv.err);
    const auto& [key, val] = kv.value;
    if (key == "sub") {
      std::string s = collapseSpace(val);
      if (runeCount(s) > 80) return P::fail(fmt::format("card sub must be at most {} characters", 80));
      op.Sub = s;
    } else if (key == "items") {
      // Split on a bar, so an item may contain commas: "salt, pepper|oil" gives two items.
      std::vector<std::string> items = listPieces(val, '|');
      for (const auto& piece : items) {
        if (runeCount(piece) > 48)
          return P::fail(fmt::format("card item {} is too long (max {} characters)", goQuote(piece), 48));
      }
      // Blank pieces were dropped before this count, so "a||b" counts as two items.
      if (items.size() > 6) return P::fail(fmt::format("a card lists at most {} items", 6));
      op.Items = std::move(items);
    } else if (key == "accent") {
      auto c = normalizeColor(val);
      if (!c.ok()) return P::fail(c.err);
      op.Accent = c.value;
    } else if (key == "pos") {
      std::string p = lowerCase(val);
      if (!inTable(cardPositions, p))
        return P::fail("unknown card pos " + goQuote(val) + " (want center, top, or bottom)");
      op.Pos = p;
    } else if (key == "speaker") {
      op.Speaker = collapseSpace(val);
    } else {
      return P::fail("unknown card option " + goQuote(key) + " (want sub, items, accent, pos, or speaker)");
    }
  }
  // Has to wait for the end of the loop, since items may be the last option. It also catches
  // items="|", whose pieces are all dropped. Other card types accept items but do not require
  // them.
  if (op.Type == "list" && op.Items.empty()) return P::fail("a list card needs items=\"a|b|c\"");
  return {std::move(op), ""};
}

// A caption line carries only text and timing. Its look belongs to the captions statement, so
// leftover tokens are an error rather than options.
Parsed<CaptionLineOp> parseCaptionLineOp(std::span<const token> args) {
  using P = Parsed<CaptionLineOp>;
  if (args.empty() || !args[0].quoted) return P::fail("usage: caption \"text\" at|atsrc TIME for DUR");
  CaptionLineOp op;
  op.Text = collapseSpace(args[0].s);
  std::size_t len = runeCount(op.Text);
  if (len < 1 || len > 200) return P::fail(fmt::format("caption text must be 1..{} characters", 200));
  auto tail = parseTimedTail(args.subspan(1), "caption", 0.2, 180);
  if (!tail.ok()) return P::fail(tail.err);
  // Checked before rest[0] is quoted in the message, so the index is valid; only the first
  // leftover token is reported.
  if (!tail.value.rest.empty())
    return P::fail("caption takes no options (the look comes from the captions line), got " +
                   goQuote(tail.value.rest[0].s));
  op.At = tail.value.at;
  op.SrcTime = tail.value.srcTime;
  op.For = tail.value.dur;
  return {std::move(op), ""};
}

// A chapter is a point in time with no duration or options, so the token count must be exactly
// three.
Parsed<ChapterOp> parseChapterOp(std::span<const token> args) {
  using P = Parsed<ChapterOp>;
  if (args.size() != 3 || !args[0].quoted || detail::isBlank(args[0].s) || args[1].quoted)
    return P::fail("usage: chapter \"Title\" at|atsrc TIME");
  ChapterOp op;
  op.Title = collapseSpace(args[0].s);
  std::string anchor = lowerCase(args[1].s);
  if (anchor != "at" && anchor != "atsrc")
    return P::fail("chapter anchor must be at or atsrc, got " + goQuote(args[1].s));
  // Only at and atsrc get this far, so one flag is enough to record which of them anchors the
  // time.
  op.SrcTime = anchor == "atsrc";
  auto at = parseTime(args[2]);
  if (!at.ok()) return P::fail(at.err);
  op.At = at.value;
  return {std::move(op), ""};
}

// Checks its time and duration itself instead of through parseTimedTail, so each misplaced word
// gets its own message.
Parsed<TextOp> parseTextOp(std::span<const token> args) {
  using P = Parsed<TextOp>;
  // The fixed head is five tokens: text, anchor, time, for and duration. This test makes args[0]
  // to args[4] valid below, and makes subspan(5) at worst empty.
  if (args.size() < 5) return P::fail("usage: text \"...\" at|atsrc TIME for DUR [pos=..] [size=..] [color=..]");
  if (!args[0].quoted) return P::fail("text content must be a quoted string");
  if (args[0].s.empty()) return P::fail("text content must not be empty");
  // Only the straight apostrophe is refused; the typographic one is a different character and
  // passes.
  if (args[0].s.find('\'') != std::string::npos)
    return P::fail("straight apostrophe (') in text is not supported — use the typographic ’ instead");
  TextOp op;
  // Stored exactly as written. Caption and card text have their white space collapsed, but spacing
  // here is kept.
  op.Text = args[0].s;
  std::string anchor = lowerCase(args[1].s);
  if (anchor != "at" && anchor != "atsrc")
    return P::fail("expected `at` or `atsrc` after the text string, got " + goQuote(args[1].s));
  op.SrcTime = anchor == "atsrc";
  auto at = parseTime(args[2]);
  if (!at.ok()) return P::fail(anchor + " time: " + at.err);
  op.At = at.value;
  if (lowerCase(args[3].s) != "for")
    return P::fail("expected `for DUR` after the time, got " + goQuote(args[3].s));
  auto d = parseDur(args[4]);
  if (!d.ok()) return P::fail("duration: " + d.err);
  // Zero is refused although the message gives the range as 0..60; 60 itself is allowed.
  if (!(d.value > 0) || d.value > 60) return P::fail("text duration must be within 0..60 seconds");
  op.For = d.value;
  op.Pos = "bottom";
  op.Size = 48;
  op.Color = "white";
  for (const auto& t : args.subspan(5)) {
    auto kv = splitKV(t);
    if (!kv.ok()) return P::fail(kv.err);
    const auto& [key, val] = kv.value;
    if (key == "pos") {
      if (!inTable(positions, val)) return P::fail("unknown pos " + goQuote(val));
      op.Pos = val;
    } else if (key == "size") {
      auto n = intWithin(val, 8, 300);
      if (!n) return P::fail("size must be an integer within 8..300, got " + goQuote(val));
      op.Size = *n;
    } else if (key == "color") {
      auto c = normalizeColor(val);
      if (!c.ok()) return P::fail(c.err);
      op.Color = c.value;
    } else {
      return P::fail("unknown text option " + goQuote(key) + " (want pos, size, or color)");
    }
  }
  return {std::move(op), ""};
}

// Both the start and the duration may be left out, but when both are present the start comes
// first. Written the other way round, from would reach the option loop and be handed to splitKV.
Parsed<OverlayOp> parseOverlayOp(std::span<const token> args) {
  using P = Parsed<OverlayOp>;
  if (args.empty())
    return P::fail("usage: overlay \"img.png\" [from|fromsrc TIME] [for DUR] [pos=..] [scale=..] [opacity=..]");
  if (!args[0].quoted) return P::fail("overlay path must be a quoted string");
  OverlayOp op;
  op.Path = args[0].s;
  // i is the index of the first unread token, and each timing part moves it on by two. For
  // "logo.png" from 2 for 5 scale=0.3 it goes 1, 3, 5, and the loop below starts at scale=0.3.
  std::size_t i = 1;
  if (i < args.size()) {
    std::string w = lowerCase(args[i].s);
    if (w == "from" || w == "fromsrc") {
      op.SrcTime = w == "fromsrc";
      // Guards args[i + 1] when the keyword is the last token. It also keeps i from passing
      // args.size(), which subspan(i) below relies on.
      if (i + 1 >= args.size()) return P::fail(args[i].s + " needs a time");
      auto r = parseTime(args[i + 1]);
      if (!r.ok()) return P::fail(args[i].s + " time: " + r.err);
      op.From = r.value;
      i += 2;
    }
  }
  if (i < args.size() && lowerCase(args[i].s) == "for") {
    if (i + 1 >= args.size()) return P::fail("for needs a duration");
    auto d = parseDur(args[i + 1]);
    if (!d.ok()) return P::fail("duration: " + d.err);
    // Zero is refused and 3600 seconds, one hour, is allowed. When the for part is missing, op.For
    // is not touched.
    if (!(d.value > 0) || d.value > 3600) return P::fail("overlay duration must be within 0..3600 seconds");
    op.For = d.value;
    i += 2;
  }
  op.Pos = "top-right";
  op.Scale = 0.2;
  op.Opacity = 1;
  for (const auto& t : args.subspan(i)) {
    auto kv = splitKV(t);
    if (!kv.ok()) return P::fail(kv.err);
    const auto& [key, val] = kv.value;
    if (key == "pos") {
      if (!inTable(positions, val)) return P::fail("unknown pos " + goQuote(val));
      op.Pos = val;
    } else if (key == "scale") {
      auto f = parseFinite(val);
      if (!f.ok() || !(f.value > 0) || f.value > 1.5)
        return P::fail("scale must be within 0..1.5 (fraction of canvas width), got " + goQuote(val));
      op.Scale = f.value;
    } else if (key == "opacity") {
      auto f = parseFinite(val);
      // Fully transparent is refused, since such an overlay would not be seen; 1 is allowed and is
      // also the default.
      if (!f.ok() || !(f.value > 0) || f.value > 1) return P::fail("opacity must be within 0..1, got " + goQuote(val));
      op.Opacity = f.value;
    } else {
      return P::fail("unknown overlay option " + goQuote(key) + " (want pos, scale, or opacity)");
    }
  }
  return {std::move(op), ""};
}

}  // namespace vux::vuro
