// captions, caption, brand, speaker, card, chapter, text and overlay: input
// line -> message or canonical line.
#include <gtest/gtest.h>

#include "vuro/helpers.h"
#include "vuro/script.h"

namespace vux::vuro {
namespace {

using testing::Case;
using testing::statement;

// Builds n comma-separated words, each one letter repeated len times: keywords(3) gives
// aaa,bbb,ccc. Letters wrap after z, so words are distinct only up to n = 26, which covers the 16
// and 17 used below. The default length of 3 keeps them far below the 40-rune limit, leaving the
// count as the only thing under test.
std::string keywords(int n, int len = 3) {
  std::string s;
  // The comma goes before each word but the first, so no empty entry appears at either end. A
  // negative len would turn into a huge size in the cast, so callers must pass zero or more.
  for (int i = 0; i < n; i++) s += (i ? "," : "") + std::string(static_cast<std::size_t>(len), char('a' + i % 26));
  return s;
}

TEST(OverlayStatements, Captions) {
  // One list sits exactly on the limit of 16 and the other one past it.
  const std::string k16 = keywords(16), k17 = keywords(17);
  const std::string long41(41, 'k');
  const Case cases[] = {
      {"captions", "captions style=clean"},
      {"captions style=POP", "captions style=pop"},
      {"captions style=neon", "ERR unknown caption style \"neon\" (want clean, bold, minimal, karaoke, pop, none)"},
      {"captions keywords=\"launch,  big   deal,,ship it\"", "captions style=clean keywords=\"launch,big deal,ship it\""},
      {"captions size=7", "ERR size must be an integer within 8..200 (px on a 1080-wide canvas), got \"7\""},
      {"captions size=201", "ERR size must be an integer within 8..200 (px on a 1080-wide canvas), got \"201\""},
      {"captions size=8", "captions style=clean size=8"},
      {"captions size=200", "captions style=clean size=200"},
      {"captions size=1.5", "ERR size must be an integer within 8..200 (px on a 1080-wide canvas), got \"1.5\""},
      {"captions color=Yellow accent=#FF0000 pos=Top font=\" Inter \" case=UPPER style=bold",
       "captions style=bold color=\"yellow\" accent=#ff0000 pos=top font=\"Inter\" case=upper"},
      {"captions pos=bottom case=keep", "captions style=clean"},
      {"captions pos=top-left", "ERR unknown captions pos \"top-left\" (want bottom, center, or top)"},
      {"captions case=lower", "ERR case must be keep or upper, got \"lower\""},
      {"captions accent=teal", "ERR bad color \"teal\" (want a name like white or hex like #rrggbb)"},
      {"captions font=\"A{B}\"", "ERR font \"A{B}\" must not contain commas, braces or control characters (want a family name such as Inter)"},
      {"captions speed=2", "ERR unknown captions option \"speed\" (want style, keywords, accent, color, pos, size, font, or case)"},
      {"captions\ncaptions", "ERR? vuro:3: duplicate captions line (one caption treatment per document)"},
  };
  for (const auto& c : cases) EXPECT_EQ(statement(c.input), c.want) << c.input;
  // rfind with start position 0 can match only at the very beginning, which makes this a test for
  // a prefix. The rest of the line is left unchecked.
  EXPECT_EQ(statement("captions keywords=\"" + k16 + "\"").rfind("captions style=clean keywords=", 0), 0u);
  EXPECT_EQ(statement("captions keywords=\"" + k17 + "\""), "ERR too many keywords (17, max 16)");
  // The short word ahead of the long one shows that every entry is measured, not just the first,
  // and that the message quotes the offending word alone.
  EXPECT_EQ(statement("captions keywords=\"ok," + long41 + "\""),
            "ERR keyword \"" + long41 + "\" is too long (41 runes, max 40)");
}

TEST(OverlayStatements, BrandAndSpeaker) {
  // A brand name may have 64 characters, so this pair covers the last accepted length and the
  // first refused one.
  const std::string name64(64, 'n'), name65(65, 'n');
  // Logo position and scale neither count as content nor get printed unless a logo is set; with
  // one, the defaults top-right and 0.14 appear. Names have their spaces collapsed, but the logo
  // path keeps its leading space, because it must still name the same file. A scale of 0 is
  // refused and 0.5 accepted. Speaker labels are trimmed before the duplicate check, so "S1 "
  // clashes with "S1", while "s1" counts as another speaker.
  const Case cases[] = {
      {"brand logo_pos=top-left", "ERR brand needs at least one of name, logo, accent, or font"},
      {"brand",
       "ERR brand needs at least one of name, logo, accent, or font — usage: brand [name=\"...\"] "
       "[logo=\"logo.png\"] [accent=COLOR] [font=\"Family\"] [logo_pos=POS] [logo_scale=F]"},
      {"brand accent=red", "brand accent=red"},
      {"brand logo=\"logo.png\"", "brand logo=\"logo.png\" logo_pos=top-right logo_scale=0.14"},
      {"brand name=\"  The   Show \" logo=\" l.png\" logo_pos=Bottom-Left logo_scale=0.5 font=Inter accent=0xABCDEF",
       "brand name=\"The Show\" logo=\" l.png\" logo_pos=bottom-left logo_scale=0.5 accent=#abcdef font=\"Inter\""},
      {"brand name=x logo_scale=0", "ERR logo_scale must be within 0..0.5 (fraction of canvas width), got \"0\""},
      {"brand name=x logo_scale=0.51", "ERR logo_scale must be within 0..0.5 (fraction of canvas width), got \"0.51\""},
      {"brand name=\"   \"", "ERR brand name must be 1..64 characters"},
      {"brand logo=\" \"", "ERR logo path must not be empty"},
      {"brand name=x logo_pos=middle", "ERR unknown logo_pos \"middle\""},
      {"brand name=x tagline=y", "ERR unknown brand option \"tagline\" (want name, logo, accent, font, logo_pos, or logo_scale)"},
      {"brand name=x\nbrand name=y", "ERR? vuro:3: duplicate brand line (one brand kit per document)"},
      {"speaker \"S1\"", "ERR speaker needs at least one of name, side, color, or chip"},
      // The default chip goes unsaid, but not when it is the only option.
      {"speaker \"S1\" chip=INTRO", "speaker \"S1\" chip=intro"},
      {"speaker \"S1\" side=left chip=INTRO", "speaker \"S1\" side=left"},
      {"speaker \" Speaker   1 \" name=\"Ana  Lima\" side=Right color=Blue chip=turns",
       "speaker \"Speaker 1\" name=\"Ana Lima\" side=right color=\"blue\" chip=turns"},
      {"speaker S1 side=left", nullptr},
      {"speaker \" \" side=left", nullptr},
      {"speaker \"S1\" side=up", "ERR side must be left or right, got \"up\""},
      {"speaker \"S1\" chip=never", "ERR chip must be intro, turns, always, or off, got \"never\""},
      {"speaker \"S1\" name=\"" "12345678901234567890123456789012345678901" "\"", "ERR speaker name must be 1..40 characters"},
      {"speaker \"S1\" role=host", "ERR unknown speaker option \"role\" (want name, side, color, or chip)"},
      {"speaker \"S1\" side=left\nspeaker \"S1 \" side=right", "ERR? vuro:3: duplicate speaker line for \"S1\""},
      {"speaker \"S1\" side=left\nspeaker \"s1\" side=right", "speaker \"S1\" side=left\nspeaker \"s1\" side=right"},
  };
  const std::string usage =
      "ERR usage: speaker \"Speaker 1\" [name=\"Alex Morgan\"] [side=left|right] [color=COLOR] "
      "[chip=intro|turns|always|off]";
  // Rows with a null want expect the speaker usage text: a label that is unquoted or blank gets
  // the general usage line, not a message of its own.
  for (const auto& c : cases) EXPECT_EQ(statement(c.input), c.want ? c.want : usage) << c.input;
  EXPECT_EQ(statement("brand name=\"" + name64 + "\""), "brand name=\"" + name64 + "\"");
  EXPECT_EQ(statement("brand name=\"" + name65 + "\""), "ERR brand name must be 1..64 characters");
}

TEST(OverlayStatements, CardCaptionChapter) {
  // List items are split at bars, trimmed and stripped of empties, so " one  two ||three" leaves
  // two; the limit of 6 is tested on real items. The default pos=center is not printed. Cards last
  // 1..15 seconds and captions 0.2..180, while a chapter has only an anchor and refuses trailing
  // words. A quoted "at" is not taken as the anchor keyword, and the seconds part of a clock time
  // must stay below 60, so 1:60 fails.
  const Case cases[] = {
      {"card list \"Agenda\" at 1 for 5", "ERR a list card needs items=\"a|b|c\""},
      {"card list \"Agenda\" at 1 for 5 items=\"a|b|c|d|e|f\"", "card list \"Agenda\" at 00:01 for 5 items=\"a|b|c|d|e|f\""},
      {"card list \"Agenda\" at 1 for 5 items=\"a|b|c|d|e|f|g\"", "ERR a card lists at most 6 items"},
      {"card list \"Agenda\" at 1 for 5 items=\" one  two ||three\"", "card list \"Agenda\" at 00:01 for 5 items=\"one two|three\""},
      {"card callout \"Hi\" at 1 for 16", "ERR card duration must be within 1..15 seconds"},
      {"card callout \"Hi\" at 1 for 0.5", "ERR card duration must be within 1..15 seconds"},
      {"card Quote \" Big   idea \" atsrc 1:00 for 4 sub=\"  Ana \" accent=Red pos=TOP speaker=\" Ana  L \"  # q",
       "card quote \"Big idea\" atsrc 01:00 for 4 sub=\"Ana\" accent=red pos=top speaker=\"Ana L\"  # q"},
      {"card title \"T\" at 0 for 2 pos=center", "card title \"T\" at 00:00 for 2"},
      {"card banner \"T\" at 0 for 2", "ERR unknown card type \"banner\" (want callout, quote, list, or title)"},
      {"card \"T\" at 0 for 2", nullptr},
      {"card title T at 0 for 2", nullptr},
      {"card title \"\" at 0 for 2", "ERR card text must be 1..160 characters"},
      {"card title \"T\" at 0 for 2 pos=left", "ERR unknown card pos \"left\" (want center, top, or bottom)"},
      {"card title \"T\" at 0 for 2 size=3", "ERR unknown card option \"size\" (want sub, items, accent, pos, or speaker)"},
      {"card title \"T\" at 0", "ERR card needs `at|atsrc TIME for DUR`"},
      {"caption \"Hello   there\" at 1.5 for 2  # first", "caption \"Hello there\" at 00:01.5 for 2  # first"},
      {"caption \"Hi\" at 1 for 0.1", "ERR caption duration must be within 0.2..180 seconds"},
      {"caption \"Hi\" at 1 for 2 style=bold",
       "ERR caption takes no options (the look comes from the captions line), got \"style=bold\""},
      {"caption Hi at 1 for 2", "ERR usage: caption \"text\" at|atsrc TIME for DUR"},
      {"caption \"  \" at 1 for 2", "ERR caption text must be 1..200 characters"},
      {"chapter \"Intro\" AT 0  # start", "chapter \"Intro\" at 00:00  # start"},
      {"chapter \" Part   two \" atsrc 1:02:03.5", "chapter \"Part two\" atsrc 1:02:03.5"},
      {"chapter \"Intro\" at 0 extra", "ERR usage: chapter \"Title\" at|atsrc TIME"},
      {"chapter \"Intro\" \"at\" 0", "ERR usage: chapter \"Title\" at|atsrc TIME"},
      {"chapter \"Intro\" from 0", "ERR chapter anchor must be at or atsrc, got \"from\""},
      {"chapter \"Intro\" at 1:60", "ERR bad time \"1:60\" (seconds component must be < 60)"},
  };
  // Used for rows with a null want, where the type word is missing or the card text is not quoted.
  const std::string cardUsage =
      "ERR usage: card callout|quote|list|title \"text\" at|atsrc TIME for DUR [sub=\"…\"] "
      "[items=\"a|b|c\"] [accent=COLOR] [pos=center|top|bottom] [speaker=\"Name\"]";
  for (const auto& c : cases) EXPECT_EQ(statement(c.input), c.want ? c.want : cardUsage) << c.input;
  // One character over the limit of 48. It is placed as the second item, so the check has to reach
  // beyond the first.
  const std::string item49(49, 'i');
  EXPECT_EQ(statement("card list \"L\" at 0 for 2 items=\"a|" + item49 + "\""),
            "ERR card item \"" + item49 + "\" is too long (max 48 characters)");
}

TEST(OverlayStatements, TextAndOverlay) {
  // Unlike card and caption, text keeps its spaces exactly as typed, and its pos, size and color
  // are printed even when defaulted. For overlay, from 0 vanishes from the output but fromsrc 0
  // stays as fromsrc 00:00, since dropping it would lose the choice of source time. The order
  // from, then for, is fixed: after for 5, the word from is read as an option and fails as not
  // being key=value.
  const Case cases[] = {
      {"text \"Hello\" at 1 for 60", "text \"Hello\" at 00:01 for 60 pos=bottom size=48 color=white"},
      {"text \"Hello\" at 1 for 60.5", "ERR text duration must be within 0..60 seconds"},
      {"text \"Hello\" at 1 for 0", "ERR text duration must be within 0..60 seconds"},
      {"text \"it's\" at 1 for 2", "ERR straight apostrophe (') in text is not supported — use the typographic ’ instead"},
      {"text \"  keep  spaces \" ATSRC 2 FOR 3s pos=top-left size=72 color=#00FF00  # t",
       "text \"  keep  spaces \" atsrc 00:02 for 3 pos=top-left size=72 color=#00ff00  # t"},
      {"text \"Hello\" at 1 for 2 pos=TOP", "ERR unknown pos \"TOP\""},
      {"text \"Hello\" at 1 for 2 size=301", "ERR size must be an integer within 8..300, got \"301\""},
      {"text \"Hello\" at 1 for 2 font=x", "ERR unknown text option \"font\" (want pos, size, or color)"},
      {"text Hello at 1 for 2", "ERR text content must be a quoted string"},
      {"text \"\" at 1 for 2", "ERR text content must not be empty"},
      {"text \"Hello\" at 1", "ERR usage: text \"...\" at|atsrc TIME for DUR [pos=..] [size=..] [color=..]"},
      {"text \"Hello\" on 1 for 2", "ERR expected `at` or `atsrc` after the text string, got \"on\""},
      {"text \"Hello\" AT x for 2", "ERR at time: bad time \"x\""},
      {"text \"Hello\" at 1 during 2", "ERR expected `for DUR` after the time, got \"during\""},
      {"text \"Hello\" at 1 for x", "ERR duration: bad duration \"x\" (want seconds, e.g. 0.5 or 3s)"},
      {"overlay \"logo.png\"", "overlay \"logo.png\" pos=top-right scale=0.2 opacity=1"},
      {"overlay \"logo.png\" fromsrc 0", "overlay \"logo.png\" fromsrc 00:00 pos=top-right scale=0.2 opacity=1"},
      {"overlay \"logo.png\" from 0", "overlay \"logo.png\" pos=top-right scale=0.2 opacity=1"},
      {"overlay \"logo.png\" FROM 1:05 For 10 pos=center scale=1.5 opacity=0.5",
       "overlay \"logo.png\" from 01:05 for 10 pos=center scale=1.5 opacity=0.5"},
      {"overlay \"logo.png\" for 5 from 1", "ERR expected key=value, got \"from\""},
      {"overlay \"logo.png\" from", "ERR from needs a time"},
      {"overlay \"logo.png\" Fromsrc x", "ERR Fromsrc time: bad time \"x\""},
      {"overlay \"logo.png\" for", "ERR for needs a duration"},
      {"overlay \"logo.png\" for 3601", "ERR overlay duration must be within 0..3600 seconds"},
      {"overlay \"logo.png\" for 1x", "ERR duration: bad duration \"1x\" (want seconds, e.g. 0.5 or 3s)"},
      {"overlay \"logo.png\" scale=big", "ERR scale must be within 0..1.5 (fraction of canvas width), got \"big\""},
      {"overlay \"logo.png\" opacity=0", "ERR opacity must be within 0..1, got \"0\""},
      {"overlay \"logo.png\" pos=Center", "ERR unknown pos \"Center\""},
      {"overlay \"logo.png\" blend=add", "ERR unknown overlay option \"blend\" (want pos, scale, or opacity)"},
      {"overlay logo.png", "ERR overlay path must be a quoted string"},
      {"overlay", "ERR usage: overlay \"img.png\" [from|fromsrc TIME] [for DUR] [pos=..] [scale=..] [opacity=..]"},
  };
  for (const auto& c : cases) EXPECT_EQ(statement(c.input), c.want) << c.input;
}

// Reads the parsed fields directly, because the canonical line hides several defaults: pos, case,
// size, and the logo settings of a brand without a logo.
TEST(OverlayStatements, BareCaptionsDefaults) {
  Doc d = ParseText("source \"a.mp4\"\ncaptions\nbrand accent=red\n");
  const auto& c = std::get<CaptionsOp>(d.Ops[1]);
  EXPECT_EQ(c.Style, "clean");
  EXPECT_EQ(c.Pos, "bottom");
  EXPECT_EQ(c.Case, "keep");
  // Zero means that no size was given. It cannot clash with a real one, as accepted sizes start at
  // 8.
  EXPECT_EQ(c.Size, 0);
  const auto& b = std::get<BrandOp>(d.Ops[2]);
  // The logo fields are filled in although this brand has no logo, so code reading them cannot
  // take a set position as a sign that a logo exists.
  EXPECT_EQ(b.LogoPos, "top-right");
  EXPECT_EQ(b.LogoScale, 0.14);
  EXPECT_EQ(b.Accent, "red");
}

}  // namespace
}  // namespace vux::vuro
