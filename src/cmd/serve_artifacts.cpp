// serve artifact-service: the signed artifact service in the foreground.
#include <fmt/format.h>

#include "artifactsvc/service.h"
#include "base/errors.h"
#include "base/process.h"
#include "base/signals.h"
#include "cmd/cmd.h"

namespace vux::cmd {

std::unique_ptr<cli::Command> newServeArtifactServiceCmd() {
  auto c = std::make_unique<cli::Command>(
      "artifact-service",
      "Run the artifact service \xE2\x80\x94 writes files and generates media, uploading to R2");
  c->longHelp =
      "Runs an HMAC-authenticated HTTP server that the backend calls to produce downloadable\n"
      "artifacts (text files, audio, music, video) and upload them to R2. Made to run as a\n"
      "container of the hosting cloud.\n"
      "\n"
      "Required env: TOR_VAN_WEBHOOK_SHARED_SECRET, R2_ACCOUNT_ID,\n"
      "R2_ACCESS_KEY_ID, R2_SECRET_ACCESS_KEY, R2_BUCKET_NAME. Optional:\n"
      "TOR_VAN_API_URL (backend base URL, for the async video webhook callback).";
  cli::FlagSet& f = c->Flags();
  f.Int("port", "", 0, "Port to listen on (default: $PORT, $SERVER_PORT, or 8090)");
  f.String("ffmpeg", "", "", "Path to the ffmpeg binary (overrides $FFMPEG and PATH)");
  c->run = [](cli::Command& cmd, const std::vector<std::string>&) {
    int port = portFlag(cmd.LookupFlag("port")->Int());
    std::unique_ptr<artifactsvc::Server> srv;
    try {
      srv = artifactsvc::Server::NewServer();
      std::string flagPath = cmd.LookupFlag("ffmpeg")->String();
      if (!flagPath.empty()) srv->FFmpeg = artifactsvc::ResolveFFmpeg(flagPath);
    } catch (const std::exception&) {
      throw Wrap(std::current_exception(), "artifact-service startup failed");
    }
    if (port == 0) port = artifactsvc::ResolvePort();
    // The first SIGINT or SIGTERM closes the server at once; work in
    // progress dies with the process, its child processes (ffmpeg) too. The
    // stop is marked first, so that no job reports what the kill did to it.
    // The jobs' threads outlive the serve loop, so the process ends right
    // there (with the work's temporary files), before the server they use
    // is freed.
    base::IgnoreRepeatedSignals();
    artifactsvc::Server* s = srv.get();
    base::ServeUntilSignal(
        [s](int) {
          artifactsvc::beginStop();
          base::KillRunningChildren();
          s->Close();
        },
        [&] {
          try {
            s->ListenAndServe(port);
          } catch (const std::exception& e) {
            if (std::string_view(e.what()) == "http: Server closed") return;
            throw;
          }
        });
    base::ExitAfterServing();
  };
  return c;
}

}  // namespace vux::cmd
