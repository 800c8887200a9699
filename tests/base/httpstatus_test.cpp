// The one HTTP reason-phrase table used by the client and the server layer.
#include <gtest/gtest.h>

#include "base/httpstatus.h"

namespace vux::base {
namespace {

TEST(HTTPStatusText, GoTable) {
  const std::pair<int, std::string_view> cases[] = {
      {100, "Continue"},
      {103, "Early Hints"},
      {200, "OK"},
      {206, "Partial Content"},
      {226, "IM Used"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {308, "Permanent Redirect"},
      {407, "Proxy Authentication Required"},
      {413, "Request Entity Too Large"},
      {416, "Requested Range Not Satisfiable"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {424, "Failed Dependency"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {506, "Variant Also Negotiates"},
      {511, "Network Authentication Required"},
      // Codes without a phrase, including the unused 306 and out-of-range ones.
      {0, ""},
      {-1, ""},
      {199, ""},
      {306, ""},
      {419, ""},
      {509, ""},
      {599, ""},
      {1000, ""},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(HTTPStatusText(code), want) << code;
}

}  // namespace
}  // namespace vux::base
