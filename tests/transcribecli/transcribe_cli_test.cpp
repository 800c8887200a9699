// vux media transcribe run as a user runs it, on real speech, against the
// fake Gemini: JSON, SRT and VTT outputs (the subtitles read back by
// ffmpeg's own demuxers), the cache, the refusals, and the clean-up of
// uploads and temporary audio on failure and on Ctrl-C.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "base/osenv.h"
#include "base/process.h"
#include "support/blackbox.h"
#include "support/fake_gemini.h"
#include "support/gemini_cli.h"
#include "support/media.h"
#include "support/speech.h"
#include "support/tempdir.h"
#include "vuro/transcript.h"

namespace vux {
namespace {

using json::Value;
using testsupport::BlackBox;
using testsupport::BlackBoxResult;
using testsupport::FakeGemini;
using testsupport::GeminiReply;

const char* kKey = "AIza-transcribe-SECRET-19c4";
const char* kSTT = "gemini-3.5-transcribe";

// Speech and an 8-hour file made once per binary.
struct Fixtures {
  testsupport::ProcessTempDir dir{"vux-tcli-*"};
  std::string video, mute, longHeader;
  Fixtures() {
    video = testsupport::speech::Video(dir.path(), 1, "talk.mp4");
    testsupport::media::VideoSpec noAudio;
    noAudio.audio = false;
    mute = testsupport::media::Video(dir.path(), noAudio, "mute.mp4");
    longHeader = over8Hours();
  }
  // A two-second AAC file whose header claims 8 hours and 4 seconds.
  std::string over8Hours() {
    std::string path = testsupport::media::Silence(dir.path(), 2, "short.m4a");
    std::string d = base::ReadFile(path);
    for (const char* atom : {"mvhd", "mdhd"}) {
      size_t at = d.find(atom);
      if (at == std::string::npos) throw Error("no header atom");
      size_t base = at + 4;  // version, flags, created, modified, time scale, duration
      auto u32 = [&](size_t o) {
        return (uint32_t(uint8_t(d[o])) << 24) | (uint32_t(uint8_t(d[o + 1])) << 16) |
               (uint32_t(uint8_t(d[o + 2])) << 8) | uint32_t(uint8_t(d[o + 3]));
      };
      uint32_t scale = u32(base + 12);
      uint32_t dur = scale * (8 * 3600 + 4);
      for (int i = 0; i < 4; i++) d[base + 16 + i] = char((dur >> (24 - 8 * i)) & 0xff);
    }
    std::string out = base::filepath::Join(dir.path(), "eight-hours.m4a");
    base::WriteFile(out, d, 0644);
    return out;
  }
};
Fixtures& fixtures() {
  static Fixtures* f = new Fixtures();
  return *f;
}

struct Env : testsupport::GeminiCLI {
  Env() : GeminiCLI(kKey) { fixtures(); }
  // Every upload deleted and no temporary audio left.
  void ExpectClean() {
    EXPECT_TRUE(gemini.LiveUploads().empty());
    std::vector<std::string> left;
    if (DIR* d = ::opendir(tmp.path().c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string(e->d_name).rfind("vux-", 0) == 0) left.push_back(e->d_name);
      ::closedir(d);
    }
    EXPECT_TRUE(left.empty()) << left.front();
  }
};

// ffmpeg's own subtitle demuxer reads the file back as SRT cues.
vuro::Transcript readByFFmpeg(const std::string& path) {
  base::RunOptions ro;
  ro.argv = {testsupport::media::FFmpeg(), "-hide_banner", "-loglevel", "error", "-i", path, "-f", "srt", "-"};
  return vuro::ParseSRT(base::Run(ro).out);
}

TEST(transcribecli, JSONThenSRTAndVTTFromTheCache) {
  Env e;
  e.gemini.Queue(kSTT, testsupport::speech::TranscriptionReply());
  const std::string talk = e.Copy(fixtures().video, "talk.mp4");
  BlackBoxResult r = e.Run({"media", "transcribe", "talk.mp4"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value res = json::Parse(r.out);
  EXPECT_EQ(res["input"], "talk.mp4");
  EXPECT_EQ(res["output"], "talk.transcript.json");
  EXPECT_EQ(res["format"], "json");
  EXPECT_EQ(res["language"], "en-US");
  EXPECT_EQ(res["segments"], 3);
  EXPECT_EQ(res["cached"], false);
  EXPECT_GT(res["durationSec"].get<double>(), 11);  // the probed length of the video
  EXPECT_LT(res["durationSec"].get<double>(), 12.5);
  // The keys come in alphabetical order.
  EXPECT_LT(r.out.find("\"cached\""), r.out.find("\"durationSec\""));
  EXPECT_LT(r.out.find("\"output\""), r.out.find("\"segments\""));
  for (const char* line : {"[vux] extracting audio...\n", "[vux] uploading media to Gemini...\n",
                           "[vux] transcribing with gemini-3.5-transcribe...\n"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
  }
  vuro::Transcript t = vuro::TranscriptFromJSON(base::ReadFile(e.Path("talk.transcript.json")));
  ASSERT_EQ(t.Segments.size(), 3u);
  EXPECT_EQ(t.Segments[0].Speaker, "Speaker 1");
  EXPECT_EQ(t.Segments[1].Speaker, "Speaker 2");
  EXPECT_EQ(t.Segments[2].Speaker, "Speaker 1");
  EXPECT_EQ(t.Segments[1].Text, testsupport::speech::Sentences()[1]);
  EXPECT_EQ(t.Segments[1].Words.size(), 7u);
  EXPECT_EQ(base::ReadFile(e.Path("talk.transcript.json")), t.ToJSON());
  EXPECT_EQ(base::Stat(e.Path("talk.transcript.json")).perm(), 0644u);
  // The audio sent was the extracted mono AAC, not the video.
  ASSERT_EQ(e.gemini.UploadedFiles().size(), 1u);
  e.ExpectClean();

  // SRT by the output's extension, VTT by --format in capitals: both from
  // the cache, and both read back by ffmpeg with the same cues.
  for (auto [args, out, format] :
       {std::tuple<std::vector<std::string>, std::string, std::string>{
            {"media", "transcribe", "talk.mp4", "-o", "subs.srt"}, "subs.srt", "srt"},
        {{"media", "transcribe", "talk.mp4", "--format", "VTT", "--output", "subs.out"}, "subs.out", "vtt"}}) {
    Value again = e.Ok(args);
    EXPECT_EQ(again["cached"], true) << format;
    EXPECT_EQ(again["format"], format);
    EXPECT_EQ(again["output"], out);
    std::string text = base::ReadFile(e.Path(out));
    EXPECT_EQ(text, format == "srt" ? t.ToSRT() : t.ToVTT());
    std::string copy = e.Path("read." + format);
    base::WriteFile(copy, text, 0644);
    vuro::Transcript back = readByFFmpeg(copy);
    ASSERT_EQ(back.Segments.size(), 3u) << format;
    for (size_t i = 0; i < 3; i++) {
      EXPECT_NEAR(back.Segments[i].StartS, t.Segments[i].StartS, 0.0011) << format << i;
      EXPECT_NEAR(back.Segments[i].EndS, t.Segments[i].EndS, 0.0011) << format << i;
      EXPECT_EQ(back.Segments[i].Speaker, t.Segments[i].Speaker) << format << i;
      EXPECT_EQ(back.Segments[i].Text, t.Segments[i].Text) << format << i;
    }
    EXPECT_EQ(back.ToSRT(), t.ToSRT()) << format;
  }
  EXPECT_EQ(e.gemini.GenerateBodies().size(), 1u);

  // --force transcribes again; so does a touched file.
  e.gemini.Queue(kSTT, testsupport::speech::TranscriptionReply());
  EXPECT_EQ(e.Ok({"media", "transcribe", "talk.mp4", "--force"})["cached"], false);
  EXPECT_EQ(e.Ok({"media", "transcribe", "talk.mp4"})["cached"], true);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, talk.c_str(), times, 0), 0);
  e.gemini.Queue(kSTT, testsupport::speech::TranscriptionReply());
  EXPECT_EQ(e.Ok({"media", "transcribe", "talk.mp4"})["cached"], false);
  EXPECT_EQ(e.gemini.GenerateBodies().size(), 3u);

  // The cache: private directory and files.
  const std::string cache = e.box.Home() + "/.vux/transcripts";
  EXPECT_EQ(base::Stat(cache).perm(), 0700u);
  int entries = 0;
  if (DIR* d = ::opendir(cache.c_str())) {
    while (dirent* x = ::readdir(d)) {
      std::string n = x->d_name;
      if (n == "." || n == "..") continue;
      entries++;
      EXPECT_EQ(base::Stat(cache + "/" + n).perm(), 0600u) << n;
    }
    ::closedir(d);
  }
  EXPECT_EQ(entries, 2);
  e.ExpectClean();
}

TEST(transcribecli, AudioWithoutExtensionAndLanguageHint) {
  Env e;
  e.gemini.Queue(kSTT, testsupport::speech::TranscriptionReply());
  base::TempDir t("vux-tcli-a-*");
  e.Copy(testsupport::speech::Audio(t.path(), 1, "memo.m4a"), "memo");
  Value res = e.Ok({"media", "transcribe", "memo", "--language", "de"});
  EXPECT_EQ(res["output"], "memo.transcript.json");
  EXPECT_TRUE(base::Exists(e.Path("memo.transcript.json")));
  auto bodies = e.gemini.GenerateBodies(kSTT);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(json::Marshal(bodies[0]["generationConfig"]["audioTranscriptionConfig"]["languageCodes"]),
            R"(["de-DE"])");
  e.ExpectClean();
}

// Input names that ffmpeg would read as a protocol are probed as the files
// they name: "concat:memo.m4a" is not its namesake "memo.m4a" (a recording
// twice as long), and "pipe:0" is not standard input.
TEST(transcribecli, NamesLikeProtocolsAreTheFilesTheyName) {
  Env e;
  base::TempDir t("vux-tcli-p-*");
  e.Copy(testsupport::speech::Audio(t.path(), 2, "memo.m4a"), "memo.m4a");
  const double once = testsupport::speech::RepeatSeconds();
  for (const char* name : {"concat:memo.m4a", "pipe:0"}) {
    SCOPED_TRACE(name);
    e.Copy(testsupport::speech::Audio(t.path(), 1, "once.m4a"), name);
    e.gemini.Queue(kSTT, testsupport::speech::TranscriptionReply());
    Value res = e.Ok({"media", "transcribe", name});
    EXPECT_EQ(res["segments"], 3);
    EXPECT_NEAR(res["durationSec"].get<double>(), once, 0.2);
    EXPECT_TRUE(base::Exists(e.Path(std::string(name) == "pipe:0" ? "pipe:0.transcript.json"
                                                                  : "concat:memo.transcript.json")));
  }
  e.ExpectClean();
}

// A WAV of `seconds` of the spoken sentences (1 s of silence after each),
// 8 kHz mono 16-bit PCM: the smallest a long recording sent as it is gets.
std::string longWAV(Env& e, double seconds, const std::string& name) {
  base::TempDir t("vux-tcli-w-*");
  const std::string one = testsupport::speech::Audio(t.path(), 1, "once.wav");
  base::RunOptions o;
  o.argv = {testsupport::media::FFmpeg(), "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-stream_loop",
            "-1", "-i", one, "-t", fmt::format("{:.0f}", seconds), "-ar", "8000", "-ac", "1", "-c:a", "pcm_s16le",
            e.Path(name)};
  o.timeout = std::chrono::seconds(120);
  base::Run(o);
  return e.Path(name);
}

// Every chunk a model was sent: the uploaded bytes and the MIME type the
// request gave them.
struct SentChunk {
  std::string mime;
  std::string bytes;
};
std::vector<SentChunk> sentChunks(const Env& e, const std::string& model) {
  std::vector<SentChunk> out;
  for (const Value& body : e.gemini.GenerateBodies(model)) {
    for (const Value& part : body["contents"][0]["parts"]) {
      if (!part.contains("fileData")) continue;
      out.push_back({part["fileData"].value("mimeType", ""),
                     e.gemini.FileBytesByURI(part["fileData"].value("fileUri", ""))});
    }
  }
  return out;
}

// The whole WAV as it was sent: audio/wav.
void expectWAV(const SentChunk& c, const std::string& path) {
  EXPECT_EQ(c.mime, "audio/wav");
  EXPECT_TRUE(c.bytes == base::ReadFile(path));
}

// A chunk is AAC in MP4, sent as audio/mp4; its length in seconds, as
// ffmpeg reads it.
double expectMP4Chunk(const SentChunk& c, const std::string& dir) {
  EXPECT_EQ(c.mime, "audio/mp4");
  EXPECT_EQ(c.bytes.substr(4, 4), "ftyp");
  const std::string path = dir + "/chunk.m4a";
  base::WriteFile(path, c.bytes, 0644);
  base::RunOptions o;
  o.argv = {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name:format=duration", "-of", "csv=p=0", path};
  const std::string out = base::Run(o).out;  // "aac\n<seconds>\n"
  EXPECT_EQ(out.substr(0, 4), "aac\n") << out;
  return std::stod(out.substr(out.find('\n') + 1));
}

// The model got two MP4 chunks that together hold the whole recording; the
// transcript written.
vuro::Transcript expectTwoChunks(Env& e, const std::string& model, double seconds, const std::string& written) {
  const std::vector<SentChunk> chunks = sentChunks(e, model);
  EXPECT_EQ(chunks.size(), 2u);
  double total = 0;
  for (const SentChunk& c : chunks) total += expectMP4Chunk(c, e.tmp.path());
  EXPECT_NEAR(total, seconds, 1);
  return vuro::TranscriptFromJSON(base::ReadFile(e.Path(written)));
}

// A WAV long enough to be cut: each chunk is encoded as extracted audio is
// (a copy of PCM cannot go into MP4) and sent as audio/mp4, and the chunk
// transcripts land on one timeline. First the speech-to-text model, whose
// chunks are 1,500 s (so a recording over 1,800 s).
TEST(transcribecli, LongWAVInChunksWithTheSpeechModel) {
  Env e;
  longWAV(e, 1840, "call.wav");
  e.gemini.Queue(kSTT, testsupport::speech::TranscriptionReply());
  e.gemini.Queue(kSTT, testsupport::speech::TranscriptionReply());
  std::string err;
  Value res = e.Ok({"media", "transcribe", "call.wav"}, &err);
  EXPECT_NE(err.find("[vux] long audio (31 min) — transcribing in 2 chunks so timestamps stay anchored\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(res["segments"], 6);
  vuro::Transcript t = expectTwoChunks(e, kSTT, 1840, "call.transcript.json");
  ASSERT_EQ(t.Segments.size(), 6u);
  EXPECT_NEAR(t.Segments[0].StartS, 0.1, 0.01);
  // The second chunk's sentences are moved by where it was cut: near the
  // middle, at a silence.
  EXPECT_GT(t.Segments[3].StartS, 899);
  EXPECT_LT(t.Segments[3].StartS, 941);
  EXPECT_EQ(t.Segments[3].Text, testsupport::speech::Sentences()[0]);
  e.ExpectClean();
}

// Then the prompt-based fallback after the speech model is refused: chunks
// of 300 s, so a recording over 360 s.
TEST(transcribecli, LongWAVInChunksWithThePromptFallback) {
  Env e;
  longWAV(e, 400, "memo.wav");
  e.gemini.Queue(kSTT, GeminiReply::Error(404, "NOT_FOUND", "models/gemini-3.5-transcribe is not found"));
  // One sentence over nearly the whole of what it is given.
  e.gemini.Respond("gemini-3-flash-preview", [](const Value& body) {
    const std::string prompt = body["contents"][0]["parts"][0].value("text", "");
    const size_t at = prompt.find("The audio is exactly ");
    const double seconds = at == std::string::npos ? 0 : std::stod(prompt.substr(at + 21));
    const int end = int(seconds) - 2;
    return GeminiReply::JSON(
        {{"language", "en"},
         {"segments",
          {{{"start", "0:01"}, {"end", fmt::format("{}:{:02d}", end / 60, end % 60)}, {"text", "A part."}}}}});
  });
  std::string err;
  Value res = e.Ok({"media", "transcribe", "memo.wav"}, &err);
  EXPECT_NE(err.find("falling back to prompt-based transcription"), std::string::npos) << err;
  EXPECT_EQ(res["segments"], 2);
  // The refused request had the whole WAV; then two chunks.
  ASSERT_EQ(sentChunks(e, kSTT).size(), 1u);
  expectWAV(sentChunks(e, kSTT)[0], e.Path("memo.wav"));
  vuro::Transcript t = expectTwoChunks(e, "gemini-3-flash-preview", 400, "memo.transcript.json");
  ASSERT_EQ(t.Segments.size(), 2u);
  EXPECT_NEAR(t.Segments[0].StartS, 1, 0.01);
  EXPECT_GT(t.Segments[1].StartS, 181);
  EXPECT_LT(t.Segments[1].StartS, 222);
  e.ExpectClean();
}

// Ten seconds of sound whose length ffmpeg can only estimate from the
// bitrate of its first frames: a second of loud noise, then silence, as a
// VBR MP3 without a length header (read as about 4 s) or as raw ADTS AAC
// (about 2 s).
std::string estimatedAudio(Env& e, const std::string& name) {
  const bool mp3 = name.ends_with(".mp3");
  base::RunOptions o;
  o.argv = {testsupport::media::FFmpeg(), "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
            "anoisesrc=d=1:a=0.8", "-f", "lavfi", "-i", "anullsrc=r=44100:cl=mono", "-filter_complex",
            "[1]atrim=0:9[s];[0][s]concat=n=2:v=0:a=1", "-ac", "1"};
  if (mp3) {
    o.argv.insert(o.argv.end(), {"-c:a", "libmp3lame", "-q:a", "0", "-write_xing", "0"});
  } else {
    o.argv.insert(o.argv.end(), {"-c:a", "aac", "-b:a", "32k", "-f", "adts"});
  }
  o.argv.push_back(e.Path(name));
  base::Run(o);
  return e.Path(name);
}

// The speech reaches 9.8 s of audio that ffmpeg reads as far shorter: the
// transcript keeps it all, bounded by the audio's real length.
TEST(transcribecli, LengthsFfmpegOnlyEstimatesAreMeasured) {
  Env e;
  for (const char* name : {"vbr.mp3", "adts.aac"}) {
    SCOPED_TRACE(name);
    estimatedAudio(e, name);
    e.gemini.Queue(kSTT, testsupport::speech::TranscriptionReply());
    std::string err;
    Value res = e.Ok({"media", "transcribe", name, "-o", std::string(name) + ".json"}, &err);
    EXPECT_EQ(res["segments"], 3) << err;
    EXPECT_NEAR(res["durationSec"].get<double>(), 10, 0.1);
    EXPECT_EQ(err.find("dropped"), std::string::npos) << err;
    vuro::Transcript t = vuro::TranscriptFromJSON(base::ReadFile(e.Path(std::string(name) + ".json")));
    ASSERT_EQ(t.Segments.size(), 3u);
    EXPECT_NEAR(t.Segments[2].EndS, 9.8, 0.01);
    // What was sent is the extracted audio, whose length is exact.
    const std::vector<SentChunk> sent = sentChunks(e, kSTT);
    ASSERT_FALSE(sent.empty());
    EXPECT_NEAR(expectMP4Chunk(sent.back(), e.tmp.path()), 10, 0.1);
    e.ExpectClean();
  }
}

TEST(transcribecli, RefusalsBeforeAnyGeminiCall) {
  Env e;
  e.Copy(fixtures().video, "talk.mp4");
  e.Copy(fixtures().mute, "mute.mp4");
  e.Copy(fixtures().longHeader, "eight.m4a");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"media", "transcribe", "talk.mp4", "-o", "notes.txt"}, "--format \"txt\" is not supported (use json, srt, or vtt)"},
      {{"media", "transcribe", "talk.mp4", "--format", "ass"}, "--format \"ass\" is not supported (use json, srt, or vtt)"},
      {{"media", "transcribe", "mute.mp4"}, "\"mute.mp4\" has no audio stream — nothing to transcribe"},
      {{"media", "transcribe", "eight.m4a"},
       "input is 8.0 hours long — beyond Gemini's audio context (~8h). Split it first, e.g. with `vux media edit "
       "render` cut ranges"},
      {{"media", "transcribe", "missing.mp4"}, "stat missing.mp4: no such file or directory"},
      {{"media", "transcribe", "talk.mp4", "--ffmpeg", "/nope/ffmpeg"},
       "--ffmpeg \"/nope/ffmpeg\" not found: stat /nope/ffmpeg: no such file or directory"},
      {{"media", "transcribe"}, "accepts 1 arg(s), received 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(e.Fails(c.args), c.err) << c.args.back();
  EXPECT_TRUE(e.gemini.GenerateBodies().empty());
  EXPECT_TRUE(e.gemini.UploadedFiles().empty());
  e.ExpectClean();
}

// The transcript is never written over the audio it is made from: the
// same file by any name (itself, a link, a path through "..") is refused
// before anything runs.
TEST(transcribecli, OutputThatIsTheInputIsRefused) {
  Env e;
  const std::string talk = e.Copy(fixtures().video, "talk.mp4");
  const std::string before = base::ReadFile(talk);
  base::MkdirAll(e.Path("sub"), 0755);
  ASSERT_EQ(::symlink(talk.c_str(), e.Path("link.json").c_str()), 0);
  for (const char* out : {"talk.mp4", "link.json", "sub/../talk.mp4"}) {
    EXPECT_EQ(e.Fails({"media", "transcribe", "talk.mp4", "-o", out, "--format", "json"}),
              std::string("refusing to render over an input: the output \"") + out +
                  "\" is the same file as the input \"talk.mp4\"");
  }
  EXPECT_EQ(base::ReadFile(talk), before);
  EXPECT_TRUE(e.gemini.GenerateBodies().empty());
  EXPECT_TRUE(e.gemini.UploadedFiles().empty());
  e.ExpectClean();
}

TEST(transcribecli, FailedTranscriptionWritesNothing) {
  Env e;
  e.Copy(fixtures().video, "talk.mp4");
  e.gemini.Queue(kSTT, GeminiReply::Error(404, "NOT_FOUND", "models/gemini-3.5-transcribe is not found"));
  e.gemini.Queue("gemini-3-flash-preview", GeminiReply::Text("I heard some speech."));
  BlackBoxResult r = e.Run({"media", "transcribe", "talk.mp4", "-o", "out.srt"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("[vux] gemini-3.5-transcribe unavailable (transcribing: Error 404"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("parsing transcript JSON (finish reason: STOP): invalid character 'I' looking for beginning "
                       "of value"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(base::Exists(e.Path("out.srt")));
  EXPECT_EQ(e.gemini.UploadedFiles().size(), 2u);
  e.ExpectClean();

  // A 429 is final and reaches the user as it is.
  e.gemini.Queue(kSTT, GeminiReply::RateLimited());
  EXPECT_EQ(e.Fails({"media", "transcribe", "talk.mp4"}),
            "transcribing: Error 429, Message: Resource has been exhausted (e.g. check quota)., Status: "
            "RESOURCE_EXHAUSTED");
  e.ExpectClean();
}

// Ctrl-C while the model is still answering: the run stops, the uploaded
// audio is deleted from Gemini and the extracted audio from the disk.
TEST(transcribecli, InterruptCleansUp) {
  Env e;
  e.Copy(fixtures().video, "talk.mp4");
  std::atomic<bool> asked{false};
  e.gemini.Respond(kSTT, [&](const Value&) {
    asked = true;
    return testsupport::speech::TranscriptionReply().Hold(5000);
  });
  testsupport::BlackBoxOptions opts;
  opts.dir = e.work;
  auto run = e.box.Start({"media", "transcribe", "talk.mp4"}, opts);
  for (int i = 0; i < 3000 && !asked; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(asked) << "the request never came";
  ::kill(run->pid(), SIGINT);
  BlackBoxResult r = run->Wait();
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::string text = json::Parse(r.err.substr(r.err.rfind("\n{\n") + 1)).value("error", "");
  EXPECT_EQ(text.rfind("transcribing: ", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - std::string(": context canceled").size()), ": context canceled") << text;
  EXPECT_EQ(e.gemini.UploadedFiles().size(), 1u);
  e.ExpectClean();
  EXPECT_FALSE(base::Exists(e.Path("talk.transcript.json")));
}

}  // namespace
}  // namespace vux
