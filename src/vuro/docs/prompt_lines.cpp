// Numbered transcript lines for model prompts.
#include "vuro/docs/prompt_lines.h"

#include <fmt/format.h>

#include "vuro/script.h"

namespace vux::vuro {

namespace {

// What one line costs in the prompt: its texts and about 32 bytes of index,
// times and punctuation.
int64_t estimatedSize(const std::vector<PromptLine>& lines) {
  // Counts bytes, not characters, to match the unit of the budget.
  int64_t size = 0;
  for (const PromptLine& l : lines) size += static_cast<int64_t>(l.Text.size() + l.Speaker.size()) + 32;
  return size;
}

// Moves the strings out of its argument, so the caller must replace the old list. Five lines with
// Idx 0 to 4 become three with Idx 0, 2 and 4; the odd last one passes through alone. A merged
// line keeps the first line's Idx, StartS and Speaker.
std::vector<PromptLine> halve(std::vector<PromptLine>& lines) {
  std::vector<PromptLine> out;
  out.reserve((lines.size() + 1) / 2);
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    PromptLine l = std::move(lines[i]);
    if (i + 1 < lines.size()) {
      PromptLine& next = lines[i + 1];
      l.EndS = next.EndS;
      l.Text += ' ';
      l.Text += next.Text;
    }
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace

std::vector<PromptLine> BuildPromptLines(const Transcript& t, int64_t budget) {
  std::vector<PromptLine> lines;
  lines.reserve(t.Segments.size());
  for (std::size_t i = 0; i < t.Segments.size(); ++i) {
    const TranscriptSegment& s = t.Segments[i];
    lines.push_back(PromptLine{static_cast<int>(i), s.StartS, s.EndS, s.Speaker, s.Text});
  }
  // Each round of the loop below shortens a list of two or more, so it ends; a single line may
  // still exceed the budget.
  if (budget <= 0) return lines;
  while (lines.size() >= 2 && estimatedSize(lines) > budget) lines = halve(lines);
  return lines;
}

std::string FormatPromptLines(std::span<const PromptLine> lines) {
  std::string out;
  for (const PromptLine& l : lines) {
    // After merging, the printed numbers have gaps, such as [0], [2], [4].
    out += fmt::format("[{}] {}\u2013{}", l.Idx, formatTime(l.StartS), formatTime(l.EndS));
    if (!l.Speaker.empty()) out += fmt::format(" ({})", l.Speaker);
    out += ": ";
    out += l.Text;
    out += '\n';
  }
  return out;
}

}  // namespace vux::vuro
