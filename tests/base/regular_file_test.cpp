#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace vux::base {
namespace {

std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(RegularFile, ReadsUpToItsLimitAndNoFurther) {
  TempDir td;
  std::string p = td.Join("manifest.json");
  WriteFile(p, "0123456789", 0644);
  EXPECT_EQ(ReadRegularFile(p, 10), "0123456789");
  EXPECT_EQ(ReadRegularFile(p, 100), "0123456789");
  EXPECT_EQ(errorOf([&] { ReadRegularFile(p, 9); }), "read " + p + ": larger than 9 bytes");
  WriteFile(td.Join("empty"), "", 0644);
  EXPECT_EQ(ReadRegularFile(td.Join("empty"), 0), "");

  // A link to a regular file is read as that file.
  ASSERT_EQ(::symlink(p.c_str(), td.Join("link").c_str()), 0);
  EXPECT_EQ(ReadRegularFile(td.Join("link"), 10), "0123456789");

  RegularFile f = RegularFile::Open(p);
  EXPECT_EQ(f.info().size, 10);
  bool over = false;
  EXPECT_EQ(f.ReadUpTo(4, &over), "0123");
  EXPECT_TRUE(over);
}

// What is not a regular file is refused at once: a FIFO with no writer (an
// open that would block for good), a link to an endless device, a
// directory, a missing name.
TEST(RegularFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir td;
  std::string fifo = td.Join("fifo.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::string zero = td.Join("zero.txt");
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  ::mkdir(td.Join("dir").c_str(), 0755);

  auto refused = std::async(std::launch::async, [&] {
    std::vector<std::string> out;
    for (const std::string& p : {fifo, zero, td.Join("dir"), td.Join("gone")}) {
      out.push_back(errorOf([&] { ReadRegularFile(p, 1 << 20); }));
    }
    return out;
  });
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a read blocked";
  std::vector<std::string> got = refused.get();
  EXPECT_EQ(got[0], "read " + fifo + ": not a regular file");
  EXPECT_EQ(got[1], "read " + zero + ": not a regular file");
  EXPECT_EQ(got[2], "read " + td.Join("dir") + ": is a directory");
  EXPECT_EQ(got[3], "open " + td.Join("gone") + ": no such file or directory");

  // A descriptor opened by the caller is checked the same way.
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  try {
    RegularFile::Adopt(fd, fifo);
    ADD_FAILURE() << "a FIFO was adopted";
  } catch (const NotRegularFileError& e) {
    EXPECT_TRUE(S_ISFIFO(e.mode()));
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the refused descriptor stays open";
}

}  // namespace
}  // namespace vux::base
