// SRT and WebVTT: writers, the tolerant reader and its real-world shapes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vuro/transcript.h"

namespace vux::vuro {
namespace {

TranscriptSegment Cue(double s, double e, std::string text, std::string speaker = {}) {
  TranscriptSegment seg;
  seg.StartS = s;
  seg.EndS = e;
  seg.Text = std::move(text);
  seg.Speaker = std::move(speaker);
  return seg;
}

std::string MessageOf(std::string_view text) {
  try {
    ParseSRT(text);
  } catch (const Error& e) {
    return e.message();
  }
  return "<no error>";
}

TEST(transcriptSrtTime, RoundsAndFormats) {
  struct Case {
    double s;
    char sep;
    const char* want;
  } cases[] = {
      {0, ',', "00:00:00,000"},
      {1.0005, ',', "00:00:01,001"},  // half a millisecond rounds away from zero
      {3725.5, ',', "01:02:05,500"},
      {3726.0004, '.', "01:02:06.000"},
      {-2, ',', "00:00:00,000"},
      {360000.25, ',', "100:00:00,250"},  // hours take more digits
      {59.9996, '.', "00:01:00.000"},
  };
  for (const auto& c : cases) EXPECT_EQ(srtTime(c.s, c.sep), c.want) << c.s;
}

TEST(transcriptWriters, EmptyTranscript) {
  Transcript t;
  EXPECT_EQ(t.ToSRT(), "");
  EXPECT_EQ(t.ToCaptionSRT(), "");
  EXPECT_EQ(t.ToVTT(), "WEBVTT\n\n");
  EXPECT_EQ(t.Duration(), 0);
}

TEST(transcriptWriters, SpeakerLabelsAndLayout) {
  Transcript t;
  t.Segments = {Cue(3725.5, 3726.0004, "Hello there", "Ann"), Cue(3727, 3728.25, " as given ")};
  EXPECT_EQ(t.ToSRT(),
            "1\n01:02:05,500 --> 01:02:06,000\nAnn: Hello there\n\n"
            "2\n01:02:07,000 --> 01:02:08,250\n as given \n\n");
  EXPECT_EQ(t.ToCaptionSRT(),
            "1\n01:02:05,500 --> 01:02:06,000\nHello there\n\n"
            "2\n01:02:07,000 --> 01:02:08,250\n as given \n\n");
  EXPECT_EQ(t.ToVTT(),
            "WEBVTT\n\n01:02:05.500 --> 01:02:06.000\nAnn: Hello there\n\n"
            "01:02:07.000 --> 01:02:08.250\n as given \n\n");
  EXPECT_EQ(t.Duration(), 3728.25);
}

// A line break inside a cue would end the cue on reading (and the rest
// would be lost or read as a separate block), so the writers flatten runs of
// CR and LF to one space.
TEST(transcriptWriters, CueTextNeverBreaksTheCue) {
  Transcript t;
  t.Segments = {Cue(1, 2, "first line\r\n\r\nsecond\nthird\rfourth", "Bo"), Cue(3, 4, "next")};
  const std::string srt = t.ToSRT();
  EXPECT_EQ(srt,
            "1\n00:00:01,000 --> 00:00:02,000\nBo: first line second third fourth\n\n"
            "2\n00:00:03,000 --> 00:00:04,000\nnext\n\n");
  for (const std::string& text : {srt, t.ToCaptionSRT(), t.ToVTT()}) {
    Transcript back = ParseSRT(text);
    ASSERT_EQ(back.Segments.size(), 2u) << text;
    EXPECT_EQ(back.Segments[1].Text, "next");
    EXPECT_EQ(back.Segments[1].StartS, 3);
  }
}

TEST(transcriptParseSRT, RoundTripsWhatItWrites) {
  Transcript t;
  t.Segments = {Cue(0.5, 1.75, "Hi, how are you?", "Ann"), Cue(2, 3.001, "Fine.", "Dr. No"),
                Cue(3725.5, 3726, "10:30 meeting: go")};
  for (const std::string& text : {t.ToSRT(), t.ToVTT()}) {
    Transcript back = ParseSRT(text);
    ASSERT_EQ(back.Segments.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(back.Segments[i].StartS, t.Segments[i].StartS);
      EXPECT_EQ(back.Segments[i].EndS, t.Segments[i].EndS);
      EXPECT_EQ(back.Segments[i].Speaker, t.Segments[i].Speaker);
      EXPECT_EQ(back.Segments[i].Text, t.Segments[i].Text);
    }
  }
}

TEST(transcriptParseSRT, SpeakerLabels) {
  struct Case {
    const char* line;
    const char* speaker;
    const char* text;
  } cases[] = {
      {"Ann: hi there", "Ann", "hi there"},
      {"Dr. No: hi", "Dr. No", "hi"},
      {"O'Brien-2 x_y: ok", "O'Brien-2 x_y", "ok"},
      {"10:30 meeting: go", "", "10:30 meeting: go"},  // must start with a letter
      {"Ann:hi", "", "Ann:hi"},                        // needs ": "
      {"Ann: ", "", "Ann:"},                           // trimmed line, no text after the label
      {"Ann, Bob: hi", "", "Ann, Bob: hi"},           // comma not allowed in a label
      {"Abcdefghijklmnopqrstuvwxyzabcdefghijklm: x", "Abcdefghijklmnopqrstuvwxyzabcdefghijklm", "x"},  // 39
      {"Abcdefghijklmnopqrstuvwxyzabcdefghijklmn: x", "", "Abcdefghijklmnopqrstuvwxyzabcdefghijklmn: x"},  // 40
      {"Ann: a: b", "Ann", "a: b"},
  };
  for (const auto& c : cases) {
    Transcript t = ParseSRT(std::string("1\n00:00:01,000 --> 00:00:02,000\n") + c.line + "\n");
    ASSERT_EQ(t.Segments.size(), 1u) << c.line;
    EXPECT_EQ(t.Segments[0].Speaker, c.speaker) << c.line;
    EXPECT_EQ(t.Segments[0].Text, c.text) << c.line;
  }
}

TEST(transcriptParseSRT, TimeStamps) {
  struct Case {
    const char* text;
    double want;
  } ok[] = {
      {"00:00:01,5", 1.5},  {"1:02:03.04", 3723.04}, {"00:01.000", 1},  {"123:00:00,001", 442800.001},
      {"0:0:0.0", 0},       {"00:00:99,999", 99.999},
  };
  for (const auto& c : ok) EXPECT_DOUBLE_EQ(parseSRTTime(c.text), c.want) << c.text;
  for (const char* bad : {"00:00:01", "00:00:01,", "00:00:01,1234", "1.5", "000:01,000", "00:001:01,000",
                          ":00:01,000", "a:00:01,000", "00:00:01;000", "00:00:0x,000", "", "00:00:01 ,000"}) {
    EXPECT_THROW(parseSRTTime(bad), Error) << bad;
  }
  try {
    parseSRTTime("12");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "bad time \"12\"");
  }
}

TEST(transcriptParseSRT, Failures) {
  EXPECT_EQ(MessageOf("1\n00:00:01 --> 00:00:02,000\nhi\n"), "bad cue timing \"00:00:01 --> 00:00:02,000\"");
  EXPECT_EQ(MessageOf("1\n00:00:01,000 -->   \nhi\n"), "bad cue timing \"00:00:01,000 -->\" (nothing after \"-->\")");
  EXPECT_EQ(MessageOf(""), "no cues found (is this an SRT/VTT file?)");
  EXPECT_EQ(MessageOf("WEBVTT\n\nNOTE nothing here\n"), "no cues found (is this an SRT/VTT file?)");
  EXPECT_EQ(MessageOf("just some text\nover lines\n"), "no cues found (is this an SRT/VTT file?)");
  // A cue without text is skipped, so a file of only those has no cues.
  EXPECT_EQ(MessageOf("1\n00:00:01,000 --> 00:00:02,000\n\n"), "no cues found (is this an SRT/VTT file?)");
  // A bad cue anywhere fails the whole parse.
  EXPECT_EQ(MessageOf("1\n00:00:01,000 --> 00:00:02,000\nok\n\n2\nxx --> 00:00:03,000\nbad\n"),
            "bad cue timing \"xx --> 00:00:03,000\"");
}

TEST(transcriptParseSRT, ZeroLengthCuesGiveAnEmptyTranscript) {
  Transcript t = ParseSRT("1\n00:00:01,000 --> 00:00:01,000\na\n\n2\n00:00:05,000 --> 00:00:04,000\nb\n");
  EXPECT_TRUE(t.Segments.empty());
}

TEST(transcriptParseSRT, WebVTTWithHeaderNotesStylesAndSettings) {
  const char* vtt =
      "WEBVTT - Lecture captions\n"
      "Kind: captions\n"
      "Language: en\n"
      "\n"
      "STYLE\n"
      "::cue { color: yellow }\n"
      "\n"
      "NOTE This is a comment\n"
      "spanning --> two lines\n"
      "\n"
      "intro\n"
      "00:01.000 --> 00:04.000 align:start position:10%\n"
      "Hello\n"
      "\n"
      "2\n"
      "00:00:05.250 --> 00:00:07.000\n"
      "<v Ann>Two</v> <00:00:06.000><c.yellow>lines</c>\n"
      "of text\n";
  Transcript t = ParseSRT(vtt);
  // The block with a non-numeric identifier is skipped, as is the note
  // (its "-->" is not on its first line).
  ASSERT_EQ(t.Segments.size(), 1u);
  EXPECT_EQ(t.Segments[0].StartS, 5.25);
  EXPECT_EQ(t.Segments[0].EndS, 7);
  EXPECT_EQ(t.Segments[0].Text, "<v Ann>Two</v> <00:00:06.000><c.yellow>lines</c> of text");

  Transcript plain = ParseSRT("WEBVTT\n\n00:01.000 --> 00:04.000 align:start\nHello\n");
  ASSERT_EQ(plain.Segments.size(), 1u);
  EXPECT_EQ(plain.Segments[0].StartS, 1);
  EXPECT_EQ(plain.Segments[0].EndS, 4);
  EXPECT_EQ(plain.Segments[0].Text, "Hello");

  // A header glued to the first cue is removed from it.
  Transcript glued = ParseSRT("webvtt\n00:01.000 --> 00:02.000\nHi\n");
  ASSERT_EQ(glued.Segments.size(), 1u);
  EXPECT_EQ(glued.Segments[0].Text, "Hi");
}

// Files as they come from editors and other tools: a byte-order mark, CR LF
// line ends, extra blank lines, indentation, cues out of order.
TEST(transcriptParseSRT, RealWorldShapes) {
  const std::string srt =
      "\xEF\xBB\xBF"
      "1\r\n00:00:01,000 --> 00:00:02,500\r\n  First cue\r\n\r\n\r\n\r\n"
      "3\r\n00:00:09,000 --> 00:00:10,000\r\nLate cue\r\n\r\n"
      "2\r\n00:00:03,000 --> 00:00:04,000 X1:40 X2:600\r\nSecond\r\ncue\r\n";
  Transcript t = ParseSRT(srt);
  ASSERT_EQ(t.Segments.size(), 3u);
  EXPECT_EQ(t.Segments[0].Text, "First cue");
  EXPECT_EQ(t.Segments[0].EndS, 2.5);
  EXPECT_EQ(t.Segments[1].Text, "Second cue");  // sorted by start
  EXPECT_EQ(t.Segments[2].Text, "Late cue");
}

// Without the mark skipped, the first line reads as "\uFEFF1", which is no
// cue number, and the first cue is lost.
TEST(transcriptParseSRT, ByteOrderMarkDoesNotCostTheFirstCue) {
  Transcript srt = ParseSRT("\xEF\xBB\xBF" "1\n00:00:01,000 --> 00:00:02,000\nfirst\n\n2\n00:00:03,000 --> 00:00:04,000\nsecond\n");
  ASSERT_EQ(srt.Segments.size(), 2u);
  EXPECT_EQ(srt.Segments[0].Text, "first");
  Transcript vtt = ParseSRT("\xEF\xBB\xBFWEBVTT\n00:00:01.000 --> 00:00:02.000\nfirst\n");
  ASSERT_EQ(vtt.Segments.size(), 1u);
  EXPECT_EQ(vtt.Segments[0].Text, "first");
}

// A line of only spaces or tabs between cues separates them like an empty
// line; otherwise the next cue's number and timing line would become part
// of the previous cue's text.
TEST(transcriptParseSRT, WhiteSpaceOnlyLineSeparatesCues) {
  Transcript t = ParseSRT(
      "1\n00:00:01,000 --> 00:00:02,000\nfirst\n   \t\n2\n00:00:03,000 --> 00:00:04,000\nsecond\n \r\n"
      "3\n00:00:05,000 --> 00:00:06,000\nthird\n");
  ASSERT_EQ(t.Segments.size(), 3u);
  EXPECT_EQ(t.Segments[0].Text, "first");
  EXPECT_EQ(t.Segments[1].Text, "second");
  EXPECT_EQ(t.Segments[2].Text, "third");
}

TEST(transcriptParseSRT, CueNumbersAndIdentifiers) {
  // Signed numbers count as cue numbers; a cue without one is read as well.
  Transcript t = ParseSRT(
      "+7\n00:00:01,000 --> 00:00:02,000\na\n\n"
      "00:00:03,000 --> 00:00:04,000\nb\n\n"
      "-2\n00:00:05,000 --> 00:00:06,000\nc\n");
  ASSERT_EQ(t.Segments.size(), 3u);
  EXPECT_EQ(t.Segments[2].Text, "c");
}

}  // namespace
}  // namespace vux::vuro
