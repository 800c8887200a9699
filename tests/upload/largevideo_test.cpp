// Videos over the large-video size: the poster and proxy made with the real
// ffmpeg, their upload as derivatives, the completion's client processing,
// and the resumed run that does not transcode again.
#include "base/process.h"
#include "support/media.h"
#include "upload/helpers.h"

namespace uploadtest {
namespace {

namespace media = vux::testsupport::media;

// An empty audio string stands for a video without sound: HasAudio is read from its first
// character, so pass "" and not null.
vux::vuro::MediaProbe Probe(const char* codec, const char* pix, int64_t w, int64_t h, const char* audio) {
  vux::vuro::MediaProbe p;
  p.VideoCodec = codec;
  p.PixFmt = pix;
  p.W = w;
  p.H = h;
  p.HasAudio = audio[0] != '\0';
  p.AudioCodec = audio;
  return p;
}

// The first two rows need no proxy; each later row breaks one rule, such as the .mov name, 10-bit
// pixels, opus sound or a size over 1080p. The last row has its dot in the directory name, so the
// file has no extension. For scaling, the shorter side becomes 1080: 3840x2160 gives -2:1080,
// 2160x3840 gives 1080:-2, and a square takes the first form. In ffmpeg, -2 keeps the aspect ratio
// with an even number.
TEST(LargeVideo, WhatNeedsAProxyAndHowItIsScaled) {
  struct Case {
    std::string name;
    vux::vuro::MediaProbe p;
    bool proxy;
    std::string scale;
  } cases[] = {
      {"clip.MP4", Probe("h264", "yuv420p", 1920, 1080, "aac"), false, ""},
      {"clip.m4v", Probe("h264", "nv12", 1920, 1080, ""), false, ""},
      {"clip.mov", Probe("h264", "yuv420p", 1920, 1080, "aac"), true, ""},
      {"clip.mp4", Probe("hevc", "yuv420p", 1920, 1080, "aac"), true, ""},
      {"clip.mp4", Probe("h264", "yuv420p10le", 1920, 1080, "aac"), true, ""},
      {"clip.mp4", Probe("h264", "yuv420p", 1920, 1080, "opus"), true, ""},
      {"clip.mp4", Probe("h264", "yuv420p", 3840, 2160, "aac"), true, "scale=-2:1080"},
      {"clip.mp4", Probe("h264", "yuv420p", 2160, 3840, ""), true, "scale=1080:-2"},
      {"clip.mp4", Probe("h264", "yuv420p", 1440, 1440, "aac"), true, "scale=-2:1080"},
      {"dir.mp4/clip", Probe("h264", "yuv420p", 640, 360, "aac"), true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(up::needsProxy(c.name, c.p), c.proxy) << c.name << " " << c.p.VideoCodec << " " << c.p.PixFmt;
    auto args = up::proxyArgs("/v/in", c.p, "/t/out.mp4");
    // An empty expected scale means that no -vf argument is given at all; otherwise the filter is
    // the argument right after -vf.
    auto vf = std::find(args.begin(), args.end(), "-vf");
    EXPECT_EQ(vf == args.end() ? "" : *(vf + 1), c.scale);
    EXPECT_EQ(std::find(args.begin(), args.end(), "-an") != args.end(), !c.p.HasAudio);
    EXPECT_EQ(args.back(), "/t/out.mp4");
  }
}

// 12:20:30 at +02:00 becomes 10:20:30Z, fractions of a second are dropped, and a time without a
// zone gives an empty string, as empty input does.
TEST(LargeVideo, CreationTimeInUTC) {
  EXPECT_EQ(up::parseCreationTime(""), "");
  EXPECT_EQ(up::parseCreationTime("2024-05-01T12:20:30+02:00"), "2024-05-01T10:20:30Z");
  EXPECT_EQ(up::parseCreationTime("2024-05-01T10:20:30.123456Z"), "2024-05-01T10:20:30Z");
  EXPECT_EQ(up::parseCreationTime("2024-05-01 10:20:30"), "");
}

// Source videos made once and shared by the tests. Tests that upload one take a copy, so these
// files stay unchanged.
struct Fixture {
  vux::base::TempDir dir{"vux-largevideo-*"};
  std::string video, shortVideo, ffmpeg;
  Fixture() {
    video = media::Video(dir.path());
    media::VideoSpec s;
    s.seconds = 0.4;
    s.audio = false;
    shortVideo = media::Video(dir.path(), s, "short.mp4");
    ffmpeg = vux::base::LookPath(media::FFmpeg());
  }
};
// The first call makes the videos, so tests call this before they build an Env. Env points $TMPDIR
// at its own directory, and a fixture made after that would be counted by TempNames() and lost
// with that Env.
Fixture& fixture() {
  // A static object, so that its directory is removed when the test exits.
  static Fixture f;
  return f;
}

// The name matters as much as the bytes: the same video needs a proxy as clip.mov and none as
// clip.mp4. The copy lies beside tmp, not in it, so TempNames() does not count it.
std::string Copy(Env& e, const std::string& src, const std::string& name) {
  std::string dst = e.dir.Join(name);
  vux::base::CopyFile(src, dst, 0644, false);
  return dst;
}

TEST(LargeVideo, PosterFromTheStartOfAShortVideo) {
  fixture();  // made outside the test's temporary directory
  Env e;
  // The poster comes back as the path of a temporary file which the caller removes; after that,
  // nothing else may be left in tmp.
  std::string poster = up::extractPoster(vux::Context::Background(), fixture().ffmpeg, fixture().shortVideo);
  EXPECT_GT(vux::base::Stat(poster).size, 0);
  EXPECT_EQ(vux::base::ReadFile(poster).substr(0, 2), "\xff\xd8");
  vux::base::Remove(poster);
  EXPECT_TRUE(e.TempNames().empty());
}

TEST(LargeVideo, MovGetsPosterAndProxyAsDerivatives) {
  fixture();
  Env e;
  // Set after Env, whose constructor puts its own value here; 1024 bytes makes the small test clip
  // count as a large video.
  up::Tuning().LargeVideoMin = 1024;
  std::string f = Copy(e, fixture().video, "clip.mov");
  std::string proxySeen;
  bool proxyExisted = false;
  up::Options o;
  o.FFmpegPath = fixture().ffmpeg;
  // Existence is noted inside the callback, because the proxy is deleted by the time Upload
  // returns.
  o.DescribeMedia = [&](const vux::Context&, const up::DescribeInput& in) {
    proxySeen = in.ProxyPath;
    proxyExisted = vux::base::Exists(in.ProxyPath);
    return up::DescribeResult{"moving colours", ""};
  };
  up::Result r = e.Upload(f, o);
  ASSERT_EQ(r.Status, "ok") << r.Err << "\n" << e.Lines();
  EXPECT_TRUE(r.Described);
  std::string lines = e.Lines();
  EXPECT_NE(lines.find("[clip.mov] 0.0 GB — processing locally before upload (the server does not transcode files "
                       "this large)"),
            std::string::npos);
  // Codec, pixel format and size are all acceptable here, so the .mov container alone causes the
  // encoding.
  EXPECT_NE(lines.find("[clip.mov] encoding 1080p playback proxy locally (source is h264/yuv420p 320x180 — not "
                       "web-safe)"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("[clip.mov] uploading playback proxy"), std::string::npos);
  EXPECT_FALSE(proxySeen.empty());
  EXPECT_TRUE(proxyExisted);

  auto u = e.p.Storage().UploadOf(r.MediaID);
  const Value& cp = u->completion["clientProcessing"];
  EXPECT_EQ(cp["thumbnailPath"], u->filePath + ".thumbnail");
  EXPECT_EQ(cp["convertedPath"], u->filePath + ".converted");
  EXPECT_EQ(cp["dimensions"], "320x180");
  EXPECT_NEAR(cp["duration"].get<double>(), 2.0, 0.1);
  EXPECT_FALSE(cp.contains("dateTaken"));
  auto poster = e.p.Storage().Object(u->filePath + ".thumbnail");
  auto proxy = e.p.Storage().Object(u->filePath + ".converted");
  ASSERT_TRUE(poster && proxy);
  EXPECT_EQ(poster->bytes.substr(0, 2), "\xff\xd8");
  EXPECT_EQ(poster->contentType, "image/jpeg");
  // An MP4 file starts with a four-byte box size followed by the box type, here ftyp.
  EXPECT_EQ(proxy->bytes.substr(4, 4), "ftyp");
  EXPECT_EQ(proxy->contentType, "video/mp4");
  EXPECT_EQ(e.ObjectOf(r)->sha256, Sha(f));
  // The derivatives were asked for under the video's name, with their kinds.
  std::vector<std::string> kinds;
  for (const auto& d : e.p.Storage().Uploads()) {
    if (d.kind != "derivative") continue;
    kinds.push_back(d.request["kind"]);
    EXPECT_EQ(d.request["fileName"], "clip.mov");
    EXPECT_EQ(d.request["mediaId"], r.MediaID);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"thumbnail", "converted"}));
  // The poster and the proxy are gone.
  EXPECT_TRUE(e.TempNames().empty());
}

TEST(LargeVideo, WebSafeMp4GetsOnlyAPosterInParts) {
  fixture();
  Env e;
  up::Tuning().LargeVideoMin = 1024;
  e.p.Storage().SetDerivativeMode("multipart");
  std::string f = Copy(e, fixture().video, "clip.mp4");
  up::Options o;
  o.FFmpegPath = fixture().ffmpeg;
  up::Result r = e.Upload(f, o);
  ASSERT_EQ(r.Status, "ok") << r.Err;
  auto u = e.p.Storage().UploadOf(r.MediaID);
  EXPECT_FALSE(u->completion["clientProcessing"].contains("convertedPath"));
  EXPECT_EQ(e.Lines().find("encoding 1080p"), std::string::npos);
  EXPECT_NE(e.Lines().find("[clip.mp4 (thumbnail)] part 1/"), std::string::npos) << e.Lines();
  auto poster = e.p.Storage().Object(u->filePath + ".thumbnail");
  ASSERT_TRUE(poster);
  EXPECT_GT(poster->parts, 0);
  EXPECT_TRUE(e.TempNames().empty());
}

TEST(LargeVideo, AnUnknownDerivativeModeGivesUpAndCleansUp) {
  fixture();
  Env e;
  up::Tuning().LargeVideoMin = 1024;
  e.p.Storage().SetDerivativeMode("weird");
  std::string f = Copy(e, fixture().video, "clip.mov");
  up::Options o;
  o.FFmpegPath = fixture().ffmpeg;
  up::Result r = e.Upload(f, o);
  EXPECT_EQ(r.Err, "upload poster: derivatives/create returned unknown mode \"weird\"");
  // The video's own multipart upload was already open when the poster failed, so it is aborted
  // once, and no resume file is kept.
  EXPECT_EQ(Calls(e.p, "POST", "/api/images/multipart/abort"), 1u);
  EXPECT_TRUE(e.ResumeFiles().empty());
  EXPECT_TRUE(e.TempNames().empty());

  // A broken ffmpeg: the local processing step fails.
  o.FFmpegPath = e.dir.Join("no-ffmpeg");
  r = e.Upload(f, o);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(r.Err.rfind("local processing: probe: ", 0), 0u) << r.Err;
  EXPECT_TRUE(e.TempNames().empty());
}

TEST(LargeVideo, AResumedRunReusesTheDerivatives) {
  fixture();
  Env e;
  up::Tuning().LargeVideoMin = 1024;
  std::string f = Copy(e, fixture().video, "clip.mov");
  e.p.Storage().SetFault([](const StoragePut& p) {
    // The video's own parts (the derivatives are whole PUTs) stop at part 3.
    return StorageFault{p.partNumber >= 3 ? 404 : 0};
  });
  up::Options o;
  o.FFmpegPath = fixture().ffmpeg;
  // With one worker the parts go out in order, so parts 1 and 2 are stored before part 3 fails.
  o.PartConcurrency = 1;
  up::Result r = e.Upload(f, o);
  EXPECT_EQ(r.Err.rfind("put part 3/", 0), 0u) << r.Err;
  ASSERT_EQ(e.ResumeFiles().size(), 1u);
  // Read now, because the second run's completion must carry the same clientProcessing, and a
  // finished upload removes its resume file.
  Value saved = vux::json::Parse(vux::base::ReadFile(up::resumeDir + "/" + e.ResumeFiles()[0]));
  ASSERT_TRUE(saved.contains("clientProcessing"));
  EXPECT_TRUE(e.TempNames().empty());

  e.p.Storage().SetFault(nullptr);
  o.FFmpegPath = e.dir.Join("no-ffmpeg");  // proves no ffmpeg runs
  o.PartConcurrency = 4;
  r = e.Upload(f, o);
  ASSERT_EQ(r.Status, "ok") << r.Err;
  EXPECT_NE(e.Lines().find("[clip.mov] reusing the previously uploaded poster/proxy (no re-transcode)"),
            std::string::npos);
  auto u = e.p.Storage().UploadOf(r.MediaID);
  EXPECT_EQ(u->completion["clientProcessing"], saved["clientProcessing"]);
  EXPECT_EQ(e.ObjectOf(r)->sha256, Sha(f));
}

}  // namespace
}  // namespace uploadtest
