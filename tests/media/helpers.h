// What the media suites share: names, a background context, the text of a
// failure, and JSON compared without regard to key order.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "geminiclient/geminiclient.h"
#include "media/media.h"
#include "support/fake_gemini.h"
#include "support/fake_server.h"

namespace mediatest {

namespace gc = vux::geminiclient;
namespace md = vux::media;
namespace gm = vux::testsupport::gemini;
using vux::json::Value;
using vux::testsupport::FakeGemini;
using vux::testsupport::FakeServer;
using vux::testsupport::GeminiReply;
using vux::testsupport::Reply;
using vux::testsupport::VideoScript;

inline vux::Context Ctx() { return vux::Context::Background(); }

// Key order does not matter: compare the encoded forms (keys sorted).
inline std::string J(const Value& v) { return vux::json::Marshal(v); }

// The text of what f throws, "" when it succeeds.
inline std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace mediatest
