// The access-log reader against the pattern it stands for, on generated
// lines full of the characters that decide a match.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>

#include "dataset/dataset.h"

namespace vux::dataset {
namespace {

TEST(CombinedMatch, AgreesWithThePattern) {
  const RE2 re(R"re(^(\S+) \S+ \S+ \[([^\]]+)\] "(\S+) (\S+)[^"]*" (\d{3}) (\d+|-))re");
  ASSERT_TRUE(re.ok());
  const std::vector<std::string> pieces = {" ", "\"", "-", "a", "/x", "1", "200", "\t", "]", "[", "\"b", "12"};
  const std::string ts = "[01/May/2024:12:00:00 +0000]";
  std::mt19937 rng(7);
  auto randomText = [&](int maxPieces) {
    std::string s;
    int n = static_cast<int>(rng() % (maxPieces + 1));
    for (int i = 0; i < n; i++) s += pieces[rng() % pieces.size()];
    return s;
  };
  int matched = 0;
  for (int i = 0; i < 20000; i++) {
    // A line shaped like a log line, with random pieces spliced in.
    std::string line = "h" + randomText(1) + " - u" + randomText(1) + " " + ts + " \"GET" + randomText(1) + " /p" +
                       randomText(4) + "\"" + randomText(3) + " 2" + randomText(2) + "00 " + randomText(3);
    if (i % 4 == 0) line = randomText(12);
    std::string ip, t, method, path, status, bytes;
    bool want = RE2::PartialMatch(line, re, &ip, &t, &method, &path, &status, &bytes);
    json::Value got;
    bool ok = true;
    try {
      got = parseCombinedLine(line);
    } catch (const std::exception& e) {
      ok = false;
      EXPECT_STREQ(e.what(), "not a combined-format access log line") << line;
    }
    ASSERT_EQ(ok, want) << line;
    if (!ok) continue;
    matched++;
    EXPECT_EQ(got["ip"], ip) << line;
    EXPECT_EQ(got["method"], method) << line;
    EXPECT_EQ(got["path"], path) << line;
    EXPECT_EQ(got["status"].get<double>(), std::stod(status)) << line;
    EXPECT_EQ(got["bytes"].get<double>(), bytes == "-" ? 0 : std::stod(bytes)) << line;
  }
  EXPECT_GT(matched, 200);  // enough matches (and near-misses) to mean something
}

}  // namespace
}  // namespace vux::dataset
