#include "support/tempdir.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "base/files.h"

namespace vux::testsupport {

namespace {

// Never destroyed: the exit hook below is what removes the directories, so
// that static destruction order plays no part.
struct Registry {
  std::mutex mu;
  pid_t owner = ::getpid();
  std::vector<std::unique_ptr<base::TempDir>> dirs;
};

Registry& registry() {
  static Registry* r = [] {
    auto* made = new Registry();
    std::atexit([] {
      Registry& reg = registry();
      std::lock_guard<std::mutex> lk(reg.mu);
      if (::getpid() != reg.owner) return;
      for (auto& d : reg.dirs) d->Remove();
    });
    return made;
  }();
  return *r;
}

}  // namespace

ProcessTempDir::ProcessTempDir(const std::string& dir, std::string_view pattern) {
  Registry& reg = registry();
  auto made = std::make_unique<base::TempDir>(dir, pattern);
  std::lock_guard<std::mutex> lk(reg.mu);
  path_ = &made->path();
  reg.dirs.push_back(std::move(made));
}

}  // namespace vux::testsupport
