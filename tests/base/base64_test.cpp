// Base64 as Go's base64.StdEncoding / URLEncoding write and read it (the
// expected texts and error offsets come from Go).
#include <gtest/gtest.h>

#include "base/base64.h"

namespace {

// Returns the error text, or "" when decoding succeeds. The flag selects the URL alphabet.
std::string DecodeError(std::string_view in, bool url = false) {
  try {
    url ? vux::base::DecodeBase64URL(in) : vux::base::DecodeBase64(in);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(base_Base64, RoundTrips) {
  struct Case {
    // The last two inputs carry explicit lengths because a plain literal would end at its first
    // zero byte. The bytes fb ff bf encode to "+/+/", the two characters in which the alphabets
    // differ.
    std::string raw, enc;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
               {std::string("\xfb\xff\xbf", 3), "+/+/"}, {std::string("\0\0", 2), "AAA="}};
  for (const auto& c : cases) {
    EXPECT_EQ(vux::base::EncodeBase64(c.raw), c.enc);
    EXPECT_EQ(vux::base::DecodeBase64(c.enc), c.raw);
  }
  // Line breaks are skipped wherever they occur, also inside the text.
  EXPECT_EQ(vux::base::DecodeBase64("Zm9v\r\nYmFy\n"), "foobar");
  EXPECT_EQ(vux::base::DecodeBase64URL("-_-_"), std::string("\xfb\xff\xbf", 3));
}

TEST(base_Base64, ErrorOffsets) {
  // The offset depends on the fault. "Zg=" ends too early and reports its length, 3; "Zm8" lacks
  // padding and reports the start of its group, 0; "Zm8=Zm8=" goes on after its padding and
  // reports byte 4.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Zg=x", "illegal base64 data at input byte 2"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm8", "illegal base64 data at input byte 0"},
      {"Zm8=Zm8=", "illegal base64 data at input byte 4"},
      {"***", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeError(c.in), c.want) << c.in;
  // Neither decoder accepts the other's alphabet, so both fail at the first byte.
  EXPECT_EQ(DecodeError("+/+/", true), "illegal base64 data at input byte 0");
  EXPECT_EQ(DecodeError("-_-_", false), "illegal base64 data at input byte 0");
}

}  // namespace
