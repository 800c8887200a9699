// vux media convert, run as a user runs it, on real files of every kind it
// reads; the written files are decoded by ffmpeg and compared with what
// they were made from.
#include <sys/stat.h>

#include "base/filepath.h"
#include "imagescli/common.h"

namespace vux::imagescli {
namespace {

// One file per target and input kind; the record, then the pixels.
TEST(imagescli_Convert, SingleFiles) {
  Env e;
  enum Ref { Same, FFmpeg, Smooth, Testsrc };  // what the output is compared with
  struct Case {
    const char* name;
    std::string input;
    std::string output;
    std::string from, to;
    int w, h;
    Ref ref;
    double maxMean;
  } cases[] = {
      {"heic to jpeg", fx().heic(), "photo.jpg", "heif", "jpeg", 96, 64, Testsrc, 8},
      {"png to webp", fx().smoothPNG(), "smooth.webp", "png", "webp", 64, 48, Same, 0},
      {"png to jpeg", fx().smoothPNG(), "smooth.jpg", "png", "jpeg", 64, 48, Smooth, 3},
      {"jpeg to png", fx().plainJPEG(), "plain.png", "jpeg", "png", 64, 48, FFmpeg, 3},
      {"progressive jpeg to png", fx().progressive(), "prog.png", "jpeg", "png", 64, 48, Smooth, 3},
      {"cmyk jpeg to png", fx().cmyk(), "cmyk.png", "jpeg", "png", 64, 48, Smooth, 4},
      {"lossy webp to jpeg", fx().lossyWebP(), "lossy.jpeg", "webp", "jpeg", 64, 48, FFmpeg, 4},
      {"lossless webp to png", fx().losslessWebP(), "lossless.PNG", "webp", "png", 64, 48, Same, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value r = e.Ok({"media", "convert", c.input, "--output", c.output});
    EXPECT_EQ(r["input"], c.input);
    EXPECT_EQ(r["output"], c.output);
    EXPECT_EQ(r["from"], c.from);
    EXPECT_EQ(r["to"], c.to);
    EXPECT_EQ(r["sourceWidth"], c.w);
    EXPECT_EQ(r["sourceHeight"], c.h);
    EXPECT_FALSE(r.contains("status"));
    if (c.to == "jpeg") {
      EXPECT_EQ(r["quality"], 90);
    } else {
      EXPECT_TRUE(r["quality"].is_null());
    }
    const std::string out = e.Path(c.output);
    imaging::Format want = c.to == "png" ? imaging::Format::PNG
                                         : c.to == "jpeg" ? imaging::Format::JPEG : imaging::Format::WebP;
    EXPECT_EQ(imaging::Sniff(base::ReadFile(out).substr(0, 16)), want);
    // Read back by another decoder.
    ti::Pixels got = ti::DecodeWithFFmpeg(out, c.w, c.h, 3);
    switch (c.ref) {
      case Same:
        EXPECT_EQ(ti::Compare(got, Decoded(c.input)).max, 0);
        break;
      case FFmpeg:
        EXPECT_LE(ti::Compare(got, ti::DecodeWithFFmpeg(c.input, c.w, c.h, 3)).mean, c.maxMean);
        break;
      case Smooth:
        EXPECT_LE(ti::Compare(got, fx().smooth()).mean, c.maxMean);
        break;
      case Testsrc:
        EXPECT_LE(ti::Compare(got, ti::DecodeWithFFmpeg(ti::Testsrc(e.work, "src.png", c.w, c.h), c.w, c.h, 3)).mean,
                  c.maxMean);
        break;
    }
  }
}

// Conversions to JPEG flatten transparency onto white; WebP keeps alpha.
TEST(imagescli_Convert, Transparency) {
  Env e;
  e.Ok({"media", "convert", fx().alphaPNG(), "--output", "a.jpg"});
  e.Ok({"media", "convert", fx().alphaPNG(), "--output", "a.webp"});
  ti::Pixels src = ti::DecodeWithFFmpeg(fx().alphaPNG(), 64, 48, 4);
  ti::Pixels jpg = ti::DecodeWithFFmpeg(e.Path("a.jpg"), 64, 48, 3);
  ti::Pixels webp = ti::DecodeWithFFmpeg(e.Path("a.webp"), 64, 48, 4);
  int whiteLeft = 0, keptRight = 0;
  for (int y = 4; y < 44; y++) {
    for (int x = 4; x < 60; x++) {
      if (x == 30 || x == 31 || x == 32 || x == 33) continue;  // the 8x8 block at the edge mixes both
      const size_t i = static_cast<size_t>(y * 64 + x);
      if (x < 32) {
        whiteLeft += jpg.pix[i * 3] >= 245 && jpg.pix[i * 3 + 1] >= 245 && jpg.pix[i * 3 + 2] >= 245;
        EXPECT_EQ(webp.pix[i * 4 + 3], 0);
      } else {
        keptRight += std::abs(jpg.pix[i * 3 + 1] - src.pix[i * 4 + 1]) < 48;
        EXPECT_EQ(webp.pix[i * 4 + 3], 255);
        for (int c = 0; c < 3; c++) EXPECT_EQ(webp.pix[i * 4 + c], src.pix[i * 4 + c]);
      }
    }
  }
  EXPECT_EQ(whiteLeft, 40 * 26);
  EXPECT_GT(keptRight, 40 * 26 * 9 / 10);
}

TEST(imagescli_Convert, Quality) {
  Env e;
  Value r = e.Ok({"media", "convert", fx().smoothPNG(), "--output", "q50.jpg", "--quality", "50"});
  EXPECT_EQ(r["quality"], 50);
  e.Ok({"media", "convert", fx().smoothPNG(), "--output", "q100.jpg", "--quality", "100"});
  EXPECT_LT(base::ReadFile(e.Path("q50.jpg")).size(), base::ReadFile(e.Path("q100.jpg")).size());
  r = e.Ok({"media", "convert", fx().plainJPEG(), "--output", "q.png", "--quality", "50"});
  EXPECT_TRUE(r["quality"].is_null());
}

TEST(imagescli_Convert, Refusals) {
  Env e;
  const std::string pngAsJpg = e.Put(fx().smoothPNG(), "pic.jpg");
  const std::string gifPath = e.Put(fx().gif(), "anim.gif");
  const std::string empty = e.Path("empty.png");
  base::WriteFile(empty, "", 0644);
  base::MkdirAll(e.Path("folder"), 0755);
  e.Put(fx().smoothPNG(), "folder/x.png");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{pngAsJpg, "--output", "pic.png"}, "input is already png — nothing to convert"},
      {{gifPath, "--output", "a.png"},
       "unsupported input format: file \"" + gifPath + "\" is not PNG, JPEG, WebP, or HEIF/HEIC"},
      {{empty, "--output", "a.jpg"}, "read input header: EOF"},
      {{"missing.png", "--output", "a.jpg"}, "open input: open missing.png: no such file or directory"},
      {{fx().smoothPNG(), "--output", "a.png", "--quality", "0"}, "--quality must be between 1 and 100"},
      {{fx().smoothPNG(), "--output", "a.png", "--quality", "101"}, "--quality must be between 1 and 100"},
      {{fx().smoothPNG(), "--output", "a.gif"},
       "cannot infer target format from --output extension \".gif\" (use .jpg, .jpeg, .png, or .webp)"},
      {{fx().smoothPNG(), "--output", "noext"},
       "cannot infer target format from --output extension \"\" (use .jpg, .jpeg, .png, or .webp)"},
      {{"folder"}, "--output is required (or pass --output-dir + --to for batch mode)"},
      {{"folder", "--output-dir", "out", "--to", "png"}, "\"folder\" is a directory — pass -r/--recursive to walk it"},
      {{"folder", "-r", "--output-dir", "out", "--to", "gif"},
       "--to: unsupported target \"gif\" (use jpg, jpeg, png, or webp)"},
      {{"a.png", "b.png", "--output", "x.png"}, "--output is for single-file mode; use --output-dir + --to for batch"},
      {{"folder", "-r", "--to", "png"}, "batch mode requires --output-dir"},
      {{"folder", "-r", "--output-dir", "out"}, "batch mode requires --to (jpg|jpeg|png|webp)"},
      {{"folder", "-r", "--output-dir", "out", "--to", "png", "--include", "*.png,["},
       "--include: invalid glob \"[\": syntax error in pattern"},
      {{"folder", "-r", "--output-dir", "out", "--to", "png", "--exclude", "a\\"},
       "--exclude: invalid glob \"a\\\\\": syntax error in pattern"},
      {{"nothing-*.png", "--output-dir", "out", "--to", "png"}, "no files matched"},
      {{}, "requires at least 1 arg(s), only received 0"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"media", "convert"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(e.Fails(args), c.error) << testing::PrintToString(c.args);
  }
  // Nothing was written by any of them; the batch folder is made only
  // once the files are found.
  EXPECT_FALSE(base::Exists(e.Path("out")));
  EXPECT_FALSE(base::Exists(e.Path("pic.png")));
  EXPECT_FALSE(base::Exists(e.Path("a.jpg")));
}

TEST(imagescli_Convert, HEIFWithoutTheDecoder) {
  Env e;
  BlackBoxOptions o;
  o.env["PATH"] = "/nonexistent";
  EXPECT_EQ(e.Fails({"media", "convert", fx().heic(), "--output", "p.jpg"}, 1, o),
            "HEIF transcoding not available on this platform: HEIF input requires libheif's `heif-dec` (or "
            "`heif-convert`). Install with: apt install libheif-examples (Debian/Ubuntu) or apk add libheif-tools "
            "(Alpine)");
}

TEST(imagescli_Convert, BatchManifestAndCollisions) {
  Env e;
  e.Put(fx().heic(), "one/a.heic");
  e.Put(fx().smoothPNG(), "two/a.png");
  e.Put(fx().lossyWebP(), "two/b.webp");
  base::WriteFile(e.Path("two/broken.png"), base::ReadFile(fx().smoothPNG()).substr(0, 100), 0644);
  BlackBoxResult r = e.Run({"media", "convert", "one/a.heic", "two/a.png", "two/b.webp", "two/broken.png",
                            "--output-dir", "out/sub", "--to", "JPG", "--concurrency", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value m = Parse(r.out);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0]["input"], "one/a.heic");
  EXPECT_EQ(m[0]["output"], "out/sub/a.jpg");
  EXPECT_EQ(m[0]["status"], "ok");
  EXPECT_EQ(m[0]["from"], "heif");
  // The second claimant of out/sub/a.jpg is not converted.
  EXPECT_EQ(J(m[1]), J({{"input", "two/a.png"},
                        {"status", "error"},
                        {"error", "output collision: \"out/sub/a.jpg\" would overwrite output of \"one/a.heic\""}}));
  EXPECT_EQ(m[2]["output"], "out/sub/b.jpg");
  EXPECT_EQ(m[2]["status"], "ok");
  EXPECT_EQ(m[3]["status"], "error");
  EXPECT_EQ(m[3]["output"], "out/sub/broken.jpg");
  EXPECT_EQ(m[3]["error"].get<std::string>().rfind("decode input: png: ", 0), 0u) << m[3];
  EXPECT_FALSE(base::Exists(e.Path("out/sub/broken.jpg")));
  // One progress line per handled input, counted against all four.
  for (const char* line : {"] converted one/a.heic -> out/sub/a.jpg", "] converted two/b.webp -> out/sub/b.jpg",
                           "] failed two/broken.png: decode input: png: "}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
  EXPECT_NE(r.err.find("[3/4]"), std::string::npos);
  EXPECT_EQ(r.err.find("[4/4]"), std::string::npos);
  EXPECT_EQ(r.err.find("[vux]"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(e.Path("out/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Files named directly are taken as they are; walked folders and globs are
// filtered; hidden entries are skipped.
TEST(imagescli_Convert, BatchWalksAndFilters) {
  Env e;
  e.Put(fx().smoothPNG(), "lib/a.png");
  e.Put(fx().plainJPEG(), "lib/b.jpg");
  e.Put(fx().smoothPNG(), "lib/deep/c.png");
  e.Put(fx().smoothPNG(), "lib/.hidden/d.png");
  e.Put(fx().smoothPNG(), "lib/.e.png");
  e.Put(fx().lossyWebP(), "f.webp");
  Value m = e.Ok({"media", "convert", "lib", "f.webp", "-r", "--include", "*.png, *.jpg", "--exclude", "b.*",
                  "--output-dir", "out", "--to", "webp"});
  std::vector<std::string> inputs;
  for (const auto& rec : m) inputs.push_back(rec["input"]);
  EXPECT_EQ(inputs, (std::vector<std::string>{"lib/a.png", "lib/deep/c.png", "f.webp"}));
  EXPECT_EQ(m[2]["error"], "input is already webp — nothing to convert");
  EXPECT_EQ(ti::Compare(Decoded(e.Path("out/c.webp")), Decoded(fx().smoothPNG())).max, 0);
}

// An output that names one of the inputs is refused (a PNG named x.jpg
// converted to JPEG in its own folder would replace itself).
TEST(imagescli_Convert, BatchNeverOverwritesAnInput) {
  Env e;
  const std::string x = e.Put(fx().smoothPNG(), "x.jpg");
  e.Put(fx().plainJPEG(), "y.png");
  const std::string before = base::ReadFile(x);
  Value m = e.Ok({"media", "convert", "x.jpg", "y.png", "--output-dir", ".", "--to", "jpg"});
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]["error"], "output collision: \"x.jpg\" would overwrite input \"x.jpg\"");
  EXPECT_FALSE(m[0].contains("output"));
  // y.png's output y.jpg is a new name: converted.
  EXPECT_EQ(m[1]["status"], "error");
  EXPECT_EQ(m[1]["error"], "input is already jpeg — nothing to convert");
  EXPECT_EQ(base::ReadFile(x), before);
}

// A replaced output keeps its permissions; a new one gets 0666 less the
// umask; a failed encode never leaves a partial file.
TEST(imagescli_Convert, OutputFiles) {
  Env e;
  const std::string out = e.Path("keep.png");
  base::WriteFile(out, "old", 0600);
  ::chmod(out.c_str(), 0640);
  e.Ok({"media", "convert", fx().plainJPEG(), "--output", "keep.png"});
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  e.Ok({"media", "convert", fx().plainJPEG(), "--output", "new.png"});
  ASSERT_EQ(::stat(e.Path("new.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // the test runner's umask is 022
  EXPECT_EQ(base::filepath::Glob(e.Path(".*")), std::vector<std::string>{});
}

}  // namespace
}  // namespace vux::imagescli

namespace vux::imagescli {
namespace {

// In single-file mode the output is never the input, by any name: itself, a
// link to it, or a path through ".." (convert, resize and smartcrop alike,
// --yes or not). Nothing is read or sent before the refusal.
// A HEIF photo whose name reads like one of the decoder's options is the
// file it names.
TEST(imagescli_Convert, HEIFNamedLikeAnOption) {
  Env e;
  e.Put(fx().heic(), "-i.heic");
  Value r = e.Ok({"media", "convert", "--output", "out.png", "--", "-i.heic"});
  EXPECT_EQ(r["from"], "heif");
  EXPECT_EQ(r["sourceWidth"], 96);
  EXPECT_EQ(Decoded(e.Path("out.png")).w, 96);
}

// A name of 250 bytes is written: the temporary file beside it is named
// within the file system's 255 bytes.
TEST(imagescli_Convert, LongNames) {
  Env e;
  const std::string stem(246, 'n');
  e.Put(fx().smoothPNG(), stem + ".png");
  Value m = e.Ok({"media", "convert", "--output-dir", "od", "--to", "jpg", stem + ".png"});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["status"], "ok") << m;
  EXPECT_EQ(Decoded(e.Path("od/" + stem + ".jpg")).w, 64);
  e.Ok({"media", "convert", stem + ".png", "--output", stem + ".webp"});
  EXPECT_EQ(Decoded(e.Path(stem + ".webp")).w, 64);
  EXPECT_EQ(base::filepath::Glob(e.Path(".*")).size(), 0u);
}

TEST(imagescli_SingleFile, OutputThatIsTheInputIsRefused) {
  Env e;
  // A PNG named .jpg: converting it to JPEG would otherwise replace it.
  const std::string photo = e.Put(fx().smoothPNG(), "photo.jpg");
  const std::string before = base::ReadFile(photo);
  base::MkdirAll(e.Path("sub"), 0755);
  ASSERT_EQ(::symlink(photo.c_str(), e.Path("link.jpg").c_str()), 0);
  for (const char* out : {"photo.jpg", "link.jpg", "sub/../photo.jpg"}) {
    const std::string want = std::string("refusing to render over an input: the output \"") + out +
                             "\" is the same file as the input \"photo.jpg\"";
    const std::vector<std::string> runs[] = {
        {"media", "convert", "photo.jpg", "--output", out},
        {"media", "resize", "photo.jpg", "--width", "32", "--output", out},
        {"media", "smartcrop", "photo.jpg", "--aspect", "1:1", "--output", out, "--yes"},
    };
    for (const auto& args : runs) EXPECT_EQ(e.Fails(args), want) << args[1] << " " << out;
  }
  EXPECT_EQ(base::ReadFile(photo), before);
  EXPECT_EQ(e.gemini.GenerateModels().size(), 0u);
}

}  // namespace
}  // namespace vux::imagescli
