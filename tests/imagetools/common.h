// Shared by the image tools suite: a work folder per test, real images made
// once per test binary, plain test pictures, and what a test prints.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "base/filepath.h"
#include "base/files.h"
#include "imaging/imaging.h"
#include "output/output.h"
#include "support/images.h"
#include "support/tempdir.h"

namespace vux::imagetools {

namespace ti = testsupport::images;

// Made on first use, then shared by the tests of the process.
class Fixtures {
 public:
  const std::string& heic() { return made("photo.heic", [&] { return ti::HEIC(dir_.path(), "photo.heic", 96, 64); }); }
  const std::string& smoothPNG() {
    return made("smooth.png", [&] { return ti::Testsrc(dir_.path(), "smooth.png", 64, 48, true); });
  }

 private:
  template <typename F>
  const std::string& made(const std::string& name, F make) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = made_.find(name);
    if (it == made_.end()) it = made_.emplace(name, make()).first;
    return it->second;
  }
  testsupport::ProcessTempDir dir_{"vux-imagetools-*"};
  std::mutex mu_;
  std::map<std::string, std::string> made_;
};

inline Fixtures& fx() {
  static Fixtures* f = new Fixtures();
  return *f;
}

// A fresh folder for one test's files.
struct Work {
  base::TempDir dir{"vux-imagetools-work-*"};
  std::string work = dir.path();

  std::string Path(const std::string& name) const { return work + "/" + name; }
  // Copies a fixture in under a name.
  std::string Put(const std::string& fixture, const std::string& name) const {
    const std::string p = Path(name);
    base::MkdirAll(base::filepath::Dir(p), 0755);
    base::CopyFile(fixture, p, 0644, false);
    return p;
  }
};

// Writes a w x h PNG of one grey level to path: photos of different levels
// have different content, so different cache keys.
inline std::string greyPNG(const std::string& path, int level, int w = 64, int h = 48) {
  imaging::Image img(w, h, 3);
  std::fill(img.Pix.begin(), img.Pix.end(), static_cast<uint8_t>(level));
  base::WriteFile(path, imaging::EncodePNG(img), 0644);
  return path;
}

// What the code under test writes to standard error while it lives.
class CapturedStderr {
 public:
  CapturedStderr() : saved_(output::Stderr) { output::Stderr = &buf_; }
  ~CapturedStderr() { output::Stderr = saved_; }
  std::string text() const { return buf_.str(); }

 private:
  std::ostream* saved_;
  std::ostringstream buf_;
};

}  // namespace vux::imagetools
