// The prompt-based back end: clock times, the prompt and schema, the request
// against the fake Gemini, and the coverage check with its one retry.
#include <gtest/gtest.h>

#include "base/text.h"
#include "fixtures.h"
#include "highlight/gemini.h"
#include "highlight/highlight.h"

namespace vux::highlight {
namespace {

namespace gc = geminiclient;
using namespace testing;

// Expected values are compared exactly, so the fractional cases use 65.5 and 7.25, which a double
// holds without rounding. Fields are weighted by 60 from the right: "1:02:03" is 3600 + 120 + 3 =
// 3723. A last field above 59 is accepted and carried, so "1:75" gives 60 + 75 = 135, and a
// leading field may run to three digits, as in "125:30".
TEST(PromptClock, ParseAndPrint) {
  struct Good {
    std::string in;
    double out;
  } good[] = {{"01:05", 65},  {"1:02:03", 3723}, {"125:30", 7530}, {"1:75", 135}, {"65.5", 65.5},
              {"1:5", 65},    {" 0:07.25 ", 7.25}, {"0", 0},        {"10:00:00", 36000}};
  for (const Good& g : good) EXPECT_EQ(parseClockTime(g.in), g.out) << g.in;
  // Each entry breaks a different rule: a sign, a fourth field, no digits, an empty field on
  // either side of the colon, a four-digit leading field, a non-finite number and a three-digit
  // seconds field. The message must quote the input as it was given.
  for (std::string bad : {"-3", "1:2:3:4", "", "abc", "1:", ":30", "1234:00", "inf", "1:123"}) {
    EXPECT_EQ(ErrorOf([&] { parseClockTime(bad); }), "bad timestamp " + base::Quote(bad));
  }
  // Rounding to whole seconds has to come before the split into fields, or 59.5 would print as
  // "0:60" instead of "1:00". 3725.5 rounds to 3726, which is 1:02:06, while 3599.4 rounds down
  // and stays below the hour form.
  struct Clock {
    double in;
    std::string out;
  } clocks[] = {{59.5, "1:00"}, {3599.4, "59:59"}, {3600, "1:00:00"}, {0, "0:00"}, {300, "5:00"}, {3725.5, "1:02:06"}};
  for (const Clock& c : clocks) EXPECT_EQ(clockString(c.in), c.out) << c.in;
}

TEST(PromptClock, PromptSentences) {
  // The shared text ends in a space because the language sentence follows it directly in each
  // expected prompt.
  const std::string base =
      "Transcribe this audio verbatim. Split the transcript into segments at natural sentence and speaker "
      "boundaries, each segment roughly 3-15 seconds of speech. start and end are MM:SS timestamps "
      "(minutes:seconds) measured from the very start of the audio; they must be accurate, non-overlapping, and "
      "strictly increasing. Label speakers (Speaker 1, Speaker 2, ...) when more than one voice is clearly "
      "distinguishable; omit the speaker field otherwise. Skip long silences and music-only passages entirely. ";
  // A duration of 0 leaves out the length sentence, and 0 of 0 leaves out the part sentence.
  EXPECT_EQ(transcriptPrompt("", 0, 0, 0), base + "Auto-detect the spoken language.");
  // The length appears both as seconds and as a clock time: 200 is 3 * 60 + 20, so 3:20.
  EXPECT_EQ(transcriptPrompt("Deutsch", 200, 0, 0),
            base +
                "The spoken language is \"Deutsch\". The audio is exactly 200 seconds (3:20) long: no timestamp may "
                "exceed 3:20, and the final segment must end near it.");
  // The part number is printed as passed, counting from 1, with no offset added.
  EXPECT_EQ(transcriptPrompt("", 300, 2, 5),
            base +
                "Auto-detect the spoken language. The audio is exactly 300 seconds (5:00) long: no timestamp may "
                "exceed 5:00, and the final segment must end near it. This audio is part 2 of 5 of a longer "
                "recording, split only for transcription; report timestamps relative to the start of THIS part, "
                "and transcribe even if it begins or ends mid-sentence.");
  // The keys come out in alphabetical order, so comparing whole strings is stable. Speaker and
  // language are missing from the required lists, which lets the model leave them out.
  EXPECT_EQ(json::Marshal(transcriptSchema()),
            R"({"properties":{"language":{"description":"detected spoken language, e.g. 'en'","type":"STRING"},)"
            R"("segments":{"items":{"properties":{"end":{"description":"segment end as \"MM:SS\"","type":"STRING"},)"
            R"("speaker":{"type":"STRING"},"start":{"description":"segment start as \"MM:SS\" from the beginning of )"
            R"(the audio","type":"STRING"},"text":{"type":"STRING"}},"required":["start","end","text"],"type":"OBJECT"},)"
            R"("type":"ARRAY"}},"required":["segments"],"type":"OBJECT"})");
}

// Builds the JSON a model would send back, with each row holding start, end and text in that
// order. Times stay strings, so the code under test has to parse them.
json::Value segs(std::initializer_list<std::array<const char*, 3>> list, const std::string& lang = "en") {
  json::Value out = json::Value::array();
  for (const auto& s : list) out.push_back(json::Value{{"start", s[0]}, {"end", s[1]}, {"text", s[2]}});
  return json::Value{{"language", lang}, {"segments", out}};
}

// Members are initialised in declaration order, and that order matters: the client and the source
// are both built from the fake server, so g must come before them.
struct PromptRun {
  PrivateDirs dirs;
  FakeGemini g;
  gc::Client client{"text-key", g.URL()};
  std::vector<std::string> progress;
  // The callback keeps a pointer to this object, so a PromptRun must stay where it was created; a
  // copy would still write into the original's progress list.
  Progressf print = [this](const std::string& s) { progress.push_back(s); };
  std::shared_ptr<geminiaccess::Source> src = sourceFor(g);
  const std::string model = "gemini-3-flash-preview";
};

TEST(PromptRequest, RequestAndReplyForms) {
  struct Case {
    std::string name;
    GeminiReply reply;
    size_t segments;
    std::string err;
  } cases[] = {
      {"bare JSON", GeminiReply::JSON(segs({{"0:01", "0:03", "One."}, {"00:04", "0:06", "Two."}})), 2, ""},
      {"fenced", GeminiReply::Text("```json\n" + json::Marshal(segs({{"0:01", "0:03", "One."}})) + "\n```"), 1, ""},
      {"not JSON", GeminiReply::Text("Sorry, I cannot do that."), 0,
       "parsing transcript JSON (finish reason: STOP): invalid character 'S' looking for beginning of value"},
      {"empty", GeminiReply::NoContent("SAFETY"), 0,
       "no transcript returned from gemini-3-flash-preview (finish reason: SAFETY)"},
      {"rate limited", GeminiReply::RateLimited(), 0,
       "transcribing: Error 429, Message: Resource has been exhausted (e.g. check quota)., Status: "
       "RESOURCE_EXHAUSTED"},
  };
  // Every case gets its own PromptRun, so queued replies, uploads and progress lines cannot leak
  // from one case into the next.
  for (Case& c : cases) {
    PromptRun r;
    r.g.Queue(r.model, c.reply);
    // Declared outside the lambda so that it is still an empty transcript when the call throws,
    // which is why the failing cases expect 0 segments.
    vuro::Transcript t;
    std::string err = ErrorOf([&] {
      t = transcribeWithGeminiClient(bg(), r.client, speech().once(), "audio/mp4", "", 11, r.model, 1, 3, r.print);
    });
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_EQ(t.Segments.size(), c.segments) << c.name;
    // Checked for failing cases too: the uploaded audio must be gone whether the reply was usable,
    // unreadable or an error.
    EXPECT_TRUE(r.g.LiveUploads().empty()) << c.name;
    // The request does not depend on the reply, so its details are checked for one case.
    if (c.name != "bare JSON") continue;
    EXPECT_EQ(t.Language, "en");
    EXPECT_EQ(t.Segments[1].StartS, 4);
    EXPECT_EQ(r.progress.back(), "[vux] transcribing chunk 1/3 with gemini-3-flash-preview...");
    json::Value body = r.g.GenerateBodies(r.model)[0];
    // An ASSERT, because the lines below index both parts: the prompt first, then the file
    // reference.
    ASSERT_EQ(body["contents"][0]["parts"].size(), 2u);
    EXPECT_EQ(body["contents"][0]["parts"][0]["text"], transcriptPrompt("", 11, 1, 3));
    EXPECT_EQ(body["contents"][0]["parts"][1]["fileData"]["mimeType"], "audio/mp4");
    EXPECT_EQ(r.g.FileBytesByURI(fileURIOf(body)), base::ReadFile(speech().once()));
    EXPECT_EQ(body["generationConfig"]["responseMimeType"], "application/json");
    EXPECT_EQ(json::Marshal(body["generationConfig"]["responseSchema"]), json::Marshal(transcriptSchema()));
    // Exactly the MIME type and the schema are sent; any further setting, such as a thinking
    // level, would fail here.
    EXPECT_EQ(body["generationConfig"].size(), 2u);
  }
}

// One bad segment must not cost the whole transcript. Three of the four rows are dropped, for an
// end before the start, an unreadable start and blank text, and the warning reports that count as
// the last progress line.
TEST(PromptRequest, MalformedSegmentsAreDroppedAndCounted) {
  PromptRun r;
  r.g.Queue(r.model, GeminiReply::JSON(segs({{"0:01", "0:03", "Kept."},
                                             {"0:10", "0:05", "Backwards."},
                                             {"soon", "0:09", "Unreadable."},
                                             {"0:04", "0:06", "  "}})));
  vuro::Transcript t =
      transcribeWithGeminiClient(bg(), r.client, speech().once(), "audio/mp4", "", 11, r.model, 0, 0, r.print);
  ASSERT_EQ(t.Segments.size(), 1u);
  EXPECT_EQ(t.Segments[0].Text, "Kept.");
  EXPECT_EQ(r.progress.back(), "[vux] warning: dropped 3 malformed transcript segment(s)");
}

// The timeline is judged by where the last segment ends. 4:00 is 240 of 300 seconds, or 80%, and
// triggers one retry; 4:30 is 270, exactly 90%, and passes. Of two attempts the one reaching
// further wins, so 295 replaces 240 but 230 does not.
TEST(PromptRequest, CoverageRetry) {
  struct Case {
    std::string name;
    double duration;
    std::vector<GeminiReply> replies;
    double end;  // of the result's last segment
    size_t calls;
  } cases[] = {
      {"short result retried, better second kept", 300,
       {GeminiReply::JSON(segs({{"0:00", "4:00", "a"}})), GeminiReply::JSON(segs({{"0:00", "4:55", "b"}}))}, 295, 2},
      {"worse second attempt ignored", 300,
       {GeminiReply::JSON(segs({{"0:00", "4:00", "a"}})), GeminiReply::JSON(segs({{"0:00", "3:50", "b"}}))}, 240, 2},
      {"failed second attempt ignored", 300,
       {GeminiReply::JSON(segs({{"0:00", "4:00", "a"}})), GeminiReply::ServerError()}, 240, 2},
      {"exactly 90 % accepted", 300, {GeminiReply::JSON(segs({{"0:00", "4:30", "a"}}))}, 270, 1},
      {"unknown duration never retried", 0, {GeminiReply::JSON(segs({{"0:00", "0:10", "a"}}))}, 10, 1},
  };
  for (Case& c : cases) {
    PromptRun r;
    // Replies are queued in the order of the attempts, so the second one is used up by the retry.
    for (auto& reply : c.replies) r.g.Queue(r.model, reply);
    vuro::Transcript t =
        transcribeWithRetry(bg(), r.src.get(), speech().once(), "audio/mp4", "", c.duration, "", 2, 4, r.print);
    EXPECT_EQ(t.Segments.back().EndS, c.end) << c.name;
    EXPECT_EQ(r.g.GenerateBodies().size(), c.calls) << c.name;
    if (c.calls == 2) {
      // Searches the whole list because the retry may report progress after this line.
      EXPECT_NE(std::find(r.progress.begin(), r.progress.end(),
                          "[vux] chunk 2/4 transcript timeline suspect (80% of 300s) — retrying once..."),
                r.progress.end())
          << c.name;
    }
  }
  // A failure of the first attempt reaches the caller, unlike the failed retry above, which falls
  // back to the first transcript.
  PromptRun r;
  r.g.Queue(r.model, GeminiReply::ServerError());
  EXPECT_EQ(ErrorOf([&] {
              transcribeWithRetry(bg(), r.src.get(), speech().once(), "audio/mp4", "", 300, "", 0, 0, r.print);
            }),
            "transcribing: Error 500, Message: An internal error has occurred. Please retry or report., Status: "
            "INTERNAL");
  EXPECT_EQ(r.g.GenerateBodies().size(), 1u);  // errors are not retried
}

// Model names match by exact case, so the capital G is enough for a refusal.
TEST(PromptRequest, UnsupportedModelIsRefusedBeforeAnyUpload) {
  PromptRun r;
  EXPECT_EQ(ErrorOf([&] {
              transcribeWithGemini(bg(), r.src.get(), speech().once(), "audio/mp4", "", 11, "Gemini-3-flash-preview",
                                   0, 0, r.print);
            }),
            "--model \"Gemini-3-flash-preview\" is not a supported text model (choose one of: gemini-3-flash-preview, "
            "gemini-3.7-flash, gemini-3.8-flash, gemini-3.5-flash-lite, gemini-3.1-flash-lite, gemini-3.1-pro-preview)");
  // Looks at all uploads rather than the live ones, since a file uploaded and then deleted would
  // leave the live list empty as well.
  EXPECT_TRUE(r.g.UploadedFiles().empty());
}

}  // namespace
}  // namespace vux::highlight
