// visualize: the waveform strip's filters, the subtitles turned into an ASS
// script burned above it, and the argument vector over a plain background or
// a letterboxed cover.
#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/ffmpeg_args.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/text.h"
#include "base/unicode.h"
#include "highlight/highlight.h"
#include "highlight/render/ass_writers.h"
#include "mediatools/mediatools.h"
#include "vuro/transcript.h"

namespace vux::mediatools {

namespace {

// Serves both as the colour of the plain background and as the padding round a cover, so the two
// kinds of video match.
constexpr const char* kVizBackground = "0x020617";
// The names a caller may ask for. visualizationFilter has a branch for the last three and draws
// whatever else it is given as showwaves, so a name added here needs a branch there too.
const char* const kVizStyles[] = {"showwaves", "showfreqs", "showcqt", "showspectrum"};

// White Arial captions in a translucent black box, bottom centre, lifted
// above the waveform strip on the 384 x 288 script canvas.
std::string vizSubtitleStyle() {
  // The first number is the font size, the second the bottom margin. The strip takes a quarter of
  // the picture, 288 / 4 = 72 canvas units, so a margin of 78 keeps the captions 6 units above it.
  // ASS colours start with alpha, where 00 is opaque: 99 is what makes the box translucent.
  return fmt::format(
      "Style: Default,Arial,{},&H00FFFFFF,&H00FFFFFF,&H00000000,&H99000000,0,0,0,0,100,100,0,0,4,0,0,2,10,10,{},-1",
      12, 78);
}

// An odd side raised by one.
int64_t evenUp(int64_t v) { return v % 2 != 0 ? v + 1 : v; }

}  // namespace

// The comparison is exact, letter case included.
bool isVisualizationStyle(const std::string& style) {
  return std::find(std::begin(kVizStyles), std::end(kVizStyles), style) != std::end(kVizStyles);
}

// size is ffmpeg's WIDTHxHEIGHT text and goes into the filter as it stands.
std::string visualizationFilter(const std::string& style, const std::string& size) {
  if (style == "showfreqs") return fmt::format("showfreqs=s={}:mode=bar:colors=teal@0.9:rate=30", size);
  if (style == "showcqt") return fmt::format("showcqt=s={}:fps=30", size);
  if (style == "showspectrum") return fmt::format("showspectrum=s={}:slide=scroll:mode=combined:color=intensity", size);
  return fmt::format("showwaves=s={}:mode=cline:colors=teal@0.9:rate=30", size);
}

// in and out are link labels with their brackets, as in "[vm]" and "[v]".
std::string subtitleChain(const std::string& in, const std::string& out, const std::string& assPath) {
  return in + "ass=filename=" + vuro::FilterPath(assPath) + out;
}

// Judges by the name alone, not the content; "Talk.SRT" passes because the extension is lowered
// first.
bool isAllowedSubtitleFormat(const std::string& path) {
  const std::string ext = base::ToLower(base::filepath::Ext(path));
  return ext == ".srt" || ext == ".vtt";
}

// The file is looked up before its extension is judged, so a mistyped path is reported as such and
// not as a wrong format.
void checkSubtitlesFile(const std::string& path) {
  statFlagFile(path, "--subtitles");
  if (!isAllowedSubtitleFormat(path)) {
    throw Errorf(
        "--subtitles {}: only .srt and .vtt are supported (the Murmurdeck's .json transcript is not a subtitle "
        "format — download the .srt or .vtt instead)",
        base::Quote(path));
  }
}

// Returns the script's path and the function that deletes it. The caller owns the file and must
// run that function once ffmpeg is done with it.
std::pair<std::string, std::function<void()>> convertSubtitlesToASS(const std::string& path) {
  std::string text;
  try {
    text = base::ReadFile(path);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "--subtitles");
  }
  vuro::Transcript transcript;
  try {
    transcript = vuro::ParseSRT(text);
  } catch (const std::exception&) {
    throw Wrapf(std::current_exception(), "--subtitles {}", base::Quote(path));
  }
  base::TempFile f("", "vux-viz-subs-*.ass");
  f.Write(highlight::BuildSubtitleASSScript(transcript, vizSubtitleStyle()));
  f.Close();
  // The script's path reaches the filter quoted and escaped (FilterPath),
  // whatever it holds.
  std::string kept = f.Release();
  // The path is captured by value because the function outlives this call. It swallows a failed
  // removal since visualizeAudio runs it from a destructor, where an escaping exception would end
  // the program.
  return {kept, [kept] {
            try {
              base::Remove(kept);
            } catch (const std::exception&) {
            }
          }};
}

// Input 0 is the picture and input 1 the audio in both branches; the graphs and the final -map
// options count on that order.
std::vector<std::string> buildVisualizeArgs(const std::string& audio, const std::string& cover,
                                            const std::string& ass, const std::string& output,
                                            const std::string& style, int64_t W, int64_t H) {
  // The strip is a quarter of the height, at least one pixel: 1080 gives 270, and 3 gives 1
  // instead of 0.
  int64_t S = std::max<int64_t>(1, H / 4);
  // showcqt refuses a picture of an odd height ("invalid dimension").
  if (style == "showcqt") S = std::max<int64_t>(2, S - S % 2);
  const std::string wave = visualizationFilter(style, fmt::format("{}x{}", W, S));
  // With subtitles the overlay writes [vm], which the subtitle filter turns into [v]; without them
  // it writes [v] itself. Either way -map finds [v].
  const std::string last = ass.empty() ? "[v]" : "[vm]";
  std::vector<std::string> args = {"-y", "-hide_banner", "-loglevel", "warning", "-stats"};
  // The background never ends: the overlay ends with the waveform, that is
  // with the audio (-shortest alone lets the picture run on for up to about
  // two seconds).
  std::string graph;
  if (!cover.empty()) {
    const std::vector<std::string> demuxer = base::FFmpegStillInput(cover);
    args.insert(args.end(), demuxer.begin(), demuxer.end());
    // ffmpeg applies input options to the next -i, so the demuxer options and -loop must stand
    // before the cover and not before the audio.
    args.insert(args.end(), {"-loop", "1", "-i", base::FFmpegFile(cover), "-i", base::FFmpegFile(audio)});
    // The cover is fitted into nine tenths of the canvas and centred: 1080 x 1350 gives a box of
    // 972 x 1216, the 1215 raised to an even number.
    graph = fmt::format(
        "[0:v]scale={}:{}:force_original_aspect_ratio=decrease,pad={}:{}:(ow-iw)/2:(oh-ih)/2:color={},setsar=1,"
        "fps=30[bg];[1:a]{}[wave];[bg][wave]overlay=0:H-h:format=auto:shortest=1{}",
        evenUp(W * 9 / 10), evenUp(H * 9 / 10), W, H, kVizBackground, wave, last);
  } else {
    args.insert(args.end(),
                {"-f", "lavfi", "-i", fmt::format("color=c={}:s={}x{}:r=30", kVizBackground, W, H), "-i", base::FFmpegFile(audio)});
    graph = fmt::format("[1:a]{}[wave];[0:v][wave]overlay=0:H-h:format=auto:shortest=1{}", wave, last);
  }
  // Comes after the overlay so that the captions are drawn on top of the finished picture.
  if (!ass.empty()) graph += ";" + subtitleChain("[vm]", "[v]", ass);
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[v]", "-map", "1:a", "-c:v", "libx264", "-pix_fmt",
                           "yuv420p", "-movflags", "+faststart", "-c:a", "aac", "-b:a", "128k", "-ac", "2",
                           "-shortest"});
  const std::vector<std::string> out = base::FFmpegVideoOutput(output);
  args.insert(args.end(), out.begin(), out.end());
  return args;
}

VisualizeResult visualizeAudio(const Context& ctx, const std::string& ffmpeg, const VisualizeJob& job) {
  std::string ass;
  // Starts as a function that does nothing, because Cleanup calls it even without subtitles and
  // calling an empty std::function throws.
  std::function<void()> removeASS = [] {};
  if (!job.Subtitles.empty()) std::tie(ass, removeASS) = convertSubtitlesToASS(job.Subtitles);
  // Deletes the script when the function is left, also when ffmpeg fails and runToolFFmpeg throws.
  struct Cleanup {
    std::function<void()>& f;
    ~Cleanup() { f(); }
  } cleanup{removeASS};
  runToolFFmpeg(ctx, ffmpeg, buildVisualizeArgs(job.Audio, job.Cover, ass, job.Output, job.Style, job.Width, job.Height));
  // Filled by position: the values must follow the order of the fields, and two swapped strings
  // would still compile.
  return VisualizeResult{job.Aspect, job.Cover, ffmpeg, job.Height, job.Audio, job.Output, job.Style, job.Subtitles,
                         job.Width};
}

}  // namespace vux::mediatools
