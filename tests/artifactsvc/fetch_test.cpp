// The media fetcher: host policy and URL rules, the content check, and
// downloads from a local server (redirects, statuses, caps with and without
// a declared length, the shared budget, slow bodies, address checks).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "artifactsvc/service.h"
#include "base/files.h"
#include "base/osenv.h"
#include "support/fake_server.h"

namespace vux::artifactsvc {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeServer;
using testsupport::Reply;

// The pure steps are pinned first, one by one: reading settings, judging a URL, recognising
// content and wording errors. The Downloads fixture then runs the whole fetch against a loopback
// server, with caps and budget of a few KiB so that small bodies can cross them. A policy carries
// the allowed hosts, a byte cap per media kind and the job's budget, while a chooser callback
// names the target file once the answer's headers are known. Refusals that a user may read are
// thrown as mediaError; other failures keep their detail for the log. Failed downloads must leave
// neither a file nor a charge on the budget.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// Pads the 16-byte header to exactly n bytes, so png(4097) is one byte over a 4096 cap and still
// recognised as PNG. An n below 16 would cut the header. The header constant needs its explicit
// length because it contains zero bytes, which would otherwise end the string early.
std::string png(size_t n) {
  std::string s = kPNG;
  s.resize(n, 'p');
  return s;
}

// Reads in binary so the bytes compare exactly; a file that cannot be opened gives an empty
// string.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An empty result means that nothing was thrown, which lets the tables below use "" for success.
// Exceptions not derived from std::exception pass through and fail the test.
std::string errText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(HostPolicy, PatternsAndMatching) {
  // A list holding only separators, blanks and a lone dot falls back to the built-in hosts rather
  // than becoming a list that allows nothing.
  EXPECT_EQ(parseMediaHosts(" , . ,, ").patterns, builtinMediaHosts());
  EXPECT_EQ(parseMediaHosts("").patterns, builtinMediaHosts());
  // Entries are trimmed and lower-cased, and one leading star is removed: "*.Example.COM" becomes
  // ".example.com" and "*name" becomes "name". A lone "*" is kept whole. "**.x.org" loses just one
  // star, and the one left is plain text, so a.x.org is refused below.
  EXPECT_EQ(parseMediaHosts(" *.Example.COM , cdn.test,*,**.x.org,*name").patterns,
            (std::vector<std::string>{".example.com", "cdn.test", "*", "*.x.org", "name"}));
  mediaHostPolicy p = parseMediaHosts("*.example.com,cdn.test,**.x.org");
  struct Case {
    std::string host;
    bool ok;
  };
  // A pattern with a leading dot matches subdomains only: "example.com" is too short for
  // ".example.com", and "badexample.com" lacks the dot. A pattern without one must equal the host.
  // Case and a trailing dot in the host do not matter.
  for (const Case& c : std::vector<Case>{{"a.example.com", true},
                                         {"A.B.EXAMPLE.com.", true},
                                         {"example.com", false},
                                         {"badexample.com", false},
                                         {"cdn.test", true},
                                         {"x.cdn.test", false},
                                         {"a.x.org", false}}) {
    EXPECT_EQ(p.allows(c.host), c.ok) << c.host;
  }
  EXPECT_TRUE(parseMediaHosts("*").allows("anything.at.all"));
}

TEST(HostPolicy, URLRules) {
  // The IPv6 entry is written without brackets, and the bracketed host in a URL still matches it.
  mediaHostPolicy p = parseMediaHosts("media.test,::1");
  struct Case {
    std::string url, want;
  };
  // Each row breaks one rule and expects that rule's own message. A single or triple slash is not
  // repaired into a host. The two rows with a zero byte give explicit lengths (24 + 1 + 4 = 29 and
  // 18 + 1 + 16 = 35), since without them the string would end at the zero and look like a valid
  // URL.
  std::vector<Case> cases = {
      {"https://media.test/a.jpg?sig=1", ""},
      {"https://MEDIA.test:8443/a.jpg", ""},
      {"https://[::1]:9/a.jpg", ""},
      {"https://user:pw@media.test/a.jpg", "source URL must not carry credentials"},
      {"https://user@media.test/a.jpg", "source URL must not carry credentials"},
      {"http://media.test/a.jpg", "source must be an https URL"},
      {"ftp://media.test/a.jpg", "source must be an http(s) URL"},
      {"/relative/a.jpg", "source must be an absolute http(s) URL"},
      {"mailto:someone", "source must be an absolute http(s) URL"},
      {"https://other.test/a.jpg", "source host \"other.test\" is not an allowed media origin"},
      {"https:/media.test/a.jpg", "source must be an absolute http(s) URL"},
      {"https:///media.test/a.jpg", "source must be an absolute http(s) URL"},
      {std::string("https://media.test/a.jpg\0.exe", 29), "source must be an absolute http(s) URL"},
      {std::string("https://media.test\0.evil.test/a.jpg", 35), "source must be an absolute http(s) URL"},
  };
  for (const Case& c : cases) EXPECT_EQ(errText([&] { p.check(c.url); }), c.want) << c.url;
  // Only the scheme rule is relaxed; the host list stays in force.
  p.allowHTTP = true;
  EXPECT_EQ(errText([&] { p.check("http://media.test/a.jpg"); }), "");

  // Hosts are compared as written: the parser's dotted rewrite of a numeric
  // host, or its decoding of escapes, is never what the list judges.
  mediaHostPolicy local = parseMediaHosts("127.0.0.1,2130706433");
  local.allowHTTP = true;
  for (auto [url, want] : std::vector<std::pair<std::string, std::string>>{
           {"http://127.0.0.1:9/a", ""},
           {"http://2130706433:9/a", ""},
           {"http://0x7f.1:9/a", "source host \"0x7f.1\" is not an allowed media origin"},
           {"http://127.1/a", "source host \"127.1\" is not an allowed media origin"},
           {"http://0177.0.0.1/a", "source host \"0177.0.0.1\" is not an allowed media origin"},
           {"http://127.0.0.01/a", "source host \"127.0.0.01\" is not an allowed media origin"},
           {"http://127%2e0.0.1/a", "source host \"127%2e0.0.1\" is not an allowed media origin"},
       }) {
    EXPECT_EQ(errText([&] { local.check(url); }), want) << url;
  }
  // The check returns the written host beside the parsed URL, so later steps need not rely on the
  // parser's version of it.
  mediaHostPolicy::checked c = local.check("http://2130706433:9/a?x=1#f");
  EXPECT_EQ(c.host, "2130706433");
  EXPECT_EQ(c.url.port, 9);

  struct Written {
    std::string url, host;
  };
  // The host is what stands between "//" and the first slash, question mark or hash, less user
  // info, port and brackets, with its case kept. An @ after the question mark or hash is not user
  // info, so "h.test" wins over "evil.test". No "//" or an unclosed bracket gives an empty host.
  for (const Written& w : std::vector<Written>{{"https://MEDIA.test:8443/a", "MEDIA.test"},
                                               {"https://u:p@h.test/a", "h.test"},
                                               {"https://[::FFFF:127.0.0.1]:9/a", "::FFFF:127.0.0.1"},
                                               {"http://h.test?x=@evil.test/", "h.test"},
                                               {"http://h.test#@evil.test/", "h.test"},
                                               {"http://2130706433", "2130706433"},
                                               {"http:/h.test/a", ""},
                                               {"http://[::1/a", ""},
                                               {"mailto:a@b", ""}}) {
    EXPECT_EQ(writtenHost(w.url), w.host) << w.url;
  }
}

TEST(HostPolicy, Settings) {
  struct Case {
    std::string value;
    int64_t want;
  };
  // Values that are not positive whole numbers fall back to the default of 448, and blanks around
  // a number are ignored. The shift by 20 turns MiB into bytes: " 100 " gives 104857600.
  for (const Case& c : std::vector<Case>{{"0", 448}, {"-3", 448}, {"1.5", 448}, {"abc", 448}, {" 100 ", 100}, {"", 448}}) {
    ::setenv("VUX_TEST_MIB", c.value.c_str(), 1);
    EXPECT_EQ(envMiB("VUX_TEST_MIB", 448), c.want << 20) << c.value;
  }
  ::unsetenv("VUX_TEST_MIB");
  // The accepted words are trimmed and matched in any case; "on" is not one of them and leaves
  // plain HTTP off.
  for (auto [v, want] : std::vector<std::pair<std::string, bool>>{{" TRUE ", true}, {"Yes", true}, {"1", true},
                                                                  {"on", false}, {"2", false}}) {
    ::setenv("ARTIFACT_MEDIA_ALLOW_HTTP", v.c_str(), 1);
    EXPECT_EQ(mediaPolicyFromEnv().hosts.allowHTTP, want) << v;
  }
  ::unsetenv("ARTIFACT_MEDIA_ALLOW_HTTP");
  mediaPolicy d = mediaPolicyFromEnv();
  EXPECT_EQ(d.caps[mediaKind::mediaImage], 30 << 20);
  EXPECT_EQ(d.caps[mediaKind::mediaAudio], 60 << 20);
  EXPECT_EQ(d.caps[mediaKind::mediaFont], 16 << 20);
  EXPECT_EQ(d.caps[mediaKind::mediaVideo], int64_t(448) << 20);
  // The budget exceeds the largest single cap, so one full video of 448 MiB fits and leaves 64 MiB
  // for the job's other media.
  EXPECT_EQ(d.jobBudget, int64_t(512) << 20);
  // Loopback is off unless switched on, which is why the Downloads fixture has to set it to reach
  // its server.
  EXPECT_FALSE(d.hosts.allowLoopback);
}

TEST(Sniff, KindsAndTheirRefusals) {
  // Builds a box of 24 bytes, matching its 0x18 size: 8 for size and type, 4 for the brand, 12
  // zeros. The literal is split before "ftyp" because a hex escape would otherwise take in the "f"
  // as another digit.
  auto iso = [](std::string brand) { return std::string("\0\0\0\x18" "ftyp", 8) + brand + std::string(12, '\0'); };
  const std::string mp3 = std::string("\xff\xfb\x90\x64", 4) + std::string(100, '\0');
  struct Case {
    std::string name, head;
    mediaKind kind;
    std::string want;
  };
  // For the ISO container the brand decides: heic passes as an image but not as video, while isom
  // passes as video and as audio. A refusal names the wanted kind and what the bytes look like,
  // and an empty body is reported as text/plain.
  std::vector<Case> cases = {
      {"png", png(64), mediaKind::mediaImage, ""},
      {"heic as image", iso("heic"), mediaKind::mediaImage, ""},
      {"avif as image or video", iso("avif"), mediaKind::mediaImageOrVideo, ""},
      {"heic as video", iso("heic"), mediaKind::mediaVideo, "source is not a video media (looks like unrecognised data)"},
      {"mp4 as video", iso("isom"), mediaKind::mediaVideo, ""},
      {"mp4 as audio", iso("isom"), mediaKind::mediaAudio, ""},
      {"m4a as audio", iso("M4A "), mediaKind::mediaAudio, ""},
      {"mp3 frame", mp3, mediaKind::mediaAudio, ""},
      {"flac", "fLaC" + std::string(40, '\0'), mediaKind::mediaAudio, ""},
      {"matroska", std::string("\x1a\x45\xdf\xa3", 4) + std::string(40, '\0'), mediaKind::mediaVideo, ""},
      {"ttf", std::string("\0\1\0\0", 4) + "abc", mediaKind::mediaFont, ""},
      {"otf", "OTTOabc", mediaKind::mediaFont, ""},
      {"woff", "wOFFabcd", mediaKind::mediaFont, "source is not a font media (looks like font/woff)"},
      {"html", "<!DOCTYPE html><html>x</html>", mediaKind::mediaImage, "source is not an image media (looks like text/html)"},
      {"empty", "", mediaKind::mediaImage, "source is not an image media (looks like text/plain)"},
      {"control bytes", std::string("\x01\x02\x03\x04zz", 6), mediaKind::mediaAudio,
       "source is not an audio media (looks like unrecognised data)"},
  };
  for (const Case& c : cases) EXPECT_EQ(errText([&] { sniffMedia(c.head, c.kind); }), c.want) << c.name;
}

TEST(Texts, SizesPathsAndExtensions) {
  // KiB and MiB are rounded to whole numbers, so 1536 bytes, 1.5 KiB, shows as "2 KiB". GiB keeps
  // one decimal: 3 × 2^29 bytes is "1.5 GiB". Different sizes can therefore print alike, as the 4
  // KiB refusal further down shows.
  EXPECT_EQ(humanBytes(1023), "1023 bytes");
  EXPECT_EQ(humanBytes(1536), "2 KiB");
  EXPECT_EQ(humanBytes(int64_t(448) << 20), "448 MiB");
  EXPECT_EQ(humanBytes(int64_t(3) << 29), "1.5 GiB");
  // The cut is made at the question mark, which takes a later fragment with it; with no query the
  // fragment stays.
  EXPECT_EQ(pathFromURL("https://h/a.jpg?x=1.png#f"), "https://h/a.jpg");
  EXPECT_EQ(pathFromURL("https://h/a.jpg#f"), "https://h/a.jpg#f");
  // Only a short lower-case extension on the last path segment is kept, and everything else
  // becomes ".bin", so nothing from a URL can add a slash or an odd character to a file name.
  // Query and fragment are ignored, so "a.mp4?sig=a.exe" gives ".mp4".
  for (auto [url, ext] : std::vector<std::pair<std::string, std::string>>{
           {"https://h/a.mp4?sig=a.exe", ".mp4"},
           {"https://h/a.JPG", ".bin"},
           {"https://h/a.toolong", ".bin"},
           {"https://h/a.x/../../etc", ".bin"},
           {"https://h/a.m4a#frag", ".m4a"},
           {"https://h/noext", ".bin"},
           {"https://h/a.j%2Fg", ".bin"},
           {"https://h/a.", ".bin"}}) {
    EXPECT_EQ(safeExtFromURL(url), ext) << url;
  }
  // The type is trimmed and lower-cased and its parameters are dropped. An unlisted type gives an
  // empty string rather than ".bin", which lets a caller tell that it is unknown.
  EXPECT_EQ(extForContentType(" Image/JPEG; charset=x"), ".jpg");
  EXPECT_EQ(extForContentType("video/quicktime"), ".mov");
  EXPECT_EQ(extForContentType("image/gif"), "");
  // The reason is shown only for a mediaError. The text of another exception is left out, which
  // keeps network detail away from the user.
  EXPECT_EQ(userSafeDownloadError("the song", std::make_exception_ptr(mediaError("source returned HTTP 403"))),
            "failed to download the song: source returned HTTP 403");
  EXPECT_EQ(userSafeDownloadError("the song", std::make_exception_ptr(Error("dial tcp: refused"))),
            "failed to download the song");
}

class Downloads : public ::testing::Test {
 protected:
  // The fake server speaks plain HTTP on loopback, so both switches are needed before a download
  // can reach it. The budget of 6000 is above the image cap but below two full images, which lets
  // tests hit either limit separately.
  void SetUp() override {
    policy.hosts = parseMediaHosts("127.0.0.1");
    policy.hosts.allowHTTP = true;
    policy.hosts.allowLoopback = true;
    policy.caps = {{mediaKind::mediaImage, 4096},
                   {mediaKind::mediaVideo, 8192},
                   {mediaKind::mediaAudio, 4096},
                   {mediaKind::mediaImageOrVideo, 8192},
                   {mediaKind::mediaFont, 4096}};
    policy.jobBudget = 6000;
  }
  // The chooser ignores the answer and returns the given target. A null budget leaves the per-kind
  // cap as the size limit, and copied, when given, receives the number of bytes written even if
  // the download fails.
  downloadResult get(const std::string& path, mediaKind kind, byteBudget* b, const std::string& target,
                     int64_t* copied = nullptr, const Context& ctx = Context::Background()) {
    return downloadMediaAsWith(policy, ctx, fake.URL() + path, kind, b,
                               [&](const net::Response&, int64_t) { return target; }, copied);
  }
  // Sends body in chunks without a declared length.
  void chunked(const std::string& path, std::string body) {
    // The body is captured by value because the handler runs after this method has returned.
    fake.OnRaw("GET", path, [body](httpd::Request&, httpd::ResponseWriter& w) {
      w.WriteHeader(200);
      for (size_t i = 0; i < body.size(); i += 1000) {
        w.Write(std::string_view(body).substr(i, 1000));
        // Flushing after each 1000 bytes sends the headers before the total is known, so no length
        // can be declared.
        w.Flush();
      }
    });
  }
  FakeServer fake;
  mediaPolicy policy;
  base::TempDir dir{"vux-fetch-*"};
};

TEST_F(Downloads, WritesANewPrivateFile) {
  // Exactly 4096 bytes, the image cap, to show that the limit itself is allowed.
  fake.On("GET", "/a.png", Reply::Text(200, png(4096)));
  byteBudget b(6000);
  downloadResult r = get("/a.png?sig=1", mediaKind::mediaImage, &b, dir.Join("a.png"));
  EXPECT_EQ(r.path, dir.Join("a.png"));
  EXPECT_EQ(r.bytes, 4096);
  EXPECT_EQ(slurp(r.path), png(4096));
  struct stat st {};
  ASSERT_EQ(::stat(r.path.c_str(), &st), 0);
  // Readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(b.left(), 6000 - 4096);  // kept charged
  // The target exists now: refused, and the file is left as it was.
  std::string err = errText([&] { get("/a.png", mediaKind::mediaImage, nullptr, dir.Join("a.png")); });
  // Only part of the text is matched, as the rest of the message is not pinned here.
  EXPECT_NE(err.find("file exists"), std::string::npos) << err;
  EXPECT_EQ(slurp(r.path), png(4096));
  EXPECT_EQ(b.left(), 6000 - 4096);
}

TEST_F(Downloads, Refusals) {
  // The redirect points at the same allowed server, so only the ban on redirects can refuse it,
  // and the count at the end shows whether it was followed.
  fake.On("GET", "/moved", Reply::Status(302).Header("Location", fake.URL() + "/a.png"));
  fake.On("GET", "/nolocation", Reply::Status(302));
  fake.On("GET", "/empty", Reply::Status(204));
  // A valid PNG with status 206 is still refused, because a partial answer is not the whole file.
  fake.On("GET", "/partial", Reply::Text(206, png(100)));
  fake.On("GET", "/gone", Reply::Text(404, "nope"));
  // One byte over the cap with a declared length. 4097 and 4096 both round to 4 KiB, hence the odd
  // wording expected below.
  fake.On("GET", "/big", Reply::Text(200, png(4097)));
  fake.On("GET", "/page", Reply::Text(200, "<html><body>login</body></html>"));
  fake.On("GET", "/nothing", Reply::Text(200, ""));
  struct Case {
    std::string path, want;
  };
  std::vector<Case> cases = {
      {"/moved", "source redirected, which is not allowed"},
      {"/nolocation", "source returned HTTP 302"},
      {"/empty", "source returned HTTP 204"},
      {"/partial", "source returned HTTP 206"},
      {"/gone", "source returned HTTP 404"},
      {"/big", "source is 4 KiB, above the 4 KiB limit for image media"},
      {"/page", "source is not an image media (looks like text/html)"},
      {"/nothing", "source is not an image media (looks like text/plain)"},
  };
  for (const Case& c : cases) {
    std::string target = dir.Join("t" + c.path.substr(1));
    // The exception itself is kept, not just its text, so that its type can be checked as well.
    std::exception_ptr e;
    try {
      get(c.path, mediaKind::mediaImage, nullptr, target);
    } catch (...) {
      e = std::current_exception();
    }
    // Stops the test if nothing was thrown, since the checks below need an exception to look into.
    ASSERT_TRUE(e) << c.path;
    EXPECT_EQ(ErrorText(e), c.want) << c.path;
    // This type is what lets the message be shown to the user.
    EXPECT_TRUE(errors::As<mediaError>(e)) << c.path;
    EXPECT_FALSE(base::Exists(target)) << c.path;
  }
  EXPECT_EQ(fake.Count("/a.png"), 0u);  // the redirect was not followed
}

TEST_F(Downloads, CapWithoutDeclaredLength) {
  // 5000 bytes pass the cap only while being read, because the answer declares no length. The
  // message therefore gives no size, unlike the one for "/big".
  chunked("/over", png(5000));
  chunked("/exact", png(4096));
  byteBudget b(6000);
  int64_t copied = 0;
  std::string err = errText([&] { get("/over", mediaKind::mediaImage, &b, dir.Join("over.png"), &copied); });
  EXPECT_EQ(err, "source exceeds the 4 KiB limit for image media");
  EXPECT_EQ(copied, 4097);  // cap + 1 bytes were written, then the file went
  EXPECT_FALSE(base::Exists(dir.Join("over.png")));
  // The charge for the failed download is returned in full. Without that, 1903 bytes would be left
  // and the next download of 4096 would fail.
  EXPECT_EQ(b.left(), 6000);
  EXPECT_EQ(get("/exact", mediaKind::mediaImage, &b, dir.Join("exact.png")).bytes, 4096);
}

TEST_F(Downloads, ParallelDownloadsShareOneBudget) {
  // Each body of 4000 is under the 8192 cap for this kind, so only the shared budget can stop one:
  // together they need 8000 of 6000.
  chunked("/v1", png(4000));
  chunked("/v2", png(4000));
  byteBudget b(6000);
  std::string e1, e2;
  std::thread t1([&] { e1 = errText([&] { get("/v1", mediaKind::mediaImageOrVideo, &b, dir.Join("v1")); }); });
  std::thread t2([&] { e2 = errText([&] { get("/v2", mediaKind::mediaImageOrVideo, &b, dir.Join("v2")); }); });
  // Both threads must have finished before their results, the files and the budget are read.
  t1.join();
  t2.join();
  // Exactly one fails, its file is gone and its bytes are back.
  EXPECT_TRUE(e1.empty() != e2.empty()) << e1 << " | " << e2;
  // Which download loses depends on timing. One of the texts is empty, so joining them gives the
  // loser's message either way.
  EXPECT_EQ(e1 + e2, "the job's source media exceeds its 6 KiB budget");
  EXPECT_EQ(base::Exists(dir.Join("v1")), e1.empty());
  EXPECT_EQ(base::Exists(dir.Join("v2")), e2.empty());
  // The winner keeps its 4000 and the loser's share is returned: 6000 - 4000 = 2000.
  EXPECT_EQ(b.left(), 2000);
  // A declared length over what is left is refused before any byte.
  fake.On("GET", "/declared", Reply::Text(200, png(3000)));
  // 3000 is below the image cap but above the 2000 left.
  EXPECT_EQ(errText([&] { get("/declared", mediaKind::mediaImage, &b, dir.Join("d")); }),
            "the job's source media exceeds its 6 KiB budget");
}

TEST_F(Downloads, ChooserSkipsAndSeesTheAnswer) {
  Reply typed;
  typed.body = png(100);
  typed.headers = {{"Content-Type", "image/png"}};
  fake.On("GET", "/a.png", typed);
  std::string seenType;
  int64_t seenCap = 0;
  // The chooser runs with the answer's headers and the cap in force, and an empty path from it
  // means skip: the call succeeds with no path and zero bytes.
  downloadResult r = downloadMediaAsWith(policy, Context::Background(), fake.URL() + "/a.png", mediaKind::mediaImage,
                                         nullptr, [&](const net::Response& resp, int64_t cap) {
                                           seenType = resp.headers.Get("Content-Type");
                                           seenCap = cap;
                                           return std::string();
                                         });
  EXPECT_EQ(r.path, "");
  EXPECT_EQ(r.bytes, 0);
  EXPECT_EQ(seenType, "image/png");
  EXPECT_EQ(seenCap, 4096);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

TEST_F(Downloads, SlowBodyEndsWithTheCallersDeadlineAndARedactedLog) {
  Reply slow = Reply::Text(200, png(3000));
  // The server stalls for 3 s after 1000 bytes, far beyond the caller's 300 ms, so the deadline
  // strikes in the middle of the body.
  slow.mid_body_at = 1000;
  slow.mid_body_delay_ms = 3000;
  fake.On("GET", "/slow.png", slow);
  std::exception_ptr e;
  try {
    get("/slow.png?X-Amz-Signature=secretsig", mediaKind::mediaImage, nullptr, dir.Join("slow.png"), nullptr,
        Context::Background().WithTimeout(300ms));
  } catch (...) {
    e = std::current_exception();
  }
  ASSERT_TRUE(e);
  // A deadline is not a refusal of the source, so it has another type, and the user's text below
  // omits the reason.
  EXPECT_FALSE(errors::As<mediaError>(e));
  // The part already received must not stay behind under the target name.
  EXPECT_FALSE(base::Exists(dir.Join("slow.png")));
  // The log form keeps method, host and port but drops path and query, where a signed URL carries
  // its signature.
  std::string logged = redactErr(e);
  EXPECT_EQ(logged.find("secretsig"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("/slow.png"), std::string::npos) << logged;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(logged.rfind(fmt::format("Get 127.0.0.1:{}: ", fake.Port()), 0), 0u) << logged;
  EXPECT_EQ(userSafeDownloadError("source media", e), "failed to download source media");
}

// A host allowed as written is resolved as written and that address is
// the one connected to; its address is still checked.
TEST_F(Downloads, NumericHostsAreResolvedAsWritten) {
  fake.On("GET", "/a.png", Reply::Text(200, png(100)));
  // With "*" the host list accepts everything, which leaves the address check as the only one that
  // can refuse.
  policy.hosts = parseMediaHosts("*");
  policy.hosts.allowHTTP = true;
  policy.hosts.allowLoopback = true;
  const std::string url = fmt::format("http://2130706433:{}/a.png", fake.Port());
  EXPECT_EQ(downloadMediaAsWith(policy, Context::Background(), url, mediaKind::mediaImage, nullptr,
                                [&](const net::Response&, int64_t) { return dir.Join("n.png"); })
                .bytes,
            100);
  EXPECT_EQ(fake.Count("/a.png"), 1u);
  policy.hosts.allowLoopback = false;
  // The same URL fails once loopback is off. The message is the one used for an unlisted host and
  // shows the host as written, not the address it led to.
  EXPECT_EQ(errText([&] {
              downloadMediaAsWith(policy, Context::Background(), url, mediaKind::mediaImage, nullptr,
                                  [&](const net::Response&, int64_t) { return dir.Join("m.png"); });
            }),
            "source host \"2130706433\" is not an allowed media origin");
  // Still one request, the earlier one: the refusal came before anything was sent.
  EXPECT_EQ(fake.Count("/a.png"), 1u);
}

TEST_F(Downloads, ResolvedAddressesAreCheckedEvenForAnyHost) {
  fake.On("GET", "/a.png", Reply::Text(200, png(100)));
  policy.hosts = parseMediaHosts("*");
  policy.hosts.allowHTTP = true;
  policy.hosts.allowLoopback = false;
  // Covers loopback as an address, as a name, as IPv6 and as IPv4 mapped into IPv6, plus
  // link-local addresses of both families and the unspecified address. The expected text matters,
  // because a plain connection failure on port 1 would also be an error but not this one.
  for (std::string url : std::vector<std::string>{
           fake.URL() + "/a.png", fmt::format("http://localhost:{}/a.png", fake.Port()),
           "http://169.254.169.254/latest/meta-data/", "http://0.0.0.0:1/x", "http://[::1]:1/x",
           "http://[::ffff:127.0.0.1]:1/x", "http://[fe80::1]:1/x"}) {
    std::string err = errText(
        [&] { downloadMediaAsWith(policy, Context::Background(), url, mediaKind::mediaImage, nullptr,
                                  [&](const net::Response&, int64_t) { return dir.Join("x"); }); });
    EXPECT_TRUE(err.find("is not an allowed media origin") != std::string::npos) << url << ": " << err;
  }
  // The first two URLs do lead to the running server, so a zero here shows that they were stopped
  // before a request.
  EXPECT_EQ(fake.Count("/a.png"), 0u);
}

}  // namespace
}  // namespace vux::artifactsvc
