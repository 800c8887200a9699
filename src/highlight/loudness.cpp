// Loudness measurement with ffmpeg's loudnorm in print mode, the cache of
// music measurements, and the resolution of a plan's ducking or loudness
// stage.
#include <sys/stat.h>

#include <chrono>

#include "audiomix/audiomix.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "base/unicode.h"
#include "ffmpegcap/ffmpegcap.h"
#include "highlight/highlight.h"

namespace vux::highlight {

VUX_JSON_RECORD(Loudness, json::Field("inputI", &Loudness::InputI), json::Field("inputTP", &Loudness::InputTP),
                json::Field("durationSec", &Loudness::DurationSec));

namespace {

// The map is optional so that a file without entries can be told from one that has them; the
// LoudnessCache constructor takes the map only when it is set.
struct cacheFile {
  std::optional<std::map<std::string, Loudness>> entries;
};
VUX_JSON_RECORD(cacheFile, json::Field("entries", &cacheFile::entries));

}  // namespace

// Success returns from inside the try block, so all that follows it builds the error. The original
// exception goes along as the cause, which lets callers still search the chain.
base::RunResult runFFmpegCollecting(const Context& ctx, const std::string& ffmpeg,
                                    const std::vector<std::string>& args, std::string_view what, bool keepStdout,
                                    const std::function<void(std::string_view)>& log) {
  base::RunOptions opts;
  opts.argv = {ffmpeg};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.discard_stdout = !keepStdout;
  opts.ctx = ctx;
  if (log) opts.on_stderr = log;
  std::string collected;
  std::exception_ptr cause;
  try {
    return base::Run(opts);
  } catch (const base::ExitError& e) {
    // Only an ExitError carries what ffmpeg wrote, so this handler stands before the general one.
    // After any other failure the tail is empty and the message ends with its first line.
    collected = e.stderr_text();
    cause = std::current_exception();
  } catch (const std::exception&) {
    cause = std::current_exception();
  }
  throw Error(fmt::format("{}: {}\n{}", what, ErrorText(cause), errTail(collected)), cause);
}

std::string errTail(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.size() <= 800) return std::string(t);
  // The end is kept because ffmpeg usually names the fatal error last. A trimmed text of 1000
  // bytes gives "..." and its bytes 200 to 999.
  return "..." + std::string(t.substr(t.size() - 800));
}

// An edited file gets a new key, so its old measurement is no longer found. A file of 1000 bytes
// changed at second 1700000000 gives "path|1000|1700000000000000000". ReframeCache uses the same
// key to tell whether its file belongs to the source.
std::string loudnessKey(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path;
  int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return fmt::format("{}|{}|{}", path, static_cast<int64_t>(st.st_size), ns);
}

Loudness ProbeLoudness(const Context& ctx, const std::string& ffmpeg, const std::string& path) {
  // ffmpeg writes both the loudnorm report and the input banner to standard error, so one run
  // yields the loudness, the true peak and the duration.
  std::string text = runFFmpegCollecting(ctx, ffmpeg, audiomix::MeasureArgs(path),
                                         fmt::format("ffmpeg loudness measurement failed for {}", base::Quote(path)))
                         .err;
  Loudness l;
  try {
    auto [i, tp] = audiomix::ParseLoudnormJSON(text);
    l.InputI = i;
    l.InputTP = tp;
    l.DurationSec = audiomix::ParseFFmpegDuration(text);
  } catch (const std::exception&) {
    throw Wrapf(std::current_exception(), "measuring {}", base::Quote(path));
  }
  return l;
}

double MeasureVoice(const Context& ctx, const std::string& ffmpeg, const vuro::Plan& plan) {
  std::string text =
      runFFmpegCollecting(ctx, ffmpeg, vuro::MeasureAudioArgs(plan), "ffmpeg loudness measurement failed").err;
  try {
    return audiomix::ParseLoudnormJSON(text).first;
  } catch (const std::exception&) {
    // Wrapped and not replaced, because ResolveDuck looks for ErrSilentInput in this error's
    // chain.
    throw Wrap(std::current_exception(), "measuring the edit's audio");
  }
}

LoudnessCache::LoudnessCache(std::string path) : path_(std::move(path)) {
  if (path_.empty()) return;
  try {
    cacheFile f;
    json::Unmarshal(base::ReadFile(path_), f);
    if (f.entries) entries_ = std::move(*f.entries);
  } catch (const std::exception&) {
    // Drops whatever a failed load may have left, so the cache starts empty and not half filled.
    entries_.clear();
  }
}

std::map<std::string, Loudness> LoudnessCache::Entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_;
}

// The lock is held for the lookup and again for the store, but not while ffmpeg runs, so other
// threads aren't held up. Two threads that miss on the same file at once therefore both measure
// it, and the later store wins.
Loudness LoudnessCache::Probe(const Context& ctx, const std::string& ffmpeg, const std::string& mediaPath) {
  std::string key = loudnessKey(mediaPath);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) return it->second;
  }
  Loudness l = ProbeLoudness(ctx, ffmpeg, mediaPath);
  // This lock also covers the file write, so two threads sharing this cache can't write it at the
  // same time. The whole map is written after each new measurement.
  std::lock_guard<std::mutex> lock(mu_);
  entries_[key] = l;
  if (!path_.empty()) {
    try {
      cacheFile f{entries_};
      base::WriteFile(path_, json::MarshalIndent(f, "", "  "), 0600);
      ::chmod(path_.c_str(), 0600);
    } catch (const std::exception&) {
      // The measurement stands; only the next run pays for it again.
    }
  }
  return l;
}

// The edit's own audio is measured first, since its silence decides the rest. A music bed takes
// precedence: its branch returns with Duck set, and Loudness is set only for a plan without music.
DuckResolution ResolveDuck(const Context& ctx, const std::string& ffmpeg, const vuro::Plan& plan,
                           LoudnessCache* cache, const Progressf& progress) {
  DuckResolution res;
  if (!plan.Music && !plan.Normalize) return res;
  auto report = [&](const std::string& msg) {
    if (progress) progress(msg);
  };
  report("[vux] measuring edit loudness...");
  bool silent = false;
  double voice = 0;
  try {
    voice = MeasureVoice(ctx, ffmpeg, plan);
  } catch (const std::exception&) {
    // Silence is an expected result and is carried on as a flag; any other failure ends the call.
    // voice then stays 0 and must not be read as a measurement.
    if (!errors::Is(std::current_exception(), audiomix::ErrSilentInput)) throw;
    silent = true;
  }
  if (plan.Music) {
    const vuro::MusicBed& bed = *plan.Music;
    // Required only when there is a voice to duck under; a silent edit gets its music without this
    // filter.
    if (!silent && !ffmpegcap::HasFilter(ffmpeg, "sidechaincompress")) {
      throw Error(
          "this ffmpeg build lacks the sidechaincompress filter (needs ffmpeg 4.4+) — cannot duck the music bed");
    }
    // at() turns an index outside the sources into an exception; a negative one becomes a huge
    // size_t and is refused too.
    const std::string& musicPath = plan.Sources.at(static_cast<size_t>(bed.SourceIdx)).Path;
    report("[vux] measuring music loudness...");
    Loudness music = cache ? cache->Probe(ctx, ffmpeg, musicPath) : ProbeLoudness(ctx, ffmpeg, musicPath);
    // A normalize target isn't lost when there is music: it enters the parameters here as an
    // override.
    audiomix::Params params = audiomix::Resolve(bed.Style, audiomix::OverridesFromBed(bed, plan.Normalize));
    if (silent) {
      report("[vux] no program audio: the music bed is the soundtrack (staged to target, not ducked)");
      res.Duck = audiomix::BedOnlyParamsFor(params, music.InputI);
      return res;
    }
    bool multiband = false;
    // The band split is asked for only when a pocket is wanted. With a depth of 0, multiband stays
    // false and no warning is given.
    if (params.PocketDepthDb > 0) {
      multiband = ffmpegcap::HasFilter(ffmpeg, "acrossover");
      if (!multiband)
        res.Warnings.push_back(
            "this ffmpeg has no `acrossover` filter — using a single-band duck with a static EQ pocket");
    }
    res.Duck = audiomix::DuckParamsFor(multiband, params, voice, music.InputI);
    return res;
  }
  // Normalize is set here: a plan with neither part returned at the top, and one with music
  // returned above.
  const vuro::LoudnessTarget& target = *plan.Normalize;
  if (silent) {
    // Without a measured loudness there is nothing to derive the first value from, so it is 0; the
    // peak limit still follows the plan's target.
    res.Loudness = vuro::LoudnessStage{0, audiomix::DbToLinear(target.TruePeakDb)};
    res.Warnings.push_back("the edit's audio is silent — `normalize` has nothing to stage; the limiter still applies");
    return res;
  }
  res.Loudness = audiomix::LoudnessStageFor(target.TargetLufs, target.TruePeakDb, voice);
  return res;
}

}  // namespace vux::highlight
