#include "base/stdlog.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/text.h"

namespace vux::base {

void StandardLog(const std::string& message) {
  // Messages carry outside text (platform error texts, ids, names): its
  // control characters are shown escaped, so none of it can move the
  // cursor, retitle the window or erase the screen, and a line feed or a
  // tab in it cannot start what reads as another dated entry. One line
  // feed at the end is the line's own end, as the message meant it.
  std::string_view text = message;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const std::string line = TerminalSafe(text);
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string entry = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, line);
  std::lock_guard<std::mutex> lk(mu);
  std::fwrite(entry.data(), 1, entry.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vux::base
