/*
 * Builds the environment and process options for a run of the program under test, starts it in the
 * foreground or background, and collects its exit code and output. Options is the shared step: Run
 * gives its whole result to base::RunUnchecked, while Start takes part of it and sends the output
 * to files that BlackBoxRun::Wait reads back. Both paths end in the same sanitizer check.
 * UsersProgram swaps the program by rewriting VUX_BIN in this process, which Binary reads afresh
 * on every call.
 */
#include "support/blackbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "base/osenv.h"
#include "base/process.h"

namespace vux::testsupport {

BlackBox::BlackBox() : dir_("vux-blackbox-*") {
  home_ = dir_.path();
  base::MkdirAll(home_ + "/.config", 0700);
  if (Binary().empty()) ADD_FAILURE() << "VUX_BIN is not set: run the test through ctest";
}

BlackBox::~BlackBox() = default;

// The old path is saved before setenv replaces it. An unset VUX_BIN comes back as an empty one on
// destruction, which Binary reports the same way.
UsersProgram::UsersProgram() : saved_(BlackBox::Binary()) {
  const char* user = std::getenv("VUX_USER_BIN");
  if (user == nullptr) {
    ADD_FAILURE() << "VUX_USER_BIN is not set: run the test through ctest";
    return;
  }
  ::setenv("VUX_BIN", user, 1);
}

UsersProgram::~UsersProgram() { ::setenv("VUX_BIN", saved_.c_str(), 1); }

std::string BlackBox::Binary() {
  const char* bin = std::getenv("VUX_BIN");
  return bin ? bin : "";
}

base::RunOptions BlackBox::Options(const std::vector<std::string>& args, const BlackBoxOptions& opts) const {
  std::map<std::string, std::string> env;
  for (const auto& kv : base::Environ()) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string k = kv.substr(0, eq);
    // Settings of the developer's own environment never leak into a test.
    if (k.rfind("VUX_", 0) == 0 || k == "GEMINI_API_KEY" || k == "GOOGLE_API_KEY" ||
        k == "GOOGLE_GEMINI_BASE_URL") {
      continue;
    }
    env[k] = kv.substr(eq + 1);
  }
  env.insert_or_assign("HOME", home_);
  env.insert_or_assign("XDG_CONFIG_HOME", ConfigDir());
  env.insert_or_assign("VUX_NO_UPDATE_CHECK", std::string(1, '1'));
  // Later writes win, so SetEnv values replace the defaults above and opts.env replaces both. This
  // is also how a test passes on a VUX_ variable that the loop dropped.
  for (const auto& [k, v] : env_) env[k] = v;
  for (const auto& [k, v] : opts.env) env[k] = v;

  base::RunOptions ro;
  ro.argv.push_back(Binary());
  ro.argv.insert(ro.argv.end(), args.begin(), args.end());
  // The filtering above has an effect only if the child does not also inherit this process's
  // variables.
  ro.clear_env = true;
  for (const auto& [k, v] : env) {
    std::string e = k;
    e.push_back('=');
    e.append(v);
    ro.env.push_back(std::move(e));
  }
  ro.dir = opts.dir.empty() ? home_ : opts.dir;
  // With feed_stdin set, even an empty string is passed on, so a test can tell empty input from no
  // input.
  if (opts.feed_stdin || !opts.stdin_data.empty()) ro.stdin_data = opts.stdin_data;
  ro.timeout = opts.timeout;
  return ro;
}

namespace {

// A sanitizer build's report in a run's standard error fails the test, even
// where the test expects the run to fail: the report's exit could pass for
// the program's own failure.
void expectNoSanitizerReport(const std::string& err) {
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                           "SUMMARY: UndefinedBehaviorSanitizer"}) {
    if (err.find(mark) != std::string::npos) ADD_FAILURE() << "the run's standard error holds a report:\n" << err;
  }
}

}  // namespace

BlackBoxResult BlackBox::Run(const std::vector<std::string>& args, const BlackBoxOptions& opts) const {
  BlackBoxResult out;
  base::RunResult r = base::RunUnchecked(Options(args, opts));
  out.exit_code = r.exit_code;
  out.out = std::move(r.out);
  out.err = std::move(r.err);
  out.timed_out = r.timed_out;
  out.max_rss_kb = r.max_rss_kb;
  expectNoSanitizerReport(out.err);
  return out;
}

std::unique_ptr<BlackBoxRun> BlackBox::Start(const std::vector<std::string>& args,
                                             const BlackBoxOptions& opts) const {
  // The counter is shared by all boxes and atomic, so runs started at the same time get different
  // files: the first uses .run-1.out and .run-1.err.
  static std::atomic<int> serial{0};
  std::string base = home_ + "/.run-" + std::to_string(++serial);
  std::string outPath = base + ".out", errPath = base + ".err";
  base::RunOptions ro = Options(args, opts);
  base::StartOptions so;
  // Four fields carry over; the input and time-out in opts have no effect here.
  so.argv = ro.argv;
  so.clear_env = ro.clear_env;
  so.env = ro.env;
  so.dir = ro.dir;
  so.stdout_fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  so.stderr_fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The child writes through its own descriptors, so the parent closes its copies and later reads
  // the files by path.
  base::Child child = base::Start(so);
  ::close(so.stdout_fd);
  ::close(so.stderr_fd);
  return std::make_unique<BlackBoxRun>(std::move(child), outPath, errPath);
}

BlackBoxRun::BlackBoxRun(base::Child child, std::string outPath, std::string errPath)
    : child_(std::move(child)), out_(std::move(outPath)), err_(std::move(errPath)) {}

BlackBoxRun::~BlackBoxRun() = default;

// A file that cannot be read counts as no output, so a test can poll this at any time.
std::string BlackBoxRun::ErrSoFar() const {
  try {
    return base::ReadFile(err_);
  } catch (const std::exception&) {
    return "";
  }
}

// The files are read after the process has ended, so they hold its full output. timed_out keeps
// its default.
BlackBoxResult BlackBoxRun::Wait() {
  base::RunResult r = child_.Wait();
  BlackBoxResult out;
  out.exit_code = r.exit_code;
  out.out = base::ReadFile(out_);
  out.err = base::ReadFile(err_);
  out.max_rss_kb = r.max_rss_kb;
  expectNoSanitizerReport(out.err);
  return out;
}


json::Value LastEnvelope(const BlackBoxResult& r) {
  // Looks for the last line that is a bare brace. In "step 1\n{\n" the match is at 6 and parsing
  // starts at 7, past the newline. Without a match, parsing starts at 0, which covers an envelope
  // printed first.
  size_t at = r.err.rfind("\n{\n");
  at = at == std::string::npos ? 0 : at + 1;
  try {
    return json::Parse(r.err.substr(at));
  } catch (const std::exception&) {
    ADD_FAILURE() << "no envelope in: " << r.err;
    return json::Value::object();
  }
}

}  // namespace vux::testsupport
