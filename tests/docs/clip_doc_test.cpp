// The highlight clip document built from a clip spec and the treatment's
// options.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "vuro/docs/clip_doc.h"
#include "vuro/docs/doc_json.h"
#include "vuro/script.h"

namespace vux::vuro {
namespace {

// rank counts from zero, while the clip names made from it count from one. The default hook gives
// the cut a comment to print.
ClipSpec Spec(int rank, double start, double end, std::string hook = "H") {
  ClipSpec s;
  s.Rank = rank;
  s.StartS = start;
  s.EndS = end;
  s.Hook = std::move(hook);
  return s;
}

TEST(clipDoc, PlainClip) {
  // Times are rounded to milliseconds: 12.3456 becomes 12.346, and 40.0004 becomes 40, which
  // prints without a fraction.
  Doc d = ClipDocV2("main.mp4", Spec(0, 12.3456, 40.0004), {});
  EXPECT_EQ(d.Name, "clip-01");
  EXPECT_EQ(PrintDoc(d),
            "source \"main.mp4\"\n"
            "cut 00:12.346 00:40  # H\n"
            "fade in 0.3\n"
            "fade out 0.3\n");
  const auto& cut = std::get<CutOp>(d.Ops[1]);
  // The statement itself holds the rounded value, so the printer is not what hides the extra
  // digits.
  EXPECT_EQ(cut.Start, 12.346);
  EXPECT_EQ(cut.End, 40);
  EXPECT_TRUE(cut.Frame.empty());
  EXPECT_FALSE(cut.Focus.has_value());
  for (const Op& op : d.Ops) EXPECT_EQ(opLine(op), 0);
  EXPECT_EQ(ClipDocV2("main.mp4", Spec(11, 1, 2), {}).Name, "clip-12");
  // The number is padded to at least two digits and never cut, so rank 99 gives three.
  EXPECT_EQ(ClipDocV2("main.mp4", Spec(99, 1, 2), {}).Name, "clip-100");
}

TEST(clipDoc, FramingWindows) {
  ClipDocOpts o;
  CutFrame a;
  a.Start = 10.0004;
  a.End = 12.5;
  a.Frame = "face";
  CutFrame b;
  b.Start = 12.5;
  b.End = 15;
  b.Frame = "split";
  b.Focus = Point{0.25, 0.5};
  b.Focus2 = Point{0.75, 0.5};
  b.Comment = "C";
  CutFrame c;
  c.Start = 15;
  c.End = 18;
  c.Frame = "fill";
  c.Focus = Point{0.3, 0.5};
  c.FocusEnd = Point{0.7, 0.5};
  // Windows replace the single cut: one cut statement is written for each, in the given order. The
  // start of 10.0004 is rounded like a clip's own times.
  o.Frames = {a, b, c};
  Doc d = ClipDocV2("m.mp4", Spec(2, 10, 18, "the hook"), o);
  // The "face" window prints no frame, and the hook becomes its comment because it has none of its
  // own.
  EXPECT_EQ(PrintDoc(d),
            "source \"m.mp4\"\n"
            "cut 00:10 00:12.5  # the hook\n"
            "cut 00:12.5 00:15 frame=split focus=0.25,0.5 focus2=0.75,0.5  # C\n"
            "cut 00:15 00:18 frame=fill focus=0.3,0.5 focus_end=0.7,0.5\n"
            "fade in 0.3\n"
            "fade out 0.3\n");
  // A first window with its own comment keeps it; later windows never take
  // the hook.
  o.Frames[0].Comment = "own";
  // With its comment removed, the second window must stay bare and not pick up the hook.
  o.Frames[1].Comment = "";
  d = ClipDocV2("m.mp4", Spec(2, 10, 18, "the hook"), o);
  EXPECT_EQ(std::get<CutOp>(d.Ops[1]).Comment, "own");
  EXPECT_EQ(std::get<CutOp>(d.Ops[2]).Comment, "");
  // Only "face" exactly so spelled is left to the renderer.
  o.Frames[0].Frame = "Face";
  EXPECT_EQ(std::get<CutOp>(ClipDocV2("m.mp4", Spec(0, 10, 18), o).Ops[1]).Frame, "Face");
}

TEST(clipDoc, BrandDefaultsOnlyWithALogo) {
  ClipDocOpts o;
  BrandOp b;
  b.Name = "Acme";
  b.Logo = "logo.png";
  o.Brand = b;
  Doc d = ClipDocV2("m.mp4", Spec(0, 1, 9), o);
  // Without intro, outro or captions the brand follows the source and the cut, hence index 2.
  const auto& withLogo = std::get<BrandOp>(d.Ops[2]);
  EXPECT_EQ(withLogo.LogoPos, "top-right");
  EXPECT_EQ(withLogo.LogoScale, 0.14);

  b.LogoPos = "bottom-left";
  b.LogoScale = 0.3;
  o.Brand = b;
  // The document needs a name of its own, because the reference taken next points into it and
  // would dangle after a temporary.
  Doc keptDoc = ClipDocV2("m.mp4", Spec(0, 1, 9), o);
  const auto& kept = std::get<BrandOp>(keptDoc.Ops[2]);
  EXPECT_EQ(kept.LogoPos, "bottom-left");
  EXPECT_EQ(kept.LogoScale, 0.3);

  b = BrandOp{};
  b.Name = "Acme";
  // Without a logo the position and scale mean nothing, so even this odd scale has to come through
  // untouched.
  b.LogoScale = -1;
  o.Brand = b;
  Doc noLogoDoc = ClipDocV2("m.mp4", Spec(0, 1, 9), o);
  const auto& noLogo = std::get<BrandOp>(noLogoDoc.Ops[2]);
  EXPECT_EQ(noLogo.LogoPos, "");
  EXPECT_EQ(noLogo.LogoScale, -1);
}

TEST(clipDoc, TitleOnlyWhenAsked) {
  ClipDocOpts o;
  o.WithTitle = true;
  ClipSpec s = Spec(0, 12.3456, 30);
  Doc d = ClipDocV2("m.mp4", s, o);  // empty title: no text statement
  for (const Op& op : d.Ops) EXPECT_FALSE(std::holds_alternative<TextOp>(op));

  // The straight apostrophe becomes a curled one and the run of blanks becomes a single blank.
  s.Title = sanitizeTitle("it's the   best");
  d = ClipDocV2("m.mp4", s, o);
  const auto& t = std::get<TextOp>(d.Ops[2]);
  EXPECT_EQ(t.Text, "it\u2019s the best");
  // The title starts at the clip's rounded start, given in source time and not counted from the
  // start of the clip.
  EXPECT_EQ(t.At, 12.346);
  EXPECT_TRUE(t.SrcTime);
  EXPECT_EQ(t.For, 2.5);
  EXPECT_EQ(t.Pos, "top");
  EXPECT_EQ(t.Size, 56);
  EXPECT_EQ(t.Color, "white");
  EXPECT_EQ(t.Comment, "");
  // The title text is still set, so the option alone keeps it out.
  o.WithTitle = false;
  d = ClipDocV2("m.mp4", s, o);
  for (const Op& op : d.Ops) EXPECT_FALSE(std::holds_alternative<TextOp>(op));
}

// Every option at once: the order of the statements, the defaults filled in,
// and a document the parser takes back unchanged.
TEST(clipDoc, FullTreatmentOrderAndParse) {
  ClipDocOpts o;
  o.WithTitle = true;
  o.Intro = "intro.mp4";
  o.Outro = "outro.mp4";
  CaptionsOp cap;
  cap.Keywords = {"big deal"};
  // An empty style stands for "not chosen" and comes out as "clean".
  cap.Style = "";
  o.Captions = cap;
  BrandOp brand;
  brand.Name = "Acme";
  brand.Logo = "logo.png";
  o.Brand = brand;
  SpeakerOp sp;
  sp.Label = "S1";
  sp.Name = "Ana";
  sp.Side = "left";
  o.Speakers = {sp};
  CardOp top;
  top.Type = "callout";
  top.Primary = "42%";
  top.At = 21;
  top.SrcTime = true;
  top.For = 3;
  top.Pos = "top";
  CardOp centre = top;
  // An empty position is filled in for the document, and the printed line then shows no pos at
  // all.
  centre.Pos = "";
  centre.At = 25;
  o.Cards = {top, centre};
  InsertOp in;
  in.Path = "broll.mp4";
  in.At = 1;
  in.For = 2;
  // A scale of -1 is replaced by 0.35. The second insert sets its own 0.2 and "rect", which must
  // survive.
  in.Scale = -1;
  InsertOp pip = in;
  pip.Mode = "pip";
  pip.Shape = "rect";
  pip.Scale = 0.2;
  o.Inserts = {in, pip};
  MusicOp m;
  m.Path = "bed.mp3";
  o.Music = m;
  ClipSpec s = Spec(4, 20, 40, "why it works");
  s.Title = "The title";
  // Kept so the options can be compared with their state before the call.
  const ClipDocOpts before = o;

  Doc d = ClipDocV2("main.mp4", s, o);
  EXPECT_EQ(d.Name, "clip-05");
  const std::string printed = PrintDoc(d);
  // The expected text fixes the order: intro and outro enclose the cut, overlays follow, and the
  // fades and music come last.
  EXPECT_EQ(printed,
            "source \"main.mp4\"\n"
            "prepend \"intro.mp4\"\n"
            "cut 00:20 00:40  # why it works\n"
            "append \"outro.mp4\"\n"
            "captions style=clean keywords=\"big deal\"\n"
            "brand name=\"Acme\" logo=\"logo.png\" logo_pos=top-right logo_scale=0.14\n"
            "speaker \"S1\" name=\"Ana\" side=left\n"
            "card callout \"42%\" atsrc 00:21 for 3 pos=top\n"
            "card callout \"42%\" atsrc 00:25 for 3\n"
            "insert \"broll.mp4\" at 00:01 for 2 mode=cutaway\n"
            "insert \"broll.mp4\" at 00:01 for 2 mode=pip pos=top-right scale=0.2 shape=rect\n"
            "text \"The title\" atsrc 00:20 for 2.5 pos=top size=56 color=white\n"
            "fade in 0.3\n"
            "fade out 0.3\n"
            "music \"bed.mp3\" style=podcast\n");
  // Index 4 follows source, prepend, cut and append. Defaults are filled in the statement even
  // where the printed line leaves them out, like pos and case here.
  const auto& c = std::get<CaptionsOp>(d.Ops[4]);
  EXPECT_EQ(c.Pos, "bottom");
  EXPECT_EQ(c.Case, "keep");
  const auto& cut = std::get<InsertOp>(d.Ops[9]);
  EXPECT_EQ(cut.Scale, 0.35);
  EXPECT_EQ(cut.Shape, "circle");
  EXPECT_EQ(cut.Pos, "top-right");

  // The written file reads back as the same statements.
  Doc parsed = ParseText(printed, d.Name);
  // Printing the parsed document must give the same text again, or a saved file would change on
  // its next save.
  EXPECT_EQ(PrintDoc(parsed), printed);
  // Comparing the JSON as well catches a default that the builder and the parser fill in
  // differently without the text showing it.
  EXPECT_EQ(json::Marshal(DocToJSON(parsed)), json::Marshal(DocToJSON(d)));

  // The options were copied, not changed.
  EXPECT_EQ(o.Captions->Style, "");
  EXPECT_EQ(o.Cards[1].Pos, "");
  EXPECT_EQ(o.Inserts[0].Scale, -1);
  EXPECT_EQ(o.Brand->LogoPos, before.Brand->LogoPos);
}

}  // namespace
}  // namespace vux::vuro
