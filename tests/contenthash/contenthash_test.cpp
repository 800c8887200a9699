// The quick content key: size and edges only, so files that differ only in
// their middle share a key, and any size change gives another.
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "contenthash/contenthash.h"
#include "support/fake_platform.h"

namespace vux {
namespace {

using testsupport::SHA256Hex;

// The key by its definition, from the bytes.
std::string Expected(const std::string& bytes) {
  std::string fed;
  uint64_t n = bytes.size();
  for (int i = 0; i < 8; i++) fed.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  if (bytes.size() > 524288) {
    fed += bytes.substr(0, 262144);
    fed += bytes.substr(bytes.size() - 262144);
  } else {
    fed += bytes;
  }
  return SHA256Hex(fed);
}

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
  return s;
}

TEST(PreKey, WholeFileUpTo512KiBThenEdges) {
  base::TempDir dir;
  struct Case {
    size_t size;
  } cases[] = {{0}, {1}, {524287}, {524288}, {524289}, {3 * 1024 * 1024 + 17}};
  for (const auto& c : cases) {
    std::string bytes = Pattern(c.size, 1);
    std::string path = dir.Join("f" + std::to_string(c.size));
    base::WriteFile(path, bytes, 0644);
    std::string key = contenthash::PreKey(path);
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key, Expected(bytes)) << c.size;
  }
  // An empty file: the digest of eight zero bytes.
  EXPECT_EQ(contenthash::PreKey(dir.Join("f0")), SHA256Hex(std::string(8, '\0')));
}

TEST(PreKey, MiddleBytesDoNotCountAboveTheLimit) {
  base::TempDir dir;
  // 524,289 bytes: the byte at 262,144 lies in neither edge.
  std::string a = Pattern(524289, 2), b = a;
  b[262144] ^= 0x5a;
  base::WriteFile(dir.Join("a"), a, 0644);
  base::WriteFile(dir.Join("b"), b, 0644);
  EXPECT_EQ(contenthash::PreKey(dir.Join("a")), contenthash::PreKey(dir.Join("b")));
  // At exactly 512 KiB every byte counts.
  std::string c = Pattern(524288, 2), d = c;
  d[262144] ^= 0x5a;
  base::WriteFile(dir.Join("c"), c, 0644);
  base::WriteFile(dir.Join("d"), d, 0644);
  EXPECT_NE(contenthash::PreKey(dir.Join("c")), contenthash::PreKey(dir.Join("d")));
  // Same edges, another size: another key.
  std::string e = a + std::string(1, 'x');
  e.replace(e.size() - 262144, 262144, a.substr(a.size() - 262144));
  base::WriteFile(dir.Join("e"), e, 0644);
  EXPECT_NE(contenthash::PreKey(dir.Join("a")), contenthash::PreKey(dir.Join("e")));
}

TEST(PreKey, UnreadableInputsFail) {
  base::TempDir dir;
  EXPECT_THROW(contenthash::PreKey(dir.Join("missing")), Error);
  EXPECT_THROW(contenthash::PreKey(dir.path()), Error);
}

}  // namespace
}  // namespace vux
