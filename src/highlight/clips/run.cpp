// The clips run: checks before any work, transcription (or a saved
// transcript), clips chosen from the speech or from the picture, and the
// rendering of every chosen clip.
#include <fmt/format.h>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/text.h"
#include "ffmpegcap/ffmpegcap.h"
#include "geminiaccess/geminiaccess.h"
#include "highlight/clips/clips.h"
#include "highlight/transcribe/transcribe.h"
#include "vuro/catalog.h"
#include "vuro/script.h"

namespace vux::highlight {

namespace fp = base::filepath;

namespace {

// Progress is optional, and an empty callback makes this a no-op.
void report(const Progressf& progress, const std::string& line) {
  if (progress) progress(line);
}

// Calls the caller's stage callback when there is one.
StageFunc stageOrNothing(const StageFunc& stage) {
  // The wrapper can always be called, so the functions below and renderSpecs need no test of their
  // own. It holds a copy of the callback and does not depend on the caller's object.
  return [stage](const std::string& name, int i, int n) {
    if (stage) stage(name, i, n);
  };
}

std::string textModel(const ClipsRequest& req) { return req.Model.empty() ? kDefaultClipsModel : req.Model; }

// A transcript with its origin. Cached ends up in the outcome as TranscriptCached, and Bound is
// the limit RunClips passes to Sanitize on the speech path.
struct Reused {
  std::optional<vuro::Transcript> Transcript;
  bool Cached = false;
  double Bound = 0;  // the source's real length, 0 when unknown
};

// A transcript carried in the request skips transcription and counts as cached, unless
// ForceTranscribe is set. Otherwise ResolveTranscript decides whether it was cached and supplies
// the duration used as the bound. Exceptions pass through, and each caller decides what a failure
// means.
Reused resolveOrReuseTranscript(const Context& ctx, const std::string& model, const Progressf& progress,
                                const ClipsRequest& req, const vuro::MediaProbe& probe, const RenderClipOpts& opts) {
  if (req.Transcript && !req.ForceTranscribe) {
    report(progress, "[vux] using this project's saved transcript");
    return {req.Transcript, true, TranscriptBound(probe)};
  }
  TranscribeOpts to;
  to.FFmpeg = opts.FFmpeg;
  to.Input = req.SourcePath;
  to.Language = req.Language;
  to.Model = model;
  to.Gemini = req.Gemini;
  to.Probe = probe;
  // Reaching this point with a saved transcript means ForceTranscribe is set, and the flag must be
  // handed on so that the request to start afresh applies there too.
  to.Force = req.ForceTranscribe;
  to.Progress = progress;
  to.LogWriter = opts.Log;
  ResolvedTranscript r = ResolveTranscript(ctx, to);
  return {std::move(r.Transcript), r.Cached, r.DurationS};
}

// Both selection paths call this before they dereference the client, so a missing one gives a
// named error instead of a null access.
void requireGemini(const ClipsRequest& req) {
  if (!req.Gemini) throw Error("internal: ClipsRequest.Gemini is required");
}

void reportRepairs(const Progressf& progress, const std::vector<std::string>& notes) {
  for (const std::string& n : notes) report(progress, fmt::format("[vux] repair: {}", n));
}

// Picks clips from the picture, then renders them. A null transcript is allowed and gives clips
// without caption files. Warnings collected so far are passed in by value and end up ahead of
// those from rendering.
ClipsOutcome runVisualClips(const Context& ctx, const std::string& model, const vuro::Transcript* transcript,
                            const std::string& captionStyle, const std::string& outDir, const ClipsRequest& req,
                            const vuro::MediaProbe& probe, const RenderClipOpts& opts, const StageFunc& stage,
                            const Progressf& progress, const ClipFunc& onClip, std::vector<std::string> warnings) {
  stage("generating", 0, 0);
  requireGemini(req);
  // The result is not used. Calling it here lets any exception it raises surface before the video
  // copy is prepared.
  req.Gemini->Get(ctx);
  VisualVideo copy = PrepareVisualVideo(ctx, opts.FFmpeg, req.SourcePath, opts.Log, progress, probe);
  // Runs the copy's cleanup when the function is left, by return or by exception. It must be
  // declared right after the copy is prepared, because a throw from selection or rendering would
  // otherwise skip the cleanup.
  struct CleanupGuard {
    Cleanup fn;
    ~CleanupGuard() {
      if (fn) fn();
    }
  } guard{copy.Cleanup};
  // Selection looks at the prepared copy but is given the source's duration. Rendering further
  // down goes back to req.SourcePath, so the copy never supplies the frames of a clip.
  VisualSelection sel = GenerateVisualClips(ctx, req.Gemini.get(), model, req.Brief, copy.Path, probe.Duration,
                                            transcript, req.ClipCount, req.MaxClipLenSec, 0, progress);
  reportRepairs(progress, sel.Notes);
  ClipsOutcome out;
  // Records the model name as resolved for visual work, which may differ from the one requested.
  // The speech path records its model as is.
  out.Model = ResolveVisualModel(model);
  if (transcript != nullptr) out.Transcript = *transcript;
  out.RepairNotes = sel.Notes;
  out.SourceProbe = probe;
  RenderedSpecs r = renderSpecs(ctx, sel.Specs, transcript, captionStyle, stage, req, probe, outDir, opts,
                                " (visual selection)", onClip);
  out.Clips = std::move(r.Clips);
  out.Warnings = std::move(warnings);
  out.Warnings.insert(out.Warnings.end(), r.Warnings.begin(), r.Warnings.end());
  return out;
}

// Picks clips from the speech, then renders them with captions. Nothing is caught here: RunClips
// recognises errUnusableClips and turns to the picture, while a direct caller of GenerateAndRender
// receives it.
ClipsOutcome generateAndRender(const Context& ctx, const vuro::Transcript& transcript, const std::string& outDir,
                               const Progressf& progress, const StageFunc& stage, const ClipFunc& onClip,
                               const ClipsRequest& req, const vuro::MediaProbe& probe, const RenderClipOpts& opts) {
  stage("generating", 0, 0);
  requireGemini(req);
  const std::string model = textModel(req);
  ClipSelection sel = GenerateClips(ctx, req.Gemini.get(), model, req.Brief, transcript, req.ClipCount,
                                    req.MaxClipLenSec, 0, progress);
  reportRepairs(progress, sel.Notes);
  ClipsOutcome out;
  out.Transcript = transcript;
  out.RepairNotes = sel.Notes;
  out.SourceProbe = probe;
  out.Model = model;
  const std::string style = req.SubtitleStyle.empty() ? "clean" : req.SubtitleStyle;
  RenderedSpecs r = renderSpecs(ctx, sel.Specs, &transcript, style, stage, req, probe, outDir, opts, "", onClip);
  out.Clips = std::move(r.Clips);
  out.Warnings = std::move(r.Warnings);
  return out;
}

// Every clip's edit script names the source and the treatment's media (a
// logo, an intro, an outro, a music bed): a path the script cannot carry is
// refused before any work.
void requireScriptablePaths(const ClipsRequest& req) {
  // The first part of each pair is only the label for the error message. Optional media are added
  // when present, and a reference without a path adds an empty string.
  std::vector<std::pair<std::string_view, std::string>> paths = {{"source", req.SourcePath}};
  if (const auto& t = req.Treatment) {
    if (t->Brand && t->Brand->Logo) paths.emplace_back("brand logo", t->Brand->Logo->Path);
    if (t->Intro) paths.emplace_back("intro", t->Intro->Path);
    if (t->Outro) paths.emplace_back("outro", t->Outro->Path);
    if (t->Music) paths.emplace_back("music", t->Music->Path);
  }
  for (const auto& [role, path] : paths) {
    // An empty answer means the path can be quoted in the script. Otherwise the answer is the
    // offending character, which the message shows.
    const std::string c = vuro::unquotableChar(path);
    if (!c.empty()) {
      throw Errorf("{} {}: a path holding {} cannot be written into a clip's edit script", role, base::Quote(path),
                   c);
    }
  }
}

}  // namespace

// A transcript that cannot be turned into JSON is skipped silently, since the file is a by-product
// of the run. A failure to write the file does throw.
void writeTranscriptFile(const std::string& outDir, const vuro::Transcript& t) {
  std::string data;
  try {
    data = t.ToJSON();
  } catch (const std::exception&) {
    return;
  }
  base::WriteFileAtomic(fp::Join(outDir, "transcript.json"), data, 0600);
}

// The entry for callers who already hold a transcript and a probe. It refuses unscriptable paths
// but does not create the output directory, check the subtitle style or fall back to the picture.
// Those steps belong to RunClips.
ClipsOutcome GenerateAndRender(const Context& ctx, const vuro::Transcript& transcript, const std::string& outDir,
                               const Progressf& progress, const StageFunc& stage, const ClipFunc& onClip,
                               const ClipsRequest& req, const vuro::MediaProbe& sourceProbe,
                               const RenderClipOpts& opts) {
  requireScriptablePaths(req);
  return generateAndRender(ctx, transcript, outDir, progress, stageOrNothing(stage), onClip, req, sourceProbe, opts);
}

// Cheap checks come first, then the probe, then transcription and selection. Speech mode falls
// back to the picture when there is no audio, no usable speech, a failed transcription or no
// usable clips. Every fallback joins the single runVisualClips call at the end.
ClipsOutcome RunClips(const Context& ctx, const std::string& outDir, const Progressf& progress,
                      const StageFunc& stageCb, const ClipFunc& onClip, const ClipsRequest& req,
                      const RenderClipOpts& opts) {
  const StageFunc stage = stageOrNothing(stageCb);
  requireScriptablePaths(req);
  const std::string style = req.SubtitleStyle.empty() ? "clean" : req.SubtitleStyle;
  if (!vuro::IsCaptionStyle(style)) {
    throw Errorf("unknown subtitle style {} (use one of: {})", base::Quote(style), subtitleStyleList());
  }
  base::MkdirAll(outDir, 0755);
  const vuro::MediaProbe probe = ProbeMedia(ctx, opts.FFmpeg, req.SourcePath);
  // An audio-only source has no frame size and stops here, before any transcription is paid for.
  if (probe.W < 1 || probe.H < 1) {
    throw Errorf("{} has no video stream — clips need a video source", base::Quote(req.SourcePath));
  }
  const double hours = probe.Duration / 3600;
  // The limit itself is allowed: 28800 seconds is exactly 8 hours and passes, while 30600 seconds
  // is 8.5 hours and is refused.
  if (hours > 8) throw Errorf("source is {:.1f} hours long — beyond Gemini's context (~{}h)", hours, 8);

  std::vector<std::string> warnings;
  // Warns once for the whole run. renderSpecs applies the same condition to each clip and leaves
  // the title out.
  if (req.WithTitles && opts.FontPath.empty() && !opts.TitlesViaASS) {
    warnings.push_back("no font available — clip titles skipped (pass --font, or install a system font)");
  }
  // Captions are drawn by the ass filter, so its needs are checked only when a style is wanted.
  // Checking now avoids failing at the first render, after transcription and selection.
  if (style != "none") {
    if (!ffmpegcap::HasFilter(opts.FFmpeg, "ass")) {
      throw Errorf(
          "this ffmpeg build lacks the `ass` filter (libass) — install a full ffmpeg build, or pass subtitle style {}",
          base::Quote("none"));
    }
    if (outDir.find('\'') != std::string::npos) {
      throw Errorf(
          "output directory {} contains a single quote, which the libass filter cannot consume — use a different "
          "directory",
          base::Quote(outDir));
    }
  }

  std::string mode = NormalizeSelectBy(req.SelectBy);
  // Keeps the caller's own choice before the fallback below can change mode. Only a chosen visual
  // run transcribes purely for captions.
  const bool chosenVisual = mode == "visual";
  if (mode == "speech" && !probe.HasAudio) {
    report(progress, fmt::format("[vux] {} has no audio — finding clips from the video instead",
                                 base::Quote(req.SourcePath)));
    mode = "visual";
  }
  const std::string model = textModel(req);

  // The transcript the visual path may use for captions. It stays empty when there is no speech or
  // transcription failed.
  std::optional<vuro::Transcript> kept;
  bool keptCached = false;
  if (mode == "speech") {
    stage("transcribing", 0, 0);
    std::optional<vuro::Transcript> t;
    bool cached = false;
    double bound = 0;
    // The exception is stored rather than handled in place, so a failed transcription and an empty
    // transcript share one fallback branch and differ only in the message.
    std::exception_ptr failure;
    try {
      Reused r = resolveOrReuseTranscript(ctx, model, progress, req, probe, opts);
      t = std::move(r.Transcript);
      cached = r.Cached;
      bound = r.Bound;
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure && t) {
      // This must come before the emptiness test: a transcript whose segments all lie outside the
      // media is then treated as no speech.
      const int dropped = t->Sanitize(bound);
      if (dropped > 0) {
        report(progress, fmt::format("[vux] warning: dropped {} transcript segment(s) outside the media", dropped));
      }
    }
    if (!failure && t && !t->Segments.empty()) {
      // Saved before selection starts, so transcript.json remains even if selection or rendering
      // fails later.
      writeTranscriptFile(outDir, *t);
      try {
        ClipsOutcome out = generateAndRender(ctx, *t, outDir, progress, stage, onClip, req, probe, opts);
        out.TranscriptCached = cached;
        out.Warnings.insert(out.Warnings.begin(), warnings.begin(), warnings.end());
        return out;
      } catch (...) {
        std::exception_ptr e = std::current_exception();
        // Only unusable clips lead to the picture. Any other error, such as a failed render or a
        // failed request, ends the run, since a second pass would hide it.
        if (!errors::Is(e, errUnusableClips)) throw;
        report(progress, fmt::format("[vux] couldn't build clips from the speech ({}) — finding clips from the "
                                     "video instead",
                                     ErrorText(e)));
        // The speech was good enough to read though not to cut clips from, so it is kept to
        // caption the visually chosen clips.
        kept = std::move(t);
        keptCached = cached;
      }
    } else {
      if (failure) {
        report(progress, fmt::format("[vux] transcription failed ({}) — finding clips from the video instead",
                                     ErrorText(failure)));
      } else {
        report(progress, "[vux] no speech found — finding clips from the video instead");
      }
      // With captions turned off nothing was lost, so no warning is added.
      if (style != "none") warnings.push_back("no usable transcript — clips were rendered without subtitles");
    }
  } else if (chosenVisual && style != "none" && probe.HasAudio) {
    stage("transcribing", 0, 0);
    // Here the transcript serves captions only. A failure is reported and added to the warnings,
    // and the visual run goes on without subtitles.
    try {
      Reused r = resolveOrReuseTranscript(ctx, model, progress, req, probe, opts);
      if (r.Transcript) r.Transcript->Sanitize(probe.Duration);
      if (r.Transcript && !r.Transcript->Segments.empty()) {
        kept = std::move(r.Transcript);
        keptCached = r.Cached;
      } else {
        report(progress, "[vux] no speech found — clips will have no subtitles");
        warnings.push_back("no speech found — clips were rendered without subtitles");
      }
    } catch (const std::exception& e) {
      report(progress, fmt::format("[vux] transcription failed ({}) — clips will have no subtitles", e.what()));
      warnings.push_back("transcription failed — clips were rendered without subtitles");
    }
    // Placed after the try block so that a failed write ends the run instead of being reported as
    // a failed transcription.
    if (kept) writeTranscriptFile(outDir, *kept);
  }

  const std::string captionStyle = kept ? style : "none";
  // The pointer refers to kept, which lives until this function returns and so outlasts the whole
  // visual run.
  ClipsOutcome out = runVisualClips(ctx, model, kept ? &*kept : nullptr, captionStyle, outDir, req, probe, opts,
                                    stage, progress, onClip, std::move(warnings));
  out.TranscriptCached = kept ? keptCached : false;
  return out;
}

}  // namespace vux::highlight
