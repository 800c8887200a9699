// The subject boxes across runs over one cache file, with the detector
// scripted in process: what is asked, what is remembered, what is retried
// and given up, and how many detections run at once.
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/json.h"
#include "imagetools/common.h"
#include "imagetools/imagetools.h"

namespace vux::imagetools {
namespace {

// Answers by the grey level of the photo whose thumbnail it is sent, and
// records every call.
class ScriptedDetector {
 public:
  // level -> the answer of the next run (a box, or an error text to throw).
  struct Answer {
    media::SubjectBox box;
    std::string error;
  };
  std::map<int, Answer> answers;

  subjectDetector fn() {
    return [this](const Context&, const std::string& jpeg, const std::string& hint) {
      const imaging::Decoded d = imaging::Decode(jpeg);
      const int level = static_cast<int>(std::lround(d.image.Pix[0] / 20.0)) * 20;
      Answer a;
      {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.insert({level, hint});
        a = answers[level];
        maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
      }
      std::this_thread::sleep_for(delay);
      {
        std::lock_guard<std::mutex> lock(mu_);
        inFlight_--;
      }
      if (!a.error.empty()) throw Error(a.error);
      return a.box;
    };
  }
  // The calls since the last look: (level, hint).
  std::set<std::pair<int, std::string>> takeCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(calls_, {});
  }
  int maxInFlight() const { return maxInFlight_; }
  std::chrono::milliseconds delay{0};

 private:
  std::mutex mu_;
  std::set<std::pair<int, std::string>> calls_;
  int inFlight_ = 0, maxInFlight_ = 0;
};

media::SubjectBox found(double x) { return {true, x, 0.1, 0.2, 0.2}; }

// Five runs over one cache: each row is what the detector answers in that
// run, and what the run must ask and return.
TEST(imagetools_SubjectBoxes, RunsOverOneCache) {
  Work w;
  const std::string cache = w.Path("cache/subjects.json");
  const std::string a = greyPNG(w.Path("a.png"), 20), b = greyPNG(w.Path("b.png"), 40);
  const std::string net = greyPNG(w.Path("net.png"), 60), garbled = greyPNG(w.Path("garbled.png"), 80);
  const std::string copyOfA = greyPNG(w.Path("copy-of-a.png"), 20);
  const std::vector<CollageSource> photos = {
      {a}, {b}, {net}, {garbled}, {w.Path("clip.mp4"), true}, {w.Path("missing.png")}, {copyOfA}};

  const std::string transient = "HTTP 503: unavailable";
  const std::string parse = "parse subject JSON \"no\": syntax error";
  struct Run {
    const char* name;
    std::string clue;
    std::map<int, ScriptedDetector::Answer> answers;
    std::set<std::pair<int, std::string>> asked;
    std::set<std::string> boxed;  // paths given a box
    std::vector<std::string> lines;
  } runs[] = {
      {"first run: every still asked, the copy too (the cache is still empty)",
       "",
       {{20, {found(0.6), ""}}, {40, {{}, ""}}, {60, {{}, transient}}, {80, {{}, parse}}},
       {{20, ""}, {40, ""}, {60, ""}, {80, ""}},
       {a, copyOfA},
       {"detecting subjects in 5 photo(s)", "(will retry next run)", "(won't retry)", "saved subject boxes to"}},
      {"a transient failure is asked again, the rest comes from the cache",
       "",
       {{60, {{}, transient}}},
       {{60, ""}},
       {a, copyOfA},
       {"detecting subjects in 1 photo(s)", "skipping 1 photo(s) that failed detection before", "(will retry next run)"}},
      {"its third failure is final",
       "",
       {{60, {{}, transient}}},
       {{60, ""}},
       {a, copyOfA},
       {"(won't retry)"}},
      {"nothing left to ask: nothing saved", "", {}, {}, {a, copyOfA}, {"skipping 2 photo(s)"}},
      {"a clue is a key of its own: every still asked again, with the trimmed clue",
       "  the dog ",
       {{20, {found(0.1), ""}}, {40, {found(0.3), ""}}, {60, {found(0.5), ""}}, {80, {found(0.7), ""}}},
       {{20, "the dog"}, {40, "the dog"}, {60, "the dog"}, {80, "the dog"}},
       {a, b, net, garbled, copyOfA},
       {"detecting subjects in 5 photo(s)"}},
  };
  ScriptedDetector detector;
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    detector.answers = r.answers;
    std::map<std::string, media::SubjectBox> boxes;
    std::string err;
    {
      CapturedStderr captured;
      boxes = resolveSubjectBoxesWith(Context::Background(), photos, detector.fn(), cache, "2026-01-02T03:04:05Z", r.clue);
      err = captured.text();
    }
    EXPECT_EQ(detector.takeCalls(), r.asked);
    std::set<std::string> boxed;
    for (const auto& [path, box] : boxes) {
      EXPECT_TRUE(box.Found) << path;
      boxed.insert(path);
    }
    EXPECT_EQ(boxed, r.boxed);
    EXPECT_NE(err.find("[vux] smart-crop: hash \"" + w.Path("missing.png") + "\" failed ("), std::string::npos)
        << err;
    for (const std::string& line : r.lines) EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    if (r.asked.empty()) {
      EXPECT_EQ(err.find("saved subject boxes"), std::string::npos) << err;
    }
  }
  EXPECT_EQ(loadSubjectCache(cache).entries.size(), 8u) << "four stills, with and without the clue";
}

// An entry of another version counts as absent: asked again and replaced.
TEST(imagetools_SubjectBoxes, OtherVersionsAreAskedAgain) {
  Work w;
  const std::string cache = w.Path("subjects.json");
  const std::string a = greyPNG(w.Path("a.png"), 20);
  const std::string key = hashFile(a);
  base::WriteFile(cache,
                  json::Marshal(json::Value{{"entries", {{key, {{"version", 1}, {"box", {{"found", true}}}}}}}}),
                  0644);
  ScriptedDetector detector;
  detector.answers[20] = {found(0.4), ""};
  CapturedStderr quiet;
  auto boxes = resolveSubjectBoxesWith(Context::Background(), {{a}}, detector.fn(), cache, "t", "");
  EXPECT_EQ(detector.takeCalls().size(), 1u);
  ASSERT_EQ(boxes.count(a), 1u);
  EXPECT_EQ(boxes[a].X, 0.4);
  EXPECT_EQ(loadSubjectCache(cache).entries[key].Version, 2);
}

// Twelve photos and an empty cache: four detections at a time, never more.
TEST(imagetools_SubjectBoxes, AtMostFourDetectionsAtOnce) {
  Work w;
  std::vector<CollageSource> photos;
  ScriptedDetector detector;
  for (int i = 0; i < 12; i++) {
    photos.push_back({greyPNG(w.Path("p" + std::to_string(i) + ".png"), 20 * (i + 1))});
    detector.answers[20 * (i + 1)] = {found(0.5), ""};
  }
  detector.delay = std::chrono::milliseconds(40);
  CapturedStderr quiet;
  auto boxes = resolveSubjectBoxesWith(Context::Background(), photos, detector.fn(), w.Path("c.json"), "t", "");
  EXPECT_EQ(boxes.size(), 12u);
  EXPECT_EQ(detector.maxInFlight(), 4);
}

}  // namespace
}  // namespace vux::imagetools
