// vux media edit render, run as a user runs it, with the real ffmpeg.
#include <sys/stat.h>

#include <array>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "support/blackbox.h"
#include "support/media.h"
#include "support/tempdir.h"

namespace vux {
namespace {

using testsupport::BlackBox;
using testsupport::BlackBoxOptions;
using testsupport::BlackBoxResult;

// Source files for the tests, generated once into a temporary folder and copied from there by
// project(). A test can then add to or overwrite its own copies without changing what the next
// test starts from.
struct Media {
  testsupport::ProcessTempDir dir{"vux-render-*"};
  std::string video, still, music;
  Media() {
    namespace m = testsupport::media;
    // The default options matter to the tests: a render with no canvas flag takes its size from
    // this clip, and they expect 320x180 with sound.
    video = m::Video(dir.path(), {}, "clip.mp4");
    still = m::Image(dir.path(), "photo.png");
    music = m::Music(dir.path(), 4, "bed.wav");
  }
};
Media& media() {
  // Built on the first call, so a run that needs no media doesn't pay for generating it. The
  // object is never deleted, so it stays usable whatever order other statics are destroyed in.
  static Media* m = new Media();
  return *m;
}

// A project folder: the media and a script naming them by relative paths.
std::string project(const std::string& parent, const std::string& script) {
  std::string dir = base::filepath::Join(parent, "proj");
  base::MkdirAll(dir + "/media", 0755);
  base::CopyFile(media().video, dir + "/media/clip.mp4");
  base::CopyFile(media().still, dir + "/media/photo.png");
  base::CopyFile(media().music, dir + "/media/bed.wav");
  // The script sits beside the media folder, so "media/clip.mp4" in it resolves against the
  // script's own folder. A second call with the same parent overwrites this file.
  base::WriteFile(dir + "/edit.vuro", script, 0644);
  return dir;
}

// Two segments of 1.5 s and 1 s give the 2.5 s the tests expect. The title lies over the picture
// from 0.2 to 1.2 and adds no time. Its colon, comma and brackets are all syntax in an ffmpeg
// filter graph, so the render fails or misdraws unless they are escaped.
const char* kScript =
    "source \"media/clip.mp4\"\n"
    "cut 0 1.5\n"
    "still \"media/photo.png\" for 1 motion=zoom\n"
    "text \"Hello: world, [x]\" at 0.2 for 1 pos=top\n";

struct Probed {
  // The zero defaults stand for "not found": a file without a video stream keeps width and height
  // 0, which fails any canvas check.
  double duration = 0;
  int width = 0, height = 0;
  bool audio = false;
};

Probed ffprobe(const std::string& path) {
  base::RunOptions o;
  o.argv = {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,width,height:format=duration", "-of", "json",
            path};
  json::Value v = json::Parse(base::Run(o).out);
  Probed p;
  // ffprobe's JSON gives the duration as a string but width and height as numbers, hence the two
  // ways of reading them.
  p.duration = std::stod(v["format"]["duration"].get<std::string>());
  for (const auto& s : v["streams"]) {
    if (s["codec_type"] == "video") {
      p.width = s["width"].get<int>();
      p.height = s["height"].get<int>();
    }
    if (s["codec_type"] == "audio") p.audio = true;
  }
  return p;
}

std::string errorText(const BlackBoxResult& r) {
  try {
    // Progress lines come before the envelope on stderr, so parsing starts at the last brace. This
    // relies on the envelope being flat, since a nested object would move that brace inside it.
    // With no brace at all, rfind gives npos, substr throws, and the raw stderr is returned
    // instead.
    return json::Parse(r.err.substr(r.err.rfind("{"))).value("error", "");
  } catch (const std::exception&) {
    return r.err;
  }
}

std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> found;
  // Working files a render puts beside its output: title overlays and filter graphs. An empty
  // result means both kinds were removed.
  for (const char* pat : {"/title-*.ass", "/vuro-graph-*.txt"}) {
    for (auto& f : base::filepath::Glob(dir + pat)) found.push_back(f);
  }
  return found;
}

// A wrapper ffmpeg: probes and listings go to the real one; the render
// itself runs `mode`.
std::string fakeRenderer(const std::string& dir, const std::string& mode) {
  std::string path = dir + "/ffmpeg-" + mode;
  std::string body;
  // The loop runs through the arguments and leaves the last one, the output path, in `out`.
  // Truncating it and exiting 0 imitates an ffmpeg that reports success but writes nothing.
  if (mode == "empty") body = "for a; do out=\"$a\"; done; : > \"$out\"; exit 0";
  if (mode == "fail") body = "exit 1";
  // A first argument of -y marks the render; any other call is handed to the ffmpeg on PATH, so
  // probing still works. The mode must be "empty" or "fail", as another value leaves the branch
  // without a command.
  base::WriteFile(path,
                  "#!/bin/sh\nif [ \"$1\" = \"-y\" ]; then " + body + "; fi\nexec ffmpeg \"$@\"\n", 0755);
  ::chmod(path.c_str(), 0755);
  return path;
}

// Renders the project's edit.vuro to out with further flags.
BlackBoxResult renderProject(BlackBox& box, const std::string& dir, const std::string& out,
                             const std::vector<std::string>& flags) {
  std::vector<std::string> args = {"media", "edit", "render", dir + "/edit.vuro", "-o", out};
  args.insert(args.end(), flags.begin(), flags.end());
  return box.Run(args);
}

// A render that succeeded with the canvas w x h, in its result and its file.
Probed checkCanvas(const BlackBoxResult& res, const std::string& out, int w, int h) {
  EXPECT_EQ(res.exit_code, 0) << res.err;
  // ASSERT can't be used in a function that returns a value, so a failed render returns a zeroed
  // Probed here, before its output is parsed as JSON.
  if (res.exit_code != 0) return {};
  json::Value v = json::Parse(res.out);
  EXPECT_EQ(v["width"], w);
  EXPECT_EQ(v["height"], h);
  Probed p = ffprobe(out);
  EXPECT_EQ(p.width, w);
  EXPECT_EQ(p.height, h);
  return p;
}

TEST(EditRender, RelativePathsRenderTheSameFromAnyDirectory) {
  BlackBox box;
  std::string dir = project(box.Home(), kScript);
  std::vector<std::string> cwds = {box.Home(), "/", dir};
  std::string first;
  for (size_t i = 0; i < cwds.size(); i++) {
    std::string out = dir + "/out" + std::to_string(i) + ".mp4";
    BlackBoxOptions o;
    o.dir = cwds[i];
    // From inside the project the script is named by its bare file name, which also covers a
    // script path that has no folder part.
    std::string script = cwds[i] == dir ? "edit.vuro" : dir + "/edit.vuro";
    BlackBoxResult r = box.Run({"media", "edit", "render", script, "-o", out}, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json::Value v = json::Parse(r.out);
    EXPECT_EQ(v["input"], script);
    EXPECT_EQ(v["output"], out);
    EXPECT_EQ(v["segments"], 2);
    EXPECT_EQ(v["transition"], "cut");
    EXPECT_EQ(v["width"], 320);
    EXPECT_EQ(v["height"], 180);
    EXPECT_FALSE(v.contains("album"));
    EXPECT_NE(r.err.find("[vux] probing media..."), std::string::npos);
    EXPECT_NE(r.err.find("[vux] rendering 2 segment(s), 2.5s output..."), std::string::npos) << r.err;
    Probed p = ffprobe(out);
    EXPECT_NEAR(p.duration, 2.5, 0.15);
    EXPECT_EQ(p.width, 320);
    EXPECT_TRUE(p.audio);
    // The input and output paths differ from run to run, so the comparison starts at "segments".
    // The first run sets the reference and the later ones must match it byte for byte.
    if (first.empty()) first = r.out.substr(r.out.find("\"segments\""));
    EXPECT_EQ(r.out.substr(r.out.find("\"segments\"")), first);
  }
  EXPECT_TRUE(leftovers(dir).empty());
}

TEST(EditRender, CanvasFlags) {
  BlackBox box;
  std::string dir = project(box.Home(), "source \"media/clip.mp4\"\ncut 0 1\n");
  // An empty err means the row must render at w x h. For 16:9 with width 321, the width becomes
  // 322, then 322 * 9 / 16 = 181.125 gives a height of 182. When both sides are passed with an
  // aspect, both are kept: 241x179 becomes 242x180, although that isn't 1:1.
  struct row {
    std::vector<std::string> flags;
    int w, h;
    std::string err;
  } rows[] = {
      {{"--width", "319", "--height", "179"}, 320, 180, ""},
      {{"--aspect", "1:1", "--width", "240"}, 240, 240, ""},
      {{"--aspect", "9:16", "--height", "320"}, 180, 320, ""},
      // Odd sides with an aspect are made even like those without one, and
      // the derived side follows the even one.
      {{"--aspect", "16:9", "--width", "321"}, 322, 182, ""},
      {{"--aspect", "9:16", "--height", "321"}, 182, 322, ""},
      {{"--aspect", "1:1", "--width", "241", "--height", "179"}, 242, 180, ""},
      {{"--width", "0", "--height", "720"}, 0, 0, "--width and --height must be positive"},
      {{"--width", "1280"}, 0, 0, "pass both --width and --height, or pair one of them with --aspect"},
      {{"--aspect", "4:3"}, 0, 0, "--aspect \"4:3\" is not supported (choose one of: 16:9, 1:1, 9:16)"},
  };
  int n = 0;
  for (const auto& r : rows) {
    // Each row gets its own output name, so the check that a refused row wrote nothing can't be
    // misled by an earlier row's file.
    std::string out = dir + "/canvas" + std::to_string(n++) + ".mp4";
    BlackBoxResult res = renderProject(box, dir, out, r.flags);
    if (!r.err.empty()) {
      EXPECT_NE(res.exit_code, 0);
      EXPECT_EQ(errorText(res), r.err);
      EXPECT_FALSE(base::Exists(out));
      continue;
    }
    checkCanvas(res, out, r.w, r.h);
  }
  BlackBoxResult noOut = box.Run({"media", "edit", "render", dir + "/edit.vuro"});
  EXPECT_NE(noOut.exit_code, 0);
}

TEST(EditRender, StillsAloneTakeTheFirstStillsSize) {
  // No video to take the canvas from and no canvas flag: the first still's
  // size, rounded down to even; a canvas flag still wins.
  BlackBox box;
  std::string dir = project(box.Home(), "still \"media/odd.png\" for 0.5 motion=none\n"
                                        "still \"media/photo.png\" for 0.5 motion=zoom\n");
  // Added after project() because that call creates the media folder. The odd 201x151 size shows
  // the rounding down to 200x150, and being named first in the script makes it win over photo.png.
  testsupport::media::Image(dir + "/media", "odd.png", 201, 151);
  struct row {
    std::vector<std::string> flags;
    int w, h;
  } rows[] = {{{}, 200, 150}, {{"--aspect", "16:9", "--width", "320"}, 320, 180}};
  int n = 0;
  for (const auto& r : rows) {
    std::string out = dir + "/stills" + std::to_string(n++) + ".mp4";
    // Two stills of 0.5 s make 1 s. If the render failed, checkCanvas returns a duration of 0 and
    // this check fails as well.
    EXPECT_NEAR(checkCanvas(renderProject(box, dir, out, r.flags), out, r.w, r.h).duration, 1, 0.1);
  }
}

// The mean colour (R, G, B) of the frame at time t.
std::array<int, 3> colourAt(const std::string& path, double t) {
  base::RunOptions o;
  // Area scaling to a single pixel averages the whole frame, and rgb24 raw video makes that pixel
  // exactly three bytes on stdout.
  o.argv = {"ffmpeg", "-v", "error", "-ss", std::to_string(t), "-i", path, "-frames:v", "1",
            "-vf", "scale=1:1:flags=area", "-pix_fmt", "rgb24", "-f", "rawvideo", "-"};
  std::string px = base::Run(o).out;
  if (px.size() < 3) return {-1, -1, -1};
  // Plain char may be signed, and a channel value of 250 would then read as -6.
  return {static_cast<unsigned char>(px[0]), static_cast<unsigned char>(px[1]), static_cast<unsigned char>(px[2])};
}

TEST(EditRender, StillImageInsertsLastAsLongAsAsked) {
  // A PNG (ffmpeg gives it no length) and a JPEG (ffmpeg gives it one
  // frame's) as cutaways: each fills the picture for its whole span.
  BlackBox box;
  std::string dir = project(box.Home(), "source \"media/clip.mp4\"\ncut 0 2\n"
                                        "insert \"media/red.png\" at 0.1 for 0.8\n"
                                        "insert \"media/blue.jpg\" at 1.0 for 0.6\n");
  for (auto [name, colour] : {std::pair{"red.png", "red"}, std::pair{"blue.jpg", "blue"}}) {
    base::RunOptions o;
    o.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", std::string("color=c=") + colour + ":s=320x180",
              "-frames:v", "1", dir + "/media/" + name};
    base::Run(o);
  }
  std::string out = dir + "/inserts.mp4";
  BlackBoxResult r = box.Run({"media", "edit", "render", dir + "/edit.vuro", "-o", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(json::Parse(r.out).contains("warnings")) << r.out;
  // The red image covers 0.1 to 0.9. The sample at 0.8 is the telling one: an image that lasted a
  // single frame would be gone by then.
  for (double t : {0.2, 0.8}) {
    auto c = colourAt(out, t);
    EXPECT_GT(c[0], 200) << t;
    EXPECT_LT(c[1] + c[2], 60) << t;
  }
  // The blue image covers 1.0 to 1.6, so both samples fall inside it.
  for (double t : {1.1, 1.5}) {
    auto c = colourAt(out, t);
    EXPECT_GT(c[2], 200) << t;
    EXPECT_LT(c[0] + c[1], 60) << t;
  }
  // At 1.8 the blue image has ended and the clip must show again. Inserts lie over the cut, so the
  // total stays at 2 s.
  auto after = colourAt(out, 1.8);
  EXPECT_FALSE(after[2] > 200 && after[0] + after[1] < 60);
  EXPECT_NEAR(ffprobe(out).duration, 2, 0.1);
}

TEST(EditRender, TitlesInChineseJapaneseAndKoreanDrawTheirGlyphs) {
  // A font without these scripts draws every character as the same empty
  // box, so three different titles of three characters would look alike.
  // Both roads of the titles: libass, and drawtext when ffmpeg has no libass.
  BlackBox box;
  std::string dir = project(box.Home(), "");
  std::string noLibass = box.Home() + "/ffmpeg-no-ass";
  // Hides libass by dropping the lines with the word "ass" from the -filters listing, and passes
  // all other calls through. The render then finds no ass filter and takes the drawtext road.
  base::WriteFile(noLibass,
                  "#!/bin/sh\nif [ \"$2\" = \"-filters\" ]; then ffmpeg \"$@\" | grep -v -w ass; exit 0; fi\n"
                  "exec ffmpeg \"$@\"\n",
                  0755);
  ::chmod(noLibass.c_str(), 0755);
  // The empty string means no --ffmpeg flag, so the first round uses the default binary and the
  // second the wrapper.
  for (const std::string& ffmpeg : {std::string(), noLibass}) {
    std::vector<std::string> frames;
    for (const char* title : {"日本語", "中文字", "한국어"}) {
      // Only the title text changes between rounds. The still has no motion, so a difference
      // between two frames comes from the glyphs drawn.
      base::WriteFile(dir + "/edit.vuro",
                      std::string("still \"media/photo.png\" for 0.6 motion=none\ntext \"") + title +
                          "\" at 0 for 0.6 pos=center size=160\n",
                      0644);
      std::string out = dir + "/cjk.mp4";
      BlackBoxResult r = renderProject(box, dir, out, ffmpeg.empty() ? std::vector<std::string>{}
                                                                     : std::vector<std::string>{"--ffmpeg", ffmpeg});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      base::RunOptions o;
      // Takes one grey frame from the middle of the 0.6 s title, as raw bytes that can be compared
      // directly.
      o.argv = {"ffmpeg", "-v", "error", "-ss", "0.3", "-i", out, "-frames:v", "1", "-pix_fmt", "gray", "-f", "rawvideo", "-"};
      frames.push_back(base::Run(o).out);
      ASSERT_FALSE(frames.back().empty());
    }
    EXPECT_NE(frames[0], frames[1]) << ffmpeg;
    EXPECT_NE(frames[0], frames[2]) << ffmpeg;
    EXPECT_NE(frames[1], frames[2]) << ffmpeg;
  }
}

TEST(EditRender, OddOutputDirectoryWithTitlesAndDucking) {
  BlackBox box;
  std::string dir = project(box.Home(), std::string(kScript) + "music \"media/bed.wav\"\nnormalize target=-16\n");
  // Colon, semicolon and brackets separate options, chains and labels in a filter graph. Working
  // files are placed beside the output, so their paths carry these characters too.
  std::string outDir = box.Home() + "/a:b;[c]";
  base::MkdirAll(outDir, 0755);
  std::string out = outDir + "/out.mp4";
  BlackBoxResult r = box.Run({"media", "edit", "render", dir + "/edit.vuro", "-o", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The script has both normalize and music, so the edit and the music bed must each report a
  // measuring pass.
  EXPECT_NE(r.err.find("[vux] measuring edit loudness..."), std::string::npos);
  EXPECT_NE(r.err.find("[vux] measuring music loudness..."), std::string::npos);
  Probed p = ffprobe(out);
  EXPECT_NEAR(p.duration, 2.5, 0.15);
  EXPECT_TRUE(p.audio);
  EXPECT_TRUE(leftovers(outDir).empty());
}

TEST(EditRender, FailuresLeaveNoOverlayBehind) {
  BlackBox box;
  std::string dir = project(box.Home(), kScript);

  std::string failing = fakeRenderer(box.Home(), "fail");
  // This failure picks the renderer with --ffmpeg, the next one with the FFMPEG variable, so both
  // ways of choosing the binary are used.
  BlackBoxResult r = box.Run({"media", "edit", "render", dir + "/edit.vuro", "-o", dir + "/x.mp4", "--ffmpeg", failing});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(errorText(r), "ffmpeg failed: exit status 1");
  EXPECT_TRUE(leftovers(dir).empty());

  std::string empty = fakeRenderer(box.Home(), "empty");
  std::string out = dir + "/empty.mp4";
  r = box.Run({"media", "edit", "render", dir + "/edit.vuro", "-o", out}, {.env = {{"FFMPEG", empty}}});
  EXPECT_EQ(r.exit_code, 1);
  // Exit status 0 isn't enough: the wrapper left a file of zero bytes, and the render must still
  // report failure.
  EXPECT_EQ(errorText(r), "render produced no output at \"" + out + "\"");
  EXPECT_TRUE(leftovers(dir).empty());

  // A missing font or script is reported by its path, and the wording is compared in full, so
  // changing either message means changing this test.
  r = box.Run({"media", "edit", "render", dir + "/edit.vuro", "-o", dir + "/y.mp4", "--font", dir + "/none.ttf"});
  EXPECT_EQ(errorText(r), "--font: stat " + dir + "/none.ttf: no such file or directory");

  r = box.Run({"media", "edit", "render", dir + "/missing.vuro", "-o", dir + "/y.mp4"});
  EXPECT_EQ(errorText(r), "open " + dir + "/missing.vuro: no such file or directory");
}

TEST(EditRender, SafeOutputPaths) {
  BlackBox box;
  std::string dir = project(box.Home(), "source \"media/clip.mp4\"\ncut 0 1\n");

  // A name that begins with "-" is a file, never an ffmpeg option.
  BlackBoxOptions here;
  here.dir = dir;
  // The value is joined to the flag with "=", so the leading dash can't be taken for the start of
  // another flag.
  BlackBoxResult r = box.Run({"media", "edit", "render", "edit.vuro", "--output=-dash.mp4"}, here);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_GT(base::Stat(dir + "/-dash.mp4").size, 0);

  // The output may not be one of the inputs.
  std::string src = dir + "/media/clip.mp4";
  // The size is noted before the attempt, so that truncating or rewriting the source would show
  // afterwards.
  int64_t size = base::Stat(src).size;
  // This path names the source clip but is spelled differently from the script's "media/clip.mp4",
  // so comparing the two strings wouldn't catch it.
  r = box.Run({"media", "edit", "render", "edit.vuro", "-o", "media/../media/clip.mp4"}, here);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(errorText(r).find("refusing to render over an input"), std::string::npos) << r.err;
  EXPECT_EQ(base::Stat(src).size, size);
  // The same size alone could hide changed contents, so the clip must also still probe as playable
  // media.
  EXPECT_GT(ffprobe(src).duration, 0);
}

}  // namespace
}  // namespace vux
