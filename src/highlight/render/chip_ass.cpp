// Speaker chips: a small name tag on a box of the speaker's colour near the
// top left of the speaker's part of the frame while that person talks,
// grouped into turns and shown as each speaker's chip policy says.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/unicode.h"
#include "highlight/highlight.h"
#include "highlight/render/ass_writers.h"
#include "vuro/compile.h"

namespace vux::highlight {

namespace {

// Consecutive speech of one speaker.
struct speakerRun {
  std::string label;
  double start = 0;
  // Grows as later segments of the same speaker are merged into the run.
  double end = 0;
};

int64_t roundHalfAway(double x) { return static_cast<int64_t>(std::llround(x)); }

}  // namespace

// Each segment covers its start but not its end, so a time exactly on a cut belongs to the later
// segment. A time outside the segments counts as not split.
bool segmentIsSplitAt(const vuro::Plan& plan, double t) {
  for (size_t i = 0; i < plan.Segments.size(); i++) {
    const vuro::Segment& seg = plan.Segments[i];
    const double start = plan.SegmentOutputStart(static_cast<int64_t>(i));
    if (t >= start && t < start + (seg.Out - seg.In)) return vuro::SegmentFrame(plan, seg) == "split";
  }
  return false;
}

// Weighs the channels by perceived brightness on a scale of 0 to 255. #ffee00 gives about 224 and
// counts as light, pure blue about 18 and counts as dark. A colour that cannot be parsed counts as
// light and so gets dark text.
bool isLightColor(std::string_view color) {
  const std::string c = assColorAlpha(color, 1);
  unsigned a = 0, b = 0, g = 0, r = 0;
  if (std::sscanf(c.c_str(), "&H%02X%02X%02X%02X", &a, &b, &g, &r) != 4) return true;
  return 0.2126 * r + 0.7152 * g + 0.0722 * b > 140;
}

// Sorts every line from the first style line to the last, so nothing else may stand between them.
// The order is textual, with C10 before C2, which is harmless because events refer to styles by
// name. A trailing newline survives as an empty last line.
std::string sortStyleBlock(std::string_view s) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (true) {
    size_t nl = s.find('\n', from);
    if (nl == std::string_view::npos) {
      lines.emplace_back(s.substr(from));
      break;
    }
    lines.emplace_back(s.substr(from, nl - from));
    from = nl + 1;
  }
  std::optional<size_t> first, last;
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].starts_with("Style: ")) {
      if (!first) first = i;
      last = i;
    }
  }
  if (!first || *first == *last) return std::string(s);
  std::sort(lines.begin() + static_cast<std::ptrdiff_t>(*first), lines.begin() + static_cast<std::ptrdiff_t>(*last) + 1);
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string BuildSpeakerTagASS(int64_t W, int64_t H, const vuro::Transcript* transcript, const vuro::Plan* plan) {
  if (!transcript || !plan || plan->Speakers.empty()) return "";
  // Speakers without a name get no chip, and a later entry replaces an earlier one with the same
  // label. The pointers refer into plan->Speakers, which must stay unchanged while the table is in
  // use.
  std::map<std::string, const vuro::SpeakerMap*> table;
  for (const vuro::SpeakerMap& s : plan->Speakers)
    if (!s.Name.empty()) table[s.Label] = &s;
  if (table.empty()) return "";

  std::string defaultLabel;
  bool anyLabel = std::any_of(transcript->Segments.begin(), transcript->Segments.end(),
                              [](const vuro::TranscriptSegment& s) { return !s.Speaker.empty(); });
  // When no segment names a speaker, all speech is credited to the first named one. If even one
  // segment has a label, the default stays empty and unlabelled segments are skipped below.
  if (!anyLabel) {
    for (const vuro::SpeakerMap& s : plan->Speakers) {
      if (!s.Name.empty()) {
        defaultLabel = s.Label;
        break;
      }
    }
  }

  std::vector<speakerRun> runs;
  for (const vuro::TranscriptSegment& seg : transcript->Segments) {
    if (base::TrimSpace(seg.Text).empty()) continue;
    const std::string& label = seg.Speaker.empty() ? defaultLabel : seg.Speaker;
    if (label.empty() || !table.contains(label)) continue;
    // A pause of up to 0.75 s keeps the turn going: after an end at 5.0 s, a start at 5.75 s still
    // joins. Skipped segments leave no run behind, so they do not break a turn by themselves.
    if (!runs.empty() && runs.back().label == label && seg.StartS <= runs.back().end + 0.75) {
      // The maximum matters when a segment lies inside the run and ends before it does.
      runs.back().end = std::max(runs.back().end, seg.EndS);
      continue;
    }
    runs.push_back(speakerRun{label, seg.StartS, seg.EndS});
  }
  if (runs.empty()) return "";

  if (W < 1) W = 1080;
  if (H < 1) H = 1920;
  const std::string font = plan->Brand ? styleFontFamily(plan->Brand->Font, "Arial") : "Arial";
  std::string defaultColor;
  if (plan->Brand && !plan->Brand->Accent.empty()) {
    defaultColor = plan->Brand->Accent;
  } else {
    try {
      defaultColor = vuro::TreatmentCatalog().Brand.Accent;
    } catch (const std::exception&) {
    }
  }
  // H = 1920 gives a size of 53 and a padding of 8. The lower limits keep small frames legible: H
  // = 360 would give 10 and gets 14.
  const int64_t size = std::max<int64_t>(14, H / 36);
  const int64_t pad = std::max<int64_t>(2, size / 6);

  std::string out = assScriptHeader(W, H);
  std::map<std::string, std::string> styleOf;
  int j = 0;
  for (const auto& [label, entry] : table) {
    const std::string name = fmt::format("C{}", j++);
    styleOf[label] = name;
    const std::string chip = entry->Color.empty() ? defaultColor : entry->Color;
    const std::string text = assColorAlpha(isLightColor(chip) ? "#111111" : "#ffffff", 1);
    const std::string box = assColorAlpha(chip, 1);
    // With border style 4 the outline width serves as the padding of the box.
    out += fmt::format("Style: {},{},{},{},{},{},{},-1,0,0,0,100,100,0,0,4,{},0,1,0,0,0,-1\n", name, font, size,
                       text, text, box, box, pad);
  }
  out += kAssEventsHeader;

  const int64_t x = roundHalfAway(0.04 * static_cast<double>(W));
  std::set<std::string> seen;
  bool wrote = false;
  for (const speakerRun& run : runs) {
    const vuro::SpeakerMap& entry = *table.at(run.label);
    const bool earlier = seen.contains(run.label);
    // Recorded before the policy is applied, so the first run counts as seen whatever is done with
    // it.
    seen.insert(run.label);
    double end = run.end;
    if (entry.Chip == "off") {
      continue;
    } else if (entry.Chip == "turns") {
      // The first turn is introduced for up to 4 s, later ones for 3 s: runs of 10 to 20 s and 30
      // to 40 s show chips until 14 s and 33 s.
      end = std::min(run.end, run.start + (earlier ? 3.0 : 4.0));
    } else if (entry.Chip == "always") {
    } else {
      // Any other policy shows the chip once, on the speaker's first run.
      if (earlier) continue;
      end = std::min(run.end, run.start + 4.0);
    }
    // Decided at the start of the run and kept for the whole chip, even if the layout changes
    // meanwhile. At H = 1920 the chip's bottom edge is at 1152 in the lower part, otherwise at
    // 384.
    const bool lower = segmentIsSplitAt(*plan, run.start) && entry.Side != "left";
    const int64_t y = roundHalfAway((lower ? 0.6 : 0.2) * static_cast<double>(H));
    out += fmt::format("Dialogue: 1,{},{},{},,0,0,0,,{{\\an1\\pos({},{})}}{}{}\n", assTime(run.start), assTime(end),
                       styleOf[run.label], x, y, bidiMark(entry.Name), assEscapeText(entry.Name));
    wrote = true;
  }
  // With every chip switched off the script would hold styles alone, so the caller is told there
  // is nothing to overlay.
  if (!wrote) return "";
  return sortStyleBlock(out);
}

}  // namespace vux::highlight
