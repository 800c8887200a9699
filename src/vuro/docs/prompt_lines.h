// The transcript as a language model sees it: one numbered line per segment,
// condensed by merging neighbours (never by dropping text) when the whole
// would not fit the prompt's budget. The model answers with the real segment
// indexes the lines carry.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vuro/transcript.h"

namespace vux::vuro {

// One numbered line: Idx is the first transcript segment it covers; a
// condensed line runs up to the next line's Idx - 1.
struct PromptLine {
  int Idx = 0;
  double StartS = 0;
  double EndS = 0;
  std::string Speaker;  // may be empty
  std::string Text;
  bool operator==(const PromptLine&) const = default;
};

// One line per segment; with a budget above 0 (bytes), neighbouring lines
// are merged in pairs until the estimated size fits or one line is left.
std::vector<PromptLine> BuildPromptLines(const Transcript& t, int64_t budget);

// "[IDX] START–END (SPEAKER): TEXT\n" per line; the speaker part only when
// known. The text is not escaped.
std::string FormatPromptLines(std::span<const PromptLine> lines);

}  // namespace vux::vuro
