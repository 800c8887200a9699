// Shared set-up of the edit generation and highlight command tests: the
// media made once per binary, a private HOME with a Gemini key pointing at
// the fake Gemini, and the helpers that read results and rendered files.
#pragma once

#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "support/blackbox.h"
#include "support/fake_gemini.h"
#include "support/gemini_cli.h"

namespace vux::highlightcli {

inline const char* kKey = "AIza-highlight-SECRET-77e1";
inline const char* kSTT = "gemini-3.5-transcribe";
inline const char* kModel = "gemini-3-flash-preview";

struct Fixtures {
  base::TempDir dir{"vux-hcli-*"};
  std::string talk;  // the spoken sentences over a testsrc2 picture (about 11.5 s)
  std::string mute;  // a picture without sound
  std::string bed;   // a 10 kHz tone: above anything in the speech
};
Fixtures& fixtures();

// An edit answer of the model.
json::Value cutOp(int start, int end, const std::string& why = "");
json::Value answer(const std::vector<json::Value>& ops);

struct Env : testsupport::GeminiCLI {
  Env();
  // The error text of the envelope of a failed run (any non-zero code).
  std::string Fails(const std::vector<std::string>& args, std::string* err = nullptr) {
    return GeminiCLI::Fails(args, 0, err);
  }
  // The prompt text of every edit request so far.
  std::vector<std::string> Prompts() const;
};

// ffprobe's container duration in seconds.
double Duration(const std::string& path);

}  // namespace vux::highlightcli
