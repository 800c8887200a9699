#include "base/digest.h"

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"

namespace vux::base {
namespace {

TEST(Digest, HexEncodeWritesTwoLowerCaseDigitsAByte) {
  struct Case {
    std::string bytes, hex;
  } cases[] = {
      {"", ""},
      {std::string(1, '\0'), "00"},
      {"\x01\x0f\x10\xab\xff", "010f10abff"},
      {std::string("\x00\xff\x00", 3), "00ff00"},
      {"Az", "417a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HexEncode(c.bytes), c.hex) << c.hex;
    EXPECT_EQ(HexEncode(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()), c.hex) << c.hex;
  }
}

TEST(Digest, SHA256OfBytesAndOfAFileAgree) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  TempDir dir("vux-digest-*");
  const std::string big(200000, 'x');  // more than one read block
  WriteFile(dir.Join("f"), big, 0600);
  EXPECT_EQ(SHA256File(dir.Join("f")), SHA256Hex(big));
  try {
    SHA256File(dir.Join("missing"));
    ADD_FAILURE() << "a missing file hashed";
  } catch (const std::exception&) {
    EXPECT_TRUE(IsNotExist(std::current_exception()));
  }
}

}  // namespace
}  // namespace vux::base
