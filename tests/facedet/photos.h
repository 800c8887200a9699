// Real photographs with faces, read from the Debian packages that install
// them (python3-skimage, opencv-doc), and frames made by ffmpeg, as the
// grayscale bytes the detector takes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/process.h"
#include "facedet/facedet.h"

namespace vux::facedet::testing {

inline const std::string kAstronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
inline const std::string kMessi = "/usr/share/doc/opencv-doc/examples/data/messi5.jpg";

struct Gray {
  std::string bytes;
  int width = 0;
  int height = 0;
  std::span<const uint8_t> pixels() const {
    return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
  }
};

// One frame of ffmpeg's input (a file, or a lavfi source with isLavfi),
// scaled to width (0 keeps the size; the height stays in proportion) as gray.
inline Gray grayFrame(const std::string& input, int width, int height, bool isLavfi = false) {
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error"};
  if (isLavfi) argv.insert(argv.end(), {"-f", "lavfi"});
  argv.insert(argv.end(), {"-i", input, "-frames:v", "1", "-vf",
                           "scale=" + std::to_string(width) + ":" + std::to_string(height) + ",format=gray", "-f",
                           "rawvideo", "-"});
  base::RunOptions o;
  o.argv = argv;
  Gray g;
  g.bytes = base::Run(o).out;
  g.width = width;
  g.height = static_cast<int>(g.bytes.size() / static_cast<size_t>(width));
  return g;
}

// A face in a photograph: the centre and side, in the photograph's pixels, of
// the square the detector reports around it.
struct FaceSource {
  std::string path;
  int cx, cy, side;
};
inline const FaceSource kAstronautFace{kAstronaut, 225, 123, 102};
inline const FaceSource kMessiFace{kMessi, 245, 112, 36};

// Textured backgrounds from the same packages' pictures, and the talk-like
// one of bench/faces (ffmpeg's test pattern under a translucent gray).
inline const std::string kSkimageData = "/usr/lib/python3/dist-packages/skimage/data/";
inline const std::string kOpenCVData = "/usr/share/doc/opencv-doc/examples/data/";
inline const std::string kGrayPattern = "lavfi:testsrc2=s=320x180,drawbox=x=0:y=0:w=iw:h=ih:color=gray@0.7:t=fill";

// A 320 x 180 frame: background (a picture, or "lavfi:" and a source) filling
// it, with face's face scaled to size pixels (cut out with as much again
// around it) and the face's top-left corner at (x, y), then the brightness
// shifted by brightness (-1 to 1). truth is where the face is, in fractions.
inline Gray composedFrame(const FaceSource& face, const std::string& background, int size, int x, int y,
                          double brightness, Box* truth) {
  std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error"};
  if (background.rfind("lavfi:", 0) == 0) {
    argv.insert(argv.end(), {"-f", "lavfi", "-i", background.substr(6)});
  } else {
    argv.insert(argv.end(), {"-i", background});
  }
  const int crop = 2 * face.side;
  const int scaled = 2 * size;
  argv.insert(argv.end(),
              {"-i", face.path, "-filter_complex",
               "[0]scale=320:180:force_original_aspect_ratio=increase,crop=320:180,setsar=1[bg];[1]crop=" +
                   std::to_string(crop) + ":" + std::to_string(crop) + ":" + std::to_string(face.cx - face.side) + ":" +
                   std::to_string(face.cy - face.side) + ",scale=" + std::to_string(scaled) + ":" +
                   std::to_string(scaled) + "[f];[bg][f]overlay=x=" + std::to_string(x - size / 2) +
                   ":y=" + std::to_string(y - size / 2) + ",eq=brightness=" + std::to_string(brightness) +
                   ",format=gray",
               "-frames:v", "1", "-f", "rawvideo", "-"});
  base::RunOptions o;
  o.argv = argv;
  Gray g;
  g.bytes = base::Run(o).out;
  g.width = 320;
  g.height = static_cast<int>(g.bytes.size() / 320);
  *truth = Box{x / 320.0, y / 180.0, size / 320.0, size / 180.0};
  return g;
}

// The frames of a video, sampled as the framing sampler does: one a second,
// 320 x 180, gray.
inline std::vector<Gray> sampledFrames(const std::string& video) {
  base::RunOptions o;
  o.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", video, "-vf", "fps=1,scale=320:180,format=gray",
            "-f", "rawvideo", "-"};
  std::string raw = base::Run(o).out;
  std::vector<Gray> frames;
  for (size_t at = 0; at + 320 * 180 <= raw.size(); at += 320 * 180) frames.push_back({raw.substr(at, 320 * 180), 320, 180});
  return frames;
}

}  // namespace vux::facedet::testing
