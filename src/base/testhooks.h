// Test-only settings: environment variables named VUX_TEST_* that let the
// test suites shorten waits or reach loopback fakes. Only a build made with
// the CMake option VUX_TEST_HOOKS (the project's own test builds, through
// the Makefile) obeys them; any other build, a release or a packager's,
// reads them as unset.
#pragma once

#include <string>

namespace vux::base {

// Whether this build obeys test-only settings.
bool TestHooks();
// The test-only setting's value; "" when unset or when the build does not
// obey test-only settings.
std::string TestSetting(const char* name);

}  // namespace vux::base
