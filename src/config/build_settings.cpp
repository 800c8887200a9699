// The build settings of the configuration, injected by CMake.
#include "config/config.h"

#ifndef VUX_BUILD_ENV
#define VUX_BUILD_ENV "production"
#endif
#ifndef VUX_DEFAULT_BASE_URL
#define VUX_DEFAULT_BASE_URL "https://api.vux.example"
#endif

namespace vux::config {

std::string_view BuildEnv() { return VUX_BUILD_ENV; }
std::string_view DefaultBaseURL() { return VUX_DEFAULT_BASE_URL; }

}  // namespace vux::config
