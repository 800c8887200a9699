// What ffmpeg reports about a media file. The caller runs
// `ffmpeg -hide_banner -i FILE` (its non-zero exit status in that run is not
// a failure) and hands the banner it wrote on standard error to ParseProbe or
// ParseStillProbe. The parsers are pure functions of the text and may run on
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vux::vuro {

struct MediaProbe {
  double Duration = 0;       // seconds (0 for stills)
  int64_t W = 0;             // picture size as displayed (swapped for a quarter turn)
  int64_t H = 0;
  double FPS = 0;            // frames per second of the video stream
  bool HasAudio = false;
  bool Rotated = false;      // a quarter turn swapped W and H
  std::string VideoCodec;    // h264, ...
  std::string PixFmt;        // yuv420p, ...
  std::string AudioCodec;    // of the first audio stream
  std::string CreationTime;  // the first creation time, as written
  // ffmpeg estimated the duration from the bitrate (a VBR MP3 without a
  // length header, raw ADTS AAC): the real length may differ by far.
  bool DurationEstimated = false;
  bool operator==(const MediaProbe&) const = default;

  // The probed rate rounded to a whole number (halves away from zero) with
  // true when it lies within 10..120; otherwise 30 with false.
  std::pair<double, bool> NormalizedFPS() const;
};

// The banner of a video or audio file. A missing duration throws vux::Error
// with one of parseBannerDuration's messages, for the caller to wrap with
// the file's name. Only the banner's own lines are read: the file's tags
// (Metadata blocks) never give a length, a stream, a size, a rate or a
// rotation, and a banner whose tags repeat one of its lines is refused.
MediaProbe ParseProbe(std::string_view text);
// The banner of a still image: no duration is read, nothing throws.
MediaProbe ParseStillProbe(std::string_view text);
// The common body of both.
MediaProbe parseProbe(std::string_view text, bool stillOnly);
// Seconds of the banner's Duration line; throws vux::Error when it is N/A or
// missing.
double parseBannerDuration(std::string_view text);
// The Duration line of the banner's first input as ffmpeg wrote it (the
// file's tags are never taken for it); nothing when there is none. Throws
// vux::Error when the input holds two, which only tags can make.
std::optional<std::string> BannerDurationLine(std::string_view text);
// The banner is that of a still image: ffmpeg read the file with an image
// demuxer (image2 or one of the *_pipe readers), which reports no length
// ("N/A") or the length of a single frame.
bool IsStillImageBanner(std::string_view text);

}  // namespace vux::vuro
