// The overlays of a render: which libass scripts it needs (captions, cards,
// speaker chips, titles), each written to a private file beside the output,
// and the one subtitle graph that chains their ass filters between "[vsin]"
// and "[vsub]".
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/cleanups.h"
#include "base/files.h"
#include "base/text.h"
#include "base/unicode.h"
#include "highlight/render/ass_writers.h"
#include "highlight/render/render.h"

namespace vux::highlight {

namespace {

vuro::CaptionSpec defaultCaptions(std::string style) {
  vuro::CaptionSpec c;
  c.Style = std::move(style);
  c.Pos = "bottom";
  c.Case = "keep";
  return c;
}

}  // namespace

std::string subtitleStyleList() {
  std::string out;
  for (const std::string& n : SubtitleStyleNames()) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Adds the plan's caption lines to the transcript as timed segments. Without lines the input is
// returned as it is, even when empty; with them the result holds a transcript even if none was
// given.
std::optional<vuro::Transcript> withCaptionLines(const std::optional<vuro::Transcript>& transcript,
                                                 const std::vector<vuro::PlacedCaption>& lines) {
  if (lines.empty()) return transcript;
  vuro::Transcript t;
  if (transcript) {
    t.Language = transcript->Language;
    t.Segments = transcript->Segments;
  }
  for (const vuro::PlacedCaption& line : lines) {
    // Skipping blank lines guarantees at least one word for the division below. The negated test
    // also drops a NaN duration.
    if (!(line.Dur > 0) || base::TrimSpace(line.Text).empty()) continue;
    std::vector<std::string_view> words = base::Fields(line.Text);
    const double n = static_cast<double>(words.size());
    // Words follow each other at most 0.22 s apart. Four words from 10 s lasting 2 s start at 10,
    // 10.22, 10.44 and 10.66, and the last is held until 12; in 0.4 s they come 0.1 s apart.
    const double step = std::min(0.22, line.Dur / n);
    const double end = line.Start + line.Dur;
    vuro::TranscriptSegment seg;
    seg.StartS = line.Start;
    seg.EndS = end;
    seg.Text = line.Text;
    for (size_t i = 0; i < words.size(); i++) {
      vuro::WordTiming w;
      w.StartS = vuro::roundMillis(line.Start + static_cast<double>(i) * step);
      w.EndS = i + 1 == words.size() ? vuro::roundMillis(end)
                                     : vuro::roundMillis(line.Start + static_cast<double>(i + 1) * step);
      w.Text = std::string(words[i]);
      seg.Words.push_back(std::move(w));
    }
    t.Segments.push_back(std::move(seg));
  }
  // The stable sort leaves transcript segments ahead of caption lines that start at the same time.
  std::stable_sort(t.Segments.begin(), t.Segments.end(),
                   [](const vuro::TranscriptSegment& a, const vuro::TranscriptSegment& b) { return a.StartS < b.StartS; });
  return t;
}

// A transcript takes precedence and the file text is parsed only without one. An empty result
// means there is nothing to draw.
std::string clipSubtitleScriptFor(const std::optional<vuro::Transcript>& transcript, std::string_view fileText,
                                  const vuro::CaptionSpec& settings, const std::optional<vuro::Brand>& brand,
                                  int64_t width, int64_t height) {
  vuro::Transcript t;
  if (transcript) {
    t = transcript->WithoutSpeakers();
  } else {
    if (base::TrimSpace(fileText).empty()) return "";
    t = vuro::ParseSRT(fileText);
  }
  if (t.Segments.empty()) return "";
  return BuildSubtitleASSFor(t, settings, brand, width, height);
}

// Labels must join up: filters A and B give [vsin]A[vs1];[vs1]B[vsub], a single one [vsin]A[vsub].
// Each filter is its own libass instance, so the fonts directory is repeated on all of them.
std::string chainASS(const std::vector<std::string>& filters, const std::string& fontsDir) {
  std::string out;
  const std::string fonts = fontsDir.empty() ? "" : ":fontsdir=" + escapeSubtitleFilterPath(fontsDir);
  for (size_t i = 0; i < filters.size(); i++) {
    if (i > 0) out += ';';
    out += i == 0 ? "[vsin]" : fmt::format("[vs{}]", i);
    out += filters[i];
    out += fonts;
    out += i + 1 == filters.size() ? "[vsub]" : fmt::format("[vs{}]", i + 1);
  }
  return out;
}

// The order of the add calls is the drawing order: captions lie lowest, then cards, chips and
// titles on top.
ASSSegments buildASSSegments(vuro::Plan& plan, const RenderClipOpts& opts) {
  // Gathers the cleanup of each script file as it is written; Release hands them to the caller
  // together with the filters.
  base::Cleanups made;
  ASSSegments out;
  auto add = [&](std::string_view pattern, const std::string& script) {
    LibassOverlay o = LibassSegment(opts.OutPath, pattern, script);
    made.Add(o.Cleanup);
    out.Filters.push_back(std::move(o.Filter));
  };

  // The plan's own settings win over the style option, and caption lines fall back to the clean
  // style when neither applies. A plan style of none turns captions off, its caption lines
  // included.
  std::optional<vuro::CaptionSpec> settings = plan.Captions;
  if (!settings && !opts.CaptionStyle.empty() && opts.CaptionStyle != "none")
    settings = defaultCaptions(opts.CaptionStyle);
  if (!settings && !plan.CaptionLines.empty()) settings = defaultCaptions("clean");

  if (settings && settings->Style != "none") {
    // Checked before any subtitle file is read or script written, so a mistyped style fails early
    // with the list of valid names.
    if (!vuro::CaptionStyleByID(settings->Style)) {
      throw Errorf("unknown subtitle style {} (use one of: {})", base::Quote(settings->Style), subtitleStyleList());
    }
    std::string fileText;
    if (!opts.SRTPath.empty()) {
      try {
        fileText = base::ReadFile(opts.SRTPath);
      } catch (const std::exception&) {
        throw Wrap(std::current_exception(), "reading subtitles");
      }
    }
    if (opts.Transcript || !base::TrimSpace(fileText).empty() || !plan.CaptionLines.empty()) {
      // Once there are caption lines, merged holds a transcript, so the subtitle file's text is
      // not used for the script.
      std::optional<vuro::Transcript> merged = withCaptionLines(opts.Transcript, plan.CaptionLines);
      std::string script;
      try {
        script = clipSubtitleScriptFor(merged, fileText, *settings, plan.Brand, plan.W, plan.H);
      } catch (const std::exception&) {
        throw Wrap(std::current_exception(), fmt::format("parsing subtitles {}", base::Quote(opts.SRTPath)));
      }
      if (!script.empty()) add("sub-*.ass", script);
    } else if (plan.Captions && opts.SRTPath.empty()) {
      // Only a plan that asks for captions itself causes this warning; a style from the options is
      // dropped silently when there is no text.
      out.Warnings.push_back("the document asks for captions but the clip has no transcript — rendered without them");
    }
  }

  if (!plan.Cards.empty()) {
    std::string script = BuildCardASS(plan.W, plan.H, plan.Cards, plan.Brand);
    if (!script.empty()) add("cards-*.ass", script);
  }
  // Uses the original transcript and not the merged one, so caption lines cannot count as
  // somebody's speech.
  if (!plan.Speakers.empty() && opts.Transcript) {
    std::string script = BuildSpeakerTagASS(plan.W, plan.H, &*opts.Transcript, &plan);
    if (!script.empty()) add("chips-*.ass", script);
  }
  if (opts.TitlesViaASS && !plan.Texts.empty()) {
    add("title-*.ass", BuildTitleASS(plan.W, plan.H, plan.Texts));
    // The titles are now in the script, so they are removed from the caller's plan to keep later
    // steps from drawing them again.
    plan.Texts.clear();
  }
  out.Cleanup = made.Release();
  return out;
}

}  // namespace vux::highlight
