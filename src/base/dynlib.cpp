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
    // RTLD_LAZY: the functions the library (and its dependencies not built
    // for immediate binding) calls are bound on their first call, as for a
    // program linked with them, rather than all of them here: binding every
    // import of libcurl's thirty objects up front costs a sixth of a
    // request's start. The symbols we call are looked up with dlsym, so one
    // we need that is missing still fails with the clear error.
    handle_ = dlopen(soname_.c_str(), RTLD_LAZY | RTLD_LOCAL);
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
