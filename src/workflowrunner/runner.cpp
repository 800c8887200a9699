// One managed run: fetch, private folder, the program under its limit, the
// log drain and the status report.
#include <iostream>

#include <fmt/format.h>

#include "base/files.h"
#include "base/filepath.h"
#include "base/gotime.h"
#include "base/process.h"
#include "workflowrunner/workflowrunner.h"

namespace vux::workflowrunner {

namespace {

Result failed(int64_t code, std::string error) { return Result{"failed", code, std::move(error)}; }

std::string limitText(std::chrono::seconds limit) { return base::FormatDuration(limit); }

}  // namespace

Result execute(const Context& ctx, const Config& cfg, const std::string& workDir, const std::string& program,
               LogShipper& shipper) {
  Context limited = ctx.WithTimeout(cfg.Timeout);
  lineWriter out("stdout", shipper);
  lineWriter err("stderr", shipper);

  base::RunOptions o;
  o.argv = {cfg.PythonBin, "-u", program};
  o.argv.insert(o.argv.end(), cfg.Args.begin(), cfg.Args.end());
  o.env = childEnv(cfg, workDir);
  o.clear_env = true;
  o.dir = workDir;
  o.ctx = limited;
  o.discard_stdout = true;
  o.discard_stderr = true;
  o.on_stdout = [&](std::string_view chunk) { out.Write(chunk); };
  o.on_stderr = [&](std::string_view chunk) { err.Write(chunk); };
  o.wait_delay = cfg.T.StreamWait;
  // Every descendant goes with the program, however it ended.
  o.kill_group_at_end = true;

  shipper.System(fmt::format("Starting workflow (timeout {})", limitText(cfg.Timeout)));
  o.own_pid_namespace = cfg.OwnPIDNamespace;
  base::RunResult r;
  for (;;) {
    try {
      r = base::RunUnchecked(o);
      break;
    } catch (const base::StartError& e) {
      if (!o.own_pid_namespace) return failed(-1, fmt::format("could not start {}: {}", cfg.PythonBin, e.what()));
      // The kernel (or a container) refused the namespaces: the program
      // runs without, the rest of the protection holds.
      std::cerr << fmt::format("[vux workflow] the program runs without a PID namespace of its own: {}\n", e.what())
                << std::flush;
      o.own_pid_namespace = false;
    } catch (const std::exception& e) {
      return failed(-1, fmt::format("could not start {}: {}", cfg.PythonBin, e.what()));
    }
  }
  // Nothing the program started outlives the run, nor can it send anything
  // after the status: what left its group is ended here.
  if (cfg.EndDescendants) endDescendants(std::chrono::seconds(5));
  out.Flush();
  err.Flush();

  std::exception_ptr why = limited.Err();
  if (why && !ctx.Done() && errors::As<DeadlineExceededError>(why)) {
    shipper.System(fmt::format("Timed out after {}", limitText(cfg.Timeout)));
    return Result{"timed_out", -1, fmt::format("the workflow exceeded its {} time limit", limitText(cfg.Timeout))};
  }
  if (r.wait_delay_expired && r.success()) {
    return failed(-1, "the workflow could not be run: exec: WaitDelay expired before I/O complete");
  }
  int64_t code = r.signal != 0 ? -1 : r.exit_code;
  if (code != 0) {
    shipper.System(fmt::format("Exited with code {} — {}", code, describeExit(code)));
    return failed(code, describeExit(code));
  }
  shipper.System("Finished");
  return Result{"succeeded", 0, ""};
}

Result Run(const Context& ctx, const Config& cfg) {
  CallbackClient cb(cfg);

  std::string code;
  try {
    code = cb.FetchCode(ctx);
  } catch (const std::exception& e) {
    std::string text = fmt::format("could not fetch the workflow: {}", e.what());
    try {
      cb.ReportStatus(ctx, failed(-1, text));
    } catch (const std::exception&) {
      // The fetch failure is what the caller hears about.
    }
    throw Error(text);
  }

  std::optional<base::TempDir> dir;
  try {
    dir.emplace("", "workflow-run-*");
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "could not create a working directory");
  }
  std::string program = dir->Join("workflow.py");
  try {
    base::WriteFile(program, code, 0600);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "could not write the workflow");
  }

  Result result;
  {
    LogShipper shipper(cb);
    shipper.FlushEvery = cfg.T.FlushEvery;
    shipper.DrainDeadline = cfg.T.DrainDeadline;
    shipper.Start(ctx);
    result = execute(ctx, cfg, dir->path(), program, shipper);
    shipper.Stop();
  }

  try {
    cb.ReportStatus(ctx, result);
  } catch (const std::exception&) {
    throw ReportError(result, std::current_exception());
  }
  return result;
}

}  // namespace vux::workflowrunner
