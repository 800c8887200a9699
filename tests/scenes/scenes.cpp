#include "scenes/scenes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"
#include "support/media.h"

namespace vux::vuro::testing {

Segment& addScene(Plan& p, const std::string& id, const std::string& layout, const std::vector<ScenePhotoSpec>& photos,
                  int64_t frames, int64_t fps) {
  Segment seg;
  seg.SceneID = id;
  seg.Out = static_cast<double>(frames) / static_cast<double>(fps);
  SceneComposition c;
  c.ID = id;
  c.Layout = layout;
  c.Frames = frames;
  c.FPS = fps;
  for (size_t k = 0; k < photos.size(); k++) {
    int64_t src = addSource(p, photos[k].path, RoleStill);
    p.Sources[static_cast<size_t>(src)].Probe.W = photos[k].w;
    p.Sources[static_cast<size_t>(src)].Probe.H = photos[k].h;
    seg.PhotoSources[k] = src;
    if (k == 0) seg.SourceIdx = src;
    c.Photos.push_back(ScenePhoto{.Path = photos[k].path});
  }
  seg.Composition = c;
  p.Segments.push_back(seg);
  return p.Segments.back();
}

std::string sceneText(const Plan& p, int64_t i) {
  std::string buf;
  const inputPlan ip = buildInputPlan(p);
  writeSceneSegment(buf, p, i, 0, p.Segments[static_cast<size_t>(i)].Dur(), ip);
  return buf;
}

namespace {

std::string decodeRaw(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testsupport::media::FFmpeg(), "-v", "error", "-nostdin", "-threads", "1"};
  argv.insert(argv.end(), args.begin(), args.end());
  return base::Output(argv);
}

std::string goldenDir() {
  const char* src = std::getenv("VUX_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/scenes/golden";
}

}  // namespace

std::map<int64_t, Picture> framesOf(const std::string& video, int64_t w, int64_t h, const std::set<int64_t>& frames) {
  std::string select;
  for (int64_t n : frames) select += fmt::format("{}eq(n\\,{})", select.empty() ? "" : "+", n);
  const std::string raw = decodeRaw({"-i", video, "-filter_threads", "1", "-vf", "select=" + select, "-vsync", "0", "-f",
                                     "rawvideo", "-pix_fmt", "rgb24", "-"});
  const size_t size = static_cast<size_t>(w * h * 3);
  if (raw.size() != size * frames.size())
    throw Errorf("{}: decoded {} bytes for {} frames of {}x{}", video, raw.size(), frames.size(), w, h);
  std::map<int64_t, Picture> out;
  size_t at = 0;
  for (int64_t n : frames) {
    out[n] = Picture{w, h, std::vector<unsigned char>(raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + size))};
    at += size;
  }
  return out;
}

Picture imageFile(const std::string& path, int64_t w, int64_t h) {
  const std::string raw = decodeRaw({"-i", path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  if (raw.size() != static_cast<size_t>(w * h * 3)) throw Errorf("{}: not a {}x{} picture", path, w, h);
  return Picture{w, h, std::vector<unsigned char>(raw.begin(), raw.end())};
}

Picture imageBytes(const std::string& bytes, int64_t w, int64_t h) {
  base::TempDir dir("", "scenes-img-*");
  const std::string path = dir.path() + "/frame.jpg";
  base::WriteFile(path, bytes, 0600);
  return imageFile(path, w, h);
}

PictureDiff compare(const Picture& a, const Picture& b) {
  PictureDiff d;
  if (a.w != b.w || a.h != b.h || a.rgb.size() != b.rgb.size()) {
    d.mean = d.worstBlock = 255;
    return d;
  }
  double total = 0;
  for (size_t k = 0; k < a.rgb.size(); k++) total += std::abs(int(a.rgb[k]) - int(b.rgb[k]));
  d.mean = total / static_cast<double>(a.rgb.size());
  for (int64_t by = 0; by < a.h; by += 8) {
    for (int64_t bx = 0; bx < a.w; bx += 8) {
      double sum = 0;
      int64_t count = 0;
      for (int64_t y = by; y < std::min(a.h, by + 8); y++) {
        for (int64_t x = bx; x < std::min(a.w, bx + 8); x++) {
          for (int c = 0; c < 3; c++) {
            const size_t k = static_cast<size_t>((y * a.w + x) * 3 + c);
            sum += std::abs(int(a.rgb[k]) - int(b.rgb[k]));
            count++;
          }
        }
      }
      d.worstBlock = std::max(d.worstBlock, sum / static_cast<double>(count));
    }
  }
  return d;
}

void expectGolden(const Picture& frame, const std::string& name) {
  const std::string golden = goldenDir() + "/" + name + ".png";
  const char* update = std::getenv("VUX_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    base::RunOptions o;
    o.argv = {testsupport::media::FFmpeg(), "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
              fmt::format("{}x{}", frame.w, frame.h), "-i", "-", golden};
    o.stdin_data = std::string(frame.rgb.begin(), frame.rgb.end());
    base::Run(o);
    return;
  }
  ASSERT_TRUE(base::Exists(golden)) << golden << " is missing: run the suite with VUX_UPDATE_GOLDEN=1";
  const PictureDiff d = compare(frame, imageFile(golden, frame.w, frame.h));
  // Encoders may differ by a few levels; a moved or missing shape does not
  // stay within these.
  EXPECT_LE(d.mean, 3.0) << name;
  EXPECT_LE(d.worstBlock, 24.0) << name;
}

std::string quoted(const std::string& json) {
  std::string out = "\"";
  for (char c : json) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace vux::vuro::testing
