// Linked only into the executables built for the test suites (test-bin/vux
// and the test binaries): they obey the test-only VUX_TEST_* settings. The
// vux executable never links it.
namespace vux::base {

bool ObeyTestSettings() { return true; }

}  // namespace vux::base
