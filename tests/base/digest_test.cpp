/*
 * Checks hex encoding and SHA-256 over memory, whole files and byte ranges of files. Known digests
 * pin the in-memory hash first, which then serves as the reference for the file versions.
 */
#include "base/digest.h"

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"

namespace vux::base {
namespace {

TEST(Digest, HexEncodeWritesTwoLowerCaseDigitsAByte) {
  struct Case {
    // Strings with zero bytes are built with a length, since a literal alone would stop at the
    // first zero.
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
    // This has to be asked inside the handler, where the exception is still the current one.
    EXPECT_TRUE(IsNotExist(std::current_exception()));
  }
}

TEST(Digest, SHA256OfAFileRangeHashesExactlyThoseBytes) {
  TempDir dir("vux-digest-*");
  std::string data;
  // Since 7 is odd, the low byte runs through all 256 values before repeating, so a range read one
  // byte off would give another digest.
  for (int i = 0; i < 150000; i++) data.push_back(static_cast<char>(i * 7));
  WriteFile(dir.Join("f"), data, 0600);
  struct Case {
    int64_t offset, length;
  } cases[] = {{0, 150000}, {0, 0}, {1, 70000}, {65536, 65537}, {149999, 1}, {150000, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(SHA256FileRange(dir.Join("f"), c.offset, c.length),
              SHA256Hex(std::string_view(data).substr(c.offset, c.length)))
        << c.offset << "+" << c.length;
  }
  try {
    // 100000 + 50001 = 150001 is one byte more than the file has, so the read must fail and not
    // hash a shorter range.
    SHA256FileRange(dir.Join("f"), 100000, 50001);
    ADD_FAILURE() << "a range past the end hashed";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "read " + dir.Join("f") + ": file ends before byte 150001");
  }
  EXPECT_THROW(SHA256FileRange(dir.Join("missing"), 0, 1), std::exception);
}

}  // namespace
}  // namespace vux::base
