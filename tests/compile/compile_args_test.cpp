// The driver's vector: checks, inputs, stage order, encoder options,
// chapters, the measuring run and the graph script file.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/files.h"
#include "compile/plans.h"

namespace vux::vuro {
namespace {

using namespace vux::vuro::testing;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Returns the message of the Error that CompileArgs throws, or an empty string when it succeeds,
// so an empty expectation means the plan and options must be accepted. An exception of another
// type is not caught here and fails the test.
std::string errorOf(const Plan& plan, const CompileOpts& opts) {
  try {
    CompileArgs(plan, opts);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// One input can break several rules, and the table pins which one is reported. The first case has
// texts but neither an output path nor a font, and the missing path wins.
TEST(CompileArgsTest, ChecksComeInOrder) {
  Plan plain = canvas();
  addCut(plain, addSource(plain, "/m/a.mp4"), 0, 4);
  Plan empty = canvas();
  // This plan has a transition but no segments, so nothing but the final check for segments can
  // reject it.
  empty.Transition = Transition{.Type = "xfade", .Dur = 0.5};
  Plan texts = plain;
  texts.Texts.push_back({"Hi", 0, 1, "top", 48, "white"});
  Plan music = plain;
  // The bed is added to the music plan itself, because SourceIdx counts within that plan's own
  // sources.
  music.Music = MusicBed{.SourceIdx = addSource(music, "/m/bed.wav", RoleMusic)};

  CompileOpts out{.OutPath = "/o.mp4"};
  CompileOpts apostrophe = out;
  apostrophe.FontPath = "/f/it's.ttf";
  CompileOpts duck = out;
  duck.Duck = DuckParams{};
  // Built from duck and used with the music plan, so the two music checks pass and only the clash
  // between Duck and Loudness is left to report.
  CompileOpts both = duck;
  both.Loudness = LoudnessStage{};

  struct Case {
    // Points at the local plans above, which outlive the table.
    const Plan* plan;
    CompileOpts opts;
    std::string want;
  } cases[] = {
      {&texts, {}, "internal: CompileOpts.OutPath is required"},
      {&texts, out, "text overlays need a font file — pass --font <path to a .ttf/.ttc>"},
      {&plain, apostrophe,
       "font path \"/f/it's.ttf\" contains a straight apostrophe, which drawtext cannot consume — copy the font "
       "elsewhere or pass a different --font"},
      {&music, out, "internal: plan has music but no DuckParams were supplied"},
      {&plain, duck, "internal: DuckParams supplied for a plan without music"},
      {&music, both,
       "internal: Duck and Loudness are mutually exclusive (music staging includes the loudness stage)"},
      {&plain, out, ""},
      {&empty, out, "plan has no segments"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(*c.plan, c.opts), c.want);
}

// The cut from 5 to 15 s is read with an input seek, so the graph trims from 0 to 10 instead of 5
// to 15. The input is opened for 10.5 s, half a second more than the cut, and the trim sets the
// exact end.
TEST(CompileArgsTest, OneCutWholeVector) {
  Plan p = canvas();
  addCut(p, addSource(p, "/media/talk.mp4"), 5, 15);
  auto argv = CompileArgs(p, {.OutPath = "/out/x.mp4"});
  std::string graph =
      "[0:v]trim=start=0:end=10,setpts=PTS-STARTPTS,scale=1080:1920:force_original_aspect_ratio=decrease,"
      "pad=1080:1920:(ow-iw)/2:(oh-ih)/2,setsar=1,fps=30,format=yuv420p[v0];"
      "[0:a]atrim=start=0:end=10,asetpts=PTS-STARTPTS,"
      "aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo[a0];"
      "[v0]null[vj];[a0]anull[aj]";
  // Order matters to ffmpeg: -ss and -t apply to the -i that follows them, and the encoder options
  // apply to the output path, which has to come last.
  std::vector<std::string> want = {"-y", "-hide_banner", "-loglevel", "warning", "-stats", "-ss", "5", "-t", "10.5",
                                   "-i", "/media/talk.mp4", "-filter_complex", graph, "-map", "[vj]", "-map",
                                   "[aj]", "-c:v", "libx264", "-x264-params", "rc-lookahead=10", "-pix_fmt",
                                   "yuv420p", "-movflags", "+faststart", "-c:a", "aac", "-b:a", "192k", "-ac",
                                   "2", "/out/x.mp4"};
  EXPECT_THAT(argv, ElementsAreArray(want));
}

// Up to 32 segments, each one opens its own input and seeks in it. From 33 on, a source is opened
// once and its segments are cut out of it by the graph, so both the input numbers and the trim
// times change.
TEST(CompileArgsTest, SeekedInputsUpTo32SegmentsThenSharedSources) {
  for (int n : {32, 33}) {
    Plan p = canvas();
    int64_t a = addSource(p, "/m/a.mp4");
    int64_t b = addSource(p, "/m/b.mp4");
    int64_t still = addSource(p, "/m/s.png", RoleStill);
    for (int i = 0; i < n; i++) {
      // Segment 3 is the still at both sizes. The others alternate, with even segments taking b
      // and odd ones a, so the first segment does not use the first source.
      if (i == 3) addCut(p, still, 0, 1);
      else addCut(p, i % 2 ? a : b, i * 2.0, i * 2.0 + 1);
    }
    auto ip = buildInputPlan(p);
    auto argv = CompileArgs(p, {.OutPath = "o.mp4"});
    // Only elements that are exactly "-i" count, so this is the number of opened inputs.
    auto inputs = std::count(argv.begin(), argv.end(), "-i");
    std::string graph = graphOf(argv);
    if (n == 32) {
      EXPECT_TRUE(ip.perSegment);
      EXPECT_EQ(inputs, 32);
      // Segment 1 covers 2 to 3 s of a.mp4, but its input is already seeked to 2, so its trim
      // starts at 0.
      EXPECT_THAT(graph, HasSubstr("[1:v]trim=start=0:end=1,"));
      EXPECT_THAT(graph, HasSubstr("[1:a]atrim=start=0:end=1,"));
    } else {
      // a and b once each (in source order), the still on its own.
      EXPECT_FALSE(ip.perSegment);
      EXPECT_EQ(inputs, 3);
      EXPECT_EQ(ip.segInput[0], 1);  // b.mp4 is input 1
      EXPECT_EQ(ip.segInput[1], 0);
      EXPECT_EQ(ip.segInput[3], 2);
      // The same segment 1 now reads the shared input 0, which is not seeked, so the trim keeps
      // the source times 2 and 3.
      EXPECT_THAT(graph, HasSubstr("[0:v]trim=start=2:end=3,"));
      EXPECT_THAT(graph, HasSubstr("[0:a]atrim=start=2:end=3,"));
      // The label of a looped still carries its input number, here 2, and not its segment number
      // 3.
      EXPECT_THAT(graph, HasSubstr("[still2]trim=start=0:end=1,"));
      EXPECT_THAT(graph, Not(HasSubstr("-ss")));
    }
  }
}

// A still is decoded as one frame and repeated inside the graph. It gets half a second of spare
// frames beyond its cut: (2 + 0.5) x 30 = 75.
TEST(CompileArgsTest, StillOfTwoSecondsLoopsItsFrame) {
  Plan p = canvas();
  addCut(p, addSource(p, "/m/photo.jpg", RoleStill), 0, 2);
  auto ip = buildInputPlan(p);
  EXPECT_THAT(ip.args, ElementsAreArray({"-framerate", "30", "-i", "/m/photo.jpg"}));
  EXPECT_EQ(ip.stillFrames.at(0), 75);
  std::string buf;
  writeStillSources(buf, p, ip);
  // The loop count is the number of repeats after the first frame, so 74 gives 75 frames in all.
  // They are then stamped by frame number to run evenly at 30 fps.
  EXPECT_EQ(buf, "[0:v]loop=loop=74:size=1:start=0,setpts=N/(30*TB)[still0];");
  EXPECT_EQ(ip.vin(0), "[still0]");
  // An input with no entry in stillFrames is named by its plain video pad.
  EXPECT_EQ(ip.vin(1), "[1:v]");
}

// Segment inputs come first, then the overlay and music sources, then the inserts in list order.
// Later graph text refers to inputs by number, so a change of this order has to change those
// numbers with it.
TEST(CompileArgsTest, InputKindsInPhaseOrder) {
  Plan p = canvas();
  int64_t v = addSource(p, "/m/a.mp4");
  int64_t logo = addSource(p, "/m/logo.png", RoleOverlay);
  int64_t bed = addSource(p, "/m/bed.wav", RoleMusic);
  int64_t pic = addSource(p, "/m/pic.png", RoleInsert, 0);
  int64_t clip = addSource(p, "/m/clip.mp4", RoleInsert, 20);
  addCut(p, v, 1, 3);
  // The bed starts 12.5 s into its file and is repeated without end by "-stream_loop -1", which is
  // an input option and so stands before its -i.
  p.Music = MusicBed{.SourceIdx = bed, .Start = 12.5};
  p.Overlays.push_back({.SourceIdx = logo, .Pos = "top-right", .Scale = 0.15, .Opacity = 1});
  p.Inserts.push_back({.SourceIdx = pic, .Start = 0.5, .Dur = 1, .Mode = "pip", .Scale = 0.3});
  // From is the place in the clip to read from, and Start the place in the output. The input
  // therefore seeks to 4 and reads 0.75 + 0.5 = 1.25 s; Start does not show up in the input
  // options.
  p.Inserts.push_back({.SourceIdx = clip, .Start = 1, .Dur = 0.75, .From = 4, .Mode = "cutaway"});
  auto ip = buildInputPlan(p);
  EXPECT_THAT(ip.args, ElementsAreArray({"-ss", "1", "-t", "2.5", "-i", "/m/a.mp4",  //
                                         "-i", "/m/logo.png",                              //
                                         "-stream_loop", "-1", "-ss", "12.5", "-i", "/m/bed.wav",
                                         "-loop", "1", "-t", "1.5", "-i", "/m/pic.png",          //
                                         "-ss", "4", "-t", "1.25", "-i", "/m/clip.mp4"}));
  // Sources in source order: the logo precedes the bed in the plan.
  EXPECT_EQ(ip.sourceInput.at(bed), 2);
  // sourceInput maps a source index to an input number. The single segment holds input 0, so the
  // logo is 1 and the bed 2.
  EXPECT_EQ(ip.sourceInput.at(logo), 1);
}

TEST(CompileArgsTest, ImagesWhoseNamesSpellASequenceAreReadAsNamed) {
  // ffmpeg's image demuxer reads "%03d" in a name or its folder as frame
  // numbers: every image input whose path holds a "%" goes to that demuxer
  // explicitly with the pattern off. Videos and sound, and images without a
  // "%", keep their options.
  const std::vector<std::string> none = {"-f", "image2", "-pattern_type", "none"};
  // Builds the expected options of one image input whose path holds a "%": the demuxer choice
  // first, then the input's own options, then the path.
  auto with = [&](std::vector<std::string> opts, const std::string& path) {
    std::vector<std::string> v = none;
    v.insert(v.end(), opts.begin(), opts.end());
    v.insert(v.end(), {"-i", path});
    return v;
  };
  Plan p = canvas();
  // The folder name holds "%03d", so every file in it has a "%" in its path, even those with a
  // plain file name. The quote, bracket and colon must reach the arguments unescaped, as these are
  // argv elements and not graph text.
  const std::string dir = "/m/wd 'x;[y]%03d:z";
  // A video in the same folder: its path has the "%" too, yet it must not be sent to the image
  // demuxer.
  int64_t v = addSource(p, dir + "/a.mp4");
  int64_t still = addSource(p, dir + "/p%03d.png", RoleStill);
  int64_t logo = addSource(p, dir + "/logo.png", RoleOverlay);
  int64_t pic = addSource(p, dir + "/pic.JPG", RoleInsert, 0);
  int64_t bg = addSource(p, dir + "/bg.webp", RoleStill);
  addCut(p, v, 1, 3);
  Segment& s = addCut(p, still, 0, 1);
  // A prop is named by path alone and has no entry among the sources, so this covers image inputs
  // that are opened from a segment's own fields.
  s.Props.push_back({.ID = "p", .Path = "/m/prop%d.png"});
  s.Presentation = Presentation{.Layout = "instant", .BackgroundPath = dir + "/bg.webp"};
  s.BackgroundSourceIdx = bg;
  addCut(p, addSource(p, "/m/plain.png", RoleStill), 0, 1);
  p.Overlays.push_back({.SourceIdx = logo, .Pos = "top-right", .Scale = 0.15, .Opacity = 1});
  p.Inserts.push_back({.SourceIdx = pic, .Start = 0.5, .Dur = 1, .Mode = "pip", .Scale = 0.3});
  auto ip = buildInputPlan(p);
  // The expected order is the three segment inputs, then the prop and the background of the second
  // segment, then the logo and the insert. Prop and background each run for the segment's 1 s plus
  // 0.5 s.
  std::vector<std::string> want = {"-ss", "1", "-t", "2.5", "-i", dir + "/a.mp4"};
  for (auto part : {with({"-framerate", "30"}, dir + "/p%03d.png"),
                    std::vector<std::string>{"-framerate", "30", "-i", "/m/plain.png"},
                    with({"-loop", "1", "-framerate", "30", "-t", "1.5"}, "/m/prop%d.png"),
                    with({"-loop", "1", "-framerate", "30", "-t", "1.5"}, dir + "/bg.webp"),
                    with({}, dir + "/logo.png"), with({"-loop", "1", "-t", "1.5"}, dir + "/pic.JPG")})
    want.insert(want.end(), part.begin(), part.end());
  EXPECT_THAT(ip.args, ElementsAreArray(want));
}

TEST(CompileArgsTest, ChaptersInputAndMap) {
  Plan p = canvas();
  int64_t a = addSource(p, "/m/a.mp4");
  int64_t b = addSource(p, "/m/b.mp4");
  addCut(p, a, 0, 2);
  addCut(p, b, 0, 2);
  p.Music = MusicBed{.SourceIdx = addSource(p, "/m/bed.wav", RoleMusic)};
  // The second title holds the characters that have a meaning in an ffmetadata file: equals sign,
  // semicolon, hash and one backslash.
  p.Chapters = {{"Intro", 0}, {"a=b; #1\\", 1.5}};
  CompileOpts o{.OutPath = "/o.mp4", .Duck = DuckParams{}, .ChaptersPath = "/c/chapters-1.txt",
                .MetadataComment = "made by us"};
  auto argv = CompileArgs(p, o);
  // The chapters file has to be the last input before the graph, so that adding it does not shift
  // the numbers the graph uses.
  auto fc = std::find(argv.begin(), argv.end(), "-filter_complex");
  ASSERT_NE(fc, argv.end());
  EXPECT_THAT(std::vector<std::string>(fc - 4, fc),
              ElementsAreArray({"-f", "ffmetadata", "-i", "/c/chapters-1.txt"}));
  // Inputs 0 and 1 are the videos and 2 is the bed, which makes the chapters file input 3.
  EXPECT_THAT(std::vector<std::string>(argv.end() - 5, argv.end()),
              ElementsAreArray({"-metadata", "comment=made by us", "-map_chapters", "3", "/o.mp4"}));

  // Times are in milliseconds. A chapter ends where the next one starts, and the last one ends
  // with the plan: 2 + 2 s gives 4000. The special characters in the title come out with a
  // backslash in front.
  EXPECT_EQ(FFMetadataChapters(p),
            ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1500\ntitle=Intro\n"
            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1500\nEND=4000\ntitle=a\\=b\\; \\#1\\\\\n");

  // An empty path, or a plan without chapters, adds nothing.
  o.ChaptersPath = "";
  EXPECT_THAT(CompileArgs(p, o), Not(::testing::Contains("-map_chapters")));
  p.Chapters.clear();
  o.ChaptersPath = "/c/chapters-1.txt";
  EXPECT_THAT(CompileArgs(p, o), Not(::testing::Contains("ffmetadata")));
  EXPECT_EQ(FFMetadataChapters(p), "");
}

TEST(CompileArgsTest, AudioStagesAndLabels) {
  Plan p = canvas();
  addCut(p, addSource(p, "/m/a.mp4"), 0, 10);
  // Nothing after the joins: audio from [aj].
  auto argv = CompileArgs(p, {.OutPath = "o.mp4"});
  // The label is followed by "-map" and then by the audio label, hence the step of two.
  EXPECT_EQ(*(std::find(argv.begin(), argv.end(), "[vj]") + 2), "[aj]");

  // The two numbers are the gain in dB and the limiter's ceiling, printed into the volume and
  // alimiter steps. This stage ends in [afinal], the label the sound then leaves the graph with.
  CompileOpts o{.OutPath = "o.mp4", .Loudness = LoudnessStage{-3.5, 0.891251}};
  EXPECT_THAT(graphOf(CompileArgs(p, o)),
              ::testing::EndsWith("[aj]volume=-3.5dB,alimiter=limit=0.891251:attack=5:release=50:level=false[afinal]"));

  p.FadeOut = 1.5;
  // Both fades start at 10 - 1.5 = 8.5 s. The sound is faded before the volume and limiter steps,
  // so the loudness stage reads [afade] in place of [aj].
  std::string g = graphOf(CompileArgs(p, o));
  EXPECT_THAT(g, HasSubstr("[vj]fade=t=out:st=8.5:d=1.5[vfade];"));
  EXPECT_THAT(g, HasSubstr("[aj]afade=t=out:st=8.5:d=1.5[afade];[afade]volume="));
}

TEST(CompileArgsTest, MeasureAudioJoinsSoundOnly) {
  Plan p = canvas();
  int64_t a = addSource(p, "/m/a.mp4");
  addCut(p, a, 0, 2);
  // This source has no sound track and the segment is muted as well. It still has to fill its 3 s
  // in the joined sound, or the measured length would not match the film.
  addCut(p, addSource(p, "/m/silent.mp4", RoleMain, 60, false), 0, 3).Muted = true;
  auto argv = MeasureAudioArgs(p);
  // There is no warning log level here as in CompileArgs, since loudnorm prints its JSON report at
  // info level.
  EXPECT_THAT(std::vector<std::string>(argv.begin(), argv.begin() + 2), ElementsAreArray({"-hide_banner", "-nostats"}));
  EXPECT_THAT(std::vector<std::string>(argv.end() - 5, argv.end()),
              ElementsAreArray({"-map", "[aout]", "-f", "null", "-"}));
  // Only sound is joined (v=0), and silence from anullsrc stands in for the second segment. The
  // result goes through loudnorm to the null output, so nothing is encoded to a file.
  EXPECT_EQ(graphOf(argv),
            "[0:a]atrim=start=0:end=2,asetpts=PTS-STARTPTS,aformat=sample_fmts=fltp:sample_rates=48000:channel_"
            "layouts=stereo[a0];"
            "anullsrc=r=48000:cl=stereo,atrim=duration=3,asetpts=PTS-STARTPTS,aformat=sample_fmts=fltp:sample_"
            "rates=48000:channel_layouts=stereo[a1];"
            "[a0][a1]concat=n=2:v=0:a=1[aj];[aj]loudnorm=print_format=json[aout]");
}

TEST(CompileArgsTest, NumberFormats) {
  struct {
    int d;
    double x;
    const char* want;
  } cases[] = {{3, 1.25, "1.25"}, {3, 2, "2"}, {6, 0.5, "0.5"}, {3, -0.0001, "-0"},
               {2, 100, "100"},   {6, 0.0316228, "0.031623"}, {3, 10.5, "10.5"}};
  // The first number is the most decimals kept; trailing zeros and a bare point are dropped. The
  // zeros of 100 stay because they stand before the point, and -0.0001 rounds to zero but keeps
  // its sign.
  for (const auto& c : cases) EXPECT_EQ(formatMix(c.d, c.x), c.want) << c.x;
  struct {
    double x;
    int64_t want;
  } evens[] = {{0.54, 2}, {1.5, 2}, {162, 162}, {163, 162}, {540.5, 540}, {-3, 2}};
  // The result is the largest even number not above the value, but at least 2, so 163 gives 162,
  // and 0.54 and -3 both give 2. Sizes must be even because yuv420p halves the chroma planes.
  for (const auto& c : evens) EXPECT_EQ(evenInt(c.x), c.want) << c.x;
}

TEST(CompileArgsTest, PhotoScenesGoToTheSceneWriters) {
  Plan p = canvas();
  auto& seg = addCut(p, addSource(p, "/m/s.png", RoleStill), 0, 2);
  seg.Composition = SceneComposition{.ID = "s1", .Layout = "gallery", .Frames = 60, .FPS = 30};
  seg.Composition->Photos.push_back({.Path = "/m/s.png"});
  EXPECT_THAT(graphOf(CompileArgs(p, {.OutPath = "o.mp4"})), ::testing::HasSubstr("[scene0b0]"));
  // The sound alone needs no scene writer.
  EXPECT_NO_THROW(MeasureAudioArgs(p));
  // A plan without segments is refused by the measuring run too.
  EXPECT_THROW(MeasureAudioArgs(canvas()), Error);
}

// ---- graph script file ----

TEST(ExternalizeFilterGraphTest, MovesOnlyGraphsOverTheLimit) {
  base::TempDir dir("", "compile-*");
  // Checks both sides of the limit: a graph of exactly the limit stays in the arguments, and one
  // byte more moves it to a file.
  for (size_t size : {MaxInlineGraphBytes, MaxInlineGraphBytes + 1}) {
    std::vector<std::string> argv = {"-i", "x", "-filter_complex", std::string(size, 'n'), "-map", "[vj]", "o"};
    auto ext = ExternalizeFilterGraph(argv, dir.path());
    if (size == MaxInlineGraphBytes) {
      EXPECT_TRUE(ext.Args == argv);
      // Cleanup must be callable even when no file was written, so callers need not ask which case
      // they are in.
      ext.Cleanup();
      continue;
    }
    ASSERT_EQ(ext.Args[2], "-filter_complex_script");
    // Copied now, because Args[3] is overwritten below and the path is needed again after the
    // cleanup.
    const std::string path = ext.Args[3];
    EXPECT_THAT(path, ::testing::MatchesRegex(".*/vuro-graph-.*\\.txt"));
    // The file holds the graph byte for byte, with no newline added.
    EXPECT_TRUE(base::ReadFile(path) == argv[3]);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits. Only the owner may read or write the script.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // With the option and its value put back, the vector must equal the input, which shows that
    // just these two elements were replaced and no others moved.
    ext.Args[2] = argv[2];
    ext.Args[3] = argv[3];
    EXPECT_TRUE(ext.Args == argv);
    ext.Cleanup();
    EXPECT_FALSE(base::Exists(path));
  }
}

TEST(ExternalizeFilterGraphTest, FailedWriteLeavesNothing) {
  std::vector<std::string> argv = {"-filter_complex", std::string(MaxInlineGraphBytes + 1, 'n')};
  try {
    ExternalizeFilterGraph(argv, "/nonexistent-dir-for-compile-test");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("writing the filter graph: "));
  }
  // A write that fails half way (the file size limit): the partial file goes.
  base::TempDir dir("", "compile-*");
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write over the limit fail with an
  // error instead, so this has to come before the limit is lowered.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered; the hard limit stays, so the old value can be restored
  // afterwards.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The message is kept and checked only after the limit and the handler are restored, so a
  // failing check cannot leave them changed for later tests. If nothing is thrown it stays empty
  // and the check fails.
  std::string err;
  try {
    ExternalizeFilterGraph(argv, dir.path());
  } catch (const Error& e) {
    err = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_THAT(err, ::testing::StartsWith("writing the filter graph: "));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // "-filter_complex" as the last element is no graph.
  std::vector<std::string> tail = {"-filter_complex"};
  // With no value after the option there is nothing to move, and the arguments come back
  // unchanged.
  EXPECT_EQ(ExternalizeFilterGraph(tail).Args, tail);
}

}  // namespace
}  // namespace vux::vuro
