// Replacement rules and word realignment on arbitrary bytes, invalid UTF-8
// included. The input is split at NUL bytes into: segment text, rule From,
// rule To, and old word texts (one per remaining part); the first byte picks
// the rule flags.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vuro/transcript.h"

namespace {

// Checks transcript editing on one segment built from the input. The segment is copied into a
// transcript, one rule is counted and then applied there, and the original words are realigned to
// whatever text results. Sanitize runs last, since it may drop the segment that the earlier checks
// index.
void check(bool ok) {
  if (!ok) std::abort();
}

// The loop runs one step past the end so that the last piece is emitted too. Empty pieces are
// kept: "a", NUL, NUL, "b" gives "a", "" and "b", and empty input gives one empty piece.
std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '\0') {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Starts may be equal and words may overlap; only a start that goes backwards fails.
void checkWords(const std::vector<vux::vuro::WordTiming>& ws) {
  for (std::size_t i = 0; i < ws.size(); ++i) {
    check(ws[i].EndS >= ws[i].StartS);
    if (i > 0) check(ws[i].StartS >= ws[i - 1].StartS);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  std::vector<std::string> parts = split(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  while (parts.size() < 3) parts.emplace_back();

  vux::vuro::Transcript t;
  vux::vuro::TranscriptSegment seg;
  seg.StartS = 0;
  seg.EndS = static_cast<double>(parts.size());
  seg.Text = parts[0];
  for (std::size_t i = 3; i < parts.size(); ++i) {
    // Words start one second apart, so they either touch or, with flag 4, last 0.01 s and leave
    // gaps.
    seg.Words.push_back({static_cast<double>(i - 3), static_cast<double>(i - 3) + ((flags & 4) ? 0.01 : 1), parts[i]});
  }
  t.Segments.push_back(seg);

  vux::vuro::ReplaceRule rule{parts[1], parts[2], (flags & 1) != 0, (flags & 2) != 0};
  const int counted = t.CountReplacements({&rule, 1});
  try {
    const int made = t.ReplaceEverywhere({&rule, 1});
    check(made == counted);
    if (made == 0) check(t.Segments[0].Text == parts[0]);
  } catch (const vux::vuro::ReplaceError& e) {
    check(e.Count == 0);
  }

  // seg still holds the words from before the edit, because push_back copied it.
  auto realigned = vux::vuro::RealignWords(seg.Words, t.Segments[0].Text);
  if (realigned) {
    checkWords(*realigned);
    check(!realigned->empty());
  }
  t.Sanitize(0);
  if (!t.Segments.empty()) {
    const auto& s = t.Segments[0];
    checkWords(s.Words);
    for (const auto& w : s.Words) check(w.StartS >= s.StartS && w.EndS <= s.EndS);
  }
  return 0;
}
