// The run's settings from the environment, the program's environment, the
// exit texts and the result line.
#include <sstream>

#include "base/osenv.h"
#include "support/errors.h"
#include "workflowrunner/helpers.h"

namespace workflowrunner_test {
namespace {

using vux::testsupport::ErrorOf;

// Variables outside this list are neither cleared nor restored by the fixture. A test that changes
// one of those, such as PATH, has to put it back itself.
const char* const kVars[] = {"WORKFLOW_RUN_ID", "TOR_VAN_API_URL",        "VUX_TOKEN",        "RUN_CALLBACK_SECRET",
                             "GEMINI_API_KEY",  "GOOGLE_GEMINI_BASE_URL", "WORKFLOW_TIMEOUT_S", "PYTHON_BIN",
                             "WORKFLOW_ARGS",   "FFMPEG",                 "IEDL_RUNTIME",     "CHROME_PATH",
                             "TORVAN_MOTION_FONTS"};

// Sets the run's variables for one test and restores the environment after.
class RunEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) saved_[v] = vux::base::LookupEnv(v);
    // Values left over from the machine, for example a PYTHON_BIN or WORKFLOW_ARGS, would
    // otherwise change the defaults that the tests expect.
    for (const char* v : kVars) vux::base::Unsetenv(v);
    Set("WORKFLOW_RUN_ID", "run-1");
    Set("TOR_VAN_API_URL", "https://api.example.com");
    Set("VUX_TOKEN", "tok");
    Set("RUN_CALLBACK_SECRET", "sec");
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) {
      if (v) {
        vux::base::Setenv(k, *v);
      } else {
        vux::base::Unsetenv(k);
      }
    }
  }
  static void Set(const std::string& k, const std::string& v) { vux::base::Setenv(k, v); }

 private:
  // An empty optional marks a variable that was not set at all, as distinct from one set to an
  // empty text. TearDown unsets the first kind and writes back the second.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(RunEnv, DefaultsAndAddressCleanup) {
  Set("TOR_VAN_API_URL", "https://api.example.com//");
  wr::Config c = wr::LoadConfig();
  EXPECT_EQ(c.RunID, "run-1");
  EXPECT_EQ(c.APIURL, "https://api.example.com") << "every trailing slash goes";
  EXPECT_EQ(c.Token, "tok");
  EXPECT_EQ(c.CallbackSecret, "sec");
  // WORKFLOW_TIMEOUT_S is unset here, so this is the default of half an hour.
  EXPECT_EQ(c.Timeout, std::chrono::seconds(1800));
  EXPECT_EQ(c.PythonBin, "python3");
  EXPECT_TRUE(c.Args.empty());

  Set("PYTHON_BIN", "/opt/py/bin/python3.11");
  EXPECT_EQ(wr::LoadConfig().PythonBin, "/opt/py/bin/python3.11");
}

TEST_F(RunEnv, RequiredVariablesNamedInTableOrder) {
  struct Case {
    // These variables are set to an empty text rather than removed, which shows that empty counts
    // as missing. The last case lists the secret first, yet the error names VUX_TOKEN, so the
    // order of the checks decides and not the order of the changes.
    std::vector<const char*> empty;
    std::string error;
  } cases[] = {
      {{"WORKFLOW_RUN_ID"}, "WORKFLOW_RUN_ID is required"},
      {{"TOR_VAN_API_URL"}, "TOR_VAN_API_URL is required"},
      {{"VUX_TOKEN"}, "VUX_TOKEN is required"},
      {{"RUN_CALLBACK_SECRET"}, "RUN_CALLBACK_SECRET is required"},
      {{"RUN_CALLBACK_SECRET", "VUX_TOKEN"}, "VUX_TOKEN is required"},
  };
  for (const auto& tc : cases) {
    SetUp();
    for (const char* v : tc.empty) Set(v, "");
    EXPECT_EQ(ErrorOf([] { wr::LoadConfig(); }), tc.error);
  }
  SetUp();
  // Trailing slashes are removed before the check for a missing value, so "///" becomes empty and
  // gets the same error as an unset address.
  Set("TOR_VAN_API_URL", "///");
  EXPECT_EQ(ErrorOf([] { wr::LoadConfig(); }), "TOR_VAN_API_URL is required") << "only slashes leave nothing";
}

TEST_F(RunEnv, TimeoutReadsALeadingIntegerAndIsCapped) {
  struct Case {
    // Leading blanks and a plus sign are accepted and text after the digits is ignored, so "90s"
    // gives 90, while "s90" has no leading number and is refused. Values above 10800 are lowered
    // to it, up to the largest int64_t. One more than that, 9223372036854775808, overflows and is
    // refused instead of capped. A blank value is an error, not a request for the default.
    std::string value;
    int64_t seconds;  // 0: refused
  } cases[] = {
      {"60", 60},
      {"90s", 90},
      {"  +7", 7},
      {"10800", 10800},
      {"20000", 10800},
      {"9223372036854775807", 10800},
      {"0", 0},
      {"-5", 0},
      {"abc", 0},
      {"   ", 0},
      {"s90", 0},
      {"9223372036854775808", 0},
  };
  for (const auto& tc : cases) {
    Set("WORKFLOW_TIMEOUT_S", tc.value);
    // Zero can serve as the mark for a refusal because a timeout of 0 is itself refused.
    if (tc.seconds == 0) {
      EXPECT_EQ(ErrorOf([] { wr::LoadConfig(); }),
                "WORKFLOW_TIMEOUT_S must be a positive integer, got \"" + tc.value + "\"")
          << tc.value;
    } else {
      EXPECT_EQ(wr::LoadConfig().Timeout, std::chrono::seconds(tc.seconds)) << tc.value;
    }
  }
}

TEST_F(RunEnv, ArgumentsAreAJSONArrayOfStrings) {
  Set("WORKFLOW_ARGS", R"(["--album","x y"])");
  // Each array element becomes one argument as it stands: "x y" keeps its space and is not split.
  EXPECT_EQ(wr::LoadConfig().Args, (std::vector<std::string>{"--album", "x y"}));
  Set("WORKFLOW_ARGS", " \t\n");
  EXPECT_TRUE(wr::LoadConfig().Args.empty()) << "an all-blank value is ignored";
  Set("WORKFLOW_ARGS", R"({"album":"x"})");
  EXPECT_EQ(ErrorOf([] { wr::LoadConfig(); }),
            "WORKFLOW_ARGS must be a JSON array of strings: json: cannot unmarshal object into Go value of type "
            "[]string");
  // A single element of another type refuses the whole array. Just the fixed start of the message
  // is compared here, not the JSON detail after it.
  Set("WORKFLOW_ARGS", R"(["a",1])");
  EXPECT_NE(ErrorOf([] { wr::LoadConfig(); }).find("WORKFLOW_ARGS must be a JSON array of strings: "),
            std::string::npos);
  Set("WORKFLOW_ARGS", "[\"a\"");
  EXPECT_EQ(ErrorOf([] { wr::LoadConfig(); }),
            "WORKFLOW_ARGS must be a JSON array of strings: unexpected end of JSON input");
}

TEST_F(RunEnv, TheTokenAndProgramTravelOnlyOverHTTPSOrLoopback) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://api.example.com", true},   {"http://127.0.0.1:8080", true}, {"http://localhost:1/", true},
      {"http://[::1]:9", true},            {"http://api.example.com", false}, {"ftp://127.0.0.1", false},
      {"api.example.com", false},          {"http://127.0.0.1.evil.com", false},
  };
  for (const auto& tc : cases) {
    Set("TOR_VAN_API_URL", tc.url);
    std::string err = ErrorOf([] { wr::LoadConfig(); });
    // ErrorOf gives an empty text when nothing was thrown, so empty means that the address was
    // accepted.
    if (tc.ok) {
      EXPECT_EQ(err, "") << tc.url;
    } else {
      EXPECT_NE(err.find("TOR_VAN_API_URL must be an https address"), std::string::npos) << tc.url << ": " << err;
    }
    // The artifact tool sends the same token to the same address.
    err = ErrorOf([] { wr::LoadArtifactConfig(); });
    EXPECT_EQ(err.empty(), tc.ok) << tc.url << ": " << err;
  }
}

TEST_F(RunEnv, ArtifactSettingsNameTheMissingVariable) {
  Set("TOR_VAN_API_URL", "https://api.example.com/");
  wr::ArtifactConfig c = wr::LoadArtifactConfig();
  EXPECT_EQ(c.APIURL, "https://api.example.com");
  EXPECT_EQ(c.RunID, "run-1");
  EXPECT_EQ(c.Token, "tok");
  Set("VUX_TOKEN", "");
  EXPECT_EQ(ErrorOf([] { wr::LoadArtifactConfig(); }), "VUX_TOKEN is not set");
  // The token is still empty at this point, so the error shows that the run id is checked before
  // the token.
  Set("WORKFLOW_RUN_ID", "");
  EXPECT_EQ(ErrorOf([] { wr::LoadArtifactConfig(); }), "WORKFLOW_RUN_ID is not set");
}

TEST_F(RunEnv, ChildEnvironmentIsBuiltFromNothing) {
  Set("FFMPEG", "/opt/ffmpeg");
  // Set but empty: the variable must be missing from the child's list, not passed on as
  // "CHROME_PATH=".
  Set("CHROME_PATH", "");
  Set("TORVAN_MOTION_FONTS", "/fonts");
  // This stands for any unrelated variable of the parent. The exact comparison below fails if it
  // is passed on.
  Set("AWS_SECRET_ACCESS_KEY", "leak");
  // PATH is not in kVars, so it is saved here and written back at the end of the test. The EXPECT
  // checks in between do not leave the function when they fail, so the restoring lines are still
  // reached.
  std::string path = vux::base::Getenv("PATH");
  Set("PATH", "/a:/b");
  wr::Config c = wr::LoadConfig();
  // The base URL is set while the key is still empty, and the list below must then contain neither
  // of the two.
  c.GeminiBaseURL = "https://proxy.example.com";
  std::vector<std::string> want = {
      "PATH=/a:/b",
      "HOME=/w",
      "TMPDIR=/w",
      "LANG=C.UTF-8",
      "LC_ALL=C.UTF-8",
      "PYTHONUNBUFFERED=1",
      "PYTHONDONTWRITEBYTECODE=1",
      "VUX_TOKEN=tok",
      "VUX_BASE_URL=https://api.example.com",
      "VUX_DISABLE_KEYRING=1",
      "VUX_NO_UPDATE_CHECK=1",
      "WORKFLOW_RUN_ID=run-1",
      "TOR_VAN_API_URL=https://api.example.com",
      "FFMPEG=/opt/ffmpeg",
      "TORVAN_MOTION_FONTS=/fonts",
  };
  EXPECT_EQ(wr::childEnv(c, "/w"), want) << "no secret, no base URL without a key, no empty copies";

  c.GeminiKey = "gk";
  std::vector<std::string> env = wr::childEnv(c, "/w");
  // The thirteen entries from PATH to TOR_VAN_API_URL take indexes 0 to 12. The Gemini pair
  // follows at 13 and 14, ahead of FFMPEG and the other copied variables.
  std::vector<std::string> gemini(env.begin() + 13, env.begin() + 15);
  EXPECT_EQ(gemini, (std::vector<std::string>{"GEMINI_API_KEY=gk", "GOOGLE_GEMINI_BASE_URL=https://proxy.example.com"}));
  c.GeminiBaseURL = "";
  EXPECT_EQ(wr::childEnv(c, "/w")[13], "GEMINI_API_KEY=gk");

  // Without a PATH of its own the parent still gives the child a usable one, from a fixed list of
  // system directories.
  vux::base::Unsetenv("PATH");
  EXPECT_EQ(wr::childEnv(c, "/w")[0], "PATH=/usr/local/bin:/usr/bin:/bin");
  Set("PATH", path);
  vux::base::Unsetenv("AWS_SECRET_ACCESS_KEY");
}

TEST(Describe, ExitTextsFollowTheToolsExitCodes) {
  struct Case {
    // Codes 1 to 6 have texts of their own. Others, such as 7 and the negative -1, fall through to
    // the general text with the number in it.
    int64_t code;
    std::string text;
  } cases[] = {
      {1, "the workflow reported an error"},
      {2, "the program rejected its arguments, or a vux call was not authenticated — see the output above"},
      {3, "a vux call was rejected as invalid, or the program chose this code — see the output above"},
      {4, "a network request failed or timed out, or the program chose this code — see the output above"},
      {5, "a vux server error, or the program chose this code — see the output above"},
      {6, "the bundled vux CLI is older than the server supports, or the program chose this code"},
      {7, "the workflow exited with code 7"},
      {-1, "the workflow exited with code -1"},
  };
  for (const auto& tc : cases) EXPECT_EQ(wr::describeExit(tc.code), tc.text) << tc.code;
}

TEST(PrintResult, OneCompactLineWithHTMLEscaped) {
  std::ostringstream out;
  wr::PrintResult(out, wr::Result{"succeeded", 0, ""});
  // The keys come in alphabetical order, not in the order of the Result fields, and a newline ends
  // the line.
  EXPECT_EQ(out.str(), "{\"error\":\"\",\"exit_code\":0,\"status\":\"succeeded\"}\n");
  out.str("");
  wr::PrintResult(out, wr::Result{"failed", -1, "could not start <py>&co"});
  EXPECT_EQ(out.str(),
            "{\"error\":\"could not start \\u003cpy\\u003e\\u0026co\",\"exit_code\":-1,\"status\":\"failed\"}\n");
}

}  // namespace
}  // namespace workflowrunner_test
