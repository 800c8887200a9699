// vux media smartcrop, run as a user runs it, with the subject detector
// answered by the fake Gemini: windows placed by boxes and by the
// heuristic, the subject cache across runs (calls, retries, exhaustion),
// at most four detections at once, batches, prompts on a terminal, and
// photos from an album of the fake platform.
#include <sys/stat.h>

#include <thread>

#include "base/base64.h"
#include "base/digest.h"
#include "base/filepath.h"
#include "imagescli/common.h"
#include "imagetools/imagetools.h"
#include "support/media.h"
#include "support/fake_server.h"
#include "support/pty.h"

namespace vux::imagescli {
namespace {

using testsupport::GeminiReply;
using testsupport::PtyStep;
using testsupport::Reply;

// The fake keeps its queued replies and its recorded requests under this model name, so it has to
// be the name the command asks for. The cache test also expects it in the "model" field of a saved
// entry.
constexpr const char* kModel = "gemini-3-flash-preview";

// Answers in the shape the detector is expected to return: x and y are the top left corner of the
// subject and w and h its size, as fractions of the photo. So x 0.7 with w 0.2 on a photo 400
// pixels wide covers 280 to 360. With found false the four numbers carry nothing, and the tests
// pass zeros.
GeminiReply boxReply(bool found, double x, double y, double w, double h) {
  return GeminiReply::JSON(Value{{"found", found}, {"x", x}, {"y", y}, {"w", w}, {"h", h}});
}

// The default place of the cache, under the home folder of the test's own box. Runs within one Env
// therefore share a cache, and a new Env starts without one.
std::string cachePath(const Env& e) { return e.box.Home() + "/.vux/collage-subjects.json"; }

// Reads the file anew on each call, so a test can look at it between runs. Call it only after a
// run has saved something, because there is no fallback for a missing file.
Value cacheFile(const Env& e) { return Parse(base::ReadFile(cachePath(e))); }

// The images the detector was sent, decoded.
std::vector<imaging::Image> sentImages(const Env& e) {
  // The images come out in the order the fake recorded the requests. When several detections run
  // at once that order is not fixed, so such tests search the result and do not index it.
  std::vector<imaging::Image> out;
  for (const Value& body : e.gemini.GenerateBodies(kModel)) {
    for (const Value& part : body["contents"][0]["parts"]) {
      // The parts of a request hold the prompt text as well as the picture, and only the picture
      // has inlineData.
      if (part.contains("inlineData")) {
        // The thumbnail is expected to be JPEG whatever the type of the photo; the first test
        // sends a PNG and still passes here.
        EXPECT_EQ(part["inlineData"]["mimeType"], "image/jpeg");
        out.push_back(imaging::Decode(base::DecodeBase64(part["inlineData"]["data"].get<std::string>())).image);
      }
    }
  }
  return out;
}

TEST(imagescli_Smartcrop, DetectedSubjectPlacesTheWindow) {
  Env e;
  e.Put(fx().big(), "photo.png");  // 400x300
  // The middle of the box is at 0.7 + 0.2 / 2 = 0.8 of the width, pixel 320. A 300 pixel window
  // centred there would start at 170, but the photo leaves room only up to 400 - 300 = 100, so the
  // expected x is 100. The centred heuristic would give 50, which shows that the box was used.
  e.gemini.Queue(kModel, boxReply(true, 0.7, 0.2, 0.2, 0.3));
  BlackBoxResult r = e.Run({"media", "smartcrop", "photo.png", "--aspect", "1:1", "--output", "crop.png"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The whole record is compared, so a field that is added, dropped or renamed fails here. The
  // other tests look at single fields.
  EXPECT_EQ(J(Parse(r.out)), J({{"input", "photo.png"},
                                 {"output", "crop.png"},
                                 {"format", "png"},
                                 {"sourceWidth", 400},
                                 {"sourceHeight", 300},
                                 {"crop", {{"x", 100}, {"y", 0}, {"width", 300}, {"height", 300}}},
                                 {"outputWidth", 300},
                                 {"outputHeight", 300},
                                 {"subject", "detected"},
                                 {"upscaled", false},
                                 {"status", "ok"},
                                 {"clue", ""}}));
  // The window is cut unchanged (no resampling at native size).
  const std::string ref = ti::FFmpegStill(e.work, "ref.png", {"-i", fx().big(), "-vf", "crop=300:300:100:0"});
  // A greatest pixel difference of 0 is a fair demand because both files are PNG, which loses
  // nothing. The same comparison on JPEG output would fail on coding noise.
  EXPECT_EQ(ti::Compare(Decoded(e.Path("crop.png")), Decoded(ref)).max, 0);
  // One detection, from a thumbnail of the photo (small photos keep their size).
  auto sent = sentImages(e);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].W, 400);
  EXPECT_EQ(sent[0].H, 300);
  EXPECT_NE(r.err.find("[vux] smart-crop: detecting subjects in 1 photo(s)..."), std::string::npos);
  EXPECT_NE(r.err.find("[vux] smart-crop: saved subject boxes to " + cachePath(e)), std::string::npos);
}

TEST(imagescli_Smartcrop, SizesAndScaling) {
  Env e;
  // With no subject found, each crop in this test is placed by the heuristic, so the expected
  // offsets depend on the sizes alone. A default reply is used because the number of detections
  // does not matter here.
  e.gemini.Default(kModel, boxReply(false, 0, 0, 0, 0));
  ti::FFmpegStill(e.work, "sq.jpg", {"-f", "lavfi", "-i", "testsrc2=size=100x100", "-frames:v", "1"});
  ti::FFmpegStill(e.work, "small.png", {"-f", "lavfi", "-i", "testsrc2=size=80x60", "-frames:v", "1"});
  ti::FFmpegStill(e.work, "large.png", {"-f", "lavfi", "-i", "testsrc2=size=200x200", "-frames:v", "1"});

  // --size on a smaller photo: the 4:5 window is upscaled to exactly WxH.
  BlackBoxResult r = e.Run({"media", "smartcrop", "sq.jpg", "--size", "108X135", "--output", "up.jpg"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value v = Parse(r.out);
  EXPECT_EQ(J(v["crop"]), J({{"x", 10}, {"y", 0}, {"width", 80}, {"height", 100}}));
  EXPECT_EQ(v["outputWidth"], 108);
  EXPECT_EQ(v["outputHeight"], 135);
  EXPECT_EQ(v["upscaled"], true);
  EXPECT_EQ(v["subject"], "heuristic");
  EXPECT_NE(r.err.find("[vux] smartcrop: \"sq.jpg\" is smaller than the target — upscaling 80x100 -> 108x135"),
            std::string::npos);
  imaging::Decoded d = imaging::Decode(base::ReadFile(e.Path("up.jpg")));
  EXPECT_EQ(d.format, imaging::Format::JPEG);
  EXPECT_EQ(d.image.W, 108);
  EXPECT_EQ(d.image.H, 135);

  // --size --no-scale cuts exactly; a smaller photo is refused.
  v = e.Ok({"media", "smartcrop", "large.png", "--size", "60x50", "--no-scale", "--output", "cut.png"});
  // Across, the window is centred: (200 - 60) / 2 = 70. Down, it sits 15 percent into the free
  // height, nearer the top: 0.15 * (200 - 50) = 22.5, rounded to 23.
  EXPECT_EQ(J(v["crop"]), J({{"x", 70}, {"y", 23}, {"width", 60}, {"height", 50}}));
  EXPECT_EQ(v["upscaled"], false);
  const std::string ref = ti::FFmpegStill(e.work, "ref.png", {"-i", e.Path("large.png"), "-vf", "crop=60:50:70:23"});
  EXPECT_EQ(ti::Compare(Decoded(e.Path("cut.png")), Decoded(ref)).max, 0);
  // The photo is 80x60, so a 100x100 window cannot be cut from it. Without scaling there is no way
  // to reach the size, and the command refuses where the first case enlarged.
  EXPECT_EQ(e.Fails({"media", "smartcrop", "small.png", "--size", "100x100", "--no-scale", "--output", "x.png"}),
            "source is 80x60 — smaller than --size 100x100; omit --no-scale to allow scaling");

  // --size downscaling resamples the window.
  v = e.Ok({"media", "smartcrop", "large.png", "--size", "50x25", "--output", "down.png"});
  // The target 50x25 is 2:1, so the window takes the full width and half the height, 200x100. The
  // free height is 100 and 15 percent of it gives y = 15. The window is then reduced by four,
  // which does not count as upscaled.
  EXPECT_EQ(J(v["crop"]), J({{"x", 0}, {"y", 15}, {"width", 200}, {"height", 100}}));
  EXPECT_EQ(v["upscaled"], false);
  EXPECT_EQ(Decoded(e.Path("down.png")).w, 50);

  // A JPEG stream under a .png name is written as JPEG.
  e.Put(e.Path("sq.jpg"), "jpeg-data.png");
  v = e.Ok({"media", "smartcrop", "jpeg-data.png", "--aspect", "1:1", "--output", "o.png", "--quality", "50"});
  EXPECT_EQ(v["format"], "jpeg");
  // The first three bytes are enough to tell a JPEG, so the check looks at the content and not at
  // the name, which still ends in .png.
  EXPECT_EQ(imaging::Sniff(base::ReadFile(e.Path("o.png")).substr(0, 3)), imaging::Format::JPEG);
}

TEST(imagescli_Smartcrop, Refusals) {
  Env e;
  e.Put(fx().big(), "a.png");
  e.Put(fx().big(), "exists.png");
  base::MkdirAll(e.Path("clips"), 0755);
  // The folder holds a text file, a video and a HEIC but nothing that can be cropped, so the
  // folder case below ends with no photos found. The video and the HEIC are also expected to be
  // named in skip notices.
  base::WriteFile(e.Path("clips/readme.txt"), "not a photo", 0644);
  testsupport::media::Video(e.Path("clips"), {.seconds = 0.5, .width = 64, .height = 48, .audio = false}, "v.mp4");
  e.Put(fx().heic(), "clips/p.heic");
  // Each case is given valid arguments apart from the one under test, except where two problems
  // are combined to show which is reported first. The message is compared in full, so a change of
  // wording in the tool has to be made here too.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"a.png", "--aspect", "1:1", "--output", "o.png", "--quality", "0"}, "--quality must be between 1 and 100"},
      {{"--aspect", "1:1", "--output", "o.png"},
       "provide source photos: positional paths, --folder <dir>, or --album <id|name>"},
      {{"a.png", "--folder", "clips", "--aspect", "1:1", "--output-dir", "o"},
       "--folder, --album, and positional paths are mutually exclusive — pass exactly one source"},
      {{"a.png", "a.png", "--aspect", "1:1", "--output", "o.png"},
       "--output is for single-file mode; use --output-dir for batch"},
      {{"--folder", "clips", "--aspect", "1:1"}, "batch mode requires --output-dir"},
      {{"a.png", "--aspect", "1:1"}, "--output is required (or pass --output-dir for batch mode)"},
      {{"a.png", "--aspect", "1:1", "--output", "exists.png"},
       "--output \"exists.png\" already exists — pass --yes to overwrite"},
      {{"a.png", "--size", "10x10", "--aspect", "1:1", "--output", "o.png"},
       "--size and --aspect are mutually exclusive; pass one or the other"},
      {{"a.png", "--size", "1080x", "--output", "o.png"},
       "size must be WxH in positive pixels (e.g. 1080x1350), got \"1080x\""},
      {{"a.png", "--size", "0x100", "--output", "o.png"},
       "size must be WxH in positive pixels (e.g. 1080x1350), got \"0x100\""},
      {{"a.png", "--aspect", "4:0", "--output", "o.png"},
       "aspect must be W:H with positive integers (e.g. 4:5), got \"4:0\""},
      // Without a terminal a missing target is an error before anything is read.
      {{"missing.png", "--output", "o.png"}, "--size or --aspect is required (e.g. --size 1080x1350 or --aspect 4:5)"},
      {{"missing.png", "--aspect", "3:2", "--no-scale", "--output", "o.png"},
       "--no-scale requires --size (aspect mode already never resamples)"},
      {{"a.png", "--size", "30000x30000", "--output", "o.png"},
       "--size 30000x30000: image is 30000x30000 (900.0 megapixels), over the limit of 250 megapixels"},
      {{"--folder", "clips", "--aspect", "1:1", "--output-dir", "o"},
       "no photos found in the source (smartcrop is photos-only; HEIF/HEIC must be converted first with `vux "
       "media convert`)"},
      {{"gone.jpg", "--aspect", "1:1", "--output", "o.png"},
       "source \"gone.jpg\": stat gone.jpg: no such file or directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"media", "smartcrop"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    BlackBoxResult r = e.Run(args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // The error is taken from the last envelope the command printed, not from its progress lines.
    // The arguments are added to the failure text because the cases share this one line.
    EXPECT_EQ(testsupport::LastEnvelope(r).value("error", ""), c.error) << testing::PrintToString(c.args);
    // Two cases start with --folder. The one without --output-dir has four arguments and is
    // refused for that, while the longer one gets as far as listing the folder and so prints the
    // skip notices.
    if (c.args[0] == "--folder" && c.args.size() > 4) {
      EXPECT_NE(r.err.find("[vux] skipping \"clips/v.mp4\" — smartcrop is photos-only"), std::string::npos);
      EXPECT_NE(r.err.find("[vux] skipping \"clips/p.heic\" — HEIF/HEIC is not supported; convert it first"),
                std::string::npos);
    }
  }
  EXPECT_EQ(e.gemini.GenerateModels().size(), 0u) << "no refusal reaches Gemini";
  // A refused run must leave nothing behind, neither the output folder of the batch case nor the
  // single output file.
  EXPECT_FALSE(base::Exists(e.Path("o")));
  EXPECT_FALSE(base::Exists(e.Path("o.png")));
  // The alias works too.
  e.gemini.Queue(kModel, boxReply(false, 0, 0, 0, 0));
  // The same exists.png was refused in the table above; --yes is what lets it be overwritten now.
  e.Ok({"media", "smart-crop", "a.png", "--aspect", "1:1", "--output", "exists.png", "--yes"});
}

TEST(imagescli_Smartcrop, BatchManifest) {
  Env e;
  // The heuristic places all the windows in this test, and a default reply serves however many
  // calls the batch makes.
  e.gemini.Default(kModel, boxReply(false, 0, 0, 0, 0));
  e.Put(fx().big(), "one/a.png");
  e.Put(fx().big(), "two/a.png");
  e.Put(fx().plainJPEG(), "two/b.jpeg");
  e.Put(fx().lossyWebP(), "two/c.webp");
  e.Put(fx().heic(), "two/d.jpg");  // a HEIC under a .jpg name
  // The second a.png has the same base name as the first, so both would be written to
  // out/a-smartcrop.png. A concurrency of 0 must still process the batch and not hang or refuse.
  BlackBoxResult r = e.Run({"media", "smartcrop", "one/a.png", "two/a.png", "two/b.jpeg", "two/c.webp", "two/d.jpg",
                            "--aspect", "2:1", "--output-dir", "out", "--concurrency", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value m = Parse(r.out);
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0]["status"], "ok");
  EXPECT_EQ(m[0]["output"], "out/a-smartcrop.png");
  // At 2:1 the window takes the full width of 400 and a height of 200. Of the 100 free rows 15
  // percent lie above it, which gives y = 15.
  EXPECT_EQ(J(m[0]["crop"]), J({{"x", 0}, {"y", 15}, {"width", 400}, {"height", 200}}));
  // The first input keeps the output name and the later one is refused. Its record has no output,
  // whereas the HEIC below did run and failed, so its record still names one.
  EXPECT_EQ(J(m[1]), J({{"input", "two/a.png"},
                         {"status", "error"},
                         {"error", "output collision: \"out/a-smartcrop.png\" would overwrite output of \"one/a.png\""}}));
  EXPECT_EQ(m[2]["output"], "out/b-smartcrop.jpeg");
  EXPECT_EQ(m[2]["format"], "jpeg");
  EXPECT_EQ(m[3]["output"], "out/c-smartcrop.webp");
  EXPECT_EQ(m[3]["format"], "webp");
  EXPECT_EQ(J(m[4]), J({{"input", "two/d.jpg"},
                         {"output", "out/d-smartcrop.jpg"},
                         {"status", "error"},
                         {"error", "HEIF input is not supported by smartcrop — convert to PNG or JPEG first with "
                                   "`vux media convert`"}}));
  EXPECT_NE(r.err.find("] cropped two/c.webp -> out/c-smartcrop.webp"), std::string::npos);
  EXPECT_NE(r.err.find("] failed two/d.jpg: HEIF input is not supported"), std::string::npos);
  // The refused input counts in the total but prints no progress line, so four lines are numbered
  // out of five and the count stops at 4.
  EXPECT_NE(r.err.find("[4/5]"), std::string::npos);
  EXPECT_EQ(r.err.find("[5/5]"), std::string::npos);
  // The HEIC could not be made into a thumbnail: a final failure, never sent.
  EXPECT_NE(r.err.find("[vux] smart-crop: thumbnail \"two/d.jpg\" failed (HEIF not supported for detection — "
                       "convert first) — using heuristic crop"),
            std::string::npos);
  // Five photos without the HEIC make four calls. The photo with the colliding output is still
  // detected, and although its bytes equal those of one/a.png the two are asked for separately
  // within this one run.
  EXPECT_EQ(e.gemini.GenerateBodies(kModel).size(), 4u);
  const std::string dHash = base::SHA256File(e.Path("two/d.jpg"));
  // A final failure is stored with the attempt count already at the limit of 3, so later runs skip
  // the photo without a special case.
  EXPECT_EQ(cacheFile(e)["entries"][dHash]["attempts"], 3);
  for (const char* f : {"out/a-smartcrop.png", "out/b-smartcrop.jpeg", "out/c-smartcrop.webp"}) {
    EXPECT_TRUE(base::Exists(e.Path(f))) << f;
  }
}

// The cache: a photo is detected once per clue; a content-identical copy
// under another name hits; a new clue is a new key; a success without a
// subject is final too.
TEST(imagescli_Smartcrop, CacheAvoidsRepeatCalls) {
  Env e;
  e.Put(fx().big(), "a.png");
  e.Put(fx().big(), "copy.png");
  e.Put(fx().smoothPNG(), "plain.png");
  // Queued replies are handed out in the order of the calls, so these three belong to a.png, to
  // a.png with a clue, and to plain.png. A run that missed the cache when it should hit would take
  // the reply meant for a later one.
  e.gemini.Queue(kModel, boxReply(true, 0.1, 0.1, 0.2, 0.2));
  e.gemini.Queue(kModel, boxReply(true, 0.6, 0.1, 0.2, 0.2));
  e.gemini.Queue(kModel, boxReply(false, 0, 0, 0, 0));
  auto crop = [&](const std::string& in, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"media", "smartcrop", in, "--aspect", "1:1", "--output", "o.png", "--yes"};
    args.insert(args.end(), extra.begin(), extra.end());
    return e.Ok(args);
  };
  // The box has its middle at 0.2 of 400, pixel 80, and a window starting at 80 - 150 = -70 is
  // moved to 0. The reply for the clue has its middle at 0.7, pixel 280, and 280 - 150 = 130 is
  // moved back to 100. The two offsets tell which detection was used.
  EXPECT_EQ(crop("a.png", {})["crop"]["x"], 0);
  EXPECT_EQ(crop("copy.png", {})["crop"]["x"], 0);
  EXPECT_EQ(e.gemini.GenerateBodies(kModel).size(), 1u);
  Value v = crop("a.png", {"--clue", "the dog on the right"});
  EXPECT_EQ(v["crop"]["x"], 100);
  EXPECT_EQ(v["clue"], "the dog on the right");
  EXPECT_EQ(e.gemini.GenerateBodies(kModel).size(), 2u);
  // The request is searched as JSON text, where the quotes around the clue are escaped, hence the
  // backslashes in the expected string.
  EXPECT_NE(json::Marshal(e.gemini.GenerateBodies(kModel)[1]).find("USER GUIDANCE: the user asked: \\\"the dog on the right\\\""),
            std::string::npos);
  // Spaces around the clue are removed before the key is made, so this finds the entry of the run
  // above and the call count stays at 2.
  EXPECT_EQ(crop("a.png", {"--clue", "  the dog on the right "})["crop"]["x"], 100);
  EXPECT_EQ(e.gemini.GenerateBodies(kModel).size(), 2u);
  // Found nothing: heuristic now and later, asked once.
  EXPECT_EQ(crop("plain.png", {})["subject"], "heuristic");
  EXPECT_EQ(crop("plain.png", {})["subject"], "heuristic");
  EXPECT_EQ(e.gemini.GenerateBodies(kModel).size(), 3u);
  Value entries = cacheFile(e)["entries"];
  // Three entries come from six runs: a.png and its copy share one, a.png with the clue has its
  // own, and plain.png has one although nothing was found in it.
  EXPECT_EQ(entries.size(), 3u);
  const std::string hash = base::SHA256File(e.Path("a.png"));
  // Without a clue the key is the bare SHA-256 of the file. The later hit through copy.png leaves
  // the sourcePath of the photo that was detected first.
  EXPECT_EQ(entries[hash]["sourcePath"], "a.png");
  EXPECT_EQ(entries[hash]["model"], kModel);
  EXPECT_EQ(entries[hash]["version"], 2);
  EXPECT_EQ(entries[imagetools::subjectCacheKey(hash, "the dog on the right")]["clue"], "the dog on the right");
  struct stat st;
  ASSERT_EQ(::stat(cachePath(e).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. Only the owner may read the
  // cache.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A transient failure is retried on later runs, three attempts in all; a
// reply that does not parse is final at once.
TEST(imagescli_Smartcrop, RetriesAndExhaustion) {
  Env e;
  e.Put(fx().big(), "net.png");
  e.Put(fx().smoothPNG(), "garbled.png");
  const std::string netKey = base::SHA256File(e.Path("net.png"));
  const std::string badKey = base::SHA256File(e.Path("garbled.png"));
  auto run = [&](const std::vector<std::string>& photos) {
    std::vector<std::string> args = {"media", "smartcrop"};
    args.insert(args.end(), photos.begin(), photos.end());
    args.insert(args.end(), {"--aspect", "1:1", "--output-dir", "out"});
    BlackBoxResult r = e.Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // A failed detection does not fail the command: the exit code stays 0 and the crop is placed
    // by the heuristic, on each of the runs in this test.
    for (const auto& rec : Parse(r.out)) EXPECT_EQ(rec["subject"], "heuristic");
    return r;
  };
  // A reply that does not parse: final at once.
  e.gemini.Queue(kModel, GeminiReply::Text("this is not JSON"));
  BlackBoxResult r = run({"garbled.png"});
  EXPECT_NE(r.err.find("[vux] smart-crop: detect \"garbled.png\" failed (parse subject JSON"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("(won't retry)"), std::string::npos);
  Value entries = cacheFile(e)["entries"];
  // The count jumps to 3 after a single call. That is how a failure that a retry would not cure is
  // kept from being asked again.
  EXPECT_EQ(entries[badKey]["attempts"], 3);
  EXPECT_EQ(entries[badKey]["failed"], true);

  // A server error: tried again on each of the next runs, three times in all.
  e.gemini.Default(kModel, GeminiReply::ServerError());
  for (int attempt = 1; attempt <= 3; attempt++) {
    SCOPED_TRACE(attempt);
    // Both photos are passed each time, but garbled.png is already given up. So one photo is
    // detected and one is skipped, and the single new call per run is for net.png.
    r = run({"garbled.png", "net.png"});
    EXPECT_NE(r.err.find("[vux] smart-crop: detecting subjects in 1 photo(s)..."), std::string::npos);
    EXPECT_NE(r.err.find("[vux] smart-crop: skipping 1 photo(s) that failed detection before — using heuristic crop"),
              std::string::npos);
    EXPECT_NE(r.err.find("[vux] smart-crop: detect \"net.png\" failed ("), std::string::npos);
    EXPECT_NE(r.err.find(attempt < 3 ? "(will retry next run)" : "(won't retry)"), std::string::npos);
    entries = cacheFile(e)["entries"];
    EXPECT_EQ(entries[netKey]["attempts"], attempt);
    EXPECT_NE(entries[netKey]["lastError"].get<std::string>().find("500"), std::string::npos);
  }
  // One call for garbled.png and three for net.png. The number also shows that a server error is
  // not retried within a run.
  EXPECT_EQ(e.gemini.GenerateBodies(kModel).size(), 4u);
  // Both given up: no call, nothing saved.
  r = run({"garbled.png", "net.png"});
  EXPECT_NE(r.err.find("skipping 2 photo(s) that failed detection before"), std::string::npos);
  EXPECT_EQ(r.err.find("detecting subjects"), std::string::npos);
  EXPECT_EQ(r.err.find("saved subject boxes"), std::string::npos) << "nothing changed, nothing saved";
  EXPECT_EQ(e.gemini.GenerateBodies(kModel).size(), 4u);
}

// An entry of another version counts as absent and is replaced.
TEST(imagescli_Smartcrop, OldEntriesAreReplaced) {
  Env e;
  e.Put(fx().big(), "a.png");
  const std::string key = base::SHA256File(e.Path("a.png"));
  // No run has happened yet in this box, so the cache folder has to be made by hand before the old
  // file can be planted.
  base::MkdirAll(e.box.Home() + "/.vux", 0755);
  // The old box lies at the right edge, with its middle at 0.95, and would put the window at x =
  // 100. The new reply has its middle at 0.1 and gives x = 0, so the offset below shows that the
  // old entry was not used.
  Value old = {{"entries", {{key, {{"version", 1}, {"sourceHash", key}, {"box", {{"found", true}, {"x", 0.9}, {"y", 0}, {"w", 0.1}, {"h", 0.1}}}}}}}};
  base::WriteFile(cachePath(e), json::Marshal(old), 0644);
  e.gemini.Queue(kModel, boxReply(true, 0, 0, 0.2, 0.2));
  Value v = e.Ok({"media", "smartcrop", "a.png", "--aspect", "1:1", "--output", "o.png"});
  EXPECT_EQ(v["crop"]["x"], 0);
  EXPECT_EQ(e.gemini.GenerateBodies(kModel).size(), 1u);
  EXPECT_EQ(cacheFile(e)["entries"][key]["version"], 2);
}

// Twelve photos, an empty cache: four detections at a time, never more; a
// large photo is sent as a 512-pixel thumbnail.
TEST(imagescli_Smartcrop, FourDetectionsAtOnce) {
  Env e;
  for (int i = 0; i < 12; i++) {
    ti::FFmpegStill(e.work, "p" + std::to_string(i) + ".png",
                    {"-f", "lavfi", "-i", "color=c=0x" + std::to_string(100000 + i * 7) + ":size=64x48", "-frames:v", "1"});
  }
  ti::FFmpegStill(e.work, "wide.jpg", {"-f", "lavfi", "-i", "testsrc2=size=1024x768", "-frames:v", "1"});
  // The replies are held back so that calls overlap. With instant answers the first could be done
  // before the fourth started, and the peak would not show the limit.
  e.gemini.Default(kModel, boxReply(true, 0.25, 0.25, 0.5, 0.5).Hold(400));
  BlackBoxResult r = e.Run({"media", "smartcrop", "--folder", ".", "--aspect", "1:1", "--output-dir", "out"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Parse(r.out).size(), 13u);
  // An exact comparison checks both sides: more than 4 breaks the limit, fewer means the
  // detections do not run side by side.
  EXPECT_EQ(e.gemini.MaxConcurrent(), 4);
  bool sawThumb = false;
  // 1024x768 is halved to 512x384. All the requests are searched because their order is not fixed,
  // and the 64x48 photos are among them.
  for (const auto& img : sentImages(e)) sawThumb |= img.W == 512 && img.H == 384;
  EXPECT_TRUE(sawThumb);
  for (const auto& rec : Parse(r.out)) EXPECT_EQ(rec["subject"], "detected");
}

// A cache that cannot be written costs a warning; the boxes found are used.
TEST(imagescli_Smartcrop, UnwritableCache) {
  Env e;
  e.Put(fx().big(), "a.png");
  // A plain file stands where the cache path needs a folder, so the save fails whoever runs the
  // test. Permission bits would not stop root.
  base::WriteFile(e.Path("file"), "x", 0644);
  e.gemini.Queue(kModel, boxReply(true, 0.7, 0.2, 0.2, 0.3));
  BlackBoxResult r =
      e.Run({"media", "smartcrop", "a.png", "--aspect", "1:1", "--output", "o.png", "--cache", "file/cache.json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Parse(r.out)["subject"], "detected");
  EXPECT_NE(r.err.find("[vux] smart-crop: could not save subject cache ("), std::string::npos) << r.err;
}

// Two runs at once on one cache: each keeps the detections of the other.
TEST(imagescli_Smartcrop, ConcurrentRunsShareTheCache) {
  Env e;
  e.Put(fx().big(), "a.png");
  e.Put(fx().smoothPNG(), "b.png");
  // The held replies make the two runs overlap, so both are likely to have read the cache before
  // either saves. The one that saves last must then merge its entry with what is on disk; writing
  // back only what it had read would lose the other photo.
  e.gemini.Default(kModel, boxReply(true, 0.1, 0.1, 0.5, 0.5).Hold(300));
  BlackBoxResult ra, rb;
  std::thread ta([&] { ra = e.Run({"media", "smartcrop", "a.png", "--aspect", "1:1", "--output", "oa.png"}); });
  std::thread tb([&] { rb = e.Run({"media", "smartcrop", "b.png", "--aspect", "1:1", "--output", "ob.png"}); });
  // Both threads are joined before the first ASSERT. A failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process.
  ta.join();
  tb.join();
  ASSERT_EQ(ra.exit_code, 0) << ra.err;
  ASSERT_EQ(rb.exit_code, 0) << rb.err;
  Value entries = cacheFile(e)["entries"];
  EXPECT_TRUE(entries.contains(base::SHA256File(e.Path("a.png"))));
  EXPECT_TRUE(entries.contains(base::SHA256File(e.Path("b.png"))));
}

// On a terminal the missing target and clue are asked for.
TEST(imagescli_Smartcrop, Prompts) {
  Env e;
  e.Put(fx().big(), "a.png");
  e.gemini.Default(kModel, boxReply(false, 0, 0, 0, 0));
  // The same command line serves all the runs here. It needs --yes because the first run leaves
  // o.png behind and the last one writes it again.
  const std::vector<std::string> argv = {testsupport::BlackBox::Binary(), "media", "smartcrop", "a.png", "--output",
                                         "o.png", "--yes"};
  const std::string target = "Target crop — pixel size (WxH, e.g. 1080x1350) or aspect ratio (W:H, e.g. 4:5): ";
  const std::string clue =
      "Clue for the subject detector (optional, Enter to skip — e.g. \"make sure faces are in the frame\"): ";

  // A bad answer, then a good one; then the clue.
  auto r = testsupport::RunWithTerminalInput(argv, e.FullEnv(), e.work,
                                             {{target, "square\n"}, {target, " 4:5 \n"}, {clue, "  the red car \n"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value v = Parse(r.out);
  // The 4:5 window in 400x300 is 240x300, centred at x = (400 - 240) / 2 = 80.
  EXPECT_EQ(J(v["crop"]), J({{"x", 80}, {"y", 0}, {"width", 240}, {"height", 300}}));
  EXPECT_EQ(v["clue"], "the red car");
  EXPECT_NE(r.err.find(target + "  expected WxH pixels (e.g. 1080x1350) or W:H aspect (e.g. 4:5), got \"square\"\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(json::Marshal(e.gemini.GenerateBodies(kModel).back()).find("the red car"), std::string::npos);

  // Three empty answers use up the tries.
  r = testsupport::RunWithTerminalInput(argv, e.FullEnv(), e.work, {{target, "\n"}, {target, "\n"}, {target, "\n"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("no valid target given — pass --size WxH or --aspect W:H"), std::string::npos) << r.err;

  // The end of input stops asking.
  r = testsupport::RunWithTerminalInput(argv, e.FullEnv(), e.work, {{target, "\x04"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("no valid target given"), std::string::npos) << r.err;

  // A target on the command line and an explicit empty --clue ask nothing.
  std::vector<std::string> quiet = argv;
  // An empty --clue is not the same as a missing one: it says that there is no clue, so the
  // question is left out even on a terminal.
  quiet.insert(quiet.end(), {"--size", "30x30", "--clue", ""});
  r = testsupport::RunWithTerminalInput(quiet, e.FullEnv(), e.work, {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("Clue for the subject detector"), std::string::npos);
  EXPECT_EQ(r.err.find("Target crop"), std::string::npos);
}

// Photos from an album of the platform are downloaded into a temporary
// folder that is gone when the command ends; the crops stay.
TEST(imagescli_Smartcrop, AlbumSource) {
  Env e;
  testsupport::FakeServer platform;
  platform.On("POST", "/api/cli-tokens/exchange",
              Reply::JSON(200, R"({"access_token":"at-1","token_type":"Bearer","expires_in":3600})"));
  // The album is asked for as "trip" while its name here is "  Trip ", so the match must ignore
  // case and outer spaces. The other album comes first to show that the list is searched.
  platform.On("GET", "/api/albums/",
              Reply::JSON(200, R"([{"id":"alb-other","name":"Other"},{"id":"alb-1","name":"  Trip "}])"));
  // The two replies are the pages of one listing, and hasMore tells the command to ask for the
  // second. The file names hold a repeated beach.png and one with ../ in it, which must not lead
  // out of the download folder.
  platform.On("GET", "/api/images/",
              {Reply::JSON(200, R"({"images":[{"id":"m1","fileName":"beach.png"},{"id":"m2","fileName":"../../evil.png"},)"
                                R"({"id":"m3","fileName":"clip.mp4"}],"pagination":{"hasMore":true}})"),
               Reply::JSON(200, R"({"images":[{"id":"m4","fileName":"beach.png"},{"id":"m5","fileName":"gone.png"}],)"
                                R"("pagination":{"hasMore":false}})")});
  const std::string png = base::ReadFile(fx().big());
  platform.On("GET", "/api/images/download/m1", Reply{200, {{"Content-Type", "image/png"}}, png});
  platform.On("GET", "/api/images/download/m2", Reply{200, {{"Content-Type", "image/png"}}, png});
  platform.On("GET", "/api/images/download/m3", Reply::Status(404));
  platform.On("GET", "/api/images/download/m4", Reply{200, {{"Content-Type", "image/png"}}, png});
  // Both the 404 for the video and the 500 for m5 must leave the rest of the album usable: the
  // command still ends with 0.
  platform.On("GET", "/api/images/download/m5", Reply::Status(500));
  e.box.SetEnv("VUX_BASE_URL", platform.URL());
  e.box.SetEnv("VUX_TOKEN", "pat-1");
  e.gemini.Default(kModel, boxReply(false, 0, 0, 0, 0));
  BlackBoxResult r = e.Run({"media", "smartcrop", "--album", "trip", "--aspect", "1:1", "--output-dir", "out"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[vux] downloading 5 album items..."), std::string::npos);
  Value m = Parse(r.out);
  // Three of the five items remain: the two photos named beach.png and the one named evil.png.
  ASSERT_EQ(m.size(), 3u) << m;
  std::vector<std::string> outs;
  for (const auto& rec : m) {
    const std::string in = rec["input"];
    EXPECT_NE(in.find("/vux-collage-src-"), std::string::npos) << in;
    EXPECT_FALSE(base::Exists(in)) << "the download folder is removed";
    outs.push_back(rec["output"]);
  }
  // The second beach.png gets its id in the name, so the two do not overwrite each other, and
  // evil.png has lost its path. The order is by file name and not that of the album, where m2
  // comes before m4.
  EXPECT_EQ(outs, (std::vector<std::string>{"out/beach-smartcrop.png", "out/beach_m4-smartcrop.png",
                                            "out/evil-smartcrop.png"}));
  for (const auto& o : outs) EXPECT_TRUE(base::Exists(e.Path(o))) << o;
  // Two requests, one per page; the downloads are not counted here. The albumId shows that the
  // name was turned into the id before the listing.
  EXPECT_EQ(platform.RequestsTo("/api/images/").size(), 2u);
  EXPECT_EQ(platform.RequestsTo("/api/images/")[0].Query("albumId"), "alb-1");
}

}  // namespace
}  // namespace vux::imagescli
