// Picking lines out of an ASS script in the writers' tests.
#pragma once

#include <string>
#include <vector>

namespace vux::highlight::testing {

// The lines of a script that begin with prefix, whole or (strip) without it.
inline std::vector<std::string> linesWith(const std::string& script, const std::string& prefix, bool strip = false) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < script.size()) {
    size_t nl = script.find('\n', from);
    std::string line = script.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    if (line.rfind(prefix, 0) == 0) out.push_back(strip ? line.substr(prefix.size()) : line);
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return out;
}

}  // namespace vux::highlight::testing
