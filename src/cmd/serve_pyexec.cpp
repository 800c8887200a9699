// serve pyexec-service: the Python execution service.
#include "base/errors.h"
#include "base/process.h"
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
      "Run as root, it isolates every run by the kernel: the run gets mount, PID, IPC, network and\n"
      "UTS namespaces of its own and one of the sandbox users of PYEXEC_SANDBOX_UIDS (no groups,\n"
      "no capabilities, no new privileges, no keyrings). It sees this machine's files read-only;\n"
      "its folder, /tmp, /var/tmp and /dev/shm share one private tmpfs of 64 MiB (a write past it\n"
      "fails); its network holds only loopback, where its egress proxy listens; all of it ends\n"
      "with the run. Each run holds one user id of the range while it runs; a run that finds\n"
      "every id in use is refused (widen the range for more runs at once). Two services may share\n"
      "a range: they share only the kernel's per-user counts.\n"
      "\n"
      "Not run as root, or where the kernel refuses the namespaces, it says so in one line at\n"
      "start and runs each program as its own child, which leaves out the sandbox user (a run is\n"
      "the service's own user and can signal it), the private folders (a run sees and writes the\n"
      "machine's shared folders, and what it leaves there stays) and the network isolation (a run\n"
      "can connect to any address directly; only what goes through the proxy meets the\n"
      "allow-list). Either way the start runs the runner on a trivial program and refuses to\n"
      "start, with the reason, when that fails.\n"
      "\n"
      "Environment:\n"
      "  PYEXEC_SHARED_SECRET   required\n"
      "  PYTHON_BIN             optional (default python3)\n"
      "  PORT / SERVER_PORT     optional (default 8090)\n"
      "  PYEXEC_SANDBOX_UIDS    optional, as root: the sandbox users, FIRST-LAST or one id, from\n"
      "                         65536 to 4294967294 (default 200000-204095)";
  c->Flags().Int("port", "", 0, "Port to listen on (default: $PORT, $SERVER_PORT, or 8090)");
  c->run = [](cli::Command& cmd, const std::vector<std::string>&) {
    // The first SIGINT or SIGTERM stops the service; later ones change
    // nothing, so that every stop ends the same way: successfully, whenever
    // it comes.
    base::IgnoreRepeatedSignals();
    int port = portFlag(cmd.LookupFlag("port")->Int());
    std::unique_ptr<pyexecsvc::Server> srv;
    try {
      srv = pyexecsvc::Server::NewServer();
    } catch (const std::exception&) {
      // A stop signal during the start's check ends the service as one
      // during serving does.
      if (base::ReceivedSignal() != 0) base::ExitAfterServing();
      throw Wrap(std::current_exception(), "pyexec-service startup failed");
    }
    if (port == 0) port = pyexecsvc::ResolvePort();
    // The first SIGINT or SIGTERM closes the listener and every connection;
    // a signal that comes before the server exists makes it close at once.
    pyexecsvc::Server* raw = srv.get();
    try {
      base::ServeUntilSignal([raw](int) { raw->Close(); }, [&] { srv->ListenAndServe(port); });
    } catch (...) {
      if (base::ReceivedSignal() == 0) throw;
    }
    // The stop cancelled the runs in flight: each kills its child and takes
    // its sandbox down (its folder, when it has one on the disk), given a
    // moment for that. Whatever is left then ends with the process; its exit
    // handlers would tear down what the runs' threads use.
    if (base::ReceivedSignal() != 0) {
      srv->WaitForRuns(std::chrono::seconds(3));
      base::KillRunningChildren();
      base::ExitAfterServing();
    }
  };
  return c;
}

}  // namespace vux::cmd
