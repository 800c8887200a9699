// The argument vectors and filter graphs of concat, mix and visualize, as
// text: the examples of their layouts, every number format and escape, and
// the concat list file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audiomix/audiomix.h"
#include "base/ffmpeg_args.h"
#include "base/filepath.h"
#include "base/osenv.h"
#include "base/files.h"
#include "base/text.h"
#include "mediatools/mediatools.h"
#include "support/errors.h"

namespace vux::mediatools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::ErrorOf;

using Args = std::vector<std::string>;

// ------------------------------------------------------------------ concat

TEST(ConcatArgs, TheFourLayouts) {
  // The start that the four layouts share. The concat demuxer refuses absolute paths in its list
  // unless -safe is 0, and these options must stand before the -i they apply to.
  const Args head = {"-y", "-hide_banner", "-loglevel", "warning", "-stats", "-f", "concat", "-safe", "0", "-i",
                     "/t/list.txt"};
  auto with = [&](Args mid) {
    Args a = head;
    a.insert(a.end(), mid.begin(), mid.end());
    a.insert(a.end(), {"-movflags", "+faststart", "/o/out.mp4"});
    return a;
  };
  EXPECT_EQ(buildConcatArgs("/t/list.txt", "", "/o/out.mp4", false), with({"-c", "copy"}));
  EXPECT_EQ(buildConcatArgs("/t/list.txt", "", "/o/out.mp4", true),
            with({"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k"}));
  // With a separate track, input 0 gives the picture and input 1 the sound, so the clips' own
  // audio is dropped. The track is encoded to AAC even where the picture is copied.
  EXPECT_EQ(buildConcatArgs("/t/list.txt", "/a/pod.wav", "/o/out.mp4", false),
            with({"-i", "/a/pod.wav", "-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy", "-c:a", "aac", "-b:a", "128k",
                  "-ac", "2", "-shortest"}));
  EXPECT_EQ(buildConcatArgs("/t/list.txt", "/a/pod.wav", "/o/out.mp4", true),
            with({"-i", "/a/pod.wav", "-map", "0:v:0", "-map", "1:a:0", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                  "-c:a", "aac", "-b:a", "128k", "-ac", "2", "-shortest"}));
  // A re-encode with a track of known length is cut there; a copy is not.
  EXPECT_EQ(buildConcatArgs("/t/list.txt", "/a/pod.wav", "/o/out.mp4", true, 12.3456),
            with({"-i", "/a/pod.wav", "-map", "0:v:0", "-map", "1:a:0", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                  "-c:a", "aac", "-b:a", "128k", "-ac", "2", "-shortest", "-t", "12.346"}));
  // The length is ignored for a copy, so both calls must give the same vector, without -t.
  EXPECT_EQ(buildConcatArgs("/t/list.txt", "/a/pod.wav", "/o/out.mp4", false, 12.3456),
            buildConcatArgs("/t/list.txt", "/a/pod.wav", "/o/out.mp4", false));
}

TEST(ConcatList, AbsolutePathsQuotesEscapedLineBreaksRefused) {
  base::TempDir dir;
  const std::string cwd = base::filepath::Abs(".");
  // A relative clip is made absolute from the working directory, because ffmpeg would resolve it
  // against the list file's directory. Inside single quotes a quote cannot be escaped, so it
  // closes the quotes, adds \' and reopens them: it's becomes 'it'\''s'.
  const std::string list = writeConcatListFile({"/clips/a.mp4", "rel/b.mp4", "/clips/it's.mp4", "/c/x'y'z.mp4"});
  EXPECT_EQ(base::filepath::Dir(list), base::TempDirPath());
  EXPECT_THAT(base::filepath::Base(list), ::testing::MatchesRegex("vux-concat-.*\\.txt"));
  EXPECT_EQ(base::ReadFile(list), "file '/clips/a.mp4'\n"
                                  "file '" + cwd + "/rel/b.mp4'\n"
                                  "file '/clips/it'\\''s.mp4'\n"
                                  "file '/c/x'\\''y'\\''z.mp4'\n");
  base::Remove(list);
  // The list holds one directive per line, so a line break in a path would end its entry and start
  // another. One such path refuses the whole list, even after a good clip.
  for (const char* bad : {"/clips/a\nfile '/etc/passwd'.mp4", "/clips/b\r.mp4"}) {
    EXPECT_EQ(ErrorOf([&] { writeConcatListFile({"/clips/ok.mp4", bad}); }),
              "input clip " + base::Quote(bad) + ": a path holding a line break cannot go into the concat list");
  }
}

// ------------------------------------------------------------------ mix

const char* const kA = "aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo";

// The podcast preset with both measured levels at -20, so the expected graphs differ by band count
// and voice length alone.
mixOpts podcastOpts(bool multiband, double voiceDur) {
  mixOpts o;
  o.VoicePath = "/in/voice.wav";
  o.MusicPath = "/in/music.mp3";
  o.OutPath = "/out/mix.m4a";
  o.Duck = audiomix::DuckParamsFor(multiband, audiomix::Resolve("podcast", {}), -20, -20);
  o.VoiceDurationSec = voiceDur;
  o.OutputArgs = mixOutputArgs(".m4a");
  return o;
}

TEST(MixGraph, SingleBandWithPocketAndFade) {
  const std::string A = kA;
  // The voice is split in two: [vx] is heard, [sc1] drives the compressor that ducks the music.
  // The music input loops without end, so atrim has to cut it at the voice's 30.5 s, and the 2 s
  // fade starts at 30.5 - 2 = 28.5.
  EXPECT_EQ(buildMixFilter(podcastOpts(false, 30.5)),
            "[0:a]" + A + ",volume=4.00dB,asplit=2[vx][sc1];"
            "[1:a]" + A + ",volume=-14.00dB,atrim=end=30.500,equalizer=f=1000:t=o:w=4:g=-6.00[mband];"
            "[mband][sc1]sidechaincompress=threshold=0.051795:ratio=8.00:attack=5.00:release=250.00:makeup=1:"
            "link=average:detection=rms[mduck];"
            "[mduck]afade=t=out:st=28.500:d=2.000[mfade];"
            "[vx][mfade]amix=inputs=2:duration=first:dropout_transition=0:normalize=0[mx];"
            "[mx]alimiter=limit=0.841395:attack=5:release=50:level=false[out]");
}

TEST(MixGraph, ThreeBands) {
  const std::string A = kA;
  // A filter output can be read once, so three bands need three voice copies beside the audible
  // one. The pocket is a lower threshold on the middle band, not an equalizer: 0.051795 / 0.023520
  // is about 6.86 dB, and ratio 8 removes 7/8 of that, so the band ducks 6 dB deeper.
  EXPECT_EQ(buildMixFilter(podcastOpts(true, 12)),
            "[0:a]" + A + ",volume=4.00dB,asplit=4[vx][sc1][sc2][sc3];"
            "[1:a]" + A + ",volume=-14.00dB,atrim=end=12.000,acrossover=split=250 4000:order=4th[mlo][mmid][mhi];"
            "[mlo][sc1]sidechaincompress=threshold=0.051795:ratio=8.00:attack=5.00:release=250.00:makeup=1:"
            "link=average:detection=rms[blo];"
            "[mmid][sc2]sidechaincompress=threshold=0.023520:ratio=8.00:attack=5.00:release=250.00:makeup=1:"
            "link=average:detection=rms[bmid];"
            "[mhi][sc3]sidechaincompress=threshold=0.051795:ratio=8.00:attack=5.00:release=250.00:makeup=1:"
            "link=average:detection=rms[bhi];"
            "[blo][bmid][bhi]amix=inputs=3:normalize=0[mbed];"
            "[mbed]afade=t=out:st=10.000:d=2.000[mfade];"
            "[vx][mfade]amix=inputs=2:duration=first:dropout_transition=0:normalize=0[mx];"
            "[mx]alimiter=limit=0.841395:attack=5:release=50:level=false[out]");
}

TEST(MixGraph, FadePocketAndRatioEdges) {
  // No fade: the amix reads the ducked bed; no pocket: no equalizer.
  mixOpts o = podcastOpts(false, 3);
  o.Duck.FadeOutSec = 0;
  o.Duck.PocketDepthDb = 0;
  // With a stage left out, the next one has to read the label before it: [mduck] for one band,
  // [mbed] for three. A label nobody wrote would make ffmpeg reject the graph.
  std::string g = buildMixFilter(o);
  EXPECT_THAT(g, HasSubstr("atrim=end=3.000[mband];"));
  EXPECT_THAT(g, HasSubstr("[vx][mduck]amix="));
  EXPECT_THAT(g, ::testing::Not(HasSubstr("afade")));
  o.Duck.Multiband = true;
  EXPECT_THAT(buildMixFilter(o), HasSubstr("[vx][mbed]amix="));
  // A fade longer than the voice starts at once.
  o = podcastOpts(false, 1.25);
  // 1.25 - 4 is negative, so the start is held at zero.
  o.Duck.FadeOutSec = 4;
  EXPECT_THAT(buildMixFilter(o), HasSubstr("afade=t=out:st=0.000:d=4.000[mfade]"));
  // Ratio 1 clamps the threshold to the least one ffmpeg accepts.
  audiomix::Overrides ov;
  ov.Ratio = 1;
  // The gains lift or lower the measured levels to -16 for voice and -34 for music: from -23.456
  // that is 7.456, printed as 7.46, and from -9.871 it is -24.129, printed as -24.13.
  o.Duck = audiomix::DuckParamsFor(false, audiomix::Resolve("podcast", ov), -23.456, -9.871);
  g = buildMixFilter(o);
  EXPECT_THAT(g, HasSubstr("threshold=0.000977:ratio=1.00:"));
  EXPECT_THAT(g, HasSubstr("volume=7.46dB,asplit"));
  EXPECT_THAT(g, HasSubstr("volume=-24.13dB,atrim"));
}

TEST(MixArgs, VectorAndFormats) {
  mixOpts o = podcastOpts(false, 30);
  o.OutputArgs = mixOutputArgs(".mp3");
  Args a = buildMixArgs(o);
  // The 20 elements are 11 for the inputs, 2 for the graph and 7 for mapping, codec and output.
  // -stream_loop must precede the music's -i, since it applies to the input that follows it.
  ASSERT_EQ(a.size(), 20u);
  EXPECT_EQ(Args(a.begin(), a.begin() + 11),
            Args({"-y", "-hide_banner", "-loglevel", "warning", "-stats", "-i", "/in/voice.wav", "-stream_loop", "-1",
                  "-i", "/in/music.mp3"}));
  EXPECT_EQ(a[11], "-filter_complex");
  EXPECT_EQ(a[12], buildMixFilter(o));
  EXPECT_EQ(Args(a.begin() + 13, a.end()), Args({"-map", "[out]", "-c:a", "libmp3lame", "-b:a", "192k", "/out/mix.m4a"}));

  // Extensions match in either letter case, but the error below repeats them as typed.
  EXPECT_EQ(mixOutputArgs(".M4A"), Args({"-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart"}));
  EXPECT_EQ(mixOutputArgs(".wav"), Args({"-c:a", "pcm_s16le"}));
  EXPECT_EQ(mixOutputArgs(".Flac"), Args({"-c:a", "flac"}));
  EXPECT_EQ(ErrorOf([] { mixOutputArgs(".OGG"); }),
            "unsupported --output extension \".OGG\" (use .wav, .mp3, .m4a, or .flac)");
  EXPECT_EQ(ErrorOf([] { mixOutputArgs(""); }), "unsupported --output extension \"\" (use .wav, .mp3, .m4a, or .flac)");
}

TEST(MixInputs, VideoExtensions) {
  for (const char* p : {"a.mp4", "b.M4V", "/x/c.MoV", "d.mkv", "e.webm", "f.AVI", "g.mts", "h.m2ts", "i.WMV"})
    EXPECT_TRUE(isRejectedVideoExt(p)) << p;
  // Just the last extension of the file name counts: "mov" has no dot, "dir.mp4/voice" has its
  // extension in the directory, and "voice.mp4.wav" ends in .wav.
  for (const char* p : {"a.wav", "b.mp3", "c.m4a", "mov", "dir.mp4/voice", "voice.mp4.wav", ".mp4x"})
    EXPECT_FALSE(isRejectedVideoExt(p)) << p;
}

// Every file reaches ffmpeg by its absolute path (never read as a protocol
// or an option), and a video output whose name does not tell ffmpeg a
// container is written as MP4 under that name.
TEST(ToolArgs, FilesByAbsolutePathAndOutputsWithoutAContainerAsMP4) {
  const std::string cwd = base::Getwd();
  // "pipe:0" is a file name here. Left as it stands, ffmpeg would take it for its pipe protocol
  // and read standard input; the directory in front prevents that.
  Args a = buildConcatArgs("list.txt", "pipe:0", "reel", true, 2);
  EXPECT_EQ(a[10], cwd + "/list.txt");
  EXPECT_THAT(a, ::testing::Contains(cwd + "/pipe:0"));
  EXPECT_EQ(Args(a.end() - 3, a.end()), Args({"-f", "mp4", cwd + "/reel"}));
  // A leading "-" could pass for an option and "concat:" or "file:" for a protocol. The subtitle
  // path needs the same care, though it sits inside the filter graph.
  a = buildVisualizeArgs("concat:a.wav", "-cover.png", "file:subs.ass", "out.v2", "showwaves", 64, 36);
  EXPECT_EQ(Args(a.begin() + 5, a.begin() + 11),
            Args({"-loop", "1", "-i", cwd + "/-cover.png", "-i", cwd + "/concat:a.wav"}));
  EXPECT_THAT(a[12], HasSubstr("ass=filename=\\'" + cwd + "/file:subs.ass\\'"));
  EXPECT_EQ(Args(a.end() - 3, a.end()), Args({"-f", "mp4", cwd + "/out.v2"}));
  mixOpts m = podcastOpts(false, 3);
  m.VoicePath = "concat:quiet.wav";
  m.MusicPath = "file:x.wav";
  m.OutPath = "-mix.wav";
  a = buildMixArgs(m);
  EXPECT_EQ(a[6], cwd + "/concat:quiet.wav");
  EXPECT_EQ(a[10], cwd + "/file:x.wav");
  EXPECT_EQ(a.back(), cwd + "/-mix.wav");
  // Names of a container ffmpeg writes video to keep their own format.
  for (const char* out : {"/o/a.mp4", "/o/b.MOV", "/o/c.mkv", "/o/d.webm", "/o/e.m4v"})
    EXPECT_EQ(base::FFmpegVideoOutput(out), Args({out})) << out;
  // The extension must be a video container's and stand last: the .mp4 directory in
  // "/o/x.mp4/reel" does not count, nor does .wav.
  for (const char* out : {"/o/reel", "/o/reel.final", "/o/.reel2.partial-123", "/o/x.mp4/reel", "/o/a.wav"})
    EXPECT_EQ(base::FFmpegVideoOutput(out), Args({"-f", "mp4", out})) << out;
}

// A still whose path ffmpeg's image demuxer would read as a sequence gets
// that demuxer with the pattern off; the option is never given where
// another demuxer reads the file (it would be an unknown option there).
TEST(ToolArgs, StillsWhosePathSpellsASequence) {
  const Args off = {"-f", "image2", "-pattern_type", "none"};
  // A "%" anywhere in the path is enough, even in a directory, doubled, or with no digits or "d"
  // after it.
  for (const char* p : {"/w/p%03d.png", "/w%d/a.JPG", "/a%/b.jpeg", "/w/%%.webp", "/w%03d/x.bmp", "rel%d.tif"})
    EXPECT_EQ(base::FFmpegStillInput(p), off) << p;
  // No "%", or a file no image demuxer reads by its name: nothing.
  for (const char* p : {"/w/plain.png", "/w%d/anim.gif", "/w%d/a.avif", "/w%d/photo", "/w%03d/v.mp4", ""})
    EXPECT_EQ(base::FFmpegStillInput(p), Args{}) << p;
}

// ------------------------------------------------------------------ visualize

TEST(VisualizeGraph, Styles) {
  EXPECT_EQ(visualizationFilter("showwaves", "1280x180"), "showwaves=s=1280x180:mode=cline:colors=teal@0.9:rate=30");
  EXPECT_EQ(visualizationFilter("showfreqs", "1280x180"), "showfreqs=s=1280x180:mode=bar:colors=teal@0.9:rate=30");
  EXPECT_EQ(visualizationFilter("showcqt", "1280x180"), "showcqt=s=1280x180:fps=30");
  EXPECT_EQ(visualizationFilter("showspectrum", "1280x180"),
            "showspectrum=s=1280x180:slide=scroll:mode=combined:color=intensity");
  // Style names match by exact case, and an unknown one falls back to showwaves.
  EXPECT_EQ(visualizationFilter("ShowCQT", "8x2"), "showwaves=s=8x2:mode=cline:colors=teal@0.9:rate=30");
}

TEST(VisualizeGraph, WithoutCover) {
  // The plain background is generated as input 0, in the place a cover would take, so the sound is
  // input 1 either way. The strip is a quarter of the height, 720 / 4 = 180, and H-h sets it on
  // the bottom edge.
  Args a = buildVisualizeArgs("/a/pod.mp3", "", "", "/o/v.mp4", "showwaves", 1280, 720);
  EXPECT_EQ(a, Args({"-y", "-hide_banner", "-loglevel", "warning", "-stats", "-f", "lavfi", "-i",
                     "color=c=0x020617:s=1280x720:r=30", "-i", "/a/pod.mp3", "-filter_complex",
                     "[1:a]showwaves=s=1280x180:mode=cline:colors=teal@0.9:rate=30[wave];"
                     "[0:v][wave]overlay=0:H-h:format=auto:shortest=1[v]",
                     "-map", "[v]", "-map", "1:a", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags",
                     "+faststart", "-c:a", "aac", "-b:a", "128k", "-ac", "2", "-shortest", "/o/v.mp4"}));
}

TEST(VisualizeGraph, CoverFitsNinetyPercentOfTheCanvas) {
  // fit is 90% of each side, made even: 1280 x 720 gives 1152:648. The strip keeps the full width
  // and a quarter of the height, rounded down: 190 / 4 gives 47. At 2 x 2 that quarter would be 0,
  // so it is held at one pixel.
  struct {
    int64_t W, H;
    std::string fit, strip;
  } cases[] = {
      {1280, 720, "1152:648", "1280x180"},
      {1080, 1080, "972:972", "1080x270"},
      {1080, 1920, "972:1728", "1080x480"},
      {330, 190, "298:172", "330x47"},  // 297 and 171 are odd: raised by one
      {2, 2, "2:2", "2x1"},
  };
  for (const auto& c : cases) {
    Args a = buildVisualizeArgs("/a/pod.wav", "/c/cover.png", "", "/o/v.mp4", "showfreqs", c.W, c.H);
    EXPECT_EQ(Args(a.begin() + 5, a.begin() + 11), Args({"-loop", "1", "-i", "/c/cover.png", "-i", "/a/pod.wav"}));
    EXPECT_EQ(a[12], fmt::format("[0:v]scale={}:force_original_aspect_ratio=decrease,pad={}:{}:(ow-iw)/2:(oh-ih)/2:"
                                 "color=0x020617,setsar=1,fps=30[bg];[1:a]showfreqs=s={}:mode=bar:colors=teal@0.9:"
                                 "rate=30[wave];[bg][wave]overlay=0:H-h:format=auto:shortest=1[v]",
                                 c.fit, c.W, c.H, c.strip))
        << c.W << "x" << c.H;
  }
}

TEST(VisualizeGraph, StripHeights) {
  // Reads the height out of the graph, element 12 of the vector. "=s=640x" is 7 characters long,
  // so the number starts 7 past the match and runs to the next ":" or "[".
  auto strip = [](const std::string& style, int64_t H) {
    std::string g = buildVisualizeArgs("/a.wav", "", "", "/o.mp4", style, 640, H)[12];
    size_t at = g.find("=s=640x") + 7;
    return g.substr(at, g.find_first_of(":[", at) - at);
  };
  EXPECT_EQ(strip("showwaves", 360), "90");
  EXPECT_EQ(strip("showwaves", 3), "1");  // below 4: one pixel
  // 181 / 4 is 45 and stays odd for this style; showcqt turns the same 45, from 180, into 44.
  EXPECT_EQ(strip("showspectrum", 181), "45");
  // showcqt draws only even sizes.
  EXPECT_EQ(strip("showcqt", 180), "44");
  EXPECT_EQ(strip("showcqt", 360), "90");
  // The quarter is 1 here, and rounding down to even would leave nothing, so 2 is the least
  // height.
  EXPECT_EQ(strip("showcqt", 4), "2");
}

// The overlay now ends in [vm], which the subtitle filter turns into [v], so text is drawn after
// the strip. The path is quoted for two parsers: the graph parser strips one layer of backslashes,
// leaving the text in plain quotes for the option parser. So f'g is written f\'\\\'\'g, read first
// as f'\''g and then as f'g. The colon needs no backslash, as the inner quotes cover it.
TEST(VisualizeGraph, SubtitlesBurnedAboveTheStrip) {
  Args a = buildVisualizeArgs("/a/pod.wav", "", "/tmp/vux-viz-subs-1.ass", "/o/v.mp4", "showcqt", 1280, 720);
  EXPECT_EQ(a[12],
            "[1:a]showcqt=s=1280x180:fps=30[wave];[0:v][wave]overlay=0:H-h:format=auto:shortest=1[vm];"
            "[vm]ass=filename=\\'/tmp/vux-viz-subs-1.ass\\'[v]");
  // Every character the graph or the option parser would read is escaped.
  EXPECT_EQ(subtitleChain("[vm]", "[v]", "/t/a:b,c;d[e]f'g\\h i.ass"),
            "[vm]ass=filename=\\'/t/a:b\\,c\\;d\\[e\\]f\\'\\\\\\'\\'g\\\\h i.ass\\'[v]");
}

TEST(VisualizeInputs, SubtitleExtensions) {
  for (const char* p : {"a.srt", "b.SRT", "/x/c.Vtt", "d.e.vtt"}) EXPECT_TRUE(isAllowedSubtitleFormat(p)) << p;
  for (const char* p : {"a.json", "b.ass", "c.txt", "srt", "dir.srt/file", "e.srt.bak"})
    EXPECT_FALSE(isAllowedSubtitleFormat(p)) << p;
}

TEST(VisualizeInputs, SubtitlesBecomeAnASSFile) {
  base::TempDir dir;
  const std::string srt = dir.Join("talk.srt");
  // CRLF line ends are used on purpose: a carriage return left in the text would break the
  // Dialogue matches below, which expect "\n" right after it.
  base::WriteFile(srt,
                  "1\r\n00:00:00,500 --> 00:00:02,000\r\nAda: Hello {world}\r\n\r\n"
                  "2\r\n00:00:02,500 --> 00:00:04,250\r\nSecond line\r\n",
                  0644);
  // The second value removes the file made in the temporary directory; the caller has to run it
  // once ffmpeg has finished reading.
  auto [ass, cleanup] = convertSubtitlesToASS(srt);
  EXPECT_EQ(base::filepath::Dir(ass), base::TempDirPath());
  EXPECT_THAT(base::filepath::Base(ass), ::testing::MatchesRegex("vux-viz-subs-.*\\.ass"));
  const std::string text = base::ReadFile(ass);
  EXPECT_THAT(text, HasSubstr("PlayResX: 384\nPlayResY: 288\n"));
  // The 78 is the bottom margin in the script's 288 units of height. The strip covers a quarter,
  // 288 / 4 = 72, so the text starts 6 units above it.
  EXPECT_THAT(text, HasSubstr("\nStyle: Default,Arial,12,&H00FFFFFF,&H00FFFFFF,&H00000000,&H99000000,0,0,0,0,100,100,"
                              "0,0,4,0,0,2,10,10,78,-1\n"));
  // Braces open style overrides in ASS and would hide the word, so they become parentheses. ASS
  // times have hundredths: 00:00:00,500 turns into 0:00:00.50.
  EXPECT_THAT(text, HasSubstr("\nDialogue: 0,0:00:00.50,0:00:02.00,Default,,0,0,0,,Ada: Hello (world)\n"));
  EXPECT_THAT(text, HasSubstr("\nDialogue: 0,0:00:02.50,0:00:04.25,Default,,0,0,0,,Second line\n"));
  cleanup();
  EXPECT_FALSE(base::Exists(ass));

  // A file that can be read but yields no cue is an error, not a video without subtitles.
  base::WriteFile(dir.Join("bad.srt"), "not subtitles\n", 0644);
  EXPECT_EQ(ErrorOf([&] { convertSubtitlesToASS(dir.Join("bad.srt")); }),
            "--subtitles " + base::Quote(dir.Join("bad.srt")) + ": no cues found (is this an SRT/VTT file?)");
  EXPECT_THAT(ErrorOf([&] { convertSubtitlesToASS(dir.Join("none.srt")); }),
              ::testing::StartsWith("--subtitles: open "));
}

}  // namespace
}  // namespace vux::mediatools
