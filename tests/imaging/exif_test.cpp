// The EXIF orientation of JPEGs: byte orders, segments that are not EXIF,
// values out of range and malformed segments, on real JPEGs from ffmpeg.
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "imaging/imaging.h"
#include "support/images.h"

namespace vux {
namespace {

namespace ti = testsupport::images;

class ExifTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::TempDir("vux-exif-*");
    plain_ = new std::string(base::ReadFile(ti::Testsrc(dir_->path(), "plain.jpg", 32, 24)));
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete dir_;
  }
  static base::TempDir* dir_;
  static std::string* plain_;
};
base::TempDir* ExifTest::dir_ = nullptr;
std::string* ExifTest::plain_ = nullptr;

TEST_F(ExifTest, EveryOrientationInBothByteOrders) {
  EXPECT_EQ(imaging::jpegOrientation(*plain_), 0);
  for (int o = 1; o <= 8; ++o) {
    for (bool be : {false, true}) {
      std::string jpeg = ti::WithAPP1(*plain_, ti::EXIFPayload(o, be));
      EXPECT_EQ(imaging::jpegOrientation(jpeg), o) << o << (be ? " MM" : " II");
    }
  }
}

TEST_F(ExifTest, ValuesOutOfRangeCountAsNone) {
  for (int o : {0, 9, 0xFFFF}) {
    EXPECT_EQ(imaging::jpegOrientation(ti::WithAPP1(*plain_, ti::EXIFPayload(o, false))), 0) << o;
  }
}

TEST_F(ExifTest, OtherAPP1SegmentsAreSkipped) {
  std::string xmp = "http://ns.adobe.com/xap/1.0/";
  xmp += '\0';
  xmp += "<x:xmpmeta/>";
  // WithAPP1 inserts right after the start marker: EXIF first, then XMP
  // before it, so the XMP segment comes first in the file.
  std::string jpeg = ti::WithAPP1(ti::WithAPP1(*plain_, ti::EXIFPayload(6, true)), xmp);
  EXPECT_EQ(imaging::jpegOrientation(jpeg), 6);
  // An EXIF block without an Orientation entry gives way to a later one.
  std::string none = ti::EXIFPayload(6, false);
  none[6 + 8 + 2 + 12] = 0x13;  // rename the second entry's tag 0x0112 -> 0x0113
  EXPECT_EQ(imaging::exifOrientation(none), 0);
  EXPECT_EQ(imaging::jpegOrientation(ti::WithAPP1(ti::WithAPP1(*plain_, ti::EXIFPayload(3, false)), none)), 3);
}

TEST_F(ExifTest, MalformedDataGivesNone) {
  std::string good = ti::WithAPP1(*plain_, ti::EXIFPayload(6, false));
  struct Case {
    const char* name;
    std::string data;
  };
  std::string badLen = good;
  badLen[4] = 0;
  badLen[5] = 1;  // segment length below 2
  std::string longSeg = good.substr(0, 40);  // segment runs past the end
  std::string badMarker = good;
  badMarker[2] = 0x00;
  std::string badOrder = ti::EXIFPayload(6, false);
  badOrder[6] = 'X';
  std::string lowIFD = ti::EXIFPayload(6, false);
  lowIFD[6 + 4] = 4;  // first directory inside the header
  std::string cutEntries = ti::EXIFPayload(6, false).substr(0, 6 + 8 + 2 + 12 + 6);
  Case cases[] = {
      {"empty", ""},
      {"three bytes", "\xFF\xD8\xFF"},
      {"not a JPEG", "\x89PNG\r\n\x1a\n...."},
      {"length below 2", badLen},
      {"segment past the end", longSeg},
      {"no marker byte", badMarker},
      {"byte order", ti::WithAPP1(*plain_, badOrder)},
      {"directory offset", ti::WithAPP1(*plain_, lowIFD)},
      {"entry cut short", ti::WithAPP1(*plain_, cutEntries)},
      {"not Exif", ti::WithAPP1(*plain_, "Exig" + ti::EXIFPayload(6, false).substr(4))},
  };
  for (const Case& c : cases) EXPECT_EQ(imaging::jpegOrientation(c.data), 0) << c.name;
}

TEST_F(ExifTest, ScanStartEndsTheWalk) {
  // The EXIF block placed after the start of scan is never reached.
  size_t sos = plain_->find("\xFF\xDA");
  ASSERT_NE(sos, std::string::npos);
  std::string payload = ti::EXIFPayload(6, false);
  std::string seg = "\xFF\xE1";
  seg += static_cast<char>((payload.size() + 2) >> 8);
  seg += static_cast<char>((payload.size() + 2) & 0xFF);
  std::string jpeg = plain_->substr(0, sos) + plain_->substr(sos, 2) + seg + payload;
  EXPECT_EQ(imaging::jpegOrientation(jpeg), 0);
}

}  // namespace
}  // namespace vux
