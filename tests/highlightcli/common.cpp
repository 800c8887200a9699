#include "highlightcli/common.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "support/media.h"
#include "support/speech.h"

namespace vux::highlightcli {

using json::Value;

Fixtures& fixtures() {
  // Destroyed at exit, so the media directory goes with the test process.
  static Fixtures f = [] {
    Fixtures x;
    x.talk = testsupport::speech::Video(x.dir.path(), 1, "talk.mp4");
    testsupport::media::VideoSpec noAudio;
    noAudio.audio = false;
    x.mute = testsupport::media::Video(x.dir.path(), noAudio, "mute.mp4");
    x.bed = testsupport::media::Tone(x.dir.path(), 14, 10000, "bed.wav");
    return x;
  }();
  return f;
}

Value cutOp(int start, int end, const std::string& why) {
  Value v = {{"op", "cut"}, {"start_segment", start}, {"end_segment", end}};
  if (!why.empty()) v["why"] = why;
  return v;
}

Value answer(const std::vector<Value>& ops) { return Value{{"ops", Value(ops)}}; }

Env::Env() {
  fixtures();
  gemini.AcceptKeys({kKey});
  box.SetEnv("VUX_DISABLE_KEYRING", "1");
  box.SetEnv("GEMINI_API_KEY", kKey);
  box.SetEnv("GOOGLE_GEMINI_BASE_URL", gemini.URL());
  box.SetEnv("TMPDIR", box.Home());
  work = box.Home() + "/work";
  base::MkdirAll(work, 0755);
}

std::string Env::Copy(const std::string& from, const std::string& name) const {
  base::CopyFile(from, Path(name), 0644, false);
  return Path(name);
}

testsupport::BlackBoxResult Env::Run(const std::vector<std::string>& args) {
  testsupport::BlackBoxOptions o;
  o.dir = work;
  testsupport::BlackBoxResult r = box.Run(args, o);
  EXPECT_EQ(r.out.find(kKey), std::string::npos);
  EXPECT_EQ(r.err.find(kKey), std::string::npos);
  return r;
}

Value Env::Ok(const std::vector<std::string>& args, std::string* err) {
  testsupport::BlackBoxResult r = Run(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  if (err) *err = r.err;
  try {
    return json::Parse(r.out);
  } catch (const std::exception&) {
    ADD_FAILURE() << "not JSON: " << r.out << r.err;
    return Value::object();
  }
}

std::string Env::Fails(const std::vector<std::string>& args, std::string* err) {
  testsupport::BlackBoxResult r = Run(args);
  EXPECT_NE(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  if (err) *err = r.err;
  size_t at = r.err.rfind("\n{\n");
  at = at == std::string::npos ? 0 : at + 1;
  try {
    return json::Parse(r.err.substr(at)).value("error", "");
  } catch (const std::exception&) {
    ADD_FAILURE() << "no envelope: " << r.err;
    return "";
  }
}

std::vector<std::string> Env::Prompts() const {
  std::vector<std::string> out;
  for (const Value& b : gemini.GenerateBodies(kModel)) out.push_back(b["contents"][0]["parts"][0]["text"]);
  return out;
}

double Duration(const std::string& path) {
  base::RunOptions o;
  o.argv = {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path};
  return std::stod(base::Run(o).out);
}

}  // namespace vux::highlightcli
