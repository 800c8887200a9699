// The film commands run as a user runs them: the real binary against the
// stand-in runtime (run by the real Node.js), the fake platform and the fake
// Gemini, with photos and clips made by the real ffmpeg and heif-enc.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/unicode.h"
#include "motionfilms/film_env.h"
#include "support/dirnames.h"

namespace vux {
namespace {

using namespace filmtest;

// ---------------------------------------------------------------- photo cast

TEST(MotionPhotos, SizesOrientationHEICAndIdsReachTheRuntime) {
  Env e;
  e.rt.Script({{"motion", {{"generate", {{"result", done(kFilm)}}}}}});
  // With --no-describe the photos must arrive without a description, which the loop below checks.
  std::vector<std::string> args = {"motion", "generate", "--brief", "a trip", "-o", "trip.motion.json",
                                   "--no-describe"};
  // The order of the flags sets the ids: the eight JPEGs become p1 to p8, the HEIC photo p9 and
  // the PNG p10.
  for (int o = 1; o <= 8; ++o) args.insert(args.end(), {"--photo", media().oriented[o - 1]});
  args.insert(args.end(), {"--photo", media().heic, "--photo", media().png});
  std::string err;
  Value r = e.Ok(args, &err);
  EXPECT_NE(err.find("Preparing photo 10 of 10: " + media().png), std::string::npos) << err;
  EXPECT_EQ(r["output"], "trip.motion.json");
  EXPECT_EQ(r["fixes"], 1);  // levels compare exactly
  ASSERT_EQ(e.Requests("generate").size(), 1u);
  // Copied into a Value because Requests returns a temporary; a reference into it would dangle
  // after this line.
  Value photos = e.Requests("generate")[0]["request"]["input"]["photos"];
  ASSERT_EQ(photos.size(), 10u);
  for (int o = 1; o <= 8; ++o) {
    const Value& p = photos[o - 1];
    EXPECT_EQ(p["id"], "p" + std::to_string(o));
    // Orientations 5 to 8 include a quarter turn, so a photo stored as 40x30 is reported as 30x40.
    // Orientations 1 to 4 keep the stored sides.
    bool turned = o >= 5;
    EXPECT_EQ(p["width"], turned ? 30 : 40) << o;
    EXPECT_EQ(p["height"], turned ? 40 : 30) << o;
    // The source is relative to the folder of the film, which here is the working folder.
    EXPECT_EQ(p["src"], "file:" + fp::Rel(e.work, media().oriented[o - 1]));
    EXPECT_FALSE(p.contains("description"));
  }
  // Index 8 is the HEIC photo, whose size must survive the conversion to JPEG.
  EXPECT_EQ(photos[8]["width"], 64);
  EXPECT_EQ(photos[8]["height"], 48);
  EXPECT_EQ(photos[9]["width"], 50);
  // The HEIC photo was converted once into the cache, under its hash.
  std::string converted = e.Cache() + "/heic/" + base::SHA256File(media().heic) + ".jpg";
  EXPECT_TRUE(base::IsRegular(converted));
  auto names = base::Stat(converted);
  // A size above zero rules out a conversion that made the file but wrote nothing into it.
  EXPECT_GT(names.size, 0);
  // The film written holds the runtime's document.
  Value film = json::Parse(base::ReadFile(e.Path("trip.motion.json")));
  EXPECT_EQ(film["title"], "Trip");
}

TEST(MotionPhotos, CastRefusals) {
  Env e;
  std::vector<std::string> many = {"motion", "generate", "--brief", "b", "-o", "f.motion.json"};
  // None of these files exists, so getting the message about the count shows that it is checked
  // before a photo is opened.
  for (int i = 0; i < 13; ++i) many.insert(many.end(), {"--photo", "missing" + std::to_string(i) + ".jpg"});
  EXPECT_EQ(e.Fails(many), "a film can use up to 12 photos (got 13)");

  base::CopyFile(media().png, e.Path("a.png"), 0644, false);
  // One file, spelled once relative and once absolute. Duplicates are found by the file meant, not
  // by the text, and the error quotes the second spelling.
  EXPECT_EQ(e.Fails({"motion", "generate", "--brief", "b", "-o", "f.motion.json", "--no-describe", "--photo",
                     "a.png", "--photo", e.Path("a.png")}),
            "photo " + e.Path("a.png") + " is listed twice");
  base::WriteFile(e.Path("notes.txt"), "hello", 0644);
  EXPECT_EQ(e.Fails({"motion", "generate", "--brief", "b", "-o", "f.motion.json", "--photo", "notes.txt"}),
            "photo notes.txt: not a photo the renderer can draw (JPEG, PNG, WebP, GIF or HEIC)");
  // An id of nothing but spaces counts as missing, and the message repeats the argument as typed,
  // with both spaces.
  EXPECT_EQ(e.Fails({"motion", "generate", "--brief", "b", "-o", "f.motion.json", "--photo", "media:  "}),
            "photo media:  : media: needs a media id");
  EXPECT_EQ(e.Fails({"motion", "generate", "--brief", "b", "-o", "f.motion.json", "--photo", "."}),
            "photo .: not a file");
  // Nothing was written and the runtime never composed.
  EXPECT_FALSE(base::Exists(e.Path("f.motion.json")));
  EXPECT_TRUE(e.Requests("generate").empty());
}

TEST(MotionPhotos, LocalPhotosAreDescribedOnceAndLibraryPhotosDownloadedOnce) {
  Env e;
  e.rt.Script({{"motion", {{"generate", {{"result", done(kFilm)}}}}}});
  // The reply has spaces at both ends and a line break inside; the checks below expect it folded
  // to "A test card".
  e.gemini.Default("gemini-3.1-flash-lite",
                   GeminiReply::Text(R"({"description":"  A test\n card  ","categories":["x"]})"));
  std::string jpeg = base::ReadFile(media().oriented[0]);
  testsupport::FakeMedia item;
  item.id = "abc";
  item.mediaType = "image";
  e.platform.AddMedia(item);
  // One handler serves two ids: "abc" is an image, and "vid" is a video for the refusal at the
  // end. The xlarge variant has an empty path, so the choice must pass over it and fall to the
  // large WebP.
  e.platform.Route("GET", "/api/images/{id}/details", [](const testsupport::RecordedRequest&, const auto& p) {
    Value v = {{"id", p.at("id")},
               {"mediaType", p.at("id") == "vid" ? "video" : "image"},
               {"src", "/api/images/download/abc"},
               {"ai_description", "The platform's\nown words"},
               {"imageVariants",
                {{"xlarge", {{"jpeg", {{"path", ""}}}}}, {"large", {{"webp", {{"path", "abc/large.webp"}}}}}}}};
    return Reply::JSON(200, json::Marshal(v));
  });
  // The handler captures the bytes by value and counts as the download that must happen once.
  e.platform.Route("GET", "/api/images/variant/abc/large.webp",
                   [jpeg](const testsupport::RecordedRequest&, const auto&) { return Reply::Text(200, jpeg); });
  base::CopyFile(media().png, e.Path("a.png"), 0644, false);
  // The space after "media:" is deliberate: the id must be trimmed to "abc".
  std::vector<std::string> args = {"motion", "generate", "--brief", "b", "-o", "f.motion.json",
                                   "--photo", "a.png", "--photo", "media: abc"};
  Value r = e.Ok(args);
  // The second run writes to the same film, which is refused without this flag.
  args.push_back("--overwrite");
  e.Ok(args);
  std::vector<Value> runs = e.Requests("generate");
  ASSERT_EQ(runs.size(), 2u);
  // Both runs must send the same photos, although the second one gets the description and the file
  // without asking for them again.
  for (const Value& run : runs) {
    const Value& photos = run["request"]["input"]["photos"];
    EXPECT_EQ(photos[0]["description"], "A test card");
    EXPECT_EQ(photos[1]["mediaId"], "abc");
    EXPECT_EQ(photos[1]["src"], "/api/images/variant/abc/large.webp");
    // The platform's line break becomes a space, and its words are used in place of a Gemini
    // description.
    EXPECT_EQ(photos[1]["description"], "The platform's own words");
  }
  // One description call and one download over the two runs.
  EXPECT_EQ(e.gemini.Server().Count(), 1u);
  EXPECT_EQ(e.platform.RequestsTo("GET", "/api/images/variant/").size(), 1u);
  EXPECT_EQ(e.Fails({"motion", "generate", "--brief", "b", "-o", "g.motion.json", "--photo", "media:vid"}),
            "photo media:vid: is a video; a film's cast takes photos");
}

// ---------------------------------------------------------------- clip cast

TEST(MotionClips, ClipsChromeCannotPlayGetProxiesMadeOnce) {
  Env e;
  // First probe: the landscape clip plays, the portrait one's sound does
  // not decode; the proxies' probe says they play.
  Value first = {{"clips",
                  {{{"id", "v1"}, {"ok", true}, {"width", 320}, {"height", 180}, {"duration", 1}},
                   {{"id", "v2"}, {"ok", true}, {"audio", true}, {"audioDecodes", false}}}},
                 {"codecs", {{"h264", true}, {"vp9", true}}}};
  // The proxy's probe names v2 alone, as v1 plays as it is and needs no second look.
  Value second = {{"clips", {{{"id", "v2"}, {"ok", true}, {"width", 180}, {"height", 320}, {"duration", 1}, {"audio", true}, {"audioDecodes", true}}}},
                  {"codecs", {{"h264", true}, {"vp9", true}}}};
  e.rt.Script({{"motion",
                {{"probe", {{"results", {first, second, first}}}}, {"generate", {{"result", done(kFilm)}}}}}});
  std::vector<std::string> args = {"motion", "generate", "--brief", "b", "-o", "f.motion.json",
                                   "--clip", media().landscape, "--clip", media().portrait};
  std::string err;
  e.Ok(args, &err);
  // The clip is "ok" in the probe, yet audioDecodes false is enough to call for a copy, and the
  // message gives that reason.
  EXPECT_NE(err.find("Clip v2 cannot play in Chrome as it is (its sound does not decode); making a H.264 copy..."),
            std::string::npos)
      << err;
  std::vector<std::string> proxies = testsupport::DirNames(e.Cache() + "/proxies");
  ASSERT_EQ(proxies.size(), 1u) << err;
  // The name is 24 characters, followed by the 4 of ".mp4".
  EXPECT_EQ(proxies[0].size(), 24u + 4u);
  EXPECT_EQ(fp::Ext(proxies[0]), ".mp4");
  Value clips = e.Requests("generate")[0]["request"]["input"]["clips"];
  EXPECT_EQ(clips[0]["id"], "v1");
  // The first probe gave no height for v2, so 320 can come only from the probe of the proxy.
  EXPECT_EQ(clips[1]["height"], 320);
  EXPECT_EQ(clips[1]["audio"], true);
  // The second probe named the proxy, which ffmpeg made portrait and even.
  std::vector<Value> probes = e.Requests("probe");
  ASSERT_EQ(probes.size(), 2u);
  // The probe request maps each clip id to the path the runtime should open.
  std::string proxy = probes[1]["request"]["clips"]["v2"];
  EXPECT_EQ(proxy, e.Cache() + "/proxies/" + proxies[0]);
  base::RunOptions ro;
  ro.argv = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height,codec_name",
             "-of", "csv=p=0", proxy};
  // ffprobe prints the fields in its own order, codec first, not in the order they were asked for.
  EXPECT_EQ(std::string(base::TrimSpace(base::Run(ro).out)), "h264,180,320");

  // The same clip again: no new proxy, and a missing ffmpeg does not matter.
  // (The stand-in counts runs across commands: this command's probes are
  // its third and fourth.)
  e.rt.Script({{"motion", {{"probe", {{"results", {first, second, first, second}}}}, {"generate", {{"result", done(kFilm)}}}}}});
  // The path names no program, so a try at making a proxy would fail. Success shows that the
  // cached one was used.
  args.insert(args.end(), {"--overwrite", "--ffmpeg", "/nonexistent/ffmpeg"});
  e.Ok(args);
  EXPECT_EQ(testsupport::DirNames(e.Cache() + "/proxies").size(), 1u);
}

TEST(MotionClips, VP9WhenChromeHasNoH264AndRefusals) {
  Env e;
  // The clip does not play and Chrome reports no H.264, which leaves VP9 for the proxy.
  Value first = {{"clips", {{{"id", "v1"}, {"ok", false}, {"error", "unsupported codec."}}}},
                 {"codecs", {{"h264", false}, {"vp9", true}}}};
  Value bad = {{"clips", {{{"id", "v1"}, {"ok", false}, {"error", "still broken."}}}},
               {"codecs", {{"h264", false}, {"vp9", true}}}};
  // The first result is for the original clip and the second for its proxy, which is refused as
  // well.
  e.rt.Script({{"motion", {{"probe", {{"results", {first, bad}}}}}}});
  std::string msg = e.Fails({"motion", "generate", "--brief", "b", "-o", "f.motion.json", "--clip", media().portrait});
  EXPECT_EQ(msg, "clip v1 does not play in Chrome even as a proxy: still broken.");
  std::vector<std::string> names = testsupport::DirNames(e.Cache() + "/proxies");
  // The conversion itself succeeded, so its proxy stays in the cache even though the command
  // failed.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(fp::Ext(names[0]), ".webm");  // no partial file left

  std::vector<std::string> five = {"motion", "generate", "--brief", "b", "-o", "f.motion.json"};
  // The same clip five times over: the message about the count shows that the limit is checked
  // before duplicates could matter.
  for (int i = 0; i < 5; ++i) five.insert(five.end(), {"--clip", media().landscape});
  EXPECT_EQ(e.Fails(five), "a film can use up to 4 video clips (got 5)");
  // Replaces the features answer set up by Env: Motion stays enabled and video clips are turned
  // off.
  e.Features(true, false);
  EXPECT_EQ(e.Fails({"motion", "generate", "--brief", "b", "-o", "f.motion.json", "--clip", media().landscape}),
            "video clips in Motion films are not enabled on this server");
}

// ---------------------------------------------------------------- generate and revise

TEST(MotionGenerate, ExchangeRelaysModelCallsAndRepairFailures) {
  Env e;
  // One film takes three runs of the runtime. The first asks for call 1, the second is handed that
  // answer and asks for call 2, and the third has both answers and finishes.
  e.rt.Script({{"motion", {{"generate", {{"results", {need(1), need(2), done(kFilm, 2, true)}}}}}}});
  e.gemini.Queue("gemini-3.8-flash", GeminiReply::Text("composed"));
  // The second call fails at the server. The command must hand the failure to the runtime as an
  // answer and not stop there.
  e.gemini.Queue("gemini-3.8-flash", GeminiReply::ServerError());
  // A brief file named "-" means standard input; the spaces and line break around the text are
  // trimmed before it is sent.
  BlackBoxResult r = e.Run({"motion", "generate", "--brief-file", "-", "-o", "f.motion.json", "--tempo", "90"},
                           "  a brief from standin\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string& err = r.err;
  Value result = json::Parse(r.out);
  // The count and the repaired flag are those of the runtime's last answer, done(kFilm, 2, true).
  EXPECT_EQ(result["calls"], 2);
  EXPECT_EQ(result["repaired"], true);
  // This is the number of scenes, not the list: kFilm has two.
  EXPECT_EQ(result["scenes"], 2);
  EXPECT_EQ(result["tidied"], Value::array());
  std::vector<Value> runs = e.Requests("generate");
  ASSERT_EQ(runs.size(), 3u);
  // The list of responses grows by one with each run: none, then the first reply, then the reply
  // and the error.
  EXPECT_EQ(runs[0]["request"]["responses"], Value::array());
  EXPECT_TRUE(runs[1]["request"]["responses"][0].contains("response"));
  EXPECT_TRUE(runs[2]["request"]["responses"][1].contains("error"));
  // No duration or format was given, so 15 and "16:9" are the command's defaults. The tempo goes
  // out as a number, though it was typed as text.
  EXPECT_EQ(runs[0]["request"]["input"]["duration"], 15);
  EXPECT_EQ(runs[0]["request"]["input"]["format"], "16:9");
  EXPECT_EQ(runs[0]["request"]["input"]["tempo"], 90);
  EXPECT_EQ(runs[0]["request"]["input"]["brief"], "a brief from standin");
  // A flag that was not given is left out of the input altogether, not sent as null or false.
  EXPECT_FALSE(runs[0]["request"]["input"].contains("sound"));
  // Gemini received the runtime's body under the key, and no bearer token.
  testsupport::RecordedRequest call = e.gemini.Server().Requests()[0];
  EXPECT_EQ(call.Header("x-goog-api-key"), kKey);
  EXPECT_EQ(call.Header("Authorization"), "");
  // The extra parentheses keep the preprocessor from taking the commas inside the braces as
  // separators between macro arguments.
  EXPECT_EQ(json::Parse(call.body), (Value{{"contents", Value::array()}}));
  EXPECT_NE(err.find("Repairing its layout (one more call)..."), std::string::npos);
}

TEST(MotionGenerate, RefusesUnexpectedCallsAndChecksInputs) {
  Env e;
  // This refusal and the two after it concern the arguments alone; no answer has been scripted for
  // the runtime yet.
  EXPECT_EQ(e.Fails({"motion", "generate", "--brief", "b"}), "pass --output (-o) for the film file");
  EXPECT_EQ(e.Fails({"motion", "generate", "--brief", "b", "--brief-file", "x", "-o", "f"}),
            "pass the brief or a file, not both");
  // A brief of spaces is empty once trimmed.
  EXPECT_EQ(e.Fails({"motion", "generate", "--brief", "   ", "-o", "f"}), "the brief is empty");
  // Three ways to break the exchange: numbering that starts at 2, a model other than the expected
  // one, and a third call after two good ones.
  for (const Value& steps : {Value::array({need(2)}), Value::array({need(1, "gpt-4")}),
                             Value::array({need(1), need(2), need(3)})}) {
    e.rt.Script({{"motion", {{"generate", {{"results", steps}}}}}});
    // The third sequence needs real answers to calls 1 and 2, or it would fail before it reached
    // the call under test.
    e.gemini.Default("gemini-3.8-flash", GeminiReply::Text("ok"));
    EXPECT_EQ(e.Fails({"motion", "generate", "--brief", "b", "-o", "f.motion.json"}),
              "motion runtime asked for an unexpected model call");
  }
  // A model name in capitals matches.
  e.rt.Script({{"motion", {{"generate", {{"results", {need(1, "GEMINI-3.8-FLASH"), done(kFilm)}}}}}}});
  // The lower-case name already has a reply from the loop above, so the fake can answer whichever
  // spelling the request carries.
  e.gemini.Default("GEMINI-3.8-FLASH", GeminiReply::Text("ok"));
  e.Ok({"motion", "generate", "--brief", "b", "-o", "caps.motion.json"});
}

TEST(MotionGenerate, AnUnreadableFilmIsNeverWritten) {
  Env e;
  // A film whose title is not text, and documents that are not films.
  for (const Value& doc : {Value{{"title", 5}, {"scenes", Value::array()}}, Value("a film"), Value(nullptr),
                           Value::array({1})}) {
    e.rt.Script({{"motion", {{"generate", {{"result", done(doc)}}}}}});
    std::string msg = e.Fails({"motion", "generate", "--brief", "b", "-o", "f.motion.json"});
    // A rfind that starts at position 0 tests for a prefix. The rest of the message depends on the
    // document and is not compared.
    EXPECT_EQ(msg.rfind("motion runtime returned an unreadable film: ", 0), 0u) << doc.dump() << ": " << msg;
    EXPECT_FALSE(base::Exists(e.Path("f.motion.json"))) << doc.dump();
  }
  // So the next run needs no --overwrite.
  e.rt.Script({{"motion", {{"generate", {{"result", done(kFilm)}}}}}});
  // Passing without --overwrite proves that none of the four failures left a file at this path.
  e.Ok({"motion", "generate", "--brief", "b", "-o", "f.motion.json"});
  EXPECT_EQ(json::Parse(base::ReadFile(e.Path("f.motion.json")))["title"], "Trip");

  // Revised in place, an unreadable film leaves the old one as it was.
  std::string before = base::ReadFile(e.Path("f.motion.json"));
  // Revising also goes through the runtime's "generate" action, so that is the one to script.
  e.rt.Script({{"motion", {{"generate", {{"result", done(Value{{"title", 5}})}}}}}});
  std::string msg = e.Fails({"motion", "revise", "f.motion.json", "warmer", "--in-place"});
  EXPECT_EQ(msg.rfind("motion runtime returned an unreadable film: ", 0), 0u) << msg;
  // The comparison is of bytes, so a film rewritten with the same content but other spacing would
  // fail too.
  EXPECT_EQ(base::ReadFile(e.Path("f.motion.json")), before);
}

// A film is judged by the file it would become: re-indented, with its
// closing newline, it must be a film that lint and render can read back.
TEST(MotionGenerate, AFilmTooLargeToReadBackIsNeverWritten) {
  Env e;
  // 8 << 20 is 8388608 bytes, the size the error message calls 8 MB.
  constexpr size_t kLimit = 8 << 20;
  // The size of the file as it would be written: indented by two spaces, plus one byte for the
  // closing newline.
  auto written = [](const Value& doc) { return json::Indent(json::Marshal(doc), "", "  ").size() + 1; };
  auto padded = [&](size_t fileBytes) {
    Value doc = {{"title", "Big"}, {"pad", ""}};
    // Measures the film with an empty pad and fills up the difference. Each 'x' adds one byte,
    // since it needs no escape, so the file comes to exactly fileBytes.
    doc["pad"] = std::string(fileBytes - written(doc), 'x');
    return doc;
  };
  // Small when compact (400 kB), over the limit once indented: each item
  // of the innermost list is a line of its own, 44 spaces in.
  Value nested = std::vector<int>(200000, 0);
  // Twenty wraps around the innermost list, plus that list and the outer object, make 22 levels of
  // two spaces, hence 44. A line is then 44 spaces, a digit, a comma and a newline: 47 bytes, or
  // about 9.4 million for 200000 items.
  for (int i = 0; i < 20; ++i) nested = Value::array({nested});
  Value deep = {{"title", "Deep"}, {"a", nested}};
  // The two asserts keep the example honest: it proves something only while the compact form fits
  // and the indented form does not.
  ASSERT_LT(json::Marshal(deep).size(), kLimit);
  ASSERT_GT(written(deep), kLimit);
  e.WriteFilm("f.motion.json", kFilm);
  const std::string before = base::ReadFile(e.Path("f.motion.json"));
  // The first film is a single byte over the limit; the second is over it by its indentation
  // alone.
  for (const Value& doc : {padded(kLimit + 1), deep}) {
    SCOPED_TRACE(doc.value("title", ""));
    e.rt.Script({{"motion", {{"generate", {{"result", done(doc)}}}}}});
    EXPECT_EQ(e.Fails({"motion", "revise", "f.motion.json", "bigger", "--in-place"}),
              "motion runtime returned an unreadable film: it is larger than a film can be (8 MB)");
    EXPECT_EQ(base::ReadFile(e.Path("f.motion.json")), before);
    EXPECT_EQ(e.Fails({"motion", "generate", "--brief", "b", "-o", "g.motion.json"}),
              "motion runtime returned an unreadable film: it is larger than a film can be (8 MB)");
    EXPECT_FALSE(base::Exists(e.Path("g.motion.json")));
    // The old film is the one name in the folder, so no temporary file was left beside it either.
    EXPECT_EQ(testsupport::DirNames(e.work), (std::vector<std::string>{"f.motion.json"}));
  }
  // A film of exactly the limit is written, and lint reads it back.
  e.rt.Script({{"motion", {{"generate", {{"result", done(padded(kLimit))}}}, {"inspect", {{"result", Value::object()}}}}}});
  e.Ok({"motion", "revise", "f.motion.json", "bigger", "--in-place"});
  // Exactly the limit must pass, so the bound is inclusive for writing, and the lint below shows
  // the same for reading.
  EXPECT_EQ(base::Stat(e.Path("f.motion.json")).size, static_cast<int64_t>(kLimit));
  e.Ok({"motion", "lint", "f.motion.json"});
}

TEST(MotionRevise, RebasesSourcesNotesTakesAndSendsGivenFlags) {
  Env e;
  base::MkdirAll(e.Path("films/out"), 0755);
  base::CopyFile(media().png, e.Path("films/a.png"), 0644, false);
  Value film = kFilm;
  // The source is relative to the film's own folder, films, and not to the working folder.
  film["photos"] = Value::array({{{"id", "p4"}, {"src", "file:a.png"}, {"width", 50}, {"height", 20}}});
  e.WriteFilm("films/trip.motion.json", film);
  e.rt.Script({{"motion", {{"generate", {{"result", done(film)}}}}}});
  EXPECT_EQ(e.Fails({"motion", "revise", "films/trip.motion.json", "warmer"}),
            "pass either --output (-o) or --in-place");
  // The new film lies one folder deeper, so "file:a.png" has to become "file:../a.png" to reach
  // the same photo. The zero duration is a value that was given and must be sent.
  e.Ok({"motion", "revise", "films/trip.motion.json", "warmer", "-o", "films/out/t.motion.json", "--duration", "0"});
  Value input = e.Requests("generate").back()["request"]["input"];
  EXPECT_EQ(input["photos"][0]["src"], "file:../a.png");
  EXPECT_EQ(input["duration"], 0);
  EXPECT_EQ(input["brief"], "warmer");
  EXPECT_EQ(input["current"]["title"], "Trip");
  // With a new photo list the film's photo keeps its id, a new one follows.
  base::CopyFile(media().oriented[0], e.Path("films/new.jpg"), 0644, false);
  // A take next to the film, named after it, is what brings up the note; its content plays no part
  // in this check.
  base::WriteFile(e.Path("films/trip.narration.json"), "{}", 0644);
  std::string err;
  // Photo arguments are relative to the working folder, while the film's source is relative to its
  // own. They must still be seen to mean one file.
  e.Ok({"motion", "revise", "films/trip.motion.json", "cooler", "--in-place", "--no-describe", "--photo",
        "films/a.png", "--photo", "films/new.jpg"},
       &err);
  input = e.Requests("generate").back()["request"]["input"];
  // Not given this time, so the key is absent; compare the zero above, which was sent.
  EXPECT_FALSE(input.contains("duration"));
  EXPECT_EQ(input["photos"][0]["id"], "p4");
  // The new id follows the highest one in the film: after p4 comes p5, not p2 from its place in
  // the list.
  EXPECT_EQ(input["photos"][1]["id"], "p5");
  EXPECT_NE(err.find("Note: films/trip.narration.json was spoken for the previous cut"), std::string::npos) << err;
}

// ---------------------------------------------------------------- fonts

TEST(MotionFonts, DownloadsAreVerifiedAndOnlyOverHTTPS) {
  Env e;
  FontCDN cdn;
  // Answers 200 with bytes that do not fit the hash, so the hash check is what has to catch it.
  cdn.server.On("GET", "/bad.ttf", Reply::Text(200, "other bytes"));
  cdn.server.On("GET", "/gone.ttf", Reply::Text(404, "no"));
  e.rt.Script({{"motion", {{"fonts", {{"result", {{"fonts", {cdn.Font("a")}}}}}}}}});
  // Plain http is refused unless the test-only loopback setting is on.
  EXPECT_EQ(e.Fails({"motion", "fonts", "--dir", "fontdir"}),
            "Label a: no https address for it (\"" + cdn.server.URL() + "/f.ttf\")");
  e.box.SetEnv("VUX_TEST_MOTION_FONTS_LOOPBACK_HTTP", "1");
  {
    // The vux a user runs never obeys the setting.
    testsupport::UsersProgram user;
    EXPECT_EQ(e.Fails({"motion", "fonts", "--dir", "fontdir"}),
              "Label a: no https address for it (\"" + cdn.server.URL() + "/f.ttf\")");
  }
  // Both refusals came before a request was sent, not after a download.
  EXPECT_EQ(cdn.server.Count("/f.ttf"), 0u);
  Value r = e.Ok({"motion", "fonts", "--dir", "fontdir"});
  // The folder is reported as it was typed, and the bytes are the total size of the one font.
  EXPECT_EQ(r, (Value{{"dir", "fontdir"}, {"fonts", 1}, {"bytes", cdn.body.size()}}));
  EXPECT_EQ(base::ReadFile(e.Path("fontdir/" + cdn.hash + ".ttf")), cdn.body);
  // A second run makes no request; a changed file is fetched again.
  e.Ok({"motion", "fonts", "--dir", "fontdir"});
  EXPECT_EQ(cdn.server.Count("/f.ttf"), 1u);
  // The file keeps its name, which is the hash, so the change can be noticed only by hashing the
  // content again.
  base::WriteFile(e.Path("fontdir/" + cdn.hash + ".ttf"), "tampered", 0644);
  e.Ok({"motion", "fonts", "--dir", "fontdir"});
  EXPECT_EQ(base::ReadFile(e.Path("fontdir/" + cdn.hash + ".ttf")), cdn.body);

  struct Case {
    Value font;
    std::string want;
  };
  Value shortHash = cdn.Font("s");
  shortHash["sha256"] = cdn.hash.substr(1);
  Case cases[] = {
      {cdn.Font("m", "/bad.ttf"), "Label m: the file at " + cdn.server.URL() + "/bad.ttf does not match its hash"},
      {cdn.Font("g", "/gone.ttf"), "Label g: the font CDN answered 404 Not Found for " + cdn.server.URL() + "/gone.ttf"},
  };
  // Each failure uses a fresh font list and the same folder, which must still be empty after both.
  for (const Case& c : cases) {
    e.rt.Script({{"motion", {{"fonts", {{"result", {{"fonts", {c.font}}}}}}}}});
    EXPECT_EQ(e.Fails({"motion", "fonts", "--dir", "other"}), c.want);
    // Nothing but the folder itself: no partial font is left.
    EXPECT_TRUE(testsupport::DirNames(e.Path("other")).empty());
  }
  e.rt.Script({{"motion", {{"fonts", {{"result", {{"fonts", Value::array()}}}}}}}});
  // An empty font list is a success with zero counts, and without --dir the fonts folder in the
  // cache is used.
  EXPECT_EQ(e.Ok({"motion", "fonts"}), (Value{{"dir", e.Cache() + "/fonts"}, {"fonts", 0}, {"bytes", 0}}));
  (void)shortHash;
}

// ---------------------------------------------------------------- render

TEST(MotionRender, GatePlacesTheVideoAndUploads) {
  Env e;
  FontCDN cdn;
  // The font is served over plain http on this machine, which render refuses without this setting.
  e.box.SetEnv("VUX_TEST_MOTION_FONTS_LOOPBACK_HTTP", "1");
  e.platform.AddAlbum(json::Parse(R"({"id":"alb-1","name":"Trip"})"));
  e.WriteFilm("f.motion.json", kFilm);
  // The inspection lists a font that is not in the cache, so the render has to fetch it before its
  // session starts.
  e.rt.Script({{"motion",
                {{"inspect", {{"result", inspection("h1", Value::array({cdn.Font("inter")}))}}},
                 {"render", renderBehaviour("h1")}}}});
  std::string err;
  // The album is given by its name; the result below must carry its id, alb-1.
  Value r = e.Ok({"motion", "render", "f.motion.json", "-o", "f.mp4", "--album", "Trip", "--duration", "0"}, &err);
  EXPECT_EQ(base::ReadFile(e.Path("f.mp4")), base::ReadFile(media().landscape));
  EXPECT_EQ(r["output"], "f.mp4");
  EXPECT_EQ(r["audio"], true);
  EXPECT_EQ(r["seconds"], 1.5);
  EXPECT_EQ(r["hash"], "h1");
  EXPECT_EQ(r["albumId"], "alb-1");
  EXPECT_FALSE(r.value("mediaId", "").empty());
  EXPECT_NE(err.find("Rendering 60 frames at 320x180 with 2 browser pages..."), std::string::npos) << err;
  EXPECT_NE(err.find("Composing the sound..."), std::string::npos);
  size_t lines = 0;
  for (size_t at = err.find("Rendered "); at != std::string::npos; at = err.find("Rendered ", at + 1)) ++lines;
  // The runtime sent 20 progress events, but 11 lines are expected: progress is thinned out, not
  // printed for each event.
  EXPECT_EQ(lines, 11u) << err;
  Value req = e.Requests("render")[0]["request"];
  EXPECT_EQ(req["gate"], true);
  EXPECT_EQ(req["duration"], 0);
  // Both the inspection and the ready event say h1, so the gate opens and the runtime may draw.
  EXPECT_EQ(e.Requests("render")[0]["lines"][0], R"({"go":true})");
  EXPECT_EQ(req["assets"]["baseFonts"]["inter"], e.Cache() + "/fonts/" + cdn.hash + ".ttf");
  // The staging folder is private and left empty.
  std::string staging = fp::Dir(req["output"].get<std::string>());
  EXPECT_EQ(base::Stat(staging).perm(), 0700u);
  EXPECT_TRUE(testsupport::DirNames(staging).empty());
  // The first render left f.mp4 in place, so the same command without --overwrite must now refuse.
  EXPECT_EQ(e.Fails({"motion", "render", "f.motion.json", "-o", "f.mp4"}),
            "f.mp4 exists (pass --overwrite to replace it)");
}

TEST(MotionRender, GateRefusesAChangedFilmAndDryRunsRenderNothing) {
  Env e;
  e.WriteFilm("f.motion.json", kFilm);
  // The film is inspected as h1, but the runtime reports h2 when ready, as if the file had changed
  // in between.
  e.rt.Script({{"motion", {{"inspect", {{"result", inspection("h1")}}}, {"render", renderBehaviour("h2")}}}});
  std::string msg = e.Fails({"motion", "render", "f.motion.json", "-o", "f.mp4"});
  EXPECT_NE(msg.find("different film than the one inspected"), std::string::npos) << msg;
  // The runtime is told to stop and is not left waiting for a line.
  EXPECT_EQ(e.Requests("render")[0]["lines"][0], R"({"go":false})");
  EXPECT_FALSE(base::Exists(e.Path("f.mp4")));

  // The hashes agree now, so the refusal to draw that follows can come only from --dry-run.
  e.rt.Script({{"motion", {{"inspect", {{"result", inspection("h1")}}}, {"render", renderBehaviour("h1")}}}});
  Value r = e.Ok({"motion", "render", "f.motion.json", "-o", "f.mp4", "--dry-run"});
  EXPECT_EQ(r["dryRun"], true);
  EXPECT_FALSE(r.contains("output"));
  EXPECT_EQ(r["frames"], 60);
  EXPECT_FALSE(base::Exists(e.Path("f.mp4")));
  EXPECT_EQ(e.Requests("render").back()["lines"][0], R"({"go":false})");

  Value photoFilm = inspection("h1");
  // The source has no "file:" prefix and the photo has no media id, so neither way of finding the
  // picture is open.
  photoFilm["photos"] = Value::array({{{"id", "p1"}, {"src", "/elsewhere"}, {"width", 1}, {"height", 1}}});
  e.rt.Script({{"motion", {{"inspect", {{"result", photoFilm}}}}}});
  EXPECT_EQ(e.Fails({"motion", "render", "f.motion.json", "-o", "g.mp4"}),
            "photo p1 has no file or library media the CLI can read");
  EXPECT_EQ(e.Requests("render").size(), 2u);  // no session for the last one
}

// The runtime says it drew, but what it left is no video: the render fails,
// nothing is placed at the output, and the staging folder is left empty.
TEST(MotionRender, ARenderThatYieldsNoVideoFails) {
  Env e;
  e.WriteFilm("f.motion.json", kFilm);
  // With --overwrite this file may be replaced, but a failed render must leave it as it was.
  base::WriteFile(e.Path("old.mp4"), "the video from before", 0644);
  struct Case {
    std::string name;
    Value output;  // what the runtime leaves at the staging file
    std::string error;
  } cases[] = {
      {"nothing", false, "the render reported success but wrote no video"},
      {"an empty file", "", "the render reported success but wrote an empty video"},
      {"text", true, "the render reported success but wrote no video ffmpeg can read: "},
  };
  // The runtime reports success in all three cases; what differs is the staging file: absent,
  // empty, or filled with text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value b = renderBehaviour("h1");
    b["touchOutput"] = c.output;
    e.rt.Script({{"motion", {{"inspect", {{"result", inspection("h1")}}}, {"render", b}}}});
    // Tries a new output and an existing one, since a failure must neither create the first nor
    // touch the second.
    for (const std::string& out : {std::string("f.mp4"), std::string("old.mp4")}) {
      std::string msg = e.Fails({"motion", "render", "f.motion.json", "-o", out, "--overwrite"});
      // Compared as a prefix, because the last message goes on with details that are not fixed
      // here.
      EXPECT_EQ(msg.rfind(c.error, 0), 0u) << msg;
    }
    EXPECT_FALSE(base::Exists(e.Path("f.mp4")));
    EXPECT_EQ(base::ReadFile(e.Path("old.mp4")), "the video from before");
    EXPECT_TRUE(testsupport::DirNames(e.Cache() + "/renders").empty());
  }
}

TEST(MotionRender, OverlongLineBeforeReadyEndsTheRunPromptly) {
  Env e;
  e.WriteFilm("f.motion.json", kFilm);
  // 5 MiB on one line of standard error, then the ready event; the runtime
  // then waits for its answer.
  Value b = renderBehaviour("h1");
  // 5 << 20 is 5242880 bytes, above the limit of 4 MiB, which is 4194304.
  b["longLine"] = 5 << 20;
  e.rt.Script({{"motion", {{"inspect", {{"result", inspection("h1")}}}, {"render", b}}}});
  BlackBoxOptions o;
  o.dir = e.work;
  // The timeout ends a command that hangs. The 20 seconds checked below are the real bound on how
  // prompt it must be.
  o.timeout = std::chrono::seconds(40);
  auto start = std::chrono::steady_clock::now();
  BlackBoxResult r = e.box.Run({"motion", "render", "f.motion.json", "-o", "f.mp4"}, o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(testsupport::LastEnvelope(r).value("error", ""),
            "motion runtime wrote a standard-error line over 4 MiB before it was answered; its events could not be "
            "read");
  // The runtime saw the end of its input instead of an answer.
  std::vector<Value> runs = e.Requests("render");
  ASSERT_EQ(runs.size(), 1u);
  // The input was closed and no line was written to it: the runtime got neither a yes nor a no.
  EXPECT_EQ(runs[0]["eof"], true);
  EXPECT_EQ(runs[0]["lines"], Value::array());
  EXPECT_FALSE(base::Exists(e.Path("f.mp4")));
}

TEST(MotionRender, CancelledRenderLeavesNothingAtOutput) {
  Env e;
  e.WriteFilm("f.motion.json", kFilm);
  Value b = renderBehaviour("h1");
  // A minute of sleep keeps the render unfinished while the signal is sent.
  b["sleepMs"] = 60000;
  e.rt.Script({{"motion", {{"inspect", {{"result", inspection("h1")}}}, {"render", b}}}});
  BlackBoxOptions o;
  o.dir = e.work;
  auto run = e.box.Start({"motion", "render", "f.motion.json", "-o", "f.mp4"}, o);
  // Wait until the runtime has drawn into the staging file.
  bool drawing = false;
  // Looks every 50 milliseconds, at most 300 times, so it gives up after about 15 seconds.
  for (int i = 0; i < 300 && !drawing; ++i) {
    drawing = run->ErrSoFar().find("Rendering 60 frames") != std::string::npos;
    if (!drawing) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(drawing) << run->ErrSoFar();
  // The message appears when the render starts, so a little more time lets the runtime write its
  // staging file. Without it there might be nothing to clean up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(run->pid(), SIGINT);
  BlackBoxResult r = run->Wait();
  EXPECT_NE(r.exit_code, 0);
  EXPECT_FALSE(base::Exists(e.Path("f.mp4")));
  std::string staging = e.Cache() + "/renders";
  // An empty folder shows that the interrupted command removed its own staging file.
  EXPECT_TRUE(testsupport::DirNames(staging).empty());
}

// ---------------------------------------------------------------- stills and sheet

TEST(MotionStills, FramesAndSheetKeys) {
  Env e;
  e.WriteFilm("f.motion.json", kFilm);
  Value stills = {{"files", {"a.png"}}, {"frames", {0, 60, 30}}, {"fps", 60}, {"width", 320}, {"height", 180}};
  e.rt.Script({{"motion", {{"inspect", {{"result", inspection("h1")}}}, {"stills", {{"result", stills}}}}}});
  EXPECT_EQ(e.Fails({"motion", "stills", "f.motion.json", "--frames", "1"}), "pass --out-dir");
  EXPECT_EQ(e.Fails({"motion", "stills", "f.motion.json", "--out-dir", "s"}), "pass --frames or --times");
  // Both refusals concern missing flags and come before the film is inspected.
  EXPECT_TRUE(e.Requests("inspect").empty());
  // Frames come first, then times. Without --fps a time is turned into a frame at 60 a second, so
  // 0.5 gives 30, although the inspection reports 30 frames a second.
  Value r = e.Ok({"motion", "stills", "f.motion.json", "--frames", "0,60", "--times", "0.5", "--out-dir", "s"});
  // The runtime's answer is printed unchanged.
  EXPECT_EQ(r, stills);
  Value req = e.Requests("stills")[0]["request"];
  EXPECT_EQ(req["frames"], Value::array({0, 60, 30}));
  EXPECT_EQ(req["dir"], e.Path("s"));
  EXPECT_EQ(req["prefix"], "frame-");
  // Times are rounded to the nearest frame: 0.999 x 30 is 29.97 and 1.01 x 30 is 30.3, and both
  // give 30. The repeated frame is kept.
  e.Ok({"motion", "stills", "f.motion.json", "--times", "0.999,1.01", "--fps", "30", "--out-dir", "s"});
  EXPECT_EQ(e.Requests("stills")[1]["request"]["frames"], Value::array({30, 30}));

  EXPECT_EQ(e.Fails({"motion", "sheet", "f.motion.json"}), "pass --output (-o) for the film file");
  e.Ok({"motion", "sheet", "f.motion.json", "-o", "sheet.png", "--count", "100"});
  // A sheet is made through the runtime's "stills" action too, so it is the third request of that
  // kind.
  Value sheet = e.Requests("stills")[2]["request"];
  EXPECT_EQ(sheet["sheet"], (Value{{"count", 100}, {"output", e.Path("sheet.png")}}));
  EXPECT_EQ(sheet["overwrite"], false);
  // Integer flags are 64-bit: a count past 32 bits reaches the runtime as given.
  e.Ok({"motion", "sheet", "f.motion.json", "-o", "sheet2.png", "--count", "99999999999"});
  // The value is beyond 4294967295, the largest that 32 bits can hold, so a narrower type on the
  // way would change it.
  EXPECT_EQ(e.Requests("stills")[3]["request"]["sheet"]["count"], int64_t{99999999999});
}

// ---------------------------------------------------------------- narrate

TEST(MotionNarrate, SpeaksThroughGeminiAndWritesTheTake) {
  Env e;
  e.WriteFilm("trip.motion.json", kFilm);
  // What the runtime asks to have spoken: the body goes to Gemini, while the voice and mood are
  // repeated in the command's result.
  Value prep = {{"model", "gemini-3.8-flash-lite-tts"}, {"voice", "Kore"}, {"mood", "warm"},
                {"body", {{"contents", Value::array()}}}};
  // The order is inspect, prepare, the Gemini call, then finish, which receives the reply and
  // writes the sound.
  e.rt.Script({{"motion",
                {{"inspect", {{"result", inspection("h1")}}},
                 {"narrate-prepare", {{"result", prep}}},
                 {"narrate-finish", {{"result", {{"duration", 1.5}, {"model", "gemini-3.8-flash-lite-tts"}}}}}}}});
  e.gemini.Default("gemini-3.8-flash-lite-tts", GeminiReply::Text("spoken"));
  // The spaces around the script are trimmed before it is stored in the take.
  Value r = e.Ok({"motion", "narrate", "trip.motion.json", "--script", " Hello there "});
  // Both names come from the film's, with ".motion.json" replaced. The film's duration is the 2
  // seconds of the inspection, not the 12 written in kFilm.
  EXPECT_EQ(r, (Value{{"output", "trip.narration.json"}, {"audio", "trip.narration.wav"}, {"duration", 1.5},
                      {"filmDuration", 2}, {"voice", "Kore"}, {"mood", "warm"},
                      {"model", "gemini-3.8-flash-lite-tts"}}));
  Value take = json::Parse(base::ReadFile(e.Path("trip.narration.json")));
  // The take names its sound relative to its own folder, so the two files can be moved together.
  EXPECT_EQ(take["src"], "file:trip.narration.wav");
  EXPECT_EQ(take["script"], "Hello there");
  Value fin = e.Requests("narrate-finish")[0]["request"];
  EXPECT_EQ(fin["output"], e.Path("trip.narration.wav"));
  EXPECT_EQ(fin["maxDuration"], 2);
  EXPECT_TRUE(fin["response"].is_object());
  // A WAV alone blocks a new take without --overwrite.
  base::Remove(e.Path("trip.narration.json"));
  // The take is gone and the sound alone remains; the pair counts as existing if either file is
  // there.
  base::WriteFile(e.Path("trip.narration.wav"), "RIFF", 0644);
  EXPECT_EQ(e.Fails({"motion", "narrate", "trip.motion.json", "--script", "x"}),
            "trip.narration.wav exists (pass --overwrite to replace the take)");
  // A runtime naming a model outside the pattern is refused before Gemini.
  size_t calls = e.gemini.Server().Count();
  prep["model"] = "tts-1";
  e.rt.Script({{"motion", {{"inspect", {{"result", inspection("h1")}}}, {"narrate-prepare", {{"result", prep}}}}}});
  EXPECT_EQ(e.Fails({"motion", "narrate", "trip.motion.json", "--script", "x", "--overwrite"}),
            "motion runtime returned an unexpected speech request");
  EXPECT_EQ(e.gemini.Server().Count(), calls);
}

// ---------------------------------------------------------------- preview

TEST(MotionPreview, ReloadsOnSaveAndEndsCleanlyOnSIGINT) {
  Env e;
  // A short watch interval, in milliseconds, keeps the waits for a reload brief.
  e.box.SetEnv("VUX_TEST_MOTION_WATCH_MS", "100");
  e.WriteFilm("f.motion.json", kFilm);
  e.rt.Script({{"motion",
                {{"inspect", {{"result", inspection("h1")}}},
                 {"preview",
                  {{"events", Value::array({{{"event", "listening"}, {"url", "http://127.0.0.1:9/p"}}})},
                   {"readToEnd", true}}}}}});
  BlackBoxOptions o;
  o.dir = e.work;
  auto run = e.box.Start({"motion", "preview", "f.motion.json", "--no-open"}, o);
  // Waits up to 10 seconds, 200 looks 50 milliseconds apart. It searches everything printed so
  // far, so each call must look for a text that has not appeared before.
  auto waitFor = [&](const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (run->ErrSoFar().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  ASSERT_TRUE(waitFor("Previewing f.motion.json at http://127.0.0.1:9/p (Ctrl-C to stop)")) << run->ErrSoFar();
  Value edited = kFilm;
  edited["title"] = "Edited";
  e.WriteFilm("f.motion.json", edited);
  // Waiting here keeps the two saves apart; made too close together, the watcher could see only
  // the second.
  ASSERT_TRUE(waitFor("Reloaded f.motion.json")) << run->ErrSoFar();
  // A broken save is reported and not sent.
  base::WriteFile(e.Path("f.motion.json"), "{broken", 0644);
  ASSERT_TRUE(waitFor("Not reloaded: ")) << run->ErrSoFar();
  ::kill(run->pid(), SIGINT);
  BlackBoxResult r = run->Wait();
  // Ctrl-C is the normal way to end a preview, so it exits with 0 and still prints its result.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::Parse(r.out), (Value{{"url", "http://127.0.0.1:9/p"}, {"film", "f.motion.json"}}));
  std::vector<Value> runs = e.Requests("preview");
  ASSERT_EQ(runs.size(), 1u);
  // Just one line was sent, for the good edit: neither the first load nor the broken save produced
  // one.
  ASSERT_EQ(runs[0]["lines"].size(), 1u) << runs[0].dump();
  Value reload = json::Parse(runs[0]["lines"][0].get<std::string>());
  EXPECT_EQ(reload["reload"]["doc"]["title"], "Edited");
  EXPECT_FALSE(reload["reload"].contains("action"));
}

}  // namespace
}  // namespace vux
