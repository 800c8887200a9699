// Sets or unsets environment variables for a test and puts the old values
// back on destruction.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/osenv.h"

namespace vux::testsupport {

class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (const auto& [k, v] : saved_) {
      if (v) base::Setenv(k, *v);
      else base::Unsetenv(k);
    }
  }
  void Set(const std::string& k, const std::string& v) {
    save(k);
    base::Setenv(k, v);
  }
  void Unset(const std::string& k) {
    save(k);
    base::Unsetenv(k);
  }

 private:
  void save(const std::string& k) {
    if (!saved_.count(k)) saved_[k] = base::LookupEnv(k);
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vux::testsupport
