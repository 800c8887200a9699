// Test-only settings: environment variables named VUX_TEST_* that let the
// test suites shorten waits or reach loopback fakes. Only the executables
// built for the suites (test-bin/vux and the test binaries, which link the
// switch in cmd/vux/test_hooks.cpp) obey them; the vux a user runs reads
// them as unset, whoever built it.
#pragma once

#include <string>

namespace vux::base {

// Whether this executable obeys test-only settings.
bool TestHooks();
// The test-only setting's value; "" when unset or when the executable does
// not obey test-only settings.
std::string TestSetting(const char* name);

}  // namespace vux::base
