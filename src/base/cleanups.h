// Clean-up actions collected while a step creates temporary things, run when
// the holder goes out of scope (on success and on failure), first made
// first. A failing action does not stop the others.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace vux::base {

class Cleanups {
 public:
  Cleanups() = default;
  Cleanups(const Cleanups&) = delete;
  Cleanups& operator=(const Cleanups&) = delete;
  ~Cleanups() { Run(); }

  void Add(std::function<void()> fn) {
    if (fn) fns_.push_back(std::move(fn));
  }
  // Runs every action now and forgets them.
  void Run() noexcept {
    std::vector<std::function<void()>> fns;
    fns.swap(fns_);
    for (auto& f : fns) {
      try {
        f();
      } catch (...) {
      }
    }
  }
  // Hands the actions over as one (which runs them in order); this holder
  // is left empty.
  std::function<void()> Release() {
    auto fns = std::make_shared<std::vector<std::function<void()>>>(std::move(fns_));
    fns_.clear();
    return [fns] {
      for (auto& f : *fns) {
        try {
          f();
        } catch (...) {
        }
      }
      fns->clear();
    };
  }

 private:
  std::vector<std::function<void()>> fns_;
};

}  // namespace vux::base
