// The entry point: signal handling set up before any thread, then the command
// tree. Everything else (libcurl, the keyring, ICU tables, compiled patterns)
// is set up by the code that first needs it, so a command pays only for what
// it uses.
#include <string>
#include <vector>

#include "base/signals.h"
#include "cmd/cmd.h"

int main(int argc, char** argv) {
  vux::base::InstallSignalHandlers();
  std::vector<std::string> args(argv + 1, argv + argc);
  return vux::cmd::Execute(args);
}
