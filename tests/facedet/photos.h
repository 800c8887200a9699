// Real photographs with faces, read from the Debian packages that install
// them (python3-skimage, opencv-doc), and frames made by ffmpeg, as the
// grayscale bytes the detector takes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/process.h"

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

}  // namespace vux::facedet::testing
