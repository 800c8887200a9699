// The printers of a listening command, in-process: what each verified event
// puts on standard output and standard error, and the line of a refused
// delivery.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "listener/listener.h"
#include "output/output.h"

namespace vux::listener {
namespace {

// Swaps the stream pointers the printers write through for string streams, so a test reads back
// what one call put on each. The members save the old pointers before the constructor body
// redirects them, and the destructor restores them, so the prints must happen while the object
// lives and nested objects must end in reverse order. The tests then print events and a refusal
// and compare both texts in full, line ends included.
struct Captured {
  std::ostringstream out, err;
  std::ostream* savedOut = output::Stdout;
  std::ostream* savedErr = output::Stderr;
  Captured() {
    output::Stdout = &out;
    output::Stderr = &err;
  }
  ~Captured() {
    output::Stdout = savedOut;
    output::Stderr = savedErr;
  }
};

// An object body is decoded and printed anew, which is why 1.0 comes out as 1 and 2.50 as 2.5,
// while other bodies keep their bytes and gain a line end.
TEST(Printer, EventsOnStandardOutputTheirHeadersOnStandardError) {
  struct Case {
    const char* what;
    std::string body;
    bool bodyOnly;
    std::string out;
    bool header;
  } cases[] = {
      {"an object: keys sorted, two-space indent, HTML as it is, numbers in their shortest form",
       R"({"z":1.0,"a":"<b>&","n":2.50,"e":1E-7,"nested":{"y":[1,{"b":0,"a":null}]}})", false,
       "{\n  \"a\": \"<b>&\",\n  \"e\": 1e-7,\n  \"n\": 2.5,\n  \"nested\": {\n    \"y\": [\n"
       "      1,\n      {\n        \"a\": null,\n        \"b\": 0\n      }\n    ]\n  },\n  \"z\": 1\n}\n",
       true},
      {"an object's numbers are doubles: an integer past 2^53 is its nearest double",
       R"({"big":12345678901234567890,"neg":-9007199254740993,"small":[3]})", false,
       "{\n  \"big\": 12345678901234567000,\n  \"neg\": -9007199254740992,\n  \"small\": [\n    3\n  ]\n}\n",
       true},
      {"an array: as it came", "[1,  2]", false, "[1,  2]\n", true},
      {"a JSON string: as it came", R"("text")", false, "\"text\"\n", true},
      {"no JSON: as it came", "plain text", false, "plain text\n", true},
      {"an empty body", "", false, "\n", true},
      {"body only: the object as it came, no header", R"({ "b":1,  "a":[2] })", true, "{ \"b\":1,  \"a\":[2] }\n",
       false},
      {"body only: bytes that are no UTF-8", "\xff\xfe", true, "\xff\xfe\n", false},
  };
  // A fresh capture for each case keeps one case's text out of the next.
  for (const auto& tc : cases) {
    Captured cap;
    PrintEvent(Event{"chat.completed", "ev-1", 1700000000, tc.body}, tc.bodyOnly);
    EXPECT_EQ(cap.out.str(), tc.out) << tc.what;
    EXPECT_EQ(cap.err.str(), tc.header ? "[vux] chat.completed id=ev-1 ts=1700000000\n" : "") << tc.what;
  }
}

TEST(Printer, AnEventWithoutIdAndARefusal) {
  Captured cap;
  // The empty id still prints its label, and the negative timestamp keeps its sign. The bare
  // object stays on one line as {}.
  PrintEvent(Event{"skill.executed", "", -5, "{}"}, false);
  PrintRejection("signature_mismatch", 401);
  EXPECT_EQ(cap.out.str(), "{}\n");
  EXPECT_EQ(cap.err.str(),
            "[vux] skill.executed id= ts=-5\n"
            "[vux] rejected delivery: signature_mismatch (status=401)\n");
}

}  // namespace
}  // namespace vux::listener
