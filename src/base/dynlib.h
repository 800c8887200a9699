// Shared libraries opened on first use.
//
// The heavy or seldom needed stacks (the Secret Service client with GLib,
// libcurl with its protocol and TLS libraries, OpenSSL, libzip) are not
// linked into the executable: a command that never needs one never maps it,
// and a machine without one only loses the feature that needs it. A DynLib
// names the library by its soname and says what it serves; the first symbol
// lookup opens it. When it cannot be opened or lacks a symbol, every lookup
// throws the same clear error ("<purpose> unavailable: <loader's reason>").
//
// A package that wants to keep calling the library's functions by their own
// names (with the library's header for the declarations and its type checks)
// defines forwarders with VUX_DYNLIB_FORWARD in one source file.
#pragma once

#include <mutex>
#include <string>

namespace vux::base {

class DynLib {
 public:
  // soname: what the dynamic loader is asked for ("libcurl.so.4", or a path
  // to a module of ours). purpose: what it serves, for error messages
  // ("HTTP client").
  DynLib(std::string soname, std::string purpose);
  ~DynLib() = default;  // the library stays mapped: its code may still run
  DynLib(const DynLib&) = delete;
  DynLib& operator=(const DynLib&) = delete;

  // Opens the library once (thread-safe); throws vux::Error when it cannot
  // be opened, now or at an earlier attempt.
  void Load();
  // The address of a symbol, opening the library first; throws vux::Error
  // when the library or the symbol is missing.
  void* Symbol(const char* name);
  // The same, typed as a function: Function<decltype(puts)>("puts").
  template <typename F>
  F* Function(const char* name) {
    return reinterpret_cast<F*>(Symbol(name));
  }

 private:
  std::string soname_;
  std::string purpose_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string error_;  // why opening failed, when it did
};

}  // namespace vux::base

// Defines the C function `name`, declared by the library's own header, as a
// forwarder to the symbol of the same name in `lib` (a base::DynLib), resolved
// on the first call. `params` is the parenthesised parameter list with names,
// `args` the parenthesised argument list:
//   VUX_DYNLIB_FORWARD(zipLib(), int, zip_fclose, (zip_file_t* f), (f))
#define VUX_DYNLIB_FORWARD(lib, ret, name, params, args)                         \
  extern "C" ret name params {                                                  \
    static auto* const fn = (lib).Function<decltype(::name)>(#name);            \
    return fn args;                                                             \
  }
