#include "vuro/probe.h"

#include <re2/re2.h>

#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <vector>

#include "base/errors.h"
#include "base/text.h"

namespace vux::vuro {
namespace {

// ffmpeg's report on one input: the "Input #0" line, then the input's own
// lines (Duration, Chapters, Program, Stream) two spaces in, each followed
// by blocks that are deeper still: "Metadata:" with the file's tags, one
// "key : value" line each (a value's further lines continue at the same
// depth), and a stream's "Side data:". A tag is the file's own text and may
// read like any banner line ("Duration: 99:00:00.00" as a title), so the
// patterns below are only ever tried on the banner's own lines; tags are
// read only where a tag is what is wanted (the creation time).
struct Patterns {
  RE2 duration{R"(^Duration:\s*(\d+):(\d{2}):(\d{2})\.(\d+))"};
  // The stream's kind, as the last such part of its line: a language tag
  // in brackets before it is the file's text too.
  RE2 streamKind{R"(: (Video|Audio|Subtitle|Data|Attachment): )"};
  RE2 streamID{R"(^Stream #(\d+:\d+))"};
  RE2 codec{R"(^([A-Za-z0-9_]+))"};
  RE2 creationTime{R"(^creation_time[ \t]*:[ \t]*(\S+))"};
  RE2 pixFmt{R"(^[^,\n]*, ([a-z0-9]+))"};
  RE2 size{R"([, ](\d{2,5})x(\d{2,5})[\s,\[])"};
  RE2 sizeOnly{R"(^\d+x\d+$)"};
  RE2 fps{R"((\d+(?:\.\d+)?) fps)"};
  RE2 tbr{R"((\d+(?:\.\d+)?) tbr)"};
  RE2 input{R"((?m)^Input #\d+, ([A-Za-z0-9_]+),)"};
  RE2 rotation{R"(^(?:displaymatrix: )?rotation of (-?\d+(?:\.\d+)?) degrees)"};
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

size_t indentOf(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) n++;
  return n;
}

struct bannerStream {
  std::string id;                          // "0:1"
  std::string kind;                        // Video, Audio, ...
  std::string_view line;                   // the whole line
  std::string_view rest;                   // the line after ": <kind>: "
  std::vector<std::string_view> extra;     // its side data and other untagged lines
};

// The banner's own lines for the first input of the text (the whole text
// when it names no input).
struct bannerLines {
  std::vector<std::string_view> durations;
  std::vector<bannerStream> streams;
  std::string creationTime;
  bool estimated = false;
};

bannerLines scanBanner(std::string_view text) {
  const auto& p = patterns();
  bannerLines b;
  const bool named = RE2::PartialMatch(text, p.input);
  bool inInput = !named;
  bool seenInput = false;
  bool inTags = false;  // inside a Metadata block opened at tagDepth
  size_t tagDepth = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t depth = indentOf(line);
    std::string_view body = line.substr(depth);
    if (inTags) {
      if (depth > tagDepth && !body.empty()) {
        // A tag's first line sits two deeper than its block's header; the
        // lines that continue a value start with ":".
        std::string t;
        if (inInput && b.creationTime.empty() && depth == tagDepth + 2 &&
            RE2::PartialMatch(body, p.creationTime, &t))
          b.creationTime = t;
        continue;
      }
      inTags = false;
    }
    if (depth == 0) {
      if (body.starts_with("Input #") || body.starts_with("Output #")) {
        inInput = !seenInput && body.starts_with("Input #");
        if (inInput) seenInput = true;
        if (named) continue;
      }
      if (body.starts_with("[") && body.find("] Estimating duration from bitrate") != std::string_view::npos)
        b.estimated = true;
    }
    if (!inInput) continue;
    if (body == "Metadata:") {
      inTags = true;
      tagDepth = depth;
      continue;
    }
    if (body.starts_with("Duration:")) {
      b.durations.push_back(body);
      continue;
    }
    std::string id;
    if (RE2::PartialMatch(body, p.streamID, &id)) {
      bannerStream s;
      s.id = id;
      s.line = body;
      // The last kind on the line is the stream's own.
      re2::StringPiece rest(body.data(), body.size());
      std::string kind;
      const char* after = nullptr;
      while (RE2::FindAndConsume(&rest, p.streamKind, &kind)) {
        s.kind = kind;
        after = rest.data();
      }
      if (after) s.rest = body.substr(static_cast<size_t>(after - body.data()));
      b.streams.push_back(std::move(s));
      continue;
    }
    if (depth > 2 && !b.streams.empty()) b.streams.back().extra.push_back(body);
  }
  return b;
}

[[noreturn]] void throwImitated(std::string_view what) {
  throw Errorf(
      "ffmpeg's report on the file holds {} twice: the file's tags imitate ffmpeg's own lines — remux it without "
      "them first, e.g. `ffmpeg -i in -map_metadata -1 -c copy out.mp4`",
      what);
}

// The input's Duration line; a second one can only come from a tag whose
// name holds a line break, and no one can tell which of them is ffmpeg's.
std::optional<std::string_view> durationLine(const bannerLines& b) {
  if (b.durations.empty()) return std::nullopt;
  if (b.durations.size() > 1) throwImitated("the Duration line");
  return b.durations.front();
}

double durationOf(std::string_view line) {
  std::string h, m, s, frac;
  if (!RE2::PartialMatch(line, patterns().duration, &h, &m, &s, &frac))
    throw Error("internal: not a duration line");
  // The fraction as a decimal number: fraction / 10^(its digit count).
  double f = readFloat("0." + frac);
  return double(readInt(h)) * 3600 + double(readInt(m)) * 60 + double(readInt(s)) + f;
}

bool readsAsDuration(std::string_view line) { return RE2::PartialMatch(line, patterns().duration); }

}  // namespace

std::pair<double, bool> MediaProbe::NormalizedFPS() const {
  if (FPS >= 10 && FPS <= 120) return {std::round(FPS), true};
  return {30, false};
}

std::optional<std::string> BannerDurationLine(std::string_view text) {
  std::optional<std::string_view> line = durationLine(scanBanner(text));
  if (!line) return std::nullopt;
  return std::string(*line);
}

double parseBannerDuration(std::string_view text) {
  std::optional<std::string_view> line = durationLine(scanBanner(text));
  if (line && readsAsDuration(*line)) return durationOf(*line);
  if (line && line->starts_with("Duration: N/A"))
    throw Error(
        "ffmpeg could not determine the input's duration (Duration: N/A) — remux it first, e.g. "
        "`ffmpeg -i in -c copy out.mp4`");
  throw Error("no Duration line found in ffmpeg output (is this a media file?)");
}

MediaProbe parseProbe(std::string_view text, bool stillOnly) {
  const auto& p = patterns();
  const bannerLines b = scanBanner(text);
  MediaProbe probe;
  if (!stillOnly) {
    probe.Duration = parseBannerDuration(text);
    probe.DurationEstimated = b.estimated;
  }
  // One line per stream: a number seen again with other text is a tag's.
  std::map<std::string, std::string_view> seen;
  for (const bannerStream& s : b.streams) {
    auto [it, fresh] = seen.emplace(s.id, s.line);
    if (!fresh && it->second != s.line) throwImitated("stream #" + s.id);
  }
  probe.CreationTime = b.creationTime;
  const bannerStream* video = nullptr;
  for (const bannerStream& s : b.streams) {
    if (s.kind == "Audio") {
      if (!probe.HasAudio) RE2::PartialMatch(s.rest, p.codec, &probe.AudioCodec);
      probe.HasAudio = true;
    }
    // A cover picture in an audio file is no video.
    if (s.kind == "Video" && !video && s.rest.find("attached pic") == std::string_view::npos) video = &s;
  }
  if (!video) return probe;

  const std::string_view line = video->rest;
  RE2::PartialMatch(line, p.codec, &probe.VideoCodec);
  std::string pix;
  if (RE2::PartialMatch(line, p.pixFmt, &pix) && !RE2::FullMatch(pix, p.sizeOnly)) probe.PixFmt = pix;
  std::string w, h;
  if (RE2::PartialMatch(line, p.size, &w, &h)) {
    probe.W = readInt(w);
    probe.H = readInt(h);
  }
  std::string rate;
  if (RE2::PartialMatch(line, p.fps, &rate) || RE2::PartialMatch(line, p.tbr, &rate)) probe.FPS = readFloat(rate);

  for (std::string_view extra : video->extra) {
    std::string angle;
    if (!RE2::PartialMatch(extra, p.rotation, &angle)) continue;
    double r = std::fmod(std::fabs(readFloat(angle)), 180.0);
    if (r > 45 && r < 135) {
      std::swap(probe.W, probe.H);
      probe.Rotated = true;
    }
    break;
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
