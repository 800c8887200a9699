// Photo montages, for the artifact service's collage job and the media
// collage command: a list of stills and short videos as one video of a
// given size. Every still shows for the same number of seconds, moving
// slowly (Ken Burns) or framed still; stills cross-fade into each other,
// videos are joined end to end, and an optional music track plays under the
// whole. Pure text building over the still framing and moves of kenburns:
// the callers collect the files, run ffmpeg with the argument list and keep
// or upload the result.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "media/media.h"

namespace vux::montage {

// One input of a montage.
struct CollageSource {
  std::string Path;  // local file; also the key into the subject boxes
  bool IsVideo = false;
};
VUX_JSON_RECORD(CollageSource, json::Field("path", &CollageSource::Path),
                json::Field("isVideo", &CollageSource::IsVideo));

struct CollageClass {
  CollageSource Source;
  bool Usable = false;  // a still (.jpg .jpeg .png .webp) or a video (.mp4 .mov .m4v)
  bool HEIF = false;    // .heic or .heif: needs converting first
};

// Sorts a file into still, video, HEIF or unusable by its extension (letter
// case ignored).
CollageClass ClassifyCollageSource(const std::string& path);

// Source path -> subject box found by subject detection; only a found box's
// centre is used.
using SubjectBox = media::SubjectBox;
using SubjectBoxes = std::map<std::string, SubjectBox>;

// The static framing of a still on W x H around the box's centre (when a box
// is given and found).
std::string FitToCanvas(int W, int H, bool fit, const SubjectBox* box);
// The "zoom" move over frames at fps around the box's centre.
std::string KenBurnsChain(int W, int H, bool fit, const SubjectBox* box, int frames, int fps);

// The ffmpeg arguments (without the program name) of a montage of the
// sources at W x H: S seconds per still, T seconds of cross-fade between
// stills (none when T <= 0 or any source is a video), Ken Burns motion or
// still framing, fit (bars) or fill (crop), subject boxes looked up for
// stills by exact path (boxes may be null), and an optional overlay graph
// that reads [vout] and writes [vwm]. musicPath "" means no sound at all.
// A montage of stills alone is exactly round((n x S - (n-1) x T) x 30)
// frames (T counted only when it cross-fades), stamped frame after frame.
//
// Sources and the music are local files: a path that is not absolute is
// given to ffmpeg as "file:PATH", so that no name can be read as a protocol
// (concat:, http:, pipe:, subfile: ...).
std::vector<std::string> BuildCollageArgs(const std::vector<CollageSource>& sources, const std::string& musicPath,
                                          const std::string& outPath, int W, int H, double S, double T,
                                          bool kenBurns, bool fit, const SubjectBoxes* boxes,
                                          const std::string& overlayGraph);

}  // namespace vux::montage
