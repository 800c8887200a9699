// The entry point: signal handling and libcurl set up before any thread, then
// the command tree.
#include <string>
#include <vector>

#include "base/signals.h"
#include "cmd/cmd.h"
#include "net/net.h"

int main(int argc, char** argv) {
  vux::base::InstallSignalHandlers();
  vux::net::GlobalInit();
  std::vector<std::string> args(argv + 1, argv + argc);
  return vux::cmd::Execute(args);
}
