// Runs the built vux executable (path from $VUX_BIN) as a subprocess, the
// way a user does, with a private temporary HOME and XDG_CONFIG_HOME and the
// update check off.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"

namespace vux::testsupport {

struct BlackBoxResult {
  int exit_code = -1;   // -1 when killed by a signal
  std::string out;      // standard output
  std::string err;      // standard error
  bool timed_out = false;
  long max_rss_kb = 0;  // peak resident memory of the process
};

struct BlackBoxOptions {
  // Extra environment on top of the private one (overrides it).
  std::map<std::string, std::string> env;
  // Working directory; "" = the private HOME.
  std::string dir;
  // Fed to standard input (else /dev/null).
  std::string stdin_data;
  bool feed_stdin = false;
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
};

// A run started in the background, for tests that stop it midway: its
// standard output and standard error go to files until Wait reads them.
class BlackBoxRun {
 public:
  BlackBoxRun(base::Child child, std::string outPath, std::string errPath);
  ~BlackBoxRun();
  pid_t pid() const { return child_.pid(); }
  // SIGKILL to the run's process group, as `kill -9` would.
  void Kill() { child_.Kill(); }
  // The standard error written so far.
  std::string ErrSoFar() const;
  BlackBoxResult Wait();

 private:
  base::Child child_;
  std::string out_, err_;
};

// The error envelope a run printed last on standard error (after any
// progress lines); an empty object, and a test failure, when there is none.
json::Value LastEnvelope(const BlackBoxResult& r);

// While it lives, runs start the vux a user runs ($VUX_USER_BIN), which
// obeys no test-only setting, instead of the suites' program ($VUX_BIN).
// Fails the calling test (ADD_FAILURE) when VUX_USER_BIN is not set.
class UsersProgram {
 public:
  UsersProgram();
  ~UsersProgram();
  UsersProgram(const UsersProgram&) = delete;
  UsersProgram& operator=(const UsersProgram&) = delete;

 private:
  std::string saved_;
};

class BlackBox {
 public:
  // Makes the private HOME (removed on destruction). Fails the calling test
  // (ADD_FAILURE) when VUX_BIN is not set.
  BlackBox();
  ~BlackBox();

  // The executable's path ($VUX_BIN).
  static std::string Binary();

  // Runs vux with args. The child's environment is ours, minus every
  // VUX_* variable, plus HOME, XDG_CONFIG_HOME (HOME/.config),
  // VUX_NO_UPDATE_CHECK=1, then Env(), then opts.env.
  BlackBoxResult Run(const std::vector<std::string>& args, const BlackBoxOptions& opts = {}) const;
  // The process options Run uses (argument vector, environment, directory,
  // input, time-out), for a caller that runs the binary its own way (to
  // interrupt it, say).
  base::RunOptions Options(const std::vector<std::string>& args, const BlackBoxOptions& opts = {}) const;
  // The same run started in the background (no standard input, no time-out).
  std::unique_ptr<BlackBoxRun> Start(const std::vector<std::string>& args, const BlackBoxOptions& opts = {}) const;

  // Environment added to every Run of this box.
  void SetEnv(const std::string& key, const std::string& value) { env_[key] = value; }
  const std::map<std::string, std::string>& Env() const { return env_; }

  const std::string& Home() const { return home_; }
  std::string ConfigDir() const { return home_ + "/.config"; }

 private:
  base::TempDir dir_;
  std::string home_;
  std::map<std::string, std::string> env_;
};

}  // namespace vux::testsupport
