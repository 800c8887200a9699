// libcurl is opened on first use, not linked: Debian's build brings some thirty
// libraries (LDAP, SASL, Kerberos, RTMP, SSH, GnuTLS for LDAP...) that the
// loader would map and relocate at every start, even for `--version`. The
// functions this package calls are defined here under their own names and
// forward to the library, so the rest of the package uses the ordinary API
// and its compile-time type checks. A function not listed here fails to link:
// add its forwarder.
//
// Without libcurl, the first request (or URL parse) fails with
// "HTTP client unavailable: <loader's reason>".
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "base/dynlib.h"

namespace {

vux::base::DynLib& curlLib() {
  static vux::base::DynLib* lib = new vux::base::DynLib("libcurl.so.4", "HTTP client");
  return *lib;
}

using GenericFn = void (*)();

}  // namespace

VUX_DYNLIB_FORWARD(curlLib(), CURLcode, curl_global_init, (long flags), (flags))
VUX_DYNLIB_FORWARD(curlLib(), void, curl_free, (void* p), (p))

VUX_DYNLIB_FORWARD(curlLib(), CURL*, curl_easy_init, (void), ())
VUX_DYNLIB_FORWARD(curlLib(), void, curl_easy_cleanup, (CURL * h), (h))
VUX_DYNLIB_FORWARD(curlLib(), void, curl_easy_reset, (CURL * h), (h))
VUX_DYNLIB_FORWARD(curlLib(), const char*, curl_easy_strerror, (CURLcode c), (c))

VUX_DYNLIB_FORWARD(curlLib(), CURLM*, curl_multi_init, (void), ())
VUX_DYNLIB_FORWARD(curlLib(), CURLMcode, curl_multi_cleanup, (CURLM * m), (m))
VUX_DYNLIB_FORWARD(curlLib(), CURLMcode, curl_multi_add_handle, (CURLM * m, CURL* h), (m, h))
VUX_DYNLIB_FORWARD(curlLib(), CURLMcode, curl_multi_remove_handle, (CURLM * m, CURL* h), (m, h))
VUX_DYNLIB_FORWARD(curlLib(), CURLMcode, curl_multi_perform, (CURLM * m, int* running),
                   (m, running))
VUX_DYNLIB_FORWARD(curlLib(), CURLMcode, curl_multi_poll,
                   (CURLM * m, struct curl_waitfd* fds, unsigned int n, int timeout_ms, int* ret),
                   (m, fds, n, timeout_ms, ret))
VUX_DYNLIB_FORWARD(curlLib(), CURLMcode, curl_multi_wakeup, (CURLM * m), (m))
VUX_DYNLIB_FORWARD(curlLib(), CURLMsg*, curl_multi_info_read, (CURLM * m, int* queued),
                   (m, queued))
VUX_DYNLIB_FORWARD(curlLib(), const char*, curl_multi_strerror, (CURLMcode c), (c))

VUX_DYNLIB_FORWARD(curlLib(), CURLSH*, curl_share_init, (void), ())

VUX_DYNLIB_FORWARD(curlLib(), struct curl_slist*, curl_slist_append,
                   (struct curl_slist * l, const char* s), (l, s))
VUX_DYNLIB_FORWARD(curlLib(), void, curl_slist_free_all, (struct curl_slist * l), (l))

VUX_DYNLIB_FORWARD(curlLib(), CURLU*, curl_url, (void), ())
VUX_DYNLIB_FORWARD(curlLib(), void, curl_url_cleanup, (CURLU * u), (u))
VUX_DYNLIB_FORWARD(curlLib(), CURLUcode, curl_url_get,
                   (CURLU * u, CURLUPart what, char** part, unsigned int flags),
                   (u, what, part, flags))
VUX_DYNLIB_FORWARD(curlLib(), CURLUcode, curl_url_set,
                   (CURLU * u, CURLUPart what, const char* part, unsigned int flags),
                   (u, what, part, flags))
VUX_DYNLIB_FORWARD(curlLib(), const char*, curl_url_strerror, (CURLUcode c), (c))

// The variadic setters take exactly one value, whose type follows from the
// option number the way libcurl itself reads it: long, object pointer,
// function pointer, curl_off_t, blob pointer.

extern "C" CURLcode curl_easy_setopt(CURL* h, CURLoption opt, ...) {
  static auto* const fn = curlLib().Function<decltype(curl_easy_setopt)>("curl_easy_setopt");
  va_list ap;
  va_start(ap, opt);
  CURLcode rc;
  if (opt < CURLOPTTYPE_OBJECTPOINT) {
    rc = fn(h, opt, va_arg(ap, long));
  } else if (opt < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = fn(h, opt, va_arg(ap, void*));
  } else if (opt < CURLOPTTYPE_OFF_T) {
    rc = fn(h, opt, va_arg(ap, GenericFn));
  } else if (opt < CURLOPTTYPE_BLOB) {
    rc = fn(h, opt, va_arg(ap, curl_off_t));
  } else {
    rc = fn(h, opt, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

extern "C" CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  static auto* const fn = curlLib().Function<decltype(curl_easy_getinfo)>("curl_easy_getinfo");
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);  // every getinfo result is written through a pointer
  va_end(ap);
  return fn(h, info, out);
}

extern "C" CURLSHcode curl_share_setopt(CURLSH* sh, CURLSHoption opt, ...) {
  static auto* const fn = curlLib().Function<decltype(curl_share_setopt)>("curl_share_setopt");
  va_list ap;
  va_start(ap, opt);
  CURLSHcode rc;
  switch (opt) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      rc = fn(sh, opt, va_arg(ap, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      rc = fn(sh, opt, va_arg(ap, GenericFn));
      break;
    default:
      rc = fn(sh, opt, va_arg(ap, void*));
      break;
  }
  va_end(ap);
  return rc;
}
