// Cameras upload over FTPS (curl, lftp) into the album their credentials are
// bound to, through the real server process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include <re2/re2.h>

#include "base/filepath.h"
#include "output/output.h"
#include "c2c/helpers.h"
#include "support/fake_server.h"
#include "support/terminal_text.h"

namespace c2ctest {
namespace {

// Spool entries left (host keys aside).
std::vector<std::string> spoolEntries(const std::string& dir) {
  std::vector<std::string> out;
  vux::base::RunOptions o;
  // With -mindepth 1 the directory itself is not printed, so an empty spool gives an empty list.
  o.argv = {"find", dir, "-mindepth", "1"};
  std::string text = vux::base::RunUnchecked(o).out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a newline still counts, and empty lines are dropped.
    if (nl == std::string::npos) nl = text.size();
    if (nl > start) out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(FTPS, CurlUploadArrivesByteExactInTheBoundAlbum) {
  Env e;
  e.Start();
  // 300 * 1024 is 307200, the byte count that the log line below must show.
  std::string bytes = RandomBytes(300 * 1024, 1);
  std::string file = e.File("CLIP0001.MP4", bytes);
  // The URL ends in a slash, so curl appends the local name and the server sees
  // /DCIM/100CANON/CLIP0001.MP4.
  auto r = e.Curl({"--ssl-reqd", "--user", userpass(), "-T", file, e.URL("/DCIM/100CANON/")});
  ASSERT_EQ(r.exit_code, 0) << r.err << e.Log();
  auto ups = e.Completed();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].albumId, "alb-cam");
  auto obj = e.p.Storage().Object(ups[0].filePath);
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->bytes, bytes);
  // WaitErr takes a regular expression, hence the escaped dots and parentheses. The duration may
  // be in seconds or milliseconds, with or without a fraction.
  EXPECT_NE(e.server->WaitErr(R"(: "/DCIM/100CANON/CLIP0001\.MP4" \(307200 bytes\) → album "Camera Roll" \(media \S+\) in \d+(\.\d+)?m?s)"),
            false)
      << e.Log();
  // This wait must come before the spool check below: the session folder is removed with the
  // connection, so looking earlier could still find it.
  ASSERT_TRUE(e.server->WaitErr(R"(disconnect "cam1" \(user user-1\): 1 file\(s\) ingested)")) << e.Log();
  // The auth call: one compact object, keys in order, signed (the fake checks the signature).
  auto auths = e.p.RequestsTo("POST", "/api/c2c/auth");
  ASSERT_EQ(auths.size(), 1u);
  // The whole body is matched, so an extra key, a space or another key order fails the test.
  EXPECT_TRUE(RE2::FullMatch(auths[0].body, R"(\{"password":"s3cret-pw","timestamp":\d+,"username":"cam1"\})"))
      << auths[0].body;
  EXPECT_TRUE(auths[0].Header("Authorization").empty());
  // The session's spool folder went with the connection.
  EXPECT_TRUE(spoolEntries(e.Spool()).empty());
  struct stat st {};
  ASSERT_EQ(::stat(e.Spool().c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must be
  // exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The server is stopped first so that the search for the password covers the log of the whole
  // run.
  e.server->Stop();
  EXPECT_EQ(e.Log().find(kPassword), std::string::npos);
}

TEST(FTPS, VerboseCommandLogMasksThePassword) {
  Env e;
  e.Start({{"C2C_VERBOSE", "TRUE"}});
  std::string file = e.File("A.MP4", RandomBytes(2000, 2));
  auto r = e.Curl({"--ssl-reqd", "--user", userpass(), "-T", file, e.URL("/")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Once the disconnect line is there, the login and the transfer are in the log too, and the
  // checks below need no waits of their own.
  ASSERT_TRUE(e.server->WaitErr("disconnect \"cam1\""));
  EXPECT_NE(e.Log().find("PASS ****"), std::string::npos) << e.Log();
  EXPECT_NE(e.Log().find("TLS ClientHello"), std::string::npos) << e.Log();
  EXPECT_EQ(e.Log().find(kPassword), std::string::npos);
}

TEST(FTPS, LftpUploadsListsAndSeesTheUploadedFile) {
  Env e;
  e.Start();
  std::string bytes = RandomBytes(70 * 1024, 3);
  std::string file = e.File("MVI_0002.MOV", bytes);
  vux::base::RunOptions o;
  // Certificate checks are off because the server uses a test certificate, while TLS is forced on
  // both the control and the data connection. The put runs after a cd, so the server has to
  // resolve the bare name against the session's current directory.
  o.argv = {"lftp", "-c",
            "set ssl:verify-certificate no; set ftp:ssl-force true; set ftp:ssl-protect-data true; "
            "set net:max-retries 1; open -u " + userpass() + " -p " + e.port + " 127.0.0.1; "
            "cd /DCIM/101CANON; put " + file + "; cls -l; quote SIZE MVI_0002.MOV"};
  o.timeout = std::chrono::seconds(90);
  auto r = vux::base::RunUnchecked(o);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << e.Log();
  auto ups = e.Completed();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(e.p.Storage().Object(ups[0].filePath)->bytes, bytes);
  // The freed file is not listed, but its size still answers.
  EXPECT_EQ(r.out.find("MVI_0002.MOV"), std::string::npos) << r.out;
  // 213 is the FTP reply to SIZE, and 70 * 1024 is 71680.
  EXPECT_NE(r.out.find("213 71680"), std::string::npos) << r.out << r.err;
}

TEST(FTPS, DuplicateIsNotUploadedTwice) {
  Env e;
  e.Start();
  std::string file = e.File("DUP.MP4", RandomBytes(5000, 4));
  // Each round is a new connection, so the duplicate has to be recognised across sessions. curl
  // must succeed both times: the second file is received and then skipped, not refused.
  for (int i = 0; i < 2; i++) {
    auto r = e.Curl({"--ssl-reqd", "--user", userpass(), "-T", file, e.URL("/")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  EXPECT_EQ(e.Completed().size(), 1u);
  EXPECT_TRUE(e.server->WaitErr(R"(\("cam1"\): "/DUP\.MP4" \(5000 bytes\): already backed up \(media \S+\) — skipping upload)"))
      << e.Log();
}

TEST(FTPS, RefusedUploadsGetTheirReplies) {
  Env e;
  e.Start({{"C2C_MAX_FILE_BYTES", "1000"}});
  struct Case {
    std::string name;
    size_t size;
    // Looked for as a part of curl's error output, so an entry may give just the start of a long
    // reply, as the one for IMG_0001 does.
    std::string reply;
  } cases[] = {
      {"DSC01234.ARW", 10,
       "553 filename not allowed: RAW transfer is not supported — set the camera's FTP transfer target to JPEG/HEIF "
       "(got .arw)"},
      {"README.txt", 10,
       "553 filename not allowed: unsupported file type \".txt\" — only photos, videos, and audio are accepted"},
      {"IMG_0001", 10, "553 filename not allowed: unsupported file type \"\" — only photos"},
      {"BIG.MP4", 5000, "552 storage exceeded: file exceeds the 1000-byte limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = e.File(c.name, RandomBytes(c.size, 5));
    auto r = e.Curl({"--ssl-reqd", "--user", userpass(), "-T", file, e.URL("/")});
    // A refusal has to reach the client as a failed transfer, not just as text in the log.
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(c.reply), std::string::npos) << r.err;
  }
  // A file of exactly the cap is taken.
  std::string exact = e.File("EXACT.MP4", RandomBytes(1000, 6));
  auto r = e.Curl({"--ssl-reqd", "--user", userpass(), "-T", exact, e.URL("/")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The count covers the whole test: the four refused files must not have completed an upload
  // either.
  ASSERT_EQ(e.Completed().size(), 1u);
  // The name is taken from the upload request, or from the completion call when the request has
  // none.
  EXPECT_EQ(e.Completed()[0].request.value("fileName", e.Completed()[0].completion.value("fileName", "")),
            "EXACT.MP4");
}

TEST(FTPS, InterruptedTransferKeepsNoUpload) {
  Env e;
  e.Start();
  // 4 MiB at 200k per second would take about 20 seconds, so the 2-second timeout below always
  // falls inside the transfer.
  std::string file = e.File("LONG.MP4", RandomBytes(4 << 20, 7));
  vux::base::RunOptions o;
  o.argv = {"curl", "-sS", "--insecure", "--ssl-reqd", "--limit-rate", "200k", "--user", userpass(), "-T", file,
            e.URL("/")};
  o.timeout = std::chrono::seconds(2);  // killed mid-transfer
  auto r = vux::base::RunUnchecked(o);
  EXPECT_TRUE(r.timed_out);
  // The server notices the dead client in its own time. Waiting for the interruption and then the
  // disconnect makes the two empty checks below meaningful, as before that the partial file may
  // still be in the spool.
  ASSERT_TRUE(e.server->WaitErr(R"(conn \d+ \("cam1"\): "/LONG\.MP4": transfer interrupted)")) << e.Log();
  ASSERT_TRUE(e.server->WaitErr("disconnect \"cam1\"")) << e.Log();
  EXPECT_TRUE(e.Completed().empty());
  EXPECT_TRUE(spoolEntries(e.Spool()).empty());
}

// One FTPS session of Python's FTP client: a transfer whose data connection
// is dropped part-way (no TLS close), then the same file continued in the
// same session from the size the server reports, by REST+STOR or by APPE.
constexpr const char* kResumeClient = R"(
import ftplib, io, ssl, sys
port, user, password, path, mode = sys.argv[1:6]
data = open(path, "rb").read()
f = ftplib.FTP_TLS(context=ssl._create_unverified_context())
f.connect("127.0.0.1", int(port), timeout=30)
f.auth()
f.login(user, password)
f.prot_p()
f.voidcmd("TYPE I")
conn = f.transfercmd("STOR /DCIM/RESUME.MP4")
conn.sendall(data[: len(data) // 3])
conn.close()
try:
    f.voidresp()
    print("first: complete")
except ftplib.all_errors as e:
    print("first:", e)
have = f.size("/DCIM/RESUME.MP4")
print("size:", have)
rest = data[have:]
if mode == "rest":
    f.storbinary("STOR /DCIM/RESUME.MP4", io.BytesIO(rest), rest=have)
else:
    f.storbinary("APPE /DCIM/RESUME.MP4", io.BytesIO(rest))
print("second: complete")
f.quit()
)";

TEST(FTPS, AnInterruptedUploadIsContinuedInTheSameSession) {
  // Each mode gets its own server, so the upload count and the log lines of one cannot satisfy the
  // checks of the other.
  for (std::string mode : {"rest", "appe"}) {
    SCOPED_TRACE(mode);
    Env e;
    e.Start();
    // The client sends a third of these 614400 bytes, 204800, before it drops the data connection.
    std::string bytes = RandomBytes(600 * 1024, 21);
    std::string file = e.File("RESUME.MP4", bytes);
    vux::base::RunOptions o;
    // The order must match the script's sys.argv[1:6]: port, user, password, path, mode.
    o.argv = {"python3", "-c", kResumeClient, e.port, kUser, kPassword, file, mode};
    o.timeout = std::chrono::seconds(60);
    auto r = vux::base::RunUnchecked(o);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err << e.Log();
    // The dropped transfer must be answered with 426. Without a TLS close the server can tell a
    // cut connection from the end of a file, and a "first: complete" here would mean that it took
    // the fragment as whole.
    EXPECT_NE(r.out.find("first: 426"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("second: complete"), std::string::npos) << r.out;
    ASSERT_TRUE(e.server->WaitErr(R"("/DCIM/RESUME\.MP4": transfer interrupted)")) << e.Log();
    // Only the continued file is ingested, whole.
    auto ups = e.Completed();
    ASSERT_EQ(ups.size(), 1u) << e.Log();
    // The client continues from the size the server reported, so equal bytes also show that this
    // size was the right place to go on from.
    EXPECT_EQ(e.p.Storage().Object(ups[0].filePath)->bytes, bytes);
  }
}

// A restart offset past the end of what the spool holds (nothing, or a
// shorter partial file) is refused with 554 before anything is written:
// the server never fills the gap with zeros. A restart at the partial
// file's size continues it.
constexpr const char* kRestClient = R"(
import ftplib, io, ssl, sys
port, user, password, path = sys.argv[1:5]
data = open(path, "rb").read()
f = ftplib.FTP_TLS(context=ssl._create_unverified_context())
f.connect("127.0.0.1", int(port), timeout=30)
f.auth()
f.login(user, password)
f.prot_p()
f.voidcmd("TYPE I")
def store(path, rest):
    try:
        f.storbinary("STOR " + path, io.BytesIO(data[rest:]), rest=rest)
        return "complete"
    except ftplib.all_errors as e:
        return str(e)
print("fresh:", store("/DCIM/NEW.MP4", 2000))
conn = f.transfercmd("STOR /DCIM/PART.MP4")
conn.sendall(data[:1000])
conn.close()
try:
    f.voidresp()
except ftplib.all_errors:
    pass
print("size:", f.size("/DCIM/PART.MP4"))
print("beyond:", store("/DCIM/PART.MP4", 1500))
print("size:", f.size("/DCIM/PART.MP4"))
print("at the end:", store("/DCIM/PART.MP4", 1000))
f.quit()
)";

TEST(FTPS, ARestartPastTheEndOfTheSpoolFileIsRefused) {
  Env e;
  e.Start();
  // The offsets in the script depend on this length: 1000 bytes are stored first, 1500 lies past
  // them, and the restart at 1000 sends the remaining 2000.
  std::string bytes = RandomBytes(3000, 23);
  std::string file = e.File("REST.MP4", bytes);
  vux::base::RunOptions o;
  o.argv = {"python3", "-c", kRestClient, e.port, kUser, kPassword, file};
  o.timeout = std::chrono::seconds(60);
  auto r = vux::base::RunUnchecked(o);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << e.Log();
  // The size is printed before and after the refused restart and must be 1000 both times, which
  // shows that the refusal left the partial file as it was.
  EXPECT_EQ(r.out,
            "fresh: 554 restart offset 2000 is beyond the end of the file (0 bytes)\n"
            "size: 1000\n"
            "beyond: 554 restart offset 1500 is beyond the end of the file (1000 bytes)\n"
            "size: 1000\n"
            "at the end: complete\n")
      << e.Log();
  // The one upload is PART.MP4. NEW.MP4 was refused at offset 2000 with nothing stored, so it must
  // not be ingested, not even as an empty file.
  auto ups = e.Completed();
  ASSERT_EQ(ups.size(), 1u) << e.Log();
  // Compared inside EXPECT_TRUE so that a failure does not print 3000 random bytes.
  EXPECT_TRUE(e.p.Storage().Object(ups[0].filePath)->bytes == bytes);
}

// A client of the control connection that logs in over AUTH TLS or AUTH
// SSL: "normal" sends the login after the handshake; "pipelined" sends it,
// and a command that would make a folder, in the same segment as AUTH (as a
// man in the middle would append them), then only NOOP and PWD over TLS.
constexpr const char* kAuthClient = R"(
import socket, ssl, sys
port, mech, mode, user, password = sys.argv[1:6]

def reply(s):
    data = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
        if any(len(l) >= 4 and l[:3].isdigit() and l[3:4] == b" " for l in data.split(b"\r\n")[:-1]):
            break
    return data.decode(errors="replace").strip()

s = socket.create_connection(("127.0.0.1", int(port)), timeout=20)
reply(s)
auth = ("AUTH %s\r\n" % mech).encode()
if mode == "pipelined":
    s.sendall(auth + ("USER %s\r\nPASS %s\r\nMKD /INJECTED\r\n" % (user, password)).encode())
else:
    s.sendall(auth)
print("auth:", reply(s))
t = ssl._create_unverified_context().wrap_socket(s)
if mode == "normal":
    for line in ("USER " + user, "PASS " + password):
        t.sendall((line + "\r\n").encode())
        print(line.split()[0].lower() + ":", reply(t))
for line in ("NOOP", "PWD"):
    t.sendall((line + "\r\n").encode())
    print(line.lower() + ":", reply(t))
t.sendall(b"QUIT\r\n")
)";

TEST(FTPS, TextSentWithAuthBeforeTheHandshakeIsNeverRun) {
  Env e;
  e.Start();
  for (std::string mech : {"TLS", "SSL"}) {
    SCOPED_TRACE(mech);
    // Runs the client once in the given mode against the shared server. The arguments follow the
    // script's sys.argv[1:6]: port, mechanism, mode, user, password.
    auto run = [&](const std::string& mode) {
      vux::base::RunOptions o;
      o.argv = {"python3", "-c", kAuthClient, e.port, mech, mode, kUser, kPassword};
      o.timeout = std::chrono::seconds(60);
      return vux::base::RunUnchecked(o);
    };
    // Both mechanisms use the same server, so calls are counted from here and not from zero.
    size_t authCalls = e.AuthCalls();
    auto r = run("pipelined");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err << e.Log();
    // The login and the folder sent in the clear never ran: the first reply
    // over TLS is the one to NOOP, and the session is not logged in.
    EXPECT_EQ(r.out, "auth: 234 AUTH " + mech + " successful\nnoop: 200 OK\npwd: 530 Please log in with USER and PASS\n")
        << e.Log();
    // No call to the backend either: the early USER and PASS must not even be checked.
    EXPECT_EQ(e.AuthCalls(), authCalls);
    // Has to stay byte for byte what the script appends after AUTH, because its length is the
    // number expected in the log.
    std::string appended = std::string("USER ") + kUser + "\r\nPASS " + kPassword + "\r\nMKD /INJECTED\r\n";
    EXPECT_TRUE(e.server->WaitErr("discarded " + std::to_string(appended.size()) + " byte\\(s\\) sent after AUTH " +
                                  mech + " before the TLS handshake"))
        << e.Log();
    // The same login sent after the handshake logs in.
    r = run("normal");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err << e.Log();
    EXPECT_EQ(r.out, "auth: 234 AUTH " + mech +
                         " successful\nuser: 331 User name okay, need password\npass: 230 Password ok, continue\n"
                         "noop: 200 OK\npwd: 257 \"/\" is the current directory\n")
        << e.Log();
    // Exactly one call for this round, made by the login sent over TLS.
    EXPECT_EQ(e.AuthCalls(), authCalls + 1);
  }
}

TEST(FTPS, StorageQuotaUsedUpIsRefusedWith552) {
  Env e;
  e.Start();
  // Both endpoints that hand out upload URLs are set to fail, so the test does not depend on which
  // of them the server asks first.
  for (const char* path : {"/api/images/generate-upload-url", "/api/v2/images/generate-upload-url"}) {
    e.p.FailNext("POST", path, vux::testsupport::Reply::JSON(403, R"({"error":"Forbidden","code":"storage_quota_exceeded"})"));
  }
  std::string file = e.File("FULL.MP4", RandomBytes(2000, 41));
  auto r = e.Curl({"--ssl-reqd", "--user", userpass(), "-T", file, e.URL("/")});
  EXPECT_NE(r.exit_code, 0);
  // The "< " is how curl marks a line it received, so this matches the server's own reply and not
  // curl's summary of it. The three escaped bytes are a dash in UTF-8.
  EXPECT_NE(r.err.find("< 552 storage exceeded: VUX storage quota exceeded "
                       "\xe2\x80\x94 upgrade at " + vux::output::WebSubscriptionURL),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(e.server->WaitErr(R"(: "/FULL\.MP4" ingest failed: VUX storage quota exceeded)")) << e.Log();
  EXPECT_TRUE(e.Completed().empty());
}

// A refusal text from the platform reaches the server's log with its
// control characters escaped: nothing in it acts on the operator's terminal.
TEST(FTPS, PlatformTextInTheLogIsEscaped) {
  Env e;
  e.Start();
  // Holds a window-title sequence, a screen clear, a carriage return, the control character U+009B
  // and the line separator U+2028. A hex escape in C++ takes in every hex digit that follows, so
  // "room" and "left" must begin with letters outside a to f.
  const std::string hostile = "no \x1b]0;owned\x07room\x1b[2J\r\xc2\x9b\xe2\x80\xa8left";
  for (const char* path : {"/api/images/generate-upload-url", "/api/v2/images/generate-upload-url"}) {
    vux::json::Value body{{"error", hostile}};
    e.p.FailNext("POST", path, vux::testsupport::Reply::JSON(500, body.dump()));
  }
  std::string file = e.File("HOSTILE.MP4", RandomBytes(2000, 43));
  // The result is left unchecked because the upload is bound to fail here; the log is what counts.
  e.Curl({"--ssl-reqd", "--user", userpass(), "-T", file, e.URL("/")});
  ASSERT_TRUE(e.server->WaitErr(R"(: "/HOSTILE\.MP4" ingest failed: )")) << e.Log();
  // The pattern wants a literal backslash followed by x1b, and later a backslash and r: the
  // escaped spelling, not the control characters themselves.
  ASSERT_TRUE(e.server->WaitErr(R"(room\\x1b\[2J\\r)")) << e.Log();
  vux::testsupport::ExpectNoRawControls(e.Log(), "server log");
}

TEST(FTPS, PlainFTPRefusedUnlessAllowed) {
  {
    // A server with its default settings. curl is run without --ssl-reqd, so it tries to log in on
    // the bare connection and must be told 421.
    Env e;
    e.Start();
    std::string file = e.File("P.MP4", "xyz");
    auto r = e.Curl({"--user", userpass(), "-T", file, e.URL("/")});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("421 TLS is required"), std::string::npos) << r.err;
    EXPECT_TRUE(e.Completed().empty());
  }
  {
    // Plain FTP allowed and no certificate: plain uploads work, AUTH TLS is refused.
    Env e;
    e.Start({{"C2C_ALLOW_PLAIN_FTP", "1"}}, false);
    std::string file = e.File("P.MP4", "plain bytes");
    auto r = e.Curl({"--user", userpass(), "-T", file, e.URL("/")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Checked before the next attempt, so the count belongs to the plain upload alone.
    EXPECT_EQ(e.Completed().size(), 1u);
    r = e.Curl({"--ssl-reqd", "--user", userpass(), "-T", file, e.URL("/")});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("TLS is not configured on this server"), std::string::npos) << r.err;
  }
}

TEST(FTPS, WrongPasswordsAreLimitedPerAddressAndUser) {
  Env e;
  e.Start();
  std::string file = e.File("W.MP4", "abc");
  // Ten failures are the number that brings on the lock. Each is a new connection and must still
  // get the ordinary 530 reply, so the lock may not start early.
  for (int i = 0; i < 10; i++) {
    auto r = e.Curl({"--ssl-reqd", "--user", std::string(kUser) + ":wrong", "-T", file, e.URL("/")});
    EXPECT_NE(r.err.find("530 authentication failed"), std::string::npos) << r.err;
  }
  // Every one of the ten was put to the backend. The count staying at 10 below is what shows that
  // the locked login was turned away without asking.
  EXPECT_EQ(e.AuthCalls(), 10u);
  // Locked now, even with the right password, without asking the backend.
  auto r = e.Curl({"--ssl-reqd", "--user", userpass(), "-T", file, e.URL("/")});
  EXPECT_NE(r.err.find("530 too many failed login attempts — try again later"), std::string::npos) << r.err;
  EXPECT_EQ(e.AuthCalls(), 10u);
  // Another user name from the same address is not affected.
  r = e.Curl({"--ssl-reqd", "--user", "cam2:x", "-T", file, e.URL("/")});
  EXPECT_NE(r.err.find("530 authentication failed"), std::string::npos) << r.err;
  // One more call: the lock is kept for the pair of address and user name, so "cam2" is still
  // checked.
  EXPECT_EQ(e.AuthCalls(), 11u);
  EXPECT_TRUE(e.server->WaitErr(R"(rate-limited login for "cam1" from 127\.0\.0\.1)"));
  // "wrong" is the password tried above. The check also means that no other log text in this run
  // may contain that word.
  EXPECT_EQ(e.Log().find("wrong"), std::string::npos);
}

// Connects to the server on the loopback address. Returns a descriptor that the caller must close,
// or -1 when the connection fails.
int dial(const std::string& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Reads give up after 10 seconds, so a server that stays silent fails a test instead of hanging
  // it.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// One read of at most 512 bytes. A closed connection, a timeout and an error all give an empty
// string, and a long reply may need several calls.
std::string readSome(int fd) {
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST(FTPS, NinthConnectionFromOneAddressIsRefused) {
  Env e;
  e.Start();
  std::vector<int> fds;
  for (int i = 0; i < 8; i++) {
    int fd = dial(e.port);
    ASSERT_GE(fd, 0);
    // Reading the greeting shows that this connection was admitted before the next one is opened,
    // so the one after the loop really is the ninth.
    EXPECT_EQ(readSome(fd).substr(0, 4), "220 ");
    fds.push_back(fd);
  }
  int ninth = dial(e.port);
  std::string got = readSome(ninth);
  EXPECT_EQ(got.substr(0, 4), "500 ") << got;
  EXPECT_NE(got.find("too many connections from 127.0.0.1"), std::string::npos) << got;
  EXPECT_EQ(readSome(ninth), "");  // closed
  ::close(ninth);
  EXPECT_TRUE(e.server->WaitErr(R"(rejected connection from 127\.0\.0\.1 \(exceeded per-IP cap of 8\))"));
  // The refused connection logs a disconnect as well, which is why the wait further down looks for
  // two.
  EXPECT_TRUE(e.server->WaitErr(R"(disconnect \(unauthenticated, last cmd: "", TLS ctrl: false\))"));
  // One leaves: a new one is admitted.
  ::close(fds.back());
  fds.pop_back();
  // The first match is the ninth connection's and the second is the one just closed. Dialling
  // before it appears could find the old slot still counted. (?s) lets the dot run across lines.
  ASSERT_TRUE(e.server->WaitErr(R"((?s)disconnect \(unauth.*disconnect \(unauth)"));
  int again = dial(e.port);
  EXPECT_EQ(readSome(again).substr(0, 4), "220 ");
  ::close(again);
  for (int fd : fds) ::close(fd);
}

// The subject of the certificate the server presents now.
std::string presentedSubject(const std::string& port) {
  // Starts TLS the way an FTP client does and sends QUIT so that openssl ends. Gives the "Peer
  // certificate:" line, or the full output when there is none, so that a failed check shows what
  // happened.
  vux::base::RunOptions o;
  o.argv = {"openssl", "s_client", "-starttls", "ftp", "-connect", "127.0.0.1:" + port, "-brief"};
  o.stdin_data = "QUIT\r\n";
  o.timeout = std::chrono::seconds(20);
  auto r = vux::base::RunUnchecked(o);
  // Both streams are searched, so it does not matter which one openssl writes the summary to.
  std::string all = r.out + r.err;
  size_t at = all.find("Peer certificate: ");
  return at == std::string::npos ? all : all.substr(at, all.find('\n', at) - at);
}

TEST(FTPS, ReplacedCertificateIsServedWithoutRestart) {
  Env e;
  // With the reuse time at 0 a changed file has to show in the very next connection: nothing below
  // waits between writing a file and connecting.
  e.Start({{"VUX_TEST_C2C_CERT_REUSE_MS", "0"}});
  EXPECT_NE(presentedSubject(e.port).find("CN = first"), std::string::npos);
  // A broken file keeps the old pair.
  vux::base::WriteFile(e.work.Join("server.crt"), "not a certificate, and longer than before", 0600);
  EXPECT_NE(presentedSubject(e.port).find("CN = first"), std::string::npos);
  // A new pair is picked up.
  vux::base::CopyFile(TestCerts().key2, e.work.Join("server.key"), 0600, true);
  vux::base::CopyFile(TestCerts().cert2, e.work.Join("server.crt"), 0600, true);
  EXPECT_NE(presentedSubject(e.port).find("CN = second"), std::string::npos);
}

TEST(Startup, SettingsAreCheckedInOrder) {
  struct Case {
    // Laid over a set of settings that is otherwise valid, so the one under test is what stops the
    // start. An empty value counts as not set, as the first two cases show.
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {{{"TOR_VAN_API_URL", ""}}, "TOR_VAN_API_URL is not set"},
      {{{"C2C_AUTH_SHARED_SECRET", ""}}, "C2C_AUTH_SHARED_SECRET (or TOR_VAN_WEBHOOK_SHARED_SECRET) is not set"},
      {{{"C2C_MAX_FILE_BYTES", "0"}}, "C2C_MAX_FILE_BYTES: invalid value \"0\""},
      {{{"C2C_MAX_FILE_BYTES", "-5"}}, "C2C_MAX_FILE_BYTES: invalid value \"-5\""},
      {{{"C2C_MAX_FILE_BYTES", "2GB"}}, "C2C_MAX_FILE_BYTES: invalid value \"2GB\""},
      {{{"C2C_PASSIVE_PORT_RANGE", "50100-50000"}}, "C2C_PASSIVE_PORT_RANGE: invalid range \"50100-50000\""},
      {{{"C2C_TLS_CERT_FILE", ""}, {"C2C_TLS_KEY_FILE", "/k.pem"}},
       "C2C_TLS_CERT_FILE/C2C_TLS_KEY_FILE are required (or set C2C_ALLOW_PLAIN_FTP=1 for LAN/dev testing)"},
      {{{"C2C_TLS_CERT_FILE", ""}, {"C2C_ALLOW_PLAIN_FTP", "yes"}},
       "C2C_TLS_CERT_FILE/C2C_TLS_KEY_FILE are required"},
      {{{"C2C_TLS_KEY_FILE", ""}}, "C2C_TLS_CERT_FILE and C2C_TLS_KEY_FILE must be set together"},
      {{{"C2C_TLS_KEY_FILE", "/nonexistent.key"}}, "TLS config: load key /nonexistent.key"},
  };
  for (const auto& c : cases) {
    BlackBox box;
    vux::base::TempDir dir("vux-c2c-start-*");
    box.SetEnv("TOR_VAN_API_URL", "http://127.0.0.1:9");
    box.SetEnv("C2C_AUTH_SHARED_SECRET", "s");
    box.SetEnv("C2C_TLS_CERT_FILE", TestCerts().cert1);
    box.SetEnv("C2C_TLS_KEY_FILE", TestCerts().key1);
    box.SetEnv("C2C_SPOOL_DIR", dir.Join("spool"));
    // Must come after the defaults above, since a later value for the same name replaces the
    // earlier one.
    for (const auto& [k, v] : c.env) box.SetEnv(k, v);
    auto r = box.Run({"serve", "c2c-service", "--listen", "127.0.0.1:0"});
    EXPECT_EQ(r.exit_code, 1) << c.err;
    auto env = vux::testsupport::LastEnvelope(r);
    // Matched as a part of the message, so a case may give just the beginning of a longer text.
    EXPECT_NE(env.value("error", "").find("c2c-service startup failed: " + c.err), std::string::npos)
        << env.value("error", "") << " / " << c.err;
  }
}

// A server alone on its spool at start: every session folder in it is a
// leftover of a server that crashed or was killed (none is a live
// session's), however young, and goes; what has not a session folder's
// name stays unless it is older than a day.
TEST(Startup, LeftSessionFoldersAreSweptAndSignalStopsCleanly) {
  Env e;
  std::string spool = e.Spool();
  // The folders cover both kinds of session name, plain and sftp, one of them with content, along
  // with names that only resemble them.
  for (const char* d : {"/session-1-5", "/session-sftp-2-7/DCIM", "/session-3-9", "/hostkeys", "/session-other",
                        "/session-old"}) {
    vux::base::MkdirAll(spool + d, 0700);
  }
  vux::base::WriteFile(spool + "/session-sftp-2-7/DCIM/PART.JPG", "partial", 0600);
  vux::base::WriteFile(spool + "/session-x", "", 0600);
  // Sets the access and modification times the given number of hours back, on the entry itself and
  // not on what a link points to.
  auto age = [](const std::string& p, int hours) {
    timespec ts[2];
    clock_gettime(CLOCK_REALTIME, &ts[0]);
    ts[0].tv_sec -= hours * 3600;
    ts[1] = ts[0];
    ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
  };
  // The ages are set after everything has been created, because adding an entry to a folder renews
  // its modification time. 25 hours is just over the one-day limit.
  age(spool + "/session-1-5", 25);
  age(spool + "/session-sftp-2-7", 1);
  age(spool + "/session-old", 25);
  age(spool + "/session-x", 100);
  e.Start();
  // The three numbered folders go at any age: 25 hours, one hour and brand new. "session-old" goes
  // just because it is past a day.
  for (const char* gone : {"/session-1-5", "/session-sftp-2-7", "/session-3-9", "/session-old"}) {
    EXPECT_FALSE(vux::base::Exists(spool + gone)) << gone;
  }
  // "session-other" is young and stays. "session-x" is a plain file and stays even at 100 hours.
  for (const char* kept : {"/hostkeys", "/session-other", "/session-x"}) {
    EXPECT_TRUE(vux::base::Exists(spool + kept)) << kept;
  }
  auto r = e.server->Stop();
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(Startup, SpoolBehindALinkIsRefused) {
  BlackBox box;
  vux::base::TempDir dir("vux-c2c-link-*");
  vux::base::MkdirAll(dir.Join("real"), 0700);
  // The link leads to a usable directory with the right mode, so the link itself is the one thing
  // to object to.
  ASSERT_EQ(::symlink(dir.Join("real").c_str(), dir.Join("spool").c_str()), 0);
  box.SetEnv("TOR_VAN_API_URL", "http://127.0.0.1:9");
  box.SetEnv("C2C_AUTH_SHARED_SECRET", "s");
  // Plain FTP is allowed so that no certificate settings are needed and the start gets as far as
  // the spool.
  box.SetEnv("C2C_ALLOW_PLAIN_FTP", "1");
  box.SetEnv("C2C_SPOOL_DIR", dir.Join("spool"));
  auto r = box.Run({"serve", "c2c-service", "--listen", "127.0.0.1:0"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(vux::testsupport::LastEnvelope(r).value("error", "").find("create spool dir"), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace c2ctest

namespace c2ctest {
namespace {

// A raw FTP control connection (plain FTP allowed) for what clients do not
// let a test do.
int dialFrom(const std::string& fromIP, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, fromIP.c_str(), &from.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Owns its descriptor and closes it at the end, so it must not be copied. Both constructors read
// the greeting; otherwise the first cmd would return it and each later reply would be one step
// behind.
struct RawFTP {
  int fd;
  explicit RawFTP(const std::string& port) : fd(dial(port)) { reply(); }
  RawFTP(const std::string& port, const std::string& fromIP) : fd(dialFrom(fromIP, std::stoi(port))) { reply(); }
  ~RawFTP() { ::close(fd); }
  // Reads until a line end has arrived, which suits replies of one line; the FEAT test has a loop
  // of its own for a longer one. An empty read ends the wait with whatever has come so far.
  std::string reply() {
    std::string all;
    while (all.size() < 4 || all.find("\r\n") == std::string::npos) {
      std::string got = readSome(fd);
      if (got.empty()) break;
      all += got;
    }
    return all;
  }
  // The line is sent by its length, so it may contain a NUL byte. MSG_NOSIGNAL turns a send on a
  // closed connection into an error instead of a signal that would end the test program.
  std::string cmd(const std::string& line) {
    std::string l = line + "\r\n";
    ::send(fd, l.data(), l.size(), MSG_NOSIGNAL);
    return reply();
  }
};

// Binds to port 0 so that the system picks a port, reads its number back and closes the socket
// again so that the server can bind it.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Logs in and asks for a passive port; the port, or -1 with the reply.
int loginEPSV(RawFTP& c, std::string* epsv) {
  // The replies to USER and PASS are not looked at: a failed login shows in the answer to EPSV,
  // which the caller gets back for its message.
  c.cmd(std::string("USER ") + kUser);
  c.cmd(std::string("PASS ") + kPassword);
  *epsv = c.cmd("EPSV");
  if (epsv->substr(0, 3) != "229") return -1;
  // The reply holds the port as in "(|||50000|)". Reading starts after the three bars, and stoi
  // stops at the fourth.
  return std::stoi(epsv->substr(epsv->find("|||") + 3));
}

// Sends without waiting for a reply, unlike cmd, so a test can start transfers on several sessions
// and read each 150 and 226 when it wants to.
void sendStor(RawFTP& c, const std::string& path) {
  std::string stor = "STOR " + path + "\r\n";
  ::send(c.fd, stor.data(), stor.size(), MSG_NOSIGNAL);
}

// Sends the body and closes, which is how a plain FTP transfer marks the end of a file. A failed
// connection fails the test but returns only from this function.
void sendData(const std::string& fromIP, int port, const std::string& body) {
  int data = dialFrom(fromIP, port);
  ASSERT_GE(data, 0);
  ::send(data, body.data(), body.size(), MSG_NOSIGNAL);
  ::close(data);
}

TEST(FTPS, DataConnectionOnlyFromTheControlPeer) {
  // A port of its own, and a port of the passive range.
  for (bool range : {false, true}) {
    SCOPED_TRACE(range);
    Env e;
    std::map<std::string, std::string> env{{"C2C_ALLOW_PLAIN_FTP", "1"}};
    int port = freePort();
    // A range of a single port, so the data connection has to use it. Without a range the system's
    // choice is accepted.
    if (range) env["C2C_PASSIVE_PORT_RANGE"] = std::to_string(port) + "-" + std::to_string(port);
    e.Start(env, false);
    RawFTP c(e.port);
    std::string epsv;
    int dataPort = loginEPSV(c, &epsv);
    ASSERT_GT(dataPort, 0) << epsv;
    std::string body = RandomBytes(3000, 21);
    sendStor(c, "/PEER.MP4");
    // 150 comes before any data connection is made, so the transfer is already waiting when the
    // other address connects.
    EXPECT_EQ(c.reply().substr(0, 3), "150");
    // Another address takes the port first: it is closed unheard.
    int intruder = dialFrom("127.0.0.2", dataPort);
    ASSERT_GE(intruder, 0);
    ::send(intruder, "intruder bytes", 14, MSG_NOSIGNAL);
    // Waiting for this line makes sure that the wrong connection was dealt with first, and the
    // right one must still be accepted after it.
    EXPECT_TRUE(e.server->WaitErr(R"(refused data connection from 127\.0\.0\.2)")) << e.Log();
    ::close(intruder);
    sendData("127.0.0.1", dataPort, body);
    EXPECT_EQ(c.reply().substr(0, 3), "226");
    auto ups = e.Completed();
    ASSERT_EQ(ups.size(), 1u);
    // None of the other address's 14 bytes may have got into the file.
    EXPECT_EQ(e.p.Storage().Object(ups[0].filePath)->bytes, body);
  }
}

TEST(FTPS, OnePassivePortServesOneClientPerAddressAtOnce) {
  Env e;
  int only = freePort();
  e.Start({{"C2C_ALLOW_PLAIN_FTP", "1"}, {"C2C_PASSIVE_PORT_RANGE", std::to_string(only) + "-" + std::to_string(only)}},
          false);
  // "a" and "again" share one address while "b" has another, which is what decides who may wait on
  // the single port.
  RawFTP a(e.port, "127.0.0.1"), b(e.port, "127.0.0.2"), again(e.port, "127.0.0.1");
  std::string epsv;
  EXPECT_EQ(loginEPSV(a, &epsv), only) << epsv;
  EXPECT_EQ(loginEPSV(b, &epsv), only) << epsv;
  // The one port already waits for a connection of this address.
  EXPECT_EQ(loginEPSV(again, &epsv), -1);
  EXPECT_EQ(epsv.substr(0, 3), "425") << epsv;

  // Both transfers wait on the port; each data connection reaches the
  // session of its address, whichever comes first.
  std::string bodyA = RandomBytes(5000, 31), bodyB = RandomBytes(7000, 32);
  sendStor(a, "/A.MP4");
  sendStor(b, "/B.MP4");
  EXPECT_EQ(a.reply().substr(0, 3), "150");
  EXPECT_EQ(b.reply().substr(0, 3), "150");
  // B's data is sent first although A's STOR was, so the server has to match connections by
  // address and not by order of arrival.
  sendData("127.0.0.2", only, bodyB);
  EXPECT_EQ(b.reply().substr(0, 3), "226");
  sendData("127.0.0.1", only, bodyA);
  EXPECT_EQ(a.reply().substr(0, 3), "226");
  auto ups = e.Completed();
  ASSERT_EQ(ups.size(), 2u) << e.Log();
  std::map<std::string, std::string> got;
  // Keyed by file name because the order in which the two uploads complete is not part of the
  // test.
  for (const auto& u : ups) got[vux::base::filepath::Base(u.filePath)] = e.p.Storage().Object(u.filePath)->bytes;
  EXPECT_EQ(got["A.MP4"], bodyA);
  EXPECT_EQ(got["B.MP4"], bodyB);
  // The port is free again for this address.
  EXPECT_EQ(again.cmd("EPSV").substr(0, 3), "229");
}

TEST(FTPS, FeatureLinesBeginWithOneSpace) {
  Env e;
  e.Start();
  int fd = dial(e.port);
  ASSERT_GE(fd, 0);
  // FEAT is asked on the bare connection, before AUTH and login, and still has to be answered in
  // full.
  readSome(fd);  // the greeting
  ::send(fd, "FEAT\r\n", 6, MSG_NOSIGNAL);
  std::string got;
  // The reply has several lines and may arrive in pieces, so reading goes on until its last line
  // or until nothing more comes.
  while (got.find("211 End\r\n") == std::string::npos) {
    std::string more = readSome(fd);
    if (more.empty()) break;
    got += more;
  }
  ::close(fd);
  EXPECT_EQ(got,
            "211-Features:\r\n AUTH TLS\r\n PBSZ\r\n PROT\r\n EPSV\r\n PASV\r\n SIZE\r\n MDTM\r\n REST STREAM\r\n"
            " UTF8\r\n211 End\r\n");
}

TEST(FTPS, CommandsWithANulByteAreRefused) {
  Env e;
  e.Start({{"C2C_ALLOW_PLAIN_FTP", "1"}}, false);
  RawFTP c(e.port);
  std::string epsv;
  // The passive port is opened beforehand so that a STOR that was accepted by mistake could be
  // given its data below instead of leaving the session waiting.
  int dataPort = loginEPSV(c, &epsv);
  ASSERT_GT(dataPort, 0) << epsv;
  // The length is needed: built from the literal alone, the string would end at the NUL and be
  // empty.
  const std::string nul("\0", 1);
  struct Case {
    std::string line;
    std::string mustNotExist;  // what the command would make of the name cut at the NUL
  } cases[] = {
      {"MKD /MADE" + nul + "X", "MADE"},
      {"CWD /DCIM" + nul + "X", "DCIM"},
      {"STOR /NOTE.txt" + nul + ".JPG", "NOTE.txt"},
      {"DELE /KEEP" + nul + "X", ""},
  };
  for (const auto& k : cases) {
    // Just the command word goes into the trace, which keeps the NUL byte out of the test output.
    SCOPED_TRACE(k.line.substr(0, 4));
    std::string got = c.cmd(k.line);
    if (got.rfind("150", 0) == 0) {  // an upload that was taken: give it its bytes
      sendData("127.0.0.1", dataPort, "not a photo");
      got = c.reply();
    }
    // The same reply is due for every command, those that take a path to create as well as the one
    // that deletes.
    EXPECT_EQ(got, "501 Syntax error: NUL byte in the command\r\n");
    if (!k.mustNotExist.empty()) {
      EXPECT_FALSE(e.SpoolHas(k.mustNotExist));
    }
  }
  EXPECT_TRUE(e.Completed().empty());
  // The session goes on.
  EXPECT_EQ(c.cmd("PWD"), "257 \"/\" is the current directory\r\n");
}

}  // namespace
}  // namespace c2ctest
