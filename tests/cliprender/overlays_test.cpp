// Overlay assembly: which scripts a render writes, where, and the subtitle
// graph that chains them; caption lines merged into the transcript.
#include <gtest/gtest.h>

#include "base/files.h"
#include "cliprender/fixtures.h"
#include "vuro/compile.h"
#include "vuro/script.h"

namespace vux::highlight {
namespace {

using namespace testing;

vuro::Plan plan(const std::string& body) {
  return vuro::Normalize(vuro::ParseText("source \"talk.mp4\"\ncut 0 10\n" + body, "t"), fakeProbes(), 1080, 1920,
                         "", 0);
}

struct Assembled {
  base::TempDir dir{"vux-overlays-*"};
  RenderClipOpts opts;
  vuro::Plan plan;
  ASSSegments segs;
  std::vector<std::string> files;
  std::string script(const std::string& prefix) const {
    for (const auto& f : files)
      if (f.rfind(prefix, 0) == 0) return base::ReadFile(dir.Join(f));
    return "";
  }
};

std::unique_ptr<Assembled> assemble(const std::string& body, RenderClipOpts opts = {}) {
  auto a = std::make_unique<Assembled>();
  a->opts = std::move(opts);
  a->opts.OutPath = a->dir.Join("out.mp4");
  a->plan = plan(body);
  a->segs = buildASSSegments(a->plan, a->opts);
  a->files = listDir(a->dir.path());
  return a;
}

vuro::Transcript talk() {
  vuro::Transcript t;
  t.Segments = {segment(1, 3, "hello there", "A"), segment(4, 6, "general kenobi", "B")};
  return t;
}

TEST(Overlays, NothingToDraw) {
  auto a = assemble("");
  EXPECT_TRUE(a->segs.Filters.empty());
  EXPECT_TRUE(a->segs.Warnings.empty());
  EXPECT_TRUE(a->files.empty());
  EXPECT_EQ(chainASS(a->segs.Filters, "/fonts"), "");
  a->segs.Cleanup();  // callable also when nothing was made
}

TEST(Overlays, EveryKindInOrderAndCleanedUp) {
  RenderClipOpts o;
  o.Transcript = talk();
  o.TitlesViaASS = true;
  auto a = assemble(
      "captions style=karaoke\n"
      "speaker \"A\" name=\"Ann\"\n"
      "card quote \"Words\" at 1 for 2\n"
      "text \"Title\" at 0 for 2\n",
      o);
  ASSERT_EQ(a->segs.Filters.size(), 4u);
  ASSERT_EQ(a->files.size(), 4u);
  const char* prefixes[] = {"sub-", "cards-", "chips-", "title-"};
  for (size_t i = 0; i < 4; i++) {
    const std::string& f = a->segs.Filters[i];
    EXPECT_EQ(f.rfind("ass=filename=", 0), 0u) << f;
    auto it = std::find_if(a->files.begin(), a->files.end(),
                           [&](const std::string& n) { return n.rfind(prefixes[i], 0) == 0 && n.ends_with(".ass"); });
    ASSERT_NE(it, a->files.end()) << prefixes[i];
    EXPECT_EQ(f, "ass=filename=" + vuro::FilterValue(a->dir.Join(*it)));
    EXPECT_EQ(base::Stat(a->dir.Join(*it)).mode & 0777, 0600u) << *it;
  }
  EXPECT_TRUE(a->plan.Texts.empty());  // the titles went into the overlay
  // Captions lose the speaker labels; chips keep them.
  EXPECT_NE(a->script("sub-").find(",Default,,0,0,0,,{\\k"), std::string::npos);
  EXPECT_EQ(a->script("sub-").find("A:"), std::string::npos);
  EXPECT_NE(a->script("chips-").find("}Ann\n"), std::string::npos);

  EXPECT_EQ(chainASS(a->segs.Filters, ""), "[vsin]" + a->segs.Filters[0] + "[vs1];[vs1]" + a->segs.Filters[1] +
                                               "[vs2];[vs2]" + a->segs.Filters[2] + "[vs3];[vs3]" +
                                               a->segs.Filters[3] + "[vsub]");
  a->segs.Cleanup();
  EXPECT_TRUE(listDir(a->dir.path()).empty());
}

TEST(Overlays, FontsDirectoryOnEveryFilter) {
  std::string graph = chainASS({"A", "B"}, "/opt/fonts:x");
  const std::string fonts = ":fontsdir=" + vuro::FilterValue("/opt/fonts:x");
  EXPECT_EQ(graph, "[vsin]A" + fonts + "[vs1];[vs1]B" + fonts + "[vsub]");
  EXPECT_EQ(chainASS({"A"}, ""), "[vsin]A[vsub]");
}

TEST(Overlays, CaptionSources) {
  // Caption lines without a captions statement, transcript or requested
  // style: the clean style over the lines alone.
  auto a = assemble("caption \"one two three\" at 2 for 1.5\n");
  ASSERT_EQ(a->segs.Filters.size(), 1u);
  std::string sub = a->script("sub-");
  EXPECT_NE(sub.find("Style: Default,Arial,16,"), std::string::npos) << sub;
  EXPECT_NE(sub.find("Dialogue: 0,0:00:02.00,0:00:03.50,Default,,0,0,0,,one two three\n"), std::string::npos) << sub;

  // The requested style "none" does not switch the lines off; a request
  // without lines or transcript makes nothing and warns of nothing.
  RenderClipOpts none;
  none.CaptionStyle = "none";
  EXPECT_EQ(assemble("caption \"x y\" at 1 for 1\n", none)->segs.Filters.size(), 1u);
  auto quiet = assemble("", none);
  EXPECT_TRUE(quiet->segs.Filters.empty());
  EXPECT_TRUE(quiet->segs.Warnings.empty());
  RenderClipOpts bold;
  bold.CaptionStyle = "bold";
  EXPECT_TRUE(assemble("", bold)->segs.Warnings.empty());

  // The document asks for captions and nothing gives their text.
  auto missing = assemble("captions style=pop\n");
  EXPECT_TRUE(missing->segs.Filters.empty());
  EXPECT_EQ(missing->segs.Warnings,
            (std::vector<std::string>{"the document asks for captions but the clip has no transcript — rendered without them"}));

  // A subtitle file gives the text when there is no transcript; a document
  // style of "none" draws nothing.
  base::TempDir srt;
  base::WriteFile(srt.Join("a.srt"), "1\n00:00:01,000 --> 00:00:02,000\nAnn: from the file\n", 0644);
  RenderClipOpts file;
  file.SRTPath = srt.Join("a.srt");
  file.CaptionStyle = "minimal";
  std::string fromFile = assemble("", file)->script("sub-");
  EXPECT_NE(fromFile.find(",,from the file\n"), std::string::npos) << fromFile;
  EXPECT_TRUE(assemble("captions style=none\n", file)->files.empty());
  // With a transcript the file is not read for text.
  file.Transcript = talk();
  std::string fromTranscript = assemble("", file)->script("sub-");
  EXPECT_EQ(fromTranscript.find("from the file"), std::string::npos);
  EXPECT_NE(fromTranscript.find("hello there"), std::string::npos);
}

TEST(Overlays, Failures) {
  // An unknown style (a document not written by the parser) fails before
  // any file is written.
  base::TempDir dir;
  vuro::Plan p = plan("");
  p.Captions = vuro::CaptionSpec{"", "fancy", {}, "", "bottom", 0, "", "keep"};
  RenderClipOpts o;
  o.OutPath = dir.Join("out.mp4");
  o.Transcript = talk();
  try {
    buildASSSegments(p, o);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "unknown subtitle style \"fancy\" (use one of: clean, bold, minimal, karaoke, pop, none)");
  }
  EXPECT_TRUE(listDir(dir.path()).empty());

  p.Captions->Style = "clean";
  o.Transcript.reset();
  o.SRTPath = dir.Join("missing.srt");
  try {
    buildASSSegments(p, o);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("reading subtitles: ", 0), 0u) << e.what();
  }
  base::WriteFile(dir.Join("bad.srt"), "not subtitles at all\n", 0644);
  o.SRTPath = dir.Join("bad.srt");
  try {
    buildASSSegments(p, o);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "parsing subtitles \"" + o.SRTPath + "\": no cues found (is this an SRT/VTT file?)");
  }

  // A render directory whose path holds a single quote is refused and keeps
  // no overlay file, also of the overlays made before the refused one.
  base::TempDir parent;
  const std::string quoted = parent.Join("it's here");
  base::MkdirAll(quoted, 0755);
  vuro::Plan q = plan("card title \"T\" at 0 for 1\ntext \"x\" at 0 for 1\n");
  RenderClipOpts qo;
  qo.OutPath = quoted + "/out.mp4";
  qo.TitlesViaASS = true;
  try {
    buildASSSegments(q, qo);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "the render directory path contains a single quote, which libass cannot consume — use a different "
                 "directory");
  }
  EXPECT_TRUE(listDir(quoted).empty());
}

TEST(Overlays, CaptionLinesBecomeSegments) {
  std::vector<vuro::PlacedCaption> lines = {
      {"one two three four five six seven eight nine ten", 4, 5}, {"zero", 1, 0}, {"   ", 1, 2}, {"a b", 1, 0.1}};
  vuro::Transcript given;
  given.Language = "en";
  given.Segments = {segment(2, 3, "given", "A")};
  auto t = withCaptionLines(given, lines);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Language, "en");
  ASSERT_EQ(t->Segments.size(), 3u);
  // Sorted by start: the short line (1 s), the given segment (2 s), the long
  // line (4 s).
  EXPECT_EQ(t->Segments[0].Text, "a b");
  EXPECT_EQ(t->Segments[1].Text, "given");
  const auto& ten = t->Segments[2];
  EXPECT_EQ(ten.StartS, 4);
  EXPECT_EQ(ten.EndS, 9);
  EXPECT_EQ(ten.Speaker, "");
  ASSERT_EQ(ten.Words.size(), 10u);
  EXPECT_DOUBLE_EQ(ten.Words[1].StartS, 4.22);
  EXPECT_DOUBLE_EQ(ten.Words[9].StartS, 5.98);
  EXPECT_DOUBLE_EQ(ten.Words[9].EndS, 9);
  // Two words in 0.1 s: 0.05 apart.
  EXPECT_DOUBLE_EQ(t->Segments[0].Words[1].StartS, 1.05);
  EXPECT_DOUBLE_EQ(t->Segments[0].Words[1].EndS, 1.1);

  EXPECT_FALSE(withCaptionLines(std::nullopt, {}));
  EXPECT_EQ(withCaptionLines(given, {})->Segments.size(), 1u);
  EXPECT_EQ(withCaptionLines(std::nullopt, {{"x", 0, 1}})->Segments.size(), 1u);
}

TEST(Overlays, SubtitleScriptSources) {
  vuro::CaptionSpec clean{"", "clean", {}, "", "bottom", 0, "", "keep"};
  EXPECT_EQ(clipSubtitleScriptFor(std::nullopt, "  \n", clean, std::nullopt, 1080, 1920), "");
  vuro::Transcript empty;
  EXPECT_EQ(clipSubtitleScriptFor(empty, "", clean, std::nullopt, 1080, 1920), "");
  vuro::CaptionSpec none = clean;
  none.Style = "none";
  EXPECT_EQ(clipSubtitleScriptFor(talk(), "", none, std::nullopt, 1080, 1920), "");
  EXPECT_NE(clipSubtitleScriptFor(talk(), "", clean, std::nullopt, 1080, 1920).find(",,general kenobi\n"),
            std::string::npos);
  EXPECT_THROW(clipSubtitleScriptFor(std::nullopt, "garbage", clean, std::nullopt, 1080, 1920), Error);
  EXPECT_EQ(subtitleStyleList(), "clean, bold, minimal, karaoke, pop, none");
}

}  // namespace
}  // namespace vux::highlight
