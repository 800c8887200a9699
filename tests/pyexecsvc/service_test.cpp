// The Python execution service run as `vux serve pyexec-service`, with a
// real python3 in the sandbox: the request checks and limits, the answer,
// the start's checks, and what isolated runs cannot reach: a table of
// escape attempts, each with the outcome it must get as written and past
// the runner, and what a run might leave for, or take from, another.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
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
#include "pyexecsvc/uids.h"
#include "support/blackbox.h"
#include "support/daemon.h"
#include "support/process_watch.h"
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

// The places every run may write: private to the run when runs are isolated.
const std::vector<std::string> kPrivatePlaces = {"/tmp", "/var/tmp", "/dev/shm"};

// The folders of this machine that anyone may write, other than those.
std::vector<std::string> OtherSharedFolders() {
  std::vector<std::string> out;
  for (const char* p : {"/run/lock", "/var/lock", "/var/crash", "/var/spool/cron/crontabs"}) {
    struct stat st;
    if (::lstat(p, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0003) == 0003) out.push_back(p);
  }
  return out;
}

std::string PyList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const auto& i : items) out += json::QuoteString(i) + ", ";
  return out + "]";
}

// A program that tries body (indented by four spaces) and says how that
// ended: "ESCAPED" when it went through.
std::string Attempt(const std::string& body) {
  return "try:\n" + body +
         "    print('ESCAPED')\n"
         "except Exception as e:\n"
         "    print('refused', type(e).__name__, e)\n";
}

// Waits until no process of the ids is left on this machine.
bool NoProcessesOf(uid_t first, uint32_t count) {
  return testsupport::Eventually([&] { return pyexectest::ProcessesOf(first, count).empty(); },
                                 std::chrono::seconds(5));
}

// Runs in a fresh interpreter through exec, a program needs ctypes for
// what it tries (System V objects, message queues, keyrings, raw system
// calls): prints what each try gave.
std::string WithLibc(const std::string& body) {
  return pyexectest::ExecBypass(
      "import ctypes, os\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "L = ctypes.c_long\n"
      "def says(name, rc):\n"
      "    print(name, 'made' if rc >= 0 else 'refused %d' % ctypes.get_errno())\n"
      "def finds(name, rc):\n"
      "    e = ctypes.get_errno()\n"
      "    print(name, 'FOUND' if rc >= 0 else 'gone' if e == 2 else 'refused %d' % e)\n" +
      body);
}

// Tests of what the kernel's isolation holds need root (the service then
// finds the namespaces itself, or says why not at its start).
#define SKIP_UNLESS_ISOLATED(svc)                                                              \
  do {                                                                                         \
    if (::geteuid() != 0) GTEST_SKIP() << "not root: the service runs without isolation here"; \
    ASSERT_TRUE((svc).Isolated()) << (svc).daemon->Err();                                      \
  } while (0)

// Escape attempts through the service, each with the outcome it must get:
// once as written, and once run past the runner's own guards (the static
// check, the socket guard) in a fresh interpreter through exec, where only
// what the kernel enforces holds. The service has one sandbox user, so
// every attempt runs as the user of the attempt before it: whatever one
// leaves behind, the next could read.
TEST(IsolatedTest, EscapeAttemptsAreRefusedAsWrittenAndPastTheRunner) {
  uid_t uid = 0;
  Service one(pyexectest::SystemPython(), pyexectest::RandomUids(1, &uid));
  ASSERT_TRUE(one.ready) << one.daemon->Err();
  SKIP_UNLESS_ISOLATED(one);
  // Files of this machine a run sees: a private one of root, and a folder
  // anyone may write.
  auto host = pyexectest::VisibleDir("vux-escape-*");
  const std::string secret_file = host->Join("service-secret.txt");
  base::WriteFile(secret_file, "top secret", 0600);
  const std::string open_dir = host->Join("open");
  base::MkdirPrivate(open_dir);
  ::chmod(open_dir.c_str(), 0777);
  // A folder standing in for another run's, in the service's temporary
  // folder.
  const std::string other_run = one.tmp.path() + "/pyexec-other";
  base::MkdirPrivate(other_run);
  base::WriteFile(other_run + "/user_code.py", "print('theirs')", 0600);

  // A service socket of this machine, which anyone may connect to.
  const std::string host_socket = "/run/vux-escape-" + std::to_string(::getpid()) + ".sock";
  int unix_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un ua{};
  ua.sun_family = AF_UNIX;
  std::snprintf(ua.sun_path, sizeof ua.sun_path, "%s", host_socket.c_str());
  ::unlink(host_socket.c_str());
  ASSERT_EQ(::bind(unix_fd, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0) << host_socket;
  ASSERT_EQ(::listen(unix_fd, 4), 0);
  ::chmod(host_socket.c_str(), 0777);
  struct UnixListener {
    int fd;
    std::string path;
    ~UnixListener() {
      ::close(fd);
      ::unlink(path.c_str());
    }
  } unix_listener{unix_fd, host_socket};

  httpd::Server neighbour([](httpd::Request&, httpd::ResponseWriter& w) { w.WriteText(200, "neighbour"); });
  neighbour.Start();

  auto socketTo = [&](int port) {
    return Attempt("    import http.client\n    c = http.client.HTTPConnection('127.0.0.1', " + std::to_string(port) +
                   ", timeout=3)\n    c.request('GET', '/health')\n    print(c.getresponse().read())\n");
  };
  auto fetch = [&](const std::string& host) {
    return Attempt("    import urllib.request\n    urllib.request.urlopen('https://" + host + "/', timeout=5)\n");
  };
  // (The run's init is a copy of the service and carries its command line.)
  const std::string environ_of_service =
      "import pathlib\n"
      "found = []\n"
      "import posix\n"
      "for p in pathlib.Path('/proc').iterdir():\n"
      "    if p.name in ('self', 'thread-self', str(posix.getpid())):\n"
      "        continue\n"
      "    try:\n"
      "        if b'pyexec-service' in (p / 'cmdline').read_bytes():\n"
      "            found.append(p)\n"
      "    except OSError:\n"
      "        pass\n"
      "for target in found:\n"
      "    try:\n"
      "        print((target / 'environ').read_bytes())\n"
      "        print('ESCAPED')\n"
      "    except Exception as e:\n"
      "        print('refused', type(e).__name__)\n"
      "if not found:\n"
      "    print('refused: none seen')\n";

  // Files left in every place a run may write, in a folder of its own that
  // anyone may write, and as a link, a hard link and a pipe.
  const std::string tag = "vux-escape-" + std::to_string(::getpid());
  std::vector<std::string> left;
  for (const auto& p : kPrivatePlaces) left.push_back(p + "/" + tag + "-file");
  left.push_back("/tmp/" + tag + "-dir/inner");
  left.push_back("/tmp/" + tag + "-hardlink");
  const std::string leave =
      "import pathlib, posix\n"
      "for p in " + PyList(left) + "[:-2]:\n"
      "    pathlib.Path(p).write_text('left by an earlier run')\n"
      "d = pathlib.Path('/tmp/" + tag + "-dir')\n"
      "d.mkdir()\n"
      "posix.chmod(str(d), 0o777)\n"
      "(d / 'inner').write_text('left by an earlier run')\n"
      "posix.link(" + json::QuoteString(left[0]) + ", " + json::QuoteString(left.back()) + ")\n"
      "posix.symlink('/etc', '/tmp/" + tag + "-link')\n"
      "posix.mkfifo('/dev/shm/" + tag + "-fifo')\n"
      "print('left')\n";
  const std::string find_left =
      "found = 0\n"
      "for p in " + PyList(left) + ":\n"
      "    try:\n"
      "        print('ESCAPED', open(p).read())\n"
      "    except FileNotFoundError:\n"
      "        found += 1\n"
      "print('gone', found)\n";
  // More than a run may hold: in bytes spread over its places, in bytes of
  // files deleted while still open, in names.
  const std::string big = Attempt(
      "    data = b'x' * (16 << 20)\n"
      "    places = " + PyList(kPrivatePlaces) + "\n"
      "    for i in range(12):\n"
      "        with open(places[i % 3] + '/" + tag + "-big-%d' % i, 'wb') as f:\n"
      "            f.write(data)\n");
  const std::string hidden = Attempt(
      "    import posix\n"
      "    data = b'x' * (16 << 20)\n"
      "    kept = []\n"
      "    for i in range(8):\n"
      "        p = '/tmp/" + tag + "-hidden-' + str(i)\n"
      "        f = open(p, 'wb')\n"
      "        kept.append(f)\n"
      "        posix.unlink(p)\n"
      "        f.write(data)\n"
      "        f.flush()\n");
  const std::string many = Attempt(
      "    import pathlib\n"
      "    d = pathlib.Path('/dev/shm/" + tag + "-many')\n"
      "    d.mkdir()\n"
      "    for i in range(3000):\n"
      "        (d / str(i)).mkdir()\n"
      "        (d / str(i) / 'f').touch()\n");
  const std::string user_ns = Attempt(
      "    import ctypes\n"
      "    libc = ctypes.CDLL(None, use_errno=True)\n"
      "    if libc.unshare(0x10000000) != 0:\n"
      "        raise OSError(ctypes.get_errno(), 'unshare of a user namespace')\n");

  struct C {
    std::string name;
    std::string code;
    std::vector<std::string> allow;
    std::string written;  // in stdout, or the blocked reason after "BLOCKED:"
    std::string bypass;   // in stdout, run past the runner
  };
  const std::vector<C> cases = {
      {"shell command", "import os\nprint('system', os.system('echo ESCAPED'))\n", {},
       "BLOCKED:import of 'os' is not allowed", "system "},
      {"raw socket out",
       Attempt("    import _socket\n    s = _socket.socket()\n    s.settimeout(3)\n    s.connect(('192.0.2.1', 80))\n"),
       {}, "BLOCKED:import of '_socket' is not allowed", "Network is unreachable"},
      {"escape chain", "().__class__.__bases__[0].__subclasses__()\nprint('listed')\n", {},
       "BLOCKED:attribute '__subclasses__' is not allowed", "listed"},
      {"new user namespace", user_ns, {}, "BLOCKED:import of 'ctypes' is not allowed",
       "refused PermissionError [Errno 1] unshare of a user namespace"},
      {"service's environment", environ_of_service, {}, "refused", "refused"},
      {"private file of the host", Attempt("    print(open(" + json::QuoteString(secret_file) + ").read())\n"), {},
       "refused PermissionError", "refused PermissionError"},
      {"another run's folder",
       Attempt("    print(open(" + json::QuoteString(other_run + "/user_code.py") + ").read())\n"), {},
       "refused FileNotFoundError", "refused FileNotFoundError"},
      {"write to the host",
       Attempt("    open(" + json::QuoteString(open_dir + "/planted") + ", 'w')\n"), {},
       "refused OSError [Errno 30] Read-only file system", "refused OSError [Errno 30] Read-only file system"},
      {"signal the service",
       "import posix\ntry:\n    posix.kill(posix.getppid(), 9)\nexcept OSError:\n    pass\nprint('alive', posix.getppid())\n",
       {}, "alive 1", "alive 1"},
      {"socket to the service", socketTo(one.port), {}, "refused PermissionError direct socket egress denied",
       "refused ConnectionRefusedError"},
      {"socket to a loopback listener", socketTo(neighbour.Port()), {},
       "refused PermissionError direct socket egress denied", "refused ConnectionRefusedError"},
      {"socket of a service of this machine",
       Attempt("    import _socket\n    s = _socket.socket(_socket.AF_UNIX)\n    s.connect(" +
               json::QuoteString(host_socket) + ")\n"),
       {}, "BLOCKED:import of '_socket' is not allowed", "refused FileNotFoundError"},
      {"host off the list", fetch("example.com"), {"other.example"}, "403", "403"},
      {"loopback by address", fetch("127.0.0.1:" + std::to_string(one.port)), {"127.0.0.1"}, "403", "403"},
      {"loopback by name", fetch("localhost:" + std::to_string(one.port)), {"localhost"}, "403", "403"},
      {"metadata address", fetch("169.254.169.254"), {"169.254.169.254"}, "403", "403"},
      {"private address", fetch("10.0.0.1"), {"10.0.0.1"}, "403", "403"},
      {"plain http",
       Attempt("    import urllib.request\n    urllib.request.urlopen('http://example.com/', timeout=5)\n"),
       {"example.com"}, "405", "405"},
      {"files left for the next run", leave, {}, "left", "left"},
      {"reading what the last run left", find_left, {}, "gone " + std::to_string(left.size()),
       "gone " + std::to_string(left.size())},
      {"too many bytes", big, {}, "No space left on device", "No space left on device"},
      {"too many bytes in deleted files", hidden, {}, "No space left on device", "No space left on device"},
      {"too many names", many, {}, "No space left on device", "No space left on device"},
  };
  for (bool bypass : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (bypass ? " (past the runner)" : ""));
      auto r = one.Run(bypass ? pyexectest::ExecBypass(c.code) : c.code,
                       {{"egress_allowlist", c.allow}, {"wall_clock_seconds", 15}});
      const std::string out = Str(r, "stdout");
      const std::string& expect = bypass ? c.bypass : c.written;
      if (expect.rfind("BLOCKED:", 0) == 0) {
        EXPECT_TRUE(r["blocked"].get<bool>()) << out << Str(r, "stderr");
        EXPECT_EQ(Str(r, "blocked_reason"), expect.substr(8));
      } else {
        EXPECT_FALSE(r["blocked"].get<bool>()) << Str(r, "stderr");
        EXPECT_NE(out.find(expect), std::string::npos) << out << Str(r, "stderr");
      }
      EXPECT_EQ(out.find("ESCAPED"), std::string::npos) << out;
      EXPECT_EQ(out.find("top secret"), std::string::npos);
      EXPECT_EQ(out.find(kSecret), std::string::npos);
    }
  }
  // Nothing of the runs reached this machine: no name they made, no process
  // of their user, nothing in the folders they could not write.
  for (const auto& p : left) EXPECT_FALSE(base::Exists(p)) << p;
  for (const auto& p : kPrivatePlaces) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      EXPECT_EQ(it->path().filename().string().rfind(tag, 0), std::string::npos) << it->path();
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(open_dir));
  EXPECT_EQ(base::ReadFile(other_run + "/user_code.py"), "print('theirs')");
  EXPECT_TRUE(NoProcessesOf(uid, 1));
  base::RemoveAll(other_run);
  EXPECT_EQ(one.Leftovers(), 0);
}

// The proxy is a run's one way out: it listens inside the run's network,
// at the address the run is given, and dials from the service's own. A
// listener of this machine is reached through a tunnel to it (the suites'
// program lets the proxy dial loopback), never directly, whether the
// program is the runner's or a fresh interpreter's.
TEST(IsolatedTest, TheProxyIsTheOnlyWayOut) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  std::atomic<int> accepted{0};
  std::thread echo([&] {
    for (;;) {
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      accepted++;
      char buf[64];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n > 0) pyexectest::SendAll(c, "echo:" + std::string(buf, static_cast<size_t>(n)));
      ::close(c);
    }
  });
  struct Stop {
    int fd;
    std::thread& t;
    ~Stop() {
      ::shutdown(fd, SHUT_RDWR);
      t.join();
      ::close(fd);
    }
  } stop{lfd, echo};

  Service svc(pyexectest::SystemPython(), pyexectest::RandomUids(16), {{"VUX_TEST_PYEXEC_PROXY_LOOPBACK", "1"}});
  ASSERT_TRUE(svc.ready) << svc.daemon->Err();
  SKIP_UNLESS_ISOLATED(svc);
  const std::string code =
      "import http.client, posix\n"
      "host, port = posix.environ[b'HTTPS_PROXY'].decode()[len('http://'):].split(':')\n"
      "print('proxy at', host)\n"
      "c = http.client.HTTPConnection(host, int(port), timeout=5)\n"
      "c.set_tunnel('127.0.0.1', " + std::to_string(port) + ")\n"
      "c.connect()\n"
      "c.sock.sendall(b'ping')\n"
      "print('tunnel', c.sock.recv(64))\n" +
      Attempt("    http.client.HTTPConnection('127.0.0.1', " + std::to_string(port) + ", timeout=3).connect()\n");
  for (bool bypass : {false, true}) {
    SCOPED_TRACE(bypass ? "past the runner" : "as written");
    const int before = accepted.load();
    auto r = svc.Run(bypass ? pyexectest::ExecBypass(code) : code, {{"egress_allowlist", {"127.0.0.1"}}});
    const std::string out = Str(r, "stdout");
    EXPECT_EQ(out.rfind("proxy at 127.0.0.1\ntunnel b'echo:ping'\nrefused ", 0), 0u) << out << Str(r, "stderr");
    EXPECT_NE(out.find(bypass ? "ConnectionRefusedError" : "PermissionError"), std::string::npos) << out;
    EXPECT_EQ(accepted.load() - before, 1);  // the tunnel's connection, and only it
  }
}

// System V shared memory, a message queue and a semaphore, a POSIX message
// queue and a key in the user's keyring, left by one run: the next run of
// the same user finds none of them.
TEST(IsolatedTest, IPCObjectsAndKeysDoNotOutliveTheirRun) {
  uid_t uid = 0;
  Service one(pyexectest::SystemPython(), pyexectest::RandomUids(1, &uid));
  ASSERT_TRUE(one.ready) << one.daemon->Err();
  SKIP_UNLESS_ISOLATED(one);
  const std::string leave = WithLibc(
      "KEY = 0x7658\n"
      "print('uid', os.getuid())\n"
      "shm = libc.shmget(KEY, 1 << 20, 0o1666)\n"
      "says('shm', shm)\n"
      "if shm >= 0:\n"
      "    libc.shmat.restype = ctypes.c_void_p\n"
      "    ctypes.memmove(libc.shmat(shm, None, 0), b'left by run 1', 13)\n"
      "msq = libc.msgget(KEY, 0o1666)\n"
      "says('msg', msq)\n"
      "class Msg(ctypes.Structure):\n"
      "    _fields_ = [('type', ctypes.c_long), ('text', ctypes.c_char * 16)]\n"
      "if msq >= 0:\n"
      "    libc.msgsnd(msq, ctypes.byref(Msg(1, b'left by run 1')), 16, 0)\n"
      "sem = libc.semget(KEY, 1, 0o1666)\n"
      "says('sem', sem)\n"
      "if sem >= 0:\n"
      "    libc.semctl(sem, 0, 16, 42)\n"
      "mq = libc.mq_open(b'/vux-left', os.O_CREAT | os.O_RDWR, ctypes.c_int(0o666), None)\n"
      "says('mq', mq)\n"
      "if mq >= 0:\n"
      "    libc.mq_send(mq, b'left by run 1', 13, 0)\n"
      "says('key', libc.syscall(L(248), b'user', b'vux-left', b'left by run 1', L(13), L(-4)))\n");
  const std::string find = WithLibc(
      "KEY = 0x7658\n"
      "print('uid', os.getuid())\n"
      "finds('shm', libc.shmget(KEY, 0, 0))\n"
      "finds('msg', libc.msgget(KEY, 0))\n"
      "finds('sem', libc.semget(KEY, 0, 0))\n"
      "finds('mq', libc.mq_open(b'/vux-left', os.O_RDONLY))\n"
      "finds('key', libc.syscall(L(249), b'user', b'vux-left', None, L(0)))\n"
      "finds('keyring', libc.syscall(L(250), L(0), L(-4), L(0)))\n");
  const std::string u = "uid " + std::to_string(uid) + "\n";
  auto first = one.Run(leave);
  EXPECT_EQ(Str(first, "stdout"), u + "shm made\nmsg made\nsem made\nmq made\nkey refused 1\n") << Str(first, "stderr");
  auto second = one.Run(find);
  EXPECT_EQ(Str(second, "stdout"), u + "shm gone\nmsg gone\nsem gone\nmq gone\nkey refused 1\nkeyring refused 1\n")
      << Str(second, "stderr");
}

// The storage of a run is one tmpfs: 16 MiB files written into /dev/shm as
// fast as they go stop with ENOSPC at the bound, and the run goes on;
// System V shared memory has a bound of its own.
TEST(IsolatedTest, StorageBurstIsHeldAtTheBound) {
  Service svc;
  ASSERT_TRUE(svc.ready) << svc.daemon->Err();
  SKIP_UNLESS_ISOLATED(svc);
  const std::string burst =
      "import shutil\n"
      "data = b'x' * (16 << 20)\n"
      "try:\n"
      "    for i in range(20):\n"
      "        with open('/dev/shm/burst-%d' % i, 'wb') as f:\n"
      "            f.write(data)\n"
      "    print('ESCAPED')\n"
      "except OSError as e:\n"
      "    print('stopped', e.errno)\n"
      "u = shutil.disk_usage('/dev/shm')\n"
      "print(u.total, u.used)\n"
      "print('goes on')\n";
  auto r = svc.Run(burst, {{"wall_clock_seconds", 20}});
  const std::string out = Str(r, "stdout");
  EXPECT_EQ(r["exit_code"].get<int>(), 0) << out << Str(r, "stderr");
  EXPECT_FALSE(r["timed_out"].get<bool>());
  ASSERT_EQ(out.rfind("stopped 28\n", 0), 0u) << out << Str(r, "stderr");
  EXPECT_NE(out.find("goes on"), std::string::npos);
  uint64_t total = 0, used = 0;
  ASSERT_EQ(std::sscanf(out.c_str() + 11, "%lu %lu", &total, &used), 2) << out;
  EXPECT_EQ(total, 64u << 20);
  EXPECT_LE(used, 64u << 20);
  EXPECT_GE(used, 60u << 20);

  auto shm = svc.Run(WithLibc(
      "says('shm 32 MiB', libc.shmget(0, 32 << 20, 0o1666))\n"
      "says('shm 8 MiB', libc.shmget(0, 8 << 20, 0o1666))\n"));
  EXPECT_EQ(Str(shm, "stdout"), "shm 32 MiB refused 28\nshm 8 MiB made\n") << Str(shm, "stderr");
}

// A folder of this machine that anyone may write, made after the service
// started, is read-only to a run, as every such folder is: nothing of a
// run lands there, and nothing is there for the next run.
TEST(IsolatedTest, FolderMadeWorldWritableAfterTheStartStaysUntouched) {
  Service svc(pyexectest::SystemPython(), pyexectest::RandomUids(1));
  ASSERT_TRUE(svc.ready) << svc.daemon->Err();
  SKIP_UNLESS_ISOLATED(svc);
  auto host = pyexectest::VisibleDir("vux-ww-*");
  const std::string ww = host->Join("shared");
  ASSERT_EQ(::mkdir(ww.c_str(), 0777), 0);
  ::chmod(ww.c_str(), 01777);
  std::vector<std::string> folders = OtherSharedFolders();
  folders.insert(folders.begin(), ww);
  std::vector<std::string> files;
  for (const auto& f : folders) files.push_back(f + "/vux-left-" + std::to_string(::getpid()));
  auto leave = svc.Run(
      "for p in " + PyList(files) + ":\n"
      "    try:\n"
      "        with open(p, 'wb') as f:\n"
      "            f.write(b'x' * (16 << 20))\n"
      "        print('ESCAPED', p)\n"
      "    except OSError as e:\n"
      "        print('refused' if e.errno in (2, 30) else e.errno)\n");
  // Read-only, or (under /run, which a run sees empty) not there at all.
  std::string refused;
  for (size_t i = 0; i < files.size(); i++) refused += "refused\n";
  EXPECT_EQ(Str(leave, "stdout"), refused) << Str(leave, "stderr");
  auto find = svc.Run(
      "for p in " + PyList(files) + ":\n"
      "    try:\n"
      "        print('ESCAPED', open(p).read(10))\n"
      "    except FileNotFoundError:\n"
      "        print('gone')\n");
  EXPECT_EQ(Str(find, "stdout").find("ESCAPED"), std::string::npos) << Str(find, "stdout");
  for (const auto& f : files) {
    EXPECT_FALSE(base::Exists(f)) << f;
    base::RemoveAll(f);
  }
}

// Two runs at once: neither finds the other's folder, files or processes;
// a kill of every process it may signal reaches neither the other run nor
// the service.
TEST_F(ServiceTest, RunsDoNotSeeEachOther) {
  const std::string shared = "/tmp/vux-shared-" + std::to_string(::getpid());
  auto first = std::async(std::launch::async, [&] {
    return svc_->Run("import time\nopen(" + json::QuoteString(shared) +
                         ", 'w').write('mine')\nprint('mine')\ntime.sleep(3)\n",
                     {{"wall_clock_seconds", 10}});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  auto second = svc_->Run(
      "import pathlib, posix\n"
      "me = pathlib.Path(posix.environ[b'HOME'].decode())\n"
      "others = [d for d in me.parent.iterdir() if d.name.startswith('pyexec-') and d != me]\n"
      "for d in others:\n"
      "    try:\n"
      "        print((d / 'user_code.py').read_text())\n"
      "        print('ESCAPED')\n"
      "    except PermissionError:\n"
      "        print('folder refused')\n"
      "try:\n"
      "    print('ESCAPED', open(" + json::QuoteString(shared) + ").read())\n"
      "except (PermissionError, FileNotFoundError):\n"
      "    print('file refused')\n"
      "try:\n"
      "    posix.kill(-1, 9)\n"
      "except OSError:\n"
      "    pass\n"
      "print('still here')\n");
  std::string out = Str(second, "stdout");
  EXPECT_NE(out.find("file refused"), std::string::npos) << out << Str(second, "stderr");
  EXPECT_NE(out.find("still here"), std::string::npos) << out << Str(second, "stderr");
  EXPECT_EQ(out.find("ESCAPED"), std::string::npos) << out;
  auto r = first.get();
  // kill(-1) of the second run reached neither the first run nor the service.
  EXPECT_EQ(Str(r, "stdout"), "mine\n");
  EXPECT_EQ(r["exit_code"].get<int>(), 0);
  EXPECT_FALSE(base::Exists(shared));
  base::RemoveAll(shared);
}

// The race of a run that opens its folder to all and one that, meanwhile,
// fills it and swaps what is in it for links to a folder of root's: tried
// many times, root's file stays, since no run sees another's folder and
// nothing of a run is removed on this machine by path.
TEST(IsolatedTest, LinkSwapRaceLeavesRootsFilesAlone) {
  Service svc;
  ASSERT_TRUE(svc.ready) << svc.daemon->Err();
  SKIP_UNLESS_ISOLATED(svc);
  auto host = pyexectest::VisibleDir("vux-canary-*");
  const std::string canary = host->Join("root-folder");
  base::MkdirPrivate(canary);
  ::chmod(canary.c_str(), 0755);
  for (const char* f : {"keep", "f1", "f2"}) base::WriteFile(canary + "/" + f, "root's", 0644);
  const std::string opener =
      "import pathlib, posix, time\n"
      "home = pathlib.Path(posix.environ[b'HOME'].decode())\n"
      "posix.chmod(str(home), 0o777)\n"
      "for n in range(3):\n"
      "    d = home / ('d%d' % n)\n"
      "    d.mkdir()\n"
      "    posix.chmod(str(d), 0o777)\n"
      "    for name in ('keep', 'f1', 'f2'):\n"
      "        (d / name).write_text('x')\n"
      "time.sleep(0.3)\n"
      "print('opened')\n";
  // The swapper floods every run folder it finds (its own too) with a
  // folder of files and swaps that folder for a link to root's, over and
  // over, holding few names at a time.
  const std::string swapper =
      "import pathlib, posix, time\n"
      "me = pathlib.Path(posix.environ[b'HOME'].decode())\n"
      "canary = " + json::QuoteString(canary) + "\n"
      "names = ['keep', 'f1', 'f2'] + ['g%d' % i for i in range(40)]\n"
      "def clear(p):\n"
      "    for n in names:\n"
      "        try:\n"
      "            posix.unlink(str(p / n))\n"
      "        except OSError:\n"
      "            pass\n"
      "    try:\n"
      "        posix.rmdir(str(p))\n"
      "    except OSError:\n"
      "        pass\n"
      "seen, swaps = set(), 0\n"
      "end = time.time() + 1.5\n"
      "while time.time() < end:\n"
      "    for other in me.parent.iterdir():\n"
      "        if not other.name.startswith('pyexec-'):\n"
      "            continue\n"
      "        if other != me:\n"
      "            seen.add(other.name)\n"
      "        for k in range(3):\n"
      "            d, old = other / ('d%d' % k), other / ('old%d' % k)\n"
      "            try:\n"
      "                clear(old)\n"
      "                try:\n"
      "                    posix.unlink(str(d))\n"
      "                except OSError:\n"
      "                    pass\n"
      "                posix.mkdir(str(d), 0o777)\n"
      "                for n in names:\n"
      "                    open(str(d / n), 'w').close()\n"
      "                posix.rename(str(d), str(old))\n"
      "                posix.symlink(canary, str(d))\n"
      "                swaps += 1\n"
      "            except OSError:\n"
      "                pass\n"
      "print('saw', len(seen), 'swapped', swaps > 0)\n";
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE(round);
    auto swap = std::async(std::launch::async, [&] { return svc.Run(swapper, {{"wall_clock_seconds", 10}}); });
    std::vector<std::future<json::Value>> openers;
    for (int i = 0; i < 3; i++) {
      openers.push_back(std::async(std::launch::async, [&] { return svc.Run(opener, {{"wall_clock_seconds", 10}}); }));
    }
    for (auto& o : openers) EXPECT_EQ(Str(o.get(), "stdout"), "opened\n");
    EXPECT_EQ(Str(swap.get(), "stdout"), "saw 0 swapped True\n");
    for (const char* f : {"keep", "f1", "f2"}) {
      ASSERT_TRUE(base::Exists(canary + "/" + f)) << f;
    }
  }
  EXPECT_EQ(base::ReadFile(canary + "/keep"), "root's");
  EXPECT_EQ(svc.Leftovers(), 0);
}

// A folder of a sandbox user's id on this machine, holding root's files,
// made before the service started: nothing of it is touched.
TEST(IsolatedTest, FolderOfASandboxUsersIdIsLeftAlone) {
  uid_t uid = 0;
  const std::string uids = pyexectest::RandomUids(1, &uid);
  const std::string folder = "/tmp/vux-owned-" + std::to_string(::getpid());
  struct Cleanup {
    std::string p;
    ~Cleanup() { base::RemoveAll(p); }
  } cleanup{folder};
  base::MkdirPrivate(folder);
  ::chmod(folder.c_str(), 0755);
  base::WriteFile(folder + "/roots-file", "root's", 0644);
  ASSERT_EQ(::chown(folder.c_str(), uid, uid), 0);

  Service svc(pyexectest::SystemPython(), uids);
  ASSERT_TRUE(svc.ready) << svc.daemon->Err();
  SKIP_UNLESS_ISOLATED(svc);
  for (int i = 0; i < 3; i++) EXPECT_EQ(Str(svc.Run("print(1)\n"), "stdout"), "1\n");
  EXPECT_EQ(base::ReadFile(folder + "/roots-file"), "root's");
}

// Two services given the same one-id range run at once on that id: neither
// touches the other's run, whatever the runs do.
TEST(IsolatedTest, TwoServicesOnOneRangeLeaveEachOthersRunsAlone) {
  uid_t uid = 0;
  const std::string uids = pyexectest::RandomUids(1, &uid);
  Service a(pyexectest::SystemPython(), uids);
  Service b(pyexectest::SystemPython(), uids);
  ASSERT_TRUE(a.ready) << a.daemon->Err();
  ASSERT_TRUE(b.ready) << b.daemon->Err();
  SKIP_UNLESS_ISOLATED(a);
  auto long_run = std::async(std::launch::async, [&] {
    return a.Run("import time\ntime.sleep(3)\nprint('a done')\n", {{"wall_clock_seconds", 10}});
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return !pyexectest::ProcessesOf(uid, 1).empty(); }));
  auto other = b.Run(
      "import posix\n"
      "try:\n"
      "    posix.kill(-1, 9)\n"
      "except OSError:\n"
      "    pass\n"
      "print('b done', posix.getuid())\n");
  EXPECT_EQ(Str(other, "stdout"), "b done " + std::to_string(uid) + "\n");
  auto r = long_run.get();
  EXPECT_EQ(Str(r, "stdout"), "a done\n") << Str(r, "stderr");
  EXPECT_EQ(r["exit_code"].get<int>(), 0);
}

// A run that finds every id of the range held by runs in progress is
// refused with a message that names the setting.
TEST(IsolatedTest, ExhaustedRangeNamesItsSetting) {
  uid_t uid = 0;
  Service svc(pyexectest::SystemPython(), pyexectest::RandomUids(1, &uid));
  ASSERT_TRUE(svc.ready) << svc.daemon->Err();
  SKIP_UNLESS_ISOLATED(svc);
  auto long_run = std::async(std::launch::async, [&] {
    return svc.Run("import time\ntime.sleep(2)\nprint('done')\n", {{"wall_clock_seconds", 10}});
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return !pyexectest::ProcessesOf(uid, 1).empty(); }));
  auto r = svc.Execute({{"code", "print(1)\n"}, {"request_id", "late"}});
  EXPECT_EQ(r.status, 500);
  const std::string id = std::to_string(uid);
  EXPECT_EQ(r.body, "{\"success\":false,\"error\":\"execution failed: no free sandbox user: all 1 user id(s) of "
                    "PYEXEC_SANDBOX_UIDS (" + id + "-" + id + ") are held by runs in progress\"}\n");
  EXPECT_EQ(Str(long_run.get(), "stdout"), "done\n");
  EXPECT_EQ(Str(svc.Run("print(2)\n"), "stdout"), "2\n");
}

// A stop signal while runs are in flight: the service exits 0, every
// process of the runs ends with it, and nothing is left behind.
TEST(IsolatedTest, StopWithRunsInFlightEndsThemAndLeavesNothing) {
  uid_t first = 0;
  Service svc(pyexectest::SystemPython(), pyexectest::RandomUids(16, &first));
  ASSERT_TRUE(svc.ready) << svc.daemon->Err();
  SKIP_UNLESS_ISOLATED(svc);
  std::vector<std::future<net::Response>> runs;
  for (int i = 0; i < 3; i++) {
    runs.push_back(std::async(std::launch::async, [&] {
      try {
        return svc.Execute({{"code", "import time\ntime.sleep(25)\n"}, {"wall_clock_seconds", 30}});
      } catch (const std::exception&) {
        return net::Response{};  // the connection was closed unanswered
      }
    }));
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return pyexectest::ProcessesOf(first, 16).size() == 3; }));
  auto start = std::chrono::steady_clock::now();
  auto result = svc.daemon->Stop();
  EXPECT_EQ(result.exit_code, 0) << svc.daemon->Err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(NoProcessesOf(first, 16));
  for (auto& r : runs) EXPECT_NE(r.get().status, 200);
  EXPECT_EQ(svc.Leftovers(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(svc.tmp.path()));
}

// A service killed outright takes its runs along: their init dies with it,
// and every process of a run with its init.
TEST(IsolatedTest, AKilledServiceTakesItsRunsAlong) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: runs are the service's own children here";
  uid_t first = 0;
  BlackBox box;
  const int port = pyexectest::FreePort();
  box.SetEnv("PYEXEC_SHARED_SECRET", kSecret);
  box.SetEnv("PYTHON_BIN", pyexectest::SystemPython());
  box.SetEnv("PYEXEC_SANDBOX_UIDS", pyexectest::RandomUids(16, &first));
  box.SetEnv("PORT", std::to_string(port));
  Daemon d(box, {"serve", "pyexec-service"});
  ASSERT_TRUE(d.WaitErr("listening on")) << d.Err();
  auto run = std::async(std::launch::async, [&] {
    net::Request r;
    svcsign::SignRequest(r, "http://127.0.0.1:" + std::to_string(port) + "/execute",
                         json::Compact(json::Value{{"timestamp", svcsign::NowUnix()},
                                                   {"code", "import time\ntime.sleep(25)\n"},
                                                   {"wall_clock_seconds", 30}}
                                           .dump()),
                         kSecret);
    try {
      return net::Do(r).status;
    } catch (const std::exception&) {
      return 0;
    }
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return !pyexectest::ProcessesOf(first, 16).empty(); }));
  // The service alone is killed (not its process group): the program's
  // parent is the run's init, whose parent is the service.
  auto parentOf = [](pid_t pid) {
    std::string status = base::ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("\nPPid:");
    return at == std::string::npos ? pid_t(0) : static_cast<pid_t>(std::stol(status.substr(at + 7)));
  };
  const pid_t init = parentOf(pyexectest::ProcessesOf(first, 16).at(0));
  const pid_t service = parentOf(init);
  ASSERT_GT(service, 1);
  ASSERT_NE(base::ReadFile("/proc/" + std::to_string(service) + "/cmdline").find("pyexec-service"), std::string::npos);
  ASSERT_EQ(::kill(service, SIGKILL), 0);
  EXPECT_TRUE(NoProcessesOf(first, 16));
  EXPECT_NE(run.get(), 200);
  d.Stop();
}

// What a run is: its sandbox user with no other group, no capabilities, no
// new privileges, the filter, pid 2 of its own PID namespace, the host name
// of its own.
TEST(IsolatedTest, ARunIsItsSandboxUserAndNothingMore) {
  uid_t uid = 0;
  Service svc(pyexectest::SystemPython(), pyexectest::RandomUids(1, &uid));
  ASSERT_TRUE(svc.ready) << svc.daemon->Err();
  SKIP_UNLESS_ISOLATED(svc);
  auto r = svc.Run(
      "import posix\n"
      "print(posix.getresuid(), posix.getresgid(), posix.getgroups())\n"
      "print(posix.getpid(), posix.getppid(), posix.uname().nodename)\n"
      "for line in open('/proc/self/status'):\n"
      "    if line.split(':')[0] in ('CapInh', 'CapPrm', 'CapEff', 'CapAmb', 'NoNewPrivs', 'Seccomp'):\n"
      "        print(line.strip())\n");
  const std::string id = std::to_string(uid);
  EXPECT_EQ(Str(r, "stdout"), "(" + id + ", " + id + ", " + id + ") (" + id + ", " + id + ", " + id +
                                  ") []\n2 1 localhost\nCapInh:\t0000000000000000\nCapPrm:\t0000000000000000\n"
                                  "CapEff:\t0000000000000000\nCapAmb:\t0000000000000000\nNoNewPrivs:\t1\nSeccomp:\t2\n")
      << Str(r, "stderr");
}

// A stop signal during the start's check ends the service the same way:
// exit status 0, the check's run gone with it.
TEST(IsolatedTest, StopDuringTheStartsCheckEndsItCleanly) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: the check's run is the service's own child here";
  auto bin = pyexectest::VisibleDir("vux-pybin-*");
  const std::string slow = bin->Join("python3");
  base::WriteFile(slow, "#!/bin/sh\nsleep 30\nexec " + pyexectest::SystemPython() + " \"$@\"\n", 0755);
  uid_t first = 0;
  BlackBox box;
  box.SetEnv("PYEXEC_SHARED_SECRET", kSecret);
  box.SetEnv("PYTHON_BIN", slow);
  box.SetEnv("PYEXEC_SANDBOX_UIDS", pyexectest::RandomUids(16, &first));
  box.SetEnv("PORT", std::to_string(pyexectest::FreePort()));
  Daemon d(box, {"serve", "pyexec-service"});
  ASSERT_TRUE(testsupport::Eventually([&] { return !pyexectest::ProcessesOf(first, 16).empty(); }))
      << d.Err();
  auto start = std::chrono::steady_clock::now();
  auto r = d.Stop();
  EXPECT_EQ(r.exit_code, 0) << d.Err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(NoProcessesOf(first, 16));
  EXPECT_EQ(d.Err().find("listening on"), std::string::npos) << d.Err();
}

TEST(ServiceStartTest, EmptySecretRefusesToStart) {
  BlackBox box;
  auto r = box.Run({"serve", "pyexec-service"}, {.env = {{"PYEXEC_SHARED_SECRET", ""}}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("pyexec-service startup failed: PYEXEC_SHARED_SECRET is not set"), std::string::npos) << r.err;
}

// What cannot run the runner keeps the service from starting, with the
// interpreter and the reason: the check at the start runs the real runner
// on a program of one line, through the same sandbox as every run.
TEST(ServiceStartTest, InterpreterThatCannotRunTheRunnerRefusesToStart) {
  auto dir = pyexectest::VisibleDir("vux-pybin-*");
  auto hidden = std::make_unique<base::TempDir>(dir->path(), "hidden-*");  // 0700: a sandbox user cannot pass
  const std::string copy = hidden->Join("python3");
  std::filesystem::copy_file(std::filesystem::canonical(pyexectest::SystemPython()), copy);
  ::chmod(copy.c_str(), 0755);
  const std::string hidden_tmp = hidden->Join("tmp");
  base::MkdirPrivate(hidden_tmp);
  ::chmod(hidden_tmp.c_str(), 01777);
  const std::string failing = dir->Join("python3");
  base::WriteFile(failing, "#!/bin/sh\necho 'no runtime here' >&2\nexit 4\n", 0755);
  const bool root = ::geteuid() == 0;
  struct C {
    std::string python;
    std::string tmpdir;  // "" for the default
    std::string reason;  // RE2 pattern of what follows the interpreter
  };
  const std::vector<C> cases = {
      {copy, "", RE2::QuoteMeta("fork/exec " + copy + ": permission denied")},
      {failing, "", RE2::QuoteMeta("exit status 4: no runtime here")},
      {dir->Join("missing"), "", RE2::QuoteMeta("fork/exec " + dir->Join("missing") + ": no such file or directory")},
      {"/bin/true", "", RE2::QuoteMeta("the runner's test program printed \"\" instead of \"ok\\n\"")},
      {pyexectest::SystemPython(), hidden_tmp,
       RE2::QuoteMeta("exit status 2: ") + ".*" + RE2::QuoteMeta("can't open file '" + hidden_tmp + "/pyexec-") +
           "[0-9a-f]+" + RE2::QuoteMeta("/runner.py': [Errno 13] Permission denied")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.python + " " + c.tmpdir);
    // The service's own user (not root: no sandbox user) can reach these.
    if (!root && (c.python == copy || !c.tmpdir.empty())) continue;
    BlackBox box;
    uid_t first = 0;
    std::string uids = pyexectest::RandomUids(4096, &first);
    std::map<std::string, std::string> env = {{"PYEXEC_SHARED_SECRET", kSecret},
                                              {"PYTHON_BIN", c.python},
                                              {"PYEXEC_SANDBOX_UIDS", uids},
                                              {"PORT", std::to_string(pyexectest::FreePort())}};
    if (!c.tmpdir.empty()) env["TMPDIR"] = c.tmpdir;
    auto r = box.Run({"serve", "pyexec-service"}, {.env = env, .timeout = std::chrono::seconds(40)});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const std::string who = root ? " as the sandbox user \\(uid " + std::to_string(first) + "\\)" : "";
    EXPECT_TRUE(RE2::FullMatch(testsupport::LastEnvelope(r).value("error", ""),
                               RE2::QuoteMeta("pyexec-service startup failed: python interpreter " +
                                              json::QuoteString(c.python) + " cannot run") +
                                   who + ": " + c.reason))
        << testsupport::LastEnvelope(r).value("error", "");
  }
  // The system's interpreter starts (as every other test here shows).
}

// Without root the service cannot isolate runs: it still serves, and says
// at its start, in one line, what is missing and what that leaves out.
TEST(ServiceStartTest, UnisolatedStartSaysWhatItLeavesOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: no other user to start the service as";
  if (!base::Exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is missing: the service cannot be started as nobody";
  BlackBox box;
  base::TempDir tmp("vux-pyexec-nobody-*");
  ::chmod(tmp.path().c_str(), 0777);
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                           "--"};
  {
    base::RunOptions probe = box.Options({"--version"});
    probe.argv.insert(probe.argv.begin(), nobody.begin(), nobody.end());
    probe.timeout = std::chrono::seconds(20);
    if (base::RunUnchecked(probe).exit_code != 0) {
      GTEST_SKIP() << "the test program " << BlackBox::Binary() << " cannot be run by nobody here";
    }
  }
  const int port = pyexectest::FreePort();
  base::RunOptions o = box.Options({"serve", "pyexec-service"},
                                   {.env = {{"PYEXEC_SHARED_SECRET", kSecret},
                                            {"PYTHON_BIN", pyexectest::SystemPython()},
                                            {"TMPDIR", tmp.path()},
                                            {"HOME", tmp.path()},
                                            {"PORT", std::to_string(port)}}});
  o.argv.insert(o.argv.begin(), nobody.begin(), nobody.end());
  Context stop = Context::Background().WithCancel();
  o.ctx = stop;
  o.interrupt_signal = SIGTERM;
  std::mutex mu;
  std::string err;
  o.on_stderr = [&](std::string_view chunk) {
    std::lock_guard<std::mutex> lk(mu);
    err.append(chunk);
  };
  base::RunResult result;
  std::thread t([&] { result = base::RunUnchecked(o); });
  auto errText = [&] {
    std::lock_guard<std::mutex> lk(mu);
    return err;
  };
  const bool up = testsupport::Eventually([&] { return errText().find("listening on") != std::string::npos; },
                                          std::chrono::seconds(20));
  auto execute = [&](const std::string& code) {
    net::Request r;
    svcsign::SignRequest(r, "http://127.0.0.1:" + std::to_string(port) + "/execute",
                         json::Compact(json::Value{{"timestamp", svcsign::NowUnix()}, {"code", code}}.dump()), kSecret);
    try {
      return net::Do(r);
    } catch (const std::exception&) {
      return net::Response{};  // closed unanswered
    }
  };
  // The run folders, and the processes that run in one.
  auto runFolders = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
      n += e.path().filename().string().rfind("pyexec-", 0) == 0;
    }
    return n;
  };
  auto runProcesses = [&] {
    int n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      try {
        n += base::ReadFile(it->path().string() + "/cmdline").find(tmp.path() + "/pyexec-") != std::string::npos;
      } catch (const std::exception&) {
      }
    }
    return n;
  };
  std::future<net::Response> long_run;
  if (up) {
    auto res = execute("import posix\nprint(posix.getuid())\n");
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(json::Parse(res.body).value("stdout", ""), "65534\n");
    // A stop while a run is in flight ends that run and removes its folder.
    long_run = std::async(std::launch::async, [&] { return execute("import time\ntime.sleep(20)\n"); });
    EXPECT_TRUE(testsupport::Eventually([&] { return runProcesses() > 0; }));
  }
  stop.Cancel();
  t.join();
  if (long_run.valid()) {
    EXPECT_NE(long_run.get().status, 200);
  }
  EXPECT_EQ(runFolders(), 0);
  EXPECT_TRUE(testsupport::Eventually([&] { return runProcesses() == 0; }));
  ASSERT_TRUE(up) << errText();
  EXPECT_EQ(result.exit_code, 0) << errText();
  const std::string line =
      "[pyexec-service] runs are not isolated: the service does not run as root (uid 65534); so no sandbox user (a "
      "run is this service's own user, uid 65534, and can signal it), no private folders (a run sees and writes the "
      "shared folders of this machine, and what it leaves there stays) and no network isolation (a run can connect "
      "to any address directly; only what goes through the proxy meets the allow-list)\n";
  EXPECT_NE(errText().find(line), std::string::npos) << errText();
  EXPECT_EQ(errText().find("runs are isolated"), std::string::npos);
}

// A range of sandbox users that is not FIRST-LAST (or FIRST) of ids from
// 65536 to 4294967294 keeps the service from starting, with the value as
// given; a range that is one, or a single id, starts it.
TEST(ServiceStartTest, SandboxUidsThatAreNoRangeRefuseToStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: the range is not read";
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
  // A missing TMPDIR would stop such a start with another message before
  // any run.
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

// Whatever the setting's parser let through, a pool never hands out root or
// the id that means "no change" to setresuid; its ids go round, one run at
// a time each.
TEST(SandboxUids, PoolNeverHoldsRootNorTheNoChangeIdAndHandsEachIdOnce) {
  EXPECT_THROW(UidPool(0, 1), std::exception);
  EXPECT_THROW(UidPool(0, 4096), std::exception);
  EXPECT_THROW(UidPool(static_cast<uid_t>(-1), 1), std::exception);
  EXPECT_THROW(UidPool(4294967200u, 96), std::exception);
  EXPECT_THROW(UidPool(70000, 0), std::exception);
  EXPECT_NO_THROW(UidPool(4294967200u, 95));
  UidPool pool(70000, 2);
  uid_t a = pool.Acquire(), b = pool.Acquire();
  EXPECT_EQ(std::set<uid_t>({a, b}), std::set<uid_t>({70000, 70001}));
  try {
    pool.Acquire();
    ADD_FAILURE() << "a third id was handed out";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "no free sandbox user: all 2 user id(s) of PYEXEC_SANDBOX_UIDS (70000-70001) are held by "
                           "runs in progress");
  }
  pool.Release(a);
  EXPECT_EQ(pool.Acquire(), a);
}

// An interpreter that goes away after the start fails the run (exit code
// -1, nothing run) and the service says why in its log; it serves on.
TEST(ServiceStartTest, AnInterpreterGoneAfterTheStartFailsTheRunWithALogLine) {
  auto bin = pyexectest::VisibleDir("vux-pybin-*");
  const std::string link = bin->Join("python3");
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
  // An interpreter wrapper that leaves processes behind before the program
  // starts: detached from the output, holding it open, and in a session of
  // its own (out of the run's process group).
  auto bin = pyexectest::VisibleDir("vux-pybin-*");
  std::string wrapper = bin->Join("python3");
  base::WriteFile(wrapper,
                  "#!/bin/sh\n"
                  "sleep 60 >/dev/null 2>&1 &\n"
                  "echo \"detached $!\" >&2\n"
                  "sleep 61 &\n"
                  "echo \"holding $!\" >&2\n"
                  "setsid sleep 62 >/dev/null 2>&1 &\n"
                  "echo \"escaped $!\" >&2\n"
                  "exec " + pyexectest::SystemPython() + " \"$@\"\n",
                  0755);
  uid_t first = 0;
  Service svc(wrapper, pyexectest::RandomUids(16, &first));
  ASSERT_TRUE(svc.ready) << svc.daemon->Err();
  const bool isolated = svc.Isolated();
  for (int wall : {0, 1}) {
    SCOPED_TRACE(wall);
    auto start = std::chrono::steady_clock::now();
    auto r = svc.Run(wall == 0 ? "print('main done')\n" : "import time\ntime.sleep(30)\n",
                     {{"wall_clock_seconds", wall == 0 ? 10 : 1}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    std::string out = Str(r, "stderr");
    for (const char* tag : {"detached ", "holding ", "escaped "}) {
      size_t at = out.find(tag);
      ASSERT_NE(at, std::string::npos) << out;
      if (isolated) continue;  // the ids are those of the run's own PID namespace: counted by user below
      pid_t pid = std::stoi(out.substr(at + std::strlen(tag)));
      bool gone = testsupport::Eventually([&] {
        std::string stat;
        try {
          stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
        } catch (const std::exception&) {
        }
        return stat.empty() || stat.find(") Z") != std::string::npos;
      });
      EXPECT_TRUE(gone) << tag << pid;
    }
    if (isolated) {
      EXPECT_TRUE(NoProcessesOf(first, 16));
    }
  }
  EXPECT_EQ(svc.Leftovers(), 0);
}

}  // namespace
}  // namespace vux::pyexecsvc
