// For tests only: test programs do not lie beside the engine module, so they
// name it (the build gives its path) before building a detector.
#pragma once

#include <string>

namespace vux::facedet::testing {

// The path of the engine module for detectors built from now on; "" goes
// back to the place beside the executable.
void SetEngineModule(std::string path);

}  // namespace vux::facedet::testing
