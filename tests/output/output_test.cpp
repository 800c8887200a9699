/*
 * Checks how command results, progress, errors and desktop notifications reach the user. Results
 * go to Stdout as JSON or, when Pretty is set, as a table; progress lines, error envelopes and the
 * notification bell go to Stderr. An exception is first sorted by classifyError into exit code,
 * category, message and hint, and handleError then prints one envelope and exits with that code.
 * The streams, flags and two replaceable functions are process-wide, so tests that change them run
 * in a fixture that swaps in string streams and puts the defaults back.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "base/context.h"
#include "base/files.h"
#include "client/client.h"
#include "output/output.h"

namespace vux::output {
namespace {

// Restores the process-wide output state after each test.
class output_Output : public ::testing::Test {
 protected:
  // The flags are set here as well as in TearDown, so a test doesn't depend on what ran before it.
  void SetUp() override {
    Stdout = &out_;
    Stderr = &err_;
    Pretty = false;
    NotifyEnabled = false;
  }
  // The streams must be pointed back before the fixture is destroyed, since out_ and err_ die with
  // it and the globals would dangle.
  void TearDown() override {
    Stdout = &std::cout;
    Stderr = &std::cerr;
    Pretty = false;
    NotifyEnabled = false;
    // A finder left installed could turn the 402 rows of the classification tests, which run
    // without this fixture, into credit refusals.
    findCreditsRefusal = nullptr;
    runNotifier = runNotifierProcess;
  }
  std::ostringstream out_, err_;
};

// A column is as wide as its widest cell plus two spaces: "ccc" makes the first column 5 wide, so
// "a" gets four spaces. Text after the last tab never widens anything.
TEST(output_Tab, AlignsColumnsWithAGapOfTwo) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"User\tann@example.com\nPlan\tpro\n", "User  ann@example.com\nPlan  pro\n"},
      {"a\tbb\tc\nccc\td\te\n", "a    bb  c\nccc  d   e\n"},
      // A line without tabs ends the column block.
      {"a\tb\nno tabs here\nlonger\tc\n", "a  b\nno tabs here\nlonger  c\n"},
      // The last cell of a line is not aligned; empty cells still pad.
      {"k\t\tv\nkey\tx\ty\n", "k       v\nkey  x  y\n"},
      // Widths count code points, not bytes.
      {"é\tx\nab\ty\n", "é   x\nab  y\n"},
      {"", ""},
      {"no newline\tat end", "no newline  at end"},
  };
  for (const auto& c : cases) EXPECT_EQ(TabWriter::AlignTabs(c.in), c.want) << c.in;
}

TEST(output_Tab, RowsKeepOutsideTextInsideItsCell) {
  std::ostringstream w;
  TabWriter t = NewTab(w);
  t.Row("ID", "NAME", "SIZE");
  t.Row("m1", "a\tforged\ncell\x1b]0;title\x07", int64_t{12});
  // The literal is split before the 2 because a hex escape takes in each hex digit that follows
  // it, and \x9B2 would be another value.
  t.Row("m\xC2\x9B" "2", "line\xE2\x80\xA8sep\rx", 3.5);
  t.Row("m3", "", 0);
  // Widths depend on all the rows, so output has to wait for Flush.
  EXPECT_EQ(w.str(), "") << "nothing before the flush";
  t.Flush();
  EXPECT_EQ(w.str(),
            "ID        NAME                             SIZE\n"
            "m1        a\\tforged\\ncell\\x1b]0;title\\x07  12\n"
            "m\\u009b2  line\\u2028sep\\rx                 3.5\n"
            "m3                                         0\n");
}

struct Item {
  std::string name;
  std::map<std::string, int> counts;
};
// Fields print in the order listed here, name before counts, while the map's own keys come out
// sorted.
VUX_JSON_RECORD(Item, json::Field("name", &Item::name), json::Field("counts", &Item::counts));

// Has both a JSON record and a PrettyTable, so the same value can be printed in either mode.
struct Table : Renderer {
  explicit Table(std::string n) : name(std::move(n)) {}
  std::string name;
  void PrettyTable(std::ostream& w) const override {
    TabWriter t = NewTab(w);
    t.Row("NAME", name);
    t.Flush();
  }
};
VUX_JSON_RECORD(Table, json::Field("name", &Table::name));

TEST_F(output_Output, PrintWritesIndentedUnescapedJSONOrATable) {
  Print(Item{"<a & b>", {{"z", 1}, {"a", 2}}});
  EXPECT_EQ(out_.str(), "{\n  \"name\": \"<a & b>\",\n  \"counts\": {\n    \"a\": 2,\n    \"z\": 1\n  }\n}\n");

  // Empties the buffer so that the next comparison sees one Print alone.
  out_.str("");
  Print(Table("x"));
  EXPECT_EQ(out_.str(), "{\n  \"name\": \"x\"\n}\n") << "tables only in table mode";

  out_.str("");
  Pretty = true;
  Print(Table("x"));
  EXPECT_EQ(out_.str(), "NAME  x\n");

  out_.str("");
  Print(Item{"plain", {}});
  EXPECT_EQ(out_.str(), "{\n  \"name\": \"plain\",\n  \"counts\": {}\n}\n") << "no table: JSON even in table mode";
}

TEST_F(output_Output, ProgressLinesStayOneVisibleLine) {
  // Control characters inside the arguments are escaped, so a server message can neither clear the
  // screen nor start a forged line. The only real newline is the one added at the end.
  Progressf("[{}/{}] {} ERROR: {}", 1, 2, "id\x1b[2J", "HTTP 500 boom\r\nforged line\a");
  // Printable text outside ASCII passes through unescaped.
  WriteProgressLine("caf\xC3\xA9 \xE6\x97\xA5 ok");
  WriteProgressLine("");
  EXPECT_EQ(err_.str(),
            "[1/2] id\\x1b[2J ERROR: HTTP 500 boom\\r\\nforged line\\x07\n"
            "caf\xC3\xA9 \xE6\x97\xA5 ok\n"
            "\n");
  EXPECT_EQ(out_.str(), "");
}

// Code 0 makes Fail and Errorf return instead of ending the process, which lets the test read the
// envelope. An empty hint is left out of it.
TEST_F(output_Output, EnvelopeShapeAndFailWithCodeZeroReturns) {
  Fail(0, "bad <thing>", "validation", "");
  EXPECT_EQ(err_.str(), "{\n  \"error\": \"bad <thing>\",\n  \"category\": \"validation\"\n}\n");
  err_.str("");
  Errorf(0, "credits", "buy more", "need {} credits", 3);
  EXPECT_EQ(err_.str(), "{\n  \"error\": \"need 3 credits\",\n  \"category\": \"credits\",\n  \"hint\": \"buy more\"\n}\n");
  err_.str("");
  // A needed count of 0 is still written, because it is set; only absent counts are left out, as
  // the finder test below shows.
  Fail(0, "m", "credits", "h", CreditsStopDetail{"exhausted", 0, 12});
  EXPECT_EQ(err_.str(),
            "{\n  \"error\": \"m\",\n  \"category\": \"credits\",\n  \"hint\": \"h\",\n  \"credits\": {\n"
            "    \"reason\": \"exhausted\",\n    \"needed\": 0,\n    \"available\": 12\n  }\n}\n");
  EXPECT_EQ(out_.str(), "");
}

// Wraps the way callers do, putting ctx and a colon before the message while the original error
// stays findable underneath.
std::exception_ptr wrapped(std::exception_ptr e, const char* ctx) {
  return std::make_exception_ptr(Wrap(e, ctx));
}

std::exception_ptr api(int status, std::string message, std::string code = "", std::string required = "") {
  return std::make_exception_ptr(client::APIError(status, message, code, required, ""));
}

// Server errors give exit code 5, auth refusals 2, other 4xx answers 3, and a status outside these
// 1. The message is rebuilt from the platform error itself, so the "list albums" context of the
// first row doesn't appear in it.
TEST(output_Classify, PlatformRefusalsByStatus) {
  struct Case {
    std::exception_ptr err;
    int code;
    std::string category, message, hint;
  };
  // Two hints depend on exactly where the marker stands. The storage hint comes from the code or
  // from the message wording, while gemini_api_key_required counts only as the message and is
  // ignored as the code.
  const Case cases[] = {
      {wrapped(api(500, "boom"), "list albums"), 5, "server", "HTTP 500 boom", ""},
      {api(401, "bad token"), 2, "auth", "HTTP 401 bad token", "token may be invalid or expired — run 'vux login'"},
      {api(403, "forbidden", "", "media:write"), 2, "auth", "HTTP 403 forbidden (required scope: media:write)",
       "this operation requires the 'media:write' scope"},
      {api(403, "forbidden"), 2, "auth", "HTTP 403 forbidden", "token lacks permission for this operation"},
      {api(402, "whatever", "storage_quota_exceeded"), 3, "validation", "HTTP 402 whatever",
       "upgrade at " + WebSubscriptionURL},
      {api(402, "Storage limit exceeded for plan"), 3, "validation", "HTTP 402 Storage limit exceeded for plan",
       "upgrade at " + WebSubscriptionURL},
      {api(402, "storage limit exceeded"), 3, "validation", "HTTP 402 storage limit exceeded", ""},
      {api(400, "gemini_api_key_required"), 3, "validation", "this operation requires a Gemini API key",
       "get a key at " + GeminiKeyPageURL + ", then run 'vux keys set gemini <key>' (or save it in the web UI at " +
           WebSettingsURL + ")"},
      {api(400, "bad", "gemini_api_key_required"), 3, "validation", "HTTP 400 bad", ""},
      {api(404, "not found"), 3, "validation", "HTTP 404 not found", ""},
      {api(302, "odd"), 1, "error", "HTTP 302 odd", ""},
  };
  for (const auto& c : cases) {
    EnvelopeParts p = classifyError(c.err);
    EXPECT_EQ(p.code, c.code) << c.message;
    EXPECT_EQ(p.category, c.category) << c.message;
    EXPECT_EQ(p.message, c.message);
    EXPECT_EQ(p.hint, c.hint) << c.message;
    EXPECT_FALSE(p.credits);
  }
}

// A deadline is recognised through two layers of wrapping and keeps both contexts, outermost
// first. A cancellation isn't a network failure: it stays a general error with code 1.
TEST(output_Classify, DeadlinesCancellationsAndOtherErrors) {
  auto deadline = wrapped(wrapped(std::make_exception_ptr(DeadlineExceededError()), "Get"), "transcribe chunk 2");
  EnvelopeParts p = classifyError(deadline);
  EXPECT_EQ(p.code, 4);
  EXPECT_EQ(p.category, "network");
  EXPECT_EQ(p.message, "request timed out: transcribe chunk 2: Get: context deadline exceeded");

  p = classifyError(wrapped(std::make_exception_ptr(CanceledError()), "upload"));
  EXPECT_EQ(p.code, 1);
  EXPECT_EQ(p.category, "error");
  EXPECT_EQ(p.message, "upload: context canceled");

  p = classifyError(std::make_exception_ptr(std::runtime_error("plain")));
  EXPECT_EQ(p.code, 1);
  EXPECT_EQ(p.message, "plain");
}

TEST_F(output_Output, CreditRefusalsThroughTheFinder) {
  // Stands in for the real finder and decides by the full error text. The paused refusal carries
  // false and zeros, and its counts come out absent rather than as 0.
  findCreditsRefusal = [](const std::exception_ptr& e) -> std::optional<CreditsRefusal> {
    std::string text = ErrorText(e);
    if (text.find("paused") != std::string::npos) {
      return CreditsRefusal{"paused", "AI credits are paused", "keys hint", false, 0, 0};
    }
    if (text.find("HTTP 402") != std::string::npos) {
      return CreditsRefusal{"exhausted", "You are out of AI credits", "buy hint", true, 5, 1};
    }
    return std::nullopt;
  };
  // The refusal's message replaces "HTTP 402 insufficient" but keeps the caller's context in
  // front.
  EnvelopeParts p = classifyError(wrapped(api(402, "insufficient"), "generate image"));
  EXPECT_EQ(p.code, 3);
  EXPECT_EQ(p.category, "credits");
  EXPECT_EQ(p.message, "generate image: You are out of AI credits");
  EXPECT_EQ(p.hint, "buy hint");
  ASSERT_TRUE(p.credits);
  EXPECT_EQ(p.credits->needed, 5);
  EXPECT_EQ(p.credits->available, 1);

  p = classifyError(std::make_exception_ptr(Error("credits paused by admin")));
  EXPECT_EQ(p.code, 5);
  EXPECT_EQ(p.message, "credits paused by admin");
  ASSERT_TRUE(p.credits);
  EXPECT_FALSE(p.credits->needed);
  EXPECT_FALSE(p.credits->available);
  // Absent counts must not show up in the envelope as zeros, which would read as a real balance.
  Fail(0, p.message, p.category, p.hint, p.credits);
  EXPECT_EQ(err_.str().find("needed"), std::string::npos);
}

// Each EXPECT_EXIT runs its statement in a child process and matches the child's stderr. The first
// pattern is anchored at both ends, so anything printed besides the one envelope fails it.
TEST(output_HandleError, ExitsWithTheCodeAndOneEnvelope) {
  EXPECT_EXIT(handleError(wrapped(api(500, "boom"), "ctx")), ::testing::ExitedWithCode(5),
              "^\\{\n  \"error\": \"HTTP 500 boom\",\n  \"category\": \"server\"\n\\}\n$");
  EXPECT_EXIT(handleError(std::make_exception_ptr(Error("x"))), ::testing::ExitedWithCode(1), "\"category\": \"error\"");
  // This runs in the test process itself, so a null error that led to an exit would end the whole
  // run.
  handleError(nullptr);  // nothing to do
}

TEST(output_Notifier, CommandsPerSystem) {
  // Title and body end up inside script source, so quotes must be escaped in the script's own way:
  // a backslash for AppleScript, a doubled single quote for PowerShell. An unknown system yields
  // no command.
  EXPECT_EQ(*notifyCommand("darwin", "T \"1\"", "B"),
            (std::vector<std::string>{"osascript", "-e", "display notification \"B\" with title \"T \\\"1\\\"\""}));
  auto win = notifyCommand("windows", "it's", "b");
  ASSERT_TRUE(win);
  EXPECT_EQ((*win)[0], "powershell");
  EXPECT_NE(win->back().find("'it''s'"), std::string::npos);
  EXPECT_FALSE(notifyCommand("plan9", "t", "b"));
}

// Points PATH at a temporary directory, so a notify-send installed on the machine can't be picked
// up and only a stub written by the test is found.
class output_NotifySend : public output_Output {
 protected:
  void SetUp() override {
    output_Output::SetUp();
    // Copied into a string because setenv may invalidate the pointer that getenv returned; getenv
    // gives null when PATH is unset.
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", bin_.path().c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    output_Output::TearDown();
  }
  // Mode 0755 matters: without the execute bit the script couldn't be started.
  void Stub(const std::string& body) {
    base::WriteFile(bin_.Join("notify-send"), "#!/bin/sh\n" + body, 0755);
  }
  base::TempDir bin_{"", "vux-notify-*"};
  std::string oldPath_;
};

TEST_F(output_NotifySend, RunsWithTitleAndBodyOnlyWhenEnabled) {
  std::string log = bin_.Join("args");
  Stub("for a in \"$@\"; do printf '%s\\n' \"$a\" >> " + log + "; done\n");
  // While notifications are off there is neither a bell nor a process, hence no log file.
  Notify("vux — video ready", "out.mp4");
  EXPECT_EQ(err_.str(), "");
  EXPECT_FALSE(base::Exists(log));

  NotifyEnabled = true;
  Notify("vux — video ready", "out.mp4");
  EXPECT_EQ(err_.str(), "\a");
  // Title and body arrive as two separate arguments, one per line. Reading the log at once works
  // only because Notify waits for the notifier to finish.
  EXPECT_EQ(base::ReadFile(log), "vux — video ready\nout.mp4\n");
}

TEST_F(output_NotifySend, MissingNotifierLeavesOnlyTheBell) {
  NotifyEnabled = true;
  bool ran = false;
  // The lambda holds a reference to a local, so TearDown has to put the default back. It must not
  // be called at all here, as no program of that name is in PATH.
  runNotifier = [&](const std::vector<std::string>&) { ran = true; };
  Notify("t", "b");
  EXPECT_EQ(err_.str(), "\a");
  EXPECT_FALSE(ran);
}

TEST_F(output_NotifySend, HangingNotifierIsKilled) {
  std::string pidFile = bin_.Join("pid");
  Stub("echo $$ > " + pidFile + "\nexec sleep 60\n");
  NotifyEnabled = true;
  Notify("t", "b");  // returns once the notifier is killed (about 5 s)
  pid_t pid = std::stoi(base::ReadFile(pidFile));
  // Signal 0 delivers nothing and only asks whether the process exists. A killed but unreaped
  // child would still answer, so failure here shows it was reaped too.
  EXPECT_NE(kill(pid, 0), 0) << "the notifier was killed and reaped";
}

}  // namespace
}  // namespace vux::output
