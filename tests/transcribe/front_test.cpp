// The transcription front: the audio sent to Gemini, one request or chunks,
// three chunks at a time with the first failure cancelling the rest, and
// ResolveTranscript end to end against the fake Gemini on real speech.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/filepath.h"
#include "base/process.h"
#include "fixtures.h"
#include "highlight/highlight.h"

namespace vux::highlight {
namespace {

using namespace testing;
using std::chrono::milliseconds;

std::string ffmpeg() { return testsupport::media::FFmpeg(); }

// ---- the audio sent ------------------------------------------------------------

TEST(PrepareAudio, AudioFilesGoAsTheyAreOthersAreExtracted) {
  // Must come before the calls below: it points $TMPDIR at an empty folder, where the extracted
  // audio is then looked for and counted.
  PrivateDirs dirs;
  // The upper-case extension checks that the MIME type is found whatever the case of the name.
  const std::string mp3 = testsupport::speech::Audio(dirs.home.path(), 1, "TALK.MP3");
  std::vector<std::string> said;
  Progressf print = [&](const std::string& s) { said.push_back(s); };
  PreparedAudio a = PrepareTranscribeAudio(bg(), ffmpeg(), mp3, print, nullptr, ProbeMedia(bg(), ffmpeg(), mp3));
  EXPECT_EQ(a.Path, mp3);
  EXPECT_EQ(a.MIMEType, "audio/mp3");
  // Cleanup can be called on either kind of result. Here the path is the user's own file, so it
  // must leave that file alone; for extracted audio it must delete the file.
  a.Cleanup();
  EXPECT_TRUE(base::Exists(mp3));
  EXPECT_TRUE(said.empty());

  // Over 50 MiB, or with a picture, the audio is extracted to mono AAC.
  const std::string big = dirs.home.Join("big.mp3");
  base::CopyFile(mp3, big, 0644, false);
  // Growing the file with truncate pads it with zero bytes up to 60 MiB. That passes the size
  // limit while the speech at its start stays decodable, which is why the extracted audio still
  // lasts about 11 s.
  ASSERT_EQ(::truncate(big.c_str(), 60LL << 20), 0);
  struct Case {
    std::string name, input;
  } cases[] = {{"too big", big}, {"video", speech().video()}};
  for (const Case& c : cases) {
    said.clear();
    std::string log;
    PreparedAudio x = PrepareTranscribeAudio(bg(), ffmpeg(), c.input, print, [&](std::string_view s) { log += s; },
                                             ProbeMedia(bg(), ffmpeg(), c.input));
    EXPECT_EQ(x.MIMEType, "audio/mp4") << c.name;
    EXPECT_EQ(base::filepath::Dir(x.Path), dirs.tmp.path()) << c.name;
    EXPECT_EQ(base::filepath::Base(x.Path).rfind("vux-transcribe-", 0), 0u) << c.name;
    // The comparison is with the whole list, so a second progress line would fail it too.
    EXPECT_EQ(said, std::vector<std::string>{"[vux] extracting audio..."}) << c.name;
    EXPECT_NE(log.find("size="), std::string::npos) << c.name << ": ffmpeg's -stats go to the log writer";
    vuro::MediaProbe p = ProbeMedia(bg(), ffmpeg(), x.Path);
    // A width of zero is how the probe reports that there is no picture, so the video stream was
    // dropped.
    EXPECT_EQ(p.W, 0) << c.name;
    EXPECT_EQ(p.AudioCodec, "aac") << c.name;
    EXPECT_NEAR(p.Duration, 11.1, 0.3) << c.name;
    x.Cleanup();
    EXPECT_TRUE(dirs.leftovers().empty()) << c.name;
  }

  // A file ffmpeg cannot read: the error, and nothing left behind.
  const std::string junk = dirs.home.Join("junk.mp4");
  base::WriteFile(junk, "not media", 0644);
  // The probe is passed in empty because junk could not be probed. With a null progress function
  // the call must still come through to ffmpeg's own failure.
  EXPECT_EQ(ErrorOf([&] { PrepareTranscribeAudio(bg(), ffmpeg(), junk, nullptr, [](std::string_view) {}, {}); }),
            "ffmpeg audio extraction failed: exit status 1");
  EXPECT_TRUE(dirs.leftovers().empty());
}

// ---- one request or chunks --------------------------------------------------------

struct Call {
  // Chunks are numbered from 1; a request for the whole file carries 0 for both chunk and count.
  // The field duration is what the caller said the audio lasts, fileDuration what the file really
  // holds, and comparing them shows whether a chunk was cut where it was planned.
  int chunk, count;
  double duration, fileDuration;
  std::string mime;
};

// Takes the place of the speech model: it notes each call, how many ran at once, and answers with
// one segment. The function it hands out keeps a pointer to the recorder, which must therefore
// outlive the run.
struct Recorder {
  std::mutex mu;
  std::vector<Call> calls;
  std::atomic<int> inFlight{0}, maxInFlight{0};
  int holdMS = 0;
  TranscribeFunc fn() {
    return [this](const Context&, const std::string& path, const std::string& mime, int chunk, int count,
                  double dur) {
      int now = ++inFlight;
      // Raises the maximum without a lock. If another thread changed it first, the failed exchange
      // loads the new value into m and the test is made again, so a call that saw 2 cannot
      // overwrite a 3.
      for (int m = maxInFlight; now > m && !maxInFlight.compare_exchange_weak(m, now);) {
      }
      if (holdMS > 0) std::this_thread::sleep_for(milliseconds(holdMS));
      double fileDur = ProbeMedia(bg(), ffmpeg(), path).Duration;
      --inFlight;
      {
        // The lock is taken for the append alone; held during the sleep or the probe it would make
        // the calls run one after another and hide how many overlap.
        std::lock_guard<std::mutex> lk(mu);
        calls.push_back({chunk, count, dur, fileDur, mime});
      }
      vuro::Transcript t;
      // The time is relative to the chunk, as a model would give it. The merge has to add the
      // chunk's start: a chunk that begins at 8 s yields a segment at 8.5 s.
      t.Segments.push_back({0.5, 1.0, "", fmt::format("chunk {}", chunk), {}});
      return t;
    };
  }
};

TEST(ChunkedRun, WholeOrChunksByLength) {
  PrivateDirs dirs;
  TranscribeOpts opts;
  opts.FFmpeg = ffmpeg();
  struct Case {
    // The limit is 1.2 times the chunk length, inclusive: 1800 / 1500, 360 / 300 and 9.6 / 8 are
    // all exactly 1.2 and stay whole, while 9.61 is cut in two. An unknown length, given as 0,
    // also goes out whole.
    double duration, chunk;
    size_t calls;
  } cases[] = {{1800, 1500, 1}, {360, 300, 1}, {9.6, 8, 1}, {9.61, 8, 2}, {0, 8, 1}};
  for (const Case& c : cases) {
    Recorder rec;
    // The audio file is the same in each case; the decision rests on the probed length in the
    // options, so that is the value varied.
    opts.Probe.Duration = c.duration;
    vuro::Transcript t = runTranscription(bg(), speech().once(), "audio/mp4", rec.fn(), c.chunk, opts);
    ASSERT_EQ(rec.calls.size(), c.calls) << c.duration;
    if (c.calls == 1) {
      EXPECT_EQ(rec.calls[0].chunk, 0);
      EXPECT_EQ(rec.calls[0].count, 0);
      EXPECT_EQ(rec.calls[0].duration, c.duration);
    }
  }
  EXPECT_TRUE(dirs.leftovers().empty());
}

TEST(ChunkedRun, ThreeAtATimeMergedInOrder) {
  PrivateDirs dirs;
  ShortChunks limits;
  const std::string audio = speech().longAudio();
  const double total = ProbeMedia(bg(), ffmpeg(), audio).Duration;
  // The plan is computed separately with the same inputs as the run, so that each recorded call
  // can be held against the span it should have received. About 45 s of speech at 8 s a chunk
  // makes six.
  const std::vector<chunkSpan> spans =
      transcribeChunkSpans(detectSilences(bg(), ffmpeg(), audio), total, transcribeLimits.STTChunkS);
  ASSERT_EQ(spans.size(), 6u);
  Recorder rec;
  // Each call lasts at least a second, long enough for the others to start, so the highest count
  // reflects the limit and not lucky timing.
  rec.holdMS = 1000;
  std::vector<std::string> said;
  std::mutex mu;
  Progressf print = [&](const std::string& s) {
    std::lock_guard<std::mutex> lk(mu);
    said.push_back(s);
  };
  vuro::Transcript t = transcribeChunked(bg(), ffmpeg(), audio, "audio/mp4", rec.fn(), total,
                                         transcribeLimits.STTChunkS, [](std::string_view) {}, print);
  // Equality checks both sides: no more than three at once, and all three places really used.
  EXPECT_EQ(rec.maxInFlight.load(), 3);
  ASSERT_EQ(rec.calls.size(), 6u);
  for (const Call& c : rec.calls) {
    // The calls were recorded in the order they finished, which can vary, so the span is looked up
    // by chunk number.
    const chunkSpan& sp = spans[static_cast<size_t>(c.chunk - 1)];
    EXPECT_EQ(c.count, 6);
    EXPECT_EQ(c.mime, "audio/mp4");
    EXPECT_DOUBLE_EQ(c.duration, sp.Dur());
    // The file is compared loosely because the audio is cut and encoded again, while the length
    // passed along must match the plan exactly.
    EXPECT_NEAR(c.fileDuration, sp.Dur(), 0.1) << "chunk " << c.chunk << " holds its span";
  }
  ASSERT_EQ(t.Segments.size(), 6u);
  // Segment i must carry the text of chunk i + 1 even if a later chunk finished earlier: the order
  // follows the chunks' positions, not their completion.
  for (size_t i = 0; i < 6; i++) {
    EXPECT_EQ(t.Segments[i].Text, fmt::format("chunk {}", i + 1));
    EXPECT_DOUBLE_EQ(t.Segments[i].StartS, spans[i].start + 0.5);
  }
  EXPECT_EQ(said, std::vector<std::string>{
                      "[vux] long audio (1 min) — transcribing in 6 chunks so timestamps stay anchored"});
  EXPECT_TRUE(dirs.leftovers().empty());
}

TEST(ChunkedRun, FirstFailureCancelsTheRest) {
  PrivateDirs dirs;
  // About 45 s cut at 15 s gives three chunks, as many as may run at once. That matters here:
  // chunk 2 waits until the other two have started, so all three must be in flight together.
  ShortChunks limits(15);
  const std::string audio = speech().longAudio();
  const double total = ProbeMedia(bg(), ffmpeg(), audio).Duration;
  std::atomic<int> cancelled{0}, waiting{0};
  TranscribeFunc fn = [&](const Context& ctx, const std::string&, const std::string&, int chunk, int,
                          double) -> vuro::Transcript {
    if (chunk == 2) {
      // Fails once the other two are working.
      for (int i = 0; i < 1000 && waiting < 2; i++) std::this_thread::sleep_for(milliseconds(10));
      throw Error("boom");
    }
    waiting++;
    // WaitFor returns true when the context ends before the time is up. If the failure of chunk 2
    // did not cancel it, the wait would run its full 20 s and return false, and the counter would
    // stay short.
    if (ctx.WaitFor(std::chrono::seconds(20))) {
      cancelled++;
      std::rethrow_exception(ctx.Err());
    }
    return {};
  };
  auto started = std::chrono::steady_clock::now();
  std::exception_ptr e =
      exceptionOf([&] { transcribeChunked(bg(), ffmpeg(), audio, "audio/mp4", fn, total, 15, nullptr, nullptr); });
  // The other two chunks fail as well, with cancellation errors; the one reported must be the
  // failure that caused them, with its chunk number.
  EXPECT_EQ(ErrorText(e), "transcribing chunk 2/3: boom");
  // Ten seconds is half the wait of the other chunks, so finishing sooner proves they were woken.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(cancelled.load(), 2);
  EXPECT_TRUE(dirs.leftovers().empty());

  // Cancelled from outside: the context's own error, nothing left behind.
  Context ctx = Context::Background().WithCancel();
  TranscribeFunc wait = [&](const Context& c, const std::string&, const std::string&, int, int,
                            double) -> vuro::Transcript {
    // The outer context is cancelled from inside a chunk, and the wait is on the context the chunk
    // was given, so this also shows that cancellation passes from one to the other.
    ctx.Cancel();
    c.WaitFor(std::chrono::seconds(20));
    std::rethrow_exception(c.Err());
  };
  e = exceptionOf([&] { transcribeChunked(ctx, ffmpeg(), audio, "audio/mp4", wait, total, 15, nullptr, nullptr); });
  EXPECT_NE(errors::As<CanceledError>(e), nullptr) << ErrorText(e);
  // Unlike a chunk's own failure, this error carries no chunk prefix.
  EXPECT_EQ(ErrorText(e), "context canceled");
  EXPECT_TRUE(dirs.leftovers().empty());
}

// ---- ResolveTranscript against the fake Gemini ----------------------------------

struct Resolve {
  // Declared first, so the private folders are in place before the other members are built and are
  // put back after those are gone.
  PrivateDirs dirs;
  FakeGemini g;
  std::mutex mu;
  std::vector<std::string> progress;
  TranscribeOpts opts;
  explicit Resolve(const std::string& input) {
    opts.FFmpeg = ffmpeg();
    opts.Input = input;
    opts.Gemini = sourceFor(g);
    opts.Probe = ProbeMedia(bg(), ffmpeg(), input);
    // The callback keeps a pointer to this object, so it must stay where it was made. The mutex is
    // there because progress may be reported while chunks run on several threads.
    opts.Progress = [this](const std::string& s) {
      std::lock_guard<std::mutex> lk(mu);
      progress.push_back(s);
    };
    opts.LogWriter = [](std::string_view) {};
  }
  ResolvedTranscript Run(const Context& ctx = bg()) { return ResolveTranscript(ctx, opts); }
  bool Said(const std::string& line) {
    std::lock_guard<std::mutex> lk(mu);
    return std::find(progress.begin(), progress.end(), line) != progress.end();
  }
  // Every upload deleted and no temporary audio left.
  void ExpectClean(const std::string& name) {
    EXPECT_TRUE(g.LiveUploads().empty()) << name;
    EXPECT_TRUE(dirs.leftovers().empty()) << name;
  }
};

// Each request is answered with one segment naming the length of the audio
// it received.
GeminiReply answerWithLength(FakeGemini& g, const json::Value& body, const std::string& dir) {
  // Measures what was really uploaded: the bytes the fake received are written to a file and
  // probed, and the length travels back in the transcript text. The caller chooses the folder.
  base::TempFile f(dir, "probe-*.m4a");
  f.Write(g.FileBytesByURI(fileURIOf(body)));
  f.Close();
  double d = ProbeMedia(bg(), ffmpeg(), f.path()).Duration;
  // The reply is held for a second so that requests overlap and the fake can see how many are open
  // at once.
  return sttReply({{0.5, 1.5, fmt::format("heard {:.2f} seconds.", d)}}).Hold(1000);
}

TEST(ResolveTranscript, LongVideoInChunksThenFromTheCache) {
  ShortChunks limits;
  Resolve r(speech().longVideo());
  // The folder's prefix differs from the one the leftovers check looks for, so the measuring files
  // are not mistaken for audio the run forgot.
  base::TempDir probes("vux-tfix-probe-*");
  r.g.Respond(kSTTModel, [&](const json::Value& body) { return answerWithLength(r.g, body, probes.path()); });

  ResolvedTranscript first = r.Run();
  EXPECT_FALSE(first.Cached);
  // The plan the run made, recomputed from the same audio.
  PreparedAudio audio = PrepareTranscribeAudio(bg(), ffmpeg(), r.opts.Input, nullptr, [](std::string_view) {},
                                               r.opts.Probe);
  // The 8 is the default chunk length of ShortChunks, and the total is the length probed from the
  // video, not that of the extracted audio. Both must match what the run uses or the spans would
  // differ.
  std::vector<chunkSpan> spans =
      transcribeChunkSpans(detectSilences(bg(), ffmpeg(), audio.Path), r.opts.Probe.Duration, 8);
  audio.Cleanup();
  ASSERT_EQ(first.Transcript.Segments.size(), spans.size());
  EXPECT_GE(spans.size(), 5u);
  for (size_t i = 0; i < spans.size(); i++) {
    const auto& seg = first.Transcript.Segments[i];
    EXPECT_NEAR(seg.StartS, spans[i].start + 0.5, 1e-6) << i;
    // Word times need the same shift as segment times; moving the segment alone would leave its
    // words at the start of the recording.
    EXPECT_NEAR(seg.Words.front().StartS, spans[i].start + 0.5, 1e-6) << i;
    // Skips the six characters of "heard " and reads the number up to the next space, so "heard
    // 7.93 seconds." gives 7.93.
    double heard = std::stod(seg.Text.substr(6));
    if (i + 1 < spans.size()) {
      EXPECT_NEAR(heard, spans[i].Dur(), 0.1) << "chunk " << i + 1 << " was sent its own span";
    } else {
      // The video runs a little past its sound: the last chunk ends with the audio.
      EXPECT_GT(heard, spans[i].Dur() - 1) << "the last chunk";
      EXPECT_LT(heard, spans[i].Dur() + 0.1) << "the last chunk";
    }
  }
  EXPECT_EQ(r.g.MaxConcurrent(), 3);
  EXPECT_EQ(r.g.UploadedFiles().size(), spans.size());
  r.ExpectClean("first run");

  // The cache entry: private directory and file.
  const std::string entry = transcriptCachePath(r.opts.Input, kSTTModel);
  EXPECT_EQ(base::filepath::Dir(entry), r.dirs.home.Join(".vux/transcripts"));
  EXPECT_EQ(base::Stat(entry).perm(), 0600u);
  EXPECT_EQ(base::Stat(base::filepath::Dir(entry)).perm(), 0700u);
  EXPECT_EQ(vuro::TranscriptFromJSON(base::ReadFile(entry)).Segments.size(), spans.size());

  // A second run needs neither Gemini nor ffmpeg.
  const size_t requests = r.g.GenerateBodies().size();
  // With no source and a path to an ffmpeg that does not exist, any attempt to extract or
  // transcribe again would fail instead of passing unnoticed.
  r.opts.Gemini = nullptr;
  r.opts.FFmpeg = "/nonexistent/ffmpeg";
  ResolvedTranscript second = r.Run();
  EXPECT_TRUE(second.Cached);
  EXPECT_EQ(second.Transcript.ToJSON(), first.Transcript.ToJSON());
  EXPECT_TRUE(r.Said("[vux] reusing cached transcript (" + entry + " — pass --force to re-transcribe)"));
  EXPECT_EQ(r.g.GenerateBodies().size(), requests);
}

TEST(ResolveTranscript, CacheMissesAfterTouchAndWithForce) {
  Resolve r(speech().once());
  // Works on a copy, because the test changes the modification time and the speech file is shared
  // by the whole test binary.
  const std::string input = r.dirs.home.Join("once.m4a");
  base::CopyFile(speech().once(), input, 0644, false);
  r.opts.Input = input;
  r.g.Default(kSTTModel, sttReply({{0.5, 2, "Hello there."}}));
  EXPECT_FALSE(r.Run().Cached);
  EXPECT_TRUE(r.Run().Cached);
  EXPECT_EQ(r.g.GenerateBodies().size(), 1u);

  // Touching the file moves it to a new entry.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123}};
  ASSERT_EQ(::utimensat(AT_FDCWD, input.c_str(), times, 0), 0);
  // Taken after the touch, so this is the entry for the file's present modification time, the one
  // the forced run replaces.
  const std::string before = transcriptCachePath(input, kSTTModel);
  EXPECT_FALSE(r.Run().Cached);
  EXPECT_EQ(r.g.GenerateBodies().size(), 2u);

  // --force does not read the entry but replaces it.
  r.g.Default(kSTTModel, sttReply({{0.5, 2, "Forced again."}}));
  r.opts.Force = true;
  ResolvedTranscript forced = r.Run();
  EXPECT_FALSE(forced.Cached);
  EXPECT_EQ(r.g.GenerateBodies().size(), 3u);
  r.opts.Force = false;
  // Force is off again, so this text can come only from the entry the forced run wrote; the
  // request count further down confirms that no request was made for it.
  EXPECT_EQ(r.Run().Transcript.Segments[0].Text, "Forced again.");

  // A damaged or empty entry is a miss and is written over.
  for (std::string damaged : {std::string("{not json"), std::string(R"({"segments":null})")}) {
    base::WriteFile(before, damaged, 0600);
    r.g.Default(kSTTModel, sttReply({{0.5, 2, "Fresh."}}));
    base::WriteFile(transcriptCachePath(input, kSTTModel), damaged, 0600);
    EXPECT_FALSE(r.Run().Cached) << damaged;
    EXPECT_TRUE(r.Run().Cached) << damaged;
  }
  // Three requests so far plus one for each damaged entry; the run after each repair is answered
  // from the cache.
  EXPECT_EQ(r.g.GenerateBodies().size(), 5u);
  r.ExpectClean("touch and force");
}

TEST(ResolveTranscript, WithoutAccessOnAMiss) {
  Resolve r(speech().once());
  // A null source matters only on a miss, and the fresh private home guarantees one.
  r.opts.Gemini = nullptr;
  EXPECT_EQ(ErrorOf([&] { r.Run(); }), "internal: TranscribeOpts.Gemini is required on a cache miss");
  // No access at all: the source's error, before any ffmpeg work.
  r.opts.Gemini = geminiaccess::NewSource(nullptr);
  r.opts.Gemini->env = geminiaccess::Environment{[](const std::string&) { return std::string(); },
                                                 [] { return auth::APIKeys{}; },
                                                 [](const std::string&, const std::string&) {}};
  // A video would need its audio extracted first, so it is the input for which a late check of
  // access would cost work.
  r.opts.Input = speech().video();
  EXPECT_NE(ErrorOf([&] { r.Run(); }), "");
  r.ExpectClean("no access");
  EXPECT_TRUE(r.g.UploadedFiles().empty());
}

TEST(ResolveTranscript, FallbackAndFailures) {
  const std::string text = "gemini-3-flash-preview";
  // The reply is wrapped in a Markdown fence and gives its times as minutes and seconds, both of
  // which the reader has to cope with.
  auto fenced = GeminiReply::Text("```json\n{\"language\":\"en\",\"segments\":[{\"start\":\"0:01\",\"end\":\"0:11\","
                                  "\"text\":\"Fenced.\"}]}\n```");
  // A 404 or 400 means the speech model cannot be used, and the prompt-based one takes over; 500
  // and 429 end the run with the error. In the last case the segment lies at 30 s in a file of
  // about 11 s, so cleaning drops it and nothing is left.
  struct Case {
    std::string name;
    GeminiReply stt;
    std::optional<GeminiReply> prompt;
    std::string err;  // "" = success
    bool fellBack;
  } cases[] = {
      {"404 falls back, fenced reply read", GeminiReply::Error(404, "NOT_FOUND", "models/x is not found"), fenced, "",
       true},
      {"400 falls back, malformed JSON is final", GeminiReply::Error(400, "INVALID_ARGUMENT", "bad model"),
       GeminiReply::Text("{\"segments\": [oops"),
       "parsing transcript JSON (finish reason: STOP): invalid character 'o' looking for beginning of value", true},
      {"500 is not retried", GeminiReply::ServerError(), std::nullopt,
       "transcribing: Error 500, Message: An internal error has occurred. Please retry or report., Status: INTERNAL",
       false},
      {"429 is not retried", GeminiReply::RateLimited(), std::nullopt,
       "transcribing: Error 429, Message: Resource has been exhausted (e.g. check quota)., Status: "
       "RESOURCE_EXHAUSTED",
       false},
      {"no speech", sttReply({}), std::nullopt,
       "gemini-3.5-transcribe returned no transcription (finish reason: STOP)", false},
      {"no segments after cleaning", sttReply({{30, 31, "Past the end."}}), std::nullopt,
       "Gemini returned no transcript segments — is there speech in this file?", false},
  };
  for (Case& c : cases) {
    Resolve r(speech().video());
    r.g.Queue(kSTTModel, c.stt);
    if (c.prompt) r.g.Queue(text, *c.prompt);
    ResolvedTranscript got;
    std::string err = ErrorOf([&] { got = r.Run(); });
    EXPECT_EQ(err, c.err) << c.name;
    // Exactly one request after a fallback: the malformed reply is not asked for again.
    EXPECT_EQ(r.g.GenerateBodies(text).size(), c.fellBack ? 1u : 0u) << c.name;
    // The prefix ends at "Error 4", which fits 404 and 400. It would fit 429 too, so that case
    // also proves that no fallback was announced there.
    bool announced = false;
    for (const std::string& line : r.progress)
      if (line.rfind("[vux] gemini-3.5-transcribe unavailable (transcribing: Error 4", 0) == 0 &&
          line.find(") — falling back to prompt-based transcription") != std::string::npos)
        announced = true;
    EXPECT_EQ(announced, c.fellBack) << c.name;
    if (err.empty()) {
      ASSERT_EQ(got.Transcript.Segments.size(), 1u) << c.name;
      EXPECT_EQ(got.Transcript.Segments[0].Text, "Fenced.");
      // The entry is stored under the speech model's name although the other model answered, so
      // the next run finds it at the usual place without trying either.
      EXPECT_TRUE(base::Exists(transcriptCachePath(r.opts.Input, kSTTModel))) << c.name;
    } else {
      // A failed run must store nothing, or the failure would be served as a transcript later.
      EXPECT_FALSE(base::Exists(transcriptCachePath(r.opts.Input, kSTTModel))) << c.name;
    }
    r.ExpectClean(c.name);
  }
}

TEST(ResolveTranscript, FallbackModelAndChunkLength) {
  // At 100 s the speech model takes the 45 s recording in one request, so a single queued 404 is
  // enough to fail it. The prompt-based model is limited to 8 s and has to split.
  ShortChunks limits(100, 8);
  Resolve r(speech().longAudio());
  r.opts.Model = "gemini-3.5-flash-lite";
  r.opts.Language = "en";
  r.g.Queue(kSTTModel, GeminiReply::Error(404, "NOT_FOUND", "no such model"));
  // Each chunk is answered up to the length its prompt states.
  r.g.Respond("gemini-3.5-flash-lite", [](const json::Value& body) {
    std::string prompt = body["contents"][0]["parts"][0]["text"].get<std::string>();
    // The number 11 is the length of "may exceed ", so at points to the limit, which runs to the
    // next comma. Answering with it as the end time makes each segment fill its chunk.
    size_t at = prompt.find("may exceed ") + 11;
    std::string end = prompt.substr(at, prompt.find(',', at) - at);
    return GeminiReply::JSON(json::Value{
        {"segments", json::Value::array({json::Value{{"start", "0:00"}, {"end", end}, {"text", "Part."}}})}});
  });
  ResolvedTranscript t = r.Run();
  std::vector<json::Value> bodies = r.g.GenerateBodies("gemini-3.5-flash-lite");
  EXPECT_GE(bodies.size(), 5u);  // the fallback cuts its own, shorter chunks
  // Each reply holds one segment, so equal counts mean that none was lost or dropped in the merge.
  EXPECT_EQ(t.Transcript.Segments.size(), bodies.size());
  EXPECT_NE(bodies[0]["contents"][0]["parts"][0]["text"].get<std::string>().find("The spoken language is \"en\"."),
            std::string::npos);
  r.ExpectClean("fallback chunks");
}

TEST(ResolveTranscript, DriftWarning) {
  struct Case {
    // Ending at 500 s of 600 draws the warning, ending at 560 s does not. A 300 s recording is
    // left alone even when two thirds are missing, and so is one of unknown length, where there is
    // nothing to compare with.
    double duration, end;
    bool warned;
  } cases[] = {{600, 500, true}, {600, 560, false}, {300, 100, false}, {0, 5, false}};
  for (const Case& c : cases) {
    Resolve r(speech().once());
    // The recording really lasts about 11 s; the probed length is replaced so that long audio can
    // be tested without making any.
    r.opts.Probe.Duration = c.duration;
    r.g.Queue(kSTTModel, sttReply({{1, c.end, "Long talk."}}));
    r.Run();
    const std::string warning = fmt::format(
        "[vux] warning: transcript ends at {:.0f}s but the audio is {:.0f}s — timestamps may have drifted, and clips "
        "cut from them may not match the video",
        c.end, c.duration);
    EXPECT_EQ(r.Said(warning), c.warned) << c.duration << " " << c.end;
  }
}

// A reply that never comes in time, and a run cancelled while chunks are in
// flight: the uploads are deleted and the temporary audio removed.
TEST(ResolveTranscript, TimeoutAndCancellationCleanUp) {
  {
    // Audio sent as it is, so the request goes out at once; the deadline
    // passes while the model is still answering (or, on a very busy machine,
    // earlier: the clean-up must hold in every phase).
    Resolve r(speech().once());
    // The reply takes twice as long as the deadline below allows, so it cannot arrive in time.
    r.g.Queue(kSTTModel, sttReply({{1, 2, "Too late."}}).Hold(5000));
    std::exception_ptr e = exceptionOf([&] { r.Run(bg().WithTimeout(std::chrono::milliseconds(2500))); });
    EXPECT_NE(errors::As<DeadlineExceededError>(e), nullptr) << ErrorText(e);
    // The upload may not have begun when the deadline passes, so zero is accepted as well as one.
    EXPECT_LE(r.g.UploadedFiles().size(), 1u);
    r.ExpectClean("timeout");
  }
  {
    ShortChunks limits;
    Resolve r(speech().longVideo());
    Context ctx = bg().WithCancel();
    // The first request to reach the model cancels the run, while other chunks may be uploading or
    // waiting; holding the reply lets the cancellation arrive before the answer.
    r.g.Respond(kSTTModel, [&](const json::Value&) {
      ctx.Cancel();
      return sttReply({{1, 2, "Cancelled."}}).Hold(1000);
    });
    std::exception_ptr e = exceptionOf([&] { r.Run(ctx); });
    EXPECT_EQ(ErrorText(e), "context canceled");
    // Shows that something had been uploaded; without it the check for remaining uploads could
    // pass because there never were any.
    EXPECT_FALSE(r.g.UploadedFiles().empty());
    r.ExpectClean("cancelled");
  }
}

// ---- the cache's place ----------------------------------------------------------

TEST(TranscriptCache, KeysAndPlaces) {
  PrivateDirs dirs;
  const std::string media = dirs.home.Join("a.m4a");
  base::WriteFile(media, "x", 0644);
  const std::string p = transcriptCachePath(media, kSTTModel);
  EXPECT_EQ(base::filepath::Dir(p), dirs.home.Join(".vux/transcripts"));
  // The name is 32 characters of hash followed by the five of ".json".
  EXPECT_EQ(base::filepath::Base(p).size(), 32u + 5u);
  EXPECT_EQ(base::filepath::Ext(p), ".json");
  EXPECT_NE(transcriptCachePath(media, "other-model"), p);
  // The key needs the file's size and modification time, so a file that does not exist has no
  // entry, which is expressed as an empty path.
  EXPECT_EQ(transcriptCachePath(dirs.home.Join("missing.m4a"), kSTTModel), "");
  // A relative path names the same entry as its absolute form.
  const std::string cwd = base::Getwd();
  ASSERT_EQ(::chdir(dirs.home.path().c_str()), 0);
  EXPECT_EQ(transcriptCachePath("a.m4a", kSTTModel), p);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  // The key is the path, size, modification time in nanoseconds and model.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, media.c_str(), times, 0), 0);
  // The file holds one byte, and 1,700,000,000 s plus 5 ns is 1700000000000000005 ns. Spelling the
  // key out pins the format: changing it would orphan the entries users already have.
  const std::string key = media + "|1|1700000000000000005|gemini-3.5-transcribe";
  base::RunOptions sha;
  sha.argv = {"sha256sum"};
  sha.stdin_data = key;
  // The hash is computed by an outside tool and cut to its first 32 of 64 hex digits, so the test
  // does not lean on the code it checks.
  EXPECT_EQ(base::filepath::Base(transcriptCachePath(media, kSTTModel)), base::Run(sha).out.substr(0, 32) + ".json");

  vuro::Transcript t;
  t.Segments.push_back({0, 1, "", "Hi.", {}});
  saveCachedTranscript(media, kSTTModel, t);
  saveCachedTranscript(media, kSTTModel, t);  // rewritten whole over the old entry
  ASSERT_TRUE(loadCachedTranscript(media, kSTTModel));
  // Nothing but the entry in the private directory (no temporary file left).
  const std::string dir = dirs.home.Join(".vux/transcripts");
  EXPECT_EQ(base::Stat(dir).perm(), 0700u);
  EXPECT_EQ(base::Stat(transcriptCachePath(media, kSTTModel)).perm(), 0600u);
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    ::closedir(d);
  }
  EXPECT_EQ(names, std::vector<std::string>{base::filepath::Base(transcriptCachePath(media, kSTTModel))});
}

// Without a home directory the cache falls back to the shared temporary
// directory, and only into a folder that is the user's own real directory.
TEST(TranscriptCache, SharedTemporaryDirectoryIsCheckedFirst) {
  PrivateDirs dirs;
  const std::string media = dirs.home.Join("a.m4a");
  base::WriteFile(media, "x", 0644);
  vuro::Transcript t;
  t.Segments.push_back({0, 1, "", "Hi.", {}});
  // The variable is removed only for this test; the destructor of PrivateDirs sets the old value
  // again. The media file stays reachable because its path is absolute.
  base::Unsetenv("HOME");
  const std::string shared = dirs.tmp.Join("vux-transcripts");
  EXPECT_EQ(transcriptCacheDir(), shared);

  // Made by us: used, and private.
  saveCachedTranscript(media, kSTTModel, t);
  EXPECT_TRUE(loadCachedTranscript(media, kSTTModel));
  // Lstat looks at the entry itself, so a link leading to a private folder would not pass for one.
  EXPECT_EQ(base::Lstat(shared).perm(), 0700u);
  base::RemoveAll(shared);

  // A link planted in its place: neither followed for writing nor read.
  base::TempDir elsewhere("vux-tfix-elsewhere-*");
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), shared.c_str()), 0);
  saveCachedTranscript(media, kSTTModel, t);
  // rmdir succeeds only on an empty directory, so removing the target is itself the proof that
  // nothing was written through the link.
  EXPECT_EQ(::rmdir(elsewhere.path().c_str()), 0) << "the link target must stay empty";
  ASSERT_EQ(::mkdir(elsewhere.path().c_str(), 0700), 0);
  // A valid transcript is placed under the exact name the loader would look for, so the load can
  // fail only because the folder is a link.
  base::WriteFile(base::filepath::Join(elsewhere.path(), base::filepath::Base(transcriptCachePath(media, kSTTModel))),
                  t.ToJSON(), 0600);
  EXPECT_FALSE(loadCachedTranscript(media, kSTTModel));
  base::Remove(shared);

  // A plain file in its place: caching is skipped.
  base::WriteFile(shared, "", 0600);
  saveCachedTranscript(media, kSTTModel, t);
  EXPECT_FALSE(loadCachedTranscript(media, kSTTModel));
  base::Remove(shared);

  // A directory someone else owns: skipped.
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  // The mode is set separately because mkdir's is cut by the umask, and before chown because
  // afterwards an ordinary user could not change it. With 0777 anyone could write here, so
  // skipping must come from the ownership check.
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  // Giving a folder away normally needs root, so without it the remaining checks are skipped.
  if (::chown(shared.c_str(), 4242, 4242) != 0) GTEST_SKIP() << "cannot give the folder away here";
  saveCachedTranscript(media, kSTTModel, t);
  EXPECT_FALSE(loadCachedTranscript(media, kSTTModel));
  // The mode must also be unchanged: a folder owned by someone else is left as found, not
  // tightened and then used.
  EXPECT_EQ(base::Lstat(shared).perm(), 0777u);
  EXPECT_EQ(::rmdir(shared.c_str()), 0) << "nothing may be written into it";
}

}  // namespace
}  // namespace vux::highlight
