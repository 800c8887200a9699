// For tests only: test programs do not lie beside the engine module, so they
// name it (the build gives its path) before building a detector.
#pragma once

#include <string>

namespace vux::facedet::testing {

// The path of the engine module for detectors built from now on; "" goes
// back to the place beside the executable.
void SetEngineModule(std::string path);

// The number of threads the engine's library may use in each search, for
// the whole process (0 or 1: the calling thread only, as every detector
// starts). Opens the engine module named by SetEngineModule.
void SetEngineThreads(int threads);

}  // namespace vux::facedet::testing
