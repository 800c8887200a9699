// The error envelope a failing command prints on standard error, for
// black-box suites.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "support/blackbox.h"

namespace vux::testsupport {

// The last envelope on standard error ({error, category[, hint]}); the
// whole text is parsed when no envelope is found (and fails the test).
inline vux::json::Value Envelope(const BlackBoxResult& r) {
  size_t at = r.err.rfind("{\n  \"error\"");
  std::string text = at == std::string::npos ? r.err : r.err.substr(at);
  vux::json::Value v;
  EXPECT_NO_THROW(v = vux::json::Parse(text)) << r.err;
  return v;
}

// The command failed with this exit code and envelope, printing no result.
inline void ExpectEnvelope(const BlackBoxResult& r, int code, const std::string& category, const std::string& error,
                           const std::string& hint = "") {
  EXPECT_EQ(r.exit_code, code) << r.err;
  EXPECT_EQ(r.out, "");
  vux::json::Value e = Envelope(r);
  EXPECT_EQ(e.value("error", ""), error);
  EXPECT_EQ(e.value("category", ""), category);
  EXPECT_EQ(e.value("hint", ""), hint);
}

}  // namespace vux::testsupport
