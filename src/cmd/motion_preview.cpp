// motion preview: the runtime serves a player page on a loopback port; this
// command prepares the film as a render would, prints and opens the page,
// and watches the film and its narration take, sending the runtime a reload
// whenever they change on disk. It runs until Ctrl-C.
#include <thread>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/files.h"
#include "base/signals.h"
#include "base/testhooks.h"
#include "cmd/cmd.h"
#include "cmd/motion_films.h"
#include "output/output.h"

namespace vux::cmd {

// "<path>:<size>:<mtime ns>;" per file, "<path>:-;" for one that cannot be
// stat'ed.
std::string motionFileStamp(const std::vector<std::string>& paths) {
  // The watcher compares whole stamps, so a file that appears, vanishes, changes size or gets a
  // new mtime counts as a change. The order of paths is part of the string, so compare only stamps
  // made from the same list.
  std::string out;
  for (const std::string& p : paths) {
    try {
      base::FileInfo st = base::Stat(p);
      int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(st.mtime.time_since_epoch()).count();
      out += fmt::format("{}:{}:{};", p, st.size, ns);
    } catch (const std::exception&) {
      // A missing file is a state, not an error: a film with no take yet still gets a stamp, and
      // the take's arrival turns "-" into a size and a time.
      out += p + ":-;";
    }
  }
  return out;
}

namespace {

struct motionPreviewResult {
  std::string url;
  std::string film;
};
VUX_JSON_RECORD(motionPreviewResult, json::Field("url", &motionPreviewResult::url),
                json::Field("film", &motionPreviewResult::film));

// Builds both the first request and each reload, so the two carry the same fields. Call it after
// prepareFilmWith, which sets the o.take that request() reads.
motionrt::motionRequest previewRequest(motionRenderOptions& o, cli::Command& cmd, const motionPreparedFilm& p) {
  motionrt::motionRequest req = o.request(cmd, "preview", p.film);
  req["assets"] = motionrt::motionValue(p.assets);
  if (!o.browser.empty()) req["browser"] = motionrt::motionValue(o.browser);
  return req;
}

// The watch interval; a test build may shorten it through a test-only
// setting.
std::chrono::milliseconds watchInterval() {
  std::string v = base::TestSetting("VUX_TEST_MOTION_WATCH_MS");
  if (!v.empty()) {
    // Text that is no number, a value too large for int, and zero or less all fall through to the
    // default of 700 ms.
    try {
      int ms = std::stoi(v);
      if (ms > 0) return std::chrono::milliseconds(ms);
    } catch (const std::exception&) {
    }
  }
  return std::chrono::milliseconds(700);
}

}  // namespace

std::unique_ptr<cli::Command> newMotionPreviewCmd() {
  auto c = std::make_unique<cli::Command>("preview <film.motion.json>",
                                          "Play a film in your browser, with sound; it reloads when you save the file");
  c->longHelp =
      "The film is served to your default browser on a loopback port, with play, pause and scrub (space and the "
      "arrow keys too) and the export's sound mix. Editing the film or narrating it again updates the page in "
      "place. The URL is printed as a JSON object once the page is up; the command then runs until Ctrl-C and "
      "does not exit on its own.";
  c->args = cli::ExactArgs(1);
  // The run lambda outlives this function while the flags hold raw pointers into these objects, so
  // the lambda keeps shared ownership of them.
  auto o = std::make_shared<motionRenderOptions>();
  auto noOpen = std::make_shared<bool>(false);
  c->Flags().BoolVar(noOpen.get(), "no-open", "", false, "Print the URL without opening a browser");
  o->bind(*c);
  // These flags exist only once bind has run, so the loop must follow it. They still parse, and
  // request() still sends fps and resolution.
  for (const char* hidden : {"fps", "resolution", "workers"}) c->Flags().Lookup(hidden)->hidden = true;
  c->run = [o, noOpen](cli::Command& cmd, const std::vector<std::string>& args) {
    const Context ctx = base::RootContext();
    const std::string& filmArg = args[0];
    motionPreparedFilm p = prepareFilmWith(*o, cmd, ctx, filmArg, "");
    motionrt::motionRequest req = previewRequest(*o, cmd, p);
    auto [sidecar, wav] = motionrt::motionNarrationPaths(filmArg);
    const std::vector<std::string> watched = {filmArg, sidecar, wav};
    // Once the watcher starts, it alone reads and writes stamp, so no lock is needed.
    std::string stamp = motionFileStamp(watched);

    motionrt::motionReloads reloads;
    // The watcher stops with the command (signal) or when the session ends.
    const Context watchCtx = ctx.WithCancel();
    // The thread captures locals by reference, so it must be joined before this lambda returns or
    // throws.
    std::thread watcher([&] {
      const auto interval = watchInterval();
      while (!watchCtx.Done()) {
        if (watchCtx.WaitFor(interval)) break;
        std::string now = motionFileStamp(watched);
        if (now == stamp) continue;
        // Stored before the film is prepared, so a film that fails is reported once and not at
        // every interval; the next save tries again.
        stamp = now;
        std::string message;
        try {
          // Preparing again also refreshes o->take, so the reload carries the new narration.
          motionPreparedFilm again = prepareFilmWith(*o, cmd, watchCtx, filmArg, "");
          motionrt::motionRequest next = previewRequest(*o, cmd, again);
          next.erase("action");
          std::string body = "{\"reload\":" + json::Marshal(next) + "}";
          message = std::move(body);
        } catch (const std::exception& e) {
          // An error that comes after the cancel belongs to the shutdown, not to the film, so it
          // is not reported.
          if (watchCtx.Done()) break;
          output::Progressf("Not reloaded: {}", e.what());
          continue;
        }
        reloads.Send(std::move(message));
        output::Progressf("Reloaded {}", filmArg);
      }
      reloads.Close();
    });

    auto onEvent = [&](const motionrt::motionEvent& e) -> std::optional<std::string> {
      if (e.event == "listening" && !e.url.empty()) {
        output::Progressf("Previewing {} at {} (Ctrl-C to stop)", filmArg, e.url);
        output::Print(motionPreviewResult{e.url, filmArg});
        if (!*noOpen) {
          // The page is already being served, so a browser that will not open is only a message
          // with the URL to open by hand.
          try {
            openBrowser(e.url);
          } catch (const std::exception& err) {
            output::Progressf("Open {} in your browser ({})", e.url, err.what());
          }
        }
      }
      return std::nullopt;
    };
    // The error is held until the watcher is joined: leaving the scope with a joinable std::thread
    // would end the process through std::terminate.
    std::exception_ptr failed;
    try {
      motionrt::runMotionSession(ctx, o->host.runtime, o->host.node, req, motionrt::kMotionPreviewTimeout, onEvent,
                                 &reloads);
    } catch (const std::exception&) {
      failed = std::current_exception();
    }
    watchCtx.Cancel();
    watcher.join();
    // After Ctrl-C the session's error is only the effect of stopping, so it is dropped and the
    // command returns normally.
    if (ctx.Done() && base::ReceivedSignal() != 0) return;
    if (failed) std::rethrow_exception(failed);
  };
  return c;
}

}  // namespace vux::cmd
