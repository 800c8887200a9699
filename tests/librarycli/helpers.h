// The library commands run as a user runs them, against the fake platform.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "support/blackbox.h"
#include "support/fake_platform.h"

namespace librarycli {

using vux::json::Value;
using vux::testsupport::BlackBox;
using vux::testsupport::BlackBoxOptions;
using vux::testsupport::BlackBoxResult;
using vux::testsupport::FakeMedia;
using vux::testsupport::FakePlatform;
using vux::testsupport::Reply;

// Joins one fake platform to one black box: the constructor points the box at the platform, so a
// command started through Run or RunIn talks to p, and a test reads back from p what was sent.
// Each Env is its own world, with no state carried over between tests. p is declared before box,
// so the box is destroyed first and the platform outlives it.
struct Env {
  FakePlatform p;
  BlackBox box;
  Env() { p.UseWith(box); }
  BlackBoxResult Run(const std::vector<std::string>& args, const BlackBoxOptions& o = {}) { return box.Run(args, o); }
  // Runs with the given standard input.
  BlackBoxResult RunIn(const std::vector<std::string>& args, const std::string& in) {
    BlackBoxOptions o;
    o.stdin_data = in;
    o.feed_stdin = true;
    return box.Run(args, o);
  }
};

inline Value Parse(const std::string& s) {
  Value v;
  // A parse failure is reported with the offending text but does not stop the test: v stays a
  // default Value, and later checks run against that.
  EXPECT_NO_THROW(v = vux::json::Parse(s)) << s;
  return v;
}

// The envelope on standard error: {error, category[, hint]}.
inline Value Envelope(const BlackBoxResult& r) {
  // Searches from the end, so progress lines or a prompt printed before the envelope are skipped.
  // Without a match the whole text goes to Parse, which then reports what was there instead.
  size_t at = r.err.rfind("{\n  \"error\"");
  return Parse(at == std::string::npos ? r.err : r.err.substr(at));
}

inline void ExpectRefused(const BlackBoxResult& r, int code, const std::string& category, const std::string& error,
                          const std::string& hint = "") {
  EXPECT_EQ(r.exit_code, code) << r.err;
  EXPECT_EQ(r.out, "");
  Value e = Envelope(r);
  EXPECT_EQ(e.value("error", ""), error);
  EXPECT_EQ(e.value("category", ""), category);
  // An envelope without a hint reads as "", so the default argument also checks that no hint was
  // given.
  EXPECT_EQ(e.value("hint", ""), hint);
}

}  // namespace librarycli
