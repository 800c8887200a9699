// A fake Gemini on 127.0.0.1 for the highlight benchmark: the speech model
// answers every piece of audio with the spoken test sentences, the text
// model with a fixed highlight edit. Prints its URL on one line, then serves
// until standard input closes.
#include <iostream>
#include <string>

#include "base/json.h"
#include "support/fake_gemini.h"
#include "support/speech.h"

int main() {
  using vux::json::Value;
  vux::testsupport::FakeGemini gemini;
  gemini.Default("gemini-3.5-transcribe", vux::testsupport::speech::TranscriptionReply());
  Value ops = Value::array();
  for (int i = 0; i < 8; i++) {
    ops.push_back(Value{{"op", "cut"}, {"start_segment", 3 * i}, {"end_segment", 3 * i + 1}, {"why", "kept"}});
  }
  ops.push_back(Value{{"op", "transition"}, {"type", "xfade"}, {"duration_s", 0.5}});
  ops.push_back(Value{{"op", "text"}, {"content", "Highlights"}, {"anchor_segment", 0}});
  ops.push_back(Value{{"op", "normalize"}});
  gemini.Default("gemini-3-flash-preview", vux::testsupport::GeminiReply::JSON(Value{{"ops", ops}}));
  std::cout << gemini.URL() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
