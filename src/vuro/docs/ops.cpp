// The model's edit operations checked and repaired into an edit document.
#include "vuro/docs/ops.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "vuro/numeric.h"
#include "vuro/script_detail.h"
#include "vuro/transcript_text.h"

namespace vux::vuro {

using detail::goQuote;
using txt::roundMs;

namespace {

// Stands in when the caller's maxTitles is zero or negative.
constexpr int kDefaultTitleCap = 3;
constexpr double kLengthSlack = 1.25;  // the kept length may run 25 % over the target

// A cut under repair: transcript segment indexes, inclusive.
struct cutRange {
  // Once cutRanges has returned, 0 <= startIdx <= endIdx <= the last segment index holds for each
  // range. rangeLength and OpsToDoc index the transcript without a check on the strength of that.
  int startIdx = 0;
  int endIdx = 0;
  std::string why;
};

// Seconds from the start of the first segment to the end of the last, so pauses between the
// segments count too.
double rangeLength(const Transcript& t, const cutRange& r) {
  return t.Segments[static_cast<std::size_t>(r.endIdx)].EndS - t.Segments[static_cast<std::size_t>(r.startIdx)].StartS;
}

// The range to drop next: ranges without a reason before those with one,
// the shortest among them, the earliest on ties.
std::size_t victim(const Transcript& t, const std::vector<cutRange>& ranges) {
  // Needs at least one range. With lengths 4 (has a reason), 9 and 6 (no reason), the candidate
  // moves from index 0 to 1 for lacking a reason, then to 2 for being shorter.
  std::size_t cand = 0;
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const bool candWhy = !ranges[cand].why.empty(), why = !ranges[i].why.empty();
    // The strict comparison lets the earlier range win a tie.
    if ((candWhy && !why) || (candWhy == why && rangeLength(t, ranges[i]) < rangeLength(t, ranges[cand]))) cand = i;
  }
  return cand;
}

void dropVictim(const Transcript& t, std::vector<cutRange>& ranges, std::string_view reason,
                std::vector<std::string>& notes) {
  const std::size_t v = victim(t, ranges);
  // The note has to be written before the erase, which invalidates ranges[v]. Erasing keeps the
  // remaining ranges in transcript order.
  notes.push_back(fmt::format("dropped cut [{}..{}] ({})", ranges[v].startIdx, ranges[v].endIdx, reason));
  ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(v));
}

// Clamps in 64 bits before narrowing, so a huge index from the model cannot wrap into a
// valid-looking int. last must be at least 0.
int clampIndex(int64_t v, int last) { return static_cast<int>(std::clamp<int64_t>(v, 0, last)); }

// Turns the cut ops into sorted ranges that share no segment. The result may be empty; OpsToDoc
// treats that as a failure.
std::vector<cutRange> cutRanges(const JSONOps& answer, int last, std::vector<std::string>& notes) {
  std::vector<cutRange> ranges;
  for (const JSONOp& op : answer.Ops) {
    if (op.Op != "cut") continue;
    if (!op.StartSegment && !op.EndSegment) {
      notes.emplace_back("dropped a cut op with no segment indexes");
      continue;
    }
    // An op with one index keeps that single segment, as the given index serves for both ends.
    const int64_t start = op.StartSegment ? *op.StartSegment : *op.EndSegment;
    const int64_t end = op.EndSegment ? *op.EndSegment : *op.StartSegment;
    cutRange r{clampIndex(start, last), clampIndex(end, last), sanitizeWhy(op.Why)};
    // Compared with the raw values, so the note shows what the model asked for: with last = 9,
    // [-2..14] becomes [0..9].
    if (r.startIdx != start || r.endIdx != end) {
      notes.push_back(fmt::format("clamped out-of-range cut segment indexes [{}..{}]", start, end));
    }
    // Merging and length sums rely on start <= end, so an inverted pair is turned round before it
    // is stored.
    if (r.endIdx < r.startIdx) {
      std::swap(r.startIdx, r.endIdx);
      notes.emplace_back("swapped an inverted cut range");
    }
    ranges.push_back(std::move(r));
  }
  // Stable, so among ranges with equal starts the one the model gave first stays first, and its
  // reason survives a merge.
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const cutRange& a, const cutRange& b) { return a.startIdx < b.startIdx; });
  std::vector<cutRange> merged;
  for (cutRange& r : ranges) {
    // Thanks to the sort, comparing with the last merged range is enough. [2..5] and [5..8] share
    // segment 5 and become [2..8]; [2..5] and [6..8] only touch and stay two cuts.
    if (!merged.empty() && r.startIdx <= merged.back().endIdx) {
      // The maximum matters when the later range lies wholly inside the earlier one. Only the
      // first range's reason is kept.
      merged.back().endIdx = std::max(merged.back().endIdx, r.endIdx);
      notes.emplace_back("merged overlapping cut ranges");
      continue;
    }
    merged.push_back(std::move(r));
  }
  return merged;
}

// The title anchor inside a kept range: where it is when a range holds it,
// else the nearest range end or start (ends first, in range order).
int anchorInRanges(int anchor, const std::vector<cutRange>& ranges) {
  for (const cutRange& r : ranges)
    if (r.startIdx <= anchor && anchor <= r.endIdx) return anchor;
  // front() needs a non-empty list; OpsToDoc ensures it, since its drop loops leave at least one
  // range. For ranges [2..4] and [8..10], anchor 7 goes to 8, while anchor 6 is equally near 4 and
  // 8 and stays with 4.
  int best = ranges.front().endIdx;
  for (const cutRange& r : ranges) {
    for (int cand : {r.endIdx, r.startIdx}) {
      if (std::abs(cand - anchor) < std::abs(best - anchor)) best = cand;
    }
  }
  return best;
}

// Working byte by byte is sound for UTF-8, because the apostrophe's byte never occurs inside a
// multi-byte character.
std::string curlApostrophes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\'') {
      out += "\u2019";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Expects the ranges left after the caps were applied, so that no title is anchored in a dropped
// cut.
void addTitles(const JSONOps& answer, const Transcript& t, const std::vector<cutRange>& ranges, int cap,
               Doc& doc, std::vector<std::string>& notes) {
  const int last = static_cast<int>(t.Segments.size()) - 1;
  int added = 0;
  for (const JSONOp& op : answer.Ops) {
    if (op.Op != "text") continue;
    std::string content = detail::collapseSpace(op.Content);
    if (content.empty() || !op.AnchorSegment) {
      notes.emplace_back("dropped a text op with no content or anchor");
      continue;
    }
    // Looks at the raw Content, because content has already been through collapseSpace.
    if (op.Content.find_first_of("\r\n") != std::string::npos) {
      notes.emplace_back("flattened a multi-line title to one line");
    }
    // Checked after the emptiness test, so unusable text ops do not use up the cap.
    if (added == cap) {
      notes.push_back(fmt::format("dropped extra text {} (over the {}-title cap)", goQuote(content), cap));
      continue;
    }
    if (content.find('\'') != std::string::npos) {
      content = curlApostrophes(content);
      notes.emplace_back("replaced straight apostrophes in a title with \u2019 (drawtext limitation)");
    }
    const int clamped = clampIndex(*op.AnchorSegment, last);
    const int anchor = anchorInRanges(clamped, ranges);
    if (anchor != clamped) {
      notes.push_back(fmt::format("moved title {} into the nearest kept range (anchor segment {} \u2192 {})",
                                  goQuote(content), *op.AnchorSegment, anchor));
    }
    TextOp text;
    text.Text = std::move(content);
    // The time is on the transcript's clock, the same one the cuts use, not a position in the
    // shortened edit; SrcTime marks it so.
    text.At = roundMs(t.Segments[static_cast<std::size_t>(anchor)].StartS);
    text.SrcTime = true;
    // Zero or a negative duration means 3 seconds; others are held to the limits, so 0.2 becomes
    // 0.5 and 40 becomes 15.
    text.For = clampTo(op.DurationS > 0 ? op.DurationS : 3, 0.5, 15);
    const std::string pos = detail::lowerCase(op.Pos);
    text.Pos = inTable(positions, pos) ? pos : "bottom";
    // Only 0 selects the default of 48; a negative size is clamped up to 8.
    text.Size = static_cast<int64_t>(clampTo(op.Size != 0 ? static_cast<double>(op.Size) : 48, 8, 300));
    text.Color = "white";
    doc.Ops.emplace_back(std::move(text));
    added++;
  }
}

// Folds all grade ops into a single GradeOp, with keys in the order they first appear; a later
// non-identity value replaces an earlier one.
void addGrade(const JSONOps& answer, Doc& doc) {
  std::vector<GradeParam> params;
  for (const JSONOp& op : answer.Ops) {
    if (op.Op != "grade") continue;
    const std::pair<std::string_view, const std::optional<double>*> keys[] = {
        {"exposure", &op.Exposure}, {"brightness", &op.Brightness}, {"contrast", &op.Contrast},
        {"saturation", &op.Saturation}};
    for (const auto& [key, value] : keys) {
      if (!*value) continue;
      // The result is used without a null check, so each key in the table above must be one
      // gradeRange knows.
      const GradeRange* range = gradeRange(key);
      const double v = clampTo(**value, range->Lowest, range->Highest);
      // Tested after clamping; values that change nothing are left out, and if none remain no
      // grade op is added.
      if (v == range->Identity) continue;
      auto it = std::find_if(params.begin(), params.end(), [k = key](const GradeParam& p) { return p.Key == k; });
      if (it != params.end()) {
        it->Val = v;
      } else {
        params.push_back(GradeParam{std::string(key), v});
      }
    }
  }
  if (!params.empty()) doc.Ops.emplace_back(GradeOp{0, std::move(params)});
}

// The pointer refers into answer.Ops, so it can be compared by address with the elements there.
const JSONOp* firstOp(const JSONOps& answer, std::string_view kind) {
  for (const JSONOp& op : answer.Ops)
    if (op.Op == kind) return &op;
  return nullptr;
}

}  // namespace

JSONOps JSONOpsFromJSON(std::string_view text) { return json::Unmarshal<JSONOps>(text); }

OpsDoc OpsToDoc(const JSONOps& answer, const Transcript& t, const std::string& sourcePath, int maxCuts,
                int maxTitles, double targetS) {
  // Must come first: without segments last would be -1, and clampIndex would get an upper bound
  // below its lower one.
  if (t.Segments.empty()) throw ProposalError("transcript has no segments", {});
  const int last = static_cast<int>(t.Segments.size()) - 1;
  OpsDoc out;
  // An alias of the result's own list, so both the finished document and a ProposalError carry the
  // notes gathered so far.
  std::vector<std::string>& notes = out.Notes;

  std::vector<cutRange> ranges = cutRanges(answer, last, notes);
  if (ranges.empty()) throw ProposalError("the model produced no usable cut ranges", notes);
  if (maxCuts > 0) {
    while (static_cast<int>(ranges.size()) > maxCuts) dropVictim(t, ranges, "over the segment cap", notes);
  }
  if (targetS > 0) {
    auto kept = [&] {
      double sum = 0;
      for (const cutRange& r : ranges) sum += rangeLength(t, r);
      return sum;
    };
    // The last range is kept however long it is. With a target of 60 the limit is 75: unexplained
    // cuts of 40, 30 and 20 sum to 90, the 20 is dropped, and 70 passes.
    while (ranges.size() > 1 && kept() > kLengthSlack * targetS) {
      dropVictim(t, ranges, "over the target duration", notes);
    }
  }

  Doc& doc = out.Document;
  doc.Name = "generated";
  doc.Ops.emplace_back(SourceOp{0, sourcePath});
  for (const cutRange& r : ranges) {
    CutOp cut;
    cut.Start = roundMs(t.Segments[static_cast<std::size_t>(r.startIdx)].StartS);
    cut.End = roundMs(t.Segments[static_cast<std::size_t>(r.endIdx)].EndS);
    cut.Comment = r.why;
    doc.Ops.emplace_back(std::move(cut));
  }

  // Only the first transition is considered; if its type is unknown, later ones are not tried.
  if (const JSONOp* op = firstOp(answer, "transition")) {
    const std::string type = detail::lowerCase(op->Type);
    if (inTable(transitionTypes, type)) {
      // A plain "cut" takes no time, so its duration is 0 whatever the model asked for.
      const double dur = type == "cut" ? 0 : roundMs(clampTo(op->DurationS > 0 ? op->DurationS : 0.5, 0.1, 2));
      doc.Ops.emplace_back(TransitionOp{0, type, dur});
    } else {
      notes.push_back(fmt::format("dropped unknown transition type {}", goQuote(op->Type)));
    }
  }

  addTitles(answer, t, ranges, maxTitles <= 0 ? kDefaultTitleCap : maxTitles, doc, notes);
  addGrade(answer, doc);

  if (const JSONOp* op = firstOp(answer, "normalize")) {
    NormalizeOp n;
    if (op->Target) {
      n.Target = clampTo(*op->Target, -36, -8);
      n.TargetSet = true;
    }
    doc.Ops.emplace_back(n);
  }

  // The two fades in the order the answer gives them.
  const JSONOp* fadeIn = firstOp(answer, "fade_in");
  const JSONOp* fadeOut = firstOp(answer, "fade_out");
  auto fade = [](const JSONOp* op, bool in) {
    const double def = in ? 0.5 : 1;
    return FadeOp{0, in, clampTo(op->DurationS > 0 ? op->DurationS : def, 0.1, 5)};
  };
  // Comparing addresses picks out exactly the first fade of each direction, so repeated fades are
  // ignored.
  for (const JSONOp& op : answer.Ops) {
    if (&op == fadeIn) doc.Ops.emplace_back(fade(fadeIn, true));
    if (&op == fadeOut) doc.Ops.emplace_back(fade(fadeOut, false));
  }
  return out;
}

}  // namespace vux::vuro
