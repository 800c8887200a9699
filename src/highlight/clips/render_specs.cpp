// Chosen clip specs become files: per clip its caption subtitles, its edit
// script and the rendered video, after preparing once what the clips share
// (canvas, treatment media probes, brand fonts, loudness cache, framing,
// editorial cards).
#include <fmt/format.h>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/text.h"
#include "brandfonts/brandfonts.h"
#include "highlight/clips/clips.h"
#include "vuro/script.h"

namespace vux::highlight {

namespace fp = base::filepath;

// The number is padded to at least two digits: 3 gives "clip-03" and 120 gives "clip-120".
// renderSpecs passes the zero-based position plus one and uses the result as the stem of the .srt,
// .vuro and .mp4 names, which keeps a clip's files together.
std::string clipName(int n) { return fmt::format("clip-{:02d}", n); }

// An empty fit means "cover" for the three fixed shapes. For "source" or an empty aspect the
// requested fit is ignored and the size comes back as 0 by 0, so callers must not treat W and H as
// real pixel sizes.
ClipCanvas ResolveClipCanvas(std::string_view aspect, std::string_view fit) {
  const std::string f = fit.empty() ? "cover" : std::string(fit);
  if (aspect == "9:16") return {1080, 1920, f};
  if (aspect == "1:1") return {1080, 1080, f};
  if (aspect == "16:9") return {1920, 1080, f};
  if (aspect == "source" || aspect.empty()) return {0, 0, "contain"};
  throw Errorf("unknown aspect {} (use source, 9:16, 1:1, or 16:9)", base::Quote(aspect));
}

// Lists when each source segment is on screen in the finished clip and how it is framed. Times are
// output seconds, not source seconds: a segment cut from 12 to 20 that starts at output second 3
// yields a span from 3 to 11.
std::vector<LayoutSpan> PlanLayouts(const vuro::Plan& plan) {
  std::vector<LayoutSpan> out;
  for (size_t i = 0; i < plan.Segments.size(); i++) {
    const vuro::Segment& s = plan.Segments[i];
    // Segments of other inputs get no span, but i still counts them, so SegmentOutputStart
    // receives the segment's true position in the plan.
    if (s.SourceIdx != 0) continue;
    LayoutSpan span;
    span.StartSec = plan.SegmentOutputStart(static_cast<int64_t>(i));
    span.EndSec = span.StartSec + (s.Out - s.In);
    if (s.Frame == "fit" || s.Frame == "fill" || s.Frame == "split") {
      span.Frame = s.Frame;
    } else {
      // A segment without one of the three explicit frames takes its frame from the plan: "cover"
      // crops to "fill", anything else becomes "fit".
      span.Frame = plan.Fit == "cover" ? "fill" : "fit";
    }
    out.push_back(std::move(span));
  }
  return out;
}

// The segment texts are joined with single spaces and none at the ends, and a transcript without
// segments gives an empty string. DocOpts reads that emptiness as having no text to check keywords
// against.
std::string transcriptText(const vuro::Transcript& t) {
  std::string out;
  for (size_t i = 0; i < t.Segments.size(); i++) {
    if (i > 0) out += ' ';
    out += t.Segments[i].Text;
  }
  return out;
}

namespace {

void probeRef(const Context& ctx, const std::string& ffmpeg, std::string_view role, const MediaRef& ref,
              vuro::ProbeMap& probes) {
  // A zero reference means nothing was chosen and is skipped, whereas a reference with a media ID
  // but no path is an error.
  if (ref.IsZero()) return;
  if (ref.Path.empty()) throw Errorf("{}: library media {} was not downloaded", role, base::Quote(ref.MediaID));
  // A path already in the map is not probed again. This covers one file used as both intro and
  // outro, and a treatment that names the source itself, whose probe renderSpecs stores first.
  if (probes.count(ref.Path) != 0) return;
  try {
    probes[ref.Path] = ProbeMedia(ctx, ffmpeg, ref.Path);
  } catch (...) {
    throw Wrap(std::current_exception(), role);
  }
}

// Line breaks (and the blanks around them) become one space.
std::string oneLine(std::string_view text) {
  std::string out;
  // Remembers a break until the next visible character, so a run of breaks and blanks yields one
  // space: "Big \n\n  win" becomes "Big win". A trailing break writes nothing, because no
  // character follows to release it.
  bool pendingBreak = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
      pendingBreak = true;
      continue;
    }
    if (pendingBreak) {
      if (c == ' ' || c == '\t') continue;
      // The emptiness test keeps a leading break from turning into a leading space.
      if (!out.empty()) out += ' ';
      pendingBreak = false;
    }
    out += c;
  }
  return out;
}

}  // namespace

// Intro, outro and music add their probes to the map that RenderClipDoc later receives. The logo
// is an image, so it is only checked and gets no entry. The first problem throws, before any clip
// is rendered.
void probeTreatmentMedia(const Context& ctx, const std::string& ffmpeg, const Treatment& t, vuro::ProbeMap& probes) {
  if (t.Intro) probeRef(ctx, ffmpeg, "intro", *t.Intro, probes);
  if (t.Outro) probeRef(ctx, ffmpeg, "outro", *t.Outro, probes);
  if (t.Music) probeRef(ctx, ffmpeg, "music", MediaRef{t.Music->MediaID, t.Music->Path, ""}, probes);
  if (t.Brand && !isZeroRef(t.Brand->Logo)) {
    const MediaRef& logo = *t.Brand->Logo;
    if (logo.Path.empty()) throw Errorf("brand logo: library media {} was not downloaded", base::Quote(logo.MediaID));
    checkOverlayImage(logo.Path, "brand logo");
  }
}

// Clips are rendered one after another and a failed render ends the run, although earlier clips
// are already on disk and reported through onClip. The stage callback is called without a test and
// must not be empty. opts is taken by value, so the fonts directory and cache filled in below stay
// local.
RenderedSpecs renderSpecs(const Context& ctx, const std::vector<vuro::ClipSpec>& specs,
                          const vuro::Transcript* transcript, const std::string& captionStyle, const StageFunc& stage,
                          const ClipsRequest& req, const vuro::MediaProbe& sourceProbe, const std::string& outDir,
                          RenderClipOpts opts, const std::string& headerSuffix, const ClipFunc& onClip) {
  // Resolved first so that an unknown aspect throws before anything is probed or written.
  const ClipCanvas canvas = ResolveClipCanvas(req.Aspect, req.Fit);
  vuro::ProbeMap probes;
  probes[req.SourcePath] = sourceProbe;
  RenderedSpecs out;

  // A treatment that sets nothing becomes a null pointer, so one null test covers both cases from
  // here on. The pointer refers into req and is valid only as long as req is.
  const Treatment* treatment = req.Treatment && !IsZero(&*req.Treatment) ? &*req.Treatment : nullptr;
  // opts and its per-clip copies hold only a raw pointer to this cache, so the owner must stay in
  // scope until the last clip is rendered.
  std::unique_ptr<LoudnessCache> ownCache;
  if (treatment != nullptr) {
    probeTreatmentMedia(ctx, opts.FFmpeg, *treatment, probes);
    if (treatment->Brand && !treatment->Brand->Font.empty() && opts.FontsDir.empty()) {
      // Fonts that cannot be prepared cost only the brand look: the run continues with a warning.
      try {
        opts.FontsDir = brandfonts::EnsureDir("");
      } catch (const std::exception& e) {
        out.Warnings.push_back(std::string("brand fonts unavailable (") + e.what() +
                               ") — captions use the default font");
      }
    }
    // A cache supplied by the caller wins. Otherwise one is created in the output directory and
    // shared by all clips of this run.
    if (treatment->Music && !treatment->Music->Path.empty() && opts.LoudnessCache == nullptr) {
      ownCache = std::make_unique<LoudnessCache>(fp::Join(outDir, "loudness.json"));
      opts.LoudnessCache = ownCache.get();
    }
  }

  const std::string model = req.Model.empty() ? kDefaultClipsModel : req.Model;
  FramingBatch batch;
  batch.Framing = treatment != nullptr ? treatment->Framing : "";
  batch.Smooth = SmoothRecentre(treatment);
  batch.FFmpeg = opts.FFmpeg;
  batch.Source = req.SourcePath;
  batch.Detector = req.Detector;
  batch.Progress = opts.Progress;
  if (req.Gemini) {
    // The callback captures locals by reference, so it must not be kept after this function
    // returns. Without a Gemini client it stays unset.
    batch.MapSides = [&](const Context& c, const std::vector<SideRequest>& requests) {
      return MapSpeakerSides(c, req.Gemini.get(), model, opts.FFmpeg, req.SourcePath, requests, opts.Progress);
    };
  }
  // The rendering loop indexes preps by clip position, so there must be an entry for every spec,
  // in the same order.
  std::vector<clipPrep> preps =
      prepareFraming(ctx, batch, specs, transcript, canvas.W, canvas.H, sourceProbe, outDir, out.Warnings);

  if (WantsCards(treatment) && transcript != nullptr) {
    DirectorOpts dopts;
    dopts.Clips = specs;
    dopts.HasTitle = req.WithTitles;
    dopts.DisplayName = [treatment](const std::string& label) { return SpeakerDisplayName(treatment, label); };
    try {
      vuro::DirectorCards cards =
          DirectCards(ctx, req.Gemini.get(), model, req.Brief, transcript, opts.Progress, dopts);
      for (const std::string& note : cards.Notes) {
        if (opts.Progress) opts.Progress(fmt::format("[vux] cards: {}", note));
      }
      for (auto& [index, list] : cards.Cards) {
        // Cards arrive keyed by clip index, and an index outside the run is dropped: with 5 clips,
        // index 7 is ignored.
        if (index >= 0 && static_cast<size_t>(index) < preps.size()) preps[index].cards = std::move(list);
      }
    } catch (const std::exception& e) {
      out.Warnings.push_back(std::string("cards skipped: ") + e.what());
    }
  }

  const int count = static_cast<int>(specs.size());
  for (int j = 0; j < count; j++) {
    const vuro::ClipSpec& spec = specs[j];
    const std::string name = clipName(j + 1);
    stage("rendering", j + 1, count);

    // These values stand when there is no transcript: no caption style, no subtitle file and no
    // slice.
    std::string style = "none";
    std::string srtPath;
    std::optional<vuro::Transcript> slice;
    if (transcript != nullptr) {
      const vuro::Range range{spec.StartS, spec.EndS};
      slice = transcript->SliceForRanges(std::span<const vuro::Range>(&range, 1), 0);
      srtPath = fp::Join(outDir, name + ".srt");
      base::WriteFileAtomic(srtPath, slice->ToCaptionSRT(), 0600);
      style = captionStyle;
    }
    // A title needs both text and a way to draw it, either through ASS or with a font file.
    // Otherwise the clip is rendered without one.
    const bool withTitle = req.WithTitles && !spec.Title.empty() && (opts.TitlesViaASS || !opts.FontPath.empty());

    DocInput in;
    in.Style = style;
    in.WithTitle = withTitle;
    in.ClipText = slice ? transcriptText(*slice) : "";
    in.Frames = preps[j].frames;
    in.Sides = preps[j].sides;
    in.Labels = preps[j].labels;
    in.Cards = preps[j].cards;
    for (const std::string& note : preps[j].notes) {
      if (opts.Progress) opts.Progress(fmt::format("[vux] {} framing: {}", name, note));
    }
    const vuro::Doc doc = vuro::ClipDocV2(req.SourcePath, spec, DocOpts(treatment, spec, in));

    // The title comes from the model: one line in the header comment.
    const std::string vuroPath = fp::Join(outDir, name + ".vuro");
    const std::string header = fmt::format(
        "# {} — {}\n# generated by the VUX clips pipeline{}; edit and re-render freely\n\n", name,
        oneLine(spec.Title), headerSuffix);
    // The script is written before rendering, so a failed render still leaves the .vuro file, and
    // the .srt if there was a transcript.
    base::WriteFileAtomic(vuroPath, header + vuro::PrintDoc(doc), 0600);

    // Each clip starts from a fresh copy, so one clip's paths and transcript cannot carry over
    // into the next.
    RenderClipOpts co = opts;
    co.W = canvas.W;
    co.H = canvas.H;
    co.Fit = canvas.Fit;
    co.CaptionStyle = style;
    co.SRTPath = srtPath;
    co.Transcript = slice;
    co.OutPath = fp::Join(outDir, name + ".mp4");
    RenderResult rr;
    try {
      rr = RenderClipDoc(ctx, doc, probes, co);
    } catch (...) {
      throw Wrapf(std::current_exception(), "rendering {}", name);
    }
    out.Warnings.insert(out.Warnings.end(), rr.Warnings.begin(), rr.Warnings.end());

    ClipResult r;
    r.Index = j;
    r.Spec = spec;
    r.OutPath = co.OutPath;
    r.SRTPath = srtPath;
    r.VuroPath = vuroPath;
    // The size is read from the finished plan because the canvas is 0 by 0 when the source's own
    // shape is kept.
    r.W = rr.Plan.W;
    r.H = rr.Plan.H;
    r.DurationS = rr.Plan.OutputDuration();
    // A file that cannot be measured is reported with size 0 instead of failing a clip that has
    // already rendered.
    try {
      r.SizeBytes = base::Stat(co.OutPath).size;
    } catch (const std::exception&) {
      r.SizeBytes = 0;
    }
    if (rr.Plan.Captions) r.Keywords = rr.Plan.Captions->Keywords;
    r.Layouts = PlanLayouts(rr.Plan);
    for (const vuro::SpeakerMap& s : rr.Plan.Speakers) r.Speakers.push_back({s.Label, s.Name, s.Side});
    r.HasMusic = rr.Plan.Music.has_value();
    r.CardCount = static_cast<int>(rr.Plan.Cards.size());
    out.Clips.push_back(r);
    // The callback receives a reference into out.Clips, which the next push_back may move, so it
    // must copy whatever it wants to keep.
    if (onClip) onClip(out.Clips.back());
  }
  return out;
}

}  // namespace vux::highlight
