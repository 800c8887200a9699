// The program with a fixed release version and a configurable update host,
// for the tests of the release checks.
#include <cstdlib>
#include <string>
#include <vector>

#include "base/signals.h"
#include "cmd/cmd.h"
#include "net/net.h"
#include "update/update.h"

int main(int argc, char** argv) {
  vux::base::InstallSignalHandlers();
  vux::net::GlobalInit();
  const char* version = std::getenv("VUX_TEST_BUILD_VERSION");
  vux::cmd::BuildVersion = version ? version : "v1.5.1";
  if (const char* url = std::getenv("VUX_TEST_UPDATE_BASE_URL")) vux::update::UpdateBaseURL = url;
  std::vector<std::string> args(argv + 1, argv + argc);
  return vux::cmd::Execute(args);
}
