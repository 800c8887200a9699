// Shared helpers of the edit-language tests.
#pragma once

#include <string>
#include <string_view>

#include "vuro/script.h"

namespace vux::vuro::testing {

// The error text of parsing text, or "" when it parses.
inline std::string parseError(std::string_view text, std::string_view name = {}) {
  try {
    ParseText(text, name);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// One statement line checked inside a document that has a source line (line
// 1): the statement's message without the "vuro:2: " prefix, or its canonical
// printed line without the line feed. A canonical line that does not parse
// back, or prints differently then, comes back as "NOT CANONICAL: ...".
inline std::string statement(std::string_view line) {
  std::string text = "source \"main.mp4\"\n" + std::string(line) + "\n";
  try {
    Doc d = ParseText(text);
    std::string printed = PrintDoc(d);
    try {
      std::string again = PrintDoc(ParseText(printed));
      if (again != printed) return "NOT CANONICAL: " + printed + " prints again as " + again;
    } catch (const std::exception& e) {
      return "NOT CANONICAL: " + printed + " does not parse: " + e.what();
    }
    std::string rest = printed.substr(printed.find('\n') + 1);
    if (!rest.empty() && rest.back() == '\n') rest.pop_back();
    return rest;
  } catch (const std::exception& e) {
    std::string msg = e.what();
    const std::string prefix = "vuro:2: ";
    if (msg.rfind(prefix, 0) == 0) return "ERR " + msg.substr(prefix.size());
    return "ERR? " + msg;
  }
}

struct Case {
  const char* input;
  const char* want;  // "ERR message" or the canonical line
};

}  // namespace vux::vuro::testing
