// Runs a program with its standard input on a pseudo-terminal (so it sees a
// terminal there) and its standard output and error on pipes, answering
// prompts as they appear on standard error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vux::testsupport {

struct PtyStep {
  std::string await;   // text that must have appeared on standard error (since the last step)
  std::string answer;  // then typed on the terminal ("\x04" at a line start ends input)
};

struct PtyResult {
  int exit_code = -1;  // -1 when killed by a signal or timed out
  std::string out;
  std::string err;
  bool timed_out = false;
};

// env is the child's whole environment ("K=V"); dir its working directory.
PtyResult RunWithTerminalInput(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                               const std::string& dir, const std::vector<PtyStep>& steps,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Runs a program with its standard output on a pseudo-terminal (so it sees
// a terminal there), its standard error on a second one when
// stderrOnTerminal is set (else on a pipe) and its standard input on
// /dev/null. The terminals are in raw mode: the bytes the program writes
// arrive as written (no "\r" added before line feeds). While the program
// runs, `during` (when set) runs on a thread of its own with its process id,
// for a test that talks to a server and then stops it with a signal. A run
// that is still going after timeout is killed.
struct TerminalRun {
  bool stderrOnTerminal = false;
  std::function<void(pid_t pid)> during;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};
PtyResult RunWithTerminalOutput(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                const std::string& dir, const TerminalRun& how = {});

}  // namespace vux::testsupport
