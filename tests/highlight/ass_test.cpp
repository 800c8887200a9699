/*
 * Runs tables of inputs through the functions that turn colours, times and text into ASS fields,
 * then checks the title script assembled from such fields. The field tests compare whole results,
 * while the title test searches the script for the lines or parts it cares about. A value proved
 * in the small tests, such as a colour or a time stamp, therefore reappears inside a Style or
 * Dialogue line later on. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "highlight/highlight.h"

namespace vux::highlight {
namespace {

TEST(AssColor, WithAlpha) {
  struct row {
    const char* color;
    double opacity;
    const char* want;
  } rows[] = {
      {"#ffee00", 1, "&H0000EEFF"}, {"white", 0.4, "&H99FFFFFF"}, {"#000000", 0.608, "&H64000000"},
      {"Orange", 0.5, "&H8000A5FF"}, {"#fff", 1, "&H00FFFFFF"},   {"nope", 1, "&H00FFFFFF"},
      {"", 1, "&H00FFFFFF"},        {"#red", 1, "&H000000FF"},    {" FF0000 ", -3, "&HFF0000FF"},
      {"blue", 7, "&H00FF0000"},
  };
  for (const auto& r : rows) EXPECT_EQ(assColorAlpha(r.color, r.opacity), r.want) << r.color;
}

// The two functions differ on "#red": here it is unknown and becomes white, while the variant with
// alpha reads it as red.
TEST(AssColor, Opaque) {
  struct row {
    const char* color;
    const char* want;
  } rows[] = {{"#ffee00", "&H0000EEFF"}, {"0xffee00", "&H0000EEFF"}, {"Grey", "&H00808080"},
              {"abc", "&H00FFFFFF"},     {"#red", "&H00FFFFFF"},     {" Yellow ", "&H0000FFFF"}};
  for (const auto& r : rows) EXPECT_EQ(assColor(r.color), r.want) << r.color;
}

// Negative times become zero and the rest is rounded to the nearest centisecond, so 0.005 moves up
// and 0.004999 down. The hours are not padded and may take two digits.
TEST(AssTime, Stamps) {
  struct row {
    double s;
    const char* want;
  } rows[] = {{0, "0:00:00.00"},     {-2, "0:00:00.00"},    {61.5, "0:01:01.50"},
              {3725.25, "1:02:05.25"}, {0.005, "0:00:00.01"}, {0.004999, "0:00:00.00"},
              {36000, "10:00:00.00"}};
  for (const auto& r : rows) EXPECT_EQ(assTime(r.s), r.want) << r.s;
}

// Braces and backslashes would start override codes, so they are replaced, and CR and LF each
// become a space. A directional mark is added only when right-to-left letters occur, and the
// larger group of letters picks it: 4 Hebrew against 2 Latin gives the right-to-left mark.
TEST(AssText, EscapingAndDirection) {
  EXPECT_EQ(assEscapeText("{b}"), "(b)");
  EXPECT_EQ(assEscapeText(" one\r\ntwo\\N{\\b1} "), "one  two/N(/b1)");
  EXPECT_EQ(bidiMark("שלום hello"), "\u200E");    // 4 Hebrew, 5 Latin letters
  EXPECT_EQ(bidiMark("שלום"), "\u200F");
  EXPECT_EQ(bidiMark("ab שלום"), "\u200F");
  EXPECT_EQ(bidiMark("مرحبا"), "\u200F");
  EXPECT_EQ(bidiMark("hello"), "");
  EXPECT_EQ(bidiMark("12345"), "");
}

TEST(TitleASS, HeaderStylesAndEvents) {
  // A frame size of zero falls back to 1080x1920, and without titles the section headers are still
  // written.
  std::string empty = BuildTitleASS(0, 0, {});
  EXPECT_NE(empty.find("PlayResX: 1080\nPlayResY: 1920\n"), std::string::npos);
  EXPECT_EQ(empty.find("Style: T"), std::string::npos);
  EXPECT_EQ(empty.find("Dialogue:"), std::string::npos);
  EXPECT_NE(empty.find("[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"),
            std::string::npos);

  // The second number is a duration, so the event ends at 1.5 + 2 = 3.5 seconds.
  vuro::PlacedText t{"Hello {b}\nworld", 1.5, 2, "top", 48, "yellow"};
  std::string s = BuildTitleASS(1080, 1920, {t});
  EXPECT_NE(s.find("Style: T0,,48,&H0000FFFF,&H000000FF,&H00000000,&H64000000,-1,0,0,0,100,100,0,0,1,3,1,8,60,60,120,-1\n"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("Dialogue: 0,0:00:01.50,0:00:03.50,T0,,0,0,0,,Hello (b) world\n"), std::string::npos) << s;

  // The requested 48 shrinks with the frame, to 32 at 720x240 and to 12 at 200x240. A size of 0
  // also ends up as 12.
  struct row {
    int64_t w, h, size;
    const char* fontAndOutline;
  } rows[] = {{720, 240, 48, ",32,"}, {200, 240, 48, ",12,"}, {1080, 1920, 0, ",12,"}};
  for (const auto& r : rows) {
    std::string x = BuildTitleASS(r.w, r.h, {vuro::PlacedText{"x", 0, 1, "bottom-left", r.size, "white"}});
    EXPECT_NE(x.find(std::string("Style: T0,") + r.fontAndOutline), std::string::npos) << x;
  }
  std::string small = BuildTitleASS(720, 240, {vuro::PlacedText{"x", 0, 1, "bottom-left", 48, "white"}});
  EXPECT_NE(small.find(",1,2,1,1,60,60,20,-1\n"), std::string::npos) << small;  // outline 2, align 1, MarginV 20

  // The script of the text picks the font: Arabic and Japanese get a named family, while Hebrew
  // leaves the field empty as Latin does.
  std::string rtl = BuildTitleASS(1080, 1920, {vuro::PlacedText{"שלום", 0, 1, "center", 48, "white"}});
  EXPECT_NE(rtl.find("Style: T0,,48,"), std::string::npos);
  EXPECT_NE(rtl.find(",,\u200Fשלום\n"), std::string::npos);
  std::string ar = BuildTitleASS(1080, 1920, {vuro::PlacedText{"مرحبا", 0, 1, "center", 48, "white"}});
  EXPECT_NE(ar.find("Style: T0,Lalezar,48,"), std::string::npos);
  std::string ja = BuildTitleASS(1080, 1920, {vuro::PlacedText{"こんにちは", 0, 1, "center", 48, "white"}});
  EXPECT_NE(ja.find("Style: T0,Rounded Mplus 1c Bold,48,"), std::string::npos);
}

}  // namespace
}  // namespace vux::highlight
