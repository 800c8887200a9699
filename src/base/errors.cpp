#include "base/errors.h"

namespace vux {

// An Error's text is its whole message: what() would stop at a NUL that
// outside text (a platform's error message) may carry.
std::string ErrorText(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->message();
  return e.what();
}

std::string ErrorText(const std::exception_ptr& e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const Error& ex) {
    return ex.message();
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

Error Wrap(std::exception_ptr cause, std::string_view context) {
  std::string msg(context);
  msg += ": ";
  msg += ErrorText(cause);
  return Error(std::move(msg), std::move(cause));
}

namespace errors {

std::exception_ptr Unwrap(const std::exception_ptr& e) {
  if (!e) return nullptr;
  try {
    std::rethrow_exception(e);
  } catch (const Error& err) {
    return err.cause();
  } catch (...) {
    return nullptr;
  }
}

bool Is(const std::exception_ptr& e, const Sentinel& s) {
  const void* want = &s;
  for (std::exception_ptr cur = e; cur; cur = Unwrap(cur)) {
    try {
      std::rethrow_exception(cur);
    } catch (const SentinelError& se) {
      if (se.tag() == want) return true;
    } catch (...) {
    }
  }
  return false;
}

}  // namespace errors
}  // namespace vux
