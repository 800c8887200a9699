// serve pyexec-service: the Python execution service.
#include "base/errors.h"
#include "base/signals.h"
#include "cmd/cmd.h"
#include "pyexecsvc/pyexecsvc.h"

namespace vux::cmd {

std::unique_ptr<cli::Command> newServePyExecServiceCmd() {
  auto c = std::make_unique<cli::Command>(
      "pyexec-service", "Run the Python exec service \xE2\x80\x94 runs AI-generated Python in a sandbox");
  c->longHelp =
      "Runs an HMAC-authenticated HTTP server that the vux artifact service calls to execute\n"
      "AI-generated Python code in a sandbox: a static-analysis gate, a scrubbed environment,\n"
      "resource limits and allow-listed egress.\n"
      "\n"
      "It is meant for a container of the hosting cloud on a hardened image with a Python runtime.\n"
      "It holds no object-store credentials, no Gemini key and no backend webhook secret: only\n"
      "PYEXEC_SHARED_SECRET, to verify incoming calls.\n"
      "\n"
      "Environment:\n"
      "  PYEXEC_SHARED_SECRET   required\n"
      "  PYTHON_BIN             optional (default python3)\n"
      "  PORT / SERVER_PORT     optional (default 8090)";
  c->Flags().Int("port", "", 0, "Port to listen on (default: $PORT, $SERVER_PORT, or 8090)");
  c->run = [](cli::Command& cmd, const std::vector<std::string>&) {
    // The first SIGINT or SIGTERM closes the listener and every connection;
    // a signal that comes before the server exists makes it close at once.
    // Whenever it comes, the service ends successfully.
    base::IgnoreRepeatedSignals();
    try {
      int port = portFlag(cmd.LookupFlag("port")->Int());
      std::unique_ptr<pyexecsvc::Server> srv;
      try {
        srv = pyexecsvc::Server::NewServer();
      } catch (const std::exception&) {
        throw Wrap(std::current_exception(), "pyexec-service startup failed");
      }
      if (port == 0) port = pyexecsvc::ResolvePort();
      pyexecsvc::Server* raw = srv.get();
      base::ServeUntilSignal([raw](int) { raw->Close(); }, [&] { srv->ListenAndServe(port); });
    } catch (...) {
      if (base::ReceivedSignal() != 0) return;
      throw;
    }
  };
  return c;
}

}  // namespace vux::cmd
