#include "base/dynlib.h"

#include <dlfcn.h>

#include <utility>

#include "base/errors.h"

namespace vux::base {

namespace {

std::string loaderError(const std::string& fallback) {
  const char* e = dlerror();
  return e != nullptr ? std::string(e) : fallback;
}

}  // namespace

DynLib::DynLib(std::string soname, std::string purpose)
    : soname_(std::move(soname)), purpose_(std::move(purpose)) {}

void DynLib::Load() {
  std::call_once(once_, [this] {
    // RTLD_LOCAL: its symbols serve only lookups through this handle, so two
    // optional stacks never interpose on each other or on the executable.
    // RTLD_NOW: a library that lacks a symbol it needs fails here, with the
    // loader's reason, not in the middle of the feature's work.
    handle_ = dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) error_ = loaderError(soname_ + ": cannot be opened");
  });
  if (handle_ == nullptr) throw Errorf("{} unavailable: {}", purpose_, error_);
}

void* DynLib::Symbol(const char* name) {
  Load();
  // dlerror is per thread: clear it, then tell a missing symbol from one
  // whose value is null.
  dlerror();
  void* sym = dlsym(handle_, name);
  if (sym == nullptr) {
    const char* e = dlerror();
    if (e != nullptr) throw Errorf("{} unavailable: {}", purpose_, e);
  }
  return sym;
}

}  // namespace vux::base
