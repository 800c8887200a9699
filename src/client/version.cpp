// The build version and platform sent with every request.
#include "client/client.h"

#ifndef VUX_VERSION
#define VUX_VERSION "dev"
#endif

namespace vux::client {

std::string CLICommand;

std::string_view Version() { return VUX_VERSION; }

std::string_view Platform() {
#if defined(__x86_64__)
  return "linux/amd64";
#elif defined(__aarch64__)
  return "linux/arm64";
#elif defined(__i386__)
  return "linux/386";
#elif defined(__arm__)
  return "linux/arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "linux/riscv64";
#else
  return "linux/unknown";
#endif
}

}  // namespace vux::client
