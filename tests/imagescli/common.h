// Shared by the image tool suites: a user with a private HOME, a Gemini key
// pointing at the fake Gemini, a work folder, and the real images of every
// kind the tools read, made once per test binary.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "imaging/imaging.h"
#include "support/blackbox.h"
#include "support/fake_gemini.h"
#include "support/images.h"
#include "support/tempdir.h"

namespace vux::imagescli {

namespace ti = testsupport::images;
using json::Value;
using testsupport::BlackBoxOptions;
using testsupport::BlackBoxResult;

inline const char* kKey = "AIza-images-SECRET-0c1d";

// Real images, each made on first use and then shared by the tests of the
// process.
class Fixtures {
 public:
  const std::string& heic();          // 96x64 HEIC (heif-enc)
  const std::string& alphaPNG();      // 64x48, left half transparent
  const std::string& smoothPNG();     // 64x48 blurred testsrc2
  const std::string& plainJPEG();     // 64x48 blurred testsrc2, baseline
  const std::string& progressive();   // 64x48 progressive JPEG (libjpeg) of smooth()
  const std::string& cmyk();          // 64x48 CMYK JPEG (libjpeg, Adobe) of smooth()
  const std::string& lossyWebP();     // 64x48
  const std::string& losslessWebP();  // 64x48 with alpha
  const std::string& gif();           // animated
  const std::string& big();           // 400x300 testsrc2 PNG
  const ti::Pixels& smooth();         // the pixels of smoothPNG()

 private:
  const std::string& made(const std::string& name, const std::function<std::string(const std::string&)>& make);
  testsupport::ProcessTempDir dir_{"vux-imagescli-*"};
  std::mutex mu_;
  std::map<std::string, std::string> made_;
  std::optional<ti::Pixels> smooth_;
};
Fixtures& fx();

Value Parse(const std::string& s);
// The sorted compact form, for comparing objects whatever their key order.
inline std::string J(const Value& v) { return json::Marshal(v); }

// The pixels of a file as our decoder reads it.
ti::Pixels Decoded(const std::string& path);

struct Env {
  testsupport::FakeGemini gemini;
  testsupport::BlackBox box;
  std::string work;

  Env();
  std::string Path(const std::string& name) const { return work + "/" + name; }
  // Copies a fixture into the work folder under a name.
  std::string Put(const std::string& fixture, const std::string& name) const;
  BlackBoxResult Run(const std::vector<std::string>& args, BlackBoxOptions o = {}) const;
  // A run that must succeed: its standard output as JSON.
  Value Ok(const std::vector<std::string>& args, BlackBoxOptions o = {}) const;
  // A run that must fail with the code: the envelope's error text.
  std::string Fails(const std::vector<std::string>& args, int code = 1, BlackBoxOptions o = {}) const;
  // The whole environment of a run, for runners other than the black box.
  std::vector<std::string> FullEnv() const;
};

}  // namespace vux::imagescli
