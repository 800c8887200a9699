/*
 * Runs libcurl's global set-up once per process; an attempt that throws is retried by the next
 * call.
 */
#include <curl/curl.h>

#include <mutex>

#include "net/net.h"

namespace vux::net {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace vux::net
