#include "base/stdlog.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/text.h"

namespace vux::base {

namespace {

// Log lines carry outside text (platform error texts, ids, names): each line
// of a message reaches the terminal with its control characters escaped, so
// none of it can move the cursor, retitle the window or erase the screen.
std::string terminalSafeLines(const std::string& text) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    out += TerminalSafe(std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return out;
    out += '\n';
    start = nl + 1;
  }
}

}  // namespace

void StandardLog(const std::string& message) {
  const std::string line = terminalSafeLines(message);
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
