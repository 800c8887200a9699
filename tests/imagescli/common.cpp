/*
 * Backs the image tool suites with picture files made on demand and with runs of the program in a
 * private home. Tests take a path from fx(), may copy the file into an Env's work folder with Put,
 * then call Ok or Fails, which both go through Run and check the exit code before reading the
 * output. The fixtures are shared across the process, so a test that alters a picture must alter a
 * copy.
 */
#include "imagescli/common.h"

#include <unistd.h>

#include <map>

#include "base/filepath.h"

extern char** environ;

namespace vux::imagescli {

// The lock is held while make runs, so threads asking for one name get one file. For the same
// reason make must not call back into made() or smooth(): the mutex is not recursive. If make
// throws, nothing is stored and the next call tries again.
const std::string& Fixtures::made(const std::string& name,
                                  const std::function<std::string(const std::string&)>& make) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = made_.find(name);
  if (it == made_.end()) it = made_.emplace(name, make(dir_.path())).first;
  return it->second;
}

const std::string& Fixtures::heic() {
  return made("heic", [](const std::string& d) { return ti::HEIC(d, "photo.heic", 96, 64); });
}
const std::string& Fixtures::alphaPNG() {
  return made("alpha", [](const std::string& d) { return ti::PNGWithAlpha(d, "alpha.png", 64, 48); });
}
const std::string& Fixtures::smoothPNG() {
  return made("smooth", [](const std::string& d) { return ti::Testsrc(d, "smooth.png", 64, 48, true); });
}
const std::string& Fixtures::plainJPEG() {
  return made("plain", [](const std::string& d) { return ti::Testsrc(d, "plain.jpg", 64, 48, true); });
}
const std::string& Fixtures::lossyWebP() {
  return made("lossy", [](const std::string& d) { return ti::WebP(d, "lossy.webp", 64, 48, false); });
}
const std::string& Fixtures::losslessWebP() {
  return made("lossless", [](const std::string& d) { return ti::WebP(d, "lossless.webp", 64, 48, true); });
}
const std::string& Fixtures::gif() {
  return made("gif", [](const std::string& d) { return ti::AnimatedGIF(d, "anim.gif", 64, 48); });
}
const std::string& Fixtures::big() {
  return made("big", [](const std::string& d) { return ti::Testsrc(d, "big.png", 400, 300); });
}
const ti::Pixels& Fixtures::smooth() {
  // Must come before the lock below, since smoothPNG() takes the same mutex inside made().
  const std::string& png = smoothPNG();
  std::lock_guard<std::mutex> lock(mu_);
  if (!smooth_) smooth_ = ti::DecodeWithFFmpeg(png, 64, 48, 3);
  return *smooth_;
}
const std::string& Fixtures::progressive() {
  // Fetched before made(), because smooth() would deadlock if called from the callback.
  const ti::Pixels& px = smooth();
  return made("progressive", [&](const std::string& d) {
    ti::WriteJPEG(d + "/progressive.jpg", px, 95, true, false);
    return d + "/progressive.jpg";
  });
}
const std::string& Fixtures::cmyk() {
  const ti::Pixels& px = smooth();
  return made("cmyk", [&](const std::string& d) {
    ti::WriteJPEG(d + "/cmyk.jpg", px, 95, false, true);
    return d + "/cmyk.jpg";
  });
}

Fixtures& fx() {
  static Fixtures* f = new Fixtures();
  return *f;
}

Value Parse(const std::string& s) {
  try {
    return json::Parse(s);
  } catch (const std::exception&) {
    // Marks the test failed without throwing, so the caller carries on with an empty object.
    ADD_FAILURE() << "not JSON: " << s;
    return Value::object();
  }
}

ti::Pixels Decoded(const std::string& path) {
  imaging::Decoded d = imaging::Decode(base::ReadFile(path));
  return {d.image.W, d.image.H, d.image.Channels, d.image.Pix};
}

Env::Env() {
  gemini.AcceptKeys({kKey});
  box.SetEnv("VUX_DISABLE_KEYRING", "1");
  box.SetEnv("GEMINI_API_KEY", kKey);
  box.SetEnv("GOOGLE_GEMINI_BASE_URL", gemini.URL());
  work = box.Home() + "/work";
  base::MkdirAll(work, 0755);
}

std::string Env::Put(const std::string& fixture, const std::string& name) const {
  const std::string p = Path(name);
  base::MkdirAll(base::filepath::Dir(p), 0755);
  base::CopyFile(fixture, p, 0644, false);
  return p;
}

BlackBoxResult Env::Run(const std::vector<std::string>& args, BlackBoxOptions o) const {
  // Relative names in the arguments then mean the same files as Path(name).
  if (o.dir.empty()) o.dir = work;
  BlackBoxResult r = box.Run(args, o);
  // Checked on every run, passing or failing: the key must not show up in either stream.
  EXPECT_EQ(r.out.find(kKey), std::string::npos);
  EXPECT_EQ(r.err.find(kKey), std::string::npos);
  EXPECT_FALSE(r.timed_out);
  return r;
}

Value Env::Ok(const std::vector<std::string>& args, BlackBoxOptions o) const {
  BlackBoxResult r = Run(args, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return Parse(r.out);
}

std::string Env::Fails(const std::vector<std::string>& args, int code, BlackBoxOptions o) const {
  BlackBoxResult r = Run(args, o);
  EXPECT_EQ(r.exit_code, code) << r.err;
  EXPECT_EQ(r.out, "");
  return testsupport::LastEnvelope(r).value("error", "");
}

std::vector<std::string> Env::FullEnv() const {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    const size_t eq = kv.find('=');
    // The caller's own VUX_ settings must not leak into the run; those of the box are added back
    // below.
    if (eq == std::string::npos || kv.rfind("VUX_", 0) == 0) continue;
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  vars["HOME"] = box.Home();
  vars["XDG_CONFIG_HOME"] = box.ConfigDir();
  vars["VUX_NO_UPDATE_CHECK"] = "1";
  // Comes last so that the box's values win over inherited ones and the three above.
  for (const auto& [k, v] : box.Env()) vars[k] = v;
  std::vector<std::string> env;
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  return env;
}

}  // namespace vux::imagescli
