/*
 * Cleans transcripts, cuts them down to time ranges and does the interval arithmetic behind those
 * cuts. Sanitize sorts and clips the segments first and then has the word timings fitted to each
 * final span, realigning them when they no longer spell the text. Slicing goes through
 * SliceForRanges, which merges its ranges and walks them with a running output offset that times
 * segments and words alike. SubtractRanges uses the same merge for its cuts. Words and text are
 * compared in wordish form, so case, spacing and punctuation play no part.
 */
#include "vuro/transcript.h"

#include <algorithm>

#include "base/text.h"
#include "base/unicode.h"
#include "vuro/script_detail.h"
#include "vuro/transcript_text.h"

namespace vux::vuro {

using txt::roundMs;

namespace {

// Word timings of one segment, cleaned against the segment's text and span;
// empty when the segment keeps no word timings.
std::vector<WordTiming> sanitizeWords(std::vector<WordTiming> words, std::string_view text, double start,
                                      double end) {
  // A null or empty realignment costs the segment its word timings but not the segment itself.
  if (words.empty()) return {};
  if (!wordsMatchText(words, text)) {
    auto realigned = RealignWords(words, text);
    if (!realigned || realigned->empty()) return {};
    words = std::move(*realigned);
  }
  // prev makes the starts non-decreasing and keeps them inside the span. In a segment 10 to 12,
  // words starting at 9.8, 10.5 and 10.4 come out at 10, 10.5 and 10.5. An end is cut to the span
  // and then raised to its own start if it fell before it.
  double prev = start;
  for (WordTiming& w : words) {
    // One blank or reversed word discards the whole list, since its neighbours' times can't be
    // relied on either.
    if (detail::isBlank(w.Text) || w.StartS > w.EndS) return {};
    double s = std::min(std::max(w.StartS, prev), end);
    w.EndS = std::max(std::min(w.EndS, end), s);
    w.StartS = s;
    prev = s;
  }
  return words;
}

// Words of one slice [a, b] of a segment, moved by shift.
std::vector<WordTiming> shiftWords(const std::vector<WordTiming>& words, double a, double b, double shift) {
  std::vector<WordTiming> out;
  for (const WordTiming& w : words) {
    // A word that merely touches a or b is left out; one that crosses a border is kept with its
    // full text and trimmed times.
    if (!(w.StartS < b && w.EndS > a)) continue;
    WordTiming n;
    n.StartS = std::max(roundMs(std::max(a, w.StartS) + shift), 0.0);
    n.EndS = roundMs(std::min(b, w.EndS) + shift);
    n.Text = w.Text;
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace

// Appends to out without clearing it, which lets wordsMatchText join many words in one buffer.
void normalizeWordish(std::string& out, std::string_view text) {
  for (char32_t r : base::Runes(text)) {
    if (base::IsLetter(r) || base::IsDigit(r)) base::EncodeRune(out, base::ToLower(r));
  }
}

std::string NormalizeWordish(std::string_view text) {
  std::string out;
  normalizeWordish(out, text);
  return out;
}

// The words are joined without separators, so their borders don't matter: "well" and "known" match
// the text "well-known".
bool wordsMatchText(std::span<const WordTiming> words, std::string_view text) {
  std::string joined;
  for (const WordTiming& w : words) normalizeWordish(joined, w.Text);
  return joined == NormalizeWordish(text);
}

int Transcript::Sanitize(double durationS) {
  // Sorting comes first, and a stable sort keeps segments with equal starts in their given order.
  std::stable_sort(Segments.begin(), Segments.end(),
                   [](const TranscriptSegment& a, const TranscriptSegment& b) { return a.StartS < b.StartS; });
  std::vector<TranscriptSegment> kept;
  kept.reserve(Segments.size());
  int dropped = 0;
  for (TranscriptSegment& seg : Segments) {
    // With a duration of 60, a segment 58 to 63 is cut to 58 to 60, and one starting at 60 is
    // dropped.
    if (durationS > 0) {
      if (seg.StartS >= durationS) {
        ++dropped;
        continue;
      }
      if (seg.EndS > durationS) seg.EndS = durationS;
    }
    // Must come before the check below: a segment from -2 to -1 becomes 0 to -1 here and is then
    // dropped.
    if (seg.StartS < 0) seg.StartS = 0;
    // Written as a negation so that a NaN time drops the segment too.
    if (!(seg.StartS < seg.EndS) || detail::isBlank(seg.Text)) {
      ++dropped;
      continue;
    }
    // Runs after the clipping so that the words are held to the final span, and before seg is
    // moved from.
    seg.Words = sanitizeWords(std::move(seg.Words), seg.Text, seg.StartS, seg.EndS);
    kept.push_back(std::move(seg));
  }
  Segments = std::move(kept);
  return dropped;
}

double Transcript::Duration() const { return Segments.empty() ? 0 : Segments.back().EndS; }

Transcript Transcript::WithoutSpeakers() const {
  Transcript out = *this;
  for (TranscriptSegment& seg : out.Segments) seg.Speaker.clear();
  return out;
}

Transcript Transcript::SliceForClip(double start, double end) const {
  Range r{start, end};
  return SliceForRanges(std::span<const Range>(&r, 1), 0);
}

Transcript Transcript::SliceForRanges(std::span<const Range> ranges, double overlap) const {
  Transcript out;
  out.Language = Language;
  // Without the merge, overlapping ranges would put the same speech on the output twice.
  std::vector<Range> merged = MergeRanges(ranges);
  double base = 0;
  for (std::size_t ri = 0; ri < merged.size(); ++ri) {
    const Range& r = merged[ri];
    // With ranges 10 to 14 and 20 to 25 and an overlap of 0.5, the first piece fills 0 to 4, base
    // steps back to 3.5, and source second 21 lands at 4.5.
    if (ri > 0 && overlap > 0) base -= overlap;
    for (const TranscriptSegment& seg : Segments) {
      // A segment that reaches into several ranges gives one piece for each, with the full text
      // every time; just the word list is narrowed.
      if (!(seg.StartS < r.End && seg.EndS > r.Start)) continue;
      double a = std::max(seg.StartS, r.Start);
      double b = std::min(seg.EndS, r.End);
      TranscriptSegment n;
      n.StartS = roundMs(std::max(a - r.Start + base, 0.0));
      n.EndS = roundMs(b - r.Start + base);
      n.Speaker = seg.Speaker;
      n.Text = seg.Text;
      n.Words = shiftWords(seg.Words, a, b, base - r.Start);
      out.Segments.push_back(std::move(n));
    }
    // Advances by the whole range even where nobody speaks, so silence keeps its length.
    base += r.End - r.Start;
  }
  return out;
}

std::string Transcript::ToJSON() const { return json::MarshalIndent(*this, "", "  "); }

Transcript TranscriptFromJSON(std::string_view text) { return json::Unmarshal<Transcript>(text); }

std::vector<Range> MergeRanges(std::span<const Range> ranges) {
  std::vector<Range> sorted(ranges.begin(), ranges.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const Range& a, const Range& b) { return a.Start < b.Start; });
  std::vector<Range> out;
  for (const Range& r : sorted) {
    if (!out.empty() && r.Start <= out.back().End) {
      // The maximum matters when a range lies inside the previous one: 1 to 10 followed by 2 to 3
      // must still end at 10.
      out.back().End = std::max(out.back().End, r.End);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

std::vector<Range> SubtractRanges(std::span<const Range> keep, std::span<const Range> remove) {
  std::vector<Range> cuts = MergeRanges(remove);
  std::vector<Range> out;
  for (const Range& k : keep) {
    std::vector<Range> pieces{k};
    // Each cut is applied to the pieces left by the ones before it. Keeping 0 to 10 and removing 2
    // to 4 and 3 to 5 cuts 2 to 5 and leaves 0 to 2 and 5 to 10; a cut over a whole piece leaves
    // nothing.
    for (const Range& r : cuts) {
      std::vector<Range> next;
      for (const Range& p : pieces) {
        if (r.End <= p.Start || r.Start >= p.End) {
          next.push_back(p);
          continue;
        }
        if (r.Start > p.Start) next.push_back({p.Start, r.Start});
        if (r.End < p.End) next.push_back({r.End, p.End});
      }
      pieces = std::move(next);
    }
    for (const Range& p : pieces) {
      if (p.End - p.Start > 0.05) out.push_back(p);
    }
  }
  return out;
}

}  // namespace vux::vuro
