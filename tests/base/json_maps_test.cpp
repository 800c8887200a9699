// Maps with string keys encode with their keys in byte order, whatever the
// container's own order.
#include "base/json.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <unordered_map>

namespace vux::json {
namespace {

TEST(JSONMaps, KeysInByteOrderWhateverTheContainerOrder) {
  const std::map<std::string, int> byLess{{"b", 1}, {"B", 2}, {"a", 3}};
  const std::map<std::string, int, std::less<>> byTransparentLess{{"b", 1}, {"B", 2}, {"a", 3}};
  const std::map<std::string, int, std::greater<>> byGreater{{"b", 1}, {"B", 2}, {"a", 3}};
  const std::unordered_map<std::string, int> unordered{{"b", 1}, {"B", 2}, {"a", 3}};
  const std::string want = R"({"B":2,"a":3,"b":1})";
  EXPECT_EQ(Marshal(byLess), want);
  EXPECT_EQ(Marshal(byTransparentLess), want);
  EXPECT_EQ(Marshal(byGreater), want);
  EXPECT_EQ(Marshal(unordered), want);

  // Bytes, not code points or case: "é" (0xC3 0xA9) after "z", "" first.
  const std::map<std::string, int, std::greater<>> mixed{{"z", 1}, {"\xC3\xA9", 2}, {"", 3}, {"Z", 4}};
  EXPECT_EQ(Marshal(mixed), "{\"\":3,\"Z\":4,\"z\":1,\"\xC3\xA9\":2}");

  // Values encode through their own codecs, maps inside maps sorted too.
  const std::unordered_map<std::string, std::map<std::string, int, std::greater<>>> nested{
      {"y", {{"q", 1}, {"p", 2}}}, {"x", {}}};
  EXPECT_EQ(Marshal(nested), R"({"x":{},"y":{"p":2,"q":1}})");
}

}  // namespace
}  // namespace vux::json
