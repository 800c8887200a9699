// The message of the error a call throws, for tables of refusals.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace vux::testsupport {

// what() of the exception f throws, or "" when it returns normally.
inline std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace vux::testsupport
