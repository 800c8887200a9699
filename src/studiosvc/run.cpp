// The worker's dispatcher: one task at a time, each kind handed to its
// runner under a cancellable context of its own, and the end of a run.
#include <fmt/format.h>

#include "base/context.h"
#include "base/errors.h"
#include "base/files.h"
#include "geminiaccess/geminiaccess.h"
#include "studiosvc/internal.h"

namespace vux::studiosvc {

void finishJob(State& s, const Context& ctx, Job& job, std::exception_ptr err) {
  if (!err) {
    job.mutate("done", [](Job& j) {
      j.State = kDone;
      j.Progress = 1;
      j.Message = fmt::format("{} clip(s) ready", j.Clips.size());
      j.Err.clear();
    });
    return;
  }
  if (!ctx.Done() && !errors::As<CanceledError>(err)) {
    std::string text = ErrorText(err);
    if (s.opts.Gemini) text = s.opts.Gemini->Redact(text);
    job.mutate("failed", [&](Job& j) {
      j.State = kFailed;
      j.Err = text;
    });
    return;
  }
  job.mutate("state", [](Job& j) {
    j.State = kCancelled;
    j.Message = kCancelled;
  });
}

void runJob(State& s, const task& t) {
  if (s.jobs->get(t.job->ID) != t.job) return;
  Context ctx = Context::Background().WithCancel();
  {
    std::lock_guard<std::mutex> lk(t.job->mu);
    if ((t.kind == "run" || t.kind == "regenerate") && t.job->terminalLocked()) return;
    t.job->cancel = [ctx] { ctx.Cancel(); };
  }
  struct End {
    const task& t;
    Context ctx;
    ~End() {
      ctx.Cancel();
      std::string dir;
      {
        std::lock_guard<std::mutex> lk(t.job->mu);
        t.job->cancel = nullptr;
        if (t.job->removed) dir = t.job->Dir;
      }
      // A project deleted while its task ran: whatever the task wrote after
      // the deletion goes too.
      if (!dir.empty()) {
        try {
          base::RemoveAll(dir);
        } catch (const std::exception&) {
        }
      }
    }
  } end{t, ctx};
  auto it = s.runners.find(t.kind);
  if (it != s.runners.end() && it->second) {
    it->second(ctx, t);
    return;
  }
  if (t.kind == "run" || t.kind == "regenerate")
    finishJob(s, ctx, *t.job, std::make_exception_ptr(Error("clip generation is not available in this build")));
}

}  // namespace vux::studiosvc
