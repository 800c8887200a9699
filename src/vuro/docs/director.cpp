// Director cards: the model's overlay cards checked, placed and capped.
#include "vuro/docs/director.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/unicode.h"
#include "vuro/numeric.h"
#include "vuro/script_detail.h"
#include "vuro/transcript_text.h"

namespace vux::vuro {

using detail::goQuote;
using txt::roundMs;

namespace {

// Every card's primary text is first flattened to this limit; quotes are then cut further and
// callouts are measured against their own, shorter limit.
constexpr std::size_t kPrimaryChars = 160;
constexpr std::size_t kSubChars = 40;
constexpr std::size_t kQuoteChars = 120;
constexpr std::size_t kCalloutChars = 14;
constexpr std::size_t kItemChars = 48;
constexpr std::size_t kMaxItems = 5;
constexpr double kDefaultCardS = 4;
constexpr double kTitleWindowS = 4;
constexpr double kListItemS = 1.2;
constexpr double kEndMarginS = 1;  // a card ends at least this long before its clip

// A card under placement.
struct placed {
  // op.At and op.For are rounded for the document, while end keeps the unrounded sum that the
  // overlap check compares with.
  CardOp op;
  double end = 0;  // start + length, before rounding
  int rank = 0;    // position in the model's list for the clip
};

}  // namespace

std::string flattenCardText(std::string_view text, std::size_t limit) { return txt::flattenText(text, limit); }

JSONDirector JSONDirectorFromJSON(std::string_view text) { return json::Unmarshal<JSONDirector>(text); }

// Works through one clip entry at a time: find its segment range, turn each acceptable card into a
// placed record, push overlapping cards later, then cap the number. A refused card is skipped with
// continue, so it never stops the cards after it.
DirectorCards DirectorToCards(std::span<const JSONDirectorClip> clips, std::span<const ClipSpec> specs,
                              const Transcript* transcript, int maxCards, double minS, double maxS,
                              bool opensWithTitle, const SpeakerNameFunc& speakerName) {
  DirectorCards out;
  if (!transcript || transcript->Segments.empty()) return out;
  const auto& segs = transcript->Segments;
  const int nSegs = static_cast<int>(segs.size());
  if (maxCards <= 0) maxCards = 3;
  if (minS <= 0) minS = 2;
  if (maxS <= 0) maxS = 8;
  auto& notes = out.Notes;

  for (const JSONDirectorClip& entry : clips) {
    // The model numbers clips from 1. The range is checked on the signed value, because 0 or a
    // negative number would turn into a huge index once cast to size_t.
    const int64_t v = entry.Clip;
    if (v < 1 || v > static_cast<int64_t>(specs.size())) {
      notes.push_back(fmt::format("dropped cards for unknown clip {}", v));
      continue;
    }
    const ClipSpec& spec = specs[static_cast<std::size_t>(v - 1)];

    int first = -1, last = -1;
    // The spec's own segment indexes are used only when they form a valid range in this
    // transcript. Otherwise the range is found again from the clip's times.
    if (spec.StartIdx >= 0 && spec.StartIdx <= spec.EndIdx && spec.EndIdx < nSegs) {
      first = spec.StartIdx;
      last = spec.EndIdx;
    } else {
      for (int i = 0; i < nSegs; i++) {
        const auto& s = segs[static_cast<std::size_t>(i)];
        // Both comparisons are strict, so a segment that only touches the clip's edge is left out.
        // For a clip of 10 to 20 s, a segment of 5 to 10 s is outside and one of 9.5 to 12 s is
        // inside. With no hit, first stays -1.
        if (s.EndS > spec.StartS && s.StartS < spec.EndS) {
          if (first < 0) first = i;
          last = i;
        }
      }
    }
    if (first < 0) {
      notes.push_back(fmt::format("clip {}: no transcript inside the clip \u2014 no cards", v));
      continue;
    }
    // Computed once per clip for the quote check below, which puts the quote through the same
    // tokenKeys so that like is compared with like.
    const std::vector<std::string> words = txt::tokenKeys(clipText(*transcript, first, last));

    std::vector<placed> kept;
    bool haveQuote = false, haveTitle = false;
    for (std::size_t j = 0; j < entry.Cards.size(); j++) {
      const JSONDirectorCard& card = entry.Cards[j];
      const std::string type = detail::lowerCase(detail::trimSpace(card.Type));
      if (!inTable(cardTypes, type)) {
        notes.push_back(fmt::format("clip {}: dropped card {}: unknown type {}", v, j + 1, goQuote(card.Type)));
        continue;
      }
      if (type == "title" && opensWithTitle) {
        notes.push_back(fmt::format("clip {}: dropped a title card (the clip already opens with its title)", v));
        continue;
      }
      int64_t anchor = card.AnchorSegment.value_or(first);
      // A missing anchor means the clip's first segment, and one outside the clip moves to the
      // nearest end: with segments 12 to 18, anchor 40 becomes 18. This also keeps the index into
      // segs valid. Both ways of finding the range give first <= last, which std::clamp requires.
      anchor = std::clamp<int64_t>(anchor, first, last);
      const auto& anchorSeg = segs[static_cast<std::size_t>(anchor)];
      // The first segment may begin before the clip does; the card must not.
      const double anchorTime = std::max(anchorSeg.StartS, spec.StartS);
      double length = clampTo(card.DurationS > 0 ? card.DurationS : kDefaultCardS, minS, maxS);
      std::string text = flattenCardText(card.Primary, kPrimaryChars);
      const std::string sub = flattenCardText(card.Secondary, kSubChars);
      std::vector<std::string> items;

      if (type == "quote") {
        if (haveQuote) {
          notes.push_back(fmt::format("clip {}: dropped a second quote", v));
          continue;
        }
        // The cut to the quote limit comes before the check, so the wording compared with the
        // transcript is the wording the card will show.
        text = txt::cutText(text, kQuoteChars);
        if (!txt::containsRun(words, txt::tokenKeys(text))) {
          notes.push_back(fmt::format("clip {}: dropped quote {} \u2014 not spoken in the clip", v, goQuote(text)));
          continue;
        }
        // Set only after the quote has passed, so a rejected quote does not use up the clip's
        // single place.
        haveQuote = true;
      } else if (type == "title") {
        if (haveTitle) {
          notes.push_back(fmt::format("clip {}: dropped a second title card", v));
          continue;
        }
        // Measured from the clip's start: if that is 100 s, a title anchored at 104 s is accepted
        // and one at 104.5 s is dropped.
        if (anchorTime > spec.StartS + kTitleWindowS) {
          notes.push_back(fmt::format("clip {}: dropped title card {} (a title belongs in the first seconds)", v,
                                      goQuote(text)));
          continue;
        }
        if (text.empty()) continue;
        haveTitle = true;
      } else if (type == "callout") {
        // A long callout is dropped, not shortened: 14 characters pass, 15 do not.
        if (text.empty() || base::RuneCount(text) > kCalloutChars) {
          notes.push_back(fmt::format("clip {}: dropped callout {} (a callout is a number or a couple of words)", v,
                                      goQuote(text)));
          continue;
        }
      } else {  // list
        for (const std::string& item : card.Items) {
          std::string it = flattenCardText(item, kItemChars);
          if (it.empty()) continue;
          items.push_back(std::move(it));
          // Counts kept items only, so blank ones do not use up a place.
          if (items.size() == kMaxItems) break;
        }
        if (items.size() < 2 || text.empty()) {
          notes.push_back(fmt::format("clip {}: dropped list {} (needs a title and 2-5 items)", v, goQuote(text)));
          continue;
        }
        // The title counts as one more row. Five items need 6 * 1.2 = 7.2 s, so a 4 s card grows
        // to 7.2 s, still bounded by maxS; two items need 3.6 s and leave 4 s as it is.
        const double needed = static_cast<double>(items.size() + 1) * kListItemS;
        if (needed > length) length = clampTo(needed, minS, maxS);
      }

      // A card anchored too late is moved forward so that it still ends one second before the
      // clip. In a clip of 100 to 130 s, a 4 s card anchored at 128 s starts at 125 s. In a clip
      // of 100 to 104 s the result is 99 s, before the clip starts, and the card is dropped.
      const double start = std::min(anchorTime, spec.EndS - kEndMarginS - length);
      if (start < spec.StartS) {
        notes.push_back(fmt::format("clip {}: dropped {} card {} \u2014 no room before the clip ends", v, type,
                                    goQuote(text)));
        continue;
      }
      placed p;
      p.op.Type = type;
      p.op.Primary = text;
      p.op.At = roundMs(start);
      p.op.SrcTime = true;
      p.op.For = roundMs(length);
      p.op.Sub = sub;
      if (type == "list") p.op.Items = std::move(items);
      p.op.Pos = "center";
      // The speaker is that of the anchor segment, even when the card was moved to start earlier.
      // The test on speakerName is needed because calling an empty std::function throws.
      if (type == "quote" && speakerName) p.op.Speaker = speakerName(anchorSeg.Speaker);
      p.end = start + length;
      p.rank = static_cast<int>(j);
      kept.push_back(std::move(p));
    }

    // Cards never overlap: a card that starts before the previous one ends
    // waits for it, unless it would then run into the clip's last second.
    auto byStart = [](const placed& a, const placed& b) { return a.op.At < b.op.At; };
    // The sort is stable, so cards with the same start keep the model's order.
    std::stable_sort(kept.begin(), kept.end(), byStart);
    std::vector<placed> laid;
    for (placed& p : kept) {
      // Looking at the last laid card is enough, since the cards come sorted and each one laid
      // starts no earlier than the one before it ends. After a card of 10 to 14 s, a 4 s card at
      // 12 s moves to 14 to 18 s, and the next card is then compared with 18.
      if (!laid.empty() && p.op.At < laid.back().end) {
        const double prevEnd = laid.back().end;
        if (prevEnd + p.op.For > spec.EndS - kEndMarginS) {
          notes.push_back(fmt::format("clip {}: dropped {} card {} \u2014 it would overlap another card", v,
                                      p.op.Type, goQuote(p.op.Primary)));
          continue;
        }
        p.op.At = roundMs(prevEnd);
        p.end = prevEnd + p.op.For;
      }
      laid.push_back(std::move(p));
    }

    if (static_cast<int>(laid.size()) > maxCards) {
      const std::size_t before = laid.size();
      // The model's order serves as strength: sorting by rank lets the resize keep the lowest
      // ranks, and the second sort restores time order for the output.
      std::stable_sort(laid.begin(), laid.end(), [](const placed& a, const placed& b) { return a.rank < b.rank; });
      laid.resize(static_cast<std::size_t>(maxCards));
      notes.push_back(fmt::format("clip {}: kept the {} strongest of {} cards", v, maxCards, before));
      std::stable_sort(laid.begin(), laid.end(), byStart);
    }

    // The lookup creates the entry, so a clip whose cards were all dropped gets an empty list,
    // while a clip skipped earlier gets no entry from that pass.
    auto& dest = out.Cards[static_cast<int>(v - 1)];
    for (placed& p : laid) dest.push_back(std::move(p.op));
  }
  return out;
}

}  // namespace vux::vuro
