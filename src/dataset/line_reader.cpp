/*
 * Turns chunks from the read callback into lines. next scans buf_ between pos_ and end_ and
 * refills it once no line feed is left. An unfinished tail waits across calls in held_, or as a
 * count in discarded_.
 */
#include "dataset/line_reader.h"

#include <cstring>

namespace vux::dataset {

bool LineReader::next(Line& out) {
  while (true) {
    if (pos_ < end_) {
      const char* start = buf_.data() + pos_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
      if (nl) {
        size_t len = static_cast<size_t>(nl - start) + 1;
        pos_ += len;
        if (discarded_ == 0 && held_.empty()) {
          out.bytes = static_cast<int64_t>(len);
          out.oversized = out.bytes > limit_;
          out.text = out.oversized ? std::string_view() : std::string_view(start, len);
          return true;
        }
        out.bytes = discarded_ + static_cast<int64_t>(held_.size() + len);
        out.oversized = discarded_ > 0 || static_cast<int64_t>(held_.size() + len) > limit_;
        if (out.oversized) {
          out.text = std::string_view();
        } else {
          held_.append(start, len);
          // The swap keeps the text alive in line_ while held_ is cleared for the next line.
          line_.swap(held_);
          out.text = line_;
        }
        held_.clear();
        discarded_ = 0;
        return true;
      }
      held_.append(start, end_ - pos_);
      pos_ = end_;
      // With a limit of 10 and 12 bytes held, discarded_ becomes 12 and the line counts as
      // oversized from here on.
      if (static_cast<int64_t>(held_.size()) > limit_) {
        discarded_ += static_cast<int64_t>(held_.size());
        held_.clear();
      }
    }
    size_t n = read_(buf_.data(), buf_.size());
    pos_ = 0;
    end_ = n;
    if (n == 0) return false;
  }
}

}  // namespace vux::dataset
