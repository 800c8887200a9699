// Text substitution for the fakes' reply templates.
#pragma once

#include <string>

namespace vux::testsupport {

// s with every from replaced by to (s unchanged when from is empty).
inline std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

}  // namespace vux::testsupport
