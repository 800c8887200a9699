#include "base/stdlog.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/text.h"

namespace vux::base {

void StandardLog(const std::string& message) {
  // Messages carry outside text (platform error texts, ids, names): its
  // control characters are shown escaped, so none of it can move the
  // cursor, retitle the window or erase the screen.
  const std::string line = TerminalSafe(message, true);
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
