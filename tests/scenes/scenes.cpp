/*
 * Builds plans with photo scenes by hand, makes small test media by running ffmpeg, and judges
 * rendered frames against stored reference pictures. Media paths are cached by file name in one
 * shared Fixtures object, whose temporary directory is created on first need. On the picture side,
 * framesOf, imageFile and imageBytes all decode through ffmpeg to raw rgb24 bytes and check the
 * byte count before building a Picture. expectGolden then hands the frame and its reference to
 * compare and holds the two resulting figures against fixed limits.
 */
#include "scenes/scenes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"
#include "support/media.h"

namespace vux::vuro::testing {

// The returned reference points into p.Segments, so finish using it before adding another scene:
// growing the container may move its elements.
Segment& addScene(Plan& p, const std::string& id, const std::string& layout, const std::vector<ScenePhotoSpec>& photos,
                  int64_t frames, int64_t fps) {
  Segment seg;
  seg.SceneID = id;
  // Both operands are cast first so the fraction survives: 45 frames at 30 fps give 1.5 seconds,
  // where integer division would give 1. fps must not be zero.
  seg.Out = static_cast<double>(frames) / static_cast<double>(fps);
  SceneComposition c;
  c.ID = id;
  c.Layout = layout;
  c.Frames = frames;
  c.FPS = fps;
  for (size_t k = 0; k < photos.size(); k++) {
    int64_t src = addSource(p, photos[k].path, RoleStill);
    // The size comes from the spec and is written into the probe here, so a test chooses the
    // aspect a scene sees without measuring a picture.
    p.Sources[static_cast<size_t>(src)].Probe.W = photos[k].w;
    p.Sources[static_cast<size_t>(src)].Probe.H = photos[k].h;
    seg.PhotoSources[k] = src;
    // The first photo also serves as the segment's own source. With no photos, SourceIdx keeps its
    // default.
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

const std::string& Fixtures::dir() {
  if (!tmp_) tmp_ = std::make_unique<base::TempDir>("", "scene-fixtures-*");
  return tmp_->path();
}

std::string Fixtures::make(const std::string& name, std::vector<std::string> args) {
  // The name alone is the cache key. A second call with the same name and other args returns the
  // first file, so a variant needs its own name.
  auto it = made_.find(name);
  if (it != made_.end()) return it->second;
  const std::string path = dir() + "/" + name;
  std::vector<std::string> argv = {testsupport::media::FFmpeg(), "-v", "error", "-nostdin", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(path);
  base::Output(argv);
  // The path is recorded after ffmpeg has run, so an exception from Output leaves no entry and a
  // later call tries again.
  return made_[name] = path;
}

std::string Fixtures::photo(int k) {
  // k counts from 1 and is not checked, so it must stay within 1 to 6. Photo 3, for example, is
  // 160x160 with its hue turned by 60 * 2 = 120 degrees.
  static const int sizes[][2] = {{200, 150}, {120, 180}, {160, 160}, {240, 120}, {160, 120}, {150, 150}};
  return make(fmt::format("photo{}.png", k),
              {"-f", "lavfi", "-i",
               fmt::format("testsrc2=s={}x{}:r=1,hue=h={}:s=1.4", sizes[k - 1][0], sizes[k - 1][1], 60 * (k - 1)),
               "-frames:v", "1"});
}

std::string Fixtures::atlas() { return make("atlas.png", {"-f", "lavfi", "-i", "testsrc2=s=64x64:r=1", "-frames:v", "1"}); }

// The second input becomes the mask: a white 50x90 box on black. vstack puts it under the picture,
// so the box that starts at row 40 of the mask starts at row 200 of the 320-row frame.
std::string Fixtures::plate() {
  return make("plate.mp4", {"-f", "lavfi", "-i", "testsrc2=s=90x160:r=30:d=2", "-f", "lavfi", "-i",
                            "color=c=black:s=90x160:r=30:d=2", "-filter_complex",
                            "[1:v]drawbox=x=20:y=40:w=50:h=90:color=white:t=fill[m];[0:v][m]vstack", "-c:v", "libx264",
                            "-pix_fmt", "yuv420p"});
}

std::string Fixtures::background() {
  return make("background.png", {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=1,hue=s=0.3", "-frames:v", "1"});
}

std::string Fixtures::backgroundVideo() {
  return make("background.mp4",
              {"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=3,hue=h=200", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
}

std::string Fixtures::video(int fps) {
  const std::string name = fmt::format("clip{}.mp4", fps);
  if (!made_.count(name)) {
    // The right side is evaluated before made_[name] creates its entry, so a throw from Video does
    // not leave an empty path in the cache.
    made_[name] = testsupport::media::Video(dir(), {.seconds = 2, .width = 160, .height = 90, .fps = fps}, name);
  }
  return made_[name];
}

std::string Fixtures::music() {
  if (!made_.count("music.wav")) {
    made_["music.wav"] = testsupport::media::Music(dir(), 4, "music.wav");
  }
  return made_["music.wav"];
}

// Copies are not recorded in made_, so a repeated call copies again. Pick a name that no fixture
// uses, since they share the directory.
std::string Fixtures::copy(const std::string& path, const std::string& name) {
  const std::string to = dir() + "/" + name;
  base::CopyFile(path, to);
  return to;
}

Fixtures& fx() {
  // Its directory goes when the test process ends.
  static Fixtures f;
  return f;
}

namespace {

// Callers end args with "-", which sends the pixels to standard output, and Output returns them as
// a string of raw bytes.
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
  // Frames 0 and 12 give eq(n\,0)+eq(n\,12), which is nonzero for just those two. The comma is
  // escaped because a bare one would end the filter. -vsync 0 below passes the chosen frames
  // through without filling the gaps between them.
  for (int64_t n : frames) select += fmt::format("{}eq(n\\,{})", select.empty() ? "" : "+", n);
  const std::string raw = decodeRaw({"-i", video, "-filter_threads", "1", "-vf", "select=" + select, "-vsync", "0", "-f",
                                     "rawvideo", "-pix_fmt", "rgb24", "-"});
  const size_t size = static_cast<size_t>(w * h * 3);
  // A frame number past the end of the video yields fewer bytes and is caught here. Two frames of
  // 160x90 must come to 2 * 43200 = 86400 bytes.
  if (raw.size() != size * frames.size())
    throw Errorf("{}: decoded {} bytes for {} frames of {}x{}", video, raw.size(), frames.size(), w, h);
  std::map<int64_t, Picture> out;
  size_t at = 0;
  // The set iterates in ascending order without duplicates, which is the order the frames were
  // decoded in, so consecutive slices of raw match the numbers.
  for (int64_t n : frames) {
    out[n] = Picture{w, h, std::vector<unsigned char>(raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + size))};
    at += size;
  }
  return out;
}

Picture imageFile(const std::string& path, int64_t w, int64_t h) {
  const std::string raw = decodeRaw({"-i", path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  // Nothing is scaled, so w and h must be the picture's real size.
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
    // 255 is the largest difference a sample can have, so pictures of unequal size fail whatever
    // limit the caller sets.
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
      // Blocks at the right and bottom edges may be smaller and are divided by their own sample
      // count. In a 160x90 picture, one 8x8 block that is off by 100 raises the overall mean by
      // only about 0.44 but sets worstBlock to 100.
      d.worstBlock = std::max(d.worstBlock, sum / static_cast<double>(count));
    }
  }
  return d;
}

void expectGolden(const Picture& frame, const std::string& name) {
  const std::string golden = goldenDir() + "/" + name + ".png";
  const char* update = std::getenv("VUX_UPDATE_GOLDEN");
  // An update run returns before any comparison, so it checks nothing about the frame. Values
  // other than "1" leave the comparison on.
  if (update && std::string(update) == "1") {
    base::RunOptions o;
    // Raw pixels carry no header, so the size and pixel format must be given before the input.
    o.argv = {testsupport::media::FFmpeg(), "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
              fmt::format("{}x{}", frame.w, frame.h), "-i", "-", golden};
    o.stdin_data = std::string(frame.rgb.begin(), frame.rgb.end());
    base::Run(o);
    return;
  }
  ASSERT_TRUE(base::Exists(golden)) << golden << " is missing: run the suite with VUX_UPDATE_GOLDEN=1";
  // The reference is decoded at the frame's size, so one with other dimensions throws in imageFile
  // before compare is reached.
  const PictureDiff d = compare(frame, imageFile(golden, frame.w, frame.h));
  // Encoders may differ by a few levels; a moved or missing shape does not
  // stay within these.
  EXPECT_LE(d.mean, 3.0) << name;
  EXPECT_LE(d.worstBlock, 24.0) << name;
}

// Escapes quotes and backslashes and passes other characters through unchanged: {"a":1} becomes
// "{\"a\":1}".
std::string quoted(const std::string& json) {
  std::string out = "\"";
  for (char c : json) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace vux::vuro::testing
