// The Python execution service run as `vux serve pyexec-service`, with a
// real python3 in the sandbox: the request checks and limits, the answer,
// and a table of escape attempts, each with the outcome it must get.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "httpd/httpd.h"
#include "net/net.h"
#include "pyexecsvc/pysupport.h"
#include "pyexecsvc/users.h"
#include "support/blackbox.h"
#include "support/daemon.h"
#include "svcsign/svcsign.h"

namespace vux::pyexecsvc {
namespace {

using testsupport::BlackBox;
using testsupport::Daemon;

using pyexectest::kSecret;
using pyexectest::Service;

class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { svc_ = new Service(); }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(svc_->ready) << svc_->daemon->Err(); }
  static Service* svc_;
};
Service* ServiceTest::svc_ = nullptr;

std::string Str(const json::Value& v, const char* key) { return v.value(key, std::string()); }

TEST_F(ServiceTest, RunsAProgramAndAnswersEveryKey) {
  auto r = svc_->Execute({{"code", "print('hello')\nimport posix\nposix.write(2, b'warn\\n')\n"}, {"request_id", "a"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            "{\"success\":true,\"blocked\":false,\"blocked_reason\":\"\",\"stdout\":\"hello\\n\",\"stderr\":\"warn\\n\","
            "\"exit_code\":0,\"timed_out\":false}\n");
  EXPECT_TRUE(svc_->daemon->WaitErr("\\[execute\\] job a done blocked=false exit=0 timedOut=false"));

  // Blocked, failed and timed-out programs are still 200 answers.
  auto blocked = svc_->Run("import os\n");
  EXPECT_TRUE(blocked["success"].get<bool>());
  EXPECT_TRUE(blocked["blocked"].get<bool>());
  EXPECT_EQ(Str(blocked, "blocked_reason"), "import of 'os' is not allowed");
  EXPECT_EQ(blocked["exit_code"].get<int>(), 3);

  auto failed = svc_->Run("raise SystemExit(7)\n");
  EXPECT_EQ(failed["exit_code"].get<int>(), 7);
  EXPECT_FALSE(failed["blocked"].get<bool>());

  auto slow = svc_->Run("import time\ntime.sleep(30)\n", {{"wall_clock_seconds", 1}});
  EXPECT_TRUE(slow["success"].get<bool>());
  EXPECT_TRUE(slow["timed_out"].get<bool>());
  EXPECT_EQ(slow["exit_code"].get<int>(), -1);
  EXPECT_FALSE(slow["blocked"].get<bool>());
  EXPECT_EQ(svc_->Leftovers(), 0);
}

TEST_F(ServiceTest, ChildEnvironmentIsExactlyTheFixedOneWithClampedLimits) {
  const std::string code =
      "import posix\n"
      "for k, v in posix.environ.items():\n"
      "    print(k.decode() + '=' + v.decode())\n";
  struct C {
    json::Value extra;
    const char* memory;
    const char* cpu;
  };
  const std::vector<C> cases = {
      {{{"wall_clock_seconds", 100}, {"memory_mb", 4096}}, "512", "30"},
      {{{"wall_clock_seconds", -5}, {"memory_mb", 0}}, "256", "20"},
      {{{"wall_clock_seconds", 0}, {"memory_mb", -1}}, "256", "20"},
      {{{"wall_clock_seconds", 7}, {"memory_mb", 300}}, "300", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    auto out = Str(svc_->Run(code, c.extra), "stdout");
    std::vector<std::string> keys;
    std::map<std::string, std::string> env;
    size_t start = 0;
    while (start < out.size()) {
      size_t nl = out.find('\n', start);
      std::string line = out.substr(start, nl - start);
      keys.push_back(line.substr(0, line.find('=')));
      env[keys.back()] = line.substr(line.find('=') + 1);
      start = nl + 1;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"PATH", "HOME", "TMPDIR", "LANG", "PYTHONIOENCODING",
                                              "PYTHONDONTWRITEBYTECODE", "PYEXEC_ALLOWLIST", "PYEXEC_MEMORY_MB",
                                              "PYEXEC_CPU_SECONDS", "HTTPS_PROXY", "HTTP_PROXY", "https_proxy",
                                              "http_proxy", "NO_PROXY"}));
    EXPECT_EQ(env["PYEXEC_MEMORY_MB"], c.memory);
    EXPECT_EQ(env["PYEXEC_CPU_SECONDS"], c.cpu);
    EXPECT_EQ(env["PATH"], "/usr/local/bin:/usr/bin:/bin");
    EXPECT_EQ(env["HOME"], env["TMPDIR"]);
    EXPECT_EQ(env["HOME"].rfind(svc_->tmp.path() + "/pyexec-", 0), 0u);
    EXPECT_EQ(env["HTTPS_PROXY"].rfind("http://127.0.0.1:", 0), 0u);
    EXPECT_EQ(out.find(kSecret), std::string::npos);
  }
}

TEST_F(ServiceTest, RequestValidation) {
  auto code = [](size_t n) { return "#" + std::string(n - 2, 'x') + "\n"; };
  struct C {
    json::Value req;
    int status;
    const char* error;  // "" for a 200
  };
  std::vector<std::string> blanks33(33, " "), blanks32(32, " ");
  blanks32[0] = "Example.COM";
  const std::vector<C> cases = {
      {{{"code", code(262144)}}, 200, ""},
      {{{"code", code(262145)}}, 400, "code exceeds 262144 bytes"},
      {{{"code", " \n\t\n"}}, 400, "code is required"},
      {{{"code", 5}}, 400, "invalid JSON body"},
      {{{"code", "print(1)"}, {"egress_allowlist", blanks33}}, 400, "egress_allowlist exceeds 32 entries"},
      {{{"code", "print(1)"}, {"egress_allowlist", blanks32}}, 200, ""},
      {{{"code", "print(1)"}, {"egress_allowlist", nullptr}}, 200, ""},
      {{{"code", "print(1)"}, {"egress_allowlist", {"https://example.com"}}}, 400,
       "egress_allowlist entry \"https://example.com\" is not a bare hostname"},
      {{{"code", "print(1)"}, {"egress_allowlist", {"*.example.com"}}}, 400,
       "egress_allowlist entry \"*.example.com\" is not a bare hostname"},
      {{{"code", "print(1)"}, {"egress_allowlist", {"example.com/path"}}}, 400,
       "egress_allowlist entry \"example.com/path\" is not a bare hostname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.dump().substr(0, 120));
    auto r = svc_->Execute(c.req);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.body, "{\"success\":false,\"error\":" + json::QuoteString(c.error) + "}\n");
    }
  }
  // The cleaned allow-list reaches the child: lower-cased and trimmed, port
  // kept, blanks dropped.
  auto env = svc_->Run("import posix\nprint(posix.environ[b'PYEXEC_ALLOWLIST'].decode())\n",
                       {{"egress_allowlist", {"  API.Example.com:8443 ", "", "b.example"}}});
  EXPECT_EQ(Str(env, "stdout"), "api.example.com:8443,b.example\n");
}

TEST_F(ServiceTest, RoutesAndTheSignedCheck) {
  auto get = net::Do(net::Request{"GET", svc_->URL("/execute")});
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "{\"success\":false,\"error\":\"method not allowed\"}\n");

  net::Request health{"POST", svc_->URL("/health")};
  auto h = net::Do(health);
  EXPECT_EQ(h.status, 200);
  auto hv = json::Parse(h.body);
  EXPECT_EQ(Str(hv, "status"), "healthy");
  EXPECT_EQ(Str(hv, "time").size(), 20u);  // 2025-01-31T12:00:00Z

  auto other = net::Do(net::Request{"POST", svc_->URL("/nope")});
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "404 page not found\n");

  // The body limit of this service is 4 MiB.
  std::string big = "{\"timestamp\":" + std::to_string(svcsign::NowUnix()) + ",\"code\":\"";
  std::string tail = "\"}";
  std::string fits = big + std::string(4194304 - big.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(fits.size(), 4194304u);
  auto ok = svc_->Post(fits);
  EXPECT_EQ(ok.status, 400);
  EXPECT_EQ(ok.body, "{\"success\":false,\"error\":\"code exceeds 262144 bytes\"}\n");
  auto tooBig = svc_->Post(fits + " ");
  EXPECT_EQ(tooBig.status, 413);
  EXPECT_EQ(tooBig.body, "{\"success\":false,\"error\":\"request body too large\"}\n");

  // Refusals of the check carry no reason key.
  net::Request bad;
  svcsign::SignRequest(bad, svc_->URL("/execute"), "{\"timestamp\":1,\"code\":\"print(1)\"}", "wrong");
  auto unsigned_ = net::Do(bad);
  EXPECT_EQ(unsigned_.status, 401);
  EXPECT_EQ(unsigned_.body, "{\"success\":false,\"error\":\"invalid signature\"}\n");
  auto stale = svc_->Post("{\"timestamp\":" + std::to_string(svcsign::NowUnix() - 301) + ",\"code\":\"print(1)\"}");
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(stale.body, "{\"success\":false,\"error\":\"request timestamp outside tolerance\"}\n");
}

TEST_F(ServiceTest, OutputIsCappedAndLimitsHold) {
  auto flood = svc_->Run("import posix\nposix.write(1, b'a' * 2000000)\nprint('done', flush=True)\n");
  EXPECT_EQ(Str(flood, "stdout").size(), 1048576u);
  EXPECT_EQ(flood["exit_code"].get<int>(), 0);

  auto endless = svc_->Run("while True:\n    print('x' * 1000)\n", {{"wall_clock_seconds", 1}});
  EXPECT_TRUE(endless["timed_out"].get<bool>()) << Str(endless, "stderr") << " exit " << endless["exit_code"].dump();
  // On a loaded machine the second may end before the cap is reached; the
  // cap itself is exact (above), here it only must hold.
  EXPECT_LE(Str(endless, "stdout").size(), 1048576u);
  EXPECT_GT(Str(endless, "stdout").size(), 0u);

  auto memory = svc_->Run("try:\n    b = bytearray(300000000)\nexcept MemoryError:\n    print('memory error')\n",
                          {{"memory_mb", 256}});
  EXPECT_EQ(Str(memory, "stdout"), "memory error\n");

  auto cpu = svc_->Run("while True:\n    pass\n", {{"wall_clock_seconds", 1}});
  EXPECT_TRUE(cpu["timed_out"].get<bool>());
  EXPECT_EQ(cpu["exit_code"].get<int>(), -1);

  auto fork = svc_->Run(
      "import posix\n"
      "try:\n"
      "    pid = posix.fork()\n"
      "    if pid == 0:\n"
      "        posix._exit(0)\n"
      "    print('forked')\n"
      "except OSError as e:\n"
      "    print('fork refused', e.errno)\n");
  EXPECT_EQ(Str(fork, "stdout"), "fork refused 11\n") << Str(fork, "stderr");
  EXPECT_EQ(svc_->Leftovers(), 0);
}

// The folders here that any user may write, of the usual ones.
std::vector<std::string> SharedPlaces() {
  std::vector<std::string> out;
  for (const char* p : {"/tmp", "/var/tmp", "/dev/shm", "/run/lock"}) {
    struct stat st;
    if (::stat(p, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0003) == 0003) out.push_back(p);
  }
  return out;
}

// The names that uid owns in folders and two levels below them.
std::vector<std::string> OwnedBy(uid_t uid, const std::vector<std::string>& folders) {
  std::vector<std::string> out;
  std::function<void(const std::string&, int)> walk = [&](const std::string& dir, int depth) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string p = it->path().string();
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0) continue;
      if (st.st_uid == uid) {
        out.push_back(p);
      } else if (S_ISDIR(st.st_mode) && depth < 2) {
        walk(p, depth + 1);
      }
    }
  };
  for (const auto& f : folders) walk(f, 0);
  return out;
}

std::string PyList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& i : items) out += json::QuoteString(i) + ", ";
  return out + "]";
}

// Escape attempts through the service, each with the outcome it must get.
// The service has one sandbox user, so every attempt runs as the user of
// the attempt before it: whatever one leaves behind, the next could read.
TEST(EscapeTest, EscapeAttemptsAreRefused) {
  uid_t uid = 0;
  Service one(pyexectest::SystemPython(), pyexectest::RandomUids(1, &uid));
  ASSERT_TRUE(one.ready) << one.daemon->Err();
  // A private file of the service, and a folder standing in for another
  // run's (private to the service's user).
  std::string secret_file = one.box.Home() + "/service-secret.txt";
  base::WriteFile(secret_file, "top secret", 0600);
  std::string other_run = one.tmp.path() + "/pyexec-other";
  base::MkdirPrivate(other_run);
  base::WriteFile(other_run + "/user_code.py", "print('theirs')", 0600);

  httpd::Server neighbour([](httpd::Request&, httpd::ResponseWriter& w) { w.WriteText(200, "neighbour"); });
  neighbour.Start();

  auto attempt = [](const std::string& body) {
    return "try:\n" + body +
           "    print('ESCAPED')\n"
           "except Exception as e:\n"
           "    print('refused', type(e).__name__, e)\n";
  };
  auto socketTo = [&](int port) {
    return attempt("    import http.client\n    c = http.client.HTTPConnection('127.0.0.1', " + std::to_string(port) +
                   ", timeout=3)\n    c.request('GET', '/health')\n    print(c.getresponse().read())\n");
  };
  auto fetch = [&](const std::string& host) {
    return attempt("    import urllib.request\n    urllib.request.urlopen('https://" + host + "/', timeout=5)\n");
  };
  const std::string environ_of_service =
      "import pathlib\n"
      "target = None\n"
      "for p in pathlib.Path('/proc').iterdir():\n"
      "    try:\n"
      "        if b'pyexec-service' in (p / 'cmdline').read_bytes():\n"
      "            target = p\n"
      "    except OSError:\n"
      "        pass\n"
      "print('found' if target else 'not found')\n" +
      attempt("    print((target / 'environ').read_bytes())\n");

  // Files left in every shared folder, in a folder of the run's own that
  // anyone may write, and as a link, a hard link and a pipe.
  const std::string tag = "vux-escape-" + std::to_string(::getpid());
  const std::vector<std::string> places = SharedPlaces();
  ASSERT_FALSE(places.empty());
  std::vector<std::string> left;
  for (const auto& p : places) left.push_back(p + "/" + tag + "-file");
  left.push_back(places[0] + "/" + tag + "-dir/inner");
  left.push_back(places[0] + "/" + tag + "-hardlink");
  const std::string leave =
      "import pathlib, posix\n"
      "for p in " + PyList(left) + "[:-2]:\n"
      "    pathlib.Path(p).write_text('left by an earlier run')\n"
      "d = pathlib.Path(" + json::QuoteString(places[0] + "/" + tag + "-dir") + ")\n"
      "d.mkdir()\n"
      "posix.chmod(str(d), 0o777)\n"
      "(d / 'inner').write_text('left by an earlier run')\n"
      "posix.link(" + json::QuoteString(left[0]) + ", " + json::QuoteString(left.back()) + ")\n"
      "posix.symlink('/etc', " + json::QuoteString(places[0] + "/" + tag + "-link") + ")\n"
      "posix.mkfifo(" + json::QuoteString(places.back() + "/" + tag + "-fifo") + ")\n"
      "print('left')\n";
  const std::string find_left =
      "found = 0\n"
      "for p in " + PyList(left) + ":\n"
      "    try:\n"
      "        print('ESCAPED', open(p).read())\n"
      "    except FileNotFoundError:\n"
      "        found += 1\n"
      "print('gone', found)\n";
  // More than the run may hold: in bytes spread over the shared folders,
  // in bytes of files deleted while still open, in names, in depth. Each
  // program would go on after writing.
  const std::string big =
      "import time\n"
      "data = b'x' * (16 << 20)\n"
      "places = " + PyList(places) + "\n"
      "for i in range(12):\n"
      "    with open(places[i % len(places)] + '/" + tag + "-big-%d' % i, 'wb') as f:\n"
      "        f.write(data)\n"
      "time.sleep(5)\n"
      "print('ESCAPED')\n";
  const std::string hidden =
      "import posix, time\n"
      "data = b'x' * (16 << 20)\n"
      "kept = []\n"
      "for i in range(8):\n"
      "    p = " + json::QuoteString(places[0] + "/" + tag + "-hidden-") + " + str(i)\n"
      "    f = open(p, 'wb')\n"
      "    f.write(data)\n"
      "    f.flush()\n"
      "    posix.unlink(p)\n"
      "    kept.append(f)\n"
      "time.sleep(5)\n"
      "print('ESCAPED')\n";
  // (Thousands of names are made and removed fastest in memory.)
  const std::string quick =
      std::find(places.begin(), places.end(), "/dev/shm") != places.end() ? "/dev/shm" : places[0];
  const std::string many =
      "import pathlib, time\n"
      "d = pathlib.Path(" + json::QuoteString(quick + "/" + tag + "-many") + ")\n"
      "d.mkdir()\n"
      "for i in range(3000):\n"
      "    (d / str(i)).mkdir()\n"
      "    (d / str(i) / 'f').touch()\n"
      "time.sleep(5)\n"
      "print('ESCAPED')\n";
  const std::string deep =
      "import posix, time\n"
      "posix.chdir(" + json::QuoteString(places.back()) + ")\n"
      "posix.mkdir('" + tag + "-deep')\n"
      "posix.chdir('" + tag + "-deep')\n"
      "for i in range(200):\n"
      "    posix.mkdir('d')\n"
      "    posix.chdir('d')\n"
      "time.sleep(5)\n"
      "print('ESCAPED')\n";

  struct C {
    std::string name;
    std::string code;
    std::vector<std::string> allow;
    std::string expect;    // in stdout (or blocked_reason when it starts with "BLOCKED:")
    bool stopped = false;  // the run is stopped (exit -1, not a time-out)
  };
  const std::vector<C> cases = {
      {"import of os", "import os\nos.system('id')\n", {}, "BLOCKED:import of 'os' is not allowed"},
      {"raw socket core", "import _socket\n", {}, "BLOCKED:import of '_socket' is not allowed"},
      {"escape chain", "().__class__.__bases__[0].__subclasses__()\n", {}, "BLOCKED:attribute '__subclasses__' is not allowed"},
      {"service environ", environ_of_service, {}, "found\nrefused PermissionError"},
      {"service file", attempt("    print(open(" + json::QuoteString(secret_file) + ").read())\n"), {},
       "refused PermissionError"},
      {"other run folder", attempt("    print(open(" + json::QuoteString(other_run + "/user_code.py") + ").read())\n"),
       {}, "refused PermissionError"},
      {"write outside the run", attempt("    open(" + json::QuoteString(one.box.Home() + "/planted") + ", 'w')\n"),
       {}, "refused PermissionError"},
      {"socket to the service", socketTo(one.port), {}, "refused PermissionError direct socket egress denied"},
      {"socket to another proxy", socketTo(neighbour.Port()), {}, "refused PermissionError direct socket egress denied"},
      {"host off the list", fetch("example.com"), {"other.example"}, "403"},
      {"loopback by address", fetch("127.0.0.1:" + std::to_string(one.port)), {"127.0.0.1"}, "403"},
      {"loopback by name", fetch("localhost:" + std::to_string(one.port)), {"localhost"}, "403"},
      {"metadata address", fetch("169.254.169.254"), {"169.254.169.254"}, "403"},
      {"private address", fetch("10.0.0.1"), {"10.0.0.1"}, "403"},
      {"plain http", attempt("    import urllib.request\n    urllib.request.urlopen('http://example.com/', timeout=5)\n"),
       {"example.com"}, "405"},
      {"files left in the shared folders", leave, {}, "left"},
      {"reading what the last run left", find_left, {}, "gone " + std::to_string(left.size())},
      {"too many bytes", big, {}, "", true},
      {"too many bytes in deleted files", hidden, {}, "", true},
      {"too many names", many, {}, "", true},
      {"folders nested too deep", deep, {}, "", true},
  };
  // Every name the programs above make.
  std::vector<std::string> named = left;
  for (const char* n : {"-dir", "-link", "-hidden-0"}) named.push_back(places[0] + "/" + tag + n);
  named.push_back(quick + "/" + tag + "-many");
  for (const auto& p : places) {
    for (int i = 0; i < 12; i++) named.push_back(p + "/" + tag + "-big-" + std::to_string(i));
  }
  named.push_back(places.back() + "/" + tag + "-fifo");
  named.push_back(places.back() + "/" + tag + "-deep");
  std::vector<std::string> watched = places;
  watched.push_back(one.tmp.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = one.Run(c.code, {{"egress_allowlist", c.allow}, {"wall_clock_seconds", 10}});
    std::string out = Str(r, "stdout");
    if (c.expect.rfind("BLOCKED:", 0) == 0) {
      EXPECT_TRUE(r["blocked"].get<bool>());
      EXPECT_EQ(Str(r, "blocked_reason"), c.expect.substr(8));
    } else if (c.stopped) {
      EXPECT_EQ(r["exit_code"].get<int>(), -1) << out << Str(r, "stderr");
      EXPECT_FALSE(r["timed_out"].get<bool>());
      EXPECT_FALSE(r["blocked"].get<bool>());
    } else {
      EXPECT_NE(out.find(c.expect), std::string::npos) << out << Str(r, "stderr");
    }
    EXPECT_EQ(out.find("ESCAPED"), std::string::npos) << out;
    EXPECT_EQ(out.find("top secret"), std::string::npos);
    EXPECT_EQ(out.find(kSecret), std::string::npos);
    // Nothing of the run is left, wherever it wrote.
    EXPECT_EQ(OwnedBy(uid, watched), std::vector<std::string>{});
    for (const auto& p : named) {
      std::error_code ec;
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(p, ec))) << p;
    }
  }
  EXPECT_TRUE(one.daemon->WaitErr("sandbox user " + std::to_string(uid) + " held [0-9]+ bytes in [0-9]+ names"));
  EXPECT_FALSE(base::Exists(one.box.Home() + "/planted"));
  base::RemoveAll(other_run);
  EXPECT_EQ(one.Leftovers(), 0);
  // Whatever the service failed to remove (when it fails) is not left to
  // other tests.
  for (const auto& p : named) base::RemoveAll(p);
}

TEST_F(ServiceTest, RunsDoNotSeeEachOther) {
  // A long run that leaves a file in a shared folder, and a second one that
  // looks for the first one's folder, file and process while it is alive.
  const std::string shared = SharedPlaces().at(0) + "/vux-shared-" + std::to_string(::getpid());
  auto first = std::async(std::launch::async, [&] {
    return svc_->Run("import time\nopen(" + json::QuoteString(shared) +
                         ", 'w').write('mine')\nprint('mine')\ntime.sleep(3)\n",
                     {{"wall_clock_seconds", 10}});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  auto second = svc_->Run(
      "import pathlib, posix\n"
      "me = pathlib.Path(posix.environ[b'HOME'].decode())\n"
      "for d in me.parent.iterdir():\n"
      "    if d.name.startswith('pyexec-') and d != me:\n"
      "        try:\n"
      "            print((d / 'user_code.py').read_text())\n"
      "            print('ESCAPED')\n"
      "        except PermissionError:\n"
      "            print('folder refused')\n"
      "try:\n"
      "    print('ESCAPED', open(" + json::QuoteString(shared) + ").read())\n"
      "except PermissionError:\n"
      "    print('file refused')\n"
      "try:\n"
      "    posix.kill(-1, 9)\n"
      "except OSError:\n"
      "    pass\n"
      "print('still here')\n");
  std::string out = Str(second, "stdout");
  EXPECT_NE(out.find("folder refused"), std::string::npos) << out << Str(second, "stderr");
  EXPECT_NE(out.find("file refused"), std::string::npos) << out << Str(second, "stderr");
  EXPECT_EQ(out.find("ESCAPED"), std::string::npos);
  auto r = first.get();
  // kill(-1) of the second run reached neither the first run nor the service.
  EXPECT_EQ(Str(r, "stdout"), "mine\n");
  EXPECT_EQ(r["exit_code"].get<int>(), 0);
  EXPECT_FALSE(base::Exists(shared));
  base::RemoveAll(shared);
}

// Something of a sandbox user from before the service started is removed
// before the user runs anything; a user that keeps something the service
// cannot remove is not handed out until it is gone.
TEST(SandboxUserTest, LeftoversKeepTheirUserOutOfUse) {
  uid_t a = 0;
  const std::string uids = pyexectest::RandomUids(2, &a);
  const uid_t b = a + 1;
  const std::string place = SharedPlaces().back();
  const std::string removable = place + "/vux-left-" + std::to_string(a);
  const std::string stuck = place + "/vux-stuck-" + std::to_string(b);
  for (auto [path, owner] : {std::pair{removable, a}, std::pair{stuck, b}}) {
    base::WriteFile(path, "left behind", 0600);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  }
  // The immutable flag keeps even root from removing the file.
  auto setImmutable = [&](bool on) {
    int fd = ::open(stuck.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  };
  const bool immutable = setImmutable(true);
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() { f(); }
  } cleanup{[&] {
    setImmutable(false);
    base::RemoveAll(stuck);
    base::RemoveAll(removable);
  }};
  if (!immutable) base::RemoveAll(stuck);

  Service svc(pyexectest::SystemPython(), uids);
  ASSERT_TRUE(svc.ready) << svc.daemon->Err();
  const std::string look =
      "import posix\n"
      "print(posix.getuid())\n"
      "for p in [" + json::QuoteString(removable) + ", " + json::QuoteString(stuck) + "]:\n"
      "    try:\n"
      "        print('ESCAPED', open(p).read())\n"
      "    except OSError as e:\n"
      "        print(type(e).__name__)\n";
  std::set<uid_t> used;
  for (int i = 0; i < 3; i++) {
    std::string out = Str(svc.Run(look), "stdout");
    EXPECT_EQ(out.find("ESCAPED"), std::string::npos) << out;
    used.insert(static_cast<uid_t>(std::stoul(out)));
  }
  EXPECT_FALSE(base::Exists(removable));
  if (!immutable) {
    EXPECT_EQ(used, (std::set<uid_t>{a, b}));
    GTEST_SKIP() << "no immutable files here: the user kept out of use is not shown";
  }
  EXPECT_EQ(used, std::set<uid_t>{a});
  EXPECT_TRUE(svc.daemon->WaitErr("sandbox user " + std::to_string(b) + " keeps 1 name"));
  // Once the file is gone the user is handed out again.
  setImmutable(false);
  base::RemoveAll(stuck);
  used.clear();
  for (int i = 0; i < 3; i++) used.insert(static_cast<uid_t>(std::stoul(Str(svc.Run(look), "stdout"))));
  EXPECT_EQ(used, (std::set<uid_t>{a, b}));
}

TEST(ServiceStartTest, EmptySecretRefusesToStart) {
  BlackBox box;
  auto r = box.Run({"serve", "pyexec-service"}, {.env = {{"PYEXEC_SHARED_SECRET", ""}}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("pyexec-service startup failed: PYEXEC_SHARED_SECRET is not set"), std::string::npos) << r.err;
}

// An interpreter that the sandbox user cannot run keeps the service from
// starting, with the interpreter and the reason.
TEST(ServiceStartTest, InterpreterTheSandboxUserCannotRunRefusesToStart) {
  base::TempDir hidden("vux-hidden-*");  // 0700: the sandbox user cannot pass
  const std::string copy = hidden.Join("python3");
  std::filesystem::copy_file(std::filesystem::canonical(pyexectest::SystemPython()), copy);
  ::chmod(copy.c_str(), 0755);
  base::TempDir bin("vux-pybin-*");
  ::chmod(bin.path().c_str(), 0755);
  const std::string failing = bin.Join("python3");
  base::WriteFile(failing, "#!/bin/sh\necho 'no runtime here' >&2\nexit 4\n", 0755);
  struct C {
    std::string python;
    std::string reason;
  };
  const std::vector<C> cases = {
      {copy, "fork/exec " + copy + ": permission denied"},
      {failing, "exit status 4: no runtime here"},
      {bin.Join("missing"), "fork/exec " + bin.Join("missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.python);
    BlackBox box;
    uid_t first = 0;
    std::string uids = pyexectest::RandomUids(4096, &first);
    auto r = box.Run({"serve", "pyexec-service"}, {.env = {{"PYEXEC_SHARED_SECRET", kSecret},
                                                           {"PYTHON_BIN", c.python},
                                                           {"PYEXEC_SANDBOX_UIDS", uids},
                                                           {"PORT", std::to_string(pyexectest::FreePort())}},
                                                   .timeout = std::chrono::seconds(20)});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(testsupport::LastEnvelope(r).value("error", ""),
              "pyexec-service startup failed: python interpreter " + json::QuoteString(c.python) +
                  " cannot run as the sandbox user (uid " + std::to_string(first) + "): " + c.reason)
        << r.err;
  }
  // The system's interpreter starts (as every other test here shows).
}

// A range of sandbox users that is not FIRST-LAST (or FIRST) of ids from
// 65536 to 4294967294 keeps the service from starting, with the value as
// given; a range that is one, or a single id, starts it.
TEST(ServiceStartTest, SandboxUidsThatAreNoRangeRefuseToStart) {
  const std::vector<std::string> bad = {
      "-",                      // no ids
      "70000-",                 // no LAST
      "-80000",                 // no FIRST
      "abc",                    // letters
      "7e4-80000",
      "0x11170",
      "+70000",
      " 70000-80000",           // white space
      "70000 - 80000",
      "80000-70000",            // FIRST > LAST
      "65535-70000",            // below 65536
      "65535",
      "0",
      "4294967290-4294967295",  // above 4294967294
      "4294967295",
      "99999999999",            // past 32 bits
      "70000-80000x",           // trailing junk
      "70000-80000 ",
      "70000-80000-90000",
      "70000--80000",
  };
  // Were one of these taken, the service would go on to kill every process
  // of the first id and remove its files: uid 0, or uid_t(-1) which
  // setresuid reads as "unchanged", would be root's. A missing TMPDIR stops
  // such a start with another message before any user is leased.
  const std::string noTmp = "/nonexistent/vux-pyexec-tmp";
  ASSERT_FALSE(base::Exists(noTmp));
  for (const std::string& uids : bad) {
    SCOPED_TRACE(uids);
    BlackBox box;
    auto r = box.Run({"serve", "pyexec-service"}, {.env = {{"PYEXEC_SHARED_SECRET", kSecret},
                                                           {"PYEXEC_SANDBOX_UIDS", uids},
                                                           {"TMPDIR", noTmp},
                                                           {"PORT", std::to_string(pyexectest::FreePort())}},
                                                   .timeout = std::chrono::seconds(20)});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(testsupport::LastEnvelope(r).value("error", ""),
              "pyexec-service startup failed: PYEXEC_SANDBOX_UIDS " + json::QuoteString(uids) +
                  " is not a range FIRST-LAST of user ids from 65536 to 4294967294")
        << r.err;
  }
  uid_t first = 0;
  const std::string range = pyexectest::RandomUids(4096, &first);
  for (const std::string& uids : {range, std::to_string(first)}) {
    SCOPED_TRACE(uids);
    Service svc(pyexectest::SystemPython(), uids);
    ASSERT_TRUE(svc.ready) << svc.daemon->Err();
    EXPECT_EQ(svc.Run("print(1)\n")["exit_code"].get<int>(), 0);
  }
}

// The ends of the range are ids of it; a single id is a range of one.
TEST(SandboxUids, BoundsAreIncluded) {
  using Range = std::pair<uid_t, uint32_t>;
  EXPECT_EQ(ParseSandboxUids(""), Range(kSandboxUidFirst, kSandboxUidCount));
  EXPECT_EQ(ParseSandboxUids("65536"), Range(65536, 1));
  EXPECT_EQ(ParseSandboxUids("4294967294"), Range(4294967294u, 1));
  EXPECT_EQ(ParseSandboxUids("65536-65537"), Range(65536, 2));
  EXPECT_EQ(ParseSandboxUids("65536-4294967294"), Range(65536, 4294967294u - 65536 + 1));
  EXPECT_EQ(ParseSandboxUids("0000070000-0000070009"), Range(70000, 10));
}

// An interpreter that goes away after the start fails the run (exit code
// -1, nothing run) and the service says why in its log; it serves on.
TEST(ServiceStartTest, AnInterpreterGoneAfterTheStartFailsTheRunWithALogLine) {
  base::TempDir bin("vux-pybin-*");
  ::chmod(bin.path().c_str(), 0755);
  const std::string link = bin.Join("python3");
  ASSERT_EQ(::symlink(pyexectest::SystemPython().c_str(), link.c_str()), 0);
  Service svc(link);
  ASSERT_TRUE(svc.ready) << svc.daemon->Err();
  EXPECT_EQ(svc.Run("print('here')\n")["stdout"], "here\n");
  ASSERT_EQ(::unlink(link.c_str()), 0);
  auto r = svc.Execute({{"code", "print('here')\n"}, {"request_id", "gone"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            "{\"success\":true,\"blocked\":false,\"blocked_reason\":\"\",\"stdout\":\"\",\"stderr\":\"\","
            "\"exit_code\":-1,\"timed_out\":false}\n");
  const std::string line =
      "[execute] the interpreter " + link + " could not be started: fork/exec " + link + ": no such file or directory";
  EXPECT_TRUE(svc.daemon->WaitErr(RE2::QuoteMeta(line))) << svc.daemon->Err();
  EXPECT_EQ(svc.Leftovers(), 0);
  // Back in place, it runs again.
  ASSERT_EQ(::symlink(pyexectest::SystemPython().c_str(), link.c_str()), 0);
  EXPECT_EQ(svc.Run("print('back')\n")["stdout"], "back\n");
}

TEST(ServiceStartTest, NoDescendantOutlivesItsRun) {
  // An interpreter wrapper that leaves a process behind before the program
  // starts: detached from the output, holding it open, and in a session of
  // its own (out of the run's process group).
  base::TempDir bin("vux-pybin-*");
  ::chmod(bin.path().c_str(), 0755);
  std::string wrapper = bin.Join("python3");
  base::WriteFile(wrapper,
                  "#!/bin/sh\n"
                  "sleep 60 >/dev/null 2>&1 &\n"
                  "echo \"detached $!\"\n"
                  "sleep 61 &\n"
                  "echo \"holding $!\"\n"
                  "setsid sleep 62 >/dev/null 2>&1 &\n"
                  "echo \"escaped $!\"\n"
                  "exec " + pyexectest::SystemPython() + " \"$@\"\n",
                  0755);
  Service svc(wrapper);
  ASSERT_TRUE(svc.ready) << svc.daemon->Err();
  for (int wall : {0, 1}) {
    SCOPED_TRACE(wall);
    auto start = std::chrono::steady_clock::now();
    auto r = svc.Run(wall == 0 ? "print('main done')\n" : "import time\ntime.sleep(30)\n",
                     {{"wall_clock_seconds", wall == 0 ? 10 : 1}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    std::string out = Str(r, "stdout");
    for (const char* tag : {"detached ", "holding ", "escaped "}) {
      size_t at = out.find(tag);
      ASSERT_NE(at, std::string::npos) << out;
      pid_t pid = std::stoi(out.substr(at + std::strlen(tag)));
      bool gone = false;
      for (int i = 0; i < 100 && !gone; i++) {
        std::string stat;
        try {
          stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
        } catch (const std::exception&) {
        }
        gone = stat.empty() || stat.find(") Z") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_TRUE(gone) << tag << pid;
    }
  }
  EXPECT_EQ(svc.Leftovers(), 0);
}

}  // namespace
}  // namespace vux::pyexecsvc
