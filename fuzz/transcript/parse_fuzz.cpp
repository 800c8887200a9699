// The SRT/WebVTT reader on arbitrary bytes: it either fails with its own
// error or returns a clean transcript that survives a write and re-read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vuro/transcript.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkClean(const vux::vuro::Transcript& t) {
  double prev = 0;
  for (const auto& s : t.Segments) {
    check(s.StartS >= 0 && s.StartS < s.EndS && s.StartS >= prev);
    check(!s.Text.empty());
    check(s.Text.find('\n') == std::string::npos);
    check(s.Words.empty());
    prev = s.StartS;
  }
}

// The cue text as the writers put it on its one line: a lone CR read inside
// a line is written as a space.
std::string cue(const vux::vuro::TranscriptSegment& s) {
  std::string text = s.Speaker.empty() ? s.Text : s.Speaker + ": " + s.Text;
  std::string out;
  bool inBreak = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      if (!inBreak) out.push_back(' ');
      inBreak = true;
    } else {
      inBreak = false;
      out.push_back(c);
    }
  }
  return out;
}

// Written and read again, the cues come back with the same times and text.
void checkRoundTrip(const vux::vuro::Transcript& t, const std::string& written) {
  for (const auto& s : t.Segments) {
    if (s.EndS > 1e9) return;  // beyond what the time stamps are meant for
  }
  vux::vuro::Transcript again = vux::vuro::ParseSRT(written);
  check(again.Segments.size() == t.Segments.size());
  for (std::size_t i = 0; i < t.Segments.size(); ++i) {
    check(again.Segments[i].StartS == t.Segments[i].StartS);
    check(again.Segments[i].EndS == t.Segments[i].EndS);
    check(cue(again.Segments[i]) == cue(t.Segments[i]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vux::vuro::Transcript t;
  try {
    t = vux::vuro::ParseSRT(text);
  } catch (const vux::Error&) {
    return 0;
  }
  checkClean(t);
  if (t.Segments.empty()) return 0;
  checkRoundTrip(t, t.ToSRT());
  checkRoundTrip(t, t.ToVTT());
  return 0;
}
