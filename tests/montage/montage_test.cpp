// Photo montage arguments: classification, the vector's layout, joins,
// focus from subject boxes, music and overlay graphs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "montage/montage.h"
#include "base/osenv.h"
#include "kenburns/kenburns.h"

namespace vux::montage {

using kenburns::Chain;
using kenburns::Fit;
using kenburns::Focus;
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Returns the argument that follows the first "-filter_complex", or an empty string when there is
// none, so a missing graph shows up as a failed match in the test. Writing the bound as i + 1 <
// size keeps a[i + 1] in range and also holds for an empty vector.
std::string graphOf(const std::vector<std::string>& a) {
  for (size_t i = 0; i + 1 < a.size(); i++)
    if (a[i] == "-filter_complex") return a[i + 1];
  return "";
}

// Builds sources with IsVideo false whatever the extension, bypassing ClassifyCollageSource; tests
// append their videos by hand.
std::vector<CollageSource> stills(std::initializer_list<const char*> paths) {
  std::vector<CollageSource> out;
  for (const char* p : paths) out.push_back({p, false});
  return out;
}

// The type comes from the extension of the last path component, in any letter case: "dir.jpg/file"
// has none and is refused. HEIF names are not usable but carry their own flag, which tells them
// apart from "notes.txt".
TEST(CollageTest, Classify) {
  struct {
    std::string path;
    bool usable, video, heif;
  } cases[] = {
      {"/a/photo.JPG", true, false, false}, {"b.jpeg", true, false, false}, {"c.png", true, false, false},
      {"d.WebP", true, false, false},       {"/x/clip.MOV", true, true, false}, {"e.mp4", true, true, false},
      {"f.m4v", true, true, false},         {"image.heic", false, false, true}, {"g.HEIF", false, false, true},
      {"notes.txt", false, false, false},   {"noextension", false, false, false}, {"dir.jpg/file", false, false, false},
  };
  for (const auto& c : cases) {
    CollageClass k = ClassifyCollageSource(c.path);
    EXPECT_EQ(k.Usable, c.usable) << c.path;
    EXPECT_EQ(k.Source.IsVideo, c.video) << c.path;
    EXPECT_EQ(k.HEIF, c.heif) << c.path;
    // The path must come back unchanged, for refused names too.
    EXPECT_EQ(k.Source.Path, c.path);
  }
}

TEST(CollageTest, OneStillWithKenBurns) {
  auto a = BuildCollageArgs(stills({"/p/a.jpg"}), "", "/o/out.mp4", 1080, 1920, 4, 0.5, true, false, nullptr, "");
  // The cap is twice the longer output side: 2 x 1920 = 3840 here, 2 x 320 = 640 in the cross-fade
  // test. min() keeps smaller photos from being enlarged, -1 keeps the aspect ratio, and the
  // quotes stop the commas from splitting the filter.
  const std::string prescale = "scale='if(gt(iw,ih),min(3840,iw),-1)':'if(gt(iw,ih),-1,min(3840,ih))',";
  // 4 s at 30 fps is 120 frames. With a single still the 0.5 s fade has nothing to join, so a null
  // filter just renames [v0] to [vjoin]. tpad with stop=-1 repeats the last frame without end, so
  // the trim after it is what sets the length.
  std::vector<std::string> want = {
      "-y", "-hide_banner", "-loglevel", "error", "-stats", "-loop", "1", "-t", "4", "-i", "/p/a.jpg", "-filter_complex",
      "[0:v]" + prescale + Chain(1080, 1920, false, std::nullopt, 120, 30, "zoom") +
          ",trim=duration=4,setpts=PTS-STARTPTS,setsar=1,format=yuv420p[v0];[v0]null[vjoin];"
          "[vjoin]tpad=stop_mode=clone:stop=-1,trim=end_frame=120,setpts=N/(30*TB)[vout]",
      "-map", "[vout]", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", "/o/out.mp4"};
  // The whole vector is compared because order matters to ffmpeg: -loop and -t apply to the -i
  // that follows them.
  EXPECT_EQ(a, want);
  // A very short still still moves over one frame: no motion at all.
  auto b = BuildCollageArgs(stills({"/p/a.jpg"}), "", "o.mp4", 1080, 1920, 0.02, 0, true, false, nullptr, "");
  // 0.02 s is 0.6 of a frame, which rounds to 1.
  EXPECT_THAT(graphOf(b), HasSubstr(Chain(1080, 1920, false, std::nullopt, 1, 30, "zoom") + ",trim=duration=0.02,"));
  EXPECT_THAT(graphOf(b), Not(HasSubstr("perspective")));
  // Even a still shorter than half a frame shows for one frame.
  auto c = BuildCollageArgs(stills({"/p/a.jpg"}), "", "o.mp4", 320, 180, 0.01, 0, false, false, nullptr, "");
  // 0.01 s is 0.3 of a frame and would round to 0, so the count is raised to 1.
  EXPECT_THAT(graphOf(c), ::testing::EndsWith("trim=end_frame=1,setpts=N/(30*TB)[vout]"));
}

TEST(CollageTest, CrossFadesBetweenStillsOnly) {
  // Each fade starts at the length joined so far less the fade time: 3 - 0.5 = 2.5, then 5.5 - 0.5
  // = 5.
  auto a = BuildCollageArgs(stills({"/p/a.jpg", "/p/b.jpg", "/p/c.jpg"}), "", "o.mp4", 320, 180, 3, 0.5, false, true,
                            nullptr, "");
  const std::string g = graphOf(a);
  // Every still that fades into the next holds one frame more; the last
  // does not.
  EXPECT_THAT(g, HasSubstr("[1:v]scale='if(gt(iw,ih),min(640,iw),-1)':'if(gt(iw,ih),-1,min(640,ih))'," +
                           Fit(320, 180, true, std::nullopt) +
                           ",setsar=1,fps=30,format=yuv420p,tpad=stop_mode=clone:stop=1[v1];"));
  // The label directly after the format filter shows that the last still has no tpad.
  EXPECT_THAT(g, HasSubstr(",setsar=1,fps=30,format=yuv420p[v2];"));
  // 3 x 3 s less two fades of 0.5 s: 8 s, 240 frames.
  EXPECT_THAT(g, ::testing::EndsWith("[v0][v1]xfade=transition=fade:duration=0.5:offset=2.5[xf1];"
                                     "[xf1][v2]xfade=transition=fade:duration=0.5:offset=5[vjoin];"
                                     "[vjoin]tpad=stop_mode=clone:stop=-1,trim=end_frame=240,setpts=N/(30*TB)[vout]"));
  // A video among them: everything is concatenated, the video used whole,
  // each still held to its 90 frames.
  auto mixed = stills({"/p/a.jpg", "/p/b.jpg"});
  mixed.push_back({"/p/v.mov", true});
  // A fade of 1 s is asked for, yet the video in the list turns it off.
  auto b = BuildCollageArgs(mixed, "", "o.mp4", 320, 180, 3, 1, false, false, nullptr, "");
  EXPECT_THAT(graphOf(b), HasSubstr("format=yuv420p,tpad=stop_mode=clone:stop=-1,trim=end_frame=90[v1];"));
  EXPECT_THAT(graphOf(b), HasSubstr(",fps=30,format=yuv420p[v2];"));
  // concat writes [vout] directly, with no closing trim: the video's length is not among the
  // arguments, so no total frame count is given.
  EXPECT_THAT(graphOf(b), ::testing::EndsWith("[v0][v1][v2]concat=n=3:v=1:a=0[vout]"));
  // Index 17 is 5 global options plus 2 stills of 6 arguments each. The video follows with a bare
  // -i, without -loop or -t.
  EXPECT_THAT(std::vector<std::string>(b.begin() + 17, b.begin() + 19), ::testing::ElementsAre("-i", "/p/v.mov"));
  // No cross-fade time: concatenated too. A hold off the frame grid (1.55 s
  // is 46.5 frames) gives the stills 47, 46 and 47 frames: 140 in all.
  auto c = BuildCollageArgs(stills({"/p/a.jpg", "/p/b.jpg", "/p/c.jpg"}), "", "o.mp4", 320, 180, 1.55, 0, false,
                            false, nullptr, "");
  // The cuts fall at 46.5, 93 and 139.5 frames and round to 47, 93 and 140; each still gets the
  // difference between neighbouring cuts. Rounding each hold by itself would give 3 x 47 = 141.
  const std::string gc = graphOf(c);
  EXPECT_THAT(gc, HasSubstr("trim=end_frame=47[v0];"));
  EXPECT_THAT(gc, HasSubstr("trim=end_frame=46[v1];"));
  EXPECT_THAT(gc, HasSubstr("trim=end_frame=47[v2];"));
  EXPECT_THAT(gc, ::testing::EndsWith("[v0][v1][v2]concat=n=3:v=1:a=0[vjoin];"
                                      "[vjoin]tpad=stop_mode=clone:stop=-1,trim=end_frame=140,setpts=N/(30*TB)[vout]"));
}

TEST(CollageTest, SubjectBoxesFocusStillsOnly) {
  // The centre is the corner plus half the size: x 0.9 + 0.4 / 2 = 1.1, y 0.1 + 0.2 / 2 = 0.2. The
  // false in the second box makes it count as no box at all.
  SubjectBoxes boxes = {{"/p/a.jpg", {true, 0.9, 0.1, 0.4, 0.2}},
                        {"/p/b.jpg", {false, 0.1, 0.1, 0.2, 0.2}},
                        {"/p/v.mp4", {true, 0.1, 0.1, 0.2, 0.2}}};
  auto src = stills({"/p/a.jpg", "/p/b.jpg"});
  src.push_back({"/p/v.mp4", true});
  const std::string g = graphOf(BuildCollageArgs(src, "", "o.mp4", 320, 180, 2, 0, false, false, &boxes, ""));
  // Centre (1.1, 0.2) clamped to x 1.
  EXPECT_THAT(g, HasSubstr("[v0];"));
  const std::string hold = ",setsar=1,fps=30,format=yuv420p,tpad=stop_mode=clone:stop=-1,trim=end_frame=60";
  EXPECT_THAT(g, HasSubstr(Fit(320, 180, false, Focus{1, 0.2}) + hold + "[v0];"));
  EXPECT_THAT(g, HasSubstr(Fit(320, 180, false, std::nullopt) + hold + "[v1];"));
  // The video has a valid box under its path, but its chain is still built without a focus.
  EXPECT_THAT(g, HasSubstr(Fit(320, 180, false, std::nullopt) + ",setsar=1,fps=30,format=yuv420p[v2];"));
  // KenBurnsChain must turn the box into the same clamped focus. The key has to be in the map, as
  // operator[] would otherwise insert an empty box.
  EXPECT_EQ(KenBurnsChain(320, 180, false, &boxes["/p/a.jpg"], 60, 30),
            Chain(320, 180, false, Focus{1, 0.2}, 60, 30, "zoom"));
}

TEST(CollageTest, MusicAndOverlayGraph) {
  // The overlay graph reads [vout] and ends in a label of its own, so the output must map [vwm]
  // instead.
  auto a = BuildCollageArgs(stills({"/p/a.jpg", "/p/b.jpg"}), "/p/music.mp3", "/o/out.mp4", 320, 180, 2, 0.5, false,
                            false, nullptr, "[vout]drawbox=t=2[vwm]");
  // The music comes after both stills (5 + 2 x 6 = 17), which makes it input 2 and explains the
  // "2:a" below. It loops without end, so -shortest is needed to stop the output with the picture.
  const std::vector<std::string> head(a.begin() + 17, a.begin() + 21);
  EXPECT_THAT(head, ::testing::ElementsAre("-stream_loop", "-1", "-i", "/p/music.mp3"));
  EXPECT_THAT(graphOf(a), ::testing::EndsWith("[vout];[vout]drawbox=t=2[vwm]"));
  // Skips the 4 music arguments and the 2 for -filter_complex and its graph: 17 + 6 = 23.
  const std::vector<std::string> rest(a.begin() + 23, a.end());
  EXPECT_THAT(rest, ::testing::ElementsAre("-map", "[vwm]", "-map", "2:a", "-c:a", "aac", "-b:a", "128k", "-ac", "2",
                                           "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart",
                                           "-shortest", "/o/out.mp4"));
}

TEST(CollageTest, LocalFilesAreNeverReadAsProtocols) {
  // ffmpeg takes a prefix such as "concat:" as a protocol. Every name that does not start with "/"
  // is therefore put behind the working directory, while an absolute path stays as it is.
  auto src = stills({"concat:/etc/passwd|/p/a.jpg", "rel/b.jpg", "/abs/c.jpg"});
  src.push_back({"http://host/v.mp4", true});
  auto a = BuildCollageArgs(src, "pipe:0", "o.mp4", 320, 180, 2, 0, false, false, nullptr, "");
  std::vector<std::string> inputs;
  // Collects the inputs in argument order, so the music path comes last.
  for (size_t i = 0; i + 1 < a.size(); i++)
    if (a[i] == "-i") inputs.push_back(a[i + 1]);
  const std::string cwd = base::Getwd();
  EXPECT_THAT(inputs, ::testing::ElementsAre(cwd + "/concat:/etc/passwd|/p/a.jpg", cwd + "/rel/b.jpg", "/abs/c.jpg",
                                             cwd + "/http://host/v.mp4", cwd + "/pipe:0"));
  // Subject boxes are still keyed by the path as given.
  SubjectBoxes boxes = {{"rel/b.jpg", {true, 0, 0, 0.2, 0.2}}};
  // The box centre is (0 + 0.2 / 2, 0 + 0.2 / 2) = (0.1, 0.1), and "rel/b.jpg" is the second
  // source, hence [v1].
  EXPECT_THAT(graphOf(BuildCollageArgs(src, "", "o.mp4", 320, 180, 2, 0, false, false, &boxes, "")),
              HasSubstr(Fit(320, 180, false, Focus{0.1, 0.1}) +
                        ",setsar=1,fps=30,format=yuv420p,tpad=stop_mode=clone:stop=-1,trim=end_frame=60[v1];"));
}

TEST(CollageTest, StillsWhoseNamesSpellASequenceAreReadAsNamed) {
  // A "%" in a still's path (its own name or a folder's) would make ffmpeg
  // read frame-numbered namesakes: those stills get the image demuxer with
  // the pattern off; a video, and a still without a "%", do not.
  auto src = stills({"/w%03d/p%03d.jpg", "/p/plain.png"});
  src.push_back({"/w%03d/v.mp4", true});
  auto a = BuildCollageArgs(src, "", "/o/out.mp4", 320, 180, 2, 0, false, false, nullptr, "");
  // The first still takes 10 arguments, four of them for the demuxer and its pattern setting, and
  // the second the usual 6: 16 after the 5 global options.
  const std::vector<std::string> inputs(a.begin() + 5, a.begin() + 5 + 8 + 6 + 2);
  EXPECT_THAT(inputs, ::testing::ElementsAre("-f", "image2", "-pattern_type", "none", "-loop", "1", "-t", "2", "-i",
                                             "/w%03d/p%03d.jpg", "-loop", "1", "-t", "2", "-i", "/p/plain.png"));
  // The video's -i comes straight after those 16, so no demuxer option precedes it despite the "%"
  // in its folder.
  EXPECT_EQ(a[5 + 16], "-i");
  EXPECT_EQ(a[5 + 17], "/w%03d/v.mp4");
}

}  // namespace
}  // namespace vux::montage
