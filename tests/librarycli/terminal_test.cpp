// The library commands with their output on a real pseudo-terminal: the
// JSON results and the error envelope keep the platform's values but reach
// the terminal in inert bytes (DEL, C1 controls and bidirectional controls
// JSON-escaped), while pipes get the encoder's bytes as they always did; a
// media download is not poured onto a terminal unless asked; file names
// from the platform lose on disk what would disguise them; platform error
// texts keep every byte of their message.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "librarycli/helpers.h"
#include "support/pty.h"
#include "support/terminal_text.h"

namespace librarycli {
namespace {

using vux::testsupport::ExpectNoRawControls;
using vux::testsupport::PtyResult;
using vux::testsupport::RunWithTerminalOutput;
using namespace vux::testsupport::hostile;

// Runs vux with its standard output (and, asked, its standard error) on a
// terminal.
PtyResult AtTerminal(Env& e, const std::vector<std::string>& args, bool stderrToo = false) {
  vux::base::RunOptions o = e.box.Options(args);
  std::vector<std::string> env = o.env;
  for (const auto& kv : o.env_set) env.push_back(kv);
  PtyResult r = RunWithTerminalOutput(o.argv, env, e.box.Home(), {.stderrOnTerminal = stderrToo});
  EXPECT_FALSE(r.timed_out) << r.err;
  return r;
}

// A name that reads "invexe.jpg" on a terminal that obeys its override,
// with DEL and the C1 CSI in it.
const std::string kDisguised = "inv" + kRLO + "gpj.exe" + kDEL + kCSI + "2J" + kRLI + "x";

TEST(terminal_JSON, ResultsAndEnvelopesAreInertOnATerminalAndUnchangedInPipes) {
  Env e;
  e.p.AddAlbum(Value{{"id", "a1"}, {"name", kDisguised}, {"mediaCount", 1}});

  PtyResult t = AtTerminal(e, {"albums", "list"});
  ASSERT_EQ(t.exit_code, 0) << t.err;
  ExpectNoRawControls(t.out, "albums list on a terminal");
  EXPECT_NE(t.out.find(R"("name": "inv\u202egpj.exe\u007f\u009b2J\u2067x")"), std::string::npos) << t.out;
  // The same value, in other bytes.
  EXPECT_EQ(Parse(t.out)[0]["name"], kDisguised);

  BlackBoxResult piped = e.Run({"albums", "list"});
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_NE(piped.out.find("\"name\": \"" + kDisguised + "\""), std::string::npos) << piped.out;

  // The envelope of a refusal whose message carries the same text.
  const std::string refusal = R"({"error":"gone )" + kRLO + kCSI + kDEL + R"("})";
  e.p.FailNext("GET", "/api/albums/", Reply::JSON(404, refusal));
  t = AtTerminal(e, {"albums", "list"}, true);
  EXPECT_EQ(t.exit_code, 3) << t.err;
  ExpectNoRawControls(t.err, "envelope on a terminal");
  EXPECT_NE(t.err.find(R"("error": "HTTP 404 gone \u202e\u009b\u007f")"), std::string::npos) << t.err;
  EXPECT_EQ(Envelope(BlackBoxResult{.err = t.err})["error"], "HTTP 404 gone " + kRLO + kCSI + kDEL);

  e.p.FailNext("GET", "/api/albums/", Reply::JSON(404, refusal));
  piped = e.Run({"albums", "list"});
  EXPECT_EQ(piped.exit_code, 3);
  EXPECT_NE(piped.err.find("\"error\": \"HTTP 404 gone " + kRLO + kCSI + kDEL + "\""), std::string::npos)
      << piped.err;
}

// Tables and progress lines show the bidirectional controls escaped like
// every other control.
TEST(terminal_Tables, BidiControlsAreShownEscaped) {
  Env e;
  e.p.AddAlbum(Value{{"id", "a1"}, {"name", "inv" + kRLO + "gpj.exe"}, {"mediaCount", 1}});
  PtyResult t = AtTerminal(e, {"albums", "list", "--pretty"});
  ASSERT_EQ(t.exit_code, 0) << t.err;
  ExpectNoRawControls(t.out, "albums list --pretty");
  EXPECT_NE(t.out.find("inv\\u202egpj.exe"), std::string::npos) << t.out;

  BlackBoxResult r = e.Run({"albums", "download", "a1" + kRLO, "--output", "dl"});
  ExpectNoRawControls(r.err, "progress lines");
  EXPECT_NE(r.err.find("album a1\\u202e has no media"), std::string::npos) << r.err;
}

// The platform's bytes are not written to a terminal unless the user says
// so with --output -; into a pipe they stream as before.
TEST(terminal_Download, MediaBytesAreNotPouredOntoATerminal) {
  Env e;
  const std::string bytes = "\x1b]52;c;ZXZpbA==\x07" "image bytes";
  e.p.AddMedia(FakeMedia{.id = "m1", .albumId = "a1", .fileName = "x.jpg", .bytes = bytes});

  PtyResult t = AtTerminal(e, {"media", "download", "m1"});
  EXPECT_EQ(t.exit_code, 1) << t.err;
  EXPECT_EQ(t.out, "");
  Value env = Envelope(BlackBoxResult{.err = t.err});
  EXPECT_EQ(env["error"], "refusing to write media \"m1\" to a terminal");
  EXPECT_EQ(env["hint"], "pass --output FILE to save it, or --output - to write it to the terminal anyway");
  EXPECT_TRUE(e.p.RequestsTo("GET", "/api/images/download/").empty()) << "nothing was fetched";

  t = AtTerminal(e, {"media", "download", "m1", "--output", "-"});
  EXPECT_EQ(t.exit_code, 0) << t.err;
  EXPECT_EQ(t.out, bytes);

  BlackBoxResult piped = e.Run({"media", "download", "m1"});
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.out, bytes);
}

// Names that would disguise a file in a listing are written with "_" in
// place of their control, separator and bidirectional characters.
TEST(terminal_Download, AlbumFileNamesLoseWhatWouldDisguiseThem) {
  Env e;
  e.p.AddAlbum(Value{{"id", "a1"}, {"name", "Trip"}});
  struct Case {
    std::string name, onDisk;
  } cases[] = {
      {"inv" + kRLO + "gpj.exe", "inv_gpj.exe"},
      {"a" + kCSI + "b" + kDEL + ".jpg", "a_b_.jpg"},
      {"line" + kLS + "sep" + kPS + ".png", "line_sep_.png"},
      {"iso" + kRLI + "late\xE2\x81\xA9.gif", "iso_late_.gif"},
      {"caf\xC3\xA9 \xE6\x97\xA5.jpg", "caf\xC3\xA9 \xE6\x97\xA5.jpg"},
  };
  int n = 0;
  for (const auto& c : cases) {
    e.p.AddMedia(FakeMedia{.id = "m" + std::to_string(++n), .albumId = "a1", .fileName = c.name, .bytes = "B"});
  }
  BlackBoxResult r = e.Run({"albums", "download", "a1", "--output", "dl"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const auto& c : cases) {
    EXPECT_EQ(vux::base::ReadFile(e.box.Home() + "/dl/" + c.onDisk), "B") << c.onDisk;
  }
}

// A platform refusal keeps its whole message: a NUL does not cut it (and
// the required scope stays), invalid UTF-8 becomes U+FFFD.
TEST(terminal_Errors, RefusalTextsKeepTheirWholeMessage) {
  Env e;
  e.p.FailNext("GET", "/api/albums/", Reply::JSON(403, R"({"error":"no\u0000pe","required":"admin"})"));
  BlackBoxResult r = e.Run({"albums", "list"});
  EXPECT_EQ(r.exit_code, 2);
  Value env = Envelope(r);
  EXPECT_EQ(env["error"], std::string("HTTP 403 no\0pe (required scope: admin)", 38));
  EXPECT_EQ(env["hint"], "this operation requires the 'admin' scope");

  e.p.FailNext("GET", "/api/albums/", Reply::JSON(404, "{\"error\":\"bad \xFF\xFE byte\",\"code\":\"x\"}"));
  r = e.Run({"albums", "list"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(Envelope(r)["error"], "HTTP 404 bad \xEF\xBF\xBD\xEF\xBF\xBD byte");
}

}  // namespace
}  // namespace librarycli
