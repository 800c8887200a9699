#include "base/stdlog.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace vux::base {

void StandardLog(const std::string& line) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string text = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, line);
  std::lock_guard<std::mutex> lk(mu);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vux::base
