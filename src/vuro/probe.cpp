#include "vuro/probe.h"

#include <re2/re2.h>

#include <cmath>
#include <cstdlib>
#include <exception>

#include "base/errors.h"
#include "base/text.h"

namespace vux::vuro {
namespace {

// ffmpeg writes the input's own lines (Duration, Stream, side data) at the
// start of a line after some indentation, while metadata values follow a
// "key : " prefix (continuation lines start with ":"). Anchoring the banner
// patterns to the start of a line keeps a title such as
// "Duration: 99:00:00.00" from being read as the file's length.
struct Patterns {
  RE2 duration{R"((?m)^[ \t]*Duration:\s*(\d+):(\d{2}):(\d{2})\.(\d+))"};
  RE2 audioStream{R"((?m)^[ \t]*Stream #\d+:\d+.*?: Audio: )"};
  RE2 audioCodec{R"((?m)^[ \t]*Stream #\d+:\d+[^\n]*?: Audio: ([A-Za-z0-9_]+))"};
  RE2 creationTime{R"((?m)^[ \t]*creation_time[ \t]*:[ \t]*(\S+))"};
  RE2 videoLine{R"((?m)^[ \t]*(Stream #\d+:\d+[^\n]*?: Video: [^\n]*))"};
  RE2 videoCodec{R"(: Video: ([A-Za-z0-9_]+))"};
  RE2 pixFmt{R"(: Video: [^,\n]*, ([a-z0-9]+))"};
  RE2 size{R"([, ](\d{2,5})x(\d{2,5})[\s,\[])"};
  RE2 sizeOnly{R"(^\d+x\d+$)"};
  RE2 fps{R"((\d+(?:\.\d+)?) fps)"};
  RE2 tbr{R"((\d+(?:\.\d+)?) tbr)"};
  RE2 input{R"((?m)^Input #\d+, ([A-Za-z0-9_]+),)"};
  RE2 rotation{R"((?m)^[ \t]*(?:displaymatrix: )?rotation of (-?\d+(?:\.\d+)?) degrees)"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Captures that do not read (too many digits) leave the field 0.
int64_t readInt(const std::string& s) {
  try {
    return base::ParseInt(s, 10, 64);
  } catch (const std::exception&) {
    return 0;
  }
}

double readFloat(const std::string& s) {
  try {
    double v = base::ParseFloat(s, 64);
    return std::isfinite(v) ? v : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

std::pair<double, bool> MediaProbe::NormalizedFPS() const {
  if (FPS >= 10 && FPS <= 120) return {std::round(FPS), true};
  return {30, false};
}

double parseBannerDuration(std::string_view text) {
  const auto& p = patterns();
  std::string h, m, s, frac;
  if (RE2::PartialMatch(text, p.duration, &h, &m, &s, &frac)) {
    // The fraction as a decimal number: fraction / 10^(its digit count).
    double f = readFloat("0." + frac);
    return double(readInt(h)) * 3600 + double(readInt(m)) * 60 + double(readInt(s)) + f;
  }
  if (text.find("Duration: N/A") != std::string_view::npos)
    throw Error(
        "ffmpeg could not determine the input's duration (Duration: N/A) — remux it first, e.g. "
        "`ffmpeg -i in -c copy out.mp4`");
  throw Error("no Duration line found in ffmpeg output (is this a media file?)");
}

MediaProbe parseProbe(std::string_view text, bool stillOnly) {
  const auto& p = patterns();
  MediaProbe probe;
  if (!stillOnly) probe.Duration = parseBannerDuration(text);
  probe.HasAudio = RE2::PartialMatch(text, p.audioStream);
  RE2::PartialMatch(text, p.audioCodec, &probe.AudioCodec);
  RE2::PartialMatch(text, p.creationTime, &probe.CreationTime);

  // The first video line that is not a cover picture.
  std::string line;
  bool found = false;
  {
    re2::StringPiece rest(text.data(), text.size());
    std::string candidate;
    while (RE2::FindAndConsume(&rest, p.videoLine, &candidate)) {
      if (candidate.find("attached pic") == std::string::npos) {
        line = candidate;
        found = true;
        break;
      }
      if (rest.empty()) break;
    }
  }
  if (!found) return probe;

  RE2::PartialMatch(line, p.videoCodec, &probe.VideoCodec);
  std::string pix;
  if (RE2::PartialMatch(line, p.pixFmt, &pix) && !RE2::FullMatch(pix, p.sizeOnly))
    probe.PixFmt = pix;
  std::string w, h;
  if (RE2::PartialMatch(line, p.size, &w, &h)) {
    probe.W = readInt(w);
    probe.H = readInt(h);
  }
  std::string rate;
  if (RE2::PartialMatch(line, p.fps, &rate) || RE2::PartialMatch(line, p.tbr, &rate))
    probe.FPS = readFloat(rate);

  std::string angle;
  if (RE2::PartialMatch(text, p.rotation, &angle)) {
    double r = std::fmod(std::fabs(readFloat(angle)), 180.0);
    if (r > 45 && r < 135) {
      std::swap(probe.W, probe.H);
      probe.Rotated = true;
    }
  }
  return probe;
}

bool IsStillImageBanner(std::string_view text) {
  std::string demuxer;
  if (!RE2::PartialMatch(text, patterns().input, &demuxer)) return false;
  return demuxer == "image2" || demuxer.ends_with("_pipe");
}

MediaProbe ParseProbe(std::string_view text) { return parseProbe(text, false); }

MediaProbe ParseStillProbe(std::string_view text) { return parseProbe(text, true); }

}  // namespace vux::vuro
