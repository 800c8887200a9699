// Clips picked from the numbered transcript: the prompt and its length line,
// the schema's bounds, and the conversation with the fake Gemini with its one
// retry of an unusable answer.
#include <gtest/gtest.h>

#include "base/text.h"
#include "fixtures.h"
#include "vuro/docs/prompt_lines.h"

namespace vux::highlight {
namespace {

using namespace testing;


// The ranges are not checked here, so tests can also pass ones that run past the transcript. The
// keyword "says" occurs in the text of the ten-second segments.
json::Value clipsAnswer(std::initializer_list<std::array<int, 2>> ranges) {
  json::Value clips = json::Value::array();
  for (const auto& r : ranges) {
    clips.push_back(json::Value{{"start_segment", r[0]},
                                {"end_segment", r[1]},
                                {"title", "A title"},
                                {"hook", "Why it grabs."},
                                {"keywords", json::Value::array({"says"})}});
  }
  return json::Value{{"clips", clips}};
}

// Compares the whole prompt literally, so a change of wording in the prompt has to be made here
// too.
TEST(SpeechSelect, PromptWithDefaultsAndRepairNote) {
  const vuro::Transcript t = tenSecondSegments(2);
  const std::string lines = vuro::FormatPromptLines(vuro::BuildPromptLines(t, 0));
  // The request is trimmed at both ends. The three zeros are count, longest and shortest, in that
  // order, and stand for 5 clips of 8 to 45 seconds.
  EXPECT_EQ(genClipsPrompt("  jokes about cats \n", lines, 0, 0, 0, "it broke"),
            "You are a short-form video editor mining a long recording for standalone clips\n"
            "(the kind of moments that work as short vertical videos on the popular short-video feeds).\n"
            "\n"
            "WHAT TO CAPTURE: jokes about cats\n"
            "CLIP COUNT: exactly 5 clips (fewer only if the material truly cannot support them).\n"
            "CLIP LENGTH: each clip roughly 8-45 seconds.\n"
            "\n"
            "TRANSCRIPT (numbered segments, [index] start\u2013end):\n"
            "[0] 00:00\u201300:10 (Speaker 1): Segment 0 says something.\n"
            "[1] 00:10\u201300:20 (Speaker 2): Segment 1 says something.\n"
            "\n"
            "Rules:\n"
            "- Each clip is ONE contiguous range of transcript segments (start_segment..end_segment, inclusive; "
            "equal for a single segment).\n"
            "- Clips must NOT overlap each other.\n"
            "- Each clip must stand alone: a hook in the first seconds, a complete thought, a payoff at the end. "
            "Never start or end mid-sentence.\n"
            "- Order clips STRONGEST FIRST: clip 1 is the moment most likely to hold a stranger's attention.\n"
            "- title: a caption for the clip, under 40 characters, in the transcript's own language.\n"
            "- hook: one sentence (under 15 words) on why this moment grabs a viewer; never quote the transcript.\n"
            "- keywords: 2-6 words or two-word phrases spoken INSIDE the clip that deserve emphasis in its captions "
            "(copy them verbatim from the transcript; [] if none stand out).\n"
            "\n"
            "Your previous attempt failed validation: it broke. Fix that this time.\n");
  // A request of blanks counts as none and gets the general wording, a count of 3 replaces the
  // default, and an empty note leaves out the closing paragraph.
  const std::string blank = genClipsPrompt(" ", "", 3, 0, 0, "");
  EXPECT_NE(blank.find("WHAT TO CAPTURE: the most engaging, self-contained moments\n"), std::string::npos);
  EXPECT_NE(blank.find("exactly 3 clips"), std::string::npos);
  EXPECT_EQ(blank.find("previous attempt"), std::string::npos);

  // Three seconds are added to a given shortest length when the result stays below the longest: 20
  // becomes 23 under a limit of 24, but stays 20 under 22 or 23. A missing shortest becomes 8
  // without the margin, and a missing longest becomes 45, so 10 gives 13-45.
  struct Length {
    double shortest, longest;
    std::string line;
  } lengths[] = {{20, 22, "roughly 20-22 seconds"},
                 {20, 23, "roughly 20-23 seconds"},
                 {20, 24, "roughly 23-24 seconds"},
                 {0, 30, "roughly 8-30 seconds"},
                 {10, 0, "roughly 13-45 seconds"}};
  for (const Length& l : lengths) {
    // The call takes the longest length before the shortest, the reverse of the struct's order.
    EXPECT_NE(genClipsPrompt("", "", 1, l.longest, l.shortest, "").find(l.line), std::string::npos) << l.line;
  }
}

// The argument is the last valid index, not the number of segments: 120 segments give a maximum of
// 119.
TEST(SpeechSelect, SchemaBoundsFollowTheTranscript) {
  const json::Value s = genClipsSchema(119);
  const json::Value& item = s["properties"]["clips"]["items"];
  for (const char* key : {"start_segment", "end_segment"}) {
    EXPECT_EQ(item["properties"][key]["type"], "INTEGER");
    EXPECT_EQ(item["properties"][key]["minimum"], 0);
    EXPECT_EQ(item["properties"][key]["maximum"], 119);
  }
  // Keywords are missing from this list because a clip may come without them; the other four
  // fields are demanded.
  EXPECT_EQ(json::Marshal(item["required"]), R"(["start_segment","end_segment","title","hook"])");
  EXPECT_EQ(json::Marshal(s["required"]), R"(["clips"])");
  EXPECT_EQ(item["properties"]["keywords"]["items"]["type"], "STRING");

  // The request carries the bound of the transcript it was built from.
  SelectRun r;
  r.g.Queue(kModel, GeminiReply::JSON(clipsAnswer({{0, 1}})));
  // The model name is left empty, and the reply queued under kModel is still the one used, so that
  // is the default.
  GenerateClips(bg(), r.src.get(), "", "", tenSecondSegments(120), 1, 0, 0, r.print);
  const json::Value body = r.g.GenerateBodies(kModel).at(0);
  EXPECT_EQ(json::Marshal(body["generationConfig"]["responseSchema"]), json::Marshal(s));
}

// The specs keep the order of the answer, strongest first, even when a later clip comes earlier in
// the recording.
TEST(SpeechSelect, GoodAnswerBecomesRankedSpecs) {
  SelectRun r;
  // The second clip ends past the transcript: clamped and trimmed to the
  // longest length, with repair notes.
  r.g.Queue(kModel, GeminiReply::Text("```json\n" + json::Marshal(clipsAnswer({{4, 5}, {0, 9}})) + "\n```"));
  // Six segments end at 60 s. The range 0..9 is clamped to 0..5, which lasts 60 s, over the
  // default limit of 45. Cutting to 0..4 would leave 50 s, so it ends at 3, which makes 40 s.
  const vuro::Transcript t = tenSecondSegments(6);
  ClipSelection sel = GenerateClips(bg(), r.src.get(), "", "the best bits", t, 0, 0, 0, r.print);
  ASSERT_EQ(sel.Specs.size(), 2u);
  EXPECT_EQ(sel.Specs[0].StartIdx, 4);
  EXPECT_EQ(sel.Specs[0].EndIdx, 5);
  EXPECT_EQ(sel.Specs[0].StartS, 40);
  EXPECT_EQ(sel.Specs[0].EndS, 60);
  EXPECT_EQ(sel.Specs[1].StartIdx, 0);
  EXPECT_EQ(sel.Specs[1].EndIdx, 3);
  // Both notes belong to the second clip, one for the clamp and one for the trim.
  EXPECT_EQ(sel.Notes.size(), 2u);
  ASSERT_EQ(sel.Answer.Clips.size(), 2u);
  // The parsed answer is returned as the model gave it, so the unrepaired 9 is still there next to
  // the repaired spec.
  EXPECT_EQ(sel.Answer.Clips[1].EndSegment, 9);

  const json::Value body = r.g.GenerateBodies(kModel).at(0);
  ASSERT_EQ(body["contents"].size(), 1u);
  EXPECT_EQ(body["contents"][0]["role"], "user");
  ASSERT_EQ(body["contents"][0]["parts"].size(), 1u);
  // The zeros given to GenerateClips mean the same as zeros given to the prompt, and a first
  // attempt carries no repair note.
  EXPECT_EQ(r.promptOf(0),
            genClipsPrompt("the best bits", vuro::FormatPromptLines(vuro::BuildPromptLines(t, 0)), 0, 0, 0, ""));
  EXPECT_EQ(body["generationConfig"]["responseMimeType"], "application/json");
  EXPECT_EQ(body["generationConfig"]["thinkingConfig"]["thinkingLevel"], "LOW");
  EXPECT_EQ(r.progress, std::vector<std::string>{"[vux] picking clips with gemini-3-flash-preview..."});
}

// An answer that arrives but cannot be used earns one more request. The cases cover the three ways
// to be unusable: no JSON, no text, and no clip left after the repairs.
TEST(SpeechSelect, UnusableAnswersAreAskedForOnce) {
  // Used both as the repair note and as the tail of the final error, since the two replies of the
  // first case are the same.
  const std::string parseFailure =
      "unusable clips result: parsing the model's clips JSON (finish reason: STOP): invalid character 'S' looking "
      "for beginning of value \u2014 response began: \"Sorry, no.\"";
  struct Case {
    std::string name;
    std::vector<GeminiReply> replies;
    std::string err;      // "" when the second answer is accepted
    std::string note;     // the repair note of the second prompt
    std::string repairs;  // a repair line reported before the retry
  } cases[] = {
      {"not JSON twice",
       {GeminiReply::Text("Sorry, no."), GeminiReply::Text("Sorry, no.")},
       "the model could not produce usable clips: " + parseFailure,
       parseFailure,
       ""},
      {"empty, then good",
       {GeminiReply::NoContent("MAX_TOKENS"), GeminiReply::JSON(clipsAnswer({{0, 1}}))},
       "",
       "unusable clips result: gemini-3-flash-preview returned no clips JSON (finish reason: MAX_TOKENS)",
       ""},
      {"every clip invalid, then good",
       {GeminiReply::Text(R"({"clips":[{"title":"No range","hook":"None"}]})"),
        GeminiReply::JSON(clipsAnswer({{0, 1}}))},
       "",
       "unusable clips result: the model produced no usable clips",
       "[vux] repair: dropped clip 1: no segment indexes"},
  };
  for (Case& c : cases) {
    SelectRun r;
    // The replies are handed out in the order they were queued, so the first belongs to the first
    // attempt.
    for (GeminiReply& reply : c.replies) r.g.Queue(kModel, reply);
    ClipSelection sel;
    EXPECT_EQ(ErrorOf([&] { sel = GenerateClips(bg(), r.src.get(), kModel, "", tenSecondSegments(6), 2, 0, 0, r.print); }),
              c.err)
        << c.name;
    // Must stop the case when it fails, as the checks below read the second request.
    ASSERT_EQ(r.g.GenerateBodies().size(), 2u) << c.name;
    const std::string second = r.promptOf(1);
    const std::string tail = "\nYour previous attempt failed validation: " + c.note + ". Fix that this time.\n";
    EXPECT_TRUE(second.ends_with(tail)) << c.name << "\n" << second;
    // The retry is a fresh prompt with the note added at the end, so the model gets the full
    // instructions again. The failed reply itself is not quoted beyond what the note holds.
    EXPECT_EQ(second, r.promptOf(0) + tail) << c.name;
    EXPECT_TRUE(r.saw("[vux] attempt unusable (" + c.note + ") \u2014 retrying once...")) << c.name;
    if (!c.repairs.empty()) {
      // The repair lines come before the retry notice.
      auto repair = std::find_if(r.progress.begin(), r.progress.end(),
                                 [&](const std::string& s) { return s == c.repairs; });
      auto retry = std::find_if(r.progress.begin(), r.progress.end(),
                                [](const std::string& s) { return s.starts_with("[vux] attempt unusable"); });
      // find_if gives end() for a missing line, so the order alone is not enough; the next check
      // makes sure the repair line was printed, and the check above did so for the retry notice.
      EXPECT_LT(repair, retry) << c.name;
      EXPECT_NE(repair, r.progress.end()) << c.name;
    }
    if (c.err.empty()) {
      // Two clips were asked for and one came back: fewer than the count is accepted without a
      // retry.
      EXPECT_EQ(sel.Specs.size(), 1u) << c.name;
    }
  }
}

// A second request is pointless when the service itself fails or the model name is wrong, so both
// end the call at once.
TEST(SpeechSelect, FailuresThatAreNotRetried) {
  {
    SelectRun r;
    r.g.Queue(kModel, GeminiReply::ServerError());
    const std::string err = ErrorOf([&] { GenerateClips(bg(), r.src.get(), "", "", tenSecondSegments(3), 1, 0, 0, r.print); });
    EXPECT_TRUE(err.starts_with("generating clips: Error 500")) << err;
    EXPECT_EQ(r.g.GenerateBodies().size(), 1u);
  }
  // Names are matched exactly: a capital letter or a leading space is enough to be refused, and
  // the refusal comes before a request is made.
  for (std::string model : {"Gemini-3-flash-preview", " gemini-3-flash-preview", "gpt"}) {
    SelectRun r;
    EXPECT_EQ(ErrorOf([&] { GenerateClips(bg(), r.src.get(), model, "", tenSecondSegments(3), 1, 0, 0, r.print); }),
              "model " + base::Quote(model) +
                  " is not a supported text model (choose one of: gemini-3-flash-preview, gemini-3.7-flash, "
                  "gemini-3.8-flash, gemini-3.5-flash-lite, gemini-3.1-flash-lite, gemini-3.1-pro-preview)");
    EXPECT_TRUE(r.g.GenerateBodies().empty());
  }
}

TEST(SpeechSelect, LongRepliesAreQuotedByTheirHead) {
  SelectRun r;
  const std::string reply(500, 'x');
  r.g.Queue(kModel, GeminiReply::Text(reply));
  // Calls the single attempt directly, so one queued reply is enough and the error lacks the
  // prefix that the retrying caller adds.
  const std::string err = ErrorOf(
      [&] { generateClipsOnce(bg(), r.src.get(), kModel, "", tenSecondSegments(2), 1, 0, 0, "", r.print); });
  // Of the 500 characters the first 200 are quoted, followed by an ellipsis that marks the cut.
  EXPECT_TRUE(err.ends_with("response began: \"" + std::string(200, 'x') + "\u2026\"")) << err;
  EXPECT_TRUE(err.starts_with("unusable clips result: parsing the model's clips JSON (finish reason: STOP): "));
}

// Works with one attempt and checks the progress line and the indexes that remain in the prompt.
TEST(SpeechSelect, LongTranscriptsAreCondensedForThePrompt) {
  // 3000 segments of 210 bytes (242 with the line's overhead) are over the
  // prompt's budget and fit after one halving.
  vuro::Transcript t;
  for (int i = 0; i < 3000; i++) {
    // The segments last two seconds and have no speaker, so no label adds to the line length. At
    // 242 bytes a line the total is 3000 * 242 = 726000 bytes before condensing.
    t.Segments.push_back({i * 2.0, i * 2.0 + 2, "", std::string(210, static_cast<char>('a' + i % 26)), {}});
  }
  SelectRun r;
  // Segments 0 to 9 last 20 s together, within the default lengths, so the answer passes without
  // repairs.
  r.g.Queue(kModel, GeminiReply::JSON(clipsAnswer({{0, 9}})));
  generateClipsOnce(bg(), r.src.get(), kModel, "", t, 1, 0, 0, "", r.print);
  EXPECT_EQ(r.progress.front(), "[vux] transcript condensed for the prompt (3000 \u2192 1500 lines)");
  const std::string prompt = r.promptOf(0);
  // A condensed line carries the index of the first segment of its pair. The last pair is 2998 and
  // 2999, so the even index is present and the odd one is gone.
  EXPECT_NE(prompt.find("\n[2998] "), std::string::npos);
  EXPECT_EQ(prompt.find("\n[2999] "), std::string::npos);
}

}  // namespace
}  // namespace vux::highlight
