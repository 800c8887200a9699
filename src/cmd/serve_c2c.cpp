// serve c2c-service: the camera ingest server (FTPS, optionally SFTP).
#include "base/errors.h"
#include "base/osenv.h"
#include "base/process.h"
#include "base/signals.h"
#include "c2csvc/c2csvc.h"
#include "cmd/cmd.h"

namespace vux::cmd {

// Runs the camera ingest server in the foreground until a signal stops it. The run handler first
// turns its two flags into environment variables, then creates the server, then serves, and
// finally ends the process without returning through the usual cleanup. That order matters,
// because the server is created without arguments and takes its settings from the environment.
// Startup errors are wrapped with the service's name, while the signal callback and the serve loop
// share the one server through a plain pointer.
std::unique_ptr<cli::Command> newServeC2CServiceCmd() {
  auto c = std::make_unique<cli::Command>(
      "c2c-service", "Run the camera ingest service (FTPS/SFTP server that cameras upload to)");
  c->longHelp =
      "Runs an FTPS (FTP over explicit TLS) server plus an optional SFTP listener. Cameras with a\n"
      "built-in FTP/SFTP background transfer engine (Sony and Canon bodies and similar) push photos\n"
      "and videos to it; each received file is ingested into the authenticated user's library\n"
      "through the same upload pipeline that `vux media upload` uses.\n"
      "\n"
      "Credentials are per user, created in the web app's settings, verified against the backend's\n"
      "HMAC-authenticated /api/c2c/auth endpoint, and shared by both transports.\n"
      "\n"
      "FTP needs a raw TCP listener and a passive data-port range, so run this on a virtual machine\n"
      "next to the backend, not on a serverless container platform.\n"
      "\n"
      "Required:\n"
      "  TOR_VAN_API_URL                backend base URL\n"
      "  C2C_AUTH_SHARED_SECRET         HMAC key of the auth call (or TOR_VAN_WEBHOOK_SHARED_SECRET)\n"
      "  C2C_TLS_CERT_FILE              PEM certificate chain for FTPS\n"
      "  C2C_TLS_KEY_FILE               PEM private key for FTPS\n"
      "\n"
      "Optional:\n"
      "  C2C_LISTEN_ADDR                control listener (default :2121)\n"
      "  C2C_PUBLIC_HOST                public IPv4 address for passive replies (required behind NAT)\n"
      "  C2C_PASSIVE_PORT_RANGE         passive data ports, e.g. 50000-50100 (open them in the firewall)\n"
      "  C2C_ALLOW_PLAIN_FTP            1 to allow FTP without TLS (LAN or development testing only)\n"
      "  C2C_SPOOL_DIR                  spool folder (default $TMPDIR/vux-c2c)\n"
      "  C2C_MAX_FILE_BYTES             largest accepted file (default 2147483648)\n"
      "  C2C_VERBOSE, C2C_DEBUG         detailed logging\n"
      "\n"
      "SFTP (one TCP connection, no data channel: works on networks whose middleboxes break the\n"
      "FTPS data connection):\n"
      "  C2C_SFTP_LISTEN_ADDR           SFTP listener, e.g. :2022 (empty: no SFTP)\n"
      "  C2C_SFTP_HOST_KEY_DIR          host keys (default $C2C_SPOOL_DIR/hostkeys); Ed25519 and RSA keys\n"
      "                                 are generated on first start and their SHA-256 fingerprints\n"
      "                                 logged: set the Ed25519 fingerprint as the backend's\n"
      "                                 C2C_SFTP_HOST_KEY_FINGERPRINT so the settings page can show it\n"
      "  C2C_SFTP_KEX, C2C_SFTP_CIPHERS, C2C_SFTP_MACS\n"
      "                                 comma-separated algorithm overrides for camera compatibility";
  cli::FlagSet& f = c->Flags();
  f.String("listen", "", "", "Control listener address (default: $C2C_LISTEN_ADDR or :2121)");
  f.String("sftp-listen", "", "",
           "SFTP listener address, e.g. :2022 (default: $C2C_SFTP_LISTEN_ADDR; empty disables SFTP)");
  c->run = [](cli::Command& cmd, const std::vector<std::string>&) {
    // A given flag replaces the variable, including one loaded from --env-file, as the group's
    // pre-run hook has run by now. An empty flag leaves the variable as it is. Both have to be set
    // before the server is created below; later changes would come after its setup.
    if (std::string v = cmd.LookupFlag("listen")->String(); !v.empty()) base::Setenv("C2C_LISTEN_ADDR", v);
    if (std::string v = cmd.LookupFlag("sftp-listen")->String(); !v.empty()) {
      base::Setenv("C2C_SFTP_LISTEN_ADDR", v);
    }
    std::unique_ptr<c2csvc::Server> srv;
    try {
      srv = c2csvc::Server::New();
    } catch (...) {
      // Catches everything, not just std::exception, so any startup failure carries the prefix;
      // the original exception is passed to Wrap as the cause.
      throw Wrap(std::current_exception(), "c2c-service startup failed");
    }
    // The first SIGINT or SIGTERM closes the listeners and the spool at
    // once (the spool files of uploads in flight are removed) and ends the
    // children of ingests in progress; the uploads die with the process.
    // Connection threads may still be running then, so the process ends
    // right there, before exit handlers tear down what they use.
    base::IgnoreRepeatedSignals();
    // The callbacks borrow the server, and srv keeps owning it in this frame. It must stay alive
    // until the process ends, because connection threads may still be using it.
    c2csvc::Server* s = srv.get();
    base::ServeUntilSignal(
        [s](int) {
          // An exception from Close is dropped so that the step after it still runs: the children
          // of unfinished ingests have to be ended even when closing fails.
          try {
            s->Close();
          } catch (...) {
          }
          base::KillRunningChildren();
        },
        [&] { s->ListenAndServe(); });
    // Has to stay the last step: returning normally instead would destroy srv while connection
    // threads may still be running on it.
    base::ExitAfterServing();
  };
  return c;
}

}  // namespace vux::cmd
