// The speech-to-text back end: timed words into sentence segments, language
// codes, the request against the fake Gemini, and the split into halves when
// a reply stops at the output ceiling.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixtures.h"
#include "highlight/highlight.h"

namespace vux::highlight {
namespace {

namespace gc = geminiclient;
using namespace testing;

// The braces fill the fields by position, so their order must follow the type's declaration and
// not this function's parameters.
gc::AudioTranscription rec(const std::string& speaker, std::vector<gc::TranscribedWord> words,
                           const std::string& text = "", const std::string& lang = "") {
  return gc::AudioTranscription{text, true, lang, speaker, std::move(words)};
}

std::vector<std::string> texts(const TranscriptionSegments& s) {
  std::vector<std::string> out;
  for (const auto& seg : s.Segments) out.push_back(seg.Text);
  return out;
}

TEST(STTSegments, SentencesWordsAndLimits) {
  // The second argument is the length in seconds at which a segment closes without a sentence
  // mark. With 0, "Hello" and "world." still share a segment, so 0 does not mean closing after
  // each word. "Next" has no mark and is closed by the end of its record.
  TranscriptionSegments s =
      SegmentsFromTranscriptions({rec("", {{"Hello", "0.5s", "0.9s"}, {"world.", "1.0s", "1.4s"}, {"Next", "2s", "2.3s"}})}, 0);
  EXPECT_EQ(texts(s), (std::vector<std::string>{"Hello world.", "Next"}));
  EXPECT_EQ(s.Segments[0].StartS, 0.5);
  EXPECT_EQ(s.Segments[0].EndS, 1.4);
  ASSERT_EQ(s.Segments[0].Words.size(), 2u);
  EXPECT_EQ(s.Segments[0].Words[1].Text, "world.");
  EXPECT_EQ(s.Segments[1].StartS, 2);
  EXPECT_EQ(s.Segments[1].EndS, 2.3);
  EXPECT_EQ(s.Skipped, 0);

  // Without sentence marks a segment closes at the first word ending 12 s
  // or more after its start.
  std::vector<gc::TranscribedWord> run;
  // Word i runs from i to i.9 s, so w11 ends at 11.9, just under the limit, and w12 at 12.9, just
  // over it.
  for (int i = 0; i < 20; i++) run.push_back({"w" + std::to_string(i), fmt::format("{}s", i), fmt::format("{}.9s", i)});
  s = SegmentsFromTranscriptions({rec("", run)}, 12);
  ASSERT_EQ(s.Segments.size(), 2u);
  EXPECT_EQ(s.Segments[0].EndS, 12.9);  // the first word ending 12 s or more after 0
  // The word that reaches the limit still belongs to the segment it closes: w0 to w12 make 13
  // words, and w13 opens the next one.
  EXPECT_EQ(s.Segments[0].Words.size(), 13u);
  EXPECT_EQ(s.Segments[1].StartS, 13);
  EXPECT_EQ(s.Segments[1].EndS, 19.9);

  // Invalid words are skipped without opening or closing anything; a record
  // with text but no words counts once; a segment never spans two records.
  s = SegmentsFromTranscriptions({rec("", {{"One", "1", "1.2"}, {"", "1.3s", "1.4s"}, {"bad", "-1s", "2s"},
                                           {"gap", "", "2s"}, {"two", "2.1", "2.4s"}}),
                                  rec("", {}, "words lost"), rec("", {}, "  "),
                                  rec("", {{"Three", "3s", "3.5s"}})},
                                 12);
  // "One" and "two" join across the three bad words between them, while "Three" stands alone
  // because the end of a record closes a segment even without a sentence mark.
  EXPECT_EQ(texts(s), (std::vector<std::string>{"One two", "Three"}));
  // Three words (no text, a negative start, no start) and the record "words lost" make 4; the
  // record holding only spaces is not counted.
  EXPECT_EQ(s.Skipped, 4);
}

TEST(STTSegments, SpeakersAndLanguage) {
  TranscriptionSegments s = SegmentsFromTranscriptions(
      {rec("spk_b", {}, "", ""), rec("spk_a", {{"Hi.", "0s", "1s"}}, "", "en-US"),
       rec(" spk_b ", {{"Yes.", "1s", "2s"}}, "", "de-DE"), rec("", {{"Who?", "2s", "3s"}})},
      12);
  ASSERT_EQ(s.Segments.size(), 3u);
  EXPECT_EQ(s.Segments[0].Speaker, "Speaker 2");  // spk_b came first, in a record without words
  // The label is trimmed before it is compared, so " spk_b " is the speaker already numbered from
  // the first record.
  EXPECT_EQ(s.Segments[1].Speaker, "Speaker 1");
  // A record without a label stays without one and takes no number.
  EXPECT_EQ(s.Segments[2].Speaker, "");
  // The first code that is not empty is kept; the later "de-DE" does not replace it.
  EXPECT_EQ(s.LanguageCode, "en-US");

  s = SegmentsFromTranscriptions({rec("A", {{"One.", "0s", "1s"}}), rec("A", {{"Two.", "1s", "2s"}}),
                                  rec("", {{"Three.", "2s", "3s"}})},
                                 12);
  // With a single distinct speaker the labels are left out altogether. The record without a label
  // does not count as a second speaker.
  for (const auto& seg : s.Segments) EXPECT_EQ(seg.Speaker, "");
}

TEST(STTSegments, SmallReaders) {
  struct Offset {
    std::string in;
    std::optional<double> out;
  } offsets[] = {{"1.5s", 1.5}, {"1.5", 1.5}, {" 2s ", 2}, {"0", 0}, {"", std::nullopt}, {"s", std::nullopt},
                 {"-1s", std::nullopt}, {"abc", std::nullopt}, {"1.5ss", std::nullopt}, {"inf", std::nullopt}};
  // The optional keeps a real zero apart from text that cannot be read. Outer spaces and one
  // trailing "s" are accepted; a second "s", a negative number and "inf" are not.
  for (const Offset& o : offsets) EXPECT_EQ(parseOffsetSeconds(o.in), o.out) << o.in;

  struct Ends {
    std::string word;
    bool ends;
  } ends[] = {{"end.", true}, {"what?", true}, {"wow!", true}, {"said.\"", true}, {"(this.)", true},
              {"quote.»", true}, {"so.'])", true}, {"comma,", false}, {"word", false}, {"\"", false},
              {"", false}, {"\u0645\u0627\u061f", true}, {"\u3002", true}, {"\u597d\uff01", true},
              {"\u5417\uff1f", true}, {"x\u06d4", true}, {"  done.  ", true}};
  // Closing quotes and brackets are passed over to reach the mark before them, so a full stop
  // followed by a quote and two brackets still ends a sentence. A lone quote has no mark behind it
  // and does not. Arabic and full-width marks count as well.
  for (const Ends& e : ends) EXPECT_EQ(endsSentence(e.word), e.ends) << e.word;

  struct Lang {
    std::string hint;
    std::vector<std::string> codes;
  } langs[] = {{"EN", {"en-US"}}, {" zh ", {"cmn-Hans-CN"}}, {"pt-PT", {"pt-PT"}}, {"en-gb", {"en-gb"}},
               {"xx", {}}, {"", {}}, {"German", {}}};
  // A known bare code becomes a full one whatever its case or outer spaces. A tag with a region is
  // kept as typed, so "en-gb" is not recased. An unknown code or a language's name gives an empty
  // list and no error.
  for (const Lang& l : langs) EXPECT_EQ(sttLanguageCodes(l.hint), l.codes) << l.hint;

  EXPECT_EQ(sttFFmpegBin("/opt/ffmpeg"), "/opt/ffmpeg");
}

// Members are built in the order declared, so the server g must stand before client and src, which
// are made from it; being destroyed in reverse order, they also go before it.
struct STTRun {
  PrivateDirs dirs;
  FakeGemini g;
  gc::Client client{"stt-key", g.URL()};
  std::vector<std::string> progress;
  // Captures this, so an STTRun must stay where it was built: a copy's print would still write to
  // the first object's progress.
  Progressf print = [this](const std::string& s) { progress.push_back(s); };
  std::shared_ptr<geminiaccess::Source> src = sourceFor(g);
};

TEST(STTRequest, RequestShapeAndTranscript) {
  STTRun r;
  r.g.Queue(kSTTModel, sttReply({{0.5, 2.5, "The quick brown fox.", "a"}, {3, 5, "We transcribe.", "b"}}, ""));
  vuro::Transcript t =
      transcribeWithSTTClient(bg(), r.client, speech().once(), "audio/mp4", "English", 11, 2, 5, r.print);
  ASSERT_EQ(t.Segments.size(), 2u);
  EXPECT_EQ(t.Language, "English");  // no code in the reply: the hint as typed
  EXPECT_EQ(t.Segments[0].Speaker, "Speaker 1");
  EXPECT_EQ(t.Segments[1].Speaker, "Speaker 2");
  EXPECT_EQ(t.Segments[1].Text, "We transcribe.");
  EXPECT_EQ(t.Segments[1].Words.size(), 2u);
  // The arguments 2 and 5 become "part 2/5"; the next test passes zeros and gets the line without
  // a part.
  EXPECT_EQ(r.progress, (std::vector<std::string>{"[vux] uploading media to Gemini...",
                                                  "[vux] transcribing part 2/5 with gemini-3.5-transcribe..."}));

  std::vector<json::Value> bodies = r.g.GenerateBodies(kSTTModel);
  ASSERT_EQ(bodies.size(), 1u);
  const json::Value& body = bodies[0];
  ASSERT_EQ(body["contents"].size(), 1u);
  EXPECT_EQ(body["contents"][0]["role"], "user");
  ASSERT_EQ(body["contents"][0]["parts"].size(), 1u);
  EXPECT_EQ(body["contents"][0]["parts"][0]["fileData"]["mimeType"], "audio/mp4");
  // Follows the URI in the request back to the stored bytes, which proves that the request names
  // the very file that was uploaded.
  EXPECT_EQ(r.g.FileBytesByURI(fileURIOf(body)), base::ReadFile(speech().once()));
  // The whole configuration is compared, so an added field fails the test. The hint "English" is a
  // name and not a code, and therefore no languageCodes appear.
  EXPECT_EQ(json::Marshal(body["generationConfig"]),
            R"({"audioTranscriptionConfig":{"diarization":true,"mode":"VERBATIM","wordTimestamp":true}})");
  EXPECT_TRUE(r.g.LiveUploads().empty());
}

TEST(STTRequest, LanguageCodeAndDroppedWords) {
  STTRun r;
  json::Value part = gm::TranscriptionPart("late", {{"Late.", "20s", "21s"}}, "", "en-US");
  json::Value noWords = gm::TranscriptionPart("lost", {});
  r.g.Queue(kSTTModel, GeminiReply::Parts({gm::TranscriptionPart("Hi.", {{"Hi.", "1s", "2s"}}), part, noWords}));
  vuro::Transcript t = transcribeWithSTTClient(bg(), r.client, speech().once(), "audio/mp4", "en", 11, 0, 0, r.print);
  // The code from the reply is preferred to the hint "en" as typed.
  EXPECT_EQ(t.Language, "en-US");
  ASSERT_EQ(t.Segments.size(), 1u);  // the segment past the 11 s is dropped by the cleaning
  // Two different steps add up here: the part without words is skipped while segments are built,
  // and the one at 20 s is dropped afterwards for lying past the end at 11 s.
  EXPECT_EQ(r.progress.back(), "[vux] warning: dropped 2 untimed transcript segment(s)");
  EXPECT_EQ(r.progress[1], "[vux] transcribing with gemini-3.5-transcribe...");
  EXPECT_EQ(json::Marshal(r.g.GenerateBodies()[0]["generationConfig"]["audioTranscriptionConfig"]["languageCodes"]),
            R"(["en-US"])");
}

TEST(STTRequest, FailuresDeleteTheUpload) {
  struct Case {
    std::string name;
    GeminiReply reply;
    std::string err;
  } cases[] = {
      {"ceiling", sttReply({{0, 1, "Cut."}}, "", "MAX_TOKENS"),
       "gemini-3.5-transcribe stopped at MAX_TOKENS before the end of the audio (1 transcription part(s) discarded)"},
      {"nothing", GeminiReply::Text("no records"),
       "gemini-3.5-transcribe returned no transcription (finish reason: STOP)"},
      {"no candidates", GeminiReply::NoCandidates(),
       "gemini-3.5-transcribe returned no transcription (finish reason: none)"},
      {"server error", GeminiReply::ServerError(),
       "transcribing: Error 500, Message: An internal error has occurred. Please retry or report., Status: INTERNAL"},
  };
  for (Case& c : cases) {
    // A fresh server for each case, so the upload counts below start from zero.
    STTRun r;
    r.g.Queue(kSTTModel, c.reply);
    std::exception_ptr e = exceptionOf(
        [&] { transcribeWithSTTClient(bg(), r.client, speech().once(), "audio/mp4", "", 11, 0, 0, r.print); });
    EXPECT_EQ(ErrorText(e), c.err) << c.name;
    // The ceiling is recognised by the error's identity and not its text; the other failures must
    // not match, or they could be taken for a reason to split the audio.
    EXPECT_EQ(errors::Is(e, errSTTMaxTokens), c.name == "ceiling") << c.name;
    // Without this count the next check would also pass if nothing had been uploaded at all.
    EXPECT_EQ(r.g.UploadedFiles().size(), 1u) << c.name;
    EXPECT_TRUE(r.g.LiveUploads().empty()) << c.name;
  }
}

// Cancelled after the service stored the upload but before its reply came
// back: the run waits for the reply (within a grace) to delete the file.
TEST(STTRequest, CancelDuringTheUploadStillDeletesIt) {
  STTRun r;
  // Fetched before the thread starts, so that time spent preparing the recording does not use up
  // the canceller's wait.
  const std::string audio = speech().once();
  r.g.HoldUploads(800);
  Context ctx = bg().WithCancel();
  std::thread canceller([&] {
    // Polls every 5 ms until the server has stored the upload, for about 5 s at the least, and
    // then cancels in either case so that the test cannot hang here.
    for (int i = 0; i < 1000 && r.g.UploadedFiles().empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ctx.Cancel();
  });
  auto started = std::chrono::steady_clock::now();
  // The exception is caught and kept so that join() is reached; destroying a thread that is still
  // joinable would end the whole program. The thread also holds ctx by reference and must finish
  // before ctx goes.
  std::exception_ptr e = exceptionOf(
      [&] { transcribeWithSTTClient(ctx, r.client, audio, "audio/mp4", "", 11, 0, 0, r.print); });
  canceller.join();
  EXPECT_EQ(ErrorText(e), "context canceled");
  // Ending inside the grace shows that the run went on when the upload's reply came and did not
  // sit out the full wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, UploadCancelGrace);
  EXPECT_EQ(r.g.UploadedFiles().size(), 1u);
  EXPECT_TRUE(r.g.LiveUploads().empty());
  // The cancelled run must not go on to ask for a transcript.
  EXPECT_TRUE(r.g.GenerateBodies().empty());
}

// A ceiling on a long enough span splits it into two halves cut from the
// audio, whose transcripts are joined with the second moved by half.
TEST(STTRequest, CeilingSplitsIntoHalvesOnce) {
  base::TempDir quietDir("vux-tfix-quiet-*");
  const std::string quiet = testsupport::media::Silence(quietDir.path(), 240, "quiet.m4a");
  const std::string ffmpeg = testsupport::media::FFmpeg();
  {
    STTRun r;
    // Replies are used in the order queued: the whole audio, then the first half, then the second.
    r.g.Queue(kSTTModel, sttReply({{0, 1, "Cut."}}, "", "MAX_TOKENS"));
    r.g.Queue(kSTTModel, sttReply({{1, 2, "First half."}}));
    r.g.Queue(kSTTModel, sttReply({{3, 4, "Second half."}}, "fr-FR"));
    vuro::Transcript t =
        transcribeWithSTT(bg(), r.src.get(), ffmpeg, quiet, "audio/mp4", 240, "", 3, 4, r.print);
    // The text "Cut." from the reply that hit the ceiling is thrown away; only the two halves
    // contribute segments.
    ASSERT_EQ(t.Segments.size(), 2u);
    EXPECT_EQ(t.Segments[0].StartS, 1);
    // Half of 240 is 120, so a start at 3 s in the second half becomes 123; its words move by the
    // same amount.
    EXPECT_EQ(t.Segments[1].StartS, 123);
    EXPECT_EQ(t.Segments[1].Words[0].StartS, 123);
    EXPECT_EQ(t.Language, "en-US");
    EXPECT_NE(std::find(r.progress.begin(), r.progress.end(),
                        "[vux] chunk 3/4 hit the transcription output ceiling — splitting it in two and retrying "
                        "once..."),
              r.progress.end());
    // The halves went up as their own files of half the length each.
    std::vector<std::string> up = r.g.UploadedFiles();
    ASSERT_EQ(up.size(), 3u);
    // Index 0 is the whole recording, so the halves are at 1 and 2.
    for (size_t i = 1; i < 3; i++) {
      base::WriteFile(r.dirs.tmp.Join("half.m4a"), r.g.FileBytes(up[i]), 0600);
      EXPECT_NEAR(ProbeMedia(bg(), ffmpeg, r.dirs.tmp.Join("half.m4a")).Duration, 120, 0.2);
      // Removed so that this test's own file does not count among the leftovers.
      base::Remove(r.dirs.tmp.Join("half.m4a"));
    }
    EXPECT_TRUE(r.g.LiveUploads().empty());
    EXPECT_TRUE(r.dirs.leftovers().empty());
  }
  struct Case {
    std::string name;
    // The length the caller claims; the audio itself is 240 s in each case, so the short and
    // unknown lengths test the decision alone.
    double duration;
    std::vector<GeminiReply> replies;
    std::string err;
  } cases[] = {
      {"too short", 100, {sttReply({}, "", "MAX_TOKENS")},
       "the transcript (100s): gemini-3.5-transcribe stopped at MAX_TOKENS before the end of the audio (0 "
       "transcription part(s) discarded); the span is too short to split further"},
      {"unknown length", 0, {sttReply({}, "", "MAX_TOKENS")},
       "the transcript (0s): gemini-3.5-transcribe stopped at MAX_TOKENS before the end of the audio (0 "
       "transcription part(s) discarded); the span is too short to split further"},
      {"half still too dense", 240, {sttReply({}, "", "MAX_TOKENS"), sttReply({}, "", "MAX_TOKENS")},
       "the transcript: half 1/2 (120s of audio) still gemini-3.5-transcribe stopped at MAX_TOKENS before the end "
       "of the audio (0 transcription part(s) discarded); the audio is denser than one request can return — split "
       "it into shorter files"},
      {"second half fails", 240,
       {sttReply({}, "", "MAX_TOKENS"), sttReply({{1, 2, "Fine."}}), GeminiReply::ServerError()},
       "the transcript: half 2/2 after MAX_TOKENS: transcribing: Error 500, Message: An internal error has "
       "occurred. Please retry or report., Status: INTERNAL"},
  };
  for (Case& c : cases) {
    STTRun r;
    for (auto& reply : c.replies) r.g.Queue(kSTTModel, reply);
    EXPECT_EQ(ErrorOf([&] { transcribeWithSTT(bg(), r.src.get(), ffmpeg, quiet, "audio/mp4", c.duration, "", 0, 0, r.print); }),
              c.err)
        << c.name;
    // One request for each queued reply: a span too short to split is not retried, and a first
    // half that hits the ceiling again ends the run before the second half is sent or anything is
    // split further.
    EXPECT_EQ(r.g.GenerateBodies().size(), c.replies.size()) << c.name;
    EXPECT_TRUE(r.g.LiveUploads().empty()) << c.name;
    EXPECT_TRUE(r.dirs.leftovers().empty()) << c.name;
  }
}

}  // namespace
}  // namespace vux::highlight
