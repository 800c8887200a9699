// source, prepend, append, cut, delete, transition, fade, grade, grade hsl,
// music, normalize, still and insert: input line -> message or canonical line.
#include <gtest/gtest.h>

#include "vuro/helpers.h"
#include "vuro/script.h"

namespace vux::vuro {
namespace {

using testing::Case;
using testing::statement;

// Each row pairs an input line with the exact text expected back: the canonical line when it is
// accepted, or ERR and the message when it is not. Text is compared whole, so a change to wording,
// option order or number format in the parser or printer needs a matching change here.
TEST(MediaStatements, CutAndDelete) {
  // Equal start and end times are refused, so a cut has to have length. A focus without a frame is
  // printed with frame=fill, and frame=split fills in the centres left out: focus2=0.6,0.4 alone
  // still prints focus=0.25,0.5. The later rows pin which options go together: focus_end needs
  // both a focus and frame=fill, focus2 needs frame=split, and fit and face refuse a crop centre.
  const Case cases[] = {
      {"cut 00:05 00:05", "ERR cut end (00:05) must be after start (00:05)"},
      {"cut 5", "ERR cut needs two times: cut START END"},
      {"delete 5", "ERR delete needs two times: delete START END"},
      {"delete 1 2 frame=fit", "ERR delete takes no options (frame/focus apply to cut lines)"},
      {"cut x 2", "ERR start: bad time \"x\""},
      {"cut 1 \"2\"", "ERR end: time must not be quoted"},
      {"cut 1:00 1:30.25  # intro", "cut 01:00 01:30.25  # intro"},
      {"delete 1 2 # gone", "delete 00:01 00:02  # gone"},
      {"cut 1 2 focus=0.3,0.5", "cut 00:01 00:02 frame=fill focus=0.3,0.5"},
      {"cut 1 2 frame=split", "cut 00:01 00:02 frame=split focus=0.25,0.5 focus2=0.75,0.5"},
      {"cut 1 2 frame=split focus2=0.6,0.4", "cut 00:01 00:02 frame=split focus=0.25,0.5 focus2=0.6,0.4"},
      {"cut 1 2 focus=0.2,0.2 focus_end=0.8,0.8", "cut 00:01 00:02 frame=fill focus=0.2,0.2 focus_end=0.8,0.8"},
      {"cut 1 2 frame=face", "cut 00:01 00:02 frame=face"},
      {"cut 1 2 frame=zoom", "ERR unknown frame \"zoom\" (want fill, fit, split, or face)"},
      {"cut 1 2 frame=fit frame=fill", "ERR duplicate cut option frame"},
      {"cut 1 2 crop=1", "ERR unknown cut option \"crop\" (want frame, focus, focus2, or focus_end)"},
      {"cut 1 2 focus=2,2", "ERR focus: want X,Y within 0..1, got \"2,2\""},
      {"cut 1 2 focus2=0.5", "ERR focus2: want X,Y (fractions of the frame), got \"0.5\""},
      {"cut 1 2 focus_end=0.5,0.5", "ERR focus_end needs a focus to pan from"},
      {"cut 1 2 frame=split focus=0.1,0.1 focus_end=0.5,0.5", "ERR focus_end only applies to frame=fill"},
      {"cut 1 2 focus2=0.5,0.5", "ERR focus2 only applies to frame=split"},
      {"cut 1 2 frame=fit focus=0.5,0.5", "ERR focus does not apply to frame=fit (nothing is cropped)"},
      {"cut 1 2 frame=face focus2=0.5,0.5", "ERR focus does not apply to frame=face (the crop centre is detected)"},
      {"cut 1 2 frame=fill focus2=0.5,0.5", "ERR focus2 only applies to frame=split"},
  };
  // The input is streamed into the failure text because all rows share this one assertion. EXPECT
  // rather than ASSERT lets the remaining rows run after a mismatch. No row in this table may have
  // a null want, since a std::string cannot be compared with a null pointer.
  for (const auto& c : cases) EXPECT_EQ(statement(c.input), c.want) << c.input;
}

TEST(MediaStatements, TransitionAndFade) {
  // A cut prints no duration, yet the number is still range checked: 3 is dropped silently while
  // 20 is an error. Known names are folded to lower case, but an unknown one is quoted as typed.
  // Zero separates the two statements: snap-zoom accepts it, while a fade needs more than 0 and
  // may reach exactly 10. Durations may end in s and lose trailing zeros, so 1s prints as 1 and
  // 0.40 as 0.4.
  const Case cases[] = {
      {"transition cut", "transition cut"},
      {"transition CUT 3", "transition cut"},
      {"transition xfade", "ERR transition xfade needs a duration in seconds"},
      {"transition card-deal 1", "ERR card-deal requires an explicit scene join"},
      {"transition Hero-Expand 1", "ERR hero-expand requires an explicit scene join"},
      {"transition push 0.5", "transition push 0.5"},
      {"transition snap-zoom 0", "transition snap-zoom 0"},
      {"transition cut 20", "ERR transition duration must be within 0..10 seconds"},
      {"transition Dissolve 1", "ERR unknown transition \"Dissolve\" (want cut, xfade, fadeblack, or wipe)"},
      {"transition", "ERR usage: transition cut|xfade|fadeblack|wipe [seconds]"},
      {"transition xfade 1 2", "ERR usage: transition cut|xfade|fadeblack|wipe [seconds]"},
      {"transition xfade 1x", "ERR duration: bad duration \"1x\" (want seconds, e.g. 0.5 or 3s)"},
      {"transition fadeblack 0.40", "transition fadeblack 0.4"},
      {"fade in 0", "ERR fade duration must be within 0..10 seconds"},
      {"fade out 10", "fade out 10"},
      {"fade IN 1s", "fade in 1"},
      {"fade in 10.5", "ERR fade duration must be within 0..10 seconds"},
      {"fade up 1", "ERR fade direction must be `in` or `out`, got \"up\""},
      {"fade in", "ERR usage: fade in|out <seconds>"},
      {"fade in \"1\"", "ERR duration: duration must not be quoted"},
  };
  for (const auto& c : cases) EXPECT_EQ(statement(c.input), c.want) << c.input;
}

TEST(MediaStatements, Grade) {
  // Plain grade keys keep their input order and may repeat, so exposure=1 exposure=2 prints both.
  // The hsl form instead prints in the fixed order hue, sat, lum, and a zero counts as not given,
  // which is why hue=0 alone is refused. An hsl value is read as a number before its key is looked
  // up: bogus=x complains about the number, tint=4 about the key.
  const Case cases[] = {
      {"grade", "ERR grade needs at least one key=value (exposure, brightness, contrast, saturation, gamma)"},
      {"grade contrast=3.5", "ERR grade contrast must be within 0..3"},
      {"grade gamma=0.05", "ERR grade gamma must be within 0.1..3"},
      {"grade exposure=-3.1", "ERR grade exposure must be within -3..3"},
      {"grade exposure=1 exposure=2", "grade exposure=1 exposure=2"},
      {"grade Saturation=1.25 brightness=-0.1", "grade saturation=1.25 brightness=-0.1"},
      {"grade warmth=1", "ERR unknown grade key \"warmth\" (want exposure, brightness, contrast, saturation, or gamma)"},
      {"grade contrast=high", "ERR grade contrast: not a number: \"high\""},
      {"grade hsl reds", "ERR usage: grade hsl reds|yellows|greens|cyans|blues|magentas [hue=±deg] [sat=±pct] [lum=±pct]"},
      {"grade hsl reds hue=0", "ERR grade hsl needs at least one non-zero of hue=, sat=, lum="},
      {"grade HSL Reds sat=-20", "grade hsl reds sat=-20"},
      {"grade hsl blues lum=5 hue=-10", "grade hsl blues hue=-10 lum=5"},
      {"grade hsl purples hue=1", "ERR unknown hsl band \"purples\" (want reds, yellows, greens, cyans, blues, or magentas)"},
      {"grade hsl reds hue=x", "ERR hsl hue: not a number: \"x\""},
      {"grade hsl reds bogus=x", "ERR hsl bogus: not a number: \"x\""},
      {"grade hsl reds hue=181", "ERR hsl hue must be within -180..180 degrees"},
      {"grade hsl reds sat=101", "ERR hsl sat must be within -100..100"},
      {"grade hsl reds lum=-101", "ERR hsl lum must be within -100..100"},
      {"grade hsl reds tint=4", "ERR unknown hsl option \"tint\" (want hue, sat, or lum)"},
  };
  for (const auto& c : cases) EXPECT_EQ(statement(c.input), c.want) << c.input;
}

TEST(MediaStatements, MusicAndNormalize) {
  // The style is printed even when it was left out, and a start time comes back in plain seconds:
  // 1:30.5 is 60 + 30.5 = 90.5. An explicit level=0 or fade=0 is printed, so zero must stay
  // distinct from an absent option. Unlike the durations of other statements, fade takes no s
  // suffix. For normalize, target is printed before peak whatever the input order.
  const Case cases[] = {
      {"music \"bed.mp3\"", "music \"bed.mp3\" style=podcast"},
      {"music \"bed.mp3\" start=90", "music \"bed.mp3\" style=podcast start=90"},
      {"music \"bed.mp3\" start=1:30.5 style=Promo level=-12 duck=6 fade=3",
       "music \"bed.mp3\" style=promo start=90.5 level=-12 duck=6 fade=3"},
      {"music \"bed.mp3\" level=0 fade=0", "music \"bed.mp3\" style=podcast level=0 fade=0"},
      {"music \"bed.mp3\" fade=3s", "ERR music fade must be within 0..30 seconds, got \"3s\""},
      {"music bed.mp3",
       "ERR usage: music \"bed.mp3\" [start=TIME] [style=podcast|documentary|promo|ambient] [level=±dB] [duck=dB] [fade=S]"},
      {"music", "ERR usage: music \"bed.mp3\" [start=TIME] [style=podcast|documentary|promo|ambient] [level=±dB] [duck=dB] [fade=S]"},
      {"music \"\"", "ERR music path must not be empty"},
      {"music \"a\" start=86401", "ERR music start must be within 0..86400 seconds"},
      {"music \"a\" start=x", "ERR music start must be within 0..86400 seconds"},
      {"music \"a\" style=jazz", "ERR unknown music style \"jazz\" (want podcast, documentary, promo, or ambient)"},
      {"music \"a\" level=1", "ERR music level must be within -40..0 dB (bed level relative to the voice), got \"1\""},
      {"music \"a\" duck=31", "ERR music duck must be within 0..30 dB, got \"31\""},
      {"music \"a\" gain=1", "ERR unknown music option \"gain\" (want start, style, level, duck, or fade)"},
      {"normalize", "normalize"},
      {"normalize target=-14", "normalize target=-14"},
      {"normalize peak=-1 target=-23", "normalize target=-23 peak=-1"},
      {"normalize target=-7", "ERR normalize target must be within -36..-8 LUFS, got \"-7\""},
      {"normalize peak=1", "ERR normalize peak must be within -9..0 dBTP, got \"1\""},
      {"normalize lra=7", "ERR unknown normalize option \"lra\" (want target or peak)"},
  };
  for (const auto& c : cases) EXPECT_EQ(statement(c.input), c.want) << c.input;
}

TEST(MediaStatements, StillAndInsert) {
  // Kept apart from the table because it serves twice: as the whole message for rows with a null
  // want, and in brackets at the end of the unknown-option message.
  const char* stillUsage =
      "usage: still \"img.jpg\" for DUR [focus=CX,CY] [motion=none|zoom|zoomout|pan] [frame=fill|fit]";
  // Pos, scale and shape are printed for pip and swap only. A cutaway drops them even when they
  // were given, and swap shows the defaults top-right, 0.35 and circle. Mode, shape and motion
  // words ignore case, but pos does not, so Top is refused. Messages about the anchor time echo
  // the keyword as typed, as in AT time.
  const Case cases[] = {
      {"still \"a.jpg\" for 0.4", "ERR a still lasts 0.5..180 seconds, got 0.4"},
      {"still \"a.jpg\" for 200", "ERR a still lasts 0.5..180 seconds, got 200"},
      {"still \"a.jpg\" for 3s motion=ZOOM", "still \"a.jpg\" for 3 motion=zoom"},
      {"still \"a.jpg\" FOR 2.5 frame=Fit focus=0.2,0.8  # hero", "still \"a.jpg\" for 2.5 focus=0.2,0.8 frame=fit  # hero"},
      {"still \"a.jpg\" for x", "ERR bad duration \"x\" (want seconds, e.g. 0.5 or 3s)"},
      {"still \"a.jpg\" 2", nullptr},
      {"still a.jpg for 2", nullptr},
      {"still \"\" for 2", nullptr},
      {"still \"a.jpg\" for 2 motion=spin", "ERR motion must be none, zoom, zoomout or pan, got \"spin\""},
      {"still \"a.jpg\" for 2 frame=split", "ERR a still's frame must be fill or fit, got \"split\""},
      {"still \"a.jpg\" for 2 focus=1", "ERR focus: want X,Y (fractions of the frame), got \"1\""},
      {"insert \"b.mp4\" at 5 for 3", "insert \"b.mp4\" at 00:05 for 3 mode=cutaway"},
      {"insert \"b.mp4\" at 5 for 3 pos=top-left scale=0.2 shape=rect",
       "insert \"b.mp4\" at 00:05 for 3 mode=cutaway"},
      {"insert \"b.mp4\" ATSRC 1:05 FOR 2s from=4 mode=PIP pos=bottom-left scale=0.25 shape=Rect",
       "insert \"b.mp4\" atsrc 01:05 for 2 from=00:04 mode=pip pos=bottom-left scale=0.25 shape=rect"},
      {"insert \"b.mp4\" at 5 for 3 mode=swap", "insert \"b.mp4\" at 00:05 for 3 mode=swap pos=top-right scale=0.35 shape=circle"},
      {"insert \"b.mp4\" at 5 for 3 pos=Top", "ERR unknown pos \"Top\""},
      {"insert \"b.mp4\" at 5 for 31", "ERR insert duration must be within 0.5..30 seconds"},
      {"insert \"b.mp4\" at 5", "ERR insert needs `at|atsrc TIME for DUR`"},
      {"insert \"b.mp4\" in 5 for 3", "ERR expected `at` or `atsrc`, got \"in\""},
      {"insert \"b.mp4\" AT x for 3", "ERR AT time: bad time \"x\""},
      {"insert \"b.mp4\" at 5 during 3", "ERR expected `for DUR` after the time, got \"during\""},
      {"insert \"b.mp4\" at 5 for -3", "ERR duration: bad duration \"-3\" (want seconds, e.g. 0.5 or 3s)"},
      {"insert \"b.mp4\" at 5 for 3 from=-1", "ERR from: bad time \"-1\""},
      {"insert \"b.mp4\" at 5 for 3 mode=overlay", "ERR mode must be cutaway, pip or swap, got \"overlay\""},
      {"insert \"b.mp4\" at 5 for 3 scale=0.6", "ERR scale must be within 0.15..0.5 (fraction of canvas width), got \"0.6\""},
      {"insert \"b.mp4\" at 5 for 3 shape=star", "ERR shape must be rect or circle, got \"star\""},
      {"insert \"b.mp4\" at 5 for 3 size=2", "ERR unknown insert option \"size\" (want from, mode, pos, scale, or shape)"},
      {"insert b.mp4 at 5 for 3",
       "ERR usage: insert \"broll.mp4\" at|atsrc TIME for DUR [from=TIME] [mode=cutaway|pip|swap] [pos=POS] [scale=F] [shape=rect|circle]"},
  };
  for (const auto& c : cases) {
    // A null want stands for the still usage text. The std::string on the right gives both
    // branches one type, and the null test has to come before any string is built from want.
    std::string want = c.want ? c.want : std::string("ERR ") + stillUsage;
    EXPECT_EQ(statement(c.input), want) << c.input;
  }
  // This case stays outside the table because its expected text is joined at run time, while a row
  // holds only a pointer to text that must outlive it.
  EXPECT_EQ(statement("still \"a.jpg\" for 2 zoom=1"),
            std::string("ERR unknown still option \"zoom\" (") + stillUsage + ")");
}

// Checks the parsed values behind the cutaway row above: since the printer leaves the window
// options out, parsing its output must yield the defaults and not the values first typed.
TEST(MediaStatements, CutawayInsertDropsWindowOptionsOnReparse) {
  // The source line takes Ops[0], which puts the insert at index 1.
  Doc d = ParseText("source \"a.mp4\"\ninsert \"b.mp4\" at 5 for 3 pos=top-left scale=0.2 shape=rect\n");
  Doc again = ParseText(PrintDoc(d));
  // std::get throws if this op is not an InsertOp, so a change in statement order fails the test
  // here instead of reading the wrong type.
  const auto& ins = std::get<InsertOp>(again.Ops[1]);
  EXPECT_EQ(ins.Pos, "top-right");
  // Compared with plain equality, so the default has to be the very double that the literal 0.35
  // gives, not merely a close one.
  EXPECT_EQ(ins.Scale, 0.35);
  EXPECT_EQ(ins.Shape, "circle");
  // The input has no from option, and the start within the inserted file then reads as 0.
  EXPECT_EQ(ins.From, 0);
}

}  // namespace
}  // namespace vux::vuro
