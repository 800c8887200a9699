// Clips picked by a model that watches the video: a small copy goes up to
// the Gemini file store, the model answers in seconds, the answer is checked
// against the source (once more when unusable), agentic analysis falls back
// to fixed-rate sampling when the service refuses it, and clip edges move
// onto nearby speech when a transcript exists.
#include <unistd.h>

#include <cmath>
#include <tuple>

#include <fmt/format.h>

#include "base/ffmpeg_args.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/unicode.h"
#include "geminiaccess/geminiaccess.h"
#include "highlight/gemini.h"
#include "highlight/select/select.h"

namespace vux::highlight {

namespace gc = geminiclient;

// "  Visual " gives "visual"; any other text, empty included, gives "speech".
std::string NormalizeSelectBy(std::string_view text) {
  return base::EqualFold(base::TrimSpace(text), "visual") ? "visual" : "speech";
}

// The order matters: ResolveVisualModel uses the second entry as its default. The list is a
// function static, so the returned reference stays valid.
const std::vector<std::string>& VisualModels() {
  static const std::vector<std::string> models = {"gemini-3.8-flash", "gemini-3.7-flash", "gemini-3.5-flash-lite"};
  return models;
}

// Needs an exact, case-sensitive match. An empty or unknown name quietly becomes the default,
// unlike GenerateClips, which throws for an unknown one.
std::string ResolveVisualModel(const std::string& model) {
  for (const std::string& m : VisualModels()) {
    if (m == model) return m;
  }
  return VisualModels()[1];
}

// ---- the downscaled copy --------------------------------------------------------

std::vector<std::string> visualPrepArgs(const std::string& source, const std::string& out, bool hasAudio) {
  // The height is capped at 720 and never enlarged: 1920x1080 becomes 1280x720, while a height of
  // 480 stays. The width of -2 keeps the aspect ratio and an even width, which yuv420p needs. The
  // quotes stop the comma inside min() from ending the filter. -y lets ffmpeg overwrite an
  // existing output file.
  std::vector<std::string> args = {"-y",     "-hide_banner", "-loglevel", "warning", "-stats", "-i",
                                   base::FFmpegFile(source),   "-vf",          "scale=-2:'min(720,ih)'", "-r", "10",
                                   "-c:v",   "libx264",      "-preset",   "veryfast", "-crf", "28",
                                   "-pix_fmt", "yuv420p"};
  // Sound is kept as small mono AAC because the prompt asks the model to listen as well as watch.
  if (hasAudio) {
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "64k", "-ac", "1"});
  } else {
    args.push_back("-an");
  }
  // faststart moves the MP4 index to the front of the file. The output path has to stay last,
  // since ffmpeg applies the options before it to that file.
  args.insert(args.end(), {"-movflags", "+faststart", base::FFmpegFile(out)});
  return args;
}

// Encodes the copy into a temporary file and hands that file to the caller, who must call Cleanup
// once done with it. If ffmpeg fails, nothing is left for the caller to remove.
VisualVideo PrepareVisualVideo(const Context& ctx, const std::string& ffmpeg, const std::string& source,
                               const LogWriter& log, const Progressf& progress, const vuro::MediaProbe& probe) {
  base::TempFile tmp("", "vux-visual-*.mp4");
  // Closed before ffmpeg runs, because only the path is needed and ffmpeg opens the file itself.
  tmp.Close();
  if (progress) progress("[vux] preparing a downscaled copy for video analysis...");
  base::RunOptions opts;
  opts.argv = {ffmpeg};
  const std::vector<std::string> args = visualPrepArgs(source, tmp.path(), probe.HasAudio);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.discard_stdout = true;
  // With a log, ffmpeg's messages go to it; without one they appear on this process's own stderr.
  if (log) {
    opts.on_stderr = log;
    opts.discard_stderr = true;
  } else {
    opts.inherit_stderr = true;
  }
  opts.ctx = ctx;
  try {
    base::Run(opts);
  } catch (const std::exception&) {
    // tmp removes the file on the way out.
    throw Wrap(std::current_exception(), "preparing the video for analysis failed");
  }
  VisualVideo out;
  // Release ends tmp's hold on the file, so its destructor no longer deletes it. From here on only
  // Cleanup removes the copy; it holds its own copy of the path and works after out has been
  // moved.
  out.Path = tmp.Release();
  out.Cleanup = [path = out.Path] { ::unlink(path.c_str()); };
  return out;
}

// ---- the prompt and the request -------------------------------------------------

std::string transcriptPromptLines(const vuro::Transcript* t) {
  // Stays empty for a null transcript or one with only blank segments, and visualPrompt then
  // leaves out the whole speech section. A line looks like "[12.3-15.0] Ana: text", in the same
  // seconds the model must answer in.
  std::string out;
  if (t == nullptr) return out;
  for (const vuro::TranscriptSegment& s : t->Segments) {
    const std::string_view text = base::TrimSpace(s.Text);
    if (text.empty()) continue;
    if (!s.Speaker.empty()) {
      out += fmt::format("[{:.1f}-{:.1f}] {}: {}\n", s.StartS, s.EndS, s.Speaker, text);
    } else {
      out += fmt::format("[{:.1f}-{:.1f}] {}\n", s.StartS, s.EndS, text);
    }
  }
  return out;
}

// Expects count and lengths with their defaults already applied, as generateVisualClipsOnce does;
// unlike genClipsPrompt it corrects nothing itself.
std::string visualPrompt(const std::string& brief, int64_t count, const vuro::Transcript* t,
                         const std::string& previousFailure, double lowerS, double longestS, double durationS) {
  const std::string_view want = base::TrimSpace(brief);
  std::string p;
  p += "You are a short-form video editor. Watch and LISTEN to this video and pick the standalone moments that "
       "would work as short vertical social videos. Judge them by what happens on screen (action, motion, "
       "expressions, scene changes, visually striking beats) together with what is said.\n";
  p += "\n";
  p += fmt::format("WHAT TO CAPTURE: {}\n", want.empty() ? "the most compelling, self-contained moments" : want);
  p += fmt::format("CLIP COUNT: exactly {} clips (fewer only if the material truly cannot support them).\n", count);
  p += fmt::format("CLIP LENGTH: each clip roughly {:.0f}-{:.0f} seconds.\n", lowerS, longestS);
  p += fmt::format("VIDEO DURATION: {:.1f} seconds.\n", durationS);
  p += "\n";
  p += "Rules:\n";
  p += fmt::format(
      "- start_s and end_s are seconds from the start of the video (0 to {:.1f}), with start_s < end_s.\n",
      durationS);
  p += "- Clips must NOT overlap each other.\n";
  p += "- Each clip must stand alone: a strong opening beat and a satisfying end.\n";
  p += "- Order clips STRONGEST FIRST: clip 1 is the moment most likely to hold a stranger's attention.\n";
  p += "- title: a short caption for the clip, under 40 characters.\n";
  p += "- hook: one sentence (under 15 words) on why the moment grabs a viewer.\n";
  p += "- keywords: 2-6 spoken words or two-word phrases inside the clip worth emphasising in its captions, "
       "verbatim ([] when nothing is said).\n";
  // Built first and tested, so the model is not told to cut at sentences from a list that is
  // empty.
  const std::string lines = transcriptPromptLines(t);
  if (!lines.empty()) {
    p += "\nThe spoken words, with their timings:\n\n";
    p += lines;
    p += "\n";
    p += "Where speech is present, START and END clips at sentence boundaries from\n";
    p += "the list above rather than cutting mid-sentence.\n";
  }
  if (!previousFailure.empty()) {
    p += "\nYour previous attempt failed validation: " + previousFailure + ". Fix that this time.\n";
  }
  return p;
}

// Limits each edge to the video's length separately. The order of start and end is only asked for
// in the prompt.
json::Value visualClipsSchema(double durationS) {
  auto seconds = [durationS](const char* description) {
    return json::Value{{"type", "NUMBER"}, {"description", description}, {"minimum", 0}, {"maximum", durationS}};
  };
  return proposalSchema("start_s", seconds("clip start, seconds from the start of the video"), "end_s",
                        seconds("clip end, seconds from the start of the video"), "clip caption, under 40 characters");
}

gc::GenerateContentConfig visualGenConfig(double durationS) {
  gc::GenerateContentConfig config;
  config.ResponseMIMEType = "application/json";
  config.ResponseSchema = visualClipsSchema(durationS);
  return config;
}

// One request in the given mode and its decoding. Nothing is retried here: the mode and the reason
// for the last failure come from generateVisualClipsClient, which decides what happens next.
vuro::JSONVisualClips generateVisualClipsOnce(const Context& ctx, gc::Client& client, const std::string& model,
                                              const gc::File& file, const std::string& mode,
                                              const std::string& brief, double durationS, const vuro::Transcript* t,
                                              int64_t count, double longestS, double shortestS,
                                              const std::string& previousFailure, const Progressf& progress) {
  // The same defaults as in genClipsPrompt, set before promptLowerLength uses them. They change
  // only these copies; VisualClipsToSpecs later gets the caller's values.
  if (longestS <= 0) longestS = 45;
  if (shortestS <= 0) shortestS = 5;
  if (count <= 0) count = 5;
  const std::string prompt = visualPrompt(brief, count, t, previousFailure, promptLowerLength(longestS, shortestS),
                                          longestS, durationS);
  // The video is named by the URI of the uploaded file, so repeated requests do not send it again.
  // The part is built afresh for each call, which is why it can be moved into the request below.
  gc::Part video = gc::Part::FromURI(file.URI, file.MIMEType);
  video.MediaProcessing = mode;
  if (progress) {
    progress(mode == "AGENTIC"
                 ? fmt::format("[vux] analyzing the video with {} (agentic \u2014 it watches, seeks and re-watches, "
                               "so this takes a few minutes)...",
                               model)
                 : fmt::format("[vux] analyzing the video with {}...", model));
  }
  gc::GenerateContentResponse resp;
  try {
    resp = client.GenerateContent(ctx, model, {gc::Content{"user", {gc::Part::FromText(prompt), std::move(video)}}},
                                  visualGenConfig(durationS));
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "generating visual clips");
  }
  return decodeClipsReply(resp, model, vuro::JSONVisualClipsFromJSON);
}

// Uploads the video once and then makes up to two attempts at a usable answer. A refused agentic
// request is repeated in static mode within the same attempt, so one call sends at most three
// generation requests. Checked clips are snapped to speech before they are returned.
VisualSelection generateVisualClipsClient(const Context& ctx, gc::Client& client, const std::string& model,
                                          const std::string& brief, const std::string& videoPath, double durationS,
                                          const vuro::Transcript* t, int64_t count, double longestS, double shortestS,
                                          const Progressf& progress) {
  const gc::File file = uploadKeepingTheName(ctx, client, videoPath, "video/mp4", progress);
  // The upload goes whichever way this returns.
  const DeleteGeminiFileWhenDone done{client, file.Name};

  // Lives outside the loop: after a fall back to STATIC, a second attempt stays there instead of
  // being refused again.
  std::string mode = "AGENTIC";
  std::string previousFailure;
  for (int attempt = 1;; attempt++) {
    // Returns the failure as a value so the code below can look at it before deciding. It captures
    // by reference, so calling it again after mode changes sends the new mode.
    auto once = [&]() -> std::pair<vuro::JSONVisualClips, std::exception_ptr> {
      try {
        return {generateVisualClipsOnce(ctx, client, model, file, mode, brief, durationS, t, count, longestS,
                                        shortestS, previousFailure, progress),
                nullptr};
      } catch (const std::exception&) {
        return {{}, std::current_exception()};
      }
    };
    auto [answer, err] = once();
    // Only a rejection by the service switches the mode. An unusable answer keeps it and goes
    // through the retry below, and a static request has nothing further to fall back to.
    if (err && mode == "AGENTIC" && isAPIRejection(err)) {
      if (progress) {
        progress(fmt::format("[vux] agentic video analysis was rejected ({}) \u2014 retrying with fixed-rate frame "
                             "sampling",
                             client.Redact(ErrorText(err))));
      }
      mode = "STATIC";
      // Overwrites both the answer and the error, so the checks below see only the result of the
      // second request.
      std::tie(answer, err) = once();
    }
    if (!err) {
      try {
        vuro::ClipSpecs specs = vuro::VisualClipsToSpecs(answer.Clips, count, durationS, longestS, shortestS);
        // Snapping works on specs that have passed the checks, and does its own tests on the moved
        // edges.
        VisualSelection out = SnapSpecsToTranscript(std::move(specs.Specs), t, durationS);
        // The snap notes are appended to the check's warnings and the joined list is then moved
        // back, so the notes read in the order the steps ran. Moving first would lose the snap
        // notes.
        specs.Warnings.insert(specs.Warnings.end(), out.Notes.begin(), out.Notes.end());
        out.Notes = std::move(specs.Warnings);
        return out;
      } catch (const vuro::ProposalError& e) {
        // Gives a failed check the same mark as unreadable JSON, so both reach the retry below.
        err = unusableProposal(e, progress);
      }
    }
    const bool unusable = errors::Is(err, errUnusableClips);
    // Network failures, refusals of a static request and other errors leave here without a second
    // attempt.
    if (!unusable) std::rethrow_exception(err);
    if (attempt == 2) throw Wrap(err, "the model could not produce usable clips");
    if (progress) progress(fmt::format("[vux] attempt unusable ({}) \u2014 retrying once...", ErrorText(err)));
    previousFailure = ErrorText(err);
  }
}

// Upload, requests and deletion all happen inside the one callback, so they share the same client.
// If the callback runs again, it uploads the video anew.
VisualSelection GenerateVisualClips(const Context& ctx, geminiaccess::Source* src, const std::string& model,
                                    const std::string& brief, const std::string& videoPath, double durationS,
                                    const vuro::Transcript* t, int64_t count, double longestS, double shortestS,
                                    const Progressf& progress) {
  const std::string m = ResolveVisualModel(model);
  VisualSelection out;
  geminiaccess::Do(ctx, src, [&](gc::Client& client) {
    out = generateVisualClipsClient(ctx, client, m, brief, videoPath, durationS, t, count, longestS, shortestS,
                                    progress);
  });
  return out;
}

// ---- snapping to speech ---------------------------------------------------------

std::optional<double> nearestSpeechEdge(const vuro::Transcript& t, bool startEdge, double at) {
  // Empty means that no edge lies close enough, which callers must tell apart from an edge at 0
  // seconds.
  std::optional<double> best;
  double bestDist = 0;
  auto consider = [&](double edge) {
    const double d = std::fabs(edge - at);
    // The limit is inclusive: for a cut at 10.0, a word starting at 10.75 still counts and one at
    // 10.8 does not.
    if (d > 0.75) return;
    // The strict comparison keeps the first of two equally near edges: for 10.0, with 9.5 listed
    // before 10.5, the result is 9.5.
    if (!best || d < bestDist) {
      best = edge;
      bestDist = d;
    }
  };
  for (const vuro::TranscriptSegment& s : t.Segments) {
    // Segment edges are used only when the segment has no word timings. With words, a cut may land
    // on any word, not just at the segment's ends.
    if (s.Words.empty()) {
      consider(startEdge ? s.StartS : s.EndS);
      continue;
    }
    for (const vuro::WordTiming& w : s.Words) consider(startEdge ? w.StartS : w.EndS);
  }
  return best;
}

// Clips that merely touch do not overlap: 10-20 and 20-30 give false, while 10-20.5 and 20-30 give
// true. self is skipped because a clip's new range normally overlaps its own old one.
bool overlapsOtherSpec(const std::vector<vuro::ClipSpec>& specs, size_t self, double start, double end) {
  for (size_t i = 0; i < specs.size(); i++) {
    if (i != self && specs[i].StartS < end && specs[i].EndS > start) return true;
  }
  return false;
}

// Moves each clip's start to a nearby speech start and its end to a nearby speech end, noting
// every change. Clips keep their number and order, and a clip that cannot move keeps its old
// times. Without transcript segments the specs come back as they were.
VisualSelection SnapSpecsToTranscript(std::vector<vuro::ClipSpec> specs, const vuro::Transcript* t,
                                      double durationS) {
  VisualSelection out;
  out.Specs = std::move(specs);
  if (t == nullptr || t->Segments.empty()) return out;
  for (size_t i = 0; i < out.Specs.size(); i++) {
    vuro::ClipSpec& s = out.Specs[i];
    // The two edges are looked up separately, and one without speech nearby keeps its time, so a
    // clip may move at one end only.
    const double start = nearestSpeechEdge(*t, true, s.StartS).value_or(s.StartS);
    const double end = nearestSpeechEdge(*t, false, s.EndS).value_or(s.EndS);
    // Exact comparison works here because an edge without a match is returned as the very same
    // number.
    if (start == s.StartS && end == s.EndS) continue;
    // Both edges move or neither does. Clips earlier in the list already have their new times, so
    // each move is tested against the current state: if clip 2 starts at 20.2, clip 1 cannot have
    // its end moved from 20.0 to 20.5.
    if (start < 0 || end > durationS || start >= end || overlapsOtherSpec(out.Specs, i, start, end)) continue;
    // Written before the assignments below, since it reports the old times beside the new ones.
    out.Notes.push_back(fmt::format("clip {} snapped to speech boundaries ({:.2f}-{:.2f} \u2192 {:.2f}-{:.2f})", i + 1,
                                    s.StartS, s.EndS, start, end));
    s.StartS = start;
    s.EndS = end;
  }
  return out;
}

}  // namespace vux::highlight
