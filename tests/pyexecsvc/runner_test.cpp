// The runner script run by a real python3: the static check's refusals and
// passes, its breadth-first order, the usage error, and the run itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "pyexecsvc/pysupport.h"
#include "pyexecsvc/pyexecsvc.h"
#include "pyexecsvc/sandbox.h"

namespace vux::pyexecsvc {
namespace {

class RunnerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::TempDir("vux-runner-*");
    base::WriteFile(dir_->Join("runner.py"), kRunnerScript, 0600);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static base::RunResult RunArgs(const std::vector<std::string>& args) {
    base::RunOptions o;
    o.argv = {pyexectest::SystemPython(), dir_->Join("runner.py")};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.dir = dir_->path();
    o.env_set = {"PYEXEC_MEMORY_MB=256", "PYEXEC_CPU_SECONDS=5"};
    o.timeout = std::chrono::seconds(20);
    return base::RunUnchecked(o);
  }
  static base::RunResult RunCode(const std::string& code) {
    base::WriteFile(dir_->Join("user_code.py"), code, 0600);
    return RunArgs({dir_->Join("user_code.py")});
  }

  static base::TempDir* dir_;
};
base::TempDir* RunnerTest::dir_ = nullptr;

struct Case {
  const char* code;
  const char* reason;  // "" = the program passes the check and runs
};

TEST_F(RunnerTest, StaticCheckRefusesAndPasses) {
  const std::vector<Case> cases = {
      {"import os.path", "import of 'os.path' is not allowed"},
      {"from os import path", "import from 'os' is not allowed"},
      {"import pathlib\nprint(pathlib.PurePath('a').name)", ""},
      {"from shutil import *", "wildcard import ('from shutil import *') is not allowed"},
      {"from . import *", "wildcard import ('from ? import *') is not allowed"},
      {"from posix import system", "importing 'system' is not allowed"},
      {"import re\nprint(re.compile('a+').match('aa').group(0))", ""},
      {"compile('1', 'x', 'eval')", "use of 'compile' is not allowed"},
      {"print('abc'.replace('b', 'x'))", ""},
      {"x = 1\nx.system", "attribute 'system' is not allowed"},
      {"print(().__class__)", "attribute '__class__' is not allowed"},
      {"t = None\nt.cuda()", "GPU access ('.cuda') is not allowed"},
      {"import subprocess", "import of 'subprocess' is not allowed"},
      {"import multiprocessing.pool", "import of 'multiprocessing.pool' is not allowed"},
      {"import sys", "import of 'sys' is not allowed"},
      {"import builtins", "import of 'builtins' is not allowed"},
      {"from importlib import import_module", "import from 'importlib' is not allowed"},
      {"import pickle", "import of 'pickle' is not allowed"},
      {"getattr(1, 'real')", "use of 'getattr' is not allowed"},
      {"__builtins__", "use of '__builtins__' is not allowed"},
      {"eval('1')", "use of 'eval' is not allowed"},
      {"f = lambda: 0\nf.__globals__", "attribute '__globals__' is not allowed"},
      {"print(f'{(1).__class__}')", "attribute '__class__' is not allowed"},
      // The C cores of refused modules are refused alike.
      {"import _socket", "import of '_socket' is not allowed"},
      {"import _ctypes", "import of '_ctypes' is not allowed"},
      {"from _posixsubprocess import fork_exec", "import from '_posixsubprocess' is not allowed"},
      // A class pattern's keyword reads the attribute it names.
      {"match 1:\n    case object(__class__=c):\n        pass", "attribute '__class__' is not allowed"},
      // Breadth first: the shallow import is met before the deep call.
      {"print(print(eval('1')))\nimport os", "import of 'os' is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto r = RunCode(c.code);
    if (*c.reason == 0) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err.find("BLOCKED"), std::string::npos);
    } else {
      EXPECT_EQ(r.exit_code, 3);
      EXPECT_EQ(r.err, std::string("BLOCKED: ") + c.reason + "\n");
      EXPECT_EQ(extractBlockedReason(r.err), c.reason);
    }
  }
}

TEST_F(RunnerTest, SyntaxErrorIsARefusal) {
  auto r = RunCode("def f(:\n  pass\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err.rfind("BLOCKED: syntax error in generated code: ", 0), 0u) << r.err;
}

TEST_F(RunnerTest, UsageAndFailingPrograms) {
  auto usage = RunArgs({});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err, "usage: runner.py <code_path>\n");
  EXPECT_EQ(RunArgs({"a", "b"}).exit_code, 2);

  auto failed = RunCode("raise ValueError('boom')\n");
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err.find("<user_code>"), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("ValueError: boom"), std::string::npos);

  auto name = RunCode("print(__name__)\n");
  EXPECT_EQ(name.out, "__main__\n");
}

TEST_F(RunnerTest, LimitsAndGuardsHoldInsideTheProgram) {
  // The address-space limit: a 300 MB allocation fails inside the program.
  auto mem = RunCode("try:\n    b = bytearray(300000000)\n    print('allocated')\nexcept MemoryError:\n    print('memory error')\n");
  EXPECT_EQ(mem.out, "memory error\n") << mem.err;

  // Without a proxy in the environment no connection is allowed at all; a
  // module other than socket meets the guard at connect time.
  auto sock = RunCode(
      "import http.client\n"
      "try:\n"
      "    http.client.HTTPConnection('192.0.2.1', 80, timeout=2).connect()\n"
      "except PermissionError as e:\n"
      "    print('denied:', e)\n");
  EXPECT_EQ(sock.out, "denied: direct socket egress denied; use HTTPS via the allowlist\n") << sock.err;

  // A module the program writes into its folder cannot be imported and run
  // past the check.
  auto planted = RunCode(
      "with open('planted.py', 'w') as f:\n"
      "    f.write('print(1)')\n"
      "try:\n"
      "    import planted\n"
      "    print('imported')\n"
      "except ImportError:\n"
      "    print('not importable')\n");
  EXPECT_EQ(planted.out, "not importable\n") << planted.err;
}

}  // namespace
}  // namespace vux::pyexecsvc
