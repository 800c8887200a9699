// The stages after the joins: grade, inserts, quote cards, overlays, titles,
// caller graphs, fades, ducking; and the value quoting of paths and texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "compile/plans.h"

namespace vux::vuro {
namespace {

using namespace vux::vuro::testing;
using ::testing::HasSubstr;
using ::testing::Not;

// Compares the filter graph text that the stages write, without running ffmpeg. The shared plan is
// a single ten-second cut, and the post helper runs the whole video chain on it from the label
// [vj]. Each stage that has work reads the label of the one before and hands on a new one, so the
// exact strings pin the order of the stages as well as their options. A change to label names,
// number formatting or stage order shows up here first.
Plan tenSeconds() {
  Plan p = canvas();
  addCut(p, addSource(p, "/m/a.mp4"), 0, 10);
  return p;
}

// Appends "=>" and the label returned by the chain, so a test sees both the text and where the
// picture ends up. A plan with no post work gives "=>[vj]": nothing written, label unchanged.
std::string post(const Plan& p, const CompileOpts& opts = {}) {
  std::string buf;
  auto ip = buildInputPlan(p);
  std::string label = writeVideoPost(buf, p, "[vj]", p.OutputDuration(), ip, opts);
  return buf + "=>" + label;
}

TEST(GradeTest, Chains) {
  Plan p = tenSeconds();
  EXPECT_EQ(gradeChain(p, {}), "");
  EXPECT_EQ(post(p), "=>[vj]");

  p.Grade.Exposure = 0.4;
  p.Grade.Brightness = 0.95;
  EXPECT_EQ(gradeChain(p, {}), "eq=brightness=1");  // 0.1 + 0.95 clamped
  EXPECT_EQ(gradeChain(p, {.HasExposure = true}), "exposure=exposure=0.4,eq=brightness=0.95");
  // Without the exposure filter a quarter of the exposure is added to brightness: -8 gives -2,
  // which is clamped to -1.
  p.Grade = Grade{.Exposure = -8, .Contrast = 1.2, .Saturation = 0.8, .Gamma = 1.1};
  EXPECT_EQ(gradeChain(p, {}), "eq=brightness=-1:contrast=1.2:saturation=0.8:gamma=1.1");
  p.Grade = IdentityGrade;
  // Hue passes through in degrees, while saturation and lightness are percentages divided by 100,
  // so 20 becomes 0.2 and -5 becomes -0.05.
  p.HSL = {{"blues", 10, 20, -5}, {"magentas", -180, -100, 100}};
  // HSL has no substitute as exposure does: without the huesaturation filter the bands are
  // dropped.
  EXPECT_EQ(gradeChain(p, {}), "");
  EXPECT_EQ(gradeChain(p, {.HasHueSaturation = true}),
            "huesaturation=colors=b:hue=10:saturation=0.2:intensity=-0.05,"
            "huesaturation=colors=m:hue=-180:saturation=-1:intensity=1");
  EXPECT_THAT(post(p, {.HasHueSaturation = true}), ::testing::StartsWith("[vj]huesaturation=colors=b:"));
  EXPECT_THAT(post(p, {.HasHueSaturation = true}), ::testing::EndsWith("intensity=1[vg];=>[vg]"));
}

TEST(PostChainTest, OverlaysAndQuoteCards) {
  Plan p = tenSeconds();
  int64_t logo = addSource(p, "/m/logo.png", RoleOverlay);
  // A duration of 0 means until the end, here 0 to 10, and 8 + 5 is cut to 10. Widths are a share
  // of the 1080 canvas: 0.15 gives 162, while 0.0005 gives 0.54 and is raised to 2. Full opacity
  // needs no alpha step.
  p.Overlays = {{logo, 0, 0, "top-right", 0.15, 1}, {logo, 8, 5, "bottom", 0.0005, 0.5}};
  // Only quote cards blur the picture at this stage. The labels keep each card's index in the
  // list, hence vq1 and vq3, and 9 + 4 is cut to 10.
  p.Cards = {{.Type = "title", .Start = 1, .Dur = 1}, {.Type = "quote", .Start = 2, .Dur = 3},
             {.Type = "list"}, {.Type = "quote", .Start = 9, .Dur = 4}};
  EXPECT_EQ(post(p),
            "[vj]gblur=sigma=24:steps=2:enable='between(t,2,5)',eq=brightness=-0.12:enable='between(t,2,5)'[vq1];"
            "[vq1]gblur=sigma=24:steps=2:enable='between(t,9,10)',eq=brightness=-0.12:enable='between(t,9,10)'[vq3];"
            "[1:v]scale=162:-1[ol0];[vq3][ol0]overlay=W-w-16:16:enable='between(t,0,10)'[von0];"
            "[1:v]scale=2:-1,format=rgba,colorchannelmixer=aa=0.5[ol1];"
            "[von0][ol1]overlay=(W-w)/2:H-h-16:enable='between(t,8,10)'[von1];=>[von1]");
}

TEST(PostChainTest, Inserts) {
  Plan p = tenSeconds();
  int64_t clip = addSource(p, "/m/clip.mp4", RoleInsert, 30);
  PlacedInsert swap{clip, 8, 4, 2, "swap", "top-left", 0.3, "circle"};
  p.Inserts = {swap};
  // The window is 0.3 of 1080, so 324 pixels square. The geq expression makes pixels transparent
  // when they lie more than 161 pixels from the centre.
  const std::string circle =
      "scale=324:324:force_original_aspect_ratio=increase,crop=324:324,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':"
      "b='b(X,Y)':a='if(lte(hypot(X-W/2,Y-H/2),W/2-1),255,0)'";
  EXPECT_EQ(insertWindowChain(1080, swap), circle);
  // A swap splits the picture: the insert covers one copy at full size and the other copy shrinks
  // into the window. The transparent tpad delays the clip by 8 s so that its first frame meets the
  // start of the enable range. That range is cut to 10, though the trim keeps all 4 s.
  EXPECT_EQ(post(p),
            "[1:v]trim=start=0:end=4,setpts=PTS-STARTPTS,fps=30,scale=1080:1920:force_original_aspect_ratio="
            "increase,crop=1080:1920,format=rgba,tpad=start_duration=8:color=black@0.0[ins0];"
            "[vj]split=2[swb0][swp0];[swp0]" + circle + "[swm0];"
            "[swb0][ins0]overlay=0:0:eof_action=pass:enable='between(t,8,10)'[vsw0];"
            "[vsw0][swm0]overlay=16:16:eof_action=pass:enable='between(t,8,10)'[vin0];=>[vin0]");
  // The pip is 0.25 of 1080 wide, with -2 keeping its height even. A cutaway fills the frame at
  // 0:0 whatever its position says, and builds on the label of the insert before it.
  p.Inserts = {{clip, 1, 2, 0, "pip", "bottom-right", 0.25, "rect"}, {clip, 3, 1, 0, "cutaway", "top", 1, "rect"}};
  std::string g = post(p);
  EXPECT_THAT(g, HasSubstr("fps=30,scale=270:-2,format=rgba,tpad=start_duration=1:"));
  EXPECT_THAT(g, HasSubstr("[vj][ins0]overlay=W-w-16:H-h-16:eof_action=pass:enable='between(t,1,3)'[vin0];"));
  EXPECT_THAT(g, HasSubstr("[vin0][ins1]overlay=0:0:eof_action=pass:enable='between(t,3,4)'[vin1];=>[vin1]"));
}

TEST(PostChainTest, CallerGraphsAndFades) {
  Plan p = tenSeconds();
  p.FadeOut = 1.5;
  EXPECT_EQ(videoFadeChain(p, 10), "fade=t=out:st=8.5:d=1.5");
  EXPECT_EQ(audioFadeChain(p, 10), "afade=t=out:st=8.5:d=1.5");
  p.FadeIn = 0.5;
  EXPECT_EQ(videoFadeChain(p, 10), "fade=t=in:st=0:d=0.5,fade=t=out:st=8.5:d=1.5");
  // Times are rounded to three decimals: the start, 10 - 0.3333, becomes 9.667.
  p.FadeOut = 0.3333;
  EXPECT_EQ(audioFadeChain(p, 10), "afade=t=in:st=0:d=0.5,afade=t=out:st=9.667:d=0.333");
  // Caller graphs connect through fixed labels: subtitles read [vsin] and write [vsub], the post
  // graph reads [vout] and writes [vwm]. The null filters only rename labels between them. The
  // fades come last, so they darken the captions and drawings too.
  CompileOpts o{.PostGraph = "[vout]drawbox=c=red[vwm]", .SubtitlesGraph = "[vsin]null[vsub]"};
  EXPECT_EQ(post(p, o),
            "[vj]null[vsin];[vsin]null[vsub];[vsub]null[vout];[vout]drawbox=c=red[vwm];"
            "[vwm]fade=t=in:st=0:d=0.5,fade=t=out:st=9.667:d=0.333[vfade];=>[vfade]");
}

// ---- titles ----

TEST(TitlesTest, SizesAndWrapping) {
  struct {
    // Sizes are given for a 1080-wide canvas and scaled to the real width, rounding down: 40 * 720
    // / 1080 = 26.67 gives 26. The result is at least 1.
    int64_t size, W, want;
  } sizes[] = {{48, 1080, 48}, {48, 720, 32}, {40, 720, 26}, {0, 1080, 1}};
  for (const auto& c : sizes)
    EXPECT_THAT(drawtextFilter("Hi", "top", c.size, "white", "/f.ttf", 0, 1, c.W),
                HasSubstr(fmt::format(":fontsize={}:", c.want)));
  // A narrow letter counts as 0.55 of the font size and a wide one as the full size.
  EXPECT_DOUBLE_EQ(textWidthPx("a", 48), 26.4);
  EXPECT_DOUBLE_EQ(textWidthPx("日本", 48), 96);
  EXPECT_TRUE(isWideRune(0x1F600));
  EXPECT_FALSE(isWideRune(0x303F));

  // Four lines at 60 shrink until three fit.
  std::string words = "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen";
  auto [lines, F] = fitText(words, 60, 720);
  EXPECT_LT(F, 60);
  EXPECT_LE(lines.size(), 3u);
  // Lines may take 90% of the canvas: 0.9 * 720 = 648.
  EXPECT_LE(widestLine(lines, F), 648);
  EXPECT_EQ(fitText(words, 59, 720).second, F);  // the first size that fits
  // One size larger must break a limit, either the line count or the width, which shows that
  // fitText stops at the largest size that fits.
  auto bigger = wrapWords(words, F + 1, 648);
  EXPECT_TRUE(bigger.size() > 3 || widestLine(bigger, F + 1) > 648);
  // A Japanese title is one word: it only shrinks, down to 12.
  auto [jp, jpF] = fitText("日本語のとても長いタイトルの文字列です日本語のとても長いタイトル日本語のとても長いタイトルの文字列です", 80, 720);
  EXPECT_EQ(jp.size(), 1u);
  // The 51 wide characters take 663 pixels at size 13 and 612 at size 12, against a limit of 648.
  EXPECT_EQ(jpF, 12);
  // Words are never broken; white space of any kind separates them.
  EXPECT_EQ(wrapWords("a\nb  c", 10, 1000), (std::vector<std::string>{"a b c"}));
  // Text without a single word comes back unchanged, not as an empty list.
  EXPECT_EQ(wrapWords("   ", 10, 1000), (std::vector<std::string>{"   "}));
}

TEST(TitlesTest, FilterText) {
  // An unknown position falls back to the bottom centre. The end time 1.2 + 2.0004 is rounded to
  // 3.2, and expansion=none keeps a percent sign literal.
  EXPECT_EQ(drawtextFilter("Hello world", "nowhere", 48, "#ff0000", "/usr/share/fonts/a.ttf", 1.2, 2.0004, 1080),
            "drawtext=fontfile=\\'/usr/share/fonts/a.ttf\\':text=\\'Hello world\\':expansion=none:fontcolor="
            "\\'#ff0000\\':fontsize=48:line_spacing=6:box=1:boxcolor=black@0.45:boxborderw=12:"
            "x=(w-text_w)/2:y=h-text_h-h*0.06:enable='between(t,1.2,3.2)'");
  EXPECT_EQ(textPosExpr("bottom"), textPosExpr(""));
  EXPECT_EQ(textPosExpr("top-right"), "x=w-text_w-w*0.04:y=h*0.06");
}

// The graph parser strips one level of backslashes and leaves a quoted string for the filter's
// option parser. A colon needs no backslash because those inner quotes protect it. A quote inside
// the text must close the string, add an escaped quote and reopen it: "it's" reaches the second
// parser as 'it'\''s'.
TEST(FilterValueTest, QuotesForBothParsers) {
  struct {
    std::string in, want;
  } cases[] = {
      {"plain", "\\'plain\\'"},
      {"10:30", "\\'10:30\\'"},
      {"a,b;c[d]e", "\\'a\\,b\\;c\\[d\\]e\\'"},
      {"C:\\fonts\\x.ttf", "\\'C:\\\\fonts\\\\x.ttf\\'"},
      {"it's", "\\'it\\'\\\\\\'\\'s\\'"},
      {"", "\\'\\'"},
  };
  for (const auto& c : cases) EXPECT_EQ(FilterValue(c.in), c.want) << c.in;
}

// ---- ducking ----

TEST(DuckTest, Forms) {
  DuckParams p{.VoiceGainDb = -1.5, .MusicGainDb = -18, .ThresholdLin = 0.031623, .ThresholdMidLin = 0.5,
               .Ratio = 6, .AttackMs = 20, .ReleaseMs = 350, .LimitLin = 0.891251, .FadeOutSec = 0,
               .PocketDepthDb = 3};
  std::string g;
  writeDuckChain(g, "[aj]", 2, p, 10, 0);
  // The voice is split because one copy is heard and the other drives the compressor. The pocket
  // depth of 3 becomes a cut of -3 dB at 1000 Hz, and normalize=0 stops amix from lowering both
  // inputs.
  EXPECT_EQ(g,
            "[aj]volume=-1.5dB,asplit=2[vx][sc1];"
            "[2:a]aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo,volume=-18dB,atrim=end=10,"
            "equalizer=f=1000:t=o:w=4:g=-3[mband];"
            "[mband][sc1]sidechaincompress=threshold=0.031623:ratio=6:attack=20:release=350:makeup=1:link=average:"
            "detection=rms[mduck];"
            "[vx][mduck]amix=inputs=2:duration=first:dropout_transition=0:normalize=0[mx];"
            "[mx]alimiter=limit=0.891251:attack=5:release=50:level=false[afinal];");

  p.PocketDepthDb = 0;
  p.Multiband = true;
  p.FadeOutSec = 12;
  g.clear();
  // With a nonzero last argument the bed's timestamps are rebuilt from sample counts, so that
  // atrim=end=10 counts from zero.
  writeDuckChain(g, "[afade]", 1, p, 10, 12.5);
  EXPECT_THAT(g, HasSubstr("channel_layouts=stereo,asetpts=N/SR/TB,volume=-18dB,atrim=end=10,acrossover=split=250 "
                           "4000:order=4th[mlo][mmid][mhi];"));
  EXPECT_THAT(g, HasSubstr("[mlo][sc1]sidechaincompress=threshold=0.031623:"));
  // The middle band has its own threshold; the outer two share the other one. Each compressor
  // needs its own copy of the voice, since a graph label can be read only once.
  EXPECT_THAT(g, HasSubstr("[mmid][sc2]sidechaincompress=threshold=0.5:"));
  EXPECT_THAT(g, HasSubstr("[mhi][sc3]sidechaincompress=threshold=0.031623:"));
  // A fade longer than the output starts at 0 and not at a negative time, and keeps its full 12 s
  // length.
  EXPECT_THAT(g, HasSubstr("[mbed]afade=t=out:st=0:d=12[mfade];[vx][mfade]amix"));
  EXPECT_THAT(g, Not(HasSubstr("equalizer")));

  // With no voice there is nothing to duck against, so the input is only relabelled, even though
  // Multiband is still set.
  p.NoVoice = true;
  g.clear();
  writeDuckChain(g, "[aj]", 1, p, 10, 0);
  EXPECT_THAT(g, ::testing::StartsWith("[aj]anull[vx];[1:a]aformat="));
  EXPECT_THAT(g, Not(HasSubstr("sidechaincompress")));
  EXPECT_THAT(g, Not(HasSubstr("-1.5dB")));
}

TEST(DuckTest, CompileArgsWiresTheBed) {
  Plan p = tenSeconds();
  p.Music = MusicBed{.SourceIdx = addSource(p, "/m/bed.wav", RoleMusic), .Start = 3};
  p.FadeIn = 1;
  auto argv = CompileArgs(p, {.OutPath = "o.mp4", .Duck = DuckParams{.LimitLin = 0.9}});
  EXPECT_THAT(graphOf(argv), HasSubstr("[aj]afade=t=in:st=0:d=1[afade];[afade]volume=0dB,asplit=2[vx][sc1];[1:a]"));
  // The search matches a whole argument, so it skips the graph text and finds the mapped picture
  // label; the mapped sound label stands two places later.
  EXPECT_EQ(*(std::find(argv.begin(), argv.end(), "[vfade]") + 2), "[afinal]");
}

}  // namespace
}  // namespace vux::vuro
