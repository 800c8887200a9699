// Real renders with ffmpeg and libass: every overlay kind, every caption
// style, right-to-left and Japanese captions, paths that need escaping, and
// what a render leaves behind when ffmpeg fails, hangs or is cancelled.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <thread>

#include "base/files.h"
#include "cliprender/fixtures.h"
#include "vuro/compile.h"
#include "vuro/script.h"

namespace vux::highlight {
namespace {

using namespace testing;

vuro::CaptionsOp captions(std::string style, std::string pos = "bottom") {
  vuro::CaptionsOp c;
  c.Style = std::move(style);
  c.Pos = std::move(pos);
  return c;
}

// Times are seconds on the clip: at 1 with dur 1 the card stands from 1 s to 2 s, so a frame taken
// at 1.2 s shows it and one taken at 2.8 s must not.
vuro::CardOp cardOp(std::string type, std::string primary, double at, double dur) {
  vuro::CardOp c;
  c.Type = std::move(type);
  c.Primary = std::move(primary);
  c.At = at;
  c.For = dur;
  return c;
}

// Width, height and transcript are left unset. Tests that leave the size alone expect 320x180
// output, and their pixel boxes depend on that. TitlesViaASS is on so that titles need no separate
// font file.
RenderClipOpts renderOpts(const std::string& out) {
  RenderClipOpts o;
  o.FFmpeg = ffmpeg();
  o.OutPath = out;
  o.FontsDir = media().fonts();
  o.TitlesViaASS = true;
  return o;
}

// Probing uses the plain ffmpeg() and not o.FFmpeg. A wrapper set to fail or hang therefore
// disturbs the render itself, not the probing that precedes it.
RenderResult render(const vuro::Doc& doc, const RenderClipOpts& o, const Context& ctx = Context::Background()) {
  return RenderClipDoc(ctx, doc, ProbeEditSources(ctx, ffmpeg(), doc), o);
}

// Lit rows of a frame, for how tall the drawn text is.
int64_t litRowCount(const Frame& f) {
  int64_t n = 0;
  // The box is one pixel high and as wide as the frame. The comparison adds 1 for a row with at
  // least one lit pixel, so the sum measures height and ignores how wide or bright the text is.
  for (int64_t y = 0; y < f.h; y++) n += f.lit(0, y, f.w, y + 1) > 0;
  return n;
}

TEST(RenderClip, EveryOverlayKind) {
  base::TempDir dir("vux-render-*");
  vuro::ClipDocOpts co;
  co.WithTitle = true;
  co.Captions = captions("karaoke");
  co.Captions->Keywords = {"big"};
  co.Brand = vuro::BrandOp{0, "Acme", "", "#ffee00", "Inter", "", 0};
  // The label "A" is the one the first transcript segment carries. The chip expected at 1.2 s
  // belongs to that speaker.
  co.Speakers = {vuro::SpeakerOp{0, "A", "Ann", "", "", "always"}};
  co.Cards = {cardOp("quote", "Stay curious", 1, 1)};
  vuro::Doc doc = vuro::ClipDocV2(media().black(), spec(0, 3, "Big news"), co);
  doc.Ops.push_back(vuro::ChapterOp{0, "Intro", 0, false, ""});
  doc.Ops.push_back(vuro::ChapterOp{0, "Main", 1.5, false, ""});
  // The target of -16 is what the loudness of the finished file is measured against further down,
  // with a tolerance of 1.5.
  doc.Ops.push_back(vuro::NormalizeOp{0, -16, true, -1.5, true});

  RenderClipOpts o = renderOpts(dir.Join("clip.mp4"));
  o.W = 288;
  o.H = 512;
  o.Fit = "cover";
  o.Transcript = vuro::Transcript{};
  // The first segment contains the keyword "big". The second begins at 3.5 s, beyond the 3 s cut,
  // so it must neither lengthen the clip nor draw a caption.
  o.Transcript->Segments = {segment(0.5, 2.5, "Hello big world", "A"), segment(3.5, 5, "after the end", "A")};
  RenderStats stats;
  o.Stats = &stats;
  std::vector<std::string> progress;
  o.Progress = [&](const std::string& m) { progress.push_back(m); };
  std::string log;
  o.Log = [&](std::string_view chunk) { log += chunk; };

  RenderResult r = render(doc, o);
  EXPECT_EQ(r.Plan.W, 288);
  EXPECT_TRUE(r.Plan.Texts.empty());  // drawn by libass
  // The streamed part is evaluated only when the check fails, which means there is a warning, so
  // front() is not called on an empty list.
  EXPECT_TRUE(r.Warnings.empty()) << r.Warnings.front();
  // The message about rendering must be the last one reported, with the length of the cut printed
  // to one decimal.
  EXPECT_EQ(progress.back(), "[vux] rendering " + o.OutPath + " (3.0s)...");
  EXPECT_GT(stats.FFmpegDuration.count(), 0);
  // The floor is 1,048,576, so the unit matters: a peak of 60 MB given in kilobytes would be about
  // 60,000 and fail here.
  EXPECT_GT(stats.PeakRSSBytes, 1 << 20);
  // The overlay and chapters files are written beside the output while ffmpeg runs, so this
  // listing also proves that they were removed after a successful run.
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"clip.mp4"}));

  OutputInfo info = probeOutput(o.OutPath);
  EXPECT_EQ(info.w, 288);
  EXPECT_EQ(info.h, 512);
  EXPECT_EQ(info.frames, 75);  // 3 s at 25 fps: the transcript past the end adds nothing
  EXPECT_NEAR(info.duration, 3, 0.1);
  EXPECT_TRUE(info.audio);
  EXPECT_EQ(info.comment, ClipMetadataComment);
  EXPECT_EQ(info.chapters, 2);
  EXPECT_NEAR(ProbeLoudness(Context::Background(), ffmpeg(), o.OutPath).InputI, -16, 1.5);

  // At 1.2 s: the title at the top (margin 32), the chip's box around 20 %
  // of the height, the quote card in the middle, the karaoke line at the
  // bottom.
  Frame mid = grayFrame(o.OutPath, 1.2, 288, 512);
  EXPECT_GT(mid.litRows(25, 60), 30) << "title";
  EXPECT_GT(mid.lit(0, 80, 150, 104), 30) << "chip";
  // This box starts where the previous one ends and reaches 10 rows higher and 6 rows lower. A
  // chip stretched across the frame, or placed at the right, would light it.
  EXPECT_EQ(mid.lit(150, 70, 288, 110), 0) << "right of the chip";
  EXPECT_GT(mid.litRows(180, 340), 100) << "card";
  EXPECT_GT(mid.litRows(400, 480), 30) << "captions";
  // Before the speech only the title shows; after the last event nothing.
  Frame early = grayFrame(o.OutPath, 0.2, 288, 512);
  EXPECT_GT(early.litRows(25, 60), 30);
  // At 0.2 s the first segment (0.5 s) and the card (1 s) have not begun, so rows 70 and below,
  // where chip, card and captions go, must be dark.
  EXPECT_EQ(early.litRows(70, 512), 0);
  EXPECT_EQ(grayFrame(o.OutPath, 2.8, 288, 512).litAll(), 0);
}

TEST(RenderClip, EveryCaptionStyleWhereTheScriptPutsIt) {
  // Five renders at once into one directory, each style at its own place:
  // the lit pixels must lie in that third of the frame only.
  base::TempDir dir("vux-styles-*");
  struct row {
    std::string style, pos;
    int third;  // 0 top, 1 middle, 2 bottom
  };
  const std::vector<row> rows = {
      {"clean", "bottom", 2}, {"bold", "top", 0}, {"minimal", "center", 1}, {"karaoke", "bottom", 2}, {"pop", "top", 0}};
  // One slot per render, sized before the threads start. Each thread writes its own element and
  // the vector never grows meanwhile, so no lock is needed.
  std::vector<std::string> errors(rows.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < rows.size(); i++) {
    // The index is copied because the loop changes it while the thread runs. The rest is taken by
    // reference, which holds because the threads are joined before those variables go out of
    // scope.
    threads.emplace_back([&, i] {
      // An exception that leaves a thread's function ends the whole process, so it is kept as text
      // and checked after the join.
      try {
        vuro::ClipDocOpts co;
        co.Captions = captions(rows[i].style, rows[i].pos);
        vuro::Doc doc = vuro::ClipDocV2(media().black(), spec(0, 2), co);
        RenderClipOpts o = renderOpts(dir.Join(rows[i].style + ".mp4"));
        o.Transcript = vuro::Transcript{};
        o.Transcript->Segments = {segment(0.5, 1.5, "one two three four")};
        render(doc, o);
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> outputs;
  for (const row& r : rows) outputs.push_back(r.style + ".mp4");
  // The names are sorted so that the two lists can be compared whole. An extra name in the
  // directory, such as an overlay file of one of the concurrent renders, fails the comparison.
  std::sort(outputs.begin(), outputs.end());
  EXPECT_EQ(listDir(dir.path()), outputs);
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(rows[i].style);
    // Stops the test at the first style whose render threw, since the checks below need its output
    // file.
    ASSERT_EQ(errors[i], "");
    const std::string out = dir.Join(rows[i].style + ".mp4");
    OutputInfo info = probeOutput(out);
    // 2 s at 25 frames a second.
    EXPECT_EQ(info.frames, 50);
    EXPECT_EQ(info.w, 320);
    EXPECT_EQ(info.h, 180);
    Frame f = grayFrame(out, 1.3, 320, 180);
    for (int third = 0; third < 3; third++) {
      // The frame is 180 rows high, so a third is 60 rows: third 1 covers rows 60 up to 120.
      int64_t lit = f.litRows(third * 60, third * 60 + 60);
      if (third == rows[i].third) EXPECT_GT(lit, 20) << "third " << third;
      else EXPECT_EQ(lit, 0) << "third " << third;
    }
    // The segment runs from 0.5 s to 1.5 s; the samples at 0.3 s and 1.8 s lie on either side of
    // it and must be black.
    EXPECT_EQ(grayFrame(out, 0.3, 320, 180).litAll(), 0);
    EXPECT_EQ(grayFrame(out, 1.8, 320, 180).litAll(), 0);
  }
}

TEST(RenderClip, RightToLeftAndJapaneseCaptions) {
  base::TempDir dir("vux-scripts-*");
  // The wrapper runs the real ffmpeg but keeps copies of the temporary files in a directory beside
  // itself, so the caption script can still be read after the render.
  const std::string wrap = renderWrapper(dir, "ffmpeg-wrap", "ffmpeg");
  base::TempDir out("vux-scripts-out-*");
  vuro::ClipDocOpts co;
  co.Captions = captions("clean");
  vuro::Doc doc = vuro::ClipDocV2(media().black(), spec(0, 3), co);
  RenderClipOpts o = renderOpts(out.Join("rtl.mp4"));
  o.FFmpeg = wrap;
  o.Transcript = vuro::Transcript{};
  // The segments meet at 1.2 s and 2.0 s without overlapping. The frames taken at 0.8 s, 1.6 s and
  // 2.4 s therefore hold one language each.
  o.Transcript->Segments = {segment(0.4, 1.2, "مرحبا بكم في البرنامج"), segment(1.2, 2.0, "שלום לכולם וברוכים הבאים"),
                            segment(2.0, 2.7, "今日はとても良い天気ですね。散歩に行きましょう。公園で会いましょう。")};
  render(doc, o);

  std::vector<std::string> kept = listDir(wrap + ".keep");
  // The document asks for captions and no other overlay, so one temporary file is expected.
  ASSERT_EQ(kept.size(), 1u);
  std::vector<std::string> events;
  // A Dialogue line ends in an empty name, three zero margins, an empty effect and then the text.
  // The marker searched for is 9 characters long, so adding 9 lands on the first character of the
  // text, even if the text itself contains commas.
  for (const std::string& l : readLines(wrap + ".keep/" + kept[0]))
    if (l.rfind("Dialogue: ", 0) == 0) events.push_back(l.substr(l.find(",,0,0,0,,") + 9));
  ASSERT_EQ(events.size(), 3u);
  // U+200F is the invisible right-to-left mark. The transcript does not contain it, so the caption
  // writer must have put it in front.
  EXPECT_EQ(events[0], "\u200Fمرحبا بكم في البرنامج");
  EXPECT_EQ(events[1], "\u200Fשלום לכולם וברוכים הבאים");
  // \N is the hard line break of the ASS format. The input sentence has none, so finding one shows
  // that the text was split although Japanese has no spaces to split at.
  EXPECT_NE(events[2].find("\\N"), std::string::npos) << events[2];  // wrapped to the frame

  Frame ar = grayFrame(o.OutPath, 0.8, 320, 180), he = grayFrame(o.OutPath, 1.6, 320, 180),
        ja = grayFrame(o.OutPath, 2.4, 320, 180);
  for (const Frame* f : {&ar, &he, &ja}) {
    EXPECT_GT(f->litRows(100, 180), 40);
    EXPECT_EQ(f->litRows(0, 100), 0);
  }
  // Two lines of Japanese stand taller than one line of Hebrew.
  EXPECT_GT(litRowCount(ja), litRowCount(he) * 3 / 2);
}

TEST(RenderClip, PathsThatNeedEscaping) {
  base::TempDir parent("vux-escape-*");
  // Colons, commas, semicolons and brackets are separators in ffmpeg's filter graph syntax. The
  // overlay files lie beside the output, so this directory name ends up inside the graph along
  // with the fonts directory, and both must be escaped there.
  const std::string outDir = parent.Join("out:b,c;d [e] $x");
  const std::string fonts = brandfonts::EnsureDir(parent.Join("fonts:x,y;[z]"));
  base::MkdirAll(outDir, 0755);
  vuro::ClipDocOpts co;
  co.Captions = captions("bold");
  co.WithTitle = true;
  co.Cards = {cardOp("title", "Card", 0.5, 1)};
  vuro::Doc doc = vuro::ClipDocV2(media().black(), spec(0, 2, "Title"), co);
  RenderClipOpts o = renderOpts(outDir + "/clip.mp4");
  o.FontsDir = fonts;
  o.Transcript = vuro::Transcript{};
  o.Transcript->Segments = {segment(0.5, 1.5, "escaped paths")};
  render(doc, o);
  EXPECT_EQ(listDir(outDir), (std::vector<std::string>{"clip.mp4"}));
  // Having an output file is not enough. Lit pixels at 1.0 s, inside the caption's 0.5 s to 1.5 s,
  // show that the escaped overlay files were found and drawn.
  Frame f = grayFrame(o.OutPath, 1.0, 320, 180);
  EXPECT_GT(f.litRows(120, 180), 20);  // captions
  EXPECT_GT(f.litRows(0, 50), 5);      // title
}

// A document with every overlay and a chapter, for the failure paths.
vuro::Doc busyDoc() {
  // Captions, a title, a speaker chip, a card and chapters give one temporary file per kind. These
  // are the five that expectTemporaryFilesSeen counts, so a change to the kinds used here changes
  // that count.
  vuro::ClipDocOpts co;
  co.WithTitle = true;
  co.Captions = captions("pop");
  co.Speakers = {vuro::SpeakerOp{0, "A", "Ann", "", "", ""}};
  co.Cards = {cardOp("callout", "42", 0.5, 1)};
  vuro::Doc doc = vuro::ClipDocV2(media().black(), spec(0, 2, "Busy"), co);
  doc.Ops.push_back(vuro::ChapterOp{0, "Start", 0, false, ""});
  doc.Ops.push_back(vuro::ChapterOp{0, "Later", 1, false, ""});
  return doc;
}

// The segment is spoken by "A" to match the label of the speaker in busyDoc. The wrapper replaces
// ffmpeg for the render alone, because render() probes with the real one.
RenderClipOpts busyOpts(const std::string& out, const std::string& wrapper) {
  RenderClipOpts o = renderOpts(out);
  o.FFmpeg = wrapper;
  o.Transcript = vuro::Transcript{};
  o.Transcript->Segments = {segment(0.2, 1.8, "words on screen", "A")};
  return o;
}

// What the wrapper saw beside the output while ffmpeg ran: every overlay,
// the chapters file, all private.
void expectTemporaryFilesSeen(const std::string& wrapper) {
  // A line holds the octal file mode and then the name; 600 means that the owner alone may read
  // and write the file. The rest of the name varies from run to run, so only its beginning is
  // compared.
  std::vector<std::string> seen = readLines(wrapper + ".seen");
  for (const char* prefix : {"600 sub-", "600 cards-", "600 chips-", "600 title-", "600 chapters-"}) {
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }),
              1)
        << prefix;
  }
  // The total rules out a sixth file. A graph passed through a script file, for example, would add
  // a "600 vuro-graph-" line.
  EXPECT_EQ(seen.size(), 5u);
}

TEST(RenderClip, FailedRunLeavesNothingBehind) {
  // Two directories, so that the records the wrapper writes beside itself are not taken for
  // leftovers of the render.
  base::TempDir tools, out;
  const std::string wrap = renderWrapper(tools, "ffmpeg", "fail");
  RenderStats stats;
  RenderClipOpts o = busyOpts(out.Join("clip.mp4"), wrap);
  o.Stats = &stats;
  std::string log;
  o.Log = [&](std::string_view c) { log += c; };
  try {
    render(busyDoc(), o);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "ffmpeg failed: exit status 1");  // ffmpeg's words went to the log only
  }
  EXPECT_EQ(log, "the render went wrong\n");
  expectTemporaryFilesSeen(wrap);
  EXPECT_TRUE(listDir(out.path()).empty());
  // The stats are read after the exception, so they must be filled on a failed run too.
  EXPECT_GT(stats.FFmpegDuration.count(), 0);
  EXPECT_GT(stats.PeakRSSBytes, 0);

  // The chapters file holds the ffmetadata of the plan.
  std::vector<std::string> kept = listDir(wrap + ".keep");
  // The original is gone from the output directory by now, so the copy kept by the wrapper is
  // read. It is found by its prefix because the rest of the name is not fixed.
  auto ch = std::find_if(kept.begin(), kept.end(), [](const std::string& n) { return n.rfind("chapters-", 0) == 0; });
  ASSERT_NE(ch, kept.end());
  // The time base makes the numbers milliseconds. The first chapter ends where the second starts,
  // at 1000, and the last one ends with the clip, 2 s or 2000.
  EXPECT_EQ(base::ReadFile(wrap + ".keep/" + *ch),
            ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=Start\n"
            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=Later\n");
}

TEST(RenderClip, CancelledRunKillsFFmpegAndLeavesNothingBehind) {
  base::TempDir tools, out;
  const std::string wrap = renderWrapper(tools, "ffmpeg", "hang");
  RenderClipOpts o = busyOpts(out.Join("clip.mp4"), wrap);
  RenderStats stats;
  o.Stats = &stats;
  Context ctx = Context::Background().WithCancel();
  std::string err;
  // The call blocks until ffmpeg ends, so it runs in its own thread while this one cancels it. err
  // is written there and read here only after the join, which is why it needs no lock.
  std::thread t([&] {
    try {
      render(busyDoc(), o, ctx);
    } catch (const std::exception& e) {
      err = e.what();
    }
  });
  const std::string pidFile = wrap + ".pid";
  // Waits up to 600 times 50 ms, 30 s in all, for the wrapper to report its process id. Cancelling
  // earlier might hit a render that has not started ffmpeg yet.
  for (int i = 0; i < 600 && !base::Exists(pidFile); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(base::Exists(pidFile));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ctx.Cancel();
  t.join();
  // A process ended by a signal is reported by that signal, unlike the "exit status 1" of an
  // ordinary failure.
  EXPECT_EQ(err, "ffmpeg failed: signal: killed");
  pid_t pid = std::stoi(base::ReadFile(pidFile));
  // Signal 0 delivers nothing and merely asks whether the process exists. ESRCH says it does not.
  // A killed child that nobody had waited for would still be found, so this also proves that it
  // was reaped.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  expectTemporaryFilesSeen(wrap);
  EXPECT_TRUE(listDir(out.path()).empty());
  EXPECT_GT(stats.FFmpegDuration.count(), 0);
}

TEST(RenderClip, LongGraphGoesThroughAScriptFile) {
  base::TempDir tools, out;
  const std::string wrap = renderWrapper(tools, "ffmpeg", "ffmpeg");
  vuro::ClipDocOpts co;
  co.Captions = captions("clean");
  vuro::Doc doc = vuro::ClipDocV2(media().black(), spec(0, 1), co);
  RenderClipOpts o = renderOpts(out.Join("clip.mp4"));
  o.FFmpeg = wrap;
  // The null filter passes frames through unchanged and the blanks mean nothing to the graph
  // parser. The graph grows beyond 70,000 characters while the picture stays the same.
  o.PostGraph = "[vout]" + std::string(70000, ' ') + "null[vwm]";
  o.Transcript = vuro::Transcript{};
  o.Transcript->Segments = {segment(0.2, 0.8, "long graph")};
  render(doc, o);
  std::vector<std::string> seen = readLines(wrap + ".seen");
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](const std::string& l) { return l.rfind("600 vuro-graph-", 0) == 0; }),
            1);
  EXPECT_EQ(listDir(out.path()), (std::vector<std::string>{"clip.mp4"}));
  EXPECT_EQ(probeOutput(o.OutPath).frames, 25);
}

TEST(RenderClip, EarlyFailures) {
  base::TempDir tools, out;
  // An ffmpeg that writes an empty file and says all went well.
  const std::string empty = renderWrapper(tools, "empty-ffmpeg", "empty");
  try {
    // An exit status of zero is not taken as proof of success; an output without content must be
    // reported as an error that names the path.
    render(busyDoc(), busyOpts(out.Join("clip.mp4"), empty));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "render produced no output at \"" + out.Join("clip.mp4") + "\"");
  }
  // Only the clip itself is removed by hand, so an overlay file left behind would still show in
  // the listing.
  base::Remove(out.Join("clip.mp4"));
  EXPECT_TRUE(listDir(out.path()).empty());

  // The loudness measurement fails after the overlays were written.
  const std::string noLoud = renderWrapper(tools, "noloud-ffmpeg", "ffmpeg", true);
  vuro::Doc loud = busyDoc();
  loud.Ops.push_back(vuro::NormalizeOp{0, -16, true, -1.5, true});
  try {
    render(loud, busyOpts(out.Join("clip.mp4"), noLoud));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("ffmpeg loudness measurement failed: exit status 1\nno loudness today", 0), 0u)
        << e.what();
  }
  // The wrapper lists the temporary files when it is started for the render. No list means that
  // the failed measurement stopped the work before that.
  EXPECT_FALSE(base::Exists(noLoud + ".seen"));
  EXPECT_TRUE(listDir(out.path()).empty());

  // A caption style the catalog lacks: nothing runs, nothing is written.
  const std::string unused = renderWrapper(tools, "unused-ffmpeg", "ffmpeg");
  vuro::Doc bad = busyDoc();
  for (auto& op : bad.Ops)
    if (auto* c = std::get_if<vuro::CaptionsOp>(&op)) c->Style = "fancy";
  try {
    render(bad, busyOpts(out.Join("clip.mp4"), unused));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("unknown subtitle style \"fancy\"", 0), 0u) << e.what();
  }
  EXPECT_TRUE(listDir(out.path()).empty());
  // Other ffmpeg runs are allowed here; a filter graph on the command line would mean that the
  // render itself had started.
  for (const std::string& run : readLines(unused + ".log")) EXPECT_EQ(run.find("-filter_complex"), std::string::npos);

  // Titles by drawtext need a font file; through libass they do not.
  RenderClipOpts drawtext = busyOpts(out.Join("clip.mp4"), unused);
  drawtext.TitlesViaASS = false;
  try {
    render(busyDoc(), drawtext);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "text overlays need a font file — pass --font <path to a .ttf/.ttc>");
  }
  EXPECT_TRUE(listDir(out.path()).empty());
}

TEST(RenderClip, LengthCapAndRequiredOutput) {
  vuro::ProbeMap probes = fakeProbes();
  // The end is passed as text and goes into the script unchanged, so "60.001" keeps its decimals.
  // With the fake probes talk.mp4 need not exist.
  auto doc = [](const std::string& end) { return vuro::ParseText("source \"talk.mp4\"\ncut 0 " + end + "\n", "t"); };
  base::TempDir out;
  RenderClipOpts o;
  // The missing program serves as a marker: an error starting with "ffmpeg failed: " proves that
  // the length check let the document through.
  o.FFmpeg = "/nonexistent/ffmpeg";
  o.OutPath = out.Join("clip.mp4");
  o.MaxSeconds = 60;
  RenderStats stats;
  // A value no run would leave, so that the zero expected later shows that the field was written.
  stats.PeakRSSBytes = 99;
  o.Stats = &stats;
  const Context bg = Context::Background();

  // Exactly at the cap the render goes on (and fails at the missing ffmpeg).
  try {
    RenderClipDoc(bg, doc("60"), probes, o);
    FAIL();
  } catch (const OutputTooLongError&) {
    FAIL() << "capped at the cap";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("ffmpeg failed: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(stats.PeakRSSBytes, 0);  // filled although nothing started
  try {
    // One millisecond over is too long. Both lengths print as 60s in the message, so the exception
    // carries the exact 60.001 and 60 for callers that need them.
    RenderClipDoc(bg, doc("60.001"), probes, o);
    FAIL();
  } catch (const OutputTooLongError& e) {
    EXPECT_STREQ(e.what(), "the document is 60s long; renders are capped at 60s");
    EXPECT_DOUBLE_EQ(e.Seconds, 60.001);
    EXPECT_DOUBLE_EQ(e.Max, 60);
  }
  // Zero switches the cap off: 100 s, well over the earlier limit, reaches the point where ffmpeg
  // is started.
  o.MaxSeconds = 0;
  try {
    RenderClipDoc(bg, doc("100"), probes, o);
    FAIL();
  } catch (const OutputTooLongError&) {
    FAIL() << "no cap";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("ffmpeg failed: ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(listDir(out.path()).empty());
  // The document is valid and no cap is set, so the empty path is the sole reason to refuse.
  o.OutPath = "";
  try {
    RenderClipDoc(bg, doc("10"), probes, o);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "internal: RenderClipOpts.OutPath is required");
  }
}

}  // namespace
}  // namespace vux::highlight
