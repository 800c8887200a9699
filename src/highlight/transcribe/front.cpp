// The front of transcription: the cache, the audio sent to Gemini, the
// choice between one request and a chunked run (three chunks at a time, the
// first failure cancelling the rest), and the fallback from the speech model
// to a text model when the service rejects the speech model.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/ffmpeg_args.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/process.h"
#include "base/unicode.h"
#include "geminiaccess/geminiaccess.h"
#include "highlight/gemini.h"
#include "highlight/transcribe/transcribe.h"

namespace vux::highlight {

namespace {

// Runs a cleanup once when the scope ends, however it ends.
class RunOnExit {
 public:
  explicit RunOnExit(Cleanup c) : c_(std::move(c)) {}
  ~RunOnExit() { Run(); }
  RunOnExit(const RunOnExit&) = delete;
  RunOnExit& operator=(const RunOnExit&) = delete;
  // The callback is moved out before it is called, so an early Run() leaves the destructor nothing
  // to do. Exceptions are swallowed because the destructor may run while another exception is
  // unwinding, where a second one would end the process.
  void Run() {
    if (!c_) return;
    Cleanup c = std::move(c_);
    c_ = nullptr;
    try {
      c();
    } catch (...) {
    }
  }

 private:
  Cleanup c_;
};

// Lets transcribeChunked tell the chunk that really failed from the chunks that stopped because of
// it.
bool isCancellation(const std::exception_ptr& err) { return errors::As<CanceledError>(err) != nullptr; }

// Three slots shared by the chunk workers; a wait gives up when the run's
// context ends.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  // True means a slot was taken and the caller must Release() it; false means none was taken, so
  // Release() must not follow.
  bool Acquire(const Context& ctx) {
    std::unique_lock<std::mutex> lk(mu_);
    while (free_ == 0) {
      if (ctx.Done()) return false;
      // The time limit matters: WakeAll() notifies without holding the mutex, so its signal can
      // fall between the Done() test and this wait. Such a lost signal costs about 20 ms rather
      // than a hang.
      cv_.wait_for(lk, std::chrono::milliseconds(20));
    }
    // Tested again because a failing chunk cancels the run and then frees its slot: a waiter that
    // gets the slot must not start new work.
    if (ctx.Done()) return false;
    free_--;
    return true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      free_++;
    }
    cv_.notify_one();
  }
  void WakeAll() { cv_.notify_all(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  int free_;
};

}  // namespace

// The type for audio that can be sent as it is, judged by extension in any case ("TALK.MP3" gives
// audio/mp3). Empty means the file has to be extracted first.
std::string audioMIMEType(const std::string& path) {
  const std::string ext = base::ToLower(base::filepath::Ext(path));
  static const std::pair<const char*, const char*> types[] = {
      {".m4a", "audio/mp4"},   {".aac", "audio/aac"},   {".mp3", "audio/mp3"},
      {".wav", "audio/wav"},   {".flac", "audio/flac"}, {".ogg", "audio/ogg"}};
  for (const auto& [e, mime] : types)
    if (ext == e) return mime;
  return "";
}

PreparedAudio PrepareTranscribeAudio(const Context& ctx, const std::string& ffmpeg, const std::string& input,
                                     const Progressf& progress, const LogWriter& logWriter,
                                     const vuro::MediaProbe& probe) {
  // Audio whose length ffmpeg only estimated is extracted: the extracted
  // file's length is exact, and bounds the transcript.
  if (probe.W == 0 && !probe.DurationEstimated) {
    const std::string mime = audioMIMEType(input);
    if (!mime.empty()) {
      std::optional<base::FileInfo> info;
      try {
        info = base::Stat(input);
      } catch (const std::exception&) {
      }
      // Up to 52,428,800 bytes go out unchanged. The clean-up does nothing because the path is the
      // user's own file. A failed Stat leaves info empty and falls through to the extraction.
      if (info && info->size <= 50LL * 1024 * 1024) return PreparedAudio{input, mime, [] {}};
    }
  }
  if (progress) progress("[vux] extracting audio...");
  // Mono AAC at 48 kbit/s keeps the upload small: an hour is about 21.6 MB. The caller takes over
  // the temporary file through the returned Cleanup.
  ExtractedSpan audio = ffmpegToTempFile(ctx,
                                         {ffmpeg, "-y", "-hide_banner", "-loglevel", "warning", "-stats", "-i",
                                          base::FFmpegFile(input), "-vn", "-c:a", "aac", "-b:a", "48k", "-ac", "1"},
                                         "vux-transcribe-*.m4a", logWriter, "ffmpeg audio extraction failed");
  return PreparedAudio{audio.Path, "audio/mp4", audio.Cleanup};
}

vuro::Transcript transcribeChunked(const Context& ctx, const std::string& ffmpeg, const std::string& audioPath,
                                   const std::string& mimeType, const TranscribeFunc& fn, double totalS,
                                   double chunkS, const LogWriter& logWriter, const Progressf& progress) {
  (void)mimeType;  // each chunk is sent as the type of the file it is cut into
  // When no silences are found the cuts fall at even steps. For 1000 s and chunks of 300 s,
  // ceil(3.33) gives 4 spans with cuts at or near 250, 500 and 750 s.
  const std::vector<chunkSpan> spans = transcribeChunkSpans(detectSilences(ctx, ffmpeg, audioPath), totalS, chunkS);
  const int n = static_cast<int>(spans.size());
  if (progress) {
    progress(fmt::format("[vux] long audio ({:.0f} min) — transcribing in {} chunks so timestamps stay anchored",
                         totalS / 60, n));
  }
  Context run = ctx.WithCancel();
  Slots slots(kChunkSlots);
  // Wake waiting workers at once when the run is cancelled.
  const uint64_t wake = run.OnCancel([&slots] { slots.WakeAll(); });
  // Both vectors get their full size before a thread starts, and each worker writes only its own
  // index, so they need no lock. They are read after the joins.
  std::vector<std::optional<vuro::Transcript>> results(spans.size());
  std::vector<std::exception_ptr> errs(spans.size());
  std::vector<std::thread> workers;
  workers.reserve(spans.size());
  for (int i = 0; i < n; i++) {
    // One thread is started for each chunk and the slots limit how many work at once. The index is
    // captured by value because the loop changes it; the locals captured by reference outlive the
    // threads, which are joined below.
    workers.emplace_back([&, i] {
      const auto idx = static_cast<size_t>(i);
      if (!slots.Acquire(run)) {
        errs[idx] = run.Err() ? run.Err() : std::make_exception_ptr(CanceledError());
        return;
      }
      try {
        ExtractedSpan piece;
        try {
          piece = extractAudioSpan(run, ffmpeg, audioPath, logWriter, spans[idx].start, spans[idx].end);
        } catch (...) {
          errs[idx] = std::current_exception();
          // Cancelling comes before releasing, so the worker that gets this slot already sees the
          // cancelled run.
          run.Cancel();
          slots.Release();
          return;
        }
        // Lives inside the outer try, so the piece is deleted before the slot is released and the
        // chunk files on disk stay bounded by the slots.
        RunOnExit removePiece(piece.Cleanup);
        try {
          // Chunks are numbered from 1. The times returned count from the start of the piece;
          // mergeChunkTranscripts adds the span's start.
          results[idx] = fn(run, piece.Path, piece.MIMEType, i + 1, n, spans[idx].Dur());
        } catch (...) {
          errs[idx] = std::make_exception_ptr(Wrapf(std::current_exception(), "transcribing chunk {}/{}", i + 1, n));
          run.Cancel();
        }
      } catch (...) {
        // An exception leaving a thread's function would end the process, so anything still loose
        // is stored here.
        errs[idx] = std::current_exception();
        run.Cancel();
      }
      slots.Release();
    });
  }
  for (std::thread& t : workers) t.join();
  // The hook refers to slots, so it is removed before slots goes out of scope.
  run.RemoveOnCancel(wake);
  run.Cancel();
  // Real failures go first: if chunk 3 fails, chunks 1 and 2 may hold mere cancellations at lower
  // indexes. Next comes the caller's own cancellation, then whatever is left, so the merge is
  // reached only when no chunk failed.
  for (const std::exception_ptr& e : errs)
    if (e && !isCancellation(e)) std::rethrow_exception(e);
  if (std::exception_ptr e = ctx.Err()) std::rethrow_exception(e);
  for (const std::exception_ptr& e : errs)
    if (e) std::rethrow_exception(e);
  return mergeChunkTranscripts(spans, results, totalS);
}

vuro::Transcript runTranscription(const Context& ctx, const std::string& audioPath, const std::string& mimeType,
                                  const TranscribeFunc& fn, double chunkS, const TranscribeOpts& opts) {
  const double duration = opts.Probe.Duration;
  // The margin avoids splitting audio just over the limit: with 300 s chunks, 350 s is one
  // request, while 361 s becomes two pieces of about 180 s. An unknown length of 0 is also one
  // request.
  if (duration > 1.2 * chunkS) {
    return transcribeChunked(ctx, opts.FFmpeg, audioPath, mimeType, fn, duration, chunkS, opts.LogWriter,
                             opts.Progress);
  }
  return fn(ctx, audioPath, mimeType, 0, 0, duration);
}

ResolvedTranscript ResolveTranscript(const Context& ctx, const TranscribeOpts& in) {
  TranscribeOpts opts = in;
  const Progressf& progress = opts.Progress;
  if (!opts.Force) {
    if (std::optional<CachedTranscript> hit = loadCachedTranscript(opts.Input, kSTTModel)) {
      if (progress) {
        progress(fmt::format("[vux] reusing cached transcript ({} — pass --force to re-transcribe)", hit->Path));
      }
      return ResolvedTranscript{std::move(hit->Transcript), true, TranscriptBound(opts.Probe)};
    }
  }
  if (!opts.Gemini) throw Error("internal: TranscribeOpts.Gemini is required on a cache miss");
  // Asked for before the audio is prepared, so a failure here costs no ffmpeg run. A cache hit
  // returns earlier and needs no source.
  opts.Gemini->Get(ctx);

  PreparedAudio audio = PrepareTranscribeAudio(ctx, opts.FFmpeg, opts.Input, progress, opts.LogWriter, opts.Probe);
  RunOnExit cleanup(audio.Cleanup);
  // A length ffmpeg estimated from the bitrate (a VBR MP3 without a length
  // header, raw ADTS) may be far off: the extracted audio's own length, which
  // is exact, bounds the chunks and the transcript's times instead.
  if (opts.Probe.DurationEstimated) {
    const double estimate = opts.Probe.Duration;
    // An estimated length made PrepareTranscribeAudio extract, so this path is the extracted file.
    // The correction lands in the local copy of the options, which runTranscription reads.
    opts.Probe.Duration = ProbeMedia(ctx, opts.FFmpeg, audio.Path).Duration;
    opts.Probe.DurationEstimated = false;
    if (progress) {
      progress(fmt::format("[vux] ffmpeg only estimated the input's length ({:.1f}s); the audio is {:.1f}s", estimate,
                           opts.Probe.Duration));
    }
  }

  geminiaccess::Source* src = opts.Gemini.get();
  // In a chunked run this is called from several threads at once, and so is the progress callback
  // it passes on.
  TranscribeFunc stt = [&](const Context& c, const std::string& path, const std::string& mime, int chunk,
                           int count, double dur) {
    return transcribeWithSTT(c, src, opts.FFmpeg, path, mime, dur, opts.Language, chunk, count, progress);
  };
  vuro::Transcript t;
  try {
    t = runTranscription(ctx, audio.Path, audio.MIMEType, stt, transcribeLimits.STTChunkS, opts);
  } catch (const std::exception&) {
    std::exception_ptr err = std::current_exception();
    if (!isAPIRejection(err)) throw;
    if (progress) {
      progress(fmt::format("[vux] {} unavailable ({}) — falling back to prompt-based transcription", kSTTModel,
                           ErrorText(err)));
    }
    const std::string model = opts.Model.empty() ? TextModels().front() : opts.Model;
    TranscribeFunc prompt = [&](const Context& c, const std::string& path, const std::string& mime, int chunk,
                                int count, double dur) {
      return transcribeWithRetry(c, src, path, mime, opts.Language, dur, model, chunk, count, progress);
    };
    // Starts over on the whole audio with its own chunk length; chunks the speech model had
    // finished are not reused.
    t = runTranscription(ctx, audio.Path, audio.MIMEType, prompt, transcribeLimits.PromptChunkS, opts);
  }
  if (t.Segments.empty()) throw Error("Gemini returned no transcript segments — is there speech in this file?");

  const double duration = opts.Probe.Duration;
  // Only a warning, and only above five minutes: for 3600 s of audio it appears when the last
  // segment ends before 3240 s.
  if (duration > 300 && t.Segments.back().EndS < 0.9 * duration) {
    if (progress) {
      progress(fmt::format(
          "[vux] warning: transcript ends at {:.0f}s but the audio is {:.0f}s — timestamps may have drifted, and "
          "clips cut from them may not match the video",
          t.Segments.back().EndS, duration));
    }
  }
  // Stored under the speech model's name even when the text model produced it, because the lookup
  // above uses that name. Force skips the lookup but still replaces the entry.
  saveCachedTranscript(opts.Input, kSTTModel, t);
  cleanup.Run();
  return ResolvedTranscript{std::move(t), false, opts.Probe.Duration};
}

}  // namespace vux::highlight
