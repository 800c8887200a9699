// What a terminal must never receive from a run: the control characters it
// would act on (escape sequences, bells, carriage returns, C1 codes, line and
// paragraph separators). For black-box suites that feed the program hostile
// platform text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/unicode.h"

namespace vux::testsupport {

// Fails the test for every control character in s other than the line
// breaks that end the program's own lines. JSON output into a pipe (json
// true) is checked for what its encoder escapes, the C0 controls; the C1
// controls, DEL, U+2028/U+2029 and the bidirectional controls pass through
// it as they came. On a terminal, JSON too is checked for all of them.
inline void ExpectNoRawControls(const std::string& s, const std::string& what, bool json = false) {
  EXPECT_TRUE(vux::base::ValidUTF8(s)) << what;
  for (char32_t r : vux::base::Runes(s)) {
    bool control = r < 0x20 && r != '\n';
    const bool bidi = (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
    if (!json) control = control || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029 || bidi;
    EXPECT_FALSE(control) << what << ": raw U+" << std::hex << static_cast<uint32_t>(r) << " in\n" << s;
  }
}

// Outside text as a hostile platform sends it.
namespace hostile {
inline const std::string kTitle = "\x1b]0;pwned\x07";       // sets the window title
inline const std::string kClip = "\x1b]52;c;ZXZpbA==\x07";  // writes the clipboard
inline const std::string kClear = "\x1b[2J";                 // clears the screen
inline const std::string kCSI = "\xC2\x9B";                  // C1 CSI as UTF-8
inline const std::string kLS = "\xE2\x80\xA8";               // U+2028
inline const std::string kPS = "\xE2\x80\xA9";               // U+2029
inline const std::string kRLO = "\xE2\x80\xAE";              // U+202E, right-to-left override
inline const std::string kRLI = "\xE2\x81\xA7";              // U+2067, right-to-left isolate
inline const std::string kDEL = "\x7F";
}  // namespace hostile

}  // namespace vux::testsupport
