// The caption script: style lines, sizes, the three ways of drawing a
// caption, keywords, upper case, wrapping and directional marks.
#include <gtest/gtest.h>

#include "highlight/ass_lines.h"
#include "highlight/highlight.h"
#include "highlight/render/ass_writers.h"
#include "vuro/catalog.h"
#include "vuro/compile.h"

namespace vux::highlight {
namespace {

using testing::linesWith;

vuro::CaptionStyle style(const std::string& id) {
  auto s = vuro::CaptionStyleByID(id);
  // A missing id fails the test, and value_or then supplies an empty style, so the optional is not
  // dereferenced without a value.
  EXPECT_TRUE(s) << id;
  return s.value_or(vuro::CaptionStyle{});
}

// The size, font, accent and keywords stay unset, so they come from the brand or the catalog
// unless a test fills them in.
vuro::CaptionSpec spec(const std::string& styleID) {
  vuro::CaptionSpec c;
  c.Style = styleID;
  c.Pos = "bottom";
  c.Case = "keep";
  return c;
}

vuro::TranscriptSegment seg(double start, double end, std::string text, std::vector<vuro::WordTiming> words = {}) {
  vuro::TranscriptSegment s;
  s.StartS = start;
  s.EndS = end;
  s.Text = std::move(text);
  s.Words = std::move(words);
  return s;
}

vuro::Transcript transcript(std::vector<vuro::TranscriptSegment> segs) {
  vuro::Transcript t;
  t.Segments = std::move(segs);
  return t;
}

// The text field of each event.
std::vector<std::string> eventTexts(const std::string& script) {
  std::vector<std::string> out;
  for (const std::string& l : linesWith(script, "Dialogue: ", true)) {
    size_t at = 0;
    // Nine commas separate the fields from Layer to Effect. Everything after the ninth is text,
    // which may contain commas itself, so splitting the whole line would cut it.
    for (int i = 0; i < 9; i++) at = l.find(',', at) + 1;
    out.push_back(l.substr(at));
  }
  return out;
}

// The leading arguments override colour, font, size and alignment; an empty string or 0 keeps the
// style's own value, and alignment 0 gives 2, bottom centre.
TEST(CaptionStyleLine, CatalogStylesAndOverrides) {
  EXPECT_EQ(styleLineFor("", "", 0, 0, style("clean")),
            "Style: Default,Arial,16,&H00FFFFFF,&H00FFFFFF,&H00000000,&H99000000,0,0,0,0,100,100,0,0,4,0,0,2,10,10,40,-1");
  EXPECT_EQ(styleLineFor("", "", 0, 0, style("minimal")),
            "Style: Default,Arial,13,&H00FFFFFF,&H00FFFFFF,&H64000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,10,32,-1");
  // The karaoke fill keeps its not-yet-sung secondary colour.
  EXPECT_EQ(styleLineFor("#00ff00", "Inter", 0, 8, style("karaoke")),
            "Style: Default,Inter,20,&H0000FF00,&H00FFFFFF,&H00000000,&H00000000,-1,0,0,0,100,100,0,0,1,2,1,8,10,10,48,-1");
  // These styles have no sung and unsung halves, so an override sets the primary and secondary
  // colour together.
  for (const char* id : {"clean", "bold", "minimal", "pop"}) {
    std::string line = styleLineFor("#00ff00", "", 9, 5, style(id));
    EXPECT_NE(line.find(",9,&H0000FF00,&H0000FF00,"), std::string::npos) << line;
  }
  vuro::CaptionStyle s = style("bold");
  styleLineFor("red", "", 0, 0, s);
  EXPECT_EQ(s.Primary, "#ffffff");  // taken by value
}

// A style line is split at commas and ends at a line break, so a font name holding either could
// shift fields or add an event. Commas, braces and backslashes are dropped, while tabs and line
// breaks become spaces.
TEST(CaptionStyleLine, FontFamiliesAreSanitised) {
  struct row {
    const char* font;
    const char* field;
  } rows[] = {
      {"Inter, Bold", "Inter Bold"},
      {"Noto\tSans", "Noto Sans"},
      {"{\\b1}", "b1"},
      {",{};\\", "Arial"},  // nothing left: the default family
      {"Evil,{\\fs200}Font\nDialogue: 0", "Evilfs200Font Dialogue: 0"},
  };
  for (const auto& r : rows) {
    std::string line = styleLineFor("", r.font, 0, 0, style("clean"));
    // The font size follows the family, and 16 is the size of the clean style, so ",16," marks
    // where the family ends.
    EXPECT_EQ(line.substr(0, line.find(",16,")), std::string("Style: Default,") + r.field) << r.font;
    // 23 fields need exactly 22 commas; one more would mean that the font name had leaked into its
    // neighbours.
    EXPECT_EQ(std::count(line.begin(), line.end(), ','), 22) << line;
  }
}

TEST(CaptionStyleLine, NamesAndFilterPaths) {
  // "none" is listed as a choice although it produces no script.
  EXPECT_EQ(SubtitleStyleNames(), (std::vector<std::string>{"clean", "bold", "minimal", "karaoke", "pop", "none"}));
  // Paths go to the filters through the two-level escaping of the graph.
  const std::string path = "/tmp/a:b\\c,d'e;[f]";
  EXPECT_EQ(escapeSubtitleFilterPath(path), vuro::FilterValue(path));
}

// An empty result means there is nothing to draw. Ids are matched exactly, so "Clean" counts as
// unknown just like "fancy".
TEST(CaptionScript, NoScriptWithoutAStyle) {
  vuro::Transcript t = transcript({seg(0, 1, "hello")});
  EXPECT_EQ(BuildSubtitleASSFor(t, std::nullopt, std::nullopt, 1080, 1920), "");
  for (const char* id : {"", "none", "fancy", "Clean"})
    EXPECT_EQ(BuildSubtitleASSFor(t, spec(id), std::nullopt, 1080, 1920), "") << id;
}

// The script always works in a 384x288 space here, whatever size the clean style is given in. A
// segment without text still gets its event, and a "\N" in the transcript is escaped instead of
// breaking the line.
TEST(CaptionScript, BlockGolden) {
  vuro::Transcript t = transcript({seg(1, 2.5, "Hello {world}\\N"), seg(3, 4, "")});
  EXPECT_EQ(BuildSubtitleASSFor(t, spec("clean"), std::nullopt, 0, 0),
            "[Script Info]\n"
            "ScriptType: v4.00+\n"
            "PlayResX: 384\n"
            "PlayResY: 288\n"
            "WrapStyle: 0\n"
            "ScaledBorderAndShadow: yes\n"
            "\n"
            "[V4+ Styles]\n"
            "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
            "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
            "MarginL, MarginR, MarginV, Encoding\n"
            "Style: Default,Arial,16,&H00FFFFFF,&H00FFFFFF,&H00000000,&H99000000,0,0,0,0,100,100,0,0,4,0,0,2,10,10,40,-1\n"
            "\n"
            "[Events]\n"
            "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
            "Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,Hello (world)/N\n"
            "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,\n");
}

TEST(CaptionScript, SizesPositionsFontsAndAccent) {
  vuro::Transcript t = transcript({seg(0, 1, "big news here")});
  // A size is given for the frame and converted to the 288 units of script height: 48 at 1080x1920
  // gives 48 * 288 / 1920 = 7.2, so 7. The result does not go below 6, which is why 8 yields 6
  // instead of 1. Without a size, or with an unknown width or height, the style's 16 stays.
  struct row {
    int64_t size, w, h, want;
  } rows[] = {
      {48, 1080, 1920, 7}, {8, 1080, 1920, 6}, {0, 1080, 1920, 16},
      {48, 0, 1920, 16},   {48, 1080, 0, 16},  {40, 1920, 1080, 19},  // 40*1920/1080*288/1080 = 18.96
  };
  for (const auto& r : rows) {
    vuro::CaptionSpec c = spec("clean");
    c.Size = r.size;
    std::string line = linesWith(BuildSubtitleASSFor(t, c, std::nullopt, r.w, r.h), "Style: ", true).at(0);
    EXPECT_EQ(line.rfind("Default,Arial," + std::to_string(r.want) + ",", 0), 0u)
        << r.size << " " << r.w << "x" << r.h << ": " << line;
  }

  // Alignment follows the numeric keypad: 8 is top, 5 the middle and 2 the bottom. An empty
  // position means bottom.
  struct pos {
    const char* pos;
    const char* align;
  } positions[] = {{"top", ",8,10,10,"}, {"center", ",5,10,10,"}, {"bottom", ",2,10,10,"}, {"", ",2,10,10,"}};
  for (const auto& p : positions) {
    vuro::CaptionSpec c = spec("clean");
    c.Pos = p.pos;
    EXPECT_NE(BuildSubtitleASSFor(t, c, std::nullopt, 1080, 1920).find(p.align), std::string::npos) << p.pos;
  }

  // Font: the settings', else the brand's; accent likewise, else the
  // catalog's default.
  vuro::Brand brand{"Acme", "#1e3a8a", "Inter SemiBold"};
  vuro::CaptionSpec c = spec("clean");
  c.Keywords = {"news"};
  std::string s = BuildSubtitleASSFor(t, c, brand, 1080, 1920);
  EXPECT_NE(s.find("Style: Default,Inter SemiBold,16,"), std::string::npos);
  // The inline colour has no alpha, so #1e3a8a becomes the six digits 8A3A1E in blue, green, red
  // order. The closing {\r} returns to the line's style, or the rest of the caption would stay
  // accented.
  EXPECT_NE(s.find("big {\\c&H8A3A1E&\\b1}news{\\r} here"), std::string::npos) << s;
  // The brand is still passed, so this proves that the caption's own font and accent win over it.
  c.Font = "Lalezar";
  c.Accent = "red";
  s = BuildSubtitleASSFor(t, c, brand, 1080, 1920);
  EXPECT_NE(s.find("Style: Default,Lalezar,16,"), std::string::npos);
  EXPECT_NE(s.find("{\\c&H0000FF&\\b1}news{\\r}"), std::string::npos) << s;
  c = spec("clean");
  c.Keywords = {"news"};
  s = BuildSubtitleASSFor(t, c, std::nullopt, 1080, 1920);
  EXPECT_NE(s.find("{\\c&H00EEFF&\\b1}news{\\r}"), std::string::npos) << s;
}

TEST(CaptionScript, CJKWrapsToTheFrame) {
  // Clean (16) wraps at about 9.12 em on 1080x1920 and 28.8 em on 1920x1080.
  vuro::Transcript t = transcript({seg(0, 3, "今日はとても良い天気ですね。散歩に行きましょう。")});
  // The text has 24 characters of one em. Portrait breaks it into three lines of eight, within the
  // 9.12 em limit, while landscape has room for 28.8 em and needs no break.
  std::string portrait = eventTexts(BuildSubtitleASSFor(t, spec("clean"), std::nullopt, 1080, 1920)).at(0);
  EXPECT_EQ(portrait, "今日はとても良い\\N天気ですね。散歩\\Nに行きましょう。");
  std::string landscape = eventTexts(BuildSubtitleASSFor(t, spec("clean"), std::nullopt, 1920, 1080)).at(0);
  EXPECT_EQ(landscape, "今日はとても良い天気ですね。散歩に行きましょう。");
  // Without a size the text is left to the renderer.
  EXPECT_EQ(eventTexts(BuildSubtitleASSFor(t, spec("clean"), std::nullopt, 0, 0)).at(0),
            "今日はとても良い天気ですね。散歩に行きましょう。");
}

TEST(CaptionScript, Karaoke) {
  std::vector<vuro::WordTiming> words = {{10.2, 10.6, "Hello"}, {10.7, 11, "big"}, {11.1, 11.5, "world"}};
  // The \k values are centiseconds. The wait from 10 to 10.2 is an empty {\k20}; then each word
  // lasts until the next one starts, 50 for Hello and 40 for big, and the last until the segment
  // ends, 90. The words' own end times do not matter.
  EXPECT_EQ(karaokeText(words, "{H}", 10, 12, 0, {false, false, false}), "{\\k20}{\\k50}Hello {\\k40}big {\\k90}world");
  // The segment now starts with the first word, so there is no leading wait. The flag on the
  // second word wraps it in the given tag and a reset.
  EXPECT_EQ(karaokeText(words, "{H}", 10.2, 12, 0, {false, true, false}), "{\\k50}Hello {\\k40}{H}big{\\r} {\\k90}world");
  // A word later than the next start lasts at least one centisecond.
  std::vector<vuro::WordTiming> backwards = {{1, 1, "a"}, {0.5, 1, "b"}};
  // From 1 back to 0.5 would be negative, hence the 1; the last word runs from 0.5 to 2, which is
  // 150.
  EXPECT_EQ(karaokeText(backwards, "", 1, 2, 0, {}), "{\\k1}a {\\k150}b");

  // The second segment has no word times, so it becomes a plain event without \k tags. The keyword
  // is given in lower case and still marks the upper-cased word.
  vuro::Transcript t = transcript({seg(10, 12, "Hello big world", words), seg(12, 13, "no words here")});
  vuro::CaptionSpec c = spec("karaoke");
  c.Case = "upper";
  c.Keywords = {"big"};
  std::string s = BuildSubtitleASSFor(t, c, std::nullopt, 1080, 1920);
  EXPECT_EQ(eventTexts(s), (std::vector<std::string>{"{\\k20}{\\k50}HELLO {\\k40}{\\c&H00EEFF&\\b1}BIG{\\r} {\\k90}WORLD",
                                                     "NO WORDS HERE"}));
  // Upper case is applied to a copy; the caller's transcript must stay as it was.
  EXPECT_EQ(t.Segments[0].Words[0].Text, "Hello");

  // Japanese words are joined without spaces and wrapped with "\N".
  std::vector<vuro::WordTiming> ja = {{0, 0, "今日は"}, {0.5, 0, "とても"}, {1, 0, "良い"}, {1.5, 0, "天気ですね"}};
  // The break stands before the next word's timing tag, so no word is split and the timing is
  // unaffected.
  EXPECT_EQ(karaokeText(ja, "", 0, 2, 8, {}), "{\\k50}今日は{\\k50}とても\\N{\\k50}良い{\\k50}天気ですね");
}

TEST(CaptionScript, PopWordByWord) {
  // Five words show the grouping: up to four build up on screen, then the fifth starts afresh.
  // Each event runs from its word's start to the next one's, and the last to the segment's end at
  // 7. Nothing is shown between 4.8 and 5.
  std::vector<vuro::WordTiming> words = {{5, 0, "a"}, {5.5, 0, "b"}, {6, 0, "c"}, {6.3, 0, "d"}, {6.6, 0, "e"}};
  vuro::Transcript t = transcript({seg(4.8, 7, "a b c d e", words)});
  std::string s = BuildSubtitleASSFor(t, spec("pop"), std::nullopt, 1080, 1920);
  // The new word grows from 60 to 100 percent within 120 ms. The words before it carry no tags, so
  // they stand still, and the fade is added only where a group begins.
  const std::string pop = "{\\fscx60\\fscy60\\t(0,120,\\fscx100\\fscy100)}";
  EXPECT_EQ(linesWith(s, "Dialogue: ", true),
            (std::vector<std::string>{
                "0,0:00:05.00,0:00:05.50,Default,,0,0,0,,{\\fad(80,0)}" + pop + "a",
                "0,0:00:05.50,0:00:06.00,Default,,0,0,0,,a " + pop + "b",
                "0,0:00:06.00,0:00:06.30,Default,,0,0,0,,a b " + pop + "c",
                "0,0:00:06.30,0:00:06.60,Default,,0,0,0,,a b c " + pop + "d",
                "0,0:00:06.60,0:00:07.00,Default,,0,0,0,,{\\fad(80,0)}" + pop + "e",
            }));

  // Two words at one time: the first lasts a centisecond. A keyword opens
  // the accent before the new word; a right-to-left segment leads with its
  // mark.
  vuro::Transcript same = transcript({seg(1, 2, "שלום עולם", {{1, 0, "שלום"}, {1, 0, "עולם"}})});
  vuro::CaptionSpec c = spec("pop");
  c.Keywords = {"עולם"};
  // The accent needs no reset here, because the new word is the last thing in its event.
  EXPECT_EQ(linesWith(BuildSubtitleASSFor(same, c, std::nullopt, 1080, 1920), "Dialogue: ", true),
            (std::vector<std::string>{
                "0,0:00:01.00,0:00:01.01,Default,,0,0,0,,\u200F{\\fad(80,0)}" + pop + "שלום",
                "0,0:00:01.00,0:00:02.00,Default,,0,0,0,,\u200Fשלום " + pop + "{\\c&H00EEFF&\\b1}עולם",
            }));
  // Under the pop style a segment without words is a block event.
  EXPECT_EQ(eventTexts(BuildSubtitleASSFor(transcript({seg(0, 1, "plain text")}), spec("pop"), std::nullopt, 0, 0)),
            (std::vector<std::string>{"plain text"}));
}

TEST(CaptionScript, DirectionalMarks) {
  // The counts decide as they do for titles: 4 Hebrew against 2 Latin letters read from the right,
  // 4 against 5 from the left.
  vuro::Transcript t = transcript({seg(0, 1, "مرحبا بالعالم"), seg(1, 2, "שלום hi"), seg(2, 3, "שלום hello")});
  EXPECT_EQ(eventTexts(BuildSubtitleASSFor(t, spec("bold"), std::nullopt, 1080, 1920)),
            (std::vector<std::string>{"\u200Fمرحبا بالعالم", "\u200Fשלום hi", "\u200Eשלום hello"}));
}

TEST(CaptionScript, Keywords) {
  // Blank and punctuation-only entries match nothing. A phrase needs its words side by side, so
  // "big day" stays unmarked, while case and the "!" are ignored.
  KeywordMatcher m = keywordMatcher({"Big deal", "  ", "!!!"});
  EXPECT_EQ(m({"a", "big", "DEAL!", "and", "big", "day"}), (std::vector<bool>{false, true, true, false, false, false}));
  m = keywordMatcher({"big"});
  // Latin keywords match whole words, so "bigger" is not a hit for "big".
  EXPECT_EQ(m({"bigger", "Big,", "BIG"}), (std::vector<bool>{false, true, true}));
  // A single CJK keyword inside a longer CJK word; a Latin word is not
  // searched inside.
  m = keywordMatcher({"東京"});
  // CJK text has no spaces between words, so a recognised "word" may be longer than the keyword
  // and is searched inside.
  EXPECT_EQ(m({"東京タワーへ", "京都", "東京"}), (std::vector<bool>{true, false, true}));
  m = keywordMatcher({"go"});
  EXPECT_EQ(m({"going"}), (std::vector<bool>{false}));
  // Overlapping matches all stay set.
  m = keywordMatcher({"a b", "b c"});
  // "a b" sets the first two flags and "b c" the last two; the shared word must not be cleared by
  // the second match.
  EXPECT_EQ(m({"a", "b", "c"}), (std::vector<bool>{true, true, true}));
  // Even without keywords the result has one flag per word, so callers can index it alongside the
  // words.
  EXPECT_EQ(keywordMatcher({})({"x"}), (std::vector<bool>{false}));
  EXPECT_TRUE(hasCJK("한국어"));
  EXPECT_FALSE(hasCJK("hello"));
}

// This writer takes a finished style line and copies it as given, without a catalog style. A
// speaker's name goes in front of the text with a colon; without one, nothing is added.
TEST(CaptionScript, PlainSubtitleScript) {
  vuro::Transcript t = transcript({seg(0, 1.5, "hi {there}"), seg(2, 3, "שלום")});
  t.Segments[0].Speaker = "Ann";
  // The local string hides the helper function style() for the rest of this test.
  const std::string style = "Style: Default,Arial,20,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,10,20,-1";
  std::string s = BuildSubtitleASSScript(t, style);
  EXPECT_NE(s.find("\n" + style + "\n\n[Events]\n"), std::string::npos);
  EXPECT_EQ(linesWith(s, "Dialogue: ", true), (std::vector<std::string>{"0,0:00:00.00,0:00:01.50,Default,,0,0,0,,Ann: hi (there)",
                                                                  "0,0:00:02.00,0:00:03.00,Default,,0,0,0,,\u200Fשלום"}));
}

}  // namespace
}  // namespace vux::highlight
