// The instagram group: listings with checked limits, guarded replies and
// receipts, drafts from a file or standard input, and the verified
// attachment download that never leaves an unchecked file behind.
#include <sys/stat.h>

#include "base/filepath.h"
#include "base/files.h"
#include "librarycli/helpers.h"
#include "support/blackbox.h"
#include "support/memory_ceiling.h"

namespace librarycli {
namespace {

namespace fp = vux::base::filepath;
using vux::testsupport::FakeAttachment;

// Three conversations, so that a page of two leaves one behind, and 25 messages in t0 alone, so
// that a page of 20 is visibly cut short.
void SeedConversations(FakePlatform& p) {
  for (int i = 0; i < 3; i++) {
    p.AddConversation(vux::json::Parse(R"({"id":"t)" + std::to_string(i) + R"(","updated_time":"2025-06-01T10:00:00Z"})"));
  }
  for (int i = 0; i < 25; i++) {
    p.AddMessage("t0", vux::json::Parse(R"({"id":"mid-)" + std::to_string(i) + R"(","message":"hello"})"));
  }
}

TEST(instagram_Read, StatusListingsAndLimits) {
  Env e;
  SeedConversations(e.p);
  BlackBoxResult r = e.Run({"instagram", "status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Parse(r.out)["account"]["username"], "shop");

  r = e.Run({"instagram", "conversations", "--limit", "2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value page = Parse(r.out);
  EXPECT_EQ(page["data"].size(), 2u);
  // The cursor comes back with the first page and is handed to the next call unchanged. Two of
  // three conversations have been read, so the second page holds the last one and its cursor is
  // null, which marks the end.
  EXPECT_EQ(page["paging"]["after"], "cur-2");
  r = e.Run({"instagram", "conversations", "--limit", "50", "--after", page["paging"]["after"].get<std::string>()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The query has its parameters in alphabetical order, not in the order of the flags: --limit was
  // given first here, but after= leads.
  EXPECT_EQ(e.p.RequestsTo("GET", "/api/instagram/messaging/conversations").back().raw_query, "after=cur-2&limit=50");
  EXPECT_TRUE(Parse(r.out)["paging"]["after"].is_null());

  r = e.Run({"instagram", "messages", "t0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Without --limit the command sends 20 itself rather than leaving the choice to the platform.
  EXPECT_EQ(e.p.RequestsTo("GET", "/api/instagram/messaging/conversations/t0/messages").back().raw_query, "limit=20");
  EXPECT_EQ(Parse(r.out)["data"].size(), 20u);

  r = e.Run({"instagram", "attachments", "t0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Parse(r.out)["conversation_id"], "t0");
  // A refusal that comes from the platform exits 3 with category "validation". The command's own
  // checks below exit 1 with category "error".
  ExpectRefused(e.Run({"instagram", "attachments", "nope"}), 3, "validation", "HTTP 404 conversation not found");

  // Limits are checked before the client: no token needed to be refused.
  std::map<std::string, std::string> noToken{{"VUX_TOKEN", ""}};
  // Each value lies just outside its range, 0 and 51 for conversations, 0 and 21 for messages, so
  // a bound that is off by one fails.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"conversations", "--limit", "51"}, "--limit must be between 1 and 50"},
      {{"conversations", "--limit", "0"}, "--limit must be between 1 and 50"},
      {{"messages", "t0", "--limit", "21"}, "--limit must be between 1 and 20"},
      {{"messages", "t0", "--limit", "0"}, "--limit must be between 1 and 20"},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> args{"instagram"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    // If the token were looked up first, these runs would end with exit code 2 and category "auth"
    // instead.
    ExpectRefused(e.Run(args, {.env = noToken}), 1, "error", tc.error);
  }
  r = e.Run({"instagram", "status", "extra"});
  EXPECT_EQ(r.exit_code, 1) << "status takes no argument";
}

// The steps build on each other: a preview, a send under a request id, the same send again, then
// the receipt for that id. The refusals come last and must add no request to the log.
TEST(instagram_Reply, PreviewSendReplayAndReceipt) {
  Env e;
  // Without --send the command only asks for a preview. The id "bad.id" is six characters long and
  // has a dot, so --send would refuse it; a preview passes it on.
  BlackBoxResult r = e.Run({"instagram", "reply", "mid-1", "--text", "  Thanks!  ", "--request-id", "bad.id"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(e.p.RequestsTo("POST", "/api/instagram/messaging/replies/preview").back().body,
            R"({"reply_to_message_id":"mid-1","text":"  Thanks!  ","request_id":"bad.id"})")
      << "a preview sends the id unchecked and the text untrimmed";
  EXPECT_EQ(Parse(r.out)["status"], "preview");

  // The file is written to the box's home and named without a directory in the command, so
  // relative paths are taken from there. Its final line break is part of the reply and is sent
  // too.
  vux::base::WriteFile(e.box.Home() + "/reply.txt", "Line one\nLine two\n", 0644);
  r = e.Run({"instagram", "reply", "mid-1", "--text-file", "reply.txt", "--send", "--request-id", "order-0042"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(e.p.RequestsTo("POST", "/api/instagram/messaging/replies").back().body,
            R"({"reply_to_message_id":"mid-1","text":"Line one\nLine two\n","request_id":"order-0042"})");
  Value sent = Parse(r.out);
  EXPECT_EQ(sent["replayed"], false);
  // The same request id again, as after a lost answer. The platform marks the reply as replayed
  // and returns the first message id, so a retry does not create a second message.
  r = e.Run({"instagram", "reply", "mid-1", "--text-file", "reply.txt", "--send", "--request-id", "order-0042"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Parse(r.out)["replayed"], true);
  EXPECT_EQ(Parse(r.out)["message_id"], sent["message_id"]);

  r = e.Run({"instagram", "receipt", "order-0042"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The receipt is looked up by request id alone and leads back to the message that was sent.
  EXPECT_EQ(Parse(r.out)["result"]["message_id"], sent["message_id"]);
  ExpectRefused(e.Run({"instagram", "receipt", "unknown-1"}), 3, "validation",
                "HTTP 404 no receipt for this request id");

  std::string thousand, tooLong;
  // Each of these characters takes three bytes in UTF-8, so the text is 3000 bytes long and still
  // allowed. The limit counts characters; one more makes 1001 and is refused below.
  for (int i = 0; i < 1000; i++) thousand += "好";
  tooLong = thousand + "好";
  r = e.Run({"instagram", "reply", "mid-1", "--text", thousand});
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // The lone byte E9 is "é" in Latin-1 but an incomplete sequence in UTF-8. The command must
  // refuse such a file rather than send or convert it.
  vux::base::WriteFile(e.box.Home() + "/latin1.txt", "caf\xe9", 0644);
  std::map<std::string, std::string> noToken{{"VUX_TOKEN", ""}};
  // Covers the text (too long, only white space, not UTF-8), its source (both flags, neither, a
  // missing file) and the request id that --send needs. "seven77" is seven characters, one below
  // the minimum, and "has.dot.in.it" is long enough but has dots. Text made only of white space
  // counts as empty, although a text with other characters is sent untrimmed.
  struct Case {
    std::vector<std::string> flags;
    std::string error;
  } cases[] = {
      {{"--text", tooLong}, "reply must contain 1–1000 UTF-8 characters"},
      {{"--text", " \n \t"}, "reply must contain 1–1000 UTF-8 characters"},
      {{"--text-file", "latin1.txt"}, "reply must contain 1–1000 UTF-8 characters"},
      {{"--text", "a", "--text-file", "reply.txt"}, "provide exactly one of --text or --text-file"},
      {{}, "provide exactly one of --text or --text-file"},
      {{"--text-file", "missing.txt"}, "open missing.txt: no such file or directory"},
      {{"--text", "hi", "--send", "--request-id", "seven77"},
       "--send requires --request-id (8–100 letters, digits, underscores or hyphens)"},
      {{"--text", "hi", "--send", "--request-id", "has.dot.in.it"},
       "--send requires --request-id (8–100 letters, digits, underscores or hyphens)"},
      {{"--text", "hi", "--send"}, "--send requires --request-id (8–100 letters, digits, underscores or hyphens)"},
  };
  // Counted before the loop because the preview and send steps above have already made requests.
  // The same count afterwards shows that each refusal happened locally.
  size_t before = e.p.RequestsTo("POST", "/api/instagram/").size();
  for (const auto& tc : cases) {
    std::vector<std::string> args{"instagram", "reply", "mid-1"};
    args.insert(args.end(), tc.flags.begin(), tc.flags.end());
    ExpectRefused(e.Run(args, {.env = noToken}), 1, "error", tc.error);
  }
  EXPECT_EQ(e.p.RequestsTo("POST", "/api/instagram/").size(), before);
}

TEST(instagram_Draft, FileSizeAndShape) {
  Env e;
  // Builds a draft with the given number of context messages. The instructions are pasted into the
  // JSON as they are, so a caller must pass text that needs no escaping.
  auto draft = [](size_t contexts, const std::string& instructions = "Be brief") {
    std::string ctx;
    for (size_t i = 0; i < contexts; i++) ctx += std::string(i ? "," : "") + R"({"from":"customer","text":"hi"})";
    return R"({"character_id":"ch-1","instructions":")" + instructions + R"(","context":[)" + ctx + "]}";
  };
  BlackBoxResult r = e.RunIn({"instagram", "draft", "--input-file", "-"}, draft(1));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The body is compact JSON with the fields in the order character_id, instructions, context.
  EXPECT_EQ(e.p.RequestsTo("POST", "/api/instagram/messaging/drafts").back().body,
            R"({"character_id":"ch-1","instructions":"Be brief","context":[{"from":"customer","text":"hi"}]})");
  EXPECT_EQ(Parse(r.out)["status"], "draft");

  // Exactly 120000 bytes is read; one more is refused.
  std::string body = draft(20);
  // Trailing spaces are allowed after a JSON value, so the padding changes the size and nothing
  // else. The draft also has 20 context messages, the most allowed, so both upper limits are met
  // at once.
  std::string padded = body + std::string(120000 - body.size(), ' ');
  vux::base::WriteFile(e.box.Home() + "/big.json", padded, 0644);
  r = e.Run({"instagram", "draft", "--input-file", "big.json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // One more space makes 120001 bytes. The JSON is still valid, so only the size can be the reason
  // for the refusal.
  vux::base::WriteFile(e.box.Home() + "/big.json", padded + " ", 0644);

  std::map<std::string, std::string> noToken{{"VUX_TOKEN", ""}};
  ExpectRefused(e.Run({"instagram", "draft", "--input-file", "big.json"}, {.env = noToken}), 1, "error",
                "draft input exceeds 120000 bytes");
  // The context must hold 1 to 20 messages, so 21 and 0 are tried. Instructions of only spaces
  // count as missing, just like an absent character_id. The last two inputs fail earlier, while
  // the JSON is decoded: one has a number where a string is expected, the other ends too soon.
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {draft(21), "draft requires character_id, instructions, and 1–20 context messages"},
      {draft(0), "draft requires character_id, instructions, and 1–20 context messages"},
      {draft(1, "   "), "draft requires character_id, instructions, and 1–20 context messages"},
      {R"({"instructions":"x","context":[{"a":"b"}]})", "draft requires character_id, instructions, and 1–20 context messages"},
      {R"({"character_id":"c","instructions":"x","context":[{"a":5}]})",
       "invalid draft JSON: json: cannot unmarshal number into Go struct field InstagramDraftInput.context of type string"},
      {"{", "invalid draft JSON: unexpected end of JSON input"},
  };
  for (const auto& tc : cases) {
    // Set up by hand because these runs need both a changed environment and standard input, and
    // RunIn takes no options.
    BlackBoxOptions o;
    o.env = noToken;
    o.stdin_data = tc.input;
    o.feed_stdin = true;
    ExpectRefused(e.Run({"instagram", "draft", "--input-file", "-"}, o), 1, "error", tc.error);
  }
  ExpectRefused(e.Run({"instagram", "draft"}, {.env = noToken}), 1, "error",
                "provide --input-file with character_id, instructions, and context; use - for stdin");
}

// Each test gets a new Env with an empty dl directory in the box's home. Add puts an attachment on
// the platform, Download fetches it into that directory, and ExpectEmptyDir checks what is left
// there.
struct Attachments : ::testing::Test {
  Env e;
  std::string dir;
  void SetUp() override {
    dir = e.box.Home() + "/dl";
    vux::base::MkdirAll(dir, 0755);
  }
  // Overwrites the ids so that whatever a test adds is what Download asks for. A test that adds
  // several in turn relies on the latest one being served.
  void Add(FakeAttachment a) {
    a.messageId = "mid-1";
    a.attachmentId = "att-1";
    e.p.AddAttachment(std::move(a));
  }
  // The path is relative to the box's home, so the default ends up as photo.png inside dir.
  BlackBoxResult Download(const std::string& out = "dl/photo.png") {
    return e.Run({"instagram", "download-attachment", "mid-1", "--attachment-id", "att-1", "--output", out});
  }
  // Nothing at all in the download directory: no final file, no temporary one.
  void ExpectEmptyDir() { EXPECT_TRUE(fp::Glob(dir + "/*").empty()) << ::testing::PrintToString(fp::Glob(dir + "/*")); }
};

TEST_F(Attachments, VerifiedFileIsPrivateAndNew) {
  FakeAttachment a;
  a.bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "image data";
  // Capitals and a parameter are there on purpose: the result must report plain "image/png".
  a.contentType = "image/PNG; q=1";
  Add(a);
  BlackBoxResult r = Download();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string file = dir + "/photo.png";
  // The size is the 8-byte PNG signature plus the 10 bytes of "image data". The file is reported
  // by its full path although a relative one was given, and the keys are in alphabetical order.
  EXPECT_EQ(r.out, "{\n  \"bytes\": 18,\n  \"content_type\": \"image/png\",\n  \"file\": \"" + file +
                       "\",\n  \"sha256\": \"" + vux::testsupport::SHA256Hex(a.bytes) + "\",\n  \"success\": true\n}\n");
  EXPECT_EQ(vux::base::ReadFile(file), a.bytes);
  // Readable and writable by the owner only, since these are files from private conversations.
  EXPECT_EQ(vux::base::Stat(file).perm(), 0600u);
  EXPECT_EQ(fp::Glob(dir + "/*").size(), 1u) << "no temporary file stays";

  // An existing file is never touched, and nothing is fetched.
  size_t fetched = e.p.RequestsTo("GET", "/api/instagram/messaging/messages/").size();
  vux::base::WriteFile(file, "keep me", 0644);
  ExpectRefused(Download(), 1, "error", "open " + file + ": file exists");
  EXPECT_EQ(vux::base::ReadFile(file), "keep me");
  EXPECT_EQ(e.p.RequestsTo("GET", "/api/instagram/messaging/messages/").size(), fetched);
  // The target does not exist, so a check that follows links would find the name free. The link
  // itself must count as an existing file; otherwise the download could be written to wherever it
  // points.
  ASSERT_EQ(::symlink("/nonexistent-target", (dir + "/dangling").c_str()), 0);
  ExpectRefused(Download("dl/dangling"), 1, "error", "open " + dir + "/dangling: file exists");

  ExpectRefused(Download("dl/no/such/dir.png"), 1, "error", "open " + dir + "/no/such/dir.png: no such file or directory");
  ExpectRefused(e.Run({"instagram", "download-attachment", "mid-1", "--output", "x"}), 1, "error",
                "provide --attachment-id and --output");
  BlackBoxResult noToken = e.Run({"instagram", "download-attachment", "mid-1", "--attachment-id", "att-1", "--output",
                                  "dl/fresh.png"},
                                 {.env = {{"VUX_TOKEN", ""}}});
  ExpectRefused(noToken, 2, "auth", "no token configured", "run 'vux login' or set VUX_TOKEN");
  // A run that fails for want of a token must not leave an empty file behind, which would block
  // the next attempt with "file exists".
  EXPECT_FALSE(vux::base::Exists(dir + "/fresh.png"));
}

TEST_F(Attachments, RefusedDownloadsLeaveNoFile) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  // One attachment with one thing wrong, the exit code it must give and the error text. An empty
  // error means that the text is not compared.
  struct Case {
    const char* name;
    FakeAttachment a;
    int code;
    std::string error;
  };
  std::vector<Case> cases;
  {
    FakeAttachment a;
    a.bytes = png;
    // Has the length of a SHA-256 digest in hex, but is not the digest of these bytes, so the
    // content must be rejected after the transfer.
    a.sha256 = std::string(64, '0');
    cases.push_back({"wrong digest", a, 1, "attachment_integrity_failed"});
  }
  {
    FakeAttachment a;
    a.bytes = png;
    // Announces 16 bytes while the body has 14. The error text is left out of the check; the exit
    // code and the empty directory are what count.
    a.contentLength = static_cast<int64_t>(png.size()) + 2;
    cases.push_back({"lying length", a, 1, ""});
  }
  {
    FakeAttachment a;
    a.bytes = png;
    a.contentType = "application/x-msdownload";
    cases.push_back({"type outside the list", a, 1, "unsupported_attachment_type"});
  }
  {
    FakeAttachment a;
    a.bytes = png;
    // An image type, but still not accepted: the types are matched against a list, not by their
    // "image/" prefix.
    a.contentType = "image/svg+xml";
    cases.push_back({"svg", a, 1, "unsupported_attachment_type"});
  }
  {
    FakeAttachment a;
    // One byte more than 100 MiB (100 * 1024 * 1024 = 104857600). The size is declared here, which
    // gives an error of its own, unlike the undeclared one in the streaming test below.
    a.generatedSize = 104857601;
    cases.push_back({"declared over 100 MiB", a, 1, "attachment_too_large"});
  }
  {
    FakeAttachment a;
    // The platform's own refusal exits 3, while the checks made by the command exit 1.
    a.status = 410;
    cases.push_back({"gone", a, 3, "HTTP 410 attachment refused"});
  }
  for (auto& tc : cases) {
    Add(tc.a);
    BlackBoxResult r = Download();
    EXPECT_EQ(r.exit_code, tc.code) << tc.name << ": " << r.err;
    if (!tc.error.empty()) {
      EXPECT_EQ(Envelope(r).value("error", ""), tc.error) << tc.name;
    }
    EXPECT_EQ(r.out, "") << tc.name;
    // Also what the next case depends on: it downloads to the same name and would fail with "file
    // exists" if anything were left there.
    ExpectEmptyDir();
  }
}

// A body past 100 MiB without a declared length is streamed through a
// temporary file and refused: the process never holds it in memory.
TEST_F(Attachments, OverLimitIsStreamedNotHeld) {
  FakeAttachment a;
  // 101 MiB, one past the limit, so the refusal has to come during the transfer.
  a.generatedSize = 104857600 + (1 << 20);
  // A chunked reply declares no length, so the command cannot refuse it up front and has to count
  // as it reads.
  a.chunked = true;
  a.contentType = "video/mp4";
  Add(a);
  BlackBoxResult r = Download("dl/clip.mp4");
  ExpectRefused(r, 1, "error", "attachment_integrity_failed");
  ExpectEmptyDir();
  // Makes sure the peak was measured at all; a zero would pass the ceiling check below without
  // proving anything.
  EXPECT_GT(r.max_rss_kb, 0);
  if (vux::testsupport::MemoryCeilingsApply()) {
    // The ceiling is 64 MiB, well below the 101 MiB body, so a process that kept the whole body in
    // memory could not stay under it.
    EXPECT_LT(r.max_rss_kb, 64 * 1024) << "peak memory " << r.max_rss_kb << " KiB";
  }
}

}  // namespace
}  // namespace librarycli
