// Transcription of a media file with Gemini: the transcript cache, the small
// audio file made from the input, long recordings cut into chunks at
// silences and transcribed three at a time, the speech-to-text model tried
// first and prompt-based transcription with a text model as the fallback.
//
// ResolveTranscript and PrepareTranscribeAudio are what callers use; the
// lower-level steps are declared here for their own tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json.h"
#include "geminiclient/geminiclient.h"
#include "highlight/gemini.h"
#include "highlight/highlight.h"
#include "vuro/probe.h"
#include "vuro/transcript.h"

namespace vux::geminiaccess {
class Source;
}

namespace vux::highlight {

// Receives ffmpeg's standard error; empty means the process's own.
using LogWriter = std::function<void(std::string_view)>;

// The speech-to-text model; also the model name in every cache key.
inline constexpr const char* kSTTModel = "gemini-3.5-transcribe";

struct TranscribeOpts {
  std::string FFmpeg;
  std::string Input;
  std::string Language;  // hint for both back ends; "" = detect
  std::string Model;     // text model of the fallback; "" = the default text model
  std::shared_ptr<geminiaccess::Source> Gemini;  // required when the cache does not answer
  vuro::MediaProbe Probe;                        // of Input: Duration and W are used
  bool Force = false;                            // do not read the cache
  highlight::Progressf Progress;
  highlight::LogWriter LogWriter;
};

struct ResolvedTranscript {
  vuro::Transcript Transcript;
  bool Cached = false;
  // The input's real length, which bounds the transcript's times: the
  // probe's, or the extracted audio's when the probe only estimated it; 0
  // when unknown (an estimate answered from the cache).
  double DurationS = 0;
};

// The input's transcript from the cache, or made with Gemini and then
// cached. Temporary audio is removed and uploaded files are deleted on every
// path, failures and cancellation included.
ResolvedTranscript ResolveTranscript(const Context& ctx, const TranscribeOpts& opts);

struct PreparedAudio {
  std::string Path;
  std::string MIMEType;
  highlight::Cleanup Cleanup;  // removes the temporary file, when one was made
};

// An audio-only input of a known type and at most 50 MiB, whose length
// ffmpeg read rather than estimated, as it is; anything else extracted to
// mono AAC at 48 kb/s in a "vux-transcribe-*.m4a" file.
// Nothing is left behind when it throws.
PreparedAudio PrepareTranscribeAudio(const Context& ctx, const std::string& ffmpeg, const std::string& input,
                                     const Progressf& progress, const LogWriter& logWriter,
                                     const vuro::MediaProbe& probe);

// ---- lower-level steps ----------------------------------------------------------

// One back end over one piece of audio: chunk and count are 1-based for a
// chunk of a longer recording and both 0 for the whole recording; the
// transcript's times count from the start of the given audio.
using TranscribeFunc = std::function<vuro::Transcript(const Context& ctx, const std::string& audioPath,
                                                      const std::string& mimeType, int chunk, int count,
                                                      double durationS)>;

// The lengths that shape a run: the chunk length of each back end, how far a
// cut may move to reach a silence, and how long a chunk must at least be for
// a cut to move. Tests shorten them.
struct TranscribeLimits {
  double STTChunkS = 1500;
  double PromptChunkS = 300;
  double SilenceSnapS = 20;
  double MinChunkS = 60;
};
extern TranscribeLimits transcribeLimits;

// The MIME type of an audio file that may be sent as it is, by lower-cased
// extension; "" for anything else.
std::string audioMIMEType(const std::string& path);

vuro::Transcript runTranscription(const Context& ctx, const std::string& audioPath, const std::string& mimeType,
                                  const TranscribeFunc& fn, double chunkS, const TranscribeOpts& opts);
vuro::Transcript transcribeChunked(const Context& ctx, const std::string& ffmpeg, const std::string& audioPath,
                                   const std::string& mimeType, const TranscribeFunc& fn, double totalS,
                                   double chunkS, const LogWriter& logWriter, const Progressf& progress);

// At most this many chunks are cut and transcribed at the same time.
inline constexpr int kChunkSlots = 3;

struct chunkSpan {
  double start = 0;
  double end = 0;
  double Dur() const { return end - start; }
  bool operator==(const chunkSpan&) const = default;
};

// The chunk plan: contiguous spans over [0, total], cut near the even
// targets, moved to a nearby silence midpoint when that keeps the chunk long
// enough.
std::vector<chunkSpan> transcribeChunkSpans(const std::vector<double>& silenceMidpoints, double totalS,
                                            double chunkS);
// Midpoints of the silences ffmpeg's silencedetect finds; empty when ffmpeg
// fails.
std::vector<double> detectSilences(const Context& ctx, const std::string& ffmpeg, const std::string& audioPath);
std::vector<double> parseSilenceMidpoints(std::string_view ffmpegOutput);

struct ExtractedSpan {
  std::string Path;
  highlight::Cleanup Cleanup;  // removes the file
  std::string MIMEType;        // of a cut span: the type its file is sent as
};
// Runs ffmpeg with argv followed by a new temporary file named from pattern
// (standard error to the log writer, else ours; standard output discarded).
// On failure the file is removed and the error reads "<failure>: <cause>".
ExtractedSpan ffmpegToTempFile(const Context& ctx, std::vector<std::string> argv, std::string_view pattern,
                               const LogWriter& logWriter, std::string_view failure);
// [start, end] of the audio in a "vux-transcribe-chunk-*.m4a" file, sent as
// audio/mp4: copied from MP4 audio (".m4a"), else encoded to mono AAC at
// 48 kb/s as extracted audio is (a copy of PCM, FLAC or Vorbis cannot go
// into MP4). Nothing is left behind when it throws.
ExtractedSpan extractAudioSpan(const Context& ctx, const std::string& ffmpeg, const std::string& audioPath,
                               const LogWriter& logWriter, double start, double end);
// The chunk transcripts moved onto one timeline; missing ones are skipped.
vuro::Transcript mergeChunkTranscripts(const std::vector<chunkSpan>& spans,
                                       const std::vector<std::optional<vuro::Transcript>>& transcripts,
                                       double totalS);

// ---- transcript cache -----------------------------------------------------------

// ~/.vux/transcripts, or $TMPDIR/vux-transcripts (/tmp when unset) when the
// home directory is unknown.
std::string transcriptCacheDir();
// The entry of a media file under a model; "" when the file cannot be
// examined.
std::string transcriptCachePath(const std::string& mediaPath, const std::string& model);
struct CachedTranscript {
  vuro::Transcript Transcript;
  std::string Path;
};
// A readable entry with at least one segment, else nothing.
std::optional<CachedTranscript> loadCachedTranscript(const std::string& mediaPath, const std::string& model);
// Best effort: a failure is ignored.
void saveCachedTranscript(const std::string& mediaPath, const std::string& model, const vuro::Transcript& t);

// ---- requests -----------------------------------------------------------------------

// Uploads the audio, reports progressLine, and sends one request to model:
// the lead parts, then the uploaded file. The upload is deleted when the
// request is done, whatever happened; cancelled while the upload is in
// flight, it waits at most UploadCancelGrace (highlight/gemini.h) for the
// upload's reply so that the stored file can be deleted too. A failed
// request reads "transcribing: %w".
geminiclient::GenerateContentResponse sendWithUploadedAudio(
    const Context& ctx, geminiclient::Client& client, const std::string& audioPath, const std::string& mimeType,
    const std::string& model, std::vector<geminiclient::Part> lead, const geminiclient::GenerateContentConfig& config,
    const std::string& progressLine, const Progressf& progress);

// ---- speech-to-text back end ----------------------------------------------------

// The reply stopped at the model's output ceiling.
extern const errors::Sentinel errSTTMaxTokens;

vuro::Transcript transcribeWithSTT(const Context& ctx, geminiaccess::Source* src, const std::string& ffmpeg,
                                   const std::string& audioPath, const std::string& mimeType, double durationS,
                                   const std::string& language, int chunk, int count, const Progressf& progress);
vuro::Transcript transcribeSTTOnce(const Context& ctx, geminiaccess::Source* src, const std::string& audioPath,
                                   const std::string& mimeType, const std::string& language, double durationS,
                                   int chunk, int count, const Progressf& progress);
vuro::Transcript transcribeWithSTTClient(const Context& ctx, geminiclient::Client& client,
                                         const std::string& audioPath, const std::string& mimeType,
                                         const std::string& language, double durationS, int chunk, int count,
                                         const Progressf& progress);

struct TranscriptionSegments {
  std::vector<vuro::TranscriptSegment> Segments;
  std::string LanguageCode;
  int Skipped = 0;  // words without valid timings and records with text but no words
};
// Timed words grouped into sentences of at most longestS seconds (<= 0: 12),
// never across records; speakers named "Speaker N" when there are two or more.
TranscriptionSegments SegmentsFromTranscriptions(const std::vector<geminiclient::AudioTranscription>& records,
                                                 double longestS);

std::vector<std::string> sttLanguageCodes(std::string_view hint);
// "1.5s" or "1.5" as seconds; nothing for empty, negative or not a number.
std::optional<double> parseOffsetSeconds(std::string_view text);
bool endsSentence(std::string_view word);
std::string sttFFmpegBin(const std::string& ffmpeg);

// ---- prompt-based back end ------------------------------------------------------

vuro::Transcript transcribeWithRetry(const Context& ctx, geminiaccess::Source* src, const std::string& audioPath,
                                     const std::string& mimeType, const std::string& language, double durationS,
                                     const std::string& model, int chunk, int count, const Progressf& progress);
vuro::Transcript transcribeWithGemini(const Context& ctx, geminiaccess::Source* src, const std::string& audioPath,
                                      const std::string& mimeType, const std::string& language, double durationS,
                                      const std::string& model, int chunk, int count, const Progressf& progress);
vuro::Transcript transcribeWithGeminiClient(const Context& ctx, geminiclient::Client& client,
                                            const std::string& audioPath, const std::string& mimeType,
                                            const std::string& language, double durationS,
                                            const std::string& model, int chunk, int count,
                                            const Progressf& progress);

// The instructions sent with the audio, and the reply's schema.
std::string transcriptPrompt(const std::string& language, double durationS, int chunk, int count);
json::Value transcriptSchema();

// "MM:SS", "H:MM:SS" or plain non-negative seconds; throws "bad timestamp %q".
double parseClockTime(std::string_view text);
// "%d:%02d" below an hour, else "%d:%02d:%02d", of the rounded seconds.
std::string clockString(double seconds);

}  // namespace vux::highlight
