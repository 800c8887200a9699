// The camera server's pure rules: settings parsing, path mapping, the
// connection cap and the failed-login limiter.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/errors.h"
#include "c2csvc/internal.h"

namespace c2c = vux::c2csvc;

namespace {

std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(PortRange, Table) {
  struct Case {
    std::string in;
    int start, end;
    std::string err;
  } cases[] = {
      {"50000-50100", 50000, 50100, ""},
      {" 50000 - 50000 ", 50000, 50000, ""},
      {"50100-50000", 0, 0, "invalid range \"50100-50000\""},
      {"0-10", 0, 0, "invalid range \"0-10\""},
      {"1-65536", 0, 0, "invalid range \"1-65536\""},
      {"a-b", 0, 0, "invalid range \"a-b\""},
      {"1-2-3", 0, 0, "invalid range \"1-2-3\""},
      {"50000", 0, 0, "expected \"start-end\", got \"50000\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    if (c.err.empty()) {
      auto [s, e] = c2c::parsePortRange(c.in);
      EXPECT_EQ(s, c.start);
      EXPECT_EQ(e, c.end);
    } else {
      EXPECT_EQ(errorOf([&] { c2c::parsePortRange(c.in); }), c.err);
    }
  }
}

TEST(SplitCSVEnv, TrimsAndDropsEmpty) {
  ::setenv("C2C_TEST_LIST", " a, ,b ,,c", 1);
  EXPECT_EQ(c2c::splitCSVEnv("C2C_TEST_LIST"), (std::vector<std::string>{"a", "b", "c"}));
  ::setenv("C2C_TEST_LIST", "", 1);
  EXPECT_TRUE(c2c::splitCSVEnv("C2C_TEST_LIST").empty());
}

TEST(Resolve, StaysInsideTheSpool) {
  c2c::session s(c2c::Config{}, std::make_shared<c2c::backendAuth>(), "cam", "pw", c2c::authResult{}, "/spool/s1",
                 1);
  struct Case {
    std::string in, virt, real;
  } cases[] = {
      {"", "/", "/spool/s1"},
      {"//DCIM/100/A.JPG", "/DCIM/100/A.JPG", "/spool/s1/DCIM/100/A.JPG"},
      {"../../etc/x", "/etc/x", "/spool/s1/etc/x"},
      {"/a/./b/../c.jpg", "/a/c.jpg", "/spool/s1/a/c.jpg"},
  };
  for (const auto& c : cases) {
    auto [v, r] = s.resolve(c.in);
    EXPECT_EQ(v, c.virt) << c.in;
    EXPECT_EQ(r, c.real) << c.in;
  }
  EXPECT_EQ(errorOf([&] { s.resolve("/DCIM/A..JPG"); }), "invalid path");
  // A NUL byte anywhere: the name is refused, not cut.
  for (std::string bad : {std::string("/A.JPG\0.txt", 11), std::string("\0", 1), std::string("/DCIM/\0", 7)}) {
    EXPECT_EQ(errorOf([&] { s.resolve(bad); }), "invalid path");
  }
  // The limits count the clean path: 1,024 bytes and 64 elements.
  std::string levels64, long1024 = "/" + std::string(1023, 'x');
  for (int i = 0; i < 64; i++) levels64 += "/d";
  EXPECT_EQ(s.resolve(levels64).first, levels64);
  EXPECT_EQ(s.resolve(long1024).first, long1024);
  EXPECT_EQ(s.resolve("/./" + long1024.substr(1) + "/.").first, long1024);
  EXPECT_EQ(s.resolve(levels64 + "/x/..").first, levels64);
  EXPECT_EQ(errorOf([&] { s.resolve(levels64 + "/d"); }), "invalid path: deeper than 64 levels");
  EXPECT_EQ(errorOf([&] { s.resolve(long1024 + "y"); }), "invalid path: longer than 1024 bytes");
}

TEST(ConnCap, EightPerAddressSharedByBothTransports) {
  c2c::connCap cap(8);
  for (uint32_t i = 1; i <= 6; i++) EXPECT_TRUE(cap.admit(c2c::ftpConnKey(i), "10.0.0.1"));
  EXPECT_TRUE(cap.admit(c2c::sftpConnKey(1), "10.0.0.1"));
  EXPECT_TRUE(cap.admit(c2c::sftpConnKey(2), "10.0.0.1"));
  EXPECT_FALSE(cap.admit(c2c::ftpConnKey(7), "10.0.0.1"));
  EXPECT_FALSE(cap.admit(c2c::sftpConnKey(3), "10.0.0.1"));
  EXPECT_TRUE(cap.admit(c2c::ftpConnKey(8), "10.0.0.2"));
  // A refused key releases nothing; an admitted one frees a place.
  cap.release(c2c::ftpConnKey(7));
  EXPECT_FALSE(cap.admit(c2c::ftpConnKey(9), "10.0.0.1"));
  cap.release(c2c::sftpConnKey(1));
  EXPECT_TRUE(cap.admit(c2c::ftpConnKey(10), "10.0.0.1"));
  // FTP number n and SFTP number n are different keys.
  EXPECT_NE(c2c::ftpConnKey(1), c2c::sftpConnKey(1));
}

TEST(LoginLimiter, TenFailuresInTenMinutesLockOneAddressAndUser) {
  c2c::loginLimiter l;
  auto t = std::chrono::system_clock::now();
  l.now = [&] { return t; };
  for (int i = 0; i < 9; i++) l.recordFailure("1.2.3.4", "cam1");
  EXPECT_TRUE(l.allow("1.2.3.4", "cam1"));
  l.recordFailure("1.2.3.4", "cam1");
  EXPECT_FALSE(l.allow("1.2.3.4", "cam1"));
  EXPECT_TRUE(l.allow("1.2.3.4", "cam2"));
  EXPECT_TRUE(l.allow("5.6.7.8", "cam1"));
  // The oldest failure leaves the window: one attempt at a time again.
  t += std::chrono::minutes(10) + std::chrono::seconds(1);
  EXPECT_TRUE(l.allow("1.2.3.4", "cam1"));
  EXPECT_EQ(l.size(), 0u);
}

TEST(LoginLimiter, SuccessClearsAndSweepDropsStaleKeys) {
  c2c::loginLimiter l;
  auto t = std::chrono::system_clock::now();
  l.now = [&] { return t; };
  for (int i = 0; i < 9; i++) l.recordFailure("1.2.3.4", "cam1");
  l.reset("1.2.3.4", "cam1");
  for (int i = 0; i < 9; i++) l.recordFailure("1.2.3.4", "cam1");
  EXPECT_TRUE(l.allow("1.2.3.4", "cam1"));
  // More than 1024 keys: the next failure after the window sweeps the old ones.
  for (int i = 0; i < 1100; i++) l.recordFailure("9.9.9.9", "u" + std::to_string(i));
  t += std::chrono::minutes(11);
  l.recordFailure("8.8.8.8", "x");
  EXPECT_EQ(l.size(), 1u);
}

}  // namespace
