/*
 * Runs real ffmpeg and ffprobe processes so that tests can check compiled plans against actual
 * media. planScript parses a script, probes its media and normalizes both into a plan; once that
 * plan is compiled, runFFmpeg executes the argument vector, and probeOutput and lumaAt measure the
 * file it wrote. No state is kept between calls, and failures surface as exceptions.
 */
#include "compile/plans.h"

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/process.h"
#include "support/media.h"
#include "vuro/probe.h"
#include "vuro/script.h"

namespace vux::vuro::testing {

std::string runFFmpeg(const std::vector<std::string>& argv) {
  auto ext = ExternalizeFilterGraph(argv);
  base::RunOptions o;
  o.argv = {testsupport::media::FFmpeg(), "-nostdin"};
  o.argv.insert(o.argv.end(), ext.Args.begin(), ext.Args.end());
  o.timeout = std::chrono::seconds(120);
  auto r = base::RunUnchecked(o);
  // Cleanup comes before the exit check, because the throw below would otherwise skip it after a
  // failed run.
  ext.Cleanup();
  if (!r.success()) throw Error("ffmpeg failed: " + r.StatusText() + "\n" + r.err);
  return r.err;
}

StreamInfo probeOutput(const std::string& path) {
  auto out = base::Output({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                           "stream=codec_type,nb_read_frames,width,height,r_frame_rate,duration:format=duration", "-of",
                           "json", path});
  auto j = nlohmann::json::parse(out);
  StreamInfo info;
  for (const auto& s : j["streams"]) {
    // An empty rate marks that no video stream was taken yet, so later ones are ignored. ffprobe
    // prints frame counts and durations as JSON strings, hence the number parsing, but width and
    // height as numbers.
    if (s["codec_type"] == "video" && info.rate.empty()) {
      info.frames = std::stoll(s["nb_read_frames"].get<std::string>());
      info.width = s["width"];
      info.height = s["height"];
      info.rate = s["r_frame_rate"];
      info.videoDuration = std::stod(s["duration"].get<std::string>());
    } else if (s["codec_type"] == "audio" && !info.audio) {
      info.audio = true;
      info.audioDuration = std::stod(s["duration"].get<std::string>());
    }
  }
  info.duration = std::stod(j["format"]["duration"].get<std::string>());
  return info;
}

ProbeMap probeFiles(const std::vector<std::string>& paths) {
  ProbeMap m;
  for (const auto& p : paths) {
    base::RunOptions o;
    o.argv = {testsupport::media::FFmpeg(), "-hide_banner", "-i", p};
    // Given an input and no output, ffmpeg describes the streams on standard error and exits
    // non-zero, so the status is not checked.
    auto r = base::RunUnchecked(o);
    bool still = p.ends_with(".png") || p.ends_with(".jpg");
    m[p] = still ? ParseStillProbe(r.err) : ParseProbe(r.err);
  }
  return m;
}

Plan planScript(const std::string& script, const std::vector<std::string>& media, int64_t W, int64_t H,
                double fps) {
  Doc doc = ParseText(script, "test");
  return Normalize(doc, probeFiles(media), W, H, "contain", fps);
}

double lumaAt(const std::string& path, double t) {
  // One frame shrinks to 16x16 gray pixels, 256 bytes of one luma value each, and their mean is
  // returned. A time past the end yields no bytes and throws.
  auto out = base::Output({testsupport::media::FFmpeg(), "-v", "error", "-ss", std::to_string(t), "-i", path,
                           "-frames:v", "1", "-vf", "scale=16:16,format=gray", "-f", "rawvideo", "-"});
  if (out.empty()) throw Error("no frame at " + std::to_string(t));
  double sum = 0;
  for (unsigned char c : out) sum += c;
  return sum / static_cast<double>(out.size());
}

}  // namespace vux::vuro::testing
