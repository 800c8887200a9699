/*
 * Turns clip proposals that a model returned as JSON into ClipSpecs, given either as transcript
 * segment indexes or as seconds. Both converters walk the proposals in input order, repair a range
 * by clamping, swapping or trimming it, and drop what still does not fit, with a warning. A clip
 * must not overlap one already accepted, so input order is priority. If nothing survives, a
 * ProposalError carries the warnings out.
 */
#include "vuro/proposals.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/text.h"
#include "base/unicode.h"
#include "vuro/script_detail.h"
#include "vuro/transcript_text.h"

namespace vux::vuro {

using txt::roundMs;

namespace {

constexpr std::size_t kTitleChars = 40;
constexpr std::size_t kWhyChars = 140;
constexpr std::size_t kKeywordChars = 40;
constexpr std::size_t kMaxKeywords = 8;

struct Limits {
  int64_t count;
  double maxS;
  double minS;
};

// Zero or a negative value means unset, and each limit falls back on its own: 5 clips, at most 45
// seconds, at least 5 seconds.
Limits defaults(int64_t count, double maxS, double minS) {
  return {count <= 0 ? 5 : count, maxS <= 0 ? 45 : maxS, minS <= 0 ? 5 : minS};
}

}  // namespace

std::string sanitizeTitle(std::string_view title) { return txt::flattenText(title, kTitleChars); }

// Whitespace is collapsed before the cut, so that runs of it do not use up the character
// allowance.
std::string sanitizeWhy(std::string_view text) { return txt::cutText(detail::collapseSpace(text), kWhyChars); }

// Joins the segments first..last, both included. Indexes outside the transcript are skipped, and
// an inverted range gives an empty string.
std::string clipText(const Transcript& t, int first, int last) {
  std::string out;
  for (int i = std::max(first, 0); i <= last && i < static_cast<int>(t.Segments.size()); ++i) {
    if (!out.empty()) out.push_back(' ');
    out += t.Segments[static_cast<std::size_t>(i)].Text;
  }
  return out;
}

// Keeps the input order and returns each keyword as spelled, with whitespace collapsed. With check
// set, a keyword's words must also occur as a run in the text.
std::vector<std::string> FilterKeywords(std::span<const std::string> keywords, std::string_view text, bool check) {
  std::vector<std::string> textWords;
  if (check) textWords = txt::tokenKeys(text);
  std::vector<std::string> out;
  std::vector<std::string> keys;
  for (const std::string& kw : keywords) {
    std::string collapsed = detail::collapseSpace(kw);
    // The length is counted in runes, not bytes, and a keyword that is too long is dropped whole.
    if (collapsed.empty() || base::RuneCount(collapsed) > kKeywordChars) continue;
    std::vector<std::string> words = txt::tokenKeys(collapsed);
    if (words.empty() || words.size() > 3) continue;
    std::string key;
    for (const std::string& w : words) {
      if (!key.empty()) key.push_back(' ');
      key += w;
    }
    // Duplicates are found by their word keys, so two spellings with the same keys count once and
    // the first one stays.
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    if (check && !txt::containsRun(textWords, words)) continue;
    keys.push_back(std::move(key));
    out.push_back(std::move(collapsed));
    if (out.size() == kMaxKeywords) break;
  }
  return out;
}

JSONClips JSONClipsFromJSON(std::string_view text) { return json::Unmarshal<JSONClips>(text); }

JSONVisualClips JSONVisualClipsFromJSON(std::string_view text) { return json::Unmarshal<JSONVisualClips>(text); }

ClipSpecs ClipsToSpecs(std::span<const JSONClip> clips, const Transcript& t, int64_t count, double maxS, double minS) {
  const Limits lim = defaults(count, maxS, minS);
  const auto& segs = t.Segments;
  if (segs.empty()) throw ProposalError("transcript has no segments", {});
  const auto last = static_cast<std::int64_t>(segs.size()) - 1;
  ClipSpecs res;
  auto& warn = res.Warnings;
  // Counts dropped proposals too, so the number in a warning is the proposal's 1-based place in
  // the input.
  int n = 0;
  for (const JSONClip& c : clips) {
    ++n;
    if (!c.StartSegment && !c.EndSegment) {
      warn.push_back(fmt::format("dropped clip {}: no segment indexes", n));
      continue;
    }
    const std::int64_t givenStart = c.StartSegment.value_or(*c.EndSegment);
    const std::int64_t givenEnd = c.EndSegment.value_or(*c.StartSegment);
    // With 10 segments, 8..14 becomes 8..9, and 20..25 becomes 9..9. The values stay 64-bit until
    // they are clamped, so the later casts to int cannot cut off a huge index.
    std::int64_t s = std::clamp<std::int64_t>(givenStart, 0, last);
    std::int64_t e = std::clamp<std::int64_t>(givenEnd, 0, last);
    if (s != givenStart || e != givenEnd) {
      warn.push_back(fmt::format("clip {}: clamped out-of-range segment indexes [{}..{}]", n, givenStart, givenEnd));
    }
    if (e < s) {
      std::swap(s, e);
      warn.push_back(fmt::format("clip {}: swapped an inverted range", n));
    }
    auto span = [&](std::int64_t a, std::int64_t b) {
      return segs[static_cast<std::size_t>(b)].EndS - segs[static_cast<std::size_t>(a)].StartS;
    };
    bool trimmed = false;
    // Whole segments are taken off the end until the clip is within 10% of the cap: with a cap of
    // 45, 49 seconds stay as they are and 52 are trimmed. A single segment over the cap is kept.
    while (e > s && span(s, e) > 1.1 * lim.maxS) {
      --e;
      trimmed = true;
    }
    if (trimmed) {
      warn.push_back(fmt::format("clip {}: trimmed to {}s at a segment boundary (over the {}s cap)", n,
                                 base::FormatFloat(span(s, e), 'f', 0), base::FormatFloat(lim.maxS, 'f', 0)));
    }
    const double length = span(s, e);
    // Checked after trimming, which can leave a clip too short.
    if (length < lim.minS) {
      warn.push_back(fmt::format("dropped clip {}: only {}s long (under the {}s minimum)", n, base::FormatFloat(length, 'f', 1),
                                 base::FormatFloat(lim.minS, 'f', 0)));
      continue;
    }
    // Both ends are inclusive, so sharing one segment is an overlap: 3..6 clashes with 6..9, while
    // 3..5 does not.
    bool overlaps = std::any_of(res.Specs.begin(), res.Specs.end(),
                                [&](const ClipSpec& a) { return s <= a.EndIdx && e >= a.StartIdx; });
    if (overlaps) {
      warn.push_back(fmt::format("dropped clip {}: overlaps a stronger clip", n));
      continue;
    }
    // The loop goes on past the full count so that each surplus clip gets its own warning.
    if (static_cast<int>(res.Specs.size()) >= lim.count) {
      warn.push_back(fmt::format("dropped clip {}: over the requested count of {}", n, lim.count));
      continue;
    }
    ClipSpec spec;
    // The zero-based place in the input, so dropped clips leave gaps in the ranks.
    spec.Rank = n - 1;
    spec.StartIdx = static_cast<int>(s);
    spec.EndIdx = static_cast<int>(e);
    spec.StartS = roundMs(segs[static_cast<std::size_t>(s)].StartS);
    spec.EndS = roundMs(segs[static_cast<std::size_t>(e)].EndS);
    spec.Title = sanitizeTitle(c.Title);
    spec.Hook = sanitizeWhy(c.Hook);
    // Checked against the final range: a keyword spoken only in trimmed segments is dropped.
    spec.Keywords = FilterKeywords(c.Keywords, clipText(t, spec.StartIdx, spec.EndIdx), true);
    res.Specs.push_back(std::move(spec));
  }
  if (res.Specs.empty()) throw ProposalError("the model produced no usable clips", std::move(res.Warnings));
  return res;
}

ClipSpecs VisualClipsToSpecs(std::span<const JSONVisualClip> clips, int64_t count, double durationS, double maxS,
                             double minS) {
  Limits lim = defaults(count, maxS, minS);
  const double d = durationS;
  if (!(d > 0)) throw ProposalError("source has no measurable duration", {});
  // A 3-second source lowers a 5-second minimum to 3, so a clip of the whole source can still
  // pass.
  if (lim.minS > d) lim.minS = d;
  ClipSpecs res;
  auto& warn = res.Warnings;
  int n = 0;
  for (const JSONVisualClip& c : clips) {
    ++n;
    if (!c.StartS && !c.EndS) {
      warn.push_back(fmt::format("dropped clip {}: no time range", n));
      continue;
    }
    // A missing end is placed maxS away from the given one. With a cap of 45, a lone start of 20
    // gives 20..65, and a lone end of 30 gives -15..30, which the clamp turns into 0..30.
    double s = c.StartS ? *c.StartS : *c.EndS - lim.maxS;
    double e = c.EndS ? *c.EndS : *c.StartS + lim.maxS;
    // A range wholly past the source collapses to zero length and is dropped by the minimum below.
    s = std::clamp(s, 0.0, d);
    e = std::clamp(e, 0.0, d);
    if (s > e) {
      std::swap(s, e);
      warn.push_back(fmt::format("clip {}: swapped an inverted range", n));
    }
    if (e - s > 1.1 * lim.maxS) {
      // The 10% only decides whether to trim; the cut itself goes to the cap, so with 45 a range
      // of 0..60 becomes 0..45.
      e = std::clamp(s + lim.maxS, 0.0, d);
      warn.push_back(fmt::format("clip {}: trimmed to {}s (over the {}s cap)", n, base::FormatFloat(e - s, 'f', 0),
                                 base::FormatFloat(lim.maxS, 'f', 0)));
    }
    if (e - s < lim.minS) {
      warn.push_back(fmt::format("dropped clip {}: only {}s long (under the {}s minimum)", n, base::FormatFloat(e - s, 'f', 1),
                                 base::FormatFloat(lim.minS, 'f', 0)));
      continue;
    }
    // The comparison is strict, so clips that only touch, such as 0..10 and 10..20, are both kept.
    bool overlaps = std::any_of(res.Specs.begin(), res.Specs.end(),
                                [&](const ClipSpec& a) { return s < a.EndS && e > a.StartS; });
    if (overlaps) {
      warn.push_back(fmt::format("dropped clip {}: overlaps a stronger clip", n));
      continue;
    }
    if (static_cast<int>(res.Specs.size()) >= lim.count) {
      warn.push_back(fmt::format("dropped clip {}: over the requested count of {}", n, lim.count));
      continue;
    }
    ClipSpec spec;
    spec.Rank = n - 1;
    // These clips come from times, not segments, so both indexes hold -1.
    spec.StartIdx = -1;
    spec.EndIdx = -1;
    spec.StartS = roundMs(s);
    spec.EndS = roundMs(e);
    spec.Title = sanitizeTitle(c.Title);
    spec.Hook = sanitizeWhy(c.Hook);
    // There is no transcript to check against, so only the length, word count, duplicate and total
    // limits apply.
    spec.Keywords = FilterKeywords(c.Keywords, {}, false);
    res.Specs.push_back(std::move(spec));
  }
  if (res.Specs.empty()) throw ProposalError("the model produced no usable clips", std::move(res.Warnings));
  return res;
}

}  // namespace vux::vuro
