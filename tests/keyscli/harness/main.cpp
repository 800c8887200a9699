// vux with the keys and credits commands and the credit-refusal finder wired
// in the way the root command wires them; used when the root does not carry
// them yet.
#include <string>
#include <vector>

#include "base/signals.h"
#include "cmd/cmd.h"
#include "cmd/credits.h"
#include "cmd/keys.h"
#include "geminiaccess/geminiaccess.h"
#include "net/net.h"

int main(int argc, char** argv) {
  vux::base::InstallSignalHandlers();
  vux::net::GlobalInit();
  vux::cli::Command& root = vux::cmd::rootCmd();
  if (vux::cli::Command* keys = root.FindChild("keys"); keys != nullptr && !keys->HasSubCommands()) {
    vux::cmd::addKeysCommands(*keys);
  }
  if (root.FindChild("credits") == nullptr) root.AddCommand(vux::cmd::newCreditsCmd());
  if (!vux::output::findCreditsRefusal) vux::geminiaccess::InstallCreditsRefusalFinder();
  std::vector<std::string> args(argv + 1, argv + argc);
  return vux::cmd::Execute(args);
}
