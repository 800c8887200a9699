// The cards director: its prompt and schema, the one call for all clips
// against the fake Gemini, the retry of an unusable answer, and the card
// checks applied to what comes back.
#include <gtest/gtest.h>

#include "fixtures.h"

namespace vux::highlight {
namespace {

using namespace testing;


// Indexes are 0-based transcript segments with the last one included, so clipOf(0, 1, 0, 20)
// covers the first two ten-second segments. The tests pass -1 for both when a clip is known by its
// seconds alone.
vuro::ClipSpec clipOf(int first, int last, double start, double end) {
  vuro::ClipSpec c;
  c.StartIdx = first;
  c.EndIdx = last;
  c.StartS = start;
  c.EndS = end;
  return c;
}

// Pins the exact opening and ending of the prompt, so a change of wording there has to be made
// here too. The middle is checked just around the title card type and the first rule.
TEST(CardsDirector, PromptClipsAndBrief) {
  vuro::Transcript t = tenSecondSegments(6);
  // An empty speaker must drop the "Speaker N:" part altogether, and the blanks around the text
  // must be trimmed, as the expected line for segment 3 shows.
  t.Segments[3].Speaker = "";
  t.Segments[3].Text = "  Segment 3 has blanks.  ";
  DirectorOpts opts;
  // The transcript has segments 0 to 5 and ends at 60 s. Seconds 25 to 45 touch segments 2, 3 and
  // 4. Clip 3 has last index 9, so it falls back to 40 to 60 and gets segments 4 and 5; segment 3
  // ends exactly at 40 and is left out, so a shared edge is not an overlap. The last clip still
  // gets its heading, with a line saying there is no speech.
  opts.Clips = {clipOf(0, 1, 0, 20),
                clipOf(-1, -1, 25, 45),   // by seconds: the overlapping segments
                clipOf(4, 9, 40, 60),     // indexes out of range: by time too
                clipOf(-1, -1, 70, 80)};  // past the speech
  const std::string p = directorPrompt("  bold numbers ", opts.Clips, t, opts, "");
  EXPECT_TRUE(p.starts_with(
      "You are the motion-graphics editor for short vertical clips cut from a talking-head recording.\n"
      "For each clip below, propose the editorial CARDS that would make it more watchable \u2014 or none: an empty "
      "list is a fine answer.\n"
      "\nCard types:\n"));
  EXPECT_NE(p.find("- list: 3-5 short items the speaker enumerates (items), with a 2-4 word heading (primary).\n"
                   "- title: a 2-5 word title with an optional subtitle (secondary), only at the very start of a "
                   "clip.\n\nRules:\n- At most 3 cards per clip"),
            std::string::npos);
  EXPECT_TRUE(p.ends_with("- Write in the transcript's own language.\n"
                          "\nCREATIVE BRIEF: bold numbers\n"
                          "\nCLIP 1 (0.0\u201320.0s):\n"
                          "[0] 0.0-10.0 Speaker 1: Segment 0 says something.\n"
                          "[1] 10.0-20.0 Speaker 2: Segment 1 says something.\n"
                          "\nCLIP 2 (25.0\u201345.0s):\n"
                          "[2] 20.0-30.0 Speaker 1: Segment 2 says something.\n"
                          "[3] 30.0-40.0 Segment 3 has blanks.\n"
                          "[4] 40.0-50.0 Speaker 1: Segment 4 says something.\n"
                          "\nCLIP 3 (40.0\u201360.0s):\n"
                          "[4] 40.0-50.0 Speaker 1: Segment 4 says something.\n"
                          "[5] 50.0-60.0 Speaker 2: Segment 5 says something.\n"
                          "\nCLIP 4 (70.0\u201380.0s):\n"
                          "(no speech)\n"))
      << p;

  // With its own title the prompt offers none; a blank brief adds no line;
  // a failure closes the prompt.
  opts.HasTitle = true;
  // Passing just the first clip keeps the ending short. The brief of a space and a tab trims to
  // nothing, which must count as no brief.
  const std::string titled = directorPrompt(" \t", {opts.Clips[0]}, t, opts, "it failed");
  EXPECT_EQ(titled.find("- title:"), std::string::npos);
  EXPECT_EQ(titled.find("CREATIVE BRIEF"), std::string::npos);
  EXPECT_TRUE(titled.ends_with("\nYour previous attempt failed validation: it failed. Fix that this time.\n"));
}

// The argument is the highest segment index a card may anchor to, itself allowed, and not the
// number of segments.
TEST(CardsDirector, Schema) {
  const json::Value s = directorSchema(119);
  const json::Value& clip = s["properties"]["clips"]["items"];
  const json::Value& card = clip["properties"]["cards"]["items"];
  EXPECT_EQ(clip["properties"]["clip"]["description"], "1-based clip number as listed");
  // Comparing the marshalled text fixes the order of the names as well as their presence.
  EXPECT_EQ(json::Marshal(clip["required"]), R"(["clip","cards"])");
  EXPECT_EQ(json::Marshal(card["properties"]["type"]["enum"]), R"(["callout","quote","list","title"])");
  EXPECT_EQ(card["properties"]["anchor_segment"]["maximum"], 119);
  EXPECT_EQ(card["properties"]["anchor_segment"]["minimum"], 0);
  EXPECT_EQ(card["properties"]["duration_s"]["minimum"], 2);
  EXPECT_EQ(card["properties"]["duration_s"]["maximum"], 8);
  EXPECT_EQ(json::Marshal(card["required"]), R"(["type","anchor_segment","duration_s","primary"])");
  // Zero is a real limit, the one a transcript of a single segment needs, and must not be taken as
  // no limit.
  EXPECT_EQ(directorSchema(0)["properties"]["clips"]["items"]["properties"]["cards"]["items"]["properties"]
                             ["anchor_segment"]["maximum"],
            0);
}

// An answer with one clip holding one quote card. The clip number is 1-based as in the prompt,
// while the anchor is a 0-based segment index. The extra key shows that unknown fields do not
// spoil an answer, since OneCallForAllClips still gets its card from it.
json::Value quoteAnswer(int clip, int anchor, const std::string& quote) {
  return json::Value{
      {"clips", json::Value::array({json::Value{
                    {"clip", clip},
                    {"cards", json::Value::array({json::Value{
                                  {"type", "quote"}, {"anchor_segment", anchor}, {"duration_s", 3}, {"primary", quote},
                                  {"unknown_key", true}}})}}})}};
}

TEST(CardsDirector, OneCallForAllClips) {
  SelectRun r;
  const vuro::Transcript t = tenSecondSegments(120);
  // The proposal has to pass the card checks to be counted: segment 3 lies within the second
  // clip's segments 2 to 4, and the quote repeats that segment's text.
  r.g.Queue(kModel, GeminiReply::JSON(quoteAnswer(2, 3, "Segment 3 says something.")));
  DirectorOpts opts;
  opts.Clips = {clipOf(0, 1, 0, 20), clipOf(2, 4, 20, 50)};
  opts.HasTitle = true;
  opts.DisplayName = [](const std::string& label) { return label == "Speaker 2" ? "Bo" : ""; };
  const vuro::DirectorCards cards = DirectCards(bg(), r.src.get(), "", "", &t, r.print, opts);
  ASSERT_EQ(cards.Cards.size(), 1u);
  // Clip 2 of the answer is stored under key 1, because the result is keyed by 0-based position in
  // opts.Clips.
  ASSERT_EQ(cards.Cards.count(1), 1u);
  ASSERT_EQ(cards.Cards.at(1).size(), 1u);
  EXPECT_EQ(r.progress, std::vector<std::string>{"[vux] proposing cards with gemini-3-flash-preview..."});

  const std::vector<json::Value> bodies = r.g.GenerateBodies(kModel);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["contents"][0]["role"], "user");
  ASSERT_EQ(bodies[0]["contents"][0]["parts"].size(), 1u);
  // The expected prompt is built from the same opts, so this checks which arguments reach the
  // request. The wording itself is pinned in PromptClipsAndBrief.
  EXPECT_EQ(r.promptOf(0), directorPrompt("", opts.Clips, t, opts, ""));
  EXPECT_EQ(bodies[0]["generationConfig"]["thinkingConfig"]["thinkingLevel"], "LOW");
  // 120 segments give a highest anchor of 119.
  EXPECT_EQ(json::Marshal(bodies[0]["generationConfig"]["responseSchema"]), json::Marshal(directorSchema(119)));
  // The title stays in the schema even when the clips have their own.
  EXPECT_NE(json::Marshal(bodies[0]["generationConfig"]["responseSchema"]).find("\"title\""), std::string::npos);
}

TEST(CardsDirector, RulesBrokenAreDroppedByTheChecks) {
  SelectRun r;
  const vuro::Transcript t = tenSecondSegments(6);
  // Clip 9 does not exist, and the quote was never said.
  json::Value answer = quoteAnswer(9, 0, "Segment 0 says something.");
  // Takes the single clip entry out of a second answer and appends it to the first, so one reply
  // carries both broken proposals.
  answer["clips"].push_back(quoteAnswer(1, 0, "Nobody said this at all.")["clips"][0]);
  r.g.Queue(kModel, GeminiReply::JSON(answer));
  DirectorOpts opts;
  opts.Clips = {clipOf(0, 1, 0, 20)};
  const vuro::DirectorCards cards = DirectCards(bg(), r.src.get(), "", "", &t, r.print, opts);
  // Either form of having no cards is accepted: no entry for the clip, or an entry with an empty
  // list.
  EXPECT_TRUE(cards.Cards.empty() || cards.Cards.begin()->second.empty());
  // Two proposals were rejected and two notes are expected, so dropping a card must not be silent.
  EXPECT_EQ(cards.Notes.size(), 2u);
}

// A null transcript, a null source and an empty clip list each give an empty result without an
// exception.
TEST(CardsDirector, NothingToAsk) {
  SelectRun r;
  const vuro::Transcript t = tenSecondSegments(3);
  DirectorOpts opts;
  opts.Clips = {clipOf(0, 1, 0, 20)};
  EXPECT_TRUE(DirectCards(bg(), r.src.get(), "", "", nullptr, r.print, opts).Cards.empty());
  EXPECT_TRUE(DirectCards(bg(), nullptr, "", "", &t, r.print, opts).Cards.empty());
  EXPECT_TRUE(DirectCards(bg(), r.src.get(), "", "", &t, r.print, DirectorOpts{}).Cards.empty());
  // Checked after all three calls, so none of them may have sent a request or printed the progress
  // line.
  EXPECT_TRUE(r.g.GenerateBodies().empty());
  EXPECT_TRUE(r.progress.empty());
}

TEST(CardsDirector, UnusableAnswersAreAskedForOnce) {
  // The same text must turn up in three places: the error finally thrown, the prompt of the second
  // request and the progress line about the retry.
  const std::string empty = "unusable clips result: gemini-3-flash-preview returned no cards JSON (finish reason: "
                            "MAX_TOKENS)";
  const vuro::Transcript t = tenSecondSegments(6);
  DirectorOpts opts;
  opts.Clips = {clipOf(0, 1, 0, 20)};
  {
    // Each block has its own SelectRun, so replies and recorded requests from one case cannot leak
    // into the next.
    SelectRun r;
    r.g.Queue(kModel, GeminiReply::NoContent("MAX_TOKENS"));
    // The second bad reply is needed because the retry consumes one as well. After it the error is
    // thrown, and the count of two requests proves there is no third attempt.
    r.g.Queue(kModel, GeminiReply::NoContent("MAX_TOKENS"));
    EXPECT_EQ(ErrorOf([&] { DirectCards(bg(), r.src.get(), "", "", &t, r.print, opts); }), empty);
    ASSERT_EQ(r.g.GenerateBodies().size(), 2u);
    // The retry repeats the original prompt with the failure appended, so the model is told what
    // to correct.
    EXPECT_EQ(r.promptOf(1), directorPrompt("", opts.Clips, t, opts, empty));
    EXPECT_TRUE(r.saw("[vux] card proposal unusable (" + empty + ") \u2014 retrying once..."));
  }
  {
    SelectRun r;
    // This is valid JSON of the wrong shape, a string where the list of clips belongs. It must be
    // treated like a missing answer, and the good second reply then supplies the cards.
    r.g.Queue(kModel, GeminiReply::Text("{\"clips\": \"none\"}"));
    r.g.Queue(kModel, GeminiReply::JSON(quoteAnswer(1, 0, "Segment 0 says something.")));
    const vuro::DirectorCards cards = DirectCards(bg(), r.src.get(), "", "", &t, r.print, opts);
    EXPECT_EQ(cards.Cards.at(0).size(), 1u);
    // Only the fixed start of the message is compared; the parser's own words after it are left
    // open.
    EXPECT_TRUE(r.promptOf(1).find("failed validation: unusable clips result: parsing the cards JSON: ") !=
                std::string::npos)
        << r.promptOf(1);
  }
  {
    SelectRun r;
    // A failed request is not an unusable answer: the error comes out with its own prefix, and the
    // single recorded request shows that the retry above does not apply.
    r.g.Queue(kModel, GeminiReply::ServerError());
    const std::string err = ErrorOf([&] { DirectCards(bg(), r.src.get(), "", "", &t, r.print, opts); });
    EXPECT_TRUE(err.starts_with("proposing cards: Error 500")) << err;
    EXPECT_EQ(r.g.GenerateBodies().size(), 1u);
  }
}

}  // namespace
}  // namespace vux::highlight
