// The character and Playground commands run as a user runs them, against
// the fake platform: the runner and envelope checks of the library command
// suites, and the requests the commands made.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "librarycli/helpers.h"
#include "support/fake_characters.h"

namespace characterscli {

using librarycli::Env;
using librarycli::Envelope;
using librarycli::ExpectRefused;
using librarycli::Parse;
using vux::json::Value;
using vux::testsupport::BlackBox;
using vux::testsupport::BlackBoxOptions;
using vux::testsupport::BlackBoxResult;
using vux::testsupport::FakeCharacters;
using vux::testsupport::Reply;
using vux::testsupport::SSEEvent;

// A JSON document whose objects compare without regard to key order.
using Doc = nlohmann::json;
inline Doc J(const std::string& text) { return Doc::parse(text); }

// The body of the last request with this method to exactly this path (null
// when there was none).
inline Doc LastBody(const Env& e, const std::string& method, const std::string& path) {
  Doc body;
  for (const auto& r : e.p.RequestsTo(method, path)) {
    if (r.path == path) body = r.body.empty() ? Doc() : J(r.body);
  }
  return body;
}

// How many requests with this method went to exactly this path.
inline size_t Calls(const Env& e, const std::string& method, const std::string& path) {
  size_t n = 0;
  for (const auto& r : e.p.RequestsTo(method, path)) n += r.path == path ? 1 : 0;
  return n;
}

// Requests to any character, connection, task, agent or Playground path.
inline size_t PlatformCalls(const Env& e) {
  size_t n = 0;
  for (const char* prefix : {"/api/ai-characters", "/api/agents", "/api/playground", "/api/sse"}) {
    for (const char* m : {"GET", "POST", "PUT", "DELETE"}) n += e.p.RequestsTo(m, prefix).size();
  }
  return n;
}

}  // namespace characterscli
