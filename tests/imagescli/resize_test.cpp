// vux media resize, run as a user runs it: the derived side, the format
// kept from the header, the pixels against ffmpeg's own Catmull-Rom scaler,
// and the refusals.
#include "imagescli/common.h"

namespace vux::imagescli {
namespace {

// testsrc2 in RGB, so that odd sizes stay odd.
std::string still(const Env& e, const std::string& name, int w, int h) {
  // The generated source has no end of its own; the frame limit is what stops ffmpeg.
  return ti::FFmpegStill(e.work, name,
                         {"-f", "lavfi", "-i",
                          "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ",format=rgb24",
                          "-frames:v", "1"});
}

// One side is given and the other follows from the source's ratio, rounded to nearest: 400x300 at
// width 100 gives 300 * 100 / 400 = 75.
TEST(imagescli_Resize, DerivedSide) {
  Env e;
  still(e, "photo.jpg", 400, 300);
  still(e, "tiny.png", 3, 2);
  still(e, "icon.png", 64, 64);
  struct Case {
    std::string input, flag, value;
    int64_t sw, sh, w, h;
    std::string format;
  } cases[] = {
      {"photo.jpg", "--width", "100", 400, 300, 100, 75, "jpeg"},
      {"photo.jpg", "--height", "100", 400, 300, 133, 100, "jpeg"},  // 133.33 rounded down
      {"tiny.png", "--width", "1", 3, 2, 1, 1, "png"},                // 0.67 rounded up
      {"icon.png", "--width", "512", 64, 64, 512, 512, "png"},        // upscaling
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " " + c.flag + " " + c.value);
    Value r = e.Ok({"media", "resize", c.input, c.flag, c.value, "--output", "out." + c.format});
    // Compares the whole record, so an extra or missing field fails as well as a wrong value.
    EXPECT_EQ(J(r), J({{"format", c.format},
                        {"input", c.input},
                        {"output", "out." + c.format},
                        {"sourceWidth", c.sw},
                        {"sourceHeight", c.sh},
                        {"outputWidth", c.w},
                       {"outputHeight", c.h}}));
    // The record could be right and the file wrong, so the size is also read from the written
    // picture. Cases of one format share an output name, so this has to happen before the next
    // run.
    ti::Pixels got = Decoded(e.Path("out." + c.format));
    EXPECT_EQ(got.w, c.w);
    EXPECT_EQ(got.h, c.h);
  }
}

// The scaled picture matches ffmpeg's bicubic scaler set to Catmull-Rom
// (B = 0, C = 0.5), down and up.
TEST(imagescli_Resize, PixelsMatchAnIndependentScaler) {
  Env e;
  const std::string src = ti::Testsrc(e.work, "src.png", 256, 192, true);
  // Half, a quarter and double the source. All keep its 4:3 shape, so the derived height is exact:
  // 192 * 64 / 256 = 48.
  for (auto [w, h] : {std::pair{128, 96}, {64, 48}, {512, 384}}) {
    SCOPED_TRACE(w);
    e.Ok({"media", "resize", "src.png", "--width", std::to_string(w), "--output", "ours.png"});
    // The tool is told only the width, while ffmpeg is told both sides.
    const std::string ref = ti::FFmpegStill(
        e.work, "ref.png",
        {"-i", src, "-vf", "scale=" + std::to_string(w) + ":" + std::to_string(h) + ":flags=bicubic+accurate_rnd+full_chroma_int:param0=0:param1=0.5",
         "-pix_fmt", "rgb24"});
    ti::Diff d = ti::Compare(Decoded(e.Path("ours.png")), ti::DecodeWithFFmpeg(ref, w, h, 3));
    // Two scalers round differently, so equality is not asked for. The mean catches a drift over
    // the whole picture; the maximum catches a few bad pixels that a mean would hide.
    EXPECT_LE(d.mean, 1.5);
    EXPECT_LE(d.max, 24);
  }
}

TEST(imagescli_Resize, FormatAndAlphaKept) {
  Env e;
  // A PNG named .jpg stays PNG data; its alpha survives.
  e.Put(fx().alphaPNG(), "alpha.jpg");
  Value r = e.Ok({"media", "resize", "alpha.jpg", "--width", "32", "--output", "small.jpg"});
  EXPECT_EQ(r["format"], "png");
  ti::Pixels p = Decoded(e.Path("small.jpg"));
  // Stops the test here if alpha was lost, as the indexes below count four bytes per pixel.
  ASSERT_EQ(p.channels, 4);
  // Row 10, column 2 of a picture 32 wide, then byte 3 of the pixel for alpha: (320 + 2) * 4 + 3 =
  // 1291. Columns 2 and 29 lie well away from the transparency edge at column 16, where scaling
  // blends both halves.
  EXPECT_EQ(p.pix[(10 * 32 + 2) * 4 + 3], 0);
  EXPECT_EQ(p.pix[(10 * 32 + 29) * 4 + 3], 255);
  // WebP in, lossless WebP out (a VP8L bitstream), alpha kept.
  r = e.Ok({"media", "resize", fx().losslessWebP(), "--height", "24", "--output", "small.webp"});
  EXPECT_EQ(r["format"], "webp");
  const std::string bytes = base::ReadFile(e.Path("small.webp"));
  // The record says just "webp" either way, so the tag in the file's bytes is what shows the
  // lossless kind.
  EXPECT_NE(bytes.find("VP8L"), std::string::npos);
  EXPECT_EQ(Decoded(e.Path("small.webp")).channels, 4);
}

TEST(imagescli_Resize, Refusals) {
  Env e;
  still(e, "photo.png", 400, 300);
  // At width 100 the height comes to 0.1, which rounds to 0 and is refused, unlike the 0.67 in
  // DerivedSide that rounds to 1.
  still(e, "line.png", 1000, 1);
  // HEIC data under a .jpg name: the refusal has to come from the content, not the extension.
  e.Put(fx().heic(), "photo.jpg");
  // A zero side counts as unset, so two zeros get the same answer as no flags. Height 2000000000
  // on a 4:3 picture derives a width of 2666666667, more than 32 signed bits hold, and the message
  // must still show it whole.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"photo.png", "--output", "", "--width", "10"}, "--output is required"},
      {{"photo.png", "--output", "o.png", "--width", "-5"}, "--width and --height must be positive"},
      {{"photo.png", "--output", "o.png", "--width", "0", "--height", "0"},
       "exactly one of --width or --height must be set"},
      {{"photo.png", "--output", "o.png", "--width", "200", "--height", "100"},
       "exactly one of --width or --height must be set"},
      {{"photo.png", "--output", "o.png"}, "exactly one of --width or --height must be set"},
      {{"photo.jpg", "--output", "o.png", "--width", "10"},
       "HEIF input is not supported by resize — convert to PNG or JPEG first with `vux media convert`"},
      {{"line.png", "--output", "o.png", "--width", "100"},
       "computed output dimensions are zero (W=100, H=0) — increase --width or --height"},
      {{"photo.png", "--width", "10"}, "required flag(s) \"output\" not set"},
      {{"photo.png", "other.png", "--output", "o.png", "--width", "10"}, "accepts 1 arg(s), received 2"},
      // Canvases beyond the pixel budget or the format's sides are refused
      // before they are made.
      {{"photo.png", "--output", "o.png", "--width", "20000"},
       "encode png: image is 20000x15000 (300.0 megapixels), over the limit of 250 megapixels"},
      {{"photo.png", "--output", "o.png", "--height", "2000000000"},
       "encode png: image is 2666666667x2000000000, beyond the png limit of 1000000 pixels per side"},
      {{fx().lossyWebP(), "--output", "o.webp", "--width", "20000"},
       "encode webp: image is 20000x15000, beyond the webp limit of 16383 pixels per side"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"media", "resize"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The full text is compared, and Fails also demands exit code 1 and an empty standard output.
    EXPECT_EQ(e.Fails(args), c.error) << testing::PrintToString(c.args);
  }
  // Checked once after the loop, since the cases that name an output file share these two names.
  EXPECT_FALSE(base::Exists(e.Path("o.png")));
  EXPECT_FALSE(base::Exists(e.Path("o.webp")));
}

}  // namespace
}  // namespace vux::imagescli
