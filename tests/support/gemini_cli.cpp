/*
 * Runs the command-line binary against a fake Gemini server and turns each run into test
 * expectations. The constructor sets up the environment once; Ok and Fails both go through Run, so
 * the check for a printed key covers them too.
 */
#include "support/gemini_cli.h"

#include <gtest/gtest.h>

namespace vux::testsupport {

GeminiCLI::GeminiCLI(std::string key) : key_(std::move(key)) {
  gemini.AcceptKeys({key_});
  box.SetEnv("VUX_DISABLE_KEYRING", "1");
  box.SetEnv("GEMINI_API_KEY", key_);
  box.SetEnv("GOOGLE_GEMINI_BASE_URL", gemini.URL());
  box.SetEnv("TMPDIR", tmp.path());
  work = box.Home() + "/work";
  base::MkdirAll(work, 0755);
}

std::string GeminiCLI::Copy(const std::string& from, const std::string& name) const {
  base::CopyFile(from, Path(name), 0644, false);
  return Path(name);
}

BlackBoxResult GeminiCLI::Run(const std::vector<std::string>& args) {
  BlackBoxOptions o;
  o.dir = work;
  BlackBoxResult r = box.Run(args, o);
  // Applies to failing runs as well, since error text could also quote the key.
  EXPECT_EQ(r.out.find(key_), std::string::npos);
  EXPECT_EQ(r.err.find(key_), std::string::npos);
  return r;
}

json::Value GeminiCLI::Ok(const std::vector<std::string>& args, std::string* err) {
  BlackBoxResult r = Run(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  if (err) *err = r.err;
  try {
    return json::Parse(r.out);
  } catch (const std::exception&) {
    ADD_FAILURE() << "not JSON: " << r.out << r.err;
    // The failure is already recorded, so an empty object lets the caller carry on without an
    // exception.
    return json::Value::object();
  }
}

std::string GeminiCLI::Fails(const std::vector<std::string>& args, int code, std::string* err) {
  BlackBoxResult r = Run(args);
  if (code == 0) {
    EXPECT_NE(r.exit_code, 0) << r.err;
  } else {
    EXPECT_EQ(r.exit_code, code) << r.err;
  }
  // A failing run must leave standard output empty.
  EXPECT_EQ(r.out, "");
  if (err) *err = r.err;
  return LastEnvelope(r).value("error", "");
}

}  // namespace vux::testsupport
