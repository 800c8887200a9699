// Error values with wrapped causes, in the manner of Go's errors package.
//
// A failure is an exception derived from vux::Error. An Error holds its full
// message and, optionally, the exception it wraps; Wrap builds
// "context: <cause text>" while keeping the cause inspectable through As and
// Is, which walk the chain of causes.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vux {

class Error : public std::exception {
 public:
  explicit Error(std::string message, std::exception_ptr cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  // The wrapped error, or nullptr.
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::string message_;
  std::exception_ptr cause_;
};

// The text of any exception: what() of a std::exception, "unknown error"
// otherwise.
std::string ErrorText(const std::exception_ptr& e);
std::string ErrorText(const std::exception& e);

// Errorf formats a new error with no cause (Go's errors.New / fmt.Errorf
// without %w).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrap returns Error("<context>: <cause text>") wrapping cause.
Error Wrap(std::exception_ptr cause, std::string_view context);

// Wrapf formats the context first.
template <typename... Args>
Error Wrapf(std::exception_ptr cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(std::move(cause), fmt::format(f, std::forward<Args>(args)...));
}

namespace errors {

// Unwrap gives the cause of e when e is a vux::Error (or a subclass) that
// wraps one, else nullptr.
std::exception_ptr Unwrap(const std::exception_ptr& e);

// As walks the chain starting at e and returns the first exception of type T
// (or derived from it), or nullptr. The pointer stays valid while e (or any
// exception_ptr holding the chain) is alive.
template <typename T>
const T* As(const std::exception_ptr& e) {
  for (std::exception_ptr cur = e; cur; cur = Unwrap(cur)) {
    try {
      std::rethrow_exception(cur);
    } catch (const T& t) {
      return &t;
    } catch (...) {
    }
  }
  return nullptr;
}

// A sentinel is an error value compared by identity, like Go's
// `var ErrX = errors.New("...")`. Throw it with Sentinel::Throw() or wrap it;
// test for it with Is.
class SentinelError : public Error {
 public:
  SentinelError(std::string message, const void* tag) : Error(std::move(message)), tag_(tag) {}
  const void* tag() const noexcept { return tag_; }

 private:
  const void* tag_;
};

class Sentinel {
 public:
  explicit Sentinel(std::string message) : message_(std::move(message)) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;

  const std::string& message() const noexcept { return message_; }
  SentinelError Make() const { return SentinelError(message_, this); }
  std::exception_ptr Ptr() const { return std::make_exception_ptr(Make()); }
  [[noreturn]] void Throw() const { throw Make(); }

 private:
  std::string message_;
};

// Is reports whether the chain starting at e holds the sentinel s.
bool Is(const std::exception_ptr& e, const Sentinel& s);

}  // namespace errors
}  // namespace vux
