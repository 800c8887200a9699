/*
 * Pins down how an edit document's text is read and written back. Whole documents go through
 * ParseText or parseError. Single values go straight to the tokenizer and the value parsers, and
 * the print helpers are tested on their own as well as through PrintDoc. The tables built on
 * statement() join both directions: an accepted input is compared with its canonical print and a
 * refused one with its error text. Error wording, line numbers and default values are therefore
 * part of the contract, and changing one in the parser or printer means changing rows here.
 */
#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vuro/doc.h"
#include "vuro/layouts.h"
#include "vuro/script.h"
#include "vuro/helpers.h"

namespace vux::vuro {
namespace {

using testing::Case;
using testing::parseError;
using testing::statement;

TEST(Document, LineNumbersCountBlankAndCommentLines) {
  Doc d = ParseText("# header\n\n   \nsource \"a.mp4\"\ncut 1 2\n");
  ASSERT_EQ(d.Ops.size(), 2u);
  EXPECT_EQ(opLine(d.Ops[0]), 4);
  EXPECT_EQ(opLine(d.Ops[1]), 5);
  EXPECT_EQ(d.Name, "vuro");
  EXPECT_EQ(d.SourcePath(), "a.mp4");

  // A still needs no source line, so this parses and SourcePath() has to answer with an empty
  // string.
  Doc named = ParseText("still \"a.jpg\" for 2\n", "render.vuro");
  EXPECT_EQ(named.Name, "render.vuro");
  EXPECT_EQ(named.SourcePath(), "");
}

TEST(Document, CopyIsIndependent) {
  Doc d = ParseText("source \"a.mp4\"\ncut 1 2 focus=0.2,0.3\n");
  Doc copy = d;
  // Focus is reached with ->, so a copy that shared the point would change the original too. After
  // writing 0.9 through the copy, the original must still hold 0.2.
  std::get<CutOp>(copy.Ops[1]).Focus->X = 0.9;
  EXPECT_DOUBLE_EQ(std::get<CutOp>(d.Ops[1]).Focus->X, 0.2);
}

TEST(Document, NormalizeDefaults) {
  Doc d = ParseText("source \"a.mp4\"\nnormalize\n");
  // Op 0 is the source line. The two Set flags stay false so that a default of -16 can be told
  // apart from a -16 the user wrote.
  const auto& n = std::get<NormalizeOp>(d.Ops[1]);
  EXPECT_EQ(n.Target, -16);
  EXPECT_EQ(n.Peak, -1.5);
  EXPECT_FALSE(n.TargetSet);
  EXPECT_FALSE(n.PeakSet);
}

TEST(Document, CRLFTextReadsLikeLF) {
  // A carriage return left on the line would end up in the last token or, as here, in the trailing
  // comment, and the two documents would no longer compare equal.
  Doc a = ParseText("source \"a.mp4\"\r\ncut 1 2  # keep this\r\n");
  Doc b = ParseText("source \"a.mp4\"\ncut 1 2  # keep this\n");
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::get<CutOp>(a.Ops[1]).Comment, "keep this");
}

// Lexical rules: each input is a whole document; want is the error or the
// canonical print.
TEST(Lexical, Table) {
  // A # opens a comment only after a blank, so 2#keep stays one token and fails as a time, while a
  // # inside quotes is plain text. A quote may open only at the start of a token or right after
  // the equals sign, and nothing may follow the closing one. Keywords, option keys and the frame
  // value are folded to lower case. Accepted rows also show defaults being filled in, such as
  // pos=bottom size=48 for text.
  const Case cases[] = {
      {"CUT 1 2", "cut 00:01 00:02"},
      {"cut 1 2 # keep", "cut 00:01 00:02  # keep"},
      {"cut 1 2#keep", "ERR end: bad time \"2#keep\""},
      {"text \"a #1\" at 0 for 2 color=#ff0000", "text \"a #1\" at 00:00 for 2 pos=bottom size=48 color=#ff0000"},
      {"text \"a", "ERR unterminated quoted string"},
      {"text \"a\\nb\" at 0 for 1", "ERR unsupported escape \\n (only \\\" and \\\\)"},
      {"text \"say \\\"hi\\\" \\\\ ok\" at 0 for 1", "text \"say \\\"hi\\\" \\\\ ok\" at 00:00 for 1 pos=bottom size=48 color=white"},
      {"brand name=\"A B\"", "brand name=\"A B\""},
      {"brand name=\"A B\"x", "ERR text after closing quote"},
      {"brand name=\"A B\"\"x\"", "ERR quote in the middle of a token"},
      {"cut 1 2 fr\"ame\"", "ERR quote in the middle of a token"},
      {"text \"\"x at 0 for 1", "ERR text after closing quote"},
      {"\"cut\" 1 2", "ERR line must start with a keyword, got a quoted string"},
      {"crop 1 2",
       "ERR unknown op \"crop\" (want source, cut, delete, prepend, append, transition, text, overlay, "
       "grade, music, normalize, fade, captions, caption, brand, speaker, card, insert, still, "
       "presentation, or chapter)"},
      {"cut 1 2 \"frame=fit\"", "ERR unexpected quoted string \"frame=fit\" (options are key=value)"},
      {"cut 1 2 frame", "ERR expected key=value, got \"frame\""},
      {"cut 1 2 =fit", "ERR expected key=value, got \"=fit\""},
      {"cut 1 2 frame=", "ERR expected key=value, got \"frame=\""},
      {"cut 1 2 FRAME=Fit", "cut 00:01 00:02 frame=fit"},
  };
  for (const auto& c : cases) EXPECT_EQ(statement(c.input), c.want) << c.input;
}

TEST(Lexical, ErrorsNameTheDocumentAndLine) {
  // Errors carry the document name and the line before the message. The name falls back to vuro
  // when the caller passes none.
  EXPECT_EQ(parseError("cut 1 2#keep\n"), "vuro:1: end: bad time \"2#keep\"");
  EXPECT_EQ(parseError("source \"a\"\n\n# c\ntext \"x\n", "edit.vuro"), "edit.vuro:4: unterminated quoted string");
  // A backslash as the last character inside quotes leaves the string open.
  EXPECT_EQ(parseError("source \"a\\\n"), "vuro:1: unterminated quoted string");
}

TEST(Tokenize, QuotedValuesAndBlanks) {
  // The flag in a token is true only when the whole token was quoted, so name="x y" loses its
  // quotes but stays false. An empty pair of quotes still produces a token, and the trailing
  // carriage return counts as a blank, which leaves four.
  auto t = tokenize("text  \"a  b\"\tname=\"x y\" \"\"\r");
  ASSERT_TRUE(t.ok()) << t.err;
  ASSERT_EQ(t.value.size(), 4u);
  EXPECT_EQ(t.value[1], (token{"a  b", true}));
  EXPECT_EQ(t.value[2], (token{"name=x y", false}));
  EXPECT_EQ(t.value[3], (token{"", true}));
}

TEST(DocumentChecks, OncePerDocumentAndMixing) {
  const Case cases[] = {
      {"source \"b.mp4\"", "ERR duplicate source line (exactly one allowed)"},
      {"source b.mp4", "ERR duplicate source line (exactly one allowed)"},
      {"music \"a.mp3\"\nmusic", "ERR? vuro:3: duplicate music line (one bed in v1)"},
      {"normalize\nnormalize bogus", "ERR? vuro:3: duplicate normalize line"},
      {"transition cut\ntransition", "ERR? vuro:3: duplicate transition line (the transition is global)"},
      {"prepend \"a.mp4\"\nprepend \"b.mp4\"", "ERR? vuro:3: at most one prepend in v1"},
      {"append \"a.mp4\"\nappend \"b.mp4\"", "ERR? vuro:3: at most one append in v1"},
      {"append \"a.mp4\"\nappend b", "ERR? vuro:3: usage: append \"path\""},
      {"fade in 1\nfade in 2", "ERR? vuro:3: duplicate `fade in`"},
      {"fade out 1\nfade out 2", "ERR? vuro:3: duplicate `fade out`"},
      {"fade in 1\nfade out 2", "fade in 1\nfade out 2"},
      {"delete 1 2\ncut 3 4", "ERR? vuro:3: cut and delete lines cannot be mixed in one document (pick one style)"},
      {"cut 1 2\ndelete 3 4", "ERR? vuro:3: cut and delete lines cannot be mixed in one document (pick one style)"},
  };
  for (const auto& c : cases) EXPECT_EQ(statement(c.input), c.want) << c.input;
  // With no earlier source line the form itself is checked: exactly one argument, quoted and not
  // empty.
  EXPECT_EQ(parseError("source a.mp4\n"), "vuro:1: usage: source \"path\"");
  EXPECT_EQ(parseError("source \"\"\n"), "vuro:1: source path must not be empty");
  EXPECT_EQ(parseError("source \"a\" \"b\"\n"), "vuro:1: usage: source \"path\"");
}

TEST(DocumentChecks, EndOfDocument) {
  // These errors can be decided only after the last line, so most carry the document name without
  // a line number. A still or a clip brings its own pictures and lifts the need for a source; a
  // text line does not.
  EXPECT_EQ(parseError(""), "vuro: missing `source \"...\"` line");
  EXPECT_EQ(parseError("text \"hi\" at 0 for 1\n", "x.vuro"), "x.vuro: missing `source \"...\"` line");
  EXPECT_EQ(parseError("still \"a.jpg\" for 2\n"), "");
  EXPECT_EQ(parseError("clip \"a.mp4\" 0 1\n"), "");
  EXPECT_EQ(parseError("clip \"a.mp4\" 0 1\ndelete 0 0.5\n"), "vuro: clip and delete cannot be combined");
  EXPECT_EQ(parseError("presentation gallery\nstill \"a.jpg\" for 2\nstill \"b.jpg\" for 2\n"),
            "vuro:1: presentation gallery applies to scene lines only: a plain still (line 2) renders as an "
            "instant print, so write `presentation instant` here and put layout=gallery on a scene line "
            "(scene.layout) instead");
  EXPECT_EQ(parseError("presentation instant\nstill \"a.jpg\" for 2\n"), "");
}

// Each copy ends in a newline, so results can be joined directly and every copy takes exactly one
// line number.
std::string repeatLines(std::string_view line, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += std::string(line) + "\n";
  return s;
}

TEST(Limits, OpsAndSegments) {
  // 1 source + 255 grade lines = 256 ops.
  std::string ok = "source \"a.mp4\"\n" + repeatLines("grade gamma=1", 255);
  EXPECT_EQ(parseError(ok), "");
  EXPECT_EQ(parseError(ok + "grade gamma=1\n"), "vuro:257: too many ops: a document has at most 256 (MaxDocOps)");

  std::string cuts;
  // Builds cut 0 0.5, cut 1 1.5 and so on up to cut 63 63.5, which is exactly the segment limit.
  for (int i = 0; i < 64; i++) cuts += "cut " + std::to_string(i) + " " + std::to_string(i) + ".5\n";
  EXPECT_EQ(parseError("source \"a.mp4\"\n" + cuts), "");
  EXPECT_EQ(parseError("source \"a.mp4\"\n" + cuts + "still \"a.jpg\" for 1\n"),
            "vuro:66: too many timeline segments: a document has at most 64 still, scene, cut and clip "
            "lines together (MaxDocSegments)");
  // Delete lines do not count toward the segments.
  EXPECT_EQ(parseError("source \"a.mp4\"\n" + repeatLines("delete 1 2", 100)), "");
}

TEST(Values, Time) {
  struct {
    const char* in;
    double want;
    // An empty string means the input must be accepted, and only then is want compared.
    const char* err;
  } cases[] = {
      {"90", 90, ""},
      {"1:30", 90, ""},
      {"01:15.5", 75.5, ""},
      {"90:00", 5400, ""},
      {"100:00:00", 360000, ""},
      {"1:60", 0, "bad time \"1:60\" (seconds component must be < 60)"},
      {"1:60:00", 0, "bad time \"1:60:00\" (component 60 out of range)"},
      {"-1", 0, "bad time \"-1\""},
      {"1::2", 0, "bad time \"1::2\""},
      {"1.5:00", 0, "bad time \"1.5:00\""},
      {"inf", 0, "bad time \"inf\""},
      {"1:2:3:4", 0, "bad time \"1:2:3:4\" (want SS, MM:SS, or HH:MM:SS)"},
  };
  // The first component may run past 59, so 90:00 is 90 * 60 = 5400 seconds, but later ones may
  // not. A fraction is allowed only in the seconds, as in 01:15.5, which is 60 + 15.5.
  for (const auto& c : cases) {
    auto r = parseTime(token{c.in, false});
    EXPECT_EQ(r.err, c.err) << c.in;
    if (r.ok()) {
      EXPECT_DOUBLE_EQ(r.value, c.want) << c.in;
    }
  }
  EXPECT_EQ(parseTime(token{"5", true}).err, "time must not be quoted");
}

TEST(Values, DurationAndNumbers) {
  // One trailing s in either case is dropped before the number is read, so 3ss fails on the s that
  // remains. Exponents are accepted; hex, digit separators, signs below zero and nan are not.
  for (const char* ok : {"3", "3s", "3S", "0.5s", ".5", "1e1"}) EXPECT_TRUE(parseDur(token{ok, false}).ok()) << ok;
  EXPECT_DOUBLE_EQ(parseDur(token{"3S", false}).value, 3);
  for (const char* bad : {"3ss", "s", "-1", "nan", "0x10", "1_0"})
    EXPECT_EQ(parseDur(token{bad, false}).err,
              "bad duration \"" + std::string(bad) + "\" (want seconds, e.g. 0.5 or 3s)");
  EXPECT_EQ(parseDur(token{"3", true}).err, "duration must not be quoted");

  EXPECT_EQ(parseFinite("Inf").err, "not a finite number: \"Inf\"");
  EXPECT_EQ(parseFinite("NaN").err, "not a finite number: \"NaN\"");
  // 1e400 overflows a double and must be refused rather than become infinity. Blanks are not
  // skipped either, so the text has to arrive already trimmed.
  EXPECT_FALSE(parseFinite("1e400").ok());
  EXPECT_FALSE(parseFinite(" 1").ok());
  EXPECT_DOUBLE_EQ(parseFinite("+2.5e-1").value, 0.25);
}

TEST(Values, ColorPointFont) {
  EXPECT_EQ(normalizeColor("White").value, "white");
  // The hash and the 0x prefix are both optional and may appear together. All forms end as
  // lower-case #rrggbb, so equal colors print the same. The three-digit short form is not
  // expanded.
  for (const char* v : {"#FFEE00", "ffee00", "0xFFEE00", "0x#ffee00"}) EXPECT_EQ(normalizeColor(v).value, "#ffee00") << v;
  EXPECT_EQ(normalizeColor("#fff").err, "bad color \"#fff\" (want a name like white or hex like #rrggbb)");

  auto p = parsePoint("0.12345,0.5");
  ASSERT_TRUE(p.ok());
  // Coordinates are rounded to three decimals while parsing, so 0.12345 is stored as 0.123 and
  // later prints without further loss.
  EXPECT_EQ(p.value, (Point{0.123, 0.5}));
  EXPECT_EQ(parsePoint("0.0005,1").value, (Point{0.001, 1}));  // halves away from zero
  EXPECT_EQ(parsePoint("0.5").err, "want X,Y (fractions of the frame), got \"0.5\"");
  EXPECT_EQ(parsePoint("1.5,0").err, "want X,Y within 0..1, got \"1.5,0\"");

  EXPECT_EQ(fontFamily("  Inter  ").value, "Inter");
  // Trimming comes before the length check, so a name of blanks counts as empty and gets the same
  // error as one of 65 characters.
  EXPECT_EQ(fontFamily(" ").err, "font must be a family name of 1..64 characters");
  EXPECT_EQ(fontFamily(std::string(65, 'a')).err, "font must be a family name of 1..64 characters");
  EXPECT_EQ(fontFamily("A,B").err,
            "font \"A,B\" must not contain commas, braces or control characters (want a family name such as Inter)");
  // U+0085 is a control character that takes two bytes in UTF-8, C2 85, so testing for bytes below
  // 0x20 would miss it.
  EXPECT_FALSE(fontFamily("A\u0085B").ok());
}

TEST(Printing, Functions) {
  // Rounding to milliseconds has to happen before the split into components: 59.9996 becomes
  // 60.000 and then 01:00, where the other order would give 00:60. Hours appear only when there
  // are any, and a negative time prints as zero.
  const std::pair<double, const char*> times[] = {
      {0, "00:00"},       {75.5, "01:15.5"},        {90, "01:30"},       {3600, "1:00:00"},
      {3725.125, "1:02:05.125"}, {36000, "10:00:00"}, {0.0004, "00:00"}, {-5, "00:00"},
      {0.0005, "00:00.001"}, {59.9996, "01:00"}};
  for (auto [v, want] : times) EXPECT_EQ(formatTime(v), want) << v;

  // Three decimals at most, trailing zeros dropped and no exponent. A value that rounds to
  // negative zero, such as -0.0004, must print as 0 and not -0.
  const std::pair<double, const char*> floats[] = {
      {2.5, "2.5"}, {3, "3"}, {0.35, "0.35"}, {-16, "-16"}, {12.3456, "12.346"}, {-0.0004, "0"},
      {1e6, "1000000"}, {-0.0, "0"}};
  for (auto [v, want] : floats) EXPECT_EQ(trimFloat(v), want) << v;

  // A CRLF pair becomes one space, not two, and a lone CR or LF becomes one as well, because a
  // quoted string cannot span lines.
  EXPECT_EQ(quote("a\r\nb\rc\nd"), "\"a b c d\"");
  EXPECT_EQ(quote("say \"x\" \\ \t"), "\"say \\\"x\\\" \\\\ \t\"");
  // What quote cannot carry is named, for the callers that must refuse it.
  EXPECT_EQ(unquotableChar("a\nb"), "a line feed (\\n)");
  // Only the first character that cannot be carried is named, so the later line feed goes
  // unmentioned. An empty answer means quote keeps the text intact.
  EXPECT_EQ(unquotableChar("a\rb\n"), "a carriage return (\\r)");
  EXPECT_EQ(unquotableChar("say \"x\" \\ \t#"), "");
  // A blank comment prints nothing, not a dangling #. Otherwise the text starts with two spaces,
  // since the lexer needs a blank before the #.
  EXPECT_EQ(comment("  \r\n "), "");
  EXPECT_EQ(comment(" a\r\nb "), "  # a b");
  EXPECT_EQ(frameOpts("split", Point{0.25, 0.5}, Point{0.75, 0.5}, std::nullopt),
            " frame=split focus=0.25,0.5 focus2=0.75,0.5");
}

TEST(Printing, QuotedTextRoundTrips) {
  Doc d;
  // Built by hand because parsed text could never hold a line break. The break is folded to a
  // space, so the path that comes back is the folded one, while quotes and backslashes survive
  // unchanged.
  d.Ops.push_back(SourceOp{1, "dir \"x\"\\y\r\nz.mp4"});
  std::string printed = PrintDoc(d);
  EXPECT_EQ(printed, "source \"dir \\\"x\\\"\\\\y z.mp4\"\n");
  EXPECT_EQ(ParseText(printed).SourcePath(), "dir \"x\"\\y z.mp4");
}

// For example, 5.0006 and 5.0009 both round to 5.001, which would leave an empty cut, so both ends
// switch to plain seconds. That also turns 01:01.0001 into 61.0001. Clip times normally keep nine
// decimals, so only a range that collapses at that precision, like 1e-10 to 3e-10, takes the full
// form.
TEST(Printing, ValuesFinerThanThePrintedPrecision) {
  // A value that three decimals (or whole milliseconds) would put on a
  // bound, or turn into "not set", is written in full; values that round to
  // an accepted equivalent keep the canonical short form. statement() also
  // checks that every line below parses back and prints the same.
  const Case cases[] = {
      {"fade in 0.0004", "fade in 0.0004"},
      {"fade out 0.00004", "fade out 4e-05"},
      {"grade hsl reds hue=0.0004 sat=-20", "grade hsl reds hue=0.0004 sat=-20"},
      {"grade hsl reds lum=-0.0001", "grade hsl reds lum=-0.0001"},
      {"music \"m.mp3\" start=0.0004", "music \"m.mp3\" style=podcast start=0.0004"},
      {"insert \"b.mp4\" at 1 for 2 from=0.0004", "insert \"b.mp4\" at 00:01 for 2 from=0.0004 mode=cutaway"},
      {"text \"t\" at 1 for 0.0004", "text \"t\" at 00:01 for 0.0004 pos=bottom size=48 color=white"},
      {"overlay \"o.png\" from 0.0004 for 0.0004 scale=0.0004 opacity=0.0004",
       "overlay \"o.png\" from 0.0004 for 0.0004 pos=top-right scale=0.0004 opacity=0.0004"},
      {"brand logo=\"l.png\" logo_scale=0.0004", "brand logo=\"l.png\" logo_pos=top-right logo_scale=0.0004"},
      {"cut 0 0.0003", "cut 0 0.0003"},
      {"cut 5.0006 5.0009", "cut 5.0006 5.0009"},
      {"cut 1 1.0004", "cut 1 1.0004"},
      {"delete 01:01.0001 01:01.0004", "delete 61.0001 61.0004"},
      {"clip \"c.mp4\" 0.0000000001 0.0000000003", "clip \"c.mp4\" 1e-10 3e-10"},
      // Rounded forms that read back as an accepted, equivalent line stay.
      {"cut 1.0004 2", "cut 00:01 00:02"},
      {"grade exposure=0.0004", "grade exposure=0"},
      {"transition xfade 0.0004", "transition xfade 0"},
      {"music \"m.mp3\" level=-0.0004", "music \"m.mp3\" style=podcast level=0"},
      {"overlay \"o.png\" fromsrc 0.0004", "overlay \"o.png\" fromsrc 00:00 pos=top-right scale=0.2 opacity=1"},
      {"clip \"c.mp4\" 1 2.0000000004", "clip \"c.mp4\" 1.000000000 2.000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(statement(c.input), c.want) << c.input;
}

TEST(Printing, EmptyDocAndZeroHSL) {
  // Printing does not validate: an empty Doc gives empty text, although parsing that text reports
  // a missing source line.
  EXPECT_EQ(PrintDoc(Doc{}), "");
  Doc d;
  // With all three shifts at zero the op changes nothing, and PrintDoc leaves the line out.
  d.Ops.push_back(GradeHSLOp{3, "reds", 0, 0, 0});
  EXPECT_EQ(PrintDoc(d), "");
}

TEST(Layouts, TableAndClamp) {
  // The lookup returns null for a name it does not have, so the pointer must be tested before Min
  // or Max is read.
  ASSERT_NE(photoLayout("contact"), nullptr);
  EXPECT_EQ(photoLayout("contact")->Min, 4);
  EXPECT_EQ(photoLayout("beat-sheet")->Max, 16);
  EXPECT_EQ(photoLayout("Full"), nullptr);
  EXPECT_EQ(clamp(1.5, 0, 1), 1);
  EXPECT_EQ(clamp(-0.5, 0, 1), 0);
  EXPECT_EQ(clamp(0.3, 0, 1), 0.3);
  // NaN passes through clamp unchanged, so clamping is no substitute for refusing non-finite
  // numbers as parseFinite does.
  EXPECT_TRUE(std::isnan(clamp(std::numeric_limits<double>::quiet_NaN(), 0, 1)));
}

}  // namespace
}  // namespace vux::vuro
