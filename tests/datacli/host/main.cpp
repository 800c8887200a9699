// The vux entry point with the data commands attached to the data group when
// the root command does not carry them yet; otherwise the same as vux.
#include <string>
#include <vector>

#include "base/signals.h"
#include "cmd/cmd.h"
#include "cmd/data.h"
#include "net/net.h"

int main(int argc, char** argv) {
  vux::base::InstallSignalHandlers();
  vux::net::GlobalInit();
  if (vux::cli::Command* data = vux::cmd::rootCmd().FindChild("data"); data && !data->HasSubCommands()) {
    vux::cmd::addDataCommands(*data);
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  return vux::cmd::Execute(args);
}
