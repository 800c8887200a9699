/*
 * An octal number after the "Umask:" label of the status file wins; a missing line or a failed
 * parse leads to the umask pair below.
 */
#include "base/umask.h"

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace vux::base {

mode_t ProcessUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
      } catch (const std::exception&) {
        break;
      }
    }
  }
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace vux::base
