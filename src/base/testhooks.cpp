// Compiled with VUX_TEST_HOOKS defined only in builds that obey test-only
// settings (see CMakeLists.txt of this package).
#include "base/testhooks.h"

#include "base/osenv.h"

namespace vux::base {

bool TestHooks() {
#ifdef VUX_TEST_HOOKS
  return true;
#else
  return false;
#endif
}

std::string TestSetting(const char* name) { return TestHooks() ? Getenv(name) : std::string(); }

}  // namespace vux::base
