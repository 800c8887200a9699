// Long recordings in pieces: the chunk plan cut at silences, the silence
// finder, the copy of one span of the audio into a file of its own (and the
// ffmpeg run into a temporary file it shares with the audio preparation),
// and the merge of the pieces' transcripts onto one timeline.
#include <re2/re2.h>

#include <cmath>
#include <limits>
#include <memory>

#include "base/ffmpeg_args.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/unicode.h"
#include "highlight/transcribe/transcribe.h"

namespace vux::highlight {

TranscribeLimits transcribeLimits;

std::vector<chunkSpan> transcribeChunkSpans(const std::vector<double>& silenceMidpoints, double totalS,
                                            double chunkS) {
  if (chunkS <= 0) chunkS = 300;
  const double chunks = std::ceil(totalS / chunkS);
  if (!(chunks >= 2)) return {chunkSpan{0, totalS}};
  const int n = static_cast<int>(chunks);
  const double step = totalS / n;
  std::vector<chunkSpan> spans;
  double prev = 0;
  for (int i = 1; i < n; i++) {
    const double target = i * step;
    double candidate = target;
    double best = std::numeric_limits<double>::infinity();
    bool found = false;
    for (double m : silenceMidpoints) {
      const double d = std::fabs(m - target);
      if (d < best) {
        best = d;
        candidate = m;
        found = true;
      }
    }
    if (!found || best > transcribeLimits.SilenceSnapS) candidate = target;
    const double cut = candidate - prev > transcribeLimits.MinChunkS ? candidate : target;
    spans.push_back(chunkSpan{prev, cut});
    prev = cut;
  }
  spans.push_back(chunkSpan{prev, totalS});
  return spans;
}

std::vector<double> parseSilenceMidpoints(std::string_view text) {
  static const RE2 pattern(R"(silence_(start|end): ([0-9]+(?:\.[0-9]+)?))");
  std::vector<double> out;
  re2::StringPiece input(text.data(), text.size());
  std::string kind, value;
  std::optional<double> open;
  while (RE2::FindAndConsume(&input, pattern, &kind, &value)) {
    double v = 0;
    try {
      v = base::ParseFloat(value);
    } catch (const std::exception&) {
      continue;
    }
    if (kind == "start") {
      open = v;
    } else if (open) {
      out.push_back((*open + v) / 2);
      open.reset();
    }
  }
  return out;
}

std::vector<double> detectSilences(const Context& ctx, const std::string& ffmpeg, const std::string& audioPath) {
  base::RunOptions run;
  run.argv = {ffmpeg, "-hide_banner", "-nostats", "-i", base::FFmpegFile(audioPath), "-af", "silencedetect=noise=-35dB:d=0.35",
              "-f", "null", "-"};
  run.combined_output = true;
  run.ctx = ctx;
  base::RunResult r;
  try {
    r = base::RunUnchecked(run);
  } catch (const std::exception&) {
    return {};
  }
  if (!r.success()) return {};
  return parseSilenceMidpoints(r.out);
}

ExtractedSpan ffmpegToTempFile(const Context& ctx, std::vector<std::string> argv, std::string_view pattern,
                               const LogWriter& logWriter, std::string_view failure) {
  base::TempFile tmp("", pattern);
  tmp.Close();
  base::RunOptions run;
  run.argv = std::move(argv);
  run.argv.push_back(base::FFmpegFile(tmp.path()));
  run.discard_stdout = true;
  run.ctx = ctx;
  if (logWriter) {
    run.on_stderr = logWriter;
    run.output_cap = 64 * 1024;
  } else {
    run.inherit_stderr = true;
  }
  try {
    base::Run(run);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), failure);
  }
  // Still a temporary file until its user is done: shared by the clean-up.
  auto kept = std::make_shared<base::TempFile>(std::move(tmp));
  return ExtractedSpan{kept->path(), [kept] { kept->Remove(); }};
}

ExtractedSpan extractAudioSpan(const Context& ctx, const std::string& ffmpeg, const std::string& audioPath,
                               const LogWriter& logWriter, double start, double end) {
  std::vector<std::string> argv = {ffmpeg, "-y", "-hide_banner", "-loglevel", "warning",
                                   "-ss", fmt::format("{:.3f}", start), "-t", fmt::format("{:.3f}", end - start),
                                   "-i", base::FFmpegFile(audioPath)};
  // MP4 audio (the extracted track, or an M4A sent as it is) is copied. Any
  // other audio sent as it is holds codecs MP4 cannot carry (PCM, FLAC,
  // Vorbis) or that a copy would leave with a wrong header (a FLAC chunk
  // keeps the whole file's length): it is encoded as the extracted track is.
  if (base::ToLower(base::filepath::Ext(audioPath)) == ".m4a") {
    argv.insert(argv.end(), {"-c", "copy"});
  } else {
    argv.insert(argv.end(), {"-vn", "-c:a", "aac", "-b:a", "48k", "-ac", "1"});
  }
  ExtractedSpan span = ffmpegToTempFile(ctx, std::move(argv), "vux-transcribe-chunk-*.m4a", logWriter,
                                        "ffmpeg chunk extraction failed");
  span.MIMEType = "audio/mp4";
  return span;
}

vuro::Transcript mergeChunkTranscripts(const std::vector<chunkSpan>& spans,
                                       const std::vector<std::optional<vuro::Transcript>>& transcripts,
                                       double totalS) {
  vuro::Transcript out;
  for (size_t i = 0; i < transcripts.size() && i < spans.size(); i++) {
    if (!transcripts[i]) continue;
    const vuro::Transcript& t = *transcripts[i];
    if (out.Language.empty()) out.Language = t.Language;
    const double shift = spans[i].start;
    for (vuro::TranscriptSegment seg : t.Segments) {
      seg.StartS += shift;
      seg.EndS += shift;
      for (vuro::WordTiming& w : seg.Words) {
        w.StartS += shift;
        w.EndS += shift;
      }
      out.Segments.push_back(std::move(seg));
    }
  }
  out.Sanitize(totalS);
  return out;
}

}  // namespace vux::highlight
