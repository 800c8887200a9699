// One-frame previews: the clamp to the plan, the width cap, the overlays of
// the full render, no loudness pass, and how a failed run is reported.
#include <gtest/gtest.h>

#include "base/files.h"
#include "cliprender/fixtures.h"
#include "vuro/script.h"

namespace vux::highlight {
namespace {

using namespace testing;

// Width and height from a JPEG's start-of-frame segment.
std::pair<int, int> jpegSize(const std::string& j) {
  // Starts behind the two-byte start-of-image marker and hops from segment to segment; the bound
  // keeps reads up to i + 8 inside the data.
  for (size_t i = 2; i + 9 < j.size();) {
    if (static_cast<unsigned char>(j[i]) != 0xFF) return {0, 0};
    unsigned char marker = static_cast<unsigned char>(j[i + 1]);
    size_t len = (static_cast<unsigned char>(j[i + 2]) << 8) | static_cast<unsigned char>(j[i + 3]);
    // Marker, length and one precision byte take up five bytes, so the height sits at i + 5 and
    // the width at i + 7, high byte first: 0x01 0x40 is 320.
    if (marker >= 0xC0 && marker <= 0xC3) {
      int h = (static_cast<unsigned char>(j[i + 5]) << 8) | static_cast<unsigned char>(j[i + 6]);
      int w = (static_cast<unsigned char>(j[i + 7]) << 8) | static_cast<unsigned char>(j[i + 8]);
      return {w, h};
    }
    // The length counts its own two bytes but not the marker's: a segment at 2 with length 16 puts
    // the next one at 20.
    i += 2 + len;
  }
  return {0, 0};
}

// The mean gray level of a JPEG's rows [y0, y1) after decoding.
Frame decode(const std::string& jpeg, int w, int h) {
  // The JPEG goes in on stdin and raw gray bytes come back on stdout. The caller must pass the
  // picture's real size, because lit() computes its offsets into px from w and h.
  base::RunOptions o;
  o.argv = {ffmpeg(), "-hide_banner", "-loglevel", "error", "-f", "mjpeg", "-i", "-", "-f", "rawvideo", "-pix_fmt",
            "gray", "-"};
  o.stdin_data = jpeg;
  Frame f;
  f.w = w;
  f.h = h;
  f.px = base::Run(o).out;
  return f;
}

vuro::Doc patternDoc(const std::string& extra = "") {
  return vuro::ParseText("source \"" + media().pattern() + "\"\ncut 0 2\n" + extra, "preview");
}

// OutPath only decides where the temporary overlay scripts go. The image is returned as a string,
// so the tests expect this directory to be empty afterwards.
RenderClipOpts previewOpts(const std::string& dir) {
  RenderClipOpts o;
  o.FFmpeg = ffmpeg();
  o.OutPath = dir + "/preview.jpg";
  o.FontsDir = media().fonts();
  return o;
}

std::string preview(const vuro::Doc& doc, double t, int64_t maxWidth, const RenderClipOpts& o) {
  const Context bg = Context::Background();
  return PreviewFrame(bg, doc, ProbeEditSources(bg, ffmpeg(), doc), t, maxWidth, o);
}

TEST(PreviewFrame, ClampedTimeAndWidthCap) {
  base::TempDir dir;
  RenderClipOpts o = previewOpts(dir.path());
  vuro::Doc doc = patternDoc();
  // Past the end: the frame 0.05 s before it.
  std::string last = preview(doc, 100, 0, o);
  EXPECT_EQ(jpegSize(last), std::make_pair(320, 180));
  // The plan lasts 2 s, so 100 is clamped to 2 - 0.05 = 1.95 and both calls give identical bytes.
  // The comparison with 1.0 shows that the picture does change over time.
  EXPECT_EQ(last, preview(doc, 1.95, 0, o));
  EXPECT_NE(last, preview(doc, 1.0, 0, o));
  EXPECT_EQ(preview(doc, -5, 0, o), preview(doc, 0, 0, o));

  o.W = 1080;
  o.H = 608;
  // Capped from 1080 to 540, the height follows: 608 * 540 / 1080 = 304. The 480 wide frame below
  // is under the cap and is not enlarged.
  EXPECT_EQ(jpegSize(preview(doc, 1, 540, o)), std::make_pair(540, 304));
  o.W = 480;
  o.H = 270;
  EXPECT_EQ(jpegSize(preview(doc, 1, 540, o)), std::make_pair(480, 270));
  EXPECT_TRUE(listDir(dir.path()).empty());  // nothing at OutPath, no overlay left
}

TEST(PreviewFrame, OverlaysOfTheRender) {
  base::TempDir dir;
  RenderClipOpts o = previewOpts(dir.path());
  o.TitlesViaASS = true;  // no font file needed
  o.Transcript = vuro::Transcript{};
  o.Transcript->Segments = {segment(0.5, 1.5, "caption in the preview")};
  o.CaptionStyle = "bold";
  // The title runs from 0 to 1 and the caption from 0.5 to 1.5, so 0.8 shows both and 1.8 neither.
  // The source is black, so lit pixels come from the overlays.
  vuro::Doc doc = vuro::ParseText("source \"" + media().black() + "\"\ncut 0 2\ntext \"Top\" at 0 for 1 pos=top size=80\n", "p");
  Frame during = decode(preview(doc, 0.8, 0, o), 320, 180);
  EXPECT_GT(during.litRows(120, 180), 20);  // captions at the bottom
  EXPECT_EQ(during.litRows(60, 120), 0);
  EXPECT_GT(during.litRows(0, 60), 20);  // the title at the top
  Frame after = decode(preview(doc, 1.8, 0, o), 320, 180);
  EXPECT_EQ(after.litAll(), 0);
  EXPECT_TRUE(listDir(dir.path()).empty());
}

TEST(PreviewFrame, MusicIsNotMeasured) {
  base::TempDir dir, tools;
  const std::string wrap = renderWrapper(tools, "ffmpeg", "ffmpeg");
  RenderClipOpts o = previewOpts(dir.path());
  o.FFmpeg = wrap;
  vuro::Doc doc = patternDoc("music \"" + media().music() + "\"\nnormalize target=-14\n");
  const Context bg = Context::Background();
  // Probed with the real ffmpeg, so that the wrapper's log holds nothing but the preview's own
  // runs.
  vuro::ProbeMap probes = ProbeEditSources(bg, ffmpeg(), doc);
  std::string jpeg = PreviewFrame(bg, doc, probes, 1, 0, o);
  EXPECT_EQ(jpegSize(jpeg), std::make_pair(320, 180));
  std::vector<std::string> runs = readLines(wrap + ".log");
  // The wrapper logs one line per run, so a separate measuring pass would show up as a second
  // line.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].find("loudnorm"), std::string::npos);
  EXPECT_NE(runs[0].find("mjpeg"), std::string::npos);
}

TEST(PreviewFrame, Failures) {
  base::TempDir dir, tools;
  RenderClipOpts o = previewOpts(dir.path());
  vuro::Doc doc = patternDoc();
  const Context bg = Context::Background();
  vuro::ProbeMap probes = ProbeEditSources(bg, ffmpeg(), doc);

  // ffmpeg's complaint, its last 800 bytes.
  const std::string noisy = tools.Join("noisy");
  // Writes 4200 + 4 + 796 = 5000 bytes to stderr. The last 800 begin exactly at TAIL, so a cut
  // that is off by one byte fails the prefix check below.
  base::WriteFile(noisy, "#!/bin/sh\nhead -c 4200 /dev/zero | tr '\\0' a >&2\nprintf 'TAIL%0796d' 0 >&2\nexit 1\n", 0755);
  o.FFmpeg = noisy;
  std::string log;
  o.Log = [&](std::string_view c) { log += c; };
  try {
    PreviewFrame(bg, doc, probes, 1, 0, o);
    FAIL();
  } catch (const Error& e) {
    std::string msg = e.what();
    EXPECT_EQ(msg.rfind("preview frame: exit status 1\n...TAIL", 0), 0u) << msg.substr(0, 80);
    EXPECT_EQ(msg.size(), std::string("preview frame: exit status 1\n...").size() + 800);
  }
  EXPECT_EQ(log.size(), 5000u);  // all of it went to the log as well

  // A run that exits with 0 but writes no image must still be reported as an error.
  const std::string silent = tools.Join("silent");
  base::WriteFile(silent, "#!/bin/sh\nexit 0\n", 0755);
  o.FFmpeg = silent;
  try {
    PreviewFrame(bg, doc, probes, 1, 0, o);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "preview frame: ffmpeg produced no image");
  }
  o.OutPath = "";
  try {
    PreviewFrame(bg, doc, probes, 1, 0, o);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "internal: RenderClipOpts.OutPath (a directory for the temporary ASS files) is required");
  }
  EXPECT_TRUE(listDir(dir.path()).empty());
}

}  // namespace
}  // namespace vux::highlight
