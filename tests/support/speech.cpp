/*
 * Builds speech recordings with espeak-ng and ffmpeg and keeps them under keys in a process-wide
 * cache. Audio and Video each compose a key and a maker; made() has the cache run the maker when
 * the key is new, then copies the result into the caller's directory, so tests work on copies.
 * Makers nest: a video asks for an audio track, which asks for the base WAV, all under one
 * recursive lock. TranscriptionReply builds a matching fake transcript from the same sentences,
 * and MaxVolume measures a file's loudness.
 */
#include "support/speech.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/unicode.h"
#include "support/media.h"
#include "support/tempdir.h"

namespace vux::testsupport::speech {

namespace {

// Output of both streams is collected so that the thrown error carries what the tool printed.
void run(const std::vector<std::string>& argv) {
  base::RunOptions ro;
  ro.argv = argv;
  ro.combined_output = true;
  ro.timeout = std::chrono::seconds(120);
  base::RunResult r = base::RunUnchecked(ro);
  if (!r.success()) throw Errorf("making speech fixture: {} {}: {}", argv.front(), r.StatusText(), r.out);
}

// The extension is lowered first, so ".WAV" also gives PCM. Whatever is neither WAV nor MP3 gets
// AAC.
std::vector<std::string> codecFor(const std::string& name) {
  std::string ext = base::ToLower(base::filepath::Ext(name));
  if (ext == ".wav") return {"-c:a", "pcm_s16le"};
  if (ext == ".mp3") return {"-c:a", "libmp3lame", "-b:a", "64k"};
  return {"-c:a", "aac", "-b:a", "64k"};
}

// Where fixtures are made: the temporary directory as the process started,
// even when a test points $TMPDIR somewhere else later.
const std::string& fixtureParent() {
  static const std::string dir = base::TempDirPath();
  return dir;
}
// Initialising this at namespace scope calls fixtureParent() during static initialisation, before
// a test body can change the environment. Without it the path would be read at the first fixture.
[[maybe_unused]] const std::string& fixtureParentAtStart = fixtureParent();

class Cache {
 public:
  std::string Get(const std::string& key, const std::function<void(const std::string&)>& make,
                  const std::string& name) {
    // The lock is held while make runs, and make may come back here on the same thread: Video's
    // maker calls Audio, whose maker calls base(). A plain mutex would deadlock on that.
    std::lock_guard<std::recursive_mutex> lk(mu_);
    if (!dir_) dir_ = std::make_unique<ProcessTempDir>(fixtureParent(), "vux-speech-*");
    auto it = made_.find(key);
    if (it != made_.end()) return it->second;
    std::string out = dir_->Join(std::to_string(made_.size()) + "-" + name);
    make(out);
    // Entered only after make returns, so a maker that throws leaves no entry and the next request
    // for the key tries again.
    made_[key] = out;
    return out;
  }
  std::string Dir() {
    std::lock_guard<std::recursive_mutex> lk(mu_);
    if (!dir_) dir_ = std::make_unique<ProcessTempDir>(fixtureParent(), "vux-speech-*");
    return dir_->path();
  }

 private:
  std::recursive_mutex mu_;
  std::unique_ptr<ProcessTempDir> dir_;
  std::map<std::string, std::string> made_;
};

Cache& cache() {
  // Never deleted. The directory's removal doesn't depend on it, as ProcessTempDir does that at
  // process exit.
  static Cache* c = new Cache();
  return *c;
}

// The sentences once, each followed by a second of silence, as 16 kHz WAV.
std::string base() {
  return cache().Get(
      "base",
      [](const std::string& out) {
        std::vector<std::string> argv = {media::FFmpeg(), "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
        std::string graph, inputs;
        const auto& sentences = Sentences();
        for (size_t i = 0; i < sentences.size(); i++) {
          std::string wav = out + ".s" + std::to_string(i) + ".wav";
          run({"espeak-ng", "-w", wav, sentences[i]});
          argv.insert(argv.end(), {"-i", wav});
          graph += fmt::format("[{}]apad=pad_dur=1[s{}];", i, i);
          inputs += fmt::format("[s{}]", i);
        }
        // For three sentences the graph reads
        // "[0]apad=pad_dur=1[s0];[1]apad=pad_dur=1[s1];[2]apad=pad_dur=1[s2];[s0][s1][s2]concat=n=3:v=0:a=1":
        // each input gets its silence first, then the padded streams are joined in order.
        graph += inputs + fmt::format("concat=n={}:v=0:a=1", sentences.size());
        argv.insert(argv.end(), {"-filter_complex", graph, "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", out});
        run(argv);
      },
      "speech.wav");
}

std::string made(const std::string& key, const std::function<void(const std::string&)>& make,
                 const std::string& name, const std::string& dir) {
  std::string src = cache().Get(key, make, name);
  std::string dst = base::filepath::Join(dir, name);
  base::CopyFile(src, dst, 0644, false);
  return dst;
}

}  // namespace

const std::vector<std::string>& Sentences() {
  static const std::vector<std::string> s = {"The quick brown fox jumps over the lazy dog.",
                                             "We transcribe long recordings in small pieces.",
                                             "Every piece ends where the speaker is quiet."};
  return s;
}

std::string Audio(const std::string& dir, int repeats, const std::string& name) {
  // The key holds what decides the bytes: repeats and extension. "a.mp3" and "b.mp3" with 2
  // repeats share one cached recording, and each caller gets it under its own name.
  const std::string key = fmt::format("audio|{}|{}", repeats, base::filepath::Ext(name));
  return made(
      key,
      [&](const std::string& out) {
        // -stream_loop counts the extra plays, so 3 repeats pass 2 and 1 passes 0. repeats must be
        // at least 1, since ffmpeg takes -1 as looping without end. The option applies to the
        // input that follows it.
        std::vector<std::string> argv = {media::FFmpeg(), "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                         "-stream_loop", std::to_string(repeats - 1), "-i", base(), "-ac", "1"};
        std::vector<std::string> codec = codecFor(name);
        argv.insert(argv.end(), codec.begin(), codec.end());
        argv.push_back(out);
        run(argv);
      },
      name, dir);
}

std::string Video(const std::string& dir, int repeats, const std::string& name) {
  const std::string key = fmt::format("video|{}", repeats);
  return made(
      key,
      [&](const std::string& out) {
        std::string audio = Audio(cache().Dir(), repeats, "video-track.m4a");
        // testsrc2 has no end of its own, so -shortest stops the video with the sound. The track
        // is already AAC, which lets -c:a copy take it over without encoding again.
        run({media::FFmpeg(), "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
             "testsrc2=size=320x180:rate=10", "-i", audio, "-map", "0:v", "-map", "1:a", "-c:v", "libx264",
             "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "copy", "-shortest", out});
      },
      name, dir);
}

// -ss and -t stand before -i, so they limit what is read: 2.5 to 3.5 becomes "-ss 2.500 -t 1.000".
// The log level stays at its default because volumedetect reports at info level. A run that prints
// no max_volume line throws, and "-inf" becomes -1000 so that comparisons with a number still
// work.
double MaxVolume(const std::string& path, double start, double end) {
  base::RunOptions ro;
  ro.argv = {media::FFmpeg(), "-hide_banner", "-nostats", "-ss", fmt::format("{:.3f}", start), "-t",
             fmt::format("{:.3f}", end - start), "-i", path, "-af", "volumedetect", "-f", "null", "-"};
  ro.combined_output = true;
  base::RunResult r = base::RunUnchecked(ro);
  static const RE2 max(R"(max_volume: (-?[0-9.]+|-inf) dB)");
  std::string v;
  if (!RE2::PartialMatch(r.out, max, &v)) throw Errorf("no volume for {}: {}", path, r.out);
  if (v == "-inf") return -1000;
  return base::ParseFloat(v);
}

// One second is 32000 bytes: 16000 samples of 2 bytes each. This depends on the -ac, -ar and -c:a
// arguments in base(), so change them together. The first call makes the recording if the cache
// has none.
double RepeatSeconds() {
  // The base recording: 16 kHz mono 16-bit PCM after a 44-byte header.
  return double(base::Stat(base()).size - 44) / 32000.0;
}

GeminiReply TranscriptionReply(int repeats) {
  // Splits at spaces and gives each word an equal share of the time. The first sentence has 9
  // words over 0.1 to 2.4 s, a step of about 0.256 s, so "The" runs from 0.10s to 0.36s and "dog."
  // ends at 2.40s.
  auto words = [](double start, double end, const std::string& text) {
    std::vector<gemini::Word> out;
    std::vector<std::string> ws;
    for (size_t at = 0; at < text.size();) {
      size_t sp = text.find(' ', at);
      if (sp == std::string::npos) sp = text.size();
      ws.push_back(text.substr(at, sp - at));
      at = sp + 1;
    }
    double step = (end - start) / double(ws.size());
    for (size_t i = 0; i < ws.size(); i++)
      out.push_back({ws[i], fmt::format("{:.2f}s", start + step * double(i)),
                     fmt::format("{:.2f}s", start + step * double(i + 1))});
    return out;
  };
  const auto& s = Sentences();
  // With a single repeat the offset is zero anyway, so the recording isn't made just to learn its
  // length.
  const double period = repeats > 1 ? RepeatSeconds() : 0;
  std::vector<json::Value> parts;
  for (int r = 0; r < repeats; r++) {
    const double at = period * r;
    parts.push_back(gemini::TranscriptionPart(s[0], words(at + 0.1, at + 2.4, s[0]), "spk_0", "en-US"));
    parts.push_back(gemini::TranscriptionPart(s[1], words(at + 3.8, at + 6.2, s[1]), "spk_1", "en-US"));
    parts.push_back(gemini::TranscriptionPart(s[2], words(at + 7.5, at + 9.8, s[2]), "spk_0", "en-US"));
  }
  return GeminiReply::Parts(parts);
}

}  // namespace vux::testsupport::speech
