// What the program maps at start: the shared objects of `vux --version` and
// of the other commands that need no optional library stay within the list
// in golden/shared_objects.txt, and the optional stacks (libcurl, the Secret
// Service client) are mapped only by the commands that use them.
//
// The dynamic loader reports every object it maps, linked or opened later,
// when LD_DEBUG=files is set; LD_DEBUG_OUTPUT keeps the report out of the
// program's own output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/filepath.h"
#include "base/files.h"
#include "base/unicode.h"
#include "support/blackbox.h"
#include "support/fake_server.h"

namespace {

using vux::testsupport::BlackBox;
using vux::testsupport::BlackBoxResult;
using vux::testsupport::FakeServer;
using vux::testsupport::Reply;

std::string goldenPath() {
  const char* src = std::getenv("VUX_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/startup/golden/shared_objects.txt";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::set<std::string> goldenList() {
  std::set<std::string> out;
  for (const std::string& line : lines(vux::base::ReadFile(goldenPath()))) {
    for (std::string_view name : vux::base::Fields(std::string_view(line).substr(0, line.find('#')))) {
      out.emplace(name);
    }
  }
  return out;
}

// Runtimes that sanitizer builds link on purpose.
bool sanitizerRuntime(const std::string& name) {
  for (const char* prefix : {"libasan.so", "libubsan.so", "libtsan.so", "liblsan.so", "libstdc++.so",
                             "libgcc_s.so"}) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

struct Mapped {
  BlackBoxResult result;
  std::set<std::string> objects;  // sonames the loader mapped, linked or opened
};

// Runs vux with the loader's report on and collects the objects it mapped.
Mapped runMapped(const BlackBox& box, const std::vector<std::string>& args,
                 std::map<std::string, std::string> env = {}) {
  vux::base::TempDir dir("vux-startup-*");
  env["LD_DEBUG"] = "files";
  env["LD_DEBUG_OUTPUT"] = dir.Join("ld");
  Mapped m;
  m.result = box.Run(args, {.env = env});
  // One report per process: ld.<pid>.
  std::vector<std::string> reports = vux::base::filepath::Glob(dir.Join("ld.*"));
  EXPECT_EQ(reports.size(), 1u) << "the loader wrote no report (LD_DEBUG unsupported?)";
  for (const std::string& report : reports) {
    for (const std::string& line : lines(vux::base::ReadFile(report))) {
      // "   1234:\tfile=libc.so.6 [0];  needed by /path/vux [0]"
      // "   1234:\tfile=libcurl.so.4 [0];  dynamically loaded by /path/vux [0]"
      size_t at = line.find("file=");
      if (at == std::string::npos) continue;
      if (line.find("needed by") == std::string::npos &&
          line.find("dynamically loaded by") == std::string::npos) {
        continue;
      }
      size_t end = line.find(' ', at);
      m.objects.insert(line.substr(at + 5, end - at - 5));
    }
  }
  return m;
}

std::string joined(const std::set<std::string>& s) {
  std::string out;
  for (const std::string& x : s) out += (out.empty() ? "" : " ") + x;
  return out;
}

TEST(startup_SharedObjects, CommandsWithoutOptionalLibrariesStayWithinTheList) {
  const std::set<std::string> allowed = goldenList();
  ASSERT_FALSE(allowed.empty()) << goldenPath();
  BlackBox box;
  box.SetEnv("VUX_DISABLE_KEYRING", "1");
  const std::vector<std::vector<std::string>> commands = {
      {"--version"}, {"__commands"}, {"--help"}, {"whoami", "--nope"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args.front());
    Mapped m = runMapped(box, args);
    if (args.front() != "whoami") {
      EXPECT_EQ(m.result.exit_code, 0) << m.result.err;
    }
    EXPECT_TRUE(m.objects.count("libc.so.6")) << "the report was not read: " << joined(m.objects);
    std::set<std::string> extra;
    for (const std::string& o : m.objects) {
      if (allowed.count(o)) continue;
      if (VUX_SANITIZED && sanitizerRuntime(o)) continue;
      extra.insert(o);
    }
    EXPECT_TRUE(extra.empty()) << "mapped at start but not in " << goldenPath() << ": "
                               << joined(extra)
                               << "\nLink it statically or open it on first use (cmake/LINKING.md); "
                                  "list it only if every start must pay for it.";
  }
}

TEST(startup_SharedObjects, OptionalStacksLoadOnlyWhereUsed) {
  FakeServer server;
  server.On("GET", "/api/cli-tokens/whoami",
            Reply::JSON(200, R"({"user":{"id":"u1","email":"a@b.c","name":"A"},"auth_method":"pat",)"
                             R"("scopes":[]})"));
  server.On("POST", "/api/cli-tokens/exchange",
            Reply::JSON(200, R"({"access_token":"at","token_type":"Bearer","expires_in":3600,)"
                             R"("scopes":[],"user":{"id":"u1","email":"a@b.c","name":"A"}})"));
  BlackBox box;
  const std::map<std::string, std::string> req = {{"VUX_BASE_URL", server.URL()},
                                                  {"VUX_TOKEN", "pat"}};

  // A request maps libcurl (and OpenSSL under it); with the keyring switched
  // off the Secret Service client is never mapped.
  std::map<std::string, std::string> env = req;
  env["VUX_DISABLE_KEYRING"] = "1";
  Mapped m = runMapped(box, {"whoami"}, env);
  ASSERT_EQ(m.result.exit_code, 0) << m.result.err;
  EXPECT_TRUE(m.objects.count("libcurl.so.4")) << joined(m.objects);
  EXPECT_TRUE(m.objects.count("libcrypto.so.3")) << joined(m.objects);
  EXPECT_FALSE(m.objects.count("libsecret-1.so.0")) << joined(m.objects);

  // The keyring is probed on first use; without a session bus the probe
  // fails, the file store serves and the command still succeeds.
  vux::base::TempDir run("vux-startup-run-*");
  env = req;
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + run.Join("no-bus");
  env["XDG_RUNTIME_DIR"] = run.path();
  m = runMapped(box, {"whoami"}, env);
  ASSERT_EQ(m.result.exit_code, 0) << m.result.err;
  EXPECT_TRUE(m.objects.count("libsecret-1.so.0")) << joined(m.objects);
  EXPECT_NE(m.result.err.find("vux: warning: OS keychain unavailable ("), std::string::npos)
      << m.result.err;
}

}  // namespace
