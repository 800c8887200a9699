// Clients that try to take the camera server down for everyone: FTP paths
// far deeper than a camera's.
#include "c2c/helpers.h"

namespace c2ctest {
namespace {

// An FTP client refused a path deeper or longer than a camera uses gets a
// 5xx reply and no folder is made for it; the session goes on.
constexpr const char* kDeepFTPClient = R"(
import ftplib, io, ssl, sys
port, user, password = sys.argv[1:4]
f = ftplib.FTP_TLS(context=ssl._create_unverified_context())
f.connect("127.0.0.1", int(port), timeout=30)
f.auth()
f.login(user, password)
f.prot_p()
deep = "/a" * 2000
def ask(what, fn):
    try:
        fn()
        print(what + ": ok")
    except ftplib.all_errors as e:
        print(what + ":", e)
ask("cwd", lambda: f.cwd(deep))
ask("mkd", lambda: f.mkd(deep))
ask("size", lambda: f.size(deep + "/X.JPG"))
ask("stor", lambda: f.storbinary("STOR " + deep + "/X.JPG", io.BytesIO(b"x")))
ask("stor65", lambda: f.storbinary("STOR " + "/d" * 64 + "/X.JPG", io.BytesIO(b"x")))
ask("cwd65", lambda: f.cwd("/d" * 65))
ask("cwd64", lambda: f.cwd("/e" * 64))
ask("cwd-more", lambda: f.cwd("f/" * 30))
ask("stor-ok", lambda: f.storbinary("STOR /DCIM/OK.JPG", io.BytesIO(b"fine")))
f.quit()
)";

TEST(Hostile, FTPPathsPastTheLimitsAreRefused) {
  Env e;
  e.Start();
  vux::base::RunOptions o;
  o.argv = {"python3", "-c", kDeepFTPClient, e.port, kUser, kPassword};
  o.timeout = std::chrono::seconds(60);
  auto r = vux::base::RunUnchecked(o);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << e.Log();
  const std::string longMsg = "filename not allowed: invalid path: longer than 1024 bytes";
  const std::string deepMsg = "filename not allowed: invalid path: deeper than 64 levels";
  EXPECT_EQ(r.out, "cwd: 550 " + longMsg + "\nmkd: 553 " + longMsg + "\nsize: 550 " + longMsg + "\nstor: 553 " +
                       longMsg + "\nstor65: 553 " + deepMsg + "\ncwd65: 550 " + deepMsg +
                       "\ncwd64: ok\ncwd-more: 550 " + deepMsg + "\nstor-ok: ok\n")
      << e.Log();
  ASSERT_EQ(e.Completed().size(), 1u) << e.Log();
}

}  // namespace
}  // namespace c2ctest
