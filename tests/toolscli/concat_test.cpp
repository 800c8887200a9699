// vux media concat, run as a user runs it, with the real ffmpeg.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "mp4info/mp4info.h"
#include "toolscli/common.h"

namespace vux::toolstest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char* const kRetry = "[vux] stream-copy concat failed, retrying with re-encode...";

TEST(Concat, SameFormatClipsAreCopied) {
  Box box;
  const std::string a = box.Home() + "/a.mp4", b = box.Home() + "/b.mp4";
  base::CopyFile(media().clip(), a);
  base::CopyFile(media().clip(), b);
  const std::string out = box.Home() + "/joined.mp4";
  BlackBoxResult r = box.Run({"media", "concat", a, b, media().clip(), "--output", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value v = json::Parse(r.out);
  EXPECT_EQ(v["mode"], "copy");
  EXPECT_EQ(v["inputs"], json::Parse(json::Marshal(std::vector<std::string>{a, b, media().clip()})));
  EXPECT_EQ(v["output"], out);
  EXPECT_EQ(v["audio"], "");
  EXPECT_NE(v["ffmpeg"].get<std::string>(), "");
  EXPECT_THAT(r.err, Not(HasSubstr("re-encod")));
  Probe p = probe(out);
  EXPECT_EQ(p.frames, 75);
  EXPECT_EQ(p.width, 320);
  EXPECT_EQ(p.videoCodec, "h264");
  EXPECT_EQ(p.audioCodec, "aac");
  EXPECT_NEAR(p.videoDuration, 3, 0.1);
  EXPECT_TRUE(box.TempFiles().empty()) << "the concat list is removed";
}

TEST(Concat, DifferentSizesAreReencodedNotCopied) {
  // A stream copy of these would exit 0 and write a file that switches
  // size half way; the command re-encodes them instead.
  Box box;
  const std::string out = box.Home() + "/mixed.mp4";
  BlackBoxResult r = box.Run({"media", "concat", media().clipMute(), media().small(), "--output", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::Parse(r.out)["mode"], "reencode");
  EXPECT_THAT(r.err, HasSubstr("avc1 160x90 against avc1 320x180"));
  EXPECT_THAT(r.err, HasSubstr("re-encode instead of a stream copy"));
  const std::string frames =
      base::Output({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "frame=width,height", "-of",
                    "csv=p=0", out});
  EXPECT_EQ(probe(out).frames, 50);
  EXPECT_THAT(frames, HasSubstr("320,180"));
  EXPECT_THAT(frames, Not(HasSubstr("160,90"))) << "every frame at the first clip's size";
  // Sound in one clip and none in the other is a difference too.
  r = box.Run({"media", "concat", media().clip(), media().clipMute(), "--output", out, "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::Parse(r.out)["mode"], "reencode");
  EXPECT_THAT(r.err, HasSubstr("video against video audio"));
  // With an audio track of their own, only the pictures must match.
  r = box.Run({"media", "concat", media().clip(), media().clipMute(), "--audio", media().tone3(), "--output", out, "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::Parse(r.out)["mode"], "copy");
}

TEST(Concat, FailedCopyFallsBackOnceToReencode) {
  Box box;
  const std::string out = box.Home() + "/fallback.mp4";
  const std::string ffmpeg = wrappedFFmpeg(box.Home(), "failcopy");
  BlackBoxResult r = box.Run({"media", "concat", media().clipMute(), media().clipMute(), "--output", out, "--ffmpeg", ffmpeg});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value v = json::Parse(r.out);
  EXPECT_EQ(v["mode"], "reencode");
  EXPECT_EQ(v["ffmpeg"], ffmpeg);
  EXPECT_THAT(r.err, HasSubstr(kRetry));
  EXPECT_EQ(probe(out).frames, 50);

  // --reencode fails at once, without the retry; a failing fallback fails too.
  const std::string failing = wrappedFFmpeg(box.Home(), "fail");
  for (bool reencode : {true, false}) {
    std::vector<std::string> args = {"media", "concat", media().clip(), media().clip(), "--output",
                                     box.Home() + "/never.mp4", "--ffmpeg", failing};
    if (reencode) args.push_back("--reencode");
    r = box.Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(errorOf(r), "ffmpeg failed: exit status 1");
    EXPECT_EQ(r.err.find(kRetry) != std::string::npos, !reencode);
    EXPECT_TRUE(box.TempFiles().empty());
  }
}

TEST(Concat, QuotesRelativePathsAndOptionLikeNames) {
  Box box;
  const std::string dir = box.Home() + "/it's here";
  base::MkdirAll(dir, 0755);
  base::CopyFile(media().clipMute(), dir + "/clip 'one'.mp4");
  base::CopyFile(media().clipMute(), dir + "/-two.mp4");
  BlackBoxOptions o;
  o.dir = dir;
  // Relative names reach the list as absolute paths (the list lives in the
  // temporary directory), quotes escaped; an output named like an option is
  // still a file.
  BlackBoxResult r = box.Run({"media", "concat", "clip 'one'.mp4", "./-two.mp4", "--output=-joined.mp4"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::Parse(r.out)["mode"], "copy");
  EXPECT_EQ(json::Parse(r.out)["output"], "-joined.mp4");
  EXPECT_EQ(probe(dir + "/-joined.mp4").frames, 50);
}

// Names ffmpeg would read as a protocol are the files they name: the track
// "concat:tone.wav" (3 s) is not its namesake "tone.wav" (0.5 s), whose
// length would cut the re-encode. An output named without a container is
// an MP4.
TEST(Concat, NamesLikeProtocolsAndAnOutputWithoutAContainer) {
  Box box;
  const std::string dir = box.Home();
  base::CopyFile(media().tone05(), dir + "/tone.wav");
  base::CopyFile(media().tone3(), dir + "/concat:tone.wav");
  base::CopyFile(media().clip(), dir + "/pipe:0");
  base::CopyFile(media().clip(), dir + "/file:clip.mp4");
  BlackBoxResult r = box.Run(
      {"media", "concat", "pipe:0", "file:clip.mp4", "--audio", "concat:tone.wav", "--reencode", "--output", "joined"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::Parse(r.out)["output"], "joined");
  EXPECT_EQ(base::ReadFile(dir + "/joined").substr(4, 4), "ftyp");
  Probe p = probe(dir + "/joined");
  EXPECT_NEAR(p.audioDuration, 2, 0.1);
  EXPECT_NEAR(p.videoDuration, 2, 0.1);
}

TEST(Concat, AudioTrackDecidesOrFollowsTheLength) {
  Box box;
  struct {
    std::string audio;
    double seconds;
  } cases[] = {{media().tone3(), 2}, {media().tone05(), 0.5}};
  for (bool reencode : {false, true}) {
    for (const auto& c : cases) {
      const std::string out = box.Home() + "/with-audio.mp4";
      std::vector<std::string> args = {"media", "concat", media().clip(), media().clip(), "--audio", c.audio, "--output",
                                       out, "--yes"};
      if (reencode) args.push_back("--reencode");
      BlackBoxResult r = box.Run(args);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      json::Value v = json::Parse(r.out);
      EXPECT_EQ(v["audio"], c.audio);
      EXPECT_EQ(v["mode"], reencode ? "reencode" : "copy");
      Probe p = probe(out);
      EXPECT_EQ(p.audioCodec, "aac");
      EXPECT_EQ(p.channels, 2) << "the mono track is written in two channels";
      EXPECT_NEAR(p.audioDuration, c.seconds, 0.1) << c.audio;
      EXPECT_NEAR(p.videoDuration, c.seconds, 0.1) << c.audio;
    }
  }
}

TEST(Concat, Refusals) {
  Box box;
  const std::string out = box.Home() + "/out.mp4";
  const std::string missing = box.Home() + "/missing.mp4";
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{media().clip()}, "requires at least 2 arg(s), only received 1"},
      {{media().clip(), media().clip()}, "required flag(s) \"output\" not set"},
      {{media().clip(), media().clip(), "--output", ""}, "--output is required"},
      // Checked in order, before ffmpeg is looked up.
      {{media().clip(), missing, media().clip(), "--output", out, "--ffmpeg", "/no/ffmpeg"},
       "input clip \"" + missing + "\": stat " + missing + ": no such file or directory"},
      {{media().clip(), media().clip(), "--audio", missing, "--output", out, "--ffmpeg", "/no/ffmpeg"},
       "--audio: stat " + missing + ": no such file or directory"},
      {{media().clip(), media().clip(), "--output", media().clip(), "--ffmpeg", "/no/ffmpeg"},
       "--output \"" + media().clip() + "\" already exists — pass --yes to overwrite"},
      {{media().clip(), media().clip(), "--output", out, "--ffmpeg", "/no/ffmpeg"},
       "--ffmpeg \"/no/ffmpeg\" not found: stat /no/ffmpeg: no such file or directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"media", "concat"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    BlackBoxResult r = box.Run(args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(errorOf(r), c.err);
  }
  EXPECT_FALSE(base::Exists(out));

  // A clip whose name holds a line break would write a list line of its own.
  const std::string odd = box.Home() + "/a\nfile 'other.mp4'\n.mp4";
  base::CopyFile(media().clipMute(), odd);
  BlackBoxResult r = box.Run({"media", "concat", media().clipMute(), odd, "--output", out});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(errorOf(r), HasSubstr("a path holding a line break cannot go into the concat list"));
  EXPECT_FALSE(base::Exists(out));
  EXPECT_TRUE(box.TempFiles().empty());
}

TEST(Concat, YesNeverWritesOverAnInput) {
  Box box;
  const std::string a = box.Home() + "/a.mp4", b = box.Home() + "/b.mp4", track = box.Home() + "/track.wav";
  base::CopyFile(media().clipMute(), a);
  base::CopyFile(media().clipMute(), b);
  base::CopyFile(media().tone3(), track);
  const std::string link = box.Home() + "/link.mp4", sym = box.Home() + "/sym.mp4";
  ASSERT_EQ(::link(b.c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink(track.c_str(), sym.c_str()), 0);
  const std::string before = base::ReadFile(b);
  struct {
    std::vector<std::string> extra;
    std::string output, input;
  } cases[] = {
      {{}, a, a},             // the clip itself
      {{}, link, b},          // another name of the second clip, named only in the list
      {{"--audio", track}, sym, track},  // a link to the audio track
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"media", "concat", a, b, "--output", c.output, "--yes"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    BlackBoxResult r = box.Run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(errorOf(r), "refusing to render over an input: the output \"" + c.output +
                              "\" is the same file as the input \"" + c.input + "\"");
  }
  EXPECT_EQ(base::ReadFile(b), before);
  EXPECT_EQ(base::ReadFile(track), base::ReadFile(media().tone3()));
  // Another existing file is overwritten with --yes.
  const std::string other = box.Home() + "/other.mp4";
  base::WriteFile(other, "old", 0644);
  BlackBoxResult r = box.Run({"media", "concat", a, b, "--output", other, "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(probe(other).frames, 50);
}

}  // namespace
}  // namespace vux::toolstest

namespace vux::toolstest {
namespace {

std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string be64(uint64_t v) { return be32(uint32_t(v >> 32)) + be32(uint32_t(v)); }
std::string box(const std::string& type, const std::string& payload) {
  return be32(uint32_t(8 + payload.size())) + type + payload;
}

// A file type box of 16 bytes, then a box whose 64-bit size (2^64 - 16)
// brings the walk back to the start; 96 bytes in all.
std::string wrappingMP4() {
  std::string f = be32(16) + "ftypisom" + std::string(4, '\0') + be32(1) + "mdat" + be64(~uint64_t{0} - 15);
  return f + std::string(96 - f.size(), '\0');
}

TEST(Concat, ACraftedBoxSizeEndsTheRun) {
  // The copy check reads the clips' boxes before ffmpeg starts: a size that
  // wraps the offset back to the start once looped there for good.
  Box box;
  const std::string crafted = box.Home() + "/crafted.mp4";
  base::WriteFile(crafted, wrappingMP4(), 0644);
  BlackBoxOptions o;
  o.timeout = std::chrono::seconds(60);
  BlackBoxResult r = box.Run({"media", "concat", media().clip(), crafted, "--output", box.Home() + "/out.mp4"}, o);
  EXPECT_FALSE(r.timed_out);
  // ffmpeg cannot read it either: it is refused, not skipped in a join
  // that then reports success.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(errorOf(r), "input clip \"" + crafted + "\": probing \"" + crafted +
                            "\": no Duration line found in ffmpeg output (is this a media file?)");
  EXPECT_FALSE(base::Exists(box.Home() + "/out.mp4"));
}

TEST(MP4Boxes, SizesThatOverflowOrPassTheEndAreRefused) {
  namespace m = mp4info;
  // A real clip reads; its bytes read the same from memory.
  const std::string clip = base::ReadFile(media().clip());
  auto tracks = m::ReadTracks(media().clip());
  ASSERT_TRUE(tracks);
  ASSERT_EQ(tracks->size(), 2u);
  EXPECT_EQ((*tracks)[0].Handler, "vide");
  EXPECT_EQ((*tracks)[0].Width, 320u);
  EXPECT_EQ((*tracks)[1].Codec, "mp4a");
  EXPECT_EQ(m::ReadTracksFromBytes(clip), tracks);

  const std::string ftyp = box("ftyp", "isom" + std::string(4, '\0'));
  const std::string moov = box("moov", "");
  struct {
    const char* what;
    std::string file;
    bool reads;
  } cases[] = {
      {"an empty movie", ftyp + moov, true},
      {"a movie that is the rest of the file", ftyp + be32(0) + "moov", true},
      {"the offset wrapped back to the start", wrappingMP4(), false},
      {"a 64-bit size past the end", ftyp + be32(1) + "free" + be64(1u << 20) + moov, false},
      {"the largest 64-bit size", ftyp + be32(1) + "free" + be64(~uint64_t{0}) + moov, false},
      {"a 64-bit size smaller than its header", ftyp + be32(1) + "free" + be64(8) + moov, false},
      {"a size smaller than its header", ftyp + be32(4) + "free" + moov, false},
      {"a 32-bit size past the end", ftyp + be32(0xfffffff0) + "free" + moov, false},
      {"a movie box past the end", ftyp + be32(64) + "moov", false},
      {"a file type box alone", ftyp, false},
      {"a header cut short", ftyp + be32(1) + "free" + be32(0), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m::ReadTracksFromBytes(c.file).has_value(), c.reads) << c.what;
  }
}

TEST(MP4Boxes, OnlyRegularFilesAreRead) {
  Box box;
  const std::string fifo = box.Home() + "/fifo.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(mp4info::ReadTracks(fifo));
  EXPECT_FALSE(mp4info::ReadTracks(box.Home()));
  EXPECT_FALSE(mp4info::ReadTracks(box.Home() + "/missing.mp4"));
}

}  // namespace
}  // namespace vux::toolstest
