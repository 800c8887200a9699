// Reading Gemini replies (text, finish reason, code fences), the thinking
// setting, and the request and reply records of the speech model.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "highlight/gemini.h"

namespace vux::highlight {
namespace {

namespace gc = geminiclient;
using namespace testing;

gc::GenerateContentResponse parse(const std::string& body) { return gc::ParseGenerateContentResponse(body); }

// Thought parts are left out of the text, and candidates after the first are ignored. A missing
// finish reason, an empty candidate list and a null reply all yield "none", so callers can put the
// reason in a message without testing for it.
TEST(GeminiReplies, CollectResponseText) {
  struct Case {
    std::string name, body, text, finish;
  } cases[] = {
      {"thought skipped, blanks trimmed, first candidate only",
       gm::Response({gm::Candidate({gm::TextPart("thinking...", true), gm::TextPart("  {\"a\":1}\n ")}, "STOP"),
                     gm::Candidate({gm::TextPart("second")}, "OTHER")}),
       "{\"a\":1}", "STOP"},
      {"parts joined without separators", gm::Response({gm::Candidate({gm::TextPart("ab"), gm::TextPart("cd")})}),
       "abcd", "STOP"},
      {"no content keeps the reason", R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})", "", "MAX_TOKENS"},
      {"no candidates", R"({"candidates":[]})", "", "none"},
      {"no reason", R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}]})", "x", "none"},
      {"null reply", "null", "", "none"},
  };
  for (const Case& c : cases) {
    auto [text, finish] = CollectResponseText(parse(c.body));
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(finish, c.finish) << c.name;
  }
}

// The closing fence is optional, so a reply cut off before it still yields its JSON. Outer blanks
// go even when there is no fence, while backticks inside the text, or fewer than three at the
// start, are left alone.
TEST(GeminiReplies, StripJSONFences) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"```json\n{\"a\": 1}\n```", "{\"a\": 1}"},
      {"```json\n{\"a\": 1}", "{\"a\": 1}"},
      {"```", ""},
      {"  {\"a\": 1}  \n", "{\"a\": 1}"},
      {"```\n[1,\n2]\n```   \n", "[1,\n2]"},
      {"\n```json\n{}\n  ```  ", "{}"},
      {"text with ``` inside", "text with ``` inside"},
      {"``", "``"},
  };
  for (const Case& c : cases) EXPECT_EQ(StripJSONFences(c.in), c.out) << c.in;
}

TEST(GeminiReplies, ThinkingLevelAndModels) {
  EXPECT_EQ(ThinkingLevelFor("gemini-3.5-flash-lite"), "LOW");
  EXPECT_EQ(ThinkingLevelFor("gemini-3-flash-preview"), "LOW");
  // An empty level means the model gets no thinking setting.
  EXPECT_EQ(ThinkingLevelFor("gemini-2.5-flash"), "");
  EXPECT_TRUE(IsTextModel("gemini-3-flash-preview"));
  // The lookup neither folds case nor trims blanks, so a name must be spelled exactly as listed.
  EXPECT_FALSE(IsTextModel("Gemini-3-flash-preview"));
  EXPECT_FALSE(IsTextModel(" gemini-3-flash-preview"));

  gc::GenerateContentConfig cfg;
  cfg.ThinkingLevel = "LOW";
  cfg.AudioTranscription = gc::AudioTranscriptionConfig{true, true, "VERBATIM", {"en-US"}};
  json::Value body = gc::GenerateContentBody({}, cfg);
  EXPECT_EQ(json::Marshal(body["generationConfig"]),
            R"({"audioTranscriptionConfig":{"diarization":true,"languageCodes":["en-US"],"mode":"VERBATIM",)"
            R"("wordTimestamp":true},"thinkingConfig":{"thinkingLevel":"LOW"}})");
  // With nothing set, the whole generationConfig key is left out rather than sent as an empty
  // object.
  EXPECT_FALSE(gc::GenerateContentBody({}, {}).contains("generationConfig"));
  // Clears the thinking level from the case above, leaving the transcription settings alone in the
  // next body.
  cfg = {};
  cfg.AudioTranscription = gc::AudioTranscriptionConfig{true, true, "VERBATIM", {}};
  // An empty language list must drop the key instead of sending an empty array.
  EXPECT_FALSE(gc::GenerateContentBody({}, cfg)["generationConfig"]["audioTranscriptionConfig"].contains(
      "languageCodes"));
}

TEST(GeminiReplies, TranscriptionRecordsAreRead) {
  json::Value part = gm::TranscriptionPart("Hi there.", {{"Hi", "0.5s", "0.8s"}, {"there.", "0.9s", "1.2s"}}, "spk_a",
                                           "en-US");
  // Adds a third word whose offsets are JSON numbers rather than strings such as "0.9s". The
  // reader has to take both forms and hand each back as text, so 2.5 becomes "2.5" and 3 becomes
  // "3".
  part["audioTranscription"]["words"].push_back(json::Value{{"word", "n"}, {"startOffset", 2.5}, {"endOffset", 3}});
  gc::GenerateContentResponse r = parse(gm::Response({gm::Candidate({gm::TextPart("x"), part})}));
  ASSERT_EQ(r.Candidates[0].Content.Parts.size(), 2u);
  // A plain text part leaves the optional record unset, which is how callers tell the two kinds of
  // part apart.
  EXPECT_FALSE(r.Candidates[0].Content.Parts[0].AudioTranscription);
  // This reference points into r, so r has to outlive the checks below.
  const auto& t = *r.Candidates[0].Content.Parts[1].AudioTranscription;
  EXPECT_EQ(t.Text, "Hi there.");
  EXPECT_TRUE(t.Finished);
  EXPECT_EQ(t.LanguageCode, "en-US");
  EXPECT_EQ(t.SpeakerLabel, "spk_a");
  ASSERT_EQ(t.Words.size(), 3u);
  EXPECT_EQ(t.Words[1].Word, "there.");
  // Offsets keep their unit suffix here; turning them into seconds is left to the caller.
  EXPECT_EQ(t.Words[1].StartOffset, "0.9s");
  EXPECT_EQ(t.Words[2].StartOffset, "2.5");
  EXPECT_EQ(t.Words[2].EndOffset, "3");
}

}  // namespace
}  // namespace vux::highlight
