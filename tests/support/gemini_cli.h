// The real binary with a Gemini key that points at the fake Gemini: a private
// HOME and TMPDIR, a work folder the runs start in, and every run checked for
// the key leaking into what it prints.
#pragma once

#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "support/blackbox.h"
#include "support/fake_gemini.h"

namespace vux::testsupport {

class GeminiCLI {
 public:
  explicit GeminiCLI(std::string key);

  FakeGemini gemini;
  BlackBox box;
  base::TempDir tmp{"vux-gcli-tmp-*"};
  std::string work;

  std::string Path(const std::string& name) const { return work + "/" + name; }
  // Copies a file into the work folder under name; returns its path.
  std::string Copy(const std::string& from, const std::string& name) const;
  BlackBoxResult Run(const std::vector<std::string>& args);
  // The result of a run that must succeed; err receives its standard error.
  json::Value Ok(const std::vector<std::string>& args, std::string* err = nullptr);
  // The error text of the envelope of a run that must fail with code (any
  // non-zero code when code is 0); err receives its standard error.
  std::string Fails(const std::vector<std::string>& args, int code = 1, std::string* err = nullptr);

 private:
  std::string key_;
};

}  // namespace vux::testsupport
