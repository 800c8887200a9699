// vux media collage, run as a user runs it, with the real ffmpeg, the fake
// platform (album sources) and the fake Gemini (generated music).
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "support/fake_gemini.h"
#include "support/fake_platform.h"
#include "support/media.h"
#include "support/tempdir.h"
#include "toolscli/common.h"

namespace vux::toolstest {
namespace {

using testsupport::FakeGemini;
using testsupport::FakeMedia;
using testsupport::FakePlatform;
using testsupport::GeminiReply;
using ::testing::HasSubstr;
using ::testing::Not;
namespace m = testsupport::media;

// Fragment of the notice that FfmpegWithoutPerspectiveHoldsStill spells out in full. Here it is
// searched for only to show that it is absent, so a reworded notice has to be changed in both
// places, or the absence check passes without testing anything.
const char* const kNoPerspective = "lacks the `perspective` filter";

// Stills of different shapes, made once: a landscape PNG, a portrait JPEG
// and a square PNG.
struct Stills {
  // The only Stills object is never deleted, so this member's destructor does not run and the
  // files stay in place for as long as tests use their paths.
  testsupport::ProcessTempDir dir{"vux-collage-stills-*"};
  std::string wide, tall, square;
  // The three shapes are 16:9, 9:16 and 1:1. On a wide canvas the first fits exactly, while the
  // other two need cropping or, with --fit, padding.
  Stills() {
    wide = m::Image(dir.path(), "wide.png", 320, 180);
    tall = m::Image(dir.path(), "tall.jpg", 90, 160);
    square = m::Image(dir.path(), "square.png", 100, 100);
  }
};
const Stills& stills() {
  // Built on the first call and deliberately not freed: a function-local static is initialised
  // once, and with no destructor at exit there is no order of destruction to worry about.
  static const Stills* s = new Stills();
  return *s;
}

// The frames a montage of n stills must have.
int64_t montageFrames(int n, double S, double T) { return std::llround((n * S - (n - 1) * T) * 30); }

// Reduces the reported inputs to their paths in the reported order, so a test can check selection
// and sorting in one comparison without spelling out isVideo.
json::Value paths(const json::Value& inputs) {
  json::Value out = json::Value::array();
  for (const auto& in : inputs) out.push_back(in["path"]);
  return out;
}

// Checks one ordinary run from end to end: the JSON on stdout, the progress on stderr, the streams
// in the rendered file, and that no temporary file is left.
TEST(Collage, StillsFromPathsWithAMusicFile) {
  Box box;
  const std::string out = box.Home() + "/montage.mp4";
  BlackBoxResult r = box.Run({"media", "collage", stills().wide, stills().tall, stills().square, "--output", out,
                              "--width", "160", "--height", "90", "--seconds-per-photo", "1", "--transition",
                              "0.4", "--music-file", media().music()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Keys in lexical order, every one present; uploadedToAlbum only after an upload.
  json::Value v = json::Parse(r.out);
  // Comparing the whole key list, rather than looking up members, makes an extra key fail as well
  // as a missing one. A new output field therefore has to be added here.
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"aspect", "ffmpeg", "fit", "height", "inputs", "kenBurns", "music",
                                            "musicFile", "output", "secondsPerPhoto", "smartCrop", "transition",
                                            "width"}));
  // The paths are pasted into the JSON text unescaped, so they must not contain quotes or
  // backslashes. The order is that of the command line, not sorted as it is for a folder.
  EXPECT_EQ(v["inputs"], json::Parse(R"([{"path":")" + stills().wide + R"(","isVideo":false},{"path":")" +
                                     stills().tall + R"(","isVideo":false},{"path":")" + stills().square +
                                     R"(","isVideo":false}])"));
  EXPECT_EQ(v["aspect"], "16:9") << "the preset as given, also when --width/--height override it";
  EXPECT_EQ(v["width"], 160);
  EXPECT_EQ(v["height"], 90);
  EXPECT_EQ(v["secondsPerPhoto"], 1);
  // Exact comparison of a fraction works here because both sides are the double nearest to the
  // same decimal text; no arithmetic has touched the value.
  EXPECT_EQ(v["transition"], 0.4);
  EXPECT_EQ(v["kenBurns"], true);
  EXPECT_EQ(v["fit"], false);
  EXPECT_EQ(v["smartCrop"], false);
  EXPECT_EQ(v["music"], "");
  EXPECT_EQ(v["musicFile"], media().music());
  EXPECT_EQ(v["output"], out);
  EXPECT_THAT(r.err, HasSubstr("[vux] rendering collage (3 items, 160x90)...\n"));
  // kenBurns in the JSON only repeats the request, so the missing notice is what shows that this
  // run did not fall back to static holds.
  EXPECT_THAT(r.err, Not(HasSubstr(kNoPerspective)));

  Probe p = probe(out);
  // Three one-second stills with two fades of 0.4 s last 3 - 0.8 = 2.2 s, which is 66 frames at 30
  // fps.
  EXPECT_EQ(p.frames, montageFrames(3, 1, 0.4));
  EXPECT_EQ(p.width, 160);
  EXPECT_EQ(p.height, 90);
  EXPECT_EQ(p.videoCodec, "h264");
  EXPECT_EQ(p.audioCodec, "aac");
  EXPECT_EQ(p.channels, 2);
  // The 4 s track is cut at the montage's 2.2 s.
  EXPECT_NEAR(p.audioDuration, 2.2, 0.1);
  EXPECT_TRUE(box.TempFiles().empty());
}

TEST(Collage, HoldsAndFadesAcrossTheirRange) {
  // Silent montages at 64x36: every still holds its seconds, every fade
  // overlaps two of them, hard cuts add up, and fit or static holds change
  // nothing in the count.
  struct Case {
    // Flags added after the common ones. The numbers below restate them for the expected frame
    // count, so the two must be changed together.
    std::vector<std::string> extra;
    int n;
    // Seconds per still and seconds per fade, as montageFrames takes them. With a single still the
    // fade is multiplied by n - 1 = 0, so the last case can leave --transition out and give 0
    // here.
    double S, T;
  };
  // The expected counts are 45, 33, 31, 60 and 15 frames. The third case is the delicate one: 3 x
  // 0.35 s x 30 is 31.5 on paper, but in IEEE doubles the product falls just below it, so llround
  // gives 31. The renderer has to land on the same side.
  const std::vector<Case> cases = {
      {{"--seconds-per-photo", "0.5", "--transition", "0"}, 3, 0.5, 0},
      {{"--seconds-per-photo", "0.7", "--transition", "0.3"}, 2, 0.7, 0.3},
      {{"--seconds-per-photo", "0.35", "--transition", "0", "--no-kenburns"}, 3, 0.35, 0},
      {{"--seconds-per-photo", "1", "--transition", "0.5", "--fit"}, 3, 1, 0.5},
      {{"--seconds-per-photo", "0.5", "--no-kenburns", "--fit"}, 1, 0.5, 0},
  };
  Box box;
  for (const Case& c : cases) {
    const std::string out = box.Home() + "/m.mp4";
    std::vector<std::string> args = {"media", "collage"};
    const std::vector<std::string> all = {stills().wide, stills().tall, stills().square};
    // Takes the first n stills, so n must not exceed the three in the list.
    args.insert(args.end(), all.begin(), all.begin() + c.n);
    // Every case writes to the same m.mp4, so from the second pass on the file exists and the run
    // would be refused without --yes.
    args.insert(args.end(), {"--output", out, "--yes", "--width", "64", "--height", "36"});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    BlackBoxResult r = box.Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Probe p = probe(out);
    EXPECT_EQ(p.frames, montageFrames(c.n, c.S, c.T)) << c.n << " x " << c.S << " - " << c.T;
    EXPECT_EQ(p.width, 64);
    EXPECT_EQ(p.audioCodec, "") << "no music, no sound";
  }
}

// Covers the canvas size when one or both sides are given. The size is checked twice, in the
// reported JSON and in the encoded file, so the report cannot drift from what was rendered.
TEST(Collage, AspectPresetsAndSides) {
  // The presets' canvases reach the encoder; one side alone follows the
  // preset and is made even.
  struct Case {
    std::vector<std::string> flags;
    int64_t w, h;
  };
  // Odd sides go up, not down: 65 x 37 becomes 66 x 38. In the 9:16 case height 101 becomes 102,
  // and the matching width, about 57 whether taken from 101 or 102, goes up to 58.
  const std::vector<Case> cases = {
      {{"--aspect", "1:1", "--width", "50"}, 50, 50},
      {{"--aspect", "9:16", "--height", "101"}, 58, 102},
      {{"--width", "65", "--height", "37"}, 66, 38},
  };
  Box box;
  for (const Case& c : cases) {
    const std::string out = box.Home() + "/a.mp4";
    std::vector<std::string> args = {"media", "collage", stills().tall, "--output", out, "--yes",
                                     "--seconds-per-photo", "0.2"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    BlackBoxResult r = box.Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json::Value v = json::Parse(r.out);
    EXPECT_EQ(v["width"], c.w);
    EXPECT_EQ(v["height"], c.h);
    Probe p = probe(out);
    EXPECT_EQ(p.width, c.w);
    EXPECT_EQ(p.height, c.h);
    // One still of 0.2 s is 6 frames. No transition is passed, and none can shorten the result,
    // since a single item has no neighbour to overlap.
    EXPECT_EQ(p.frames, 6);
  }
}

// A video among the inputs turns the fades off for the whole montage, including between stills. No
// --transition is given, so this also covers what happens to the default fade.
TEST(Collage, VideosJoinInlineWithHardCuts) {
  Box box;
  const std::string out = box.Home() + "/mixed.mp4";
  BlackBoxResult r = box.Run({"media", "collage", stills().wide, media().clipMute(), stills().square, "--output", out,
                              "--width", "64", "--height", "36", "--seconds-per-photo", "0.5"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value v = json::Parse(r.out);
  // The type is reported per input, at the position it had on the command line.
  EXPECT_EQ(v["inputs"][1]["isVideo"], true);
  EXPECT_EQ(v["inputs"][0]["isVideo"], false);
  // The 1 s clip at 30 fps between two half-second stills, no fade.
  EXPECT_EQ(probe(out).frames, 15 + 30 + 15);
}

// Covers how a folder becomes a list of inputs: which entries count, in what order, and what is
// said about the ones left out.
TEST(Collage, FolderIsReadOneLevelSortedSkippingWhatCannotBeUsed) {
  Box box;
  const std::string dir = box.Home() + "/photos";
  base::MkdirAll(dir + "/sub", 0755);
  // b.png is created before a.JPG, so the expected order cannot come from creation order. The
  // upper-case extensions check that a file's type is recognised whatever its case.
  base::CopyFile(stills().wide, dir + "/b.png");
  base::CopyFile(stills().tall, dir + "/a.JPG");
  // A perfectly usable image one level down: if the folder were read recursively, it would turn up
  // as a third input.
  base::CopyFile(stills().square, dir + "/sub/c.png");
  base::WriteFile(dir + "/notes.txt", "not a photo", 0644);
  base::WriteFile(dir + "/phone.HEIC", "heif bytes", 0644);
  const std::string out = box.Home() + "/folder.mp4";
  BlackBoxResult r = box.Run({"media", "collage", "--folder", dir, "--output", out, "--width", "64", "--height", "36",
                              "--seconds-per-photo", "0.5", "--transition", "0.2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // notes.txt is passed over, while the HEIC file gets a line of its own on stderr, since a user
  // may well expect that photo to appear.
  EXPECT_EQ(paths(json::Parse(r.out)["inputs"]),
            json::Parse(R"([")" + dir + R"(/a.JPG",")" + dir + R"(/b.png"])"))
      << "byte order, no recursion, no text or HEIF file";
  EXPECT_THAT(r.err, HasSubstr("[vux] skipping \"" + dir +
                               "/phone.HEIC\" — HEIF/HEIC is not supported; convert it first with `vux media "
                               "convert`\n"));
  // Two half-second stills with one 0.2 s fade last 0.8 s, or 24 frames; a third input slipping in
  // would lengthen this.
  EXPECT_EQ(probe(out).frames, montageFrames(2, 0.5, 0.2));

  // Nothing usable: the skip line first, then the refusal.
  base::Remove(dir + "/a.JPG");
  base::Remove(dir + "/b.png");
  // Only the text file, the HEIC file and the subfolder remain, so the folder exists and is
  // readable but yields no input.
  r = box.Run({"media", "collage", "--folder", dir, "--output", box.Home() + "/none.mp4"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(errorOf(r), "no usable photos or videos found in the source");
  // Compares positions in stderr. If the skip line were missing, find would return npos, the
  // largest value, and the check would fail, so this covers its presence as well as the order.
  EXPECT_LT(r.err.find("skipping"), r.err.find("no usable")) << r.err;

  // A folder that cannot be opened is told apart from one without usable files: the error names
  // the flag and the path.
  r = box.Run({"media", "collage", "--folder", box.Home() + "/missing", "--output", box.Home() + "/none.mp4"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(errorOf(r), HasSubstr("--folder: open " + box.Home() + "/missing: no such file or directory"));
}

// Pins the limit from both sides: 100 inputs render and 101 do not. The same still is used
// throughout, which also shows that repeated paths are counted and rendered each time, not merged.
TEST(Collage, HundredSourcesRenderAndOneMoreIsRefusedBeforeMusic) {
  Box box;
  std::vector<std::string> args = {"media", "collage"};
  for (int i = 0; i < 100; i++) args.push_back(stills().square);
  const std::string out = box.Home() + "/hundred.mp4";
  // Copied before any flag is added, so args still holds nothing but the command and its sources
  // and can take the 101st one below.
  std::vector<std::string> hundred = args;
  hundred.insert(hundred.end(), {"--output", out, "--width", "32", "--height", "18", "--seconds-per-photo", "0.1",
                                 "--transition", "0", "--no-kenburns"});
  BlackBoxResult r = box.Run(hundred);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Each still lasts 0.1 s, or 3 frames, and hard cuts overlap nothing: 100 x 3 = 300. A single
  // dropped or merged input would show.
  EXPECT_EQ(probe(out).frames, 300);

  // 101, with a music prompt and no Gemini access at all: the count is
  // refused before any music is asked for.
  args.push_back(stills().square);
  args.insert(args.end(), {"--output", box.Home() + "/more.mp4", "--music", "calm piano"});
  r = box.Run(args);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(errorOf(r), "a collage can contain at most 100 media files (got 101)");
  EXPECT_THAT(r.err, Not(HasSubstr("generating music")));
}

// Walks through the argument checks in one table. The errors are compared whole, not by substring,
// so a refusal for a different reason cannot pass as the expected one.
TEST(Collage, RefusalsComeBeforeAnyWork) {
  // Each is refused with its own words; the ffmpeg given is a missing file,
  // so a refusal that came after the lookup would say so instead.
  Box box;
  const std::string missingFFmpeg = box.Home() + "/no-ffmpeg";
  const std::string existing = box.Home() + "/existing.mp4";
  // The content matters: it is read back after all the refusals to show that none of them
  // truncated or replaced the file.
  base::WriteFile(existing, "keep me", 0644);
  const std::string a = stills().wide;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The relative names such as o.mp4 and m.mp3 do not exist and need not, because each of these
  // runs has to stop before it opens its files. An empty --output counts the same as one left out.
  const std::vector<Case> cases = {
      {{a, "--output", ""}, "--output is required"},
      {{"--output", "o.mp4"}, "provide source media: positional paths, --folder <dir>, or --album <id|name>"},
      {{a, "--folder", ".", "--output", "o.mp4"},
       "--folder, --album, and positional paths are mutually exclusive — pass exactly one source"},
      {{"--folder", ".", "--album", "x", "--output", "o.mp4"},
       "--folder, --album, and positional paths are mutually exclusive — pass exactly one source"},
      {{a, "--music", "p", "--music-file", "m.mp3", "--output", "o.mp4"},
       "--music and --music-file are mutually exclusive; pass one or the other"},
      {{a, "--upload-album", "x", "--new-upload-album", "y", "--output", "o.mp4"},
       "--upload-album and --new-upload-album are mutually exclusive; pass one or the other"},
      {{a, "--seconds-per-photo", "0", "--output", "o.mp4"}, "--seconds-per-photo must be positive"},
      {{a, "--seconds-per-photo", "-2", "--output", "o.mp4"}, "--seconds-per-photo must be positive"},
      {{a, "--transition", "-1", "--output", "o.mp4"}, "--transition must be >= 0"},
      {{a, "--output", existing}, "--output \"" + existing + "\" already exists — pass --yes to overwrite"},
  };
  for (const Case& c : cases) {
    // The broken ffmpeg comes first in every command, so each case also shows that its refusal
    // comes before ffmpeg is looked up.
    std::vector<std::string> args = {"media", "collage", "--ffmpeg", missingFFmpeg};
    args.insert(args.end(), c.args.begin(), c.args.end());
    BlackBoxResult r = box.Run(args);
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_EQ(errorOf(r), c.error);
  }
  // NaN is no number of seconds: the flag parser refuses it.
  BlackBoxResult nan = box.Run({"media", "collage", "--ffmpeg", missingFFmpeg, a, "--seconds-per-photo", "NaN",
                                "--output", "o.mp4"});
  EXPECT_EQ(nan.exit_code, 1);
  EXPECT_EQ(errorOf(nan), "invalid argument \"NaN\" for \"--seconds-per-photo\" flag: must be a finite number");
  EXPECT_EQ(base::ReadFile(existing), "keep me");

  // Past the checks, the missing ffmpeg is what stops the run.
  BlackBoxResult r = box.Run({"media", "collage", a, "--output", existing, "--yes", "--ffmpeg", missingFFmpeg});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(errorOf(r), HasSubstr("no-ffmpeg"));
  // A bad aspect is the canvas resolver's own error.
  r = box.Run({"media", "collage", a, "--output", "o.mp4", "--aspect", "4:3"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(errorOf(r), HasSubstr("4:3"));
}

// Files named by the user are checked before any encoding starts, and the error says which
// argument was at fault: a source, or the track given with --music-file.
TEST(Collage, MissingSourceOrTrackStopsBeforeRendering) {
  Box box;
  const std::string out = box.Home() + "/o.mp4";
  BlackBoxResult r = box.Run({"media", "collage", stills().wide, box.Home() + "/gone.png", "--output", out});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(errorOf(r), "source \"" + box.Home() + "/gone.png\": stat " + box.Home() +
                            "/gone.png: no such file or directory");
  r = box.Run({"media", "collage", stills().wide, "--output", out, "--music-file", box.Home() + "/gone.mp3"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(errorOf(r), "--music-file: stat " + box.Home() + "/gone.mp3: no such file or directory");
  // r holds the second run here, so this looks at the missing track only. The check on the file
  // covers both runs, as they share the same output path.
  EXPECT_THAT(r.err, Not(HasSubstr("rendering collage")));
  EXPECT_FALSE(base::Exists(out));
}

TEST(Collage, OutputIsNeverAnInputOrAnOption) {
  Box box;
  const std::string photo = box.Home() + "/photo.png";
  base::CopyFile(stills().wide, photo);
  const std::string track = box.Home() + "/track.wav";
  base::CopyFile(media().music(), track);
  // --yes does not let the montage be written over one of its own files,
  // named directly or through another link to the same file.
  const std::string link = box.Home() + "/link.mp4", trackLink = box.Home() + "/track.mp4";
  // A hard link is another name for the same file and a symbolic link leads to it, so comparing
  // path strings would miss both. The links end in .mp4 because any other media extension is
  // refused earlier, for its format, as the next loop shows.
  ASSERT_EQ(::link(photo.c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink(track.c_str(), trackLink.c_str()), 0);
  for (const std::string& target : {link, trackLink}) {
    BlackBoxResult r = box.Run({"media", "collage", photo, "--music-file", track, "--output", target, "--yes"});
    EXPECT_EQ(r.exit_code, 1) << target;
    EXPECT_THAT(errorOf(r), HasSubstr("refusing to render over an input")) << target;
  }
  // Under their own names they are not even video names.
  for (const std::string& target : {photo, track}) {
    BlackBoxResult r = box.Run({"media", "collage", photo, "--music-file", track, "--output", target, "--yes"});
    EXPECT_EQ(r.exit_code, 1) << target;
    EXPECT_THAT(errorOf(r), HasSubstr("format, but this writes a video")) << target;
  }
  // The refusals are not enough by themselves: comparing the bytes with the originals shows that
  // neither input was opened for writing along the way.
  EXPECT_EQ(base::ReadFile(photo), base::ReadFile(stills().wide));
  EXPECT_EQ(base::ReadFile(track), base::ReadFile(media().music()));

  // Relative names that look like options or protocols are files.
  base::CopyFile(stills().square, box.Home() + "/-i.png");
  BlackBoxOptions o;
  // Runs the tool inside the home folder, so the names can be given relative and begin with a
  // dash. An absolute path would hide the problem this part is about.
  o.dir = box.Home();
  // The double dash ends the tool's own flags, so -i.png is taken as a source. The output name
  // -y.mp4 needs no such help as the value of --output, but ffmpeg would read it as its overwrite
  // option if it were passed on bare.
  BlackBoxResult r = box.Run({"media", "collage", "--output", "-y.mp4", "--width", "32", "--height", "18",
                              "--seconds-per-photo", "0.2", "--", "-i.png"},
                             o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(probe(box.Home() + "/-y.mp4").frames, 6);
}

// A one-colour still, made under a plain name and then given its own.
void solidStill(const std::string& dir, const std::string& name, const std::string& colour) {
  // ffmpeg picks the image format from the extension, so the plain name keeps the one of the final
  // name. Going through a copy matters because ffmpeg would read a name such as "file:x.png" as a
  // protocol when writing too.
  const std::string made = dir + "/made-" + colour + (name.ends_with(".png") ? ".png" : ".jpg");
  base::Output({m::FFmpeg(), "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=" + colour + ":s=64x36", "-frames:v",
                "1", made});
  base::CopyFile(made, dir + "/" + name);
}

// Names ffmpeg would read as a protocol or an option are the files they
// name. Each red photo has a blue namesake that the protocol would read
// instead ("concat:a.jpg" reads "a.jpg", "file:x.png" reads "x.png",
// "pipe:0.jpg" reads standard input), and the track "concat:track.wav" a
// silent one. An output named without a container is an MP4.
TEST(Collage, NamesLikeProtocolsAndAnOutputWithoutAContainer) {
  Box box;
  const std::string dir = box.Home();
  // The stills are 64x36, the same shape as the 32x18 canvas used below, so each frame is one flat
  // colour with no padding to disturb the reading.
  for (const std::string name : {"concat:a.jpg", "file:x.png", "pipe:0.jpg", "-map.png"}) solidStill(dir, name, "red");
  for (const std::string name : {"a.jpg", "x.png"}) solidStill(dir, name, "blue");
  base::CopyFile(media().music(), dir + "/concat:track.wav");
  m::Silence(dir, 2, "track.wav");
  BlackBoxOptions o;
  o.dir = dir;
  // The sources stand after the double dash because -map.png would otherwise be read as a flag.
  // Hard cuts and static holds keep each still to its own frames, so no frame mixes two photos.
  BlackBoxResult r = box.Run({"media", "collage", "--output", "montage", "--music-file", "concat:track.wav", "--width",
                              "32", "--height", "18", "--seconds-per-photo", "0.2", "--transition", "0",
                              "--no-kenburns", "--", "concat:a.jpg", "file:x.png", "pipe:0.jpg", "-map.png"},
                             o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::Parse(r.out)["output"], "montage");
  const std::string out = dir + "/montage";
  // An MP4 file starts with a box whose first four bytes are its size and whose next four are its
  // type, "ftyp". This checks the container itself, since the name has no extension to go by.
  EXPECT_EQ(base::ReadFile(out).substr(4, 4), "ftyp");
  Probe p = probe(out);
  EXPECT_EQ(p.frames, 4 * 6);
  EXPECT_EQ(p.audioCodec, "aac");
  // Every frame is red: no blue namesake was shown.
  const std::string rgb = base::Output({m::FFmpeg(), "-v", "error", "-i", out, "-vf", "scale=1:1", "-f", "rawvideo",
                                        "-pix_fmt", "rgb24", "-"});
  ASSERT_EQ(rgb.size(), 3u * 4 * 6);
  for (size_t i = 0; i < rgb.size(); i += 3) {
    // char may be signed, in which case a red of 250 would read as -6; the cast restores the range
    // 0 to 255. The limits are loose because the conversion to video colours and the lossy
    // encoding shift pure red a little.
    const auto R = static_cast<unsigned char>(rgb[i]), B = static_cast<unsigned char>(rgb[i + 2]);
    EXPECT_TRUE(R > 160 && B < 90) << "frame " << i / 3 << ": R " << int(R) << " B " << int(B);
  }
  // The track is the tone, not its silent namesake.
  EXPECT_GT(rmsLevel(out, 0.1, 0.7, 440), -30);
}

TEST(Collage, FfmpegWithoutPerspectiveHoldsStill) {
  Box box;
  const std::string ffmpeg = wrappedFFmpeg(box.Home(), "bare", "perspective");
  const std::string out = box.Home() + "/still.mp4";
  // kenBurns is not turned off on the command line, so the zoom is asked for and the static hold
  // can only come from what this ffmpeg lacks.
  BlackBoxResult r = box.Run({"media", "collage", stills().wide, stills().tall, "--output", out, "--ffmpeg", ffmpeg,
                              "--width", "64", "--height", "36", "--seconds-per-photo", "0.5"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::Parse(r.out)["kenBurns"], true) << "the request is reported";
  const std::string line =
      "[vux] this ffmpeg lacks the `perspective` filter — rendering a static hold (no Ken Burns zoom). Install a "
      "GPL ffmpeg build (e.g. `brew install ffmpeg`) to enable it.\n";
  // An assertion that stops the test, because the next check compares find with rfind: if the line
  // were missing, both would be npos and would count as equal.
  ASSERT_THAT(r.err, HasSubstr(line));
  EXPECT_EQ(r.err.find(line), r.err.rfind(line)) << "printed once";
  // The fallback must not change the length. No --transition is given, and the default fade here
  // is as long as the still itself: 2 x 0.5 - 0.5 = 0.5 s, or 15 frames.
  EXPECT_EQ(probe(out).frames, montageFrames(2, 0.5, 0.5));

  // A failing ffmpeg is reported as such.
  r = box.Run({"media", "collage", stills().wide, "--output", out, "--yes", "--ffmpeg",
               wrappedFFmpeg(box.Home(), "fail")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(errorOf(r), HasSubstr("ffmpeg failed: "));
}

TEST(Collage, SmartCropWithFitIsIgnored) {
  Box box;
  // With --fit nothing is cropped: the flag is ignored and no Gemini call is
  // made (no access is configured at all).
  const std::string out = box.Home() + "/fit.mp4";
  // The box has no Gemini access, so the successful exit is itself the proof that no detection was
  // attempted.
  BlackBoxResult r = box.Run({"media", "collage", stills().wide, "--output", out, "--fit", "--smart-crop",
                              "--width", "32", "--height", "18", "--seconds-per-photo", "0.2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("[vux] --smart-crop has no effect with --fit (nothing is cropped) — ignoring it\n"));
  // Unlike kenBurns, which repeats the request even when it could not be met, smartCrop reports
  // false once the flag has been ignored.
  EXPECT_EQ(json::Parse(r.out)["smartCrop"], false);
  EXPECT_EQ(json::Parse(r.out)["fit"], true);

  // Without --fit it needs Gemini: no access (neither key nor login) stops
  // the run before rendering, classified as the sign-in problem it is.
  r = box.Run({"media", "collage", stills().wide, "--output", box.Home() + "/no.mp4", "--smart-crop"});
  // Sign-in problems exit with 2, while the other refusals checked here exit with 1, so a script
  // can tell them apart.
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(errorOf(r), "no token configured");
  EXPECT_THAT(r.err, Not(HasSubstr("rendering collage")));
  EXPECT_FALSE(base::Exists(box.Home() + "/no.mp4"));
}

// A box whose Gemini key points at the fake Gemini.
struct GeminiEnv {
  // Declared before the box, so the fake server is running when its URL is handed over below and
  // outlives the box on destruction.
  FakeGemini gemini;
  Box box;
  // The variables have to be set before the first run, since each run starts the tool with the
  // environment the box holds at that moment.
  GeminiEnv() {
    box.box.SetEnv("VUX_DISABLE_KEYRING", "1");
    box.box.SetEnv("GEMINI_API_KEY", "AIza-collage-key");
    box.box.SetEnv("GOOGLE_GEMINI_BASE_URL", gemini.URL());
  }
};

// The decoded frames of a render, hashed.
std::string frameHash(const std::string& path) {
  // The hash covers the decoded pictures, with sound left out by -an, so differences in container
  // metadata do not count. Equal hashes mean that every frame matches exactly.
  return base::Output({m::FFmpeg(), "-v", "error", "-i", path, "-an", "-f", "md5", "-"});
}

// The effect of detection is judged by comparing renders: subjects at opposite edges and no
// detection must give three different pictures, and a cached answer must repeat the first one
// exactly.
TEST(Collage, SmartCropCentresTheFillOnTheDetectedSubject) {
  GeminiEnv env;
  FakeGemini& gemini = env.gemini;
  Box& box = env.box;
  const char* model = "gemini-3-flash-preview";
  // Only x varies between replies, so a difference between two renders can come only from the
  // horizontal position. At 0.9 the box, 0.1 wide, ends exactly at the right edge of the picture.
  auto subjectAt = [](double x) {
    return GeminiReply::JSON(json::Value{{"found", true}, {"x", x}, {"y", 0.4}, {"w", 0.1}, {"h", 0.2}});
  };
  // The wide still into a portrait canvas: the fill crop keeps a narrow
  // window, placed on the subject. The video in the list is not sent.
  auto run = [&](const std::string& name, const std::vector<std::string>& extra) {
    const std::string out = box.Home() + "/" + name + ".mp4";
    std::vector<std::string> args = {"media",    "collage", stills().wide, media().clipMute(), "--output", out,
                                     "--width",  "36",      "--height",    "64",               "--no-kenburns",
                                     "--seconds-per-photo", "0.2", "--transition", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    BlackBoxResult r = box.Run(args);
    // ASSERT_EQ cannot be used here: on failure it returns without a value, which does not compile
    // in a lambda that returns a pair.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return std::make_pair(r, out);
  };
  gemini.Queue(model, subjectAt(0.0));
  auto [left, leftOut] = run("left", {"--smart-crop", "--smart-crop-cache", box.Home() + "/left.json"});
  EXPECT_EQ(json::Parse(left.out)["smartCrop"], true);
  EXPECT_THAT(left.err, HasSubstr("[vux] smart-crop: detecting subjects in 1 photo(s)...\n"));
  // One request for two inputs: the photo was sent and the video was not. The count adds up over
  // the whole test, which the later check relies on.
  EXPECT_EQ(gemini.GenerateBodies(model).size(), 1u);
  json::Value cache = json::Parse(base::ReadFile(box.Home() + "/left.json"));
  ASSERT_EQ(cache["entries"].size(), 1u);
  EXPECT_EQ(cache["entries"].begin().value()["box"]["found"], true);

  // This run has a cache file of its own. With left.json the stored answer for the same photo
  // would be used and the new reply would never be asked for.
  gemini.Queue(model, subjectAt(0.9));
  auto [right, rightOut] = run("right", {"--smart-crop", "--smart-crop-cache", box.Home() + "/right.json"});
  auto [plain, plainOut] = run("plain", {});
  EXPECT_EQ(json::Parse(plain.out)["smartCrop"], false);
  const std::string l = frameHash(leftOut), rt = frameHash(rightOut), c = frameHash(plainOut);
  EXPECT_NE(l, rt) << "the crop follows the subject";
  EXPECT_NE(l, c);
  EXPECT_NE(rt, c);

  // The cache answers the next run: no new call, the same frames.
  auto [again, againOut] = run("again", {"--smart-crop", "--smart-crop-cache", box.Home() + "/left.json"});
  // Still two calls in total, one for the left run and one for the right: the plain run made none,
  // and this one was answered from left.json.
  EXPECT_EQ(gemini.GenerateBodies(model).size(), 2u);
  EXPECT_EQ(frameHash(againOut), l);
}

TEST(Collage, UploadsTheMontageIntoAnAlbum) {
  FakePlatform platform;
  Box box;
  platform.UseWith(box.box);
  platform.AddAlbum(json::Parse(R"({"id":"alb-7","name":"Summer Trip"})"));
  const std::string out = box.Home() + "/up.mp4";
  // --yes is part of the common arguments because the second run writes over the montage that the
  // first one left behind.
  const std::vector<std::string> base = {"media", "collage", stills().wide, "--output", out, "--yes", "--width",
                                         "32", "--height", "18", "--seconds-per-photo", "0.2"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return box.Run(args);
  };
  // By name: the label is the reference as typed, not the album's id.
  BlackBoxResult r = with({"--upload-album", "summer trip"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::Parse(r.out)["uploadedToAlbum"], "summer trip");
  EXPECT_THAT(r.err, HasSubstr("[vux] uploading collage to album \"summer trip\"..."));
  auto uploads = platform.Storage().Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The reference was typed in lower case but the album is called "Summer Trip", so this shows
  // that names are matched without regard to case and resolved to the id.
  EXPECT_EQ(uploads[0].albumId, "alb-7");
  EXPECT_TRUE(uploads[0].completed);
  EXPECT_EQ(uploads[0].request["fileName"], "up.mp4");
  // Comparing digests shows that the stored object is the montage on disk, byte for byte, and not
  // a partial upload.
  EXPECT_EQ(platform.Storage().Object(uploads[0].filePath)->sha256, testsupport::SHA256Hex(base::ReadFile(out)));

  // A new album: the trimmed name.
  r = with({"--new-upload-album", "  Montages "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::Parse(r.out)["uploadedToAlbum"], "Montages");
  EXPECT_EQ(platform.Storage().Uploads().size(), 2u);

  // A blank new name is refused at upload time, after the render.
  base::Remove(out);
  // The old montage was removed first, so finding it again after the failure proves that this run
  // rendered it and that a failed upload does not cost the user the result.
  r = with({"--new-upload-album", "   "});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(errorOf(r), "upload: --new-upload-album requires a non-empty name");
  EXPECT_TRUE(base::Exists(out));
  EXPECT_EQ(platform.Storage().Uploads().size(), 2u);
}

// ---------------------------------------------------------------- album sources

const char* const kAlbumID = "0f8c2d1e-3b4a-4c5d-8e9f-0a1b2c3d4e5f";

// A platform with one named album and a box set up to use it. The album starts empty, and each
// test adds the media it needs before running the tool.
struct AlbumEnv {
  FakePlatform platform;
  Box box;
  AlbumEnv() {
    platform.UseWith(box.box);
    platform.AddAlbum(json::Parse(R"({"id":")" + std::string(kAlbumID) + R"(","name":"Summer Trip"})"));
  }
};

TEST(Collage, AlbumIsDownloadedSortedAndRemovedAfterwards) {
  AlbumEnv e;
  // Added in an order that is neither alphabetical nor the expected one, so the sorted inputs
  // below must come from the tool and not from the album listing.
  e.platform.AddMedia(FakeMedia{"m1", kAlbumID, "zeta.png", "image", base::ReadFile(stills().wide), "image/png"});
  e.platform.AddMedia(FakeMedia{"m2", kAlbumID, "alpha.jpg", "image", base::ReadFile(stills().tall)});
  FakeMedia broken{"m3", kAlbumID, "broken.png", "image", "x", "image/png"};
  // One item that cannot be fetched among good ones: it must be left out without failing the run.
  broken.downloadStatus = 404;
  e.platform.AddMedia(broken);
  e.platform.AddMedia(FakeMedia{"m4", kAlbumID, "clip.mp4", "video", base::ReadFile(media().clipMute()),
                                "video/mp4"});
  const std::string out = e.box.Home() + "/album.mp4";
  BlackBoxResult r = e.box.Run({"media", "collage", "--album", "summer trip", "--output", out, "--width", "64",
                                "--height", "36", "--seconds-per-photo", "0.5"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The count is that of the album, announced before anything is fetched, so it includes the item
  // that then fails.
  EXPECT_THAT(r.err, HasSubstr("[vux] downloading 4 album items...\n"));
  json::Value inputs = json::Parse(r.out)["inputs"];
  ASSERT_EQ(inputs.size(), 3u) << "the failed download is dropped: " << r.out;
  std::vector<std::string> names;
  for (const auto& in : inputs) {
    // The reported paths point into the temporary download folder, so they tell which files were
    // used but can no longer be opened once the run has ended.
    const std::string p = in["path"].get<std::string>();
    EXPECT_THAT(p, HasSubstr(e.box.tmp + "/vux-collage-src-"));
    EXPECT_FALSE(base::Exists(p)) << "the download folder is gone after the run";
    names.push_back(p.substr(p.rfind('/') + 1));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"alpha.jpg", "clip.mp4", "zeta.png"}));
  EXPECT_EQ(inputs[1]["isVideo"], true);
  // The clip among the downloads brings hard cuts, just as a local video does: 15 + 30 + 15 = 60
  // frames.
  EXPECT_EQ(probe(out).frames, 15 + 30 + 15);
  EXPECT_TRUE(e.box.TempFiles().empty());
}

TEST(Collage, AlbumWithoutUsableDownloads) {
  AlbumEnv e;
  FakeMedia broken{"m1", kAlbumID, "a.png", "image", "x", "image/png"};
  broken.downloadStatus = 500;
  e.platform.AddMedia(broken);
  // The album is given by its id here and by its name in the test above, so both forms of
  // reference are covered.
  BlackBoxResult r = e.box.Run({"media", "collage", "--album", kAlbumID, "--output", e.box.Home() + "/o.mp4"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(errorOf(r), "no usable photos or videos found in the source");
  EXPECT_TRUE(e.box.TempFiles().empty()) << "the download folder is removed on failure too";

  // An empty album, and an album that does not exist.
  e.platform.AddAlbum(json::Parse(R"({"id":"1f8c2d1e-3b4a-4c5d-8e9f-0a1b2c3d4e5f","name":"Empty"})"));
  // An album without media has an error of its own, distinct from one whose items all failed to
  // download.
  r = e.box.Run({"media", "collage", "--album", "Empty", "--output", e.box.Home() + "/o.mp4"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(errorOf(r), "album \"Empty\" has no media");
  r = e.box.Run({"media", "collage", "--album", "Nowhere", "--output", e.box.Home() + "/o.mp4"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_THAT(errorOf(r), HasSubstr("Nowhere"));
}

// ---------------------------------------------------------------- generated music

TEST(Collage, MusicFromAPromptIsGeneratedAndRemoved) {
  GeminiEnv env;
  FakeGemini& gemini = env.gemini;
  Box& box = env.box;
  // The tone lasts 3 s, longer than the montage of 2 x 0.8 - 0.3 = 1.3 s, so the sound checked
  // below must have been cut to the length of the picture.
  const std::string mp3 = m::Tone(box.Home(), 3, 330, "lyria.mp3");
  gemini.Queue("lyria-3-clip-preview", GeminiReply::Music(base::ReadFile(mp3)));
  const std::string out = box.Home() + "/scored.mp4";
  BlackBoxResult r = box.Run({"media", "collage", stills().wide, stills().square, "--output", out, "--music",
                              "warm acoustic guitar", "--width", "64", "--height", "36", "--seconds-per-photo", "0.8",
                              "--transition", "0.3"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("[vux] generating music with lyria-3-clip-preview...\n"));
  auto bodies = gemini.GenerateBodies("lyria-3-clip-preview");
  ASSERT_EQ(bodies.size(), 1u);
  // The prompt is searched for in the whole request body, so the test does not depend on which
  // field carries it.
  EXPECT_THAT(json::Marshal(bodies[0]), HasSubstr("warm acoustic guitar"));
  json::Value v = json::Parse(r.out);
  EXPECT_EQ(v["music"], "warm acoustic guitar");
  // Stays empty although a track was used: the generated file is temporary, and its path would
  // mean nothing after the run.
  EXPECT_EQ(v["musicFile"], "");
  Probe p = probe(out);
  EXPECT_EQ(p.frames, montageFrames(2, 0.8, 0.3));
  EXPECT_EQ(p.audioCodec, "aac");
  EXPECT_NEAR(p.audioDuration, 1.3, 0.1);
  EXPECT_TRUE(box.TempFiles().empty()) << "the generated track is removed";

  // A refused generation names its cause; nothing is rendered.
  gemini.Queue("lyria-3-clip-preview", GeminiReply::ServerError());
  // Three failures are queued in a row, so that up to three attempts at the request would each
  // meet an error and none could turn the run into a success.
  gemini.Queue("lyria-3-clip-preview", GeminiReply::ServerError());
  gemini.Queue("lyria-3-clip-preview", GeminiReply::ServerError());
  r = box.Run({"media", "collage", stills().wide, "--output", box.Home() + "/none.mp4", "--music", "x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(errorOf(r), HasSubstr("generate music: "));
  EXPECT_FALSE(base::Exists(box.Home() + "/none.mp4"));
  EXPECT_TRUE(box.TempFiles().empty());
}

}  // namespace
}  // namespace vux::toolstest
