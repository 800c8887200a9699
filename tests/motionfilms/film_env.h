// What the film command suites share: the real binary against the stand-in
// runtime (run by the real Node.js), the fake platform and the fake Gemini,
// with photos and clips made by the real ffmpeg and heif-enc.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/digest.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "support/blackbox.h"
#include "support/envelope.h"
#include "support/fake_gemini.h"
#include "support/fake_platform.h"
#include "support/fake_server.h"
#include "support/images.h"
#include "support/media.h"
#include "support/standin_runtime.h"
#include "support/tempdir.h"

namespace vux::filmtest {

using json::Value;
using testsupport::BlackBox;
using testsupport::BlackBoxOptions;
using testsupport::BlackBoxResult;
using testsupport::FakeGemini;
using testsupport::FakePlatform;
using testsupport::FakeServer;
using testsupport::GeminiReply;
using testsupport::Reply;
using testsupport::StandinRuntime;
namespace ti = testsupport::images;
namespace fp = base::filepath;

// Run searches both output streams of each command for this exact text, so it has to be a string
// that cannot turn up by chance.
inline const char* const kKey = "AIzaMotionTestKey0000000000000000000";

// Photos and clips shared by the tests of this binary.
struct Media {
  testsupport::ProcessTempDir dir{"vux-motion-media-*"};  // removed at exit
  std::string heic, png, landscape, portrait;
  // The index is the orientation less one: oriented[4] is orientation 5, the first one drawn as
  // 30x40.
  std::vector<std::string> oriented;  // orientation 1..8, stored 40x30
  Media() {
    heic = ti::HEIC(dir.path(), "photo.heic", 64, 48);
    png = ti::Testsrc(dir.path(), "photo.png", 50, 20);
    for (int o = 1; o <= 8; ++o) {
      oriented.push_back(ti::OrientedJPEG(dir.path(), "o" + std::to_string(o) + ".jpg", 40, 30, o));
    }
    testsupport::media::VideoSpec l;
    l.width = 320;
    l.height = 180;
    l.seconds = 1;
    landscape = testsupport::media::Video(dir.path(), l, "landscape.mkv");
    // Copying the landscape spec keeps the one-second length; the sides alone are swapped.
    testsupport::media::VideoSpec p = l;
    p.width = 180;
    p.height = 320;
    portrait = testsupport::media::Video(dir.path(), p, "portrait.mkv");
  }
};
inline Media& media() {
  // Made on the first call and kept for the whole process, so the encoders run once however many
  // tests ask. The object is never deleted, so its destructor does not run.
  static Media* m = new Media();
  return *m;
}

// Members are destroyed in reverse order, so the box goes before the servers its environment
// points to.
struct Env {
  FakePlatform platform;
  FakeGemini gemini;
  StandinRuntime rt;
  BlackBox box;
  std::string work;

  Env() {
    platform.UseWith(box);
    gemini.AcceptKeys({kKey});
    box.SetEnv("VUX_DISABLE_KEYRING", "1");
    box.SetEnv("GEMINI_API_KEY", kKey);
    box.SetEnv("GOOGLE_GEMINI_BASE_URL", gemini.URL());
    box.SetEnv("IEDL_RUNTIME", rt.EditRunner());
    // Run starts the program here, so a relative name in its arguments and Path(name) mean the
    // same file.
    work = box.Home() + "/work";
    base::MkdirAll(work, 0755);
    base::MkdirAll(box.Home() + "/tmp", 0700);
    box.SetEnv("TMPDIR", box.Home() + "/tmp");
    Features(true, true);
  }

  // May be called again in a test: the newer answer then replaces the constructor's. The handler
  // takes its own copy of the value because it outlives this call.
  void Features(bool enabled, bool video) {
    Value v = {{"enabled", enabled}, {"video", video}};
    platform.Route("GET", "/api/studio/motion/features", [v](const testsupport::RecordedRequest&, const auto&) {
      return Reply::JSON(200, json::Marshal(v));
    });
  }

  std::string Cache() const { return box.Home() + "/.vux/cache/motion"; }
  std::string Path(const std::string& name) const { return work + "/" + name; }

  // Empty stdinData means that standard input is not fed, so a test cannot use it to send an empty
  // input.
  BlackBoxResult Run(const std::vector<std::string>& args, const std::string& stdinData = "") {
    BlackBoxOptions o;
    o.dir = work;
    if (!stdinData.empty()) {
      o.stdin_data = stdinData;
      o.feed_stdin = true;
    }
    BlackBoxResult r = box.Run(args, o);
    // Checked on success and failure alike. EXPECT rather than ASSERT lets the caller still get
    // its result.
    EXPECT_EQ(r.out.find(kKey), std::string::npos);
    EXPECT_EQ(r.err.find(kKey), std::string::npos);
    return r;
  }
  // A failed run gives a null Value, so its output is not parsed as JSON; the test goes on and its
  // later checks fail too.
  Value Ok(const std::vector<std::string>& args, std::string* err = nullptr) {
    BlackBoxResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (err) *err = r.err;
    return r.exit_code == 0 ? json::Parse(r.out) : Value();
  }
  // Gives the "error" text of the last envelope, or an empty string when it has none.
  std::string Fails(const std::vector<std::string>& args, int code = 1) {
    BlackBoxResult r = Run(args);
    EXPECT_EQ(r.exit_code, code) << r.out << r.err;
    return testsupport::LastEnvelope(r).value("error", "");
  }
  // The requests of the motion runner for one action.
  std::vector<Value> Requests(const std::string& action) const {
    std::vector<Value> out;
    // Runs add up over all commands of one Env, even after a new Script, so later checks use
    // back() or a count.
    for (const Value& run : rt.MotionRuns()) {
      if (run["request"].value("action", "") == action) out.push_back(run);
    }
    return out;
  }
  void WriteFilm(const std::string& name, const Value& film) const {
    base::WriteFile(Path(name), json::Marshal(film), 0644);
  }
};

// The two issues differ in the case of "level", and a command that counts "fix" must report one,
// not two.
inline Value done(const Value& doc, int calls = 1, bool repaired = false) {
  return {{"done",
           {{"doc", doc},
            {"warnings", Value::array()},
            {"issues", Value::array({{{"level", "fix"}, {"path", "/a"}, {"message", "m"}},
                                     {{"level", "Fix"}, {"path", "/b"}, {"message", "m"}}})},
            {"repaired", repaired},
            {"model", "gemini-3.8-flash"},
            {"calls", calls}}}};
}

// Stands for one model call that the CLI must make before it runs the runtime again; calls are
// numbered from 1.
inline Value need(int call, const std::string& model = "gemini-3.8-flash") {
  return {{"need", {{"model", model}, {"call", call}, {"body", {{"contents", Value::array()}}}}}};
}

inline const Value kFilm = {{"title", "Trip"}, {"format", "16:9"}, {"duration", 12}, {"scenes", Value::array({1, 2})}};

// ---------------------------------------------------------------- fonts and render

struct FontCDN {
  FakeServer server;
  std::string body = "a font file's bytes";
  // Initialised after body, in order of declaration; moved above it, this would hash a string not
  // yet made.
  std::string hash = base::SHA256Hex(body);
  FontCDN() { server.On("GET", "/f.ttf", Reply::Text(200, body)); }
  // The hash is that of body whatever the path, so a path serving other bytes gives a mismatch.
  Value Font(const std::string& id, const std::string& path = "/f.ttf") const {
    return {{"id", id}, {"label", "Label " + id}, {"family", "Fam"}, {"sha256", hash}, {"url", server.URL() + path}};
  }
};

// The numbers agree with each other and with ready(): 2 seconds at 30 frames a second are 60
// frames.
inline Value inspection(const std::string& hash, const Value& fonts = Value::array()) {
  return {{"hash", hash}, {"format", "16:9"}, {"duration", 2},   {"fps", 30},        {"frames", 60},
          {"width", 320}, {"height", 180},    {"audio", false}, {"baseFonts", fonts}, {"photos", Value::array()}};
}

inline Value ready(const std::string& hash) {
  return {{"event", "ready"}, {"hash", hash}, {"frames", 60}, {"width", 320}, {"height", 180}, {"workers", 2}};
}

inline Value renderBehaviour(const std::string& hash) {
  Value events = Value::array({ready(hash), {{"event", "stage"}, {"stage", "audio"}}});
  // Progress runs 3, 6, 9 and so on up to 60 of 60, in 20 events.
  for (int i = 1; i <= 20; ++i) events.push_back({{"event", "progress"}, {"done", i * 3}, {"total", 60}});
  // The runtime announces itself, waits for one line of input, and then sends the events under
  // "after".
  return {{"events", Value::array({ready(hash)})},
          {"waitLines", 1},
          {"touchOutput", media().landscape},  // a real video
          {"after", events},
          {"result", {{"started", true}, {"audio", true}, {"seconds", 1.5}}}};
}

}  // namespace vux::filmtest
