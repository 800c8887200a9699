// vux studio after a run: transcript, script, trim and look edits, frame
// previews, library media for the look editor, and publishing, through the
// real server process against the fake platform, with real media and the
// real ffmpeg. Each project is laid out on disk before the server starts
// (the server restores it), so no clip selection is needed.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "contenthash/contenthash.h"
#include "support/media.h"
#include "studiorun/studio_env.h"
#include "vuro/docs/doc_json.h"
#include "vuro/script.h"

namespace {

using vux::base::filepath::Join;
using vux::json::Value;
using vux::testsupport::FakeMedia;
using vux::testsupport::FakeParams;
using vux::testsupport::RecordedRequest;
using vux::testsupport::Reply;
using vux::studiorun::Studio;
namespace media = vux::testsupport::media;
using namespace std::chrono_literals;

Value JSON(const vux::net::Response& r) { return vux::json::Parse(r.body); }
// For replies that carry an error text. Where a table row leaves its expected text empty, the
// tests below check the status and skip this call.
std::string Err(const vux::net::Response& r) { return JSON(r)["error"].get<std::string>(); }

// With a null buffer realpath allocates the result, so it has to be freed here, and free accepts
// the null of a failure. A path that can't be resolved, such as a file that doesn't exist yet,
// comes back as given. Tests compare with resolved paths because the server reports and writes
// those, as for the fetched library file.
std::string realPath(const std::string& p) {
  char* r = realpath(p.c_str(), nullptr);
  std::string out = r ? r : p;
  free(r);
  return out;
}

// One entry of the project's "clips" list. The index counts from 0 and is what the URLs use, while
// the files on disk count from 1: index 0 is served under /clips/0 and stored as clip-01. The
// duration is derived from start and end, so an entry for 1 to 2 s gets 1.
Value clipEntry(const std::string& id, int idx, double start, double end, const std::string& state = "ready") {
  std::string base = "/jobs/" + id + "/clips/" + std::to_string(idx);
  return Value{{"index", idx},          {"title", "Clip " + std::to_string(idx + 1)},
               {"hook", "H"},           {"startSec", start},
               {"endSec", end},         {"durationSec", end - start},
               {"width", 320},          {"height", 180},
               {"fileSizeBytes", 1000}, {"state", state},
               {"stale", false},        {"version", 1},
               {"versions", nullptr},   {"mediaUrl", base + "/media"},
               {"srtUrl", base + "/srt"}, {"vuroUrl", base + "/vuro"}};
}

// A finished project of two clips over a real 2-second video in ~/Movies:
// its clip files are copies of the source, its scripts cut 0-1 s and 1-2 s.
struct Project {
  // A reference, so the Studio has to be declared before the Project and outlive it.
  Studio& s;
  std::string id;
  std::string src;
  std::string dir;

  // Construct it before Studio::Start, since what it writes is read at start-up. An empty aspect
  // leaves the key out of the request altogether. An empty srcVideo makes a new video called
  // srcName; otherwise the given file is copied into Movies under that name.
  Project(Studio& st, const std::string& projectID, const std::string& aspect = "",
          const std::string& srcName = "talk.mp4", const std::string& srcVideo = "")
      : s(st), id(projectID) {
    std::string movies = Join(s.box.Home(), "Movies");
    if (srcVideo.empty()) {
      src = realPath(media::Video(movies, {}, srcName));
    } else {
      src = Join(movies, srcName);
      vux::base::CopyFile(srcVideo, src, 0644, false);
      // Resolved after the copy, because realpath fails on a file that isn't there and the path
      // would then stay unresolved. The scripts and the expected texts both use src, so it must be
      // in its final form before they are built.
      src = realPath(src);
    }
    dir = Join(s.Projects(), id);
    vux::base::MkdirAll(dir, 0700);
    Value req = {{"sourcePath", src}, {"subtitleStyle", "clean"}};
    if (!aspect.empty()) req["aspect"] = aspect;
    Value clips = Value::array({clipEntry(id, 0, 0, 1), clipEntry(id, 1, 1, 2)});
    Value p = {{"id", id},       {"name", "Talk"},          {"req", req},
               {"state", "done"}, {"progress", 1},          {"message", "2 clip(s) ready"},
               {"clips", clips}, {"sourceDurationSec", 2}, {"createdAt", "2026-12-01T10:00:00Z"},
               {"updatedAt", "2099-01-01T00:00:00Z"}};
    vux::base::WriteFile(Join(dir, "project.json"), vux::json::Marshal(p), 0600);
    // The scripts must agree with the entries above: i = 1 writes clip-02 with "cut 00:01 00:02",
    // the 1 to 2 s of clipEntry(id, 1, 1, 2). The five script statements (source, cut, text and
    // two fades) are what the look tests later address by position.
    for (int i = 0; i < 2; ++i) {
      std::string nn = "clip-0" + std::to_string(i + 1);
      vux::base::CopyFile(src, Join(dir, nn + ".mp4"), 0600, false);
      vux::base::WriteFile(Join(dir, nn + ".vuro"),
                           "# " + nn + "\nsource \"" + src + "\"\ncut 00:0" + std::to_string(i) + " 00:0" +
                               std::to_string(i + 1) + "\ntext \"Title\" at 00:00 for 1\nfade in 0.2\nfade out 0.2\n",
                           0600);
    }
    // The transcript: one segment per second; the clips' subtitles as the
    // render wrote them.
    vux::base::WriteFile(Join(dir, "transcript.json"), R"({
  "segments": [
    {"start_s": 0.1, "end_s": 0.9, "text": "alpha beta"},
    {"start_s": 1.1, "end_s": 1.9, "text": "gamma delta"}
  ]
})",
                         0600);
    // Subtitle times count from the start of the clip, not of the source. "gamma delta" is at 1.1
    // s in the transcript and clip 2 starts at 1 s, so its subtitle starts at 0.1 s. The stale
    // checks rest on this text being equal to the transcript's.
    vux::base::WriteFile(Join(dir, "clip-01.srt"), "1\n00:00:00,100 --> 00:00:00,900\nalpha beta\n\n", 0600);
    vux::base::WriteFile(Join(dir, "clip-02.srt"), "1\n00:00:00,100 --> 00:00:00,900\ngamma delta\n\n", 0600);
  }

  std::string P(const std::string& rest) const { return "/jobs/" + id + rest; }
  Value Job() { return JSON(s.Do("GET", P(""))); }
  // Polls the project until clip idx leaves "rendering".
  Value WaitClip(int idx) {
    // At most 600 polls with 100 ms between them, so a minute plus the time of the requests. An
    // index not yet in the list counts as still waiting, which also keeps the lookup inside the
    // array. The whole project is returned, so callers still pick out their clip and check whether
    // it ended "ready".
    for (int i = 0; i < 600; ++i) {
      Value j = Job();
      if (idx < static_cast<int>(j["clips"].size()) && j["clips"][idx]["state"] != "rendering") return j;
      std::this_thread::sleep_for(100ms);
    }
    // Records a failure without ending the test; the caller gets the last state and its own
    // expectations then show what it was.
    ADD_FAILURE() << "clip " << idx << " still rendering";
    return Job();
  }
};

// Width and height of a baseline or progressive JPEG; {0, 0} when it is none.
std::pair<int, int> jpegSize(const std::string& b) {
  if (b.size() < 4 || static_cast<unsigned char>(b[0]) != 0xFF || static_cast<unsigned char>(b[1]) != 0xD8)
    return {0, 0};
  // Starts behind the two-byte start marker and steps from segment to segment until a frame header
  // turns up. Image bytes that are not a JPEG end in {0, 0}, which no expected size matches.
  size_t i = 2;
  while (i + 9 < b.size()) {
    if (static_cast<unsigned char>(b[i]) != 0xFF) return {0, 0};
    unsigned char m = static_cast<unsigned char>(b[i + 1]);
    // The length is big-endian and counts its own two bytes but not the two marker bytes, hence
    // the 2 + len step below. A segment at offset 2 with length 16 puts the next one at 20.
    size_t len = (static_cast<unsigned char>(b[i + 2]) << 8) | static_cast<unsigned char>(b[i + 3]);
    // In a frame header the sample precision byte follows the length, then height, then width, so
    // the height is read first although the pair is returned as width and height. The loop bound
    // keeps i + 8 inside the buffer.
    if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
      int h = (static_cast<unsigned char>(b[i + 5]) << 8) | static_cast<unsigned char>(b[i + 6]);
      int w = (static_cast<unsigned char>(b[i + 7]) << 8) | static_cast<unsigned char>(b[i + 8]);
      return {w, h};
    }
    i += 2 + len;
  }
  return {0, 0};
}

// Entries of dir whose names begin with prefix (hidden ones included).
std::vector<std::string> leftovers(const std::string& dir, const std::string& prefix) {
  return vux::base::filepath::Glob(Join(dir, prefix + "*"));
}

// ---- transcript ----------------------------------------------------------------

TEST(StudioTranscript, ReadReplaceWholeAndFindStaleClips) {
  Studio s;
  Project p(s, "p1");
  s.Start();

  auto got = s.Do("GET", p.P("/transcript"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
  // The file is served byte for byte, not parsed and printed again.
  EXPECT_EQ(got.body, vux::base::ReadFile(Join(p.dir, "transcript.json")));

  // A find-and-replace that changes only the first clip's caption.
  auto r = s.Do("PUT", p.P("/transcript"), R"({"replace":[{"from":"BETA","to":"Beta"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  Value v = JSON(r);
  // The rule says "BETA" and the text had "beta", so the search ignores letter case while the
  // replacement goes in exactly as written.
  EXPECT_EQ(v["transcript"]["segments"][0]["text"], "alpha Beta");
  // A clip is listed when the captions it would get from the new transcript differ from its .srt
  // file. Here "alpha Beta" no longer equals "alpha beta", so letter case matters in this
  // comparison; clip 2's text is untouched.
  EXPECT_EQ(v["staleClipIndexes"], vux::json::Parse("[0]"));
  Value job = p.Job();
  EXPECT_EQ(job["clips"][0]["stale"], true);
  EXPECT_EQ(job["clips"][1]["stale"], false);
  std::string file = Join(p.dir, "transcript.json");
  // The rewrite must keep the file private to its owner, as it was laid out.
  EXPECT_EQ(vux::base::Stat(file).perm(), 0600u);
  EXPECT_NE(vux::base::ReadFile(file).find("\n  \"segments\": [\n"), std::string::npos) << "two-space indent";
  EXPECT_EQ(leftovers(p.dir, ".").size(), 0u) << "no temporary file left beside it";

  // A whole transcript whose captions match the clips' subtitles: no clip
  // goes stale, the stale one stays stale; segments beyond the source are
  // dropped.
  r = s.Do("PUT", p.P("/transcript"), R"({"language":"en","segments":[
      {"start_s":0.1,"end_s":0.9,"text":"alpha beta"},{"start_s":1.1,"end_s":1.9,"text":"gamma delta"},
      {"start_s":5,"end_s":6,"text":"past the end"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  v = JSON(r);
  EXPECT_EQ(v["staleClipIndexes"], Value::array());
  EXPECT_EQ(v["transcript"]["segments"].size(), 2u);
  EXPECT_EQ(v["transcript"]["language"], "en");
  // The list in the reply comes from comparing captions, while the flag on the clip is kept: the
  // captions match again, yet the flag set by the first edit isn't cleared by a later one.
  EXPECT_EQ(p.Job()["clips"][0]["stale"], true);

  // A clip whose subtitles are missing is stale unless its captions are empty.
  vux::base::Remove(Join(p.dir, "clip-02.srt"));
  r = s.Do("PUT", p.P("/transcript"), R"({"segments":[{"start_s":0.1,"end_s":0.9,"text":"alpha beta"},
      {"start_s":1.1,"end_s":1.9,"text":"gamma delta"}]})");
  // The first clip still has its .srt and matches it, so only the second is listed.
  EXPECT_EQ(JSON(r)["staleClipIndexes"], vux::json::Parse("[1]"));
  vux::base::Remove(Join(p.dir, "clip-01.srt"));
  r = s.Do("PUT", p.P("/transcript"), R"({"segments":[{"start_s":1.1,"end_s":1.9,"text":"gamma delta"}]})");
  // Neither clip has a subtitle file now. The one segment left starts at 1.1 s, outside clip 0's 0
  // to 1 s, so nothing is missing there. Clip 1 is listed again although the previous edit already
  // listed it.
  EXPECT_EQ(JSON(r)["staleClipIndexes"], vux::json::Parse("[1]")) << "clip 1 has no captions now";

  // Refusals sent one after another to the same project. The sized rows sit just past a limit: 201
  // characters against 200, and 10 bytes over 8 MiB. An empty "replace" list isn't a rule error;
  // the body is then taken as a whole transcript without segments, which gives 422 instead of 400.
  struct Bad {
    std::string name, body;
    int status;
    std::string error;
  } bad[] = {
      {"empty from", R"({"replace":[{"from":"","to":"x"}]})", 400, "replace: `from` must not be empty"},
      {"long term", R"({"replace":[{"from":")" + std::string(201, 'a') + R"(","to":"x"}]})", 400,
       "replace: terms are limited to 200 characters"},
      {"empty rules read as a transcript", R"({"replace":[]})", 422, "the edited transcript has no usable segments"},
      {"only blank segments", R"({"segments":[{"start_s":0,"end_s":1,"text":"  "}]})", 422,
       "the edited transcript has no usable segments"},
      {"not JSON", "{", 400, "invalid JSON body"},
      {"too large", std::string((8 << 20) + 10, ' '), 413, "body too large"},
  };
  for (const auto& c : bad) {
    auto b = s.Do("PUT", p.P("/transcript"), c.body);
    EXPECT_EQ(b.status, c.status) << c.name << ": " << b.body;
    EXPECT_EQ(Err(b), c.error) << c.name;
  }
  // "gamma delta" is the text of the last accepted edit. This has to be read before the file is
  // removed below.
  EXPECT_NE(vux::base::ReadFile(file).find("gamma delta"), std::string::npos) << "refusals leave the file";

  vux::base::Remove(file);
  EXPECT_EQ(Err(s.Do("GET", p.P("/transcript"))), "no transcript yet");
  EXPECT_EQ(Err(s.Do("PUT", p.P("/transcript"), R"({"replace":[{"from":"a","to":"b"}]})")), "no transcript yet");
  EXPECT_EQ(Err(s.Do("GET", "/jobs/nope/transcript")), "job not found");
}

// Find-and-replace requests that arrive together each read, edit and write
// the file in turn: no edit is lost.
TEST(StudioTranscript, ConcurrentReplacesAllLand) {
  Studio s;
  Project p(s, "p1");
  vux::base::WriteFile(Join(p.dir, "transcript.json"),
                       R"({"segments":[{"start_s":0.1,"end_s":1.9,"text":"w0 w1 w2 w3 w4 w5 w6 w7"}]})", 0600);
  s.Start();
  // Tests that send requests from several threads call this first, while there is still one
  // thread.
  s.Token();
  std::vector<std::future<int>> all;
  for (int i = 0; i < 8; ++i)
    all.push_back(std::async(std::launch::async, [&, i] {
      std::string w = "w" + std::to_string(i);
      return s.Do("PUT", p.P("/transcript"), Value{{"replace", {{{"from", w}, {"to", "W" + std::to_string(i)}}}}}.dump())
          .status;
    }));
  for (auto& f : all) EXPECT_EQ(f.get(), 200);
  Value t = vux::json::Parse(vux::base::ReadFile(Join(p.dir, "transcript.json")));
  // The eight rules touch different words, so the order in which they land doesn't matter. Had two
  // requests read the same text before either wrote it, the later write would have brought one
  // lower-case word back.
  EXPECT_EQ(t["segments"][0]["text"], "W0 W1 W2 W3 W4 W5 W6 W7");
}

// ---- scripts -------------------------------------------------------------------

TEST(StudioScript, ReadAndReplaceTheScript) {
  Studio s;
  Project p(s, "p1");
  // This video lies in the same folder as the project's own, so its refusal as a source is about
  // being a different video. The one in "elsewhere" is refused for where it lies.
  std::string other = realPath(media::Video(Join(s.box.Home(), "Movies"), {}, "other.mp4"));
  std::string outsideDir = Join(s.box.Home(), "elsewhere");
  vux::base::MkdirAll(outsideDir, 0755);
  std::string outside = media::Video(outsideDir, {}, "b.mp4");
  s.Start();

  auto got = s.Do("GET", p.P("/clips/0/vuro"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(got.body, vux::base::ReadFile(Join(p.dir, "clip-01.vuro")));

  const std::string head = "source \"" + p.src + "\"\ncut 00:00 00:01\n";
  struct Bad {
    std::string name, script;
    int line;
    std::string message;  // a prefix of the message
  } bad[] = {
      {"another video", "source \"" + other + "\"\ncut 00:00 00:01\n", 1,
       "source must remain the job's own video (talk.mp4)"},
      {"insert outside", head + "insert \"" + outside + "\" at 00:00 for 0.5\n", 3, "\"" + outside + "\" is outside"},
      {"second source", head + "source \"" + outside + "\"\n", 3, "duplicate source line"},
      {"syntax", head + "cut 5\n", 3, "cut needs two times"},
      {"no source", "cut 00:00 00:01\n", 0, "clip-01.vuro: missing `source"},
  };
  for (const auto& c : bad) {
    auto r = s.Do("PUT", p.P("/clips/0/vuro"), c.script);
    EXPECT_EQ(r.status, 422) << c.name << ": " << r.body;
    Value e = JSON(r)["errors"];
    // A refused script gives one error here, even where the second source line also names a file
    // outside the folders. The assertion stops the test before an empty list would be indexed.
    ASSERT_EQ(e.size(), 1u) << c.name << ": " << r.body;
    EXPECT_EQ(e[0]["line"], c.line) << c.name << ": " << r.body;
    EXPECT_TRUE(e[0]["message"].get<std::string>().starts_with(c.message)) << c.name << ": " << r.body;
  }
  EXPECT_EQ(got.body, vux::base::ReadFile(Join(p.dir, "clip-01.vuro"))) << "refused scripts are not written";
  // One byte more than 1 MiB. The body is all comment characters, so its size is what gets it
  // refused and not its syntax.
  EXPECT_EQ(s.Do("PUT", p.P("/clips/0/vuro"), std::string((1 << 20) + 1, '#')).status, 413);
  EXPECT_EQ(Err(s.Do("PUT", p.P("/clips/5/vuro"), head)), "clip not found");
  // An index beyond the list is "not found", a negative one is not accepted as an index at all.
  EXPECT_EQ(Err(s.Do("PUT", p.P("/clips/-1/vuro"), head)), "bad clip index");

  // A good script is written as sent and re-rendered into version 2.
  std::string script = "# my edit\n" + head + "fade out 0.5   # gentle\n";
  auto r = s.Do("PUT", p.P("/clips/0/vuro"), script);
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(JSON(r)["clip"]["state"], "rendering");
  // The text is stored exactly as sent, its comments and spacing included, and it is on disk
  // before the reply, while the clip is still rendering. Saving through the look editor differs:
  // it writes canonical text.
  EXPECT_EQ(vux::base::ReadFile(Join(p.dir, "clip-01.vuro")), script);
  Value job = p.WaitClip(0);
  EXPECT_EQ(job["clips"][0]["state"], "ready") << job.dump();
  EXPECT_EQ(job["clips"][0]["version"], 2);
  // The render that was replaced is kept under its version number, which is what the restore of
  // version 1 below goes back to.
  EXPECT_TRUE(vux::base::Exists(Join(p.dir, "clip-01.v1.mp4")));

  // A re-render of a clip without changes, and a restore of version 1.
  ASSERT_EQ(s.Do("POST", p.P("/clips/1/rerender")).status, 202);
  // The version goes up even though the script didn't change.
  EXPECT_EQ(p.WaitClip(1)["clips"][1]["version"], 2);
  auto restored = s.Do("POST", p.P("/clips/0/restore"), R"({"version":1})");
  // A restore renders nothing, so it answers 200 with the version already switched; there is no
  // 202 and nothing to wait for. It comes after WaitClip(0), when version 2 is finished.
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(JSON(restored)["clip"]["version"], 1);
  auto noSuch = s.Do("POST", p.P("/clips/0/restore"), R"({"version":9})");
  EXPECT_EQ(noSuch.status, 409);
  EXPECT_EQ(Err(noSuch), "no such version");
}

// ---- trims ---------------------------------------------------------------------

TEST(StudioTrim, TrimAClipAndMakeNewClips) {
  Studio s;
  Project p(s, "p1");
  s.Start();

  // Cutting the middle out of clip 2 (1-2 s) keeps two pieces.
  auto r = s.Do("POST", p.P("/clips/1/trim"), R"({"removeRanges":[{"start":1.3,"end":1.6}]})");
  // The ranges are in seconds of the source, not of the clip. Clip 2 covers 1 to 2 s, so removing
  // 1.3 to 1.6 leaves 1 to 1.3 and 1.6 to 2.
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(JSON(r)["clip"]["state"], "rendering");
  std::string text = vux::base::ReadFile(Join(p.dir, "clip-02.vuro"));
  const std::string header =
      "# clip-02 \xE2\x80\x94 trimmed\n# generated by the VUX clips pipeline; edit and re-render freely\n\n";
  ASSERT_TRUE(text.starts_with(header)) << text;
  std::string body = text.substr(header.size());
  // The single cut became two with a transition between them. The title stood at output time 0,
  // which is source second 1, and is now tied to that source time by atsrc so that it stays with
  // its picture when cuts move. Its position, size and colour are spelled out although the stored
  // script left them to their defaults.
  EXPECT_EQ(body, "source \"" + p.src +
                      "\"\ncut 00:01 00:01.3\ncut 00:01.6 00:02\ntransition xfade 0.3\ntext \"Title\" atsrc 00:01 "
                      "for 1 pos=bottom size=48 color=white\nfade in 0.2\nfade out 0.2\n");
  // The canonical text is a fixed point of parse and print.
  EXPECT_EQ(vux::vuro::PrintDoc(vux::vuro::ParseText(body, "clip-02.vuro")), body);
  Value job = p.WaitClip(1);
  EXPECT_EQ(job["clips"][1]["state"], "ready") << job.dump();
  // Two pieces of 0.3 s and 0.4 s joined by a short cross-fade.
  EXPECT_GT(job["clips"][1]["durationSec"].get<double>(), 0.35);
  // End to end the pieces would last 0.7 s, and a cross-fade overlaps them, so the result must be
  // shorter. A full 0.3 s overlap leaves 0.4 s, still above the lower bound.
  EXPECT_LT(job["clips"][1]["durationSec"].get<double>(), 0.7);

  // Removing 0 to 0.97 from a clip of 0 to 1 s leaves 0.03 s, which is too little to count as a
  // segment, so it is refused like removing everything. For trim-new the range is measured against
  // the whole 2 s source. The row with an empty error text checks the status alone.
  struct Bad {
    std::string path, body;
    int status;
    std::string error;
  } bad[] = {
      {"/clips/0/trim", R"({"removeRanges":[]})", 400, "removeRanges is required"},
      {"/clips/0/trim", "{}", 400, "removeRanges is required"},
      {"/clips/0/trim", R"({"removeRanges":[{"start":0,"end":0.97}]})", 400,
       "that would remove the entire clip \xE2\x80\x94 keep at least one segment"},
      {"/trim-new", R"({"removeRanges":[{"start":0,"end":2}]})", 400,
       "that would remove the whole video \xE2\x80\x94 keep at least one segment"},
      {"/trim-new", R"({"removeRanges":"x"})", 400, ""},
  };
  for (const auto& c : bad) {
    auto b = s.Do("POST", p.P(c.path), c.body);
    EXPECT_EQ(b.status, c.status) << c.path << " " << c.body << ": " << b.body;
    if (!c.error.empty()) {
      EXPECT_EQ(Err(b), c.error) << c.body;
    }
  }
  vux::base::Remove(Join(p.dir, "clip-01.vuro"));
  EXPECT_EQ(Err(s.Do("POST", p.P("/clips/0/trim"), R"({"removeRanges":[{"start":0,"end":0.2}]})")),
            "clip script not found");

  // Two new clips asked for at once get distinct indexes and scripts.
  s.Token();
  auto a = std::async(std::launch::async,
                      [&] { return s.Do("POST", p.P("/trim-new"), R"({"removeRanges":[{"start":0.5,"end":1.5}]})"); });
  auto b = std::async(std::launch::async,
                      [&] { return s.Do("POST", p.P("/trim-new"), R"({"removeRanges":[{"start":0,"end":1}]})"); });
  auto ra = a.get(), rb = b.get();
  ASSERT_EQ(ra.status, 202) << ra.body;
  ASSERT_EQ(rb.status, 202) << rb.body;
  // Which request is served first is open, so the indexes are sorted before they are compared. The
  // project had clips 0 and 1, hence 2 and 3; the same index twice would mean that both read the
  // list before either added to it.
  std::vector<int> idx = {JSON(ra)["clip"]["index"].get<int>(), JSON(rb)["clip"]["index"].get<int>()};
  std::sort(idx.begin(), idx.end());
  EXPECT_EQ(idx, (std::vector<int>{2, 3}));
  Value entry = JSON(ra)["clip"];
  EXPECT_EQ(entry["title"], "Trimmed video");
  EXPECT_EQ(entry["mediaUrl"], "/jobs/p1/clips/" + std::to_string(entry["index"].get<int>()) + "/media");
  std::string three = vux::base::ReadFile(Join(p.dir, "clip-03.vuro"));
  std::string four = vux::base::ReadFile(Join(p.dir, "clip-04.vuro"));
  EXPECT_TRUE(three.starts_with("# clip-03 \xE2\x80\x94 trimmed from the full transcript\n")) << three;
  // One request keeps 0 to 0.5 and 1.5 to 2, the other 1 to 2. Equal files would mean that one
  // script had overwritten the other; which one is clip-03 isn't fixed, so neither text is checked
  // in full.
  EXPECT_NE(three, four);
  for (int i : idx) {
    job = p.WaitClip(i);
    EXPECT_EQ(job["clips"][i]["state"], "ready") << job.dump();
    EXPECT_EQ(job["clips"][i]["version"], 1);
  }
}

// ---- the look editor -----------------------------------------------------------

TEST(StudioLook, ReadSavePreviewAndWarnings) {
  Studio s;
  Project p(s, "p1", "9:16");
  s.Start();

  auto got = s.Do("GET", p.P("/clips/0/doc"));
  ASSERT_EQ(got.status, 200) << got.body;
  Value doc = JSON(got);
  EXPECT_EQ(doc["warnings"], Value::array());
  // The source, the cut, the title and two fades. The "# clip-01" comment line of the script isn't
  // an operation.
  ASSERT_EQ(doc["ops"].size(), 5u);
  EXPECT_EQ(doc["ops"][0]["op"], "source");
  EXPECT_EQ(doc["ops"][1]["op"], "cut");

  // Saving the document as read writes its canonical text, a fixed point.
  auto saved = s.Do("PUT", p.P("/clips/0/doc"), Value{{"ops", doc["ops"]}}.dump());
  ASSERT_EQ(saved.status, 202) << saved.body;
  EXPECT_EQ(JSON(saved)["clip"]["state"], "rendering");
  std::string text = vux::base::ReadFile(Join(p.dir, "clip-01.vuro"));
  EXPECT_EQ(vux::vuro::PrintDoc(vux::vuro::ParseText(text, "clip-01.vuro")), text);
  EXPECT_EQ(text.find("# clip-01"), std::string::npos) << "comments of the old text are not kept";
  EXPECT_EQ(p.WaitClip(0)["clips"][0]["state"], "ready");

  // A cut framed "face" over a picture without faces: rendered centred.
  Value ops = doc["ops"];
  ops[1]["start"] = 75.9;
  ops[1]["end"] = 76.5;
  ops[1]["frame"] = "face";
  ops.erase(3);  // no title at 0 for 1 beyond the cut
  // Written straight to disk, because a save would resolve the face framing and the unresolved
  // state couldn't be read back. The time past the minute shows how warnings print times: 75.9 s
  // appears as 01:15, minutes and whole seconds with the fraction dropped.
  vux::base::WriteFile(Join(p.dir, "clip-02.vuro"),
                       "source \"" + p.src + "\"\ncut 01:15.9 01:16.5 frame=face\n", 0600);
  Value unresolved = JSON(s.Do("GET", p.P("/clips/1/doc")));
  EXPECT_EQ(unresolved["warnings"],
            Value::array({"cut at 01:15 asks for face framing that has not been resolved yet \xE2\x80\x94 it "
                          "renders centred"}));
  ops[1]["start"] = 0.2;
  ops[1]["end"] = 0.9;
  saved = s.Do("PUT", p.P("/clips/0/doc"), Value{{"ops", ops}}.dump());
  ASSERT_EQ(saved.status, 202) << saved.body;
  // Saving looks for the face at once, before the render, and answers with the document as stored:
  // "face" has become "fill", both in the reply and in the script. The cut starts at 0.2 s, which
  // the warning again prints as 00:00.
  EXPECT_EQ(JSON(saved)["warnings"],
            Value::array({"cut at 00:00: no stable face found \xE2\x80\x94 rendered as a centred fill"}));
  EXPECT_EQ(JSON(saved)["ops"][1]["frame"], "fill");
  EXPECT_NE(vux::base::ReadFile(Join(p.dir, "clip-01.vuro")).find("cut 00:00.2 00:00.9 frame=fill"),
            std::string::npos);
  p.WaitClip(0);

  // Refusals of a save.
  Value outside = ops;
  outside[0]["path"] = "/etc/hostname";
  std::string outsideDir = Join(s.box.Home(), "elsewhere");
  vux::base::MkdirAll(outsideDir, 0755);
  Value music = ops;
  music.push_back({{"op", "music"}, {"path", media::Music(outsideDir)}});
  Value logo = ops;
  logo.push_back({{"op", "brand"}, {"logo", media::Image(outsideDir, "logo.png", 64, 64)}});
  struct Bad {
    std::string name, body;
    int status;
  } bad[] = {
      {"unknown op", R"({"ops":[{"op":"explode"}]})", 422},
      {"source elsewhere", Value{{"ops", outside}}.dump(), 422},
      {"music outside", Value{{"ops", music}}.dump(), 422},
      {"logo outside", Value{{"ops", logo}}.dump(), 422},
      {"not JSON", "{", 400},
  };
  for (const auto& c : bad) {
    auto r = s.Do("PUT", p.P("/clips/0/doc"), c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // A document that is understood but not acceptable lists its "errors"; a body that isn't JSON
    // is a plain 400.
    if (c.status == 422) {
      EXPECT_TRUE(JSON(r).contains("errors")) << c.name << ": " << r.body;
    }
    // The row's name switches this check on: a new row whose name ends in "outside" is expected to
    // be refused for its folder. The row with another source is named differently so that its
    // message stays open.
    if (c.name.ends_with("outside")) {
      EXPECT_NE(r.body.find("is outside the allowed folders"), std::string::npos) << c.name << ": " << r.body;
    }
  }

  // Frame previews of the stored script and of an unsaved document: real
  // JPEGs of the 9:16 canvas within the width bound.
  struct Preview {
    // With no width given the picture is 540 wide, and 0, -5 and 4000 give the same rather than
    // being clamped. 270 is taken as it is. 2160 gives 1080, so a large bound doesn't enlarge the
    // picture. The heights follow from 9:16, for example 540 * 16 / 9 = 960.
    std::string body;
    int w, h;
  } previews[] = {
      {R"({"t":0.3})", 540, 960},
      {R"({"t":0.3,"maxWidth":0})", 540, 960},
      {R"({"t":0.3,"maxWidth":4000})", 540, 960},
      {R"({"t":0.3,"maxWidth":-5,"ops":[]})", 540, 960},
      {R"({"t":0.3,"maxWidth":270})", 270, 480},
      {Value{{"t", 0.1}, {"maxWidth", 2160}, {"ops", doc["ops"]}}.dump(), 1080, 1920},
  };
  for (const auto& c : previews) {
    auto r = s.Do("POST", p.P("/clips/0/preview-frame"), c.body);
    ASSERT_EQ(r.status, 200) << c.body << ": " << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "image/jpeg");
    EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
    auto [w, h] = jpegSize(r.body);
    EXPECT_EQ(w, c.w) << c.body;
    // The height gets a tolerance of 2 pixels for rounding while the width has to be exact.
    EXPECT_NEAR(h, c.h, 2) << c.body;
  }
  // An unsaved document goes through the same check of its source as a saved one before a frame is
  // made.
  auto badPreview = s.Do("POST", p.P("/clips/0/preview-frame"), Value{{"t", 0}, {"ops", outside}}.dump());
  EXPECT_EQ(badPreview.status, 422) << badPreview.body;
  // Without a transcript the preview renders without captions.
  vux::base::Remove(Join(p.dir, "transcript.json"));
  EXPECT_EQ(s.Do("POST", p.P("/clips/0/preview-frame"), R"({"t":0.5})").status, 200);

  EXPECT_EQ(Err(s.Do("GET", p.P("/clips/9/doc"))), "clip not found");
  // Put on disk directly, since a PUT of this script would be refused. Reading has to report it
  // with its file name and line, so that the user can mend it in the script editor.
  vux::base::WriteFile(Join(p.dir, "clip-02.vuro"), "cut 5\n", 0600);
  auto broken = s.Do("GET", p.P("/clips/1/doc"));
  EXPECT_EQ(broken.status, 422);
  EXPECT_TRUE(Err(broken).starts_with("the stored script does not parse: clip-02.vuro:1: ")) << broken.body;
}

TEST(StudioLook, FaceFramingIsResolvedOnSave) {
  Studio s;
  // A face (the astronaut) on the left of a landscape picture.
  vux::base::TempDir tmp("vux-studioface-*");
  // Made outside Movies; the Project below copies it in as its source.
  std::string face = tmp.Join("face.mp4");
  vux::base::RunOptions ro;
  // The looped picture never ends by itself, so shortest=1 lets the 2 s background end the
  // overlay. The 180 pixel tile is placed at x = 40 and so covers 40 to 220 of 640, with its
  // middle at 130 / 640, about 0.2 of the width. That is why the focus is expected below 0.4.
  ro.argv = {media::FFmpeg(), "-v", "error", "-f", "lavfi", "-i", "color=c=0x405060:s=640x360:r=5:d=2",
                             "-loop", "1", "-i", "/usr/lib/python3/dist-packages/skimage/data/astronaut.png",
                             "-filter_complex", "[1]crop=200:200:130:30,scale=180:180[f];[0][f]overlay=x=40:y=60:shortest=1,format=yuv420p",
                             "-c:v", "libx264", "-t", "2", face};
  auto run = vux::base::RunUnchecked(ro);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // A 9:16 window over this 640x360 picture is about 202 pixels wide, so where it is centred
  // decides whether the face is in view.
  Project p(s, "p1", "9:16", "face.mp4", face);
  s.Start();
  Value ops = JSON(s.Do("GET", p.P("/clips/0/doc")))["ops"];
  ops[1]["frame"] = "face";
  // The save rewrites this operation's frame and adds a focus; the comment shows that its other
  // fields come through.
  ops[1]["comment"] = "speaker";
  auto saved = s.Do("PUT", p.P("/clips/0/doc"), Value{{"ops", ops}}.dump());
  ASSERT_EQ(saved.status, 202) << saved.body;
  Value v = JSON(saved);
  // A face that was found is reported by a warning too. Its wording is left open, apart from the
  // cut it names and that it isn't the "no stable face" one.
  ASSERT_EQ(v["warnings"].size(), 1u) << saved.body;
  EXPECT_TRUE(v["warnings"][0].get<std::string>().starts_with("cut at 00:00: ")) << saved.body;
  EXPECT_EQ(v["warnings"][0].get<std::string>().find("no stable face"), std::string::npos) << saved.body;
  EXPECT_EQ(v["ops"][1]["frame"], "fill") << saved.body;
  ASSERT_TRUE(v["ops"][1].contains("focus")) << saved.body;
  EXPECT_LT(v["ops"][1]["focus"][0].get<double>(), 0.4) << "the face is on the left";
  EXPECT_EQ(v["ops"][1]["comment"], "speaker");
  EXPECT_TRUE(vux::base::Exists(Join(p.dir, "reframe.json")));
  EXPECT_EQ(vux::base::ReadFile(Join(p.dir, "clip-01.vuro")).find("frame=face"), std::string::npos);
  p.WaitClip(0);
}

TEST(StudioLook, LibraryMediaForTheEditor) {
  Studio s;
  Project p(s, "p1");
  // The library item holds the project's own video, so the fetched file is real media and can be
  // inserted in a document further down.
  std::string bytes = vux::base::ReadFile(p.src);
  // The delay keeps the first download going while the second request arrives, so that the two
  // overlap.
  s.plat.AddMedia(FakeMedia{.id = "m-1", .fileName = "Logo.MOV", .mediaType = "video", .bytes = bytes,
                              .contentType = "video/mp4", .downloadDelayMs = 300});
  s.plat.AddMedia(FakeMedia{.id = "m-gone", .fileName = "x.mp4", .downloadStatus = 404});
  s.Start();
  s.Token();

  // Two requests for the same item at once both end with the whole file.
  auto a = std::async(std::launch::async,
                      [&] { return s.Do("POST", p.P("/media/resolve"), R"({"mediaId":"m-1","name":"Logo.MOV"})"); });
  auto b = std::async(std::launch::async,
                      [&] { return s.Do("POST", p.P("/media/resolve"), R"({"mediaId":"m-1","name":"Logo.MOV"})"); });
  auto ra = a.get(), rb = b.get();
  ASSERT_EQ(ra.status, 200) << ra.body;
  ASSERT_EQ(rb.status, 200) << rb.body;
  Value v = JSON(ra);
  // The local name is the media id with the extension of the given name in lower case: "m-1" and
  // "Logo.MOV" make "m-1.mov". Two items of the same name therefore don't collide.
  EXPECT_EQ(v["name"], "m-1.mov");
  EXPECT_EQ(v["path"], Join(realPath(s.Sources()), "m-1.mov"));
  EXPECT_EQ(vux::base::ReadFile(v["path"].get<std::string>()), bytes);
  // The dot at the end of the prefix leaves out the finished "m-1.mov" itself and matches names
  // that go on after it.
  EXPECT_EQ(leftovers(s.Sources(), "m-1.mov.").size(), 0u) << "no partial file left";
  Value job = p.Job();
  EXPECT_EQ(job["state"], "done") << "the state the request found is back";
  EXPECT_EQ(job["message"], "2 clip(s) ready");

  // The fetched file may be named by a saved document.
  Value ops = JSON(s.Do("GET", p.P("/clips/0/doc")))["ops"];
  ops.push_back({{"op", "insert"}, {"path", v["path"]}, {"anchor", "at"}, {"at", 0.2}, {"for", 0.5}});
  auto saved = s.Do("PUT", p.P("/clips/0/doc"), Value{{"ops", ops}}.dump());
  EXPECT_EQ(saved.status, 202) << saved.body;
  p.WaitClip(0);

  // The id becomes part of a file name, so one with a path in it must be refused, as must one of
  // 65 characters. An item the platform can't deliver is a 502, since the request itself was in
  // order.
  struct Bad {
    std::string body;
    int status;
    std::string error;
  } bad[] = {
      {Value{{"mediaId", std::string(65, 'a')}}.dump(), 400, "mediaId is not a valid library id"},
      {R"({"mediaId":"../x"})", 400, "mediaId is not a valid library id"},
      {R"({"mediaId":"m-gone"})", 502, ""},
  };
  for (const auto& c : bad) {
    auto r = s.Do("POST", p.P("/media/resolve"), c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(Err(r), c.error);
    }
  }
  EXPECT_EQ(p.Job()["state"], "done") << "a failed download puts the state back too";
}

// ---- publish -------------------------------------------------------------------

struct PublishPlatform {
  // Held by both route handlers. The tests use the two containers without it, filling known before
  // the server starts and reading projectNames after a reply has arrived.
  std::mutex mu;
  // Uploads don't add to this map, so a clip that isn't listed here counts as new each time it is
  // published.
  std::map<std::string, std::string> known;  // content key -> media id
  std::vector<std::string> projectNames;
  // The routes capture this object, so it has to stay in place while requests come in. The first
  // album doesn't say whether it is owned and is treated as owned; the second says that it isn't.
  explicit PublishPlatform(Studio& s) {
    auto& p = s.plat;
    p.AddAlbum(vux::json::Parse(R"({"id":"alb-own","name":"Clips"})"));
    p.AddAlbum(vux::json::Parse(R"({"id":"alb-shared","name":"Team","isOwned":false})"));
    p.Route("POST", "/api/images/check-backed-up", [this](const RecordedRequest& r, const FakeParams&) {
      std::lock_guard<std::mutex> lk(mu);
      return Reply::JSON(200, vux::testsupport::CheckBackedUpReply(r.body, known));
    });
    p.Route("POST", "/api/video-editor/projects", [this](const RecordedRequest& r, const FakeParams&) {
      std::lock_guard<std::mutex> lk(mu);
      std::string name = vux::json::Parse(r.body)["name"].get<std::string>();
      projectNames.push_back(name);
      // The id is numbered after the name was added, so the first project is "proj-1".
      return Reply::JSON(201, Value{{"id", "proj-" + std::to_string(projectNames.size())}, {"name", name}}.dump());
    });
  }
};

TEST(StudioPublish, ClipsIntoAlbumsWithoutDuplicates) {
  Studio s;
  Project p(s, "p1");
  PublishPlatform plat(s);
  // Clip 2 differs from clip 1 and is already in the library.
  std::string movies = Join(s.box.Home(), "Movies");
  std::string second = media::Video(s.box.Home(), {.seconds = 1}, "second.mp4");
  vux::base::CopyFile(second, Join(p.dir, "clip-02.mp4"), 0600, false);
  // The key is computed from the file whose bytes were just copied over clip-02.mp4, so the lookup
  // for clip 2 finds "m-known". Without that copy both clips would have the same content.
  plat.known[vux::contenthash::PreKey(second)] = "m-known";
  s.plat.AddMedia(FakeMedia{.id = "m-known", .fileName = "second.mp4", .mediaType = "video"});
  s.Start();

  // The order and the repeated 0 are deliberate: the reply has one entry per requested index, in
  // the order asked for. "  clips " is trimmed and then matched to "Clips" without regard to case.
  auto r = s.Do("POST", p.P("/publish"), R"({"clipIndexes":[1,0,0],"newAlbumName":"  clips "})");
  ASSERT_EQ(r.status, 200) << r.body;
  Value v = JSON(r);
  EXPECT_EQ(v["albumId"], "alb-own") << "an owned album of that name, any letter case";
  EXPECT_EQ(v["albumName"], "Clips");
  ASSERT_EQ(v["published"].size(), 3u);
  EXPECT_EQ(v["published"][0], Value({{"index", 1}, {"mediaId", "m-known"}}));
  EXPECT_EQ(v["published"][1]["index"], 0);
  EXPECT_EQ(v["published"][2]["index"], 0);
  EXPECT_FALSE(v.contains("project"));
  // Clip 1 was uploaded twice (its content was unknown both times), clip 2
  // never.
  auto uploads = s.plat.Storage().Uploads();
  EXPECT_EQ(uploads.size(), 2u);
  for (const auto& u : uploads) EXPECT_EQ(u.albumId, "alb-own");
  EXPECT_EQ(leftovers(Join(s.box.Home(), "tmp"), "vux-clip-publish-").size(), 0u) << "the copies are removed";

  // A name only a shared album has makes a new owned album.
  r = s.Do("POST", p.P("/publish"), R"({"clipIndexes":[1],"newAlbumName":" Team "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(JSON(r)["albumId"], "alb-shared");
  EXPECT_EQ(JSON(r)["albumName"], "Team");
  // Any album of the list may be named by id.
  r = s.Do("POST", p.P("/publish"), R"({"clipIndexes":[1],"albumId":"alb-shared"})");
  EXPECT_EQ(r.status, 200) << r.body;

  vux::base::WriteFile(Join(p.dir, "project.json"),
                       vux::base::ReadFile(Join(p.dir, "project.json")), 0600);
  // The numbers in these messages count from 0, so with two clips the first bad index is 2. One
  // bad index refuses the whole request although clip 0 exists. An unknown album is a 502 and not
  // a 400, as it takes the platform's list to find out.
  struct Bad {
    std::string name, body;
    int status;
    std::string error;
  } bad[] = {
      {"no clips", R"({"albumId":"alb-own"})", 400, "clipIndexes is required"},
      {"empty clips", R"({"clipIndexes":[],"albumId":"alb-own"})", 400, "clipIndexes is required"},
      {"both albums", R"({"clipIndexes":[0],"albumId":"alb-own","newAlbumName":"x"})", 400,
       "pass exactly one of albumId or newAlbumName"},
      {"no album", R"({"clipIndexes":[0]})", 400, "pass exactly one of albumId or newAlbumName"},
      {"out of range", R"({"clipIndexes":[0,2],"albumId":"alb-own"})", 400, "clip 2 does not exist"},
      {"negative", R"({"clipIndexes":[-1],"albumId":"alb-own"})", 400, "clip -1 does not exist"},
      {"unknown album", R"({"clipIndexes":[0],"albumId":"alb-nope"})", 502,
       "album \"alb-nope\" not found among your albums"},
  };
  for (const auto& c : bad) {
    auto b = s.Do("POST", p.P("/publish"), c.body);
    EXPECT_EQ(b.status, c.status) << c.name << ": " << b.body;
    EXPECT_EQ(Err(b), c.error) << c.name;
  }

  // A clip that is re-rendering is refused before anything is uploaded.
  size_t before = s.plat.Storage().Uploads().size();
  ASSERT_EQ(s.Do("POST", p.P("/clips/1/rerender")).status, 202);
  auto busy = s.Do("POST", p.P("/publish"), R"({"clipIndexes":[0,1],"albumId":"alb-own"})");
  // The render may be over by the time the publish request arrives, so the message is checked only
  // when the refusal came.
  if (busy.status == 409) {
    EXPECT_EQ(Err(busy), "clip 1 is not ready (rendering)");
  }
  p.WaitClip(1);
  EXPECT_EQ(s.plat.Storage().Uploads().size(), before + (busy.status == 200 ? 1 : 0));

  // A failing upload reports what was published before it.
  s.plat.Storage().SetFault([](const vux::testsupport::StoragePut&) {
    return vux::testsupport::StorageFault{.status = 403};
  });
  auto failed = s.Do("POST", p.P("/publish"), R"({"clipIndexes":[0],"albumId":"alb-own"})");
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(Err(failed).starts_with("uploading clip 0: ")) << failed.body;
  // The first clip already failed, so there is nothing to report as published.
  EXPECT_TRUE(JSON(failed)["published"].is_null());
  // The temporary copies have to go on the failure path as well.
  EXPECT_EQ(leftovers(Join(s.box.Home(), "tmp"), "vux-clip-publish-").size(), 0u);
}

TEST(StudioPublish, EditorProjects) {
  Studio s;
  Project p(s, "p1", "", "talk.final.mp4");
  PublishPlatform plat(s);
  s.Start();

  // From the rendered clips, named after the source.
  auto r = s.Do("POST", p.P("/publish"), R"({"clipIndexes":[0,1],"albumId":"alb-own","createEditorProject":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  Value v = JSON(r);
  ASSERT_TRUE(v.contains("project")) << r.body;
  // The file name has two dots to show that just the last extension is dropped: "talk.final.mp4"
  // gives "talk.final".
  EXPECT_EQ(v["project"]["name"], "talk.final clips");
  EXPECT_EQ(v["project"]["id"], "proj-1");
  EXPECT_TRUE(v["project"]["url"].get<std::string>().ends_with("/video-editor")) << r.body;

  // Editable: rebuilt from the scripts over the source.
  r = s.Do("POST", p.P("/publish"),
           R"({"clipIndexes":[1],"albumId":"alb-own","createEditorProject":true,"editableProject":true,
               "projectName":"  Edit me "})");
  ASSERT_EQ(r.status, 200) << r.body;
  v = JSON(r);
  ASSERT_TRUE(v.contains("project")) << r.body;
  EXPECT_EQ(v["project"]["name"], "Edit me");
  // Both kinds of project go through the same platform call, in the order of the requests; the
  // given name arrives trimmed.
  EXPECT_EQ(plat.projectNames, (std::vector<std::string>{"talk.final clips", "Edit me"}));
  bool sourceUploaded = false;
  for (const auto& u : s.plat.Storage().Uploads()) sourceUploaded |= u.filePath.ends_with("/talk.final.mp4");
  EXPECT_TRUE(sourceUploaded) << "the editable project works on the source video";

  // A script that names a file outside the allowed folders fails only the
  // project.
  std::string outsideDir = Join(s.box.Home(), "elsewhere");
  vux::base::MkdirAll(outsideDir, 0755);
  std::string outside = media::Video(outsideDir, {}, "b.mp4");
  // Written to disk directly, because a PUT of a script with an outside file is refused. Building
  // the project therefore has to check the paths itself instead of relying on the save.
  vux::base::WriteFile(Join(p.dir, "clip-01.vuro"),
                       "source \"" + p.src + "\"\ncut 00:00 00:01\ninsert \"" + outside + "\" at 0 for 0.5\n", 0600);
  r = s.Do("POST", p.P("/publish"),
           R"({"clipIndexes":[0],"albumId":"alb-own","createEditorProject":true,"editableProject":true})");
  // The clip is already in the album when the project fails, so the request still succeeds and the
  // reason goes into "projectError" beside the published list.
  ASSERT_EQ(r.status, 200) << r.body;
  v = JSON(r);
  EXPECT_FALSE(v.contains("project"));
  EXPECT_NE(v["projectError"].get<std::string>().find("is outside the allowed folders"), std::string::npos) << r.body;
  EXPECT_EQ(v["published"].size(), 1u);
}

// ---- regenerate ----------------------------------------------------------------

TEST(StudioRegenerate, NeedsATranscriptAndAFinishedProject) {
  Studio s;
  Project p(s, "p1");
  vux::base::Remove(Join(p.dir, "transcript.json"));
  s.Start();
  auto r = s.Do("POST", p.P("/regenerate"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Err(r),
            "no transcript yet \xE2\x80\x94 the first run must complete (or fail past transcription) before "
            "regenerating");
  // Written while the server is running, so it has to look for the transcript at each request and
  // not remember what it found at start-up.
  vux::base::WriteFile(Join(p.dir, "transcript.json"),
                       R"({"segments":[{"start_s":0.1,"end_s":1.9,"text":"hello there"}]})", 0600);
  // Sent before the good request: once a run has started, another one may be refused with 409 for
  // that reason.
  EXPECT_EQ(s.Do("POST", p.P("/regenerate"), "{").status, 400);
  r = s.Do("POST", p.P("/regenerate"), R"({"clipCount":3})");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(JSON(r), Value({{"state", "generating"}}));
  Value job = p.Job();
  // The new value is laid over the stored settings. The project file keeps them under "req", while
  // the reply calls them "request".
  EXPECT_EQ(job["request"]["clipCount"], 3);
  EXPECT_EQ(job["request"]["subtitleStyle"], "clean") << "the other settings stay";
  auto again = s.Do("POST", p.P("/regenerate"));
  // The run may end before this second request arrives, so the refusal is checked only if it came.
  if (again.status == 409) {
    EXPECT_EQ(Err(again), "the job is still running");
  }
}

}  // namespace
