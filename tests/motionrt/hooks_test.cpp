// This suite is built as a user's build is: the test-only settings' source is
// compiled into it without VUX_TEST_HOOKS (see CMakeLists.txt), so the
// settings the other suites use are read as unset here.
#include <gtest/gtest.h>

#include "base/osenv.h"
#include "base/testhooks.h"

namespace vux::base {
namespace {

TEST(TestHooks, AUserBuildObeysNoTestSetting) {
  Setenv("VUX_TEST_MOTION_FONTS_LOOPBACK_HTTP", "1");
  Setenv("VUX_TEST_MOTION_WATCH_MS", "100");
  EXPECT_FALSE(TestHooks());
  EXPECT_EQ(TestSetting("VUX_TEST_MOTION_FONTS_LOOPBACK_HTTP"), "");
  EXPECT_EQ(TestSetting("VUX_TEST_MOTION_WATCH_MS"), "");
  Unsetenv("VUX_TEST_MOTION_FONTS_LOOPBACK_HTTP");
  Unsetenv("VUX_TEST_MOTION_WATCH_MS");
}

}  // namespace
}  // namespace vux::base
