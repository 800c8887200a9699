// Helpers of the sandbox tests: the interpreter to run and small sockets.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "net/net.h"
#include "support/blackbox.h"
#include "support/daemon.h"

namespace vux::pyexectest {

// The system's python3: a sandboxed child runs as an unprivileged user and
// must be able to read the interpreter and its library.
std::string SystemPython();

// A blocking TCP connection to 127.0.0.1:port; -1 on failure.
int DialLoopback(int port);
// Sends all of data; false on failure.
bool SendAll(int fd, const std::string& data);
// Reads until the text contains "\r\n\r\n" (or the peer closes); returns it.
std::string ReadHead(int fd);
// Reads exactly n bytes (fewer when the peer closes first or 5 s pass).
std::string ReadN(int fd, size_t n);

inline constexpr const char* kSecret = "s3cret-for-tests";

// A port free on 127.0.0.1 a moment ago.
int FreePort();

// A range of count sandbox users ("FIRST-LAST") picked at random far above
// the default one, so that the services of other test runs on this machine
// hand out other ids (what a test counts by id is then its own). first,
// when given, receives the first id.
std::string RandomUids(uint32_t count, uid_t* first = nullptr);

// A folder (mode 0755) that an isolated run sees, read-only: outside the
// places a run gets private ones of (/tmp, /var/tmp, /dev/shm) and of /run,
// which it sees empty, so test interpreters and files of the host put there
// are what a run finds.
std::unique_ptr<base::TempDir> VisibleDir(const std::string& pattern);

// The processes of this machine whose user id is in [first, first+count).
std::vector<pid_t> ProcessesOf(uid_t first, uint32_t count);

// Python source of a program that runs code in a fresh interpreter by way
// of exec, which the runner's static check does not see: what a program
// does once it is past the runner's own guards.
std::string ExecBypass(const std::string& code);

// `vux serve pyexec-service` running with its own folder for runs and its
// own range of sandbox users.
struct Service {
  explicit Service(const std::string& python = SystemPython(), const std::string& uids = RandomUids(4096),
                   const std::map<std::string, std::string>& env = {});
  std::string URL(const std::string& path = "") const;
  // A signed POST of body.
  net::Response Post(const std::string& body, const std::string& path = "/execute") const;
  // A signed POST /execute of req (its timestamp added when missing).
  net::Response Execute(json::Value req) const;
  // Runs code with extra keys; the answer (status 200 expected).
  json::Value Run(const std::string& code, json::Value extra = json::Value::object()) const;
  // Run folders left behind.
  int Leftovers() const;
  // Whether the service said at start that its runs are isolated.
  bool Isolated() const;

  base::TempDir tmp;
  testsupport::BlackBox box;
  int port = 0;
  std::unique_ptr<testsupport::Daemon> daemon;
  bool ready = false;
};

}  // namespace vux::pyexectest
