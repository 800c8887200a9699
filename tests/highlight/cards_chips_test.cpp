// Editorial cards and speaker chips: geometry at the video's size, colours,
// timing of list items and chip turns, and escaping of their texts.
#include <gtest/gtest.h>

#include "highlight/ass_lines.h"
#include "highlight/highlight.h"
#include "highlight/render/ass_writers.h"

namespace vux::highlight {
namespace {

using testing::linesWith;

// Sets only the four fields every test needs; speaker, sub, position, accent and items keep the
// defaults of PlacedCard until a test assigns them, so an untouched field exercises the default.
vuro::PlacedCard card(std::string type, double start, double dur, std::string primary) {
  vuro::PlacedCard c;
  c.Type = std::move(type);
  c.Start = start;
  c.Dur = dur;
  c.Primary = std::move(primary);
  return c;
}

// Pins the whole script for one card of each kind. Styles are named by the card's index in the
// list plus a letter for the role, so the callout, second in the list, owns C1n and C1l. Any
// change of rounding, order or escaping shows up here as a text difference.
TEST(CardASS, GoldenAtTheDefaultSize) {
  vuro::PlacedCard quote = card("quote", 1, 3, "Great quote");
  quote.Speaker = "Ann Lee";
  vuro::PlacedCard callout = card("callout", 4, 2, "42%");
  callout.Sub = "of viewers";
  // A callout at the top gets alignment 8 and a vertical margin of 192, a tenth of the 1920
  // height.
  callout.Pos = "top";
  // ASS writes colours as alpha, blue, green, red, so #1e3a8a has to come out as &H008A3A1E. The
  // other cards set no accent and get &H0000EEFF, which is #ffee00.
  callout.Accent = "#1e3a8a";
  // The card runs from 6 s to 16 s and its items enter 1.2 s apart, the first at 7.2 s. Splitting
  // 10 s into five parts would give 2 s, so a long card does not stretch the gap that far. Each
  // item then stays until the card ends at 16 s.
  vuro::PlacedCard list = card("list", 6, 10, "Three tips");
  // The expected rows 688, 818, 947 and 1077 fit a step of 129.6 rounded only at the end: 688 + 2
  // * 129.6 = 947.2. Adding up a rounded step of 130 would put the third row at 948.
  list.Items = {"a", "b", "c", "d"};
  list.Pos = "bottom";  // lists ignore it
  vuro::PlacedCard title = card("title", 16, 2, "The end");
  title.Sub = "for now";
  // At the bottom a title is anchored by alignment 2, with a margin of 461, which is 0.24 * 1920 =
  // 460.8 rounded. Heading and sub share one event, so both styles carry the same margin.
  title.Pos = "bottom";

  const std::string head =
      "[Script Info]\nScriptType: v4.00+\nPlayResX: 1080\nPlayResY: 1920\nWrapStyle: 0\nScaledBorderAndShadow: yes\n\n"
      "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
      "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
      "MarginL, MarginR, MarginV, Encoding\n";
  // A width and height of 0 fall back to 1080 by 1920, as PlayResX and PlayResY in the header
  // show. Quote text, callout sub and list heading are upper-cased, while list items and titles
  // keep their case.
  EXPECT_EQ(
      BuildCardASS(0, 0, {quote, callout, list, title}, std::nullopt),
      head +
          "Style: C0q,Arial,87,&H00FFFFFF,&H00FFFFFF,&H00000000,&H80000000,-1,0,0,0,100,100,0,0,1,2,1,5,108,108,0,-1\n"
          "Style: C0m,Arial,192,&H0000EEFF,&H0000EEFF,&H00000000,&H80000000,-1,0,0,0,100,100,0,0,1,0,1,5,108,108,0,-1\n"
          "Style: C0a,Arial,53,&H00111111,&H00111111,&H00000000,&H0000EEFF,-1,0,0,0,100,100,0,0,4,12,0,5,108,108,0,-1\n"
          "Style: C1n,Arial,240,&H008A3A1E,&H008A3A1E,&H00000000,&H73000000,-1,0,0,0,100,100,0,0,4,0,0,8,108,108,192,-1\n"
          "Style: C1l,Arial,69,&H00FFFFFF,&H00FFFFFF,&H00000000,&H73000000,-1,0,0,0,100,100,0,0,4,0,0,8,108,108,192,-1\n"
          "Style: C2t,Arial,74,&H00FFFFFF,&H00FFFFFF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,2,1,7,108,108,576,-1\n"
          "Style: C2i,Arial,96,&H00FFFFFF,&H00FFFFFF,&H00000000,&H80000000,-1,0,0,0,100,100,0,0,1,2,1,7,108,108,0,-1\n"
          "Style: C3h,Arial,137,&H00FFFFFF,&H00FFFFFF,&H00000000,&H80000000,-1,0,0,0,100,100,0,0,1,3,1,2,108,108,461,-1\n"
          "Style: C3s,Arial,64,&H0000EEFF,&H0000EEFF,&H00000000,&H80000000,-1,0,0,0,100,100,0,0,1,2,1,2,108,108,461,-1\n"
          "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
          "Dialogue: 2,0:00:01.00,0:00:04.00,C0q,,0,0,0,,{\\fad(150,150)}{\\rC0m}\u201C{\\rC0q}\\NGREAT QUOTE\\N{\\rC0a}ANN LEE\n"
          "Dialogue: 2,0:00:04.00,0:00:06.00,C1n,,0,0,0,,{\\fad(150,150)}42%\\N{\\rC1l}OF VIEWERS\n"
          "Dialogue: 2,0:00:06.00,0:00:16.00,C2t,,0,0,0,,{\\fad(150,150)}THREE TIPS\n"
          "Dialogue: 2,0:00:07.20,0:00:16.00,C2i,,0,0,0,,{\\fad(120,150)\\move(84,688,108,688,0,150)}{\\c&H00EEFF&}01{\\rC2i} a\n"
          "Dialogue: 2,0:00:08.40,0:00:16.00,C2i,,0,0,0,,{\\fad(120,150)\\move(84,818,108,818,0,150)}{\\c&H00EEFF&}02{\\rC2i} b\n"
          "Dialogue: 2,0:00:09.60,0:00:16.00,C2i,,0,0,0,,{\\fad(120,150)\\move(84,947,108,947,0,150)}{\\c&H00EEFF&}03{\\rC2i} c\n"
          "Dialogue: 2,0:00:10.80,0:00:16.00,C2i,,0,0,0,,{\\fad(120,150)\\move(84,1077,108,1077,0,150)}{\\c&H00EEFF&}04{\\rC2i} d\n"
          "Dialogue: 2,0:00:16.00,0:00:18.00,C3h,,0,0,0,,{\\fad(150,150)}The end\\N{\\rC3s}for now\n");
  // With no cards the result is an empty string, not a header without events, so a caller can test
  // for emptiness.
  EXPECT_EQ(BuildCardASS(1080, 1920, {}, std::nullopt), "");
}

TEST(CardASS, LandscapeListStepsAndEdgeCases) {
  vuro::PlacedCard list = card("list", 2, 3, "Tips");
  list.Items = {"one", "two", "three", "four"};
  // The title comes first, so the list is card 1 and its styles begin with C1. Swapping the two
  // would break the C1i filter below.
  std::string s = BuildCardASS(1920, 1080, {card("title", 0, 1, "T"), list}, std::nullopt);
  // Font sizes follow the height: a title is 137 at 1920 and 77 at 1080, about 7.1 percent in both
  // cases.
  EXPECT_NE(s.find("Style: C0h,Arial,77,"), std::string::npos) << s;
  EXPECT_NE(s.find(",7,192,192,324,-1\n"), std::string::npos) << s;  // heading margin round(0.3*1080)
  // A 3-second card of 4 items: 0.6 s apart.
  std::vector<std::string> starts;
  // "Dialogue: 2," is 12 characters long and a timestamp such as 0:00:02.60 is 10, hence
  // substr(12, 10). The style filter drops the title and the list heading, which sit on the same
  // layer.
  for (const std::string& l : linesWith(s, "Dialogue: 2,"))
    if (l.find(",C1i,") != std::string::npos) starts.push_back(l.substr(12, 10));
  // Three seconds divided by four items plus one is 0.6, and the first item waits one step too: 2
  // + 0.6 = 2.6.
  EXPECT_EQ(starts, (std::vector<std::string>{"0:00:02.60", "0:00:03.20", "0:00:03.80", "0:00:04.40"}));
  // The slide is 24 pixels here as well, from 168 to the left margin of 192, a tenth of the width.
  EXPECT_NE(s.find("\\move(168,388,192,388,0,150)"), std::string::npos) << s;  // 324 + 42 + 22

  // A quote without a speaker declares the attribution style but draws no
  // attribution; a bad accent is white; unknown types are titles.
  vuro::PlacedCard q = card("quote", 0, 2, "words");
  vuro::PlacedCard callout = card("callout", 0, 2, "7");
  // A colour that cannot be parsed does not take the route of an unset accent, which gives the
  // yellow seen in the golden test.
  callout.Accent = "teal-ish";
  s = BuildCardASS(1080, 1920, {q, callout, card("banner", 0, 1, "Hi"), card("quote", 0, 1, "")}, std::nullopt);
  EXPECT_NE(s.find("Style: C0a,"), std::string::npos);
  // The line feed straight after the words is the real check: an attribution would have put \N and
  // a style switch there.
  EXPECT_NE(s.find("}\\NWORDS\n"), std::string::npos) << s;
  EXPECT_NE(s.find("Style: C1n,Arial,240,&H00FFFFFF,"), std::string::npos);
  EXPECT_NE(s.find("Style: C2h,"), std::string::npos);
  EXPECT_NE(s.find("C2h,,0,0,0,,{\\fad(150,150)}Hi\n"), std::string::npos);
  EXPECT_NE(s.find("C3q,,0,0,0,,{\\fad(150,150)}{\\rC3m}\u201C{\\rC3q}\\N\n"), std::string::npos) << s;
}

TEST(CardASS, FontsMarksAndInjection) {
  vuro::PlacedCard ar = card("quote", 0, 2, "مرحبا بالعالم");
  vuro::PlacedCard ja = card("title", 0, 2, "こんにちは");
  vuro::PlacedCard he = card("callout", 0, 2, "שלום");
  // The family is picked per card from the script of its text, so one script can mix Lalezar,
  // Rounded Mplus and Arial.
  std::string s = BuildCardASS(1080, 1920, {ar, ja, he}, std::nullopt);
  EXPECT_NE(s.find("Style: C0q,Lalezar,"), std::string::npos);
  EXPECT_NE(s.find("Style: C1h,Rounded Mplus 1c Bold,"), std::string::npos);
  EXPECT_NE(s.find("Style: C2n,Arial,"), std::string::npos);
  // The right-to-left mark has to precede the opening quotation mark, not just the words, or the
  // mark would not be laid out as part of right-to-left text.
  EXPECT_NE(s.find("{\\fad(150,150)}\u200F{\\rC0m}"), std::string::npos);
  EXPECT_NE(s.find("{\\fad(150,150)}\u200Fשלום\n"), std::string::npos);

  // The brand font wins over the script's family, sanitised on the way;
  // the brand accent is the fallback accent.
  vuro::Brand brand{"Acme", "#00ff00", "Inter,{Bold}"};
  s = BuildCardASS(1080, 1920, {ar}, brand);
  // A comma left in the family would end the Fontname field early and shift every later field of
  // the Style line, so it is removed along with the braces.
  EXPECT_NE(s.find("Style: C0q,InterBold,87,"), std::string::npos) << s;
  EXPECT_NE(s.find("Style: C0m,InterBold,192,&H0000FF00,"), std::string::npos) << s;

  // The text tries an override block, a forced line break and a whole extra event. Braces must
  // become parentheses, backslashes slashes and the line feed a space, or the renderer would act
  // on them.
  vuro::PlacedCard evil = card("title", 0, 1, "a{\\fs300}b\\Nc\nDialogue: 0,0:00:00.00,9:00:00.00,C0h,,0,0,0,,x");
  evil.Sub = "}{\\p1}m 0 0 l 100 0";
  s = BuildCardASS(1080, 1920, {evil}, std::nullopt);
  std::vector<std::string> events = linesWith(s, "Dialogue: ");
  // One event proves that the line feed in the text did not start a second Dialogue line; ASSERT
  // guards the indexing that follows.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0],
            "Dialogue: 2,0:00:00.00,0:00:01.00,C0h,,0,0,0,,{\\fad(150,150)}a(/fs300)b/Nc Dialogue: "
            "0,0:00:00.00,9:00:00.00,C0h,,0,0,0,,x\\N{\\rC0s})(/p1)m 0 0 l 100 0");
}

// Builds a 1080 by 1920 plan with one segment showing seconds 0 to 30 of a 60-second source.
// Transcript times in these tests stay within that range, so clip time and source time are the
// same and expected values can be read straight from the turns.
vuro::Plan chipPlan(std::vector<vuro::SpeakerMap> speakers, std::string frame = "") {
  vuro::Plan p;
  p.W = 1080;
  p.H = 1920;
  p.FPS = 30;
  p.Fit = "cover";
  vuro::Source src;
  src.Path = "talk.mp4";
  src.Probe.Duration = 60;
  p.Sources.push_back(src);
  vuro::Segment seg;
  seg.In = 0;
  seg.Out = 30;
  seg.Frame = std::move(frame);
  p.Segments.push_back(seg);
  p.Speakers = std::move(speakers);
  return p;
}

// Each tuple is speaker, start and end in seconds. The text is a fixed word because a segment of
// blank text counts as no speech and would produce no chip.
vuro::Transcript turns(std::vector<std::tuple<std::string, double, double>> segs) {
  vuro::Transcript t;
  for (auto& [who, a, b] : segs) {
    vuro::TranscriptSegment s;
    s.Speaker = who;
    s.StartS = a;
    s.EndS = b;
    s.Text = "words";
    t.Segments.push_back(s);
  }
  return t;
}

// Cuts each chip event down to what the timing tests compare: the 12 characters of "Dialogue: 1,"
// go, and so does everything from the first closing brace on, including the name. Expected strings
// therefore end at the position without a brace.
std::vector<std::string> chipEvents(const std::string& script) {
  std::vector<std::string> out;
  for (const std::string& l : linesWith(script, "Dialogue: 1,")) {
    // start, end, style and position
    size_t cut = l.find("}");
    out.push_back(l.substr(12, cut - 12));
  }
  return out;
}

TEST(SpeakerChips, GoldenSplitLayout) {
  // In the split frame the left and right speakers keep the same x, 43, but get different heights:
  // 384 is 0.2 * 1920 and 1152 is 0.6 * 1920.
  vuro::Plan p = chipPlan({{"A", "Ann", "left", "", "intro"}, {"B", "Bob", "right", "#1e3a8a", "turns"}}, "split");
  // Ann's first two segments, half a second apart, join into one run from 0 to 4. Bob's turn
  // separates them from her segment at 6.9, which "intro" leaves out.
  vuro::Transcript t = turns({{"A", 0, 2}, {"A", 2.5, 4}, {"B", 4, 6}, {"A", 6.9, 8}});
  const std::string head =
      "[Script Info]\nScriptType: v4.00+\nPlayResX: 1080\nPlayResY: 1920\nWrapStyle: 0\nScaledBorderAndShadow: yes\n\n"
      "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
      "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
      "MarginL, MarginR, MarginV, Encoding\n";
  // The box colour fills both OutlineColour and BackColour. Text contrasts with it: near-black on
  // the light default, white on Bob's dark blue.
  EXPECT_EQ(BuildSpeakerTagASS(0, 0, &t, &p),
            head +
                "Style: C0,Arial,53,&H00111111,&H00111111,&H0000EEFF,&H0000EEFF,-1,0,0,0,100,100,0,0,4,8,0,1,0,0,0,-1\n"
                "Style: C1,Arial,53,&H00FFFFFF,&H00FFFFFF,&H008A3A1E,&H008A3A1E,-1,0,0,0,100,100,0,0,4,8,0,1,0,0,0,-1\n"
                "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
                "Dialogue: 1,0:00:00.00,0:00:04.00,C0,,0,0,0,,{\\an1\\pos(43,384)}Ann\n"
                "Dialogue: 1,0:00:04.00,0:00:06.00,C1,,0,0,0,,{\\an1\\pos(43,1152)}Bob\n");
}

TEST(SpeakerChips, PoliciesAndRuns) {
  // Ann's second run lasts 1.1 s, below the limit for repeated turns, so "turns" and "always" must
  // agree on these times.
  vuro::Transcript t = turns({{"A", 0, 2}, {"A", 2.5, 4}, {"B", 4, 6}, {"A", 6.9, 8}});
  struct row {
    const char* chip;
    std::vector<std::string> want;
  } rows[] = {
      {"intro", {"0:00:00.00,0:00:04.00,C0,,0,0,0,,{\\an1\\pos(43,384)"}},
      {"", {"0:00:00.00,0:00:04.00,C0,,0,0,0,,{\\an1\\pos(43,384)"}},
      {"turns",
       {"0:00:00.00,0:00:04.00,C0,,0,0,0,,{\\an1\\pos(43,384)", "0:00:06.90,0:00:08.00,C0,,0,0,0,,{\\an1\\pos(43,384)"}},
      {"always",
       {"0:00:00.00,0:00:04.00,C0,,0,0,0,,{\\an1\\pos(43,384)", "0:00:06.90,0:00:08.00,C0,,0,0,0,,{\\an1\\pos(43,384)"}},
      {"off", {}},
  };
  for (const auto& r : rows) {
    vuro::Plan p = chipPlan({{"A", "Ann", "", "", r.chip}, {"B", "", "", "", "always"}});
    EXPECT_EQ(chipEvents(BuildSpeakerTagASS(1080, 1920, &t, &p)), r.want) << r.chip;
  }
  // Long turns: 4 s the first time, 3 s later; "always" the whole turn.
  vuro::Transcript longTurns = turns({{"A", 0, 10}, {"B", 10, 12}, {"A", 20, 30}});
  vuro::Plan p = chipPlan({{"A", "Ann", "", "", "turns"}, {"B", "Bob", "", "", "always"}});
  // Without a split frame both speakers use the same spot. Ann's run from 20 to 30 is cut at 23,
  // while Bob's two-second turn is shown in full.
  EXPECT_EQ(chipEvents(BuildSpeakerTagASS(1080, 1920, &longTurns, &p)),
            (std::vector<std::string>{"0:00:00.00,0:00:04.00,C0,,0,0,0,,{\\an1\\pos(43,384)",
                                      "0:00:10.00,0:00:12.00,C1,,0,0,0,,{\\an1\\pos(43,384)",
                                      "0:00:20.00,0:00:23.00,C0,,0,0,0,,{\\an1\\pos(43,384)"}));
  // Nothing to show.
  vuro::Plan unnamed = chipPlan({{"A", "", "", "", ""}});
  EXPECT_EQ(BuildSpeakerTagASS(1080, 1920, &t, &unnamed), "");
  vuro::Transcript blank = turns({{"A", 0, 1}});
  blank.Segments[0].Text = "  ";
  // This plan does yield chips for other transcripts, so the blank text alone accounts for the
  // empty result.
  EXPECT_EQ(BuildSpeakerTagASS(1080, 1920, &blank, &p), "");
  EXPECT_EQ(BuildSpeakerTagASS(1080, 1920, nullptr, &p), "");
  EXPECT_EQ(BuildSpeakerTagASS(1080, 1920, &t, nullptr), "");
  // No speaker labels at all: the first named speaker talks.
  vuro::Transcript anon = turns({{"", 1, 2}, {"", 2.2, 3}});
  vuro::Plan first = chipPlan({{"X", "", "", "", ""}, {"Host", "Hana", "", "", "intro"}});
  // Hana is second in the plan yet has style C0, so style numbers do not simply follow the
  // position in the plan. The pause of 0.2 s is bridged, giving one chip from 1 to 3.
  EXPECT_EQ(chipEvents(BuildSpeakerTagASS(1080, 1920, &anon, &first)),
            (std::vector<std::string>{"0:00:01.00,0:00:03.00,C0,,0,0,0,,{\\an1\\pos(43,384)"}));
}

TEST(SpeakerChips, LookAndColours) {
  vuro::Transcript t = turns({{"A", 0, 1}});
  vuro::Plan p = chipPlan({{"A", "Ann", "", "", ""}});
  p.H = 800;
  // Font and box scale with the height passed in: 53 at 1920 becomes 22 at 800, and the border of
  // 8 becomes 3.
  std::string s = BuildSpeakerTagASS(1080, 800, &t, &p);
  EXPECT_NE(s.find("Style: C0,Arial,22,"), std::string::npos) << s;
  EXPECT_NE(s.find(",4,3,0,1,0,0,0,-1"), std::string::npos) << s;
  // Plain scaling would give about 11 here, so 14 is a lower limit. The plan still says 800, which
  // shows that the arguments decide the size.
  s = BuildSpeakerTagASS(1080, 400, &t, &p);
  EXPECT_NE(s.find("Style: C0,Arial,14,"), std::string::npos) << s;

  EXPECT_TRUE(isLightColor("#ffee00"));
  EXPECT_FALSE(isLightColor("#1e3a8a"));
  // An unreadable colour counts as light and so leads to dark text, whereas a colour name such as
  // "black" is understood.
  EXPECT_TRUE(isLightColor("not a colour"));
  EXPECT_FALSE(isLightColor("black"));

  // A brand colours chips without their own colour and names the font.
  p.Brand = vuro::Brand{"Acme", "#1e3a8a", "Inter;Bold"};
  s = BuildSpeakerTagASS(1080, 1920, &t, &p);
  EXPECT_NE(s.find("Style: C0,InterBold,53,&H00FFFFFF,&H00FFFFFF,&H008A3A1E,&H008A3A1E,"), std::string::npos) << s;

  // Names are escaped and marked.
  p = chipPlan({{"A", "{\\fs99}דנה", "", "", ""}});
  s = BuildSpeakerTagASS(1080, 1920, &t, &p);
  // The mark stands after the position block and before the escaped name; inside the braces it
  // would be part of the override and not of the text.
  EXPECT_NE(s.find("{\\an1\\pos(43,384)}\u200F(/fs99)דנה\n"), std::string::npos) << s;
}

TEST(SpeakerChips, StyleBlockSorted) {
  std::string s = "[V4+ Styles]\nFormat: x\nStyle: C2,a\nStyle: C10,b\nStyle: C1,c\n\n[Events]\nDialogue: C2";
  // The order is that of text, not numbers: C10 comes before C2, and C1 before C10 because a comma
  // sorts below a digit. Lines outside the run of styles stay where they are.
  EXPECT_EQ(sortStyleBlock(s), "[V4+ Styles]\nFormat: x\nStyle: C1,c\nStyle: C10,b\nStyle: C2,a\n\n[Events]\nDialogue: C2");
  EXPECT_EQ(sortStyleBlock("Style: B\nx"), "Style: B\nx");
  EXPECT_EQ(sortStyleBlock("none"), "none");

  // Eleven speakers: every event names its own speaker's style.
  std::vector<vuro::SpeakerMap> speakers;
  vuro::Transcript t;
  // Eleven speakers are needed to reach C10, where text order and numeric order part. Each talks
  // for one second with a second of silence after it, so no runs meet.
  for (int i = 0; i < 11; i++) {
    std::string label = "S" + std::to_string(i);
    // Only speaker 7 gets black, which makes its style recognisable after sorting.
    speakers.push_back({label, "Name" + std::to_string(i), "", i == 7 ? "#000000" : "", ""});
    vuro::TranscriptSegment seg;
    seg.Speaker = label;
    seg.StartS = i * 2;
    seg.EndS = i * 2 + 1;
    seg.Text = "hi";
    t.Segments.push_back(seg);
  }
  vuro::Plan p = chipPlan(speakers);
  s = BuildSpeakerTagASS(1080, 1920, &t, &p);
  std::vector<std::string> styles = linesWith(s, "Style: ");
  ASSERT_EQ(styles.size(), 11u);
  EXPECT_TRUE(std::is_sorted(styles.begin(), styles.end()));
  for (const std::string& ev : linesWith(s, "Dialogue: ")) {
    // The style starts at 34: 12 characters of prefix plus two timestamps of 11 with their commas.
    // It ends at the double comma left by the empty Name field.
    std::string style = ev.substr(34, ev.find(",,", 34) - 34);
    auto it = std::find_if(styles.begin(), styles.end(),
                           [&](const std::string& l) { return l.rfind("Style: " + style + ",", 0) == 0; });
    ASSERT_NE(it, styles.end()) << ev;
    bool dark = ev.find("Name7") != std::string::npos;
    // Black fills the outline and back colours together, a pair no other chip has. The comparison
    // works both ways: Name7 must have it and the others must not.
    EXPECT_EQ(it->find("&H00000000,&H00000000,") != std::string::npos, dark) << ev << " / " << *it;
  }
}

}  // namespace
}  // namespace vux::highlight
