// A temporary directory for fixtures that the tests of one process share.
#pragma once

#include <string>
#include <string_view>

namespace vux::testsupport {

// Made at construction (base::TempDir's pattern rules: dir "" means the
// temporary directory) and removed with its contents when the process exits,
// whether or not its holder is ever destroyed: shared fixtures are usually
// leaked on purpose so that no test outlives them, and ctest runs every test
// in a process of its own, so a directory that waited for a destructor would
// be left behind once per test. Only the process that made the directory
// removes it: a forked child that leaves through exit() keeps it. Copies
// name the same directory.
class ProcessTempDir {
 public:
  explicit ProcessTempDir(std::string_view pattern) : ProcessTempDir("", pattern) {}
  ProcessTempDir(const std::string& dir, std::string_view pattern);

  const std::string& path() const { return *path_; }
  // path()/name
  std::string Join(std::string_view name) const { return *path_ + "/" + std::string(name); }

 private:
  const std::string* path_;
};

}  // namespace vux::testsupport
