// Splits a byte stream into lines of at most kMaxLineBytes (line feed
// included). A partial line at the end of the input so far is held, so a
// followed file can complete it later; beyond the limit only its length is
// kept.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vux::dataset {

class LineReader {
 public:
  // Reads up to n bytes into p; 0 at the end of the input (for now). Throws
  // on a read error.
  using ReadFn = std::function<size_t(char* p, size_t n)>;

  struct Line {
    std::string_view text;  // with its line feed; empty when oversized
    int64_t bytes = 0;      // line feed and discarded bytes included
    bool oversized = false;
  };

  explicit LineReader(ReadFn read, int64_t limit, size_t bufSize = 1 << 16)
      : read_(std::move(read)), limit_(limit), buf_(bufSize) {}

  // The next complete line, or false at the end of the input so far. The
  // text stays valid until the next call.
  bool next(Line& out);

  // Bytes of the unfinished line: discarded plus held.
  int64_t pendingBytes() const { return discarded_ + static_cast<int64_t>(held_.size()); }
  int64_t discarded() const { return discarded_; }
  const std::string& held() const { return held_; }

 private:
  ReadFn read_;
  int64_t limit_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  std::string held_;
  std::string line_;
  int64_t discarded_ = 0;
};

}  // namespace vux::dataset
