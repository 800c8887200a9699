#include "base/testhooks.h"

#include "base/osenv.h"

namespace vux::base {

// The default, in every executable: test-only settings are not obeyed. The
// executables built for the test suites link a strong definition that
// answers true (cmd/vux/test_hooks.cpp).
__attribute__((weak)) bool ObeyTestSettings() { return false; }

bool TestHooks() { return ObeyTestSettings(); }

std::string TestSetting(const char* name) { return TestHooks() ? Getenv(name) : std::string(); }

}  // namespace vux::base
