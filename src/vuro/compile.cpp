// The compiler driver: option checks, the input side of a run, the vector's
// layout, the loudness measuring run and the chapter file text.
#include <algorithm>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/ffmpeg_args.h"
#include "base/text.h"
#include "vuro/compile.h"
#include "vuro/script.h"

namespace vux::vuro {
namespace {

// Seconds an input is cut to beyond the span it feeds.
constexpr double kInputSlack = 0.5;

bool hasRole(SourceRole r, std::initializer_list<SourceRole> roles) {
  return std::find(roles.begin(), roles.end(), r) != roles.end();
}

// Counts inputs while it appends their options.
class InputWriter {
 public:
  InputWriter(const Plan& plan, inputPlan& ip) : plan_(plan), ip_(ip) {}

  // The options go in before "-i" because ffmpeg applies them to the input that follows. The
  // returned number is the input's index in ffmpeg, so all inputs have to be added through this
  // writer, in their final order.
  int64_t add(std::initializer_list<std::string> opts, const std::string& path) {
    ip_.args.insert(ip_.args.end(), opts.begin(), opts.end());
    ip_.args.push_back("-i");
    ip_.args.push_back(base::FFmpegFile(path));
    return next_++;
  }

  // An image, read from exactly the file named (never as a numbered
  // sequence that its name or folder would spell).
  int64_t image(std::initializer_list<std::string> opts, const std::string& path) {
    // The demuxer options are placed ahead of the caller's options; both belong to the same "-i"
    // that add writes.
    const std::vector<std::string> demuxer = base::FFmpegStillInput(path);
    ip_.args.insert(ip_.args.end(), demuxer.begin(), demuxer.end());
    return add(opts, path);
  }

  // A still repeated in the graph for the span of the segment.
  int64_t still(const std::string& path, const Segment& seg) {
    // The input is opened without a loop option; the graph repeats its frame. The count recorded
    // here drives that: a 4-second segment at 30 fps gives (4 + 0.5) * 30 = 135 frames.
    int64_t in = image({"-framerate", trimFloat(plan_.FPS)}, path);
    ip_.stillFrames[in] = std::llround((seg.Dur() + kInputSlack) * plan_.FPS);
    return in;
  }

  std::string span(const Segment& seg) const { return formatMix(3, seg.Dur() + kInputSlack); }

 private:
  const Plan& plan_;
  inputPlan& ip_;
  int64_t next_ = 0;
};

}  // namespace

std::string formatMix(int decimals, double x) { return base::FormatFixedTrimmed(x, decimals); }

// For example 7.5 rounds to 8 and stays 8, while 7.4 rounds to 7 and becomes 6 when the lowest bit
// is cleared. Zero and negative values return 2.
int64_t evenInt(double x) {
  int64_t v = std::llround(x);
  if (v < 2) return 2;
  return v & ~int64_t{1};
}

bool composed(const Plan& plan) {
  if (!plan.Joins.empty()) return true;
  for (const auto& s : plan.Segments) {
    if (s.Composition || s.Layout == "billboard") return true;
    if (s.Presentation && s.Presentation->BackgroundKind == "video") return true;
  }
  return false;
}

std::string SegmentFrame(const Plan& plan, const Segment& seg) {
  if (seg.Frame == "fit" || seg.Frame == "fill" || seg.Frame == "split") return seg.Frame;
  return plan.Fit == "cover" ? "fill" : "fit";
}

namespace {
// i names the later segment of the pair. Index 0 has no predecessor and an index past the end has
// no segment, so both answer false and callers need no bounds check.
bool layoutPair(const Plan& plan, int64_t i, std::string_view layout) {
  if (i < 1 || i >= static_cast<int64_t>(plan.Segments.size())) return false;
  const auto& a = plan.Segments[i - 1].Composition;
  const auto& b = plan.Segments[i].Composition;
  return a && b && a->Layout == layout && b->Layout == layout;
}
}  // namespace

bool StackPair(const Plan& plan, int64_t i) { return layoutPair(plan, i, "stack"); }
bool GalleryPair(const Plan& plan, int64_t i) { return layoutPair(plan, i, "gallery"); }

const std::vector<SceneProp>& segmentProps(const Segment& seg) {
  return seg.Composition ? seg.Composition->Props : seg.Props;
}

// Starts at the second shot, since nothing precedes the first, and asks for the transition before
// the first segment of each shot.
bool hasXfade(const Plan& plan) {
  auto shots = plan.Shots();
  for (size_t k = 1; k < shots.size(); k++)
    if (plan.TransitionBefore(shots[k].front()).Dur > 0) return true;
  return false;
}

// A "[stillN]" label exists only in a graph that writeStillSources has written to with the same
// input plan.
std::string inputPlan::vin(int64_t input) const {
  if (stillFrames.count(input)) return fmt::format("[still{}]", input);
  return fmt::format("[{}:v]", input);
}

// Collects the inputs for segments first to last, both inclusive. The order of the steps below
// fixes ffmpeg's input numbers, which the maps record for the graph writers. The per-segment
// vectors cover the whole plan and are indexed by plan segment, not by position in the window.
inputPlan buildInputPlanWindow(const Plan& plan, int64_t first, int64_t last) {
  inputPlan ip;
  const int64_t n = static_cast<int64_t>(plan.Segments.size());
  const bool whole = first == 0 && last == n - 1;
  // Segments 0 to 31 make 32 and each get an input of their own; segments 0 to 32 make 33 and
  // share one input per source, which bounds the number of files opened for clips.
  ip.perSegment = last - first + 1 <= MaxSeekedSegments;
  ip.segInput.assign(n, -1);
  ip.isStill.assign(n, false);
  for (int64_t i = 0; i < n; i++)
    ip.isStill[i] = plan.Sources[plan.Segments[i].SourceIdx].Role == RoleStill;

  InputWriter in(plan, ip);
  // 1. The segments' own inputs.
  if (ip.perSegment) {
    for (int64_t i = first; i <= last; i++) {
      const Segment& seg = plan.Segments[i];
      const std::string& path = plan.Sources[seg.SourceIdx].Path;
      // Placed before "-i", these options seek in the file instead of decoding up to the in-point.
      // A clip with In 12.5 and a length of 4 seconds reads "-ss 12.5 -t 4.5".
      ip.segInput[i] = ip.isStill[i]
                           ? in.still(path, seg)
                           : in.add({"-ss", formatMix(3, seg.In), "-t", in.span(seg)}, path);
    }
  } else {
    for (size_t s = 0; s < plan.Sources.size(); s++) {
      if (!hasRole(plan.Sources[s].Role, {RoleMain, RolePrepend, RoleAppend})) continue;
      // For the whole plan every source of these roles is opened, even one that no segment uses; a
      // partial window opens just the sources its segments refer to. These inputs are not seeked,
      // so they start at the beginning of the file.
      bool used = whole;
      for (int64_t i = first; i <= last && !used; i++)
        used = plan.Segments[i].SourceIdx == static_cast<int64_t>(s);
      if (used) ip.sourceInput[s] = in.add({}, plan.Sources[s].Path);
    }
    for (int64_t i = first; i <= last; i++) {
      const Segment& seg = plan.Segments[i];
      // Stills keep an input per segment even here, because the number of repeated frames depends
      // on the length of the segment.
      if (ip.isStill[i]) {
        ip.segInput[i] = in.still(plan.Sources[seg.SourceIdx].Path, seg);
      } else {
        auto it = ip.sourceInput.find(seg.SourceIdx);
        ip.segInput[i] = it == ip.sourceInput.end() ? -1 : it->second;
      }
    }
  }
  // 2. Scene props, then the further photos of a composition.
  for (int64_t i = first; i <= last; i++) {
    const Segment& seg = plan.Segments[i];
    for (const auto& prop : segmentProps(seg)) {
      // Props are looped by the image reader and cut by "-t", so they are read through "[N:v]" and
      // have no entry in stillFrames.
      ip.propInputs[i].push_back(
          in.image({"-loop", "1", "-framerate", trimFloat(plan.FPS), "-t", in.span(seg)}, prop.Path));
    }
    if (seg.Composition) {
      auto& photos = ip.photoInputs[i];
      // Photo 0 is the segment's own input, so the loop starts at 1. PhotoSources is read with the
      // same index and needs an entry for each photo counted.
      photos.push_back(ip.segInput[i]);
      size_t count = std::min<size_t>(seg.Composition->Photos.size(), MaxScenePhotos);
      for (size_t k = 1; k < count; k++)
        photos.push_back(in.still(plan.Sources[seg.PhotoSources[k]].Path, seg));
    }
  }
  // 3. Subject plates and presentation backgrounds.
  for (int64_t i = first; i <= last; i++) {
    const Segment& seg = plan.Segments[i];
    if (seg.Subject) ip.subjectInput[i] = in.add({}, seg.Subject->Path);
    // The path in the presentation only tells whether there is a background; the file opened is
    // the one in the source list.
    if (seg.Presentation && !seg.Presentation->BackgroundPath.empty()) {
      const std::string& path = plan.Sources[seg.BackgroundSourceIdx].Path;
      ip.backgroundInput[i] =
          seg.Presentation->BackgroundKind == "video"
              ? in.add({"-stream_loop", "-1", "-t", in.span(seg)}, path)
              : in.image({"-loop", "1", "-framerate", trimFloat(plan.FPS), "-t", in.span(seg)}, path);
    }
  }
  // 4. The music bed, overlays and the brand logo.
  for (size_t s = 0; s < plan.Sources.size(); s++) {
    const Source& src = plan.Sources[s];
    if (src.Role == RoleMusic) {
      // The start offset applies just to the source that plan.Music names. The bed loops without a
      // "-t", so the input never ends by itself; CompileArgs hands the output duration to
      // writeDuckChain.
      double start = plan.Music && plan.Music->SourceIdx == static_cast<int64_t>(s)
                         ? plan.Music->Start
                         : 0;
      ip.sourceInput[s] = start > 0 ? in.add({"-stream_loop", "-1", "-ss", trimFloat(start)}, src.Path)
                                    : in.add({"-stream_loop", "-1"}, src.Path);
    } else if (src.Role == RoleOverlay) {
      ip.sourceInput[s] = in.image({}, src.Path);
    }
  }
  // 5. Inserts: an image loops, a video is seeked to its in-point.
  for (const auto& ins : plan.Inserts) {
    const Source& src = plan.Sources[ins.SourceIdx];
    std::string len = formatMix(3, ins.Dur + kInputSlack);
    // A probed duration of zero or less marks the source as an image. A video insert from second 3
    // lasting 2 seconds reads "-ss 3 -t 2.5".
    ip.sourceInput[ins.SourceIdx] =
        src.Probe.Duration <= 0 ? in.image({"-loop", "1", "-t", len}, src.Path)
                                : in.add({"-ss", formatMix(3, ins.From), "-t", len}, src.Path);
  }
  return ip;
}

// An empty plan would make last -1; CompileArgs and MeasureAudioArgs refuse such a plan before
// calling this.
inputPlan buildInputPlan(const Plan& plan) {
  return buildInputPlanWindow(plan, 0, static_cast<int64_t>(plan.Segments.size()) - 1);
}

void writeStillSources(std::string& buf, const Plan& plan, const inputPlan& ip) {
  auto out = std::back_inserter(buf);
  for (const auto& [input, frames] : ip.stillFrames) {
    // The loop filter counts repetitions after the first pass, hence frames - 1: 135 frames need
    // loop=134. The setpts expression then numbers the frames evenly at the plan's rate, as the
    // repeated frames come from a single picture.
    fmt::format_to(out, "[{}:v]loop=loop={}:size=1:start=0,setpts=N/({}*TB)[still{}];", input,
                   std::max<int64_t>(frames - 1, 0), trimFloat(plan.FPS), input);
  }
}

namespace {

// Each chain written here ends in ";". After the last chain ffmpeg's graph parser would expect
// another filter and fail, so that one is removed.
void dropFinalSemicolon(std::string& graph) {
  if (!graph.empty() && graph.back() == ';') graph.pop_back();
}

}  // namespace

// Builds the vector in ffmpeg's order: global options, inputs, graph, maps, encoder options,
// output. While the graph grows, video and audio hold the label of the latest stage; each stage
// reads that label and replaces it, and the final labels are the ones mapped.
std::vector<std::string> CompileArgs(const Plan& plan, const CompileOpts& opts) {
  if (opts.OutPath.empty()) throw Error("internal: CompileOpts.OutPath is required");
  if (!plan.Texts.empty() && opts.FontPath.empty())
    throw Error("text overlays need a font file — pass --font <path to a .ttf/.ttc>");
  if (opts.FontPath.find('\'') != std::string::npos)
    throw Errorf(
        "font path {} contains a straight apostrophe, which drawtext cannot consume — copy the font "
        "elsewhere or pass a different --font",
        base::Quote(opts.FontPath));
  // Together with the next check this ties Duck to plan.Music, which lets the ducking step below
  // read plan.Music without testing it.
  if (plan.Music && !opts.Duck) throw Error("internal: plan has music but no DuckParams were supplied");
  if (!plan.Music && opts.Duck) throw Error("internal: DuckParams supplied for a plan without music");
  if (opts.Duck && opts.Loudness)
    throw Error(
        "internal: Duck and Loudness are mutually exclusive (music staging includes the loudness "
        "stage)");

  // An empty timeline has no graph to write.
  if (plan.Segments.empty()) throw Error("plan has no segments");
  inputPlan ip = buildInputPlan(plan);
  // "-y" overwrites an existing output; without it ffmpeg would ask and hold up an unattended run.
  // "-stats" keeps the progress line although the log level is lowered to warnings.
  std::vector<std::string> argv = {"-y", "-hide_banner", "-loglevel", "warning", "-stats"};
  argv.insert(argv.end(), ip.args.begin(), ip.args.end());

  std::string graph;
  graph.reserve(4096);
  auto [video, audio] = writeJoinGraph(plan, graph, true, true, std::nullopt, ip);
  const double duration = plan.OutputDuration();
  video = writeVideoPost(graph, plan, video, duration, ip, opts);
  // The fade is applied to the programme audio before any music is mixed in; the bed has its own
  // fade-out in DuckParams.
  if (plan.FadeIn > 0 || plan.FadeOut > 0) {
    graph += audio + audioFadeChain(plan, duration) + "[afade];";
    audio = "[afade]";
  }
  if (opts.Duck) {
    // The bed's input was recorded under its source index, and only for sources with the music
    // role, so the lookup can fail for a plan whose music names another kind of source.
    auto bed = ip.sourceInput.find(plan.Music->SourceIdx);
    if (bed == ip.sourceInput.end()) throw Error("internal: the music bed has no input");
    writeDuckChain(graph, audio, bed->second, *opts.Duck, duration, plan.Music->Start);
    audio = "[afinal]";
  } else if (opts.Loudness) {
    // The gain comes first so that the limiter catches the peaks it raises. "level=false" switches
    // off the limiter's automatic levelling, which would otherwise bring the output back up
    // towards full scale.
    fmt::format_to(std::back_inserter(graph),
                   "{}volume={}dB,alimiter=limit={}:attack=5:release=50:level=false[afinal];", audio,
                   formatMix(2, opts.Loudness->GainDb), formatMix(6, opts.Loudness->LimitLin));
    audio = "[afinal]";
  }
  dropFinalSemicolon(graph);

  // Counted before the chapter file is added, so the count equals that file's index: with 5
  // inputs, numbered 0 to 4, the chapters are input 5.
  const size_t inputs = std::count(argv.begin(), argv.end(), std::string("-i"));
  const bool chapters = !opts.ChaptersPath.empty() && !plan.Chapters.empty();
  if (chapters) argv.insert(argv.end(), {"-f", "ffmetadata", "-i", base::FFmpegFile(opts.ChaptersPath)});
  argv.insert(argv.end(), {"-filter_complex", std::move(graph), "-map", video, "-map", audio});
  // 4:2:0 pixels suit most players, and "+faststart" moves the index to the front of the file so
  // that playback can begin before all of it has arrived. The short lookahead makes x264 hold
  // fewer frames in memory.
  argv.insert(argv.end(), {"-c:v", "libx264", "-x264-params", "rc-lookahead=10", "-pix_fmt", "yuv420p",
                           "-movflags", "+faststart", "-c:a", "aac", "-b:a", "192k", "-ac", "2"});
  if (!opts.MetadataComment.empty()) argv.insert(argv.end(), {"-metadata", "comment=" + opts.MetadataComment});
  if (chapters) argv.insert(argv.end(), {"-map_chapters", std::to_string(inputs)});
  const std::vector<std::string> out = base::FFmpegVideoOutput(opts.OutPath);
  // These come last because ffmpeg applies output options to the file named after them.
  argv.insert(argv.end(), out.begin(), out.end());
  return argv;
}

// Uses the same inputs and joins as the render but asks writeJoinGraph for audio only. The
// measurement is taken before fades, gain and music. "-nostats" keeps progress lines out of the
// report's stream, and the log level is left alone because loudnorm prints its report at info
// level.
std::vector<std::string> MeasureAudioArgs(const Plan& plan) {
  if (plan.Segments.empty()) throw Error("plan has no segments");
  inputPlan ip = buildInputPlan(plan);
  std::vector<std::string> argv = {"-hide_banner", "-nostats"};
  argv.insert(argv.end(), ip.args.begin(), ip.args.end());
  std::string graph;
  auto labels = writeJoinGraph(plan, graph, false, true, std::nullopt, ip);
  graph += labels.second + "loudnorm=print_format=json[aout]";
  argv.insert(argv.end(), {"-filter_complex", std::move(graph), "-map", "[aout]", "-f", "null", "-"});
  return argv;
}

std::string FFMetadataChapters(const Plan& plan) {
  if (plan.Chapters.empty()) return "";
  auto escape = [](std::string_view title) {
    std::string out;
    for (char c : title) {
      // A line break becomes an escaped backslash followed by n, so the title stays on one line of
      // the file and reads back as those two characters.
      if (c == '\n') {
        out += "\\\\n";
        continue;
      }
      // These characters have a meaning in ffmetadata and need a backslash: "A=B; C" is written as
      // "A\=B\; C".
      if (c == '\\' || c == '=' || c == ';' || c == '#') out += '\\';
      out += c;
    }
    return out;
  };
  std::string out = ";FFMETADATA1\n";
  const double duration = plan.OutputDuration();
  for (size_t k = 0; k < plan.Chapters.size(); k++) {
    // A chapter ends where the next begins, and the last ends with the output. Starts of 0 and
    // 12.5 in a 30-second output give 0 to 12500 and 12500 to 30000 in milliseconds; both sides of
    // a boundary round the same number, so no gap appears.
    double end = k + 1 < plan.Chapters.size() ? plan.Chapters[k + 1].Start : duration;
    fmt::format_to(std::back_inserter(out), "[CHAPTER]\nTIMEBASE=1/1000\nSTART={}\nEND={}\ntitle={}\n",
                   std::llround(plan.Chapters[k].Start * 1000), std::llround(end * 1000),
                   escape(plan.Chapters[k].Title));
  }
  return out;
}

}  // namespace vux::vuro
