// vux studio: the loopback companion server of the platform's clip page.
#include <fmt/format.h>

#include <algorithm>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/osenv.h"
#include "base/signals.h"
#include "cmd/cmd.h"
#include "cmd/media.h"
#include "geminiaccess/geminiaccess.h"
#include "highlight/gemini.h"
#include "output/output.h"
#include "studiosvc/studiosvc.h"

namespace vux::cmd {

namespace {
constexpr int64_t kMaxKeepDays = 100000;  // about 274 years
}  // namespace

std::unique_ptr<cli::Command> newStudioCmd() {
  auto c = std::make_unique<cli::Command>("studio", "Run the snipwright companion server for the web app (local, free)");
  c->longHelp =
      "Runs a small server on 127.0.0.1 only; the snipwright page under the platform's base URL connects\n"
      "to it from your browser.\n"
      "\n"
      "Videos are processed on this machine: transcription sends only a small audio track to Gemini (your\n"
      "own key or your account's AI credits), rendering is local ffmpeg, and nothing uploads until you\n"
      "publish the clips you keep.\n"
      "\n"
      "Requires a login (`vux login`), Gemini access (your own key through `vux keys set gemini`, or the\n"
      "account's stored key; no key is needed while the account has AI credits) and a local ffmpeg with\n"
      "libass for subtitle burn-in.\n"
      "\n"
      "Videos are listed from ~/Movies, ~/Desktop and ~/Downloads; --dir adds folders. Only pages from the\n"
      "platform web app (and localhost development origins) may connect, and only when logged into the\n"
      "same account as the CLI.";
  c->args = cli::NoArgs();
  cli::FlagSet& f = c->Flags();
  f.Int("port", "", 5117, "port to listen on (loopback only)");
  f.StringArray("dir", "", {}, "additional folder to list and serve videos from (repeatable)");
  f.StringArray("origin", "", {}, "additional allowed web origin (repeatable; for development and staging pages)");
  f.String("ffmpeg", "", "", "path to ffmpeg (default: $FFMPEG, then PATH)");
  f.String("font", "", "", "font file for clip titles (default: a system font)");
  f.Int("keep-days", "", 7, "days to keep project artifacts");
  f.String("model", "", "",
           "Gemini text model for transcription + clip selection (default gemini-3-flash-preview): " +
               highlight::TextModelList() +
               ". Note: transcripts are cached per model, so switching re-transcribes existing sources.");
  // The studio from its start-up checks to the end of its serving.
  auto serve = [](cli::Command& cmd) {
    const int port = portFlag(cmd.LookupFlag("port")->Int());
    std::shared_ptr<client::Client> cl = resolveClient(true);
    Context ctx = base::RootContext();
    client::Whoami who;
    try {
      who = cl->Whoami(ctx);
    } catch (...) {
      std::exception_ptr cause = std::current_exception();
      throw Error("checking login: " + ErrorText(cause) + " (run `vux login`)", cause);
    }
    std::string ffmpeg = resolveFFmpegBinary(cmd.LookupFlag("ffmpeg")->String());
    std::string font = resolveTitleFont(cmd.LookupFlag("font")->String());
    std::shared_ptr<geminiaccess::Source> gemini = geminiaccess::NewSource([cl] { return cl; });
    try {
      geminiaccess::Access a = gemini->Get(ctx);
      output::WriteProgressLine("[vux] Gemini: " + a.Describe());
    } catch (const std::exception& e) {
      if (ctx.Done()) return;
      output::WriteProgressLine(fmt::format(
          "[vux] warning: {} (jobs will be rejected until you set a key or have AI credits)", e.what()));
    }
    if (ctx.Done()) return;
    std::string home = base::UserHomeDir();

    studiosvc::Options o;
    o.Client = cl;
    o.OwnUserID = who.User.ID;
    o.OwnEmail = who.User.Email;
    o.Gemini = gemini;
    o.FFmpeg = ffmpeg;
    o.FontFile = font;
    o.Version = std::string(client::Version());
    o.Port = port;
    o.Model = cmd.LookupFlag("model")->String();
    o.ExtraRoots = cmd.LookupFlag("dir")->StringSlice();
    o.ExtraOrigins = cmd.LookupFlag("origin")->StringSlice();
    // The age limit becomes a duration in nanoseconds, which ends after
    // about 292 years; no project is that old, so a longer limit is the same
    // as this one. Zero and below keep the default.
    o.KeepDays = static_cast<int>(std::clamp<int64_t>(cmd.LookupFlag("keep-days")->Int(), 0, kMaxKeepDays));
    o.BaseDir = base::filepath::Join(home, ".vux", "studio");
    // The server lives until the process ends: a task still running when a
    // signal closes it is not awaited, so nothing may wait for it here, and
    // the process ends as soon as the server is closed, before exit handlers
    // could tear down what the task still uses.
    studiosvc::Server* srv = studiosvc::Server::New(std::move(o)).release();

    try {
      base::ServeUntilSignal(
          [srv](int) {
            output::WriteProgressLine("[vux] studio shutting down...");
            srv->Close();
          },
          [&] {
            output::WriteProgressLine("[vux] VUX Studio running \xE2\x80\x94 open " + cl->BaseURL + "/snipwright");
            srv->ListenAndServe();
          });
    } catch (...) {
      // Closed before it listened, or failing as the stop came: the stop
      // ends it as it ends a running studio.
      if (base::ReceivedSignal() == 0) throw;
    }
    srv->Abandon();
    base::ExitAfterServing();
  };
  c->run = [serve](cli::Command& cmd, const std::vector<std::string>&) {
    // The first SIGINT or SIGTERM stops the studio, at whatever moment it
    // comes; later ones change nothing.
    base::IgnoreRepeatedSignals();
    try {
      serve(cmd);
    } catch (...) {
      // A stop during start-up cut a step short: nothing runs yet, and
      // stopping is what the user asked for.
      if (base::ReceivedSignal() != 0) return;
      throw;
    }
  };
  return c;
}

}  // namespace vux::cmd
