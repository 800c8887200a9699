// A fake of the OpenAI Images API on 127.0.0.1, built on FakeServer.
#pragma once

#include <memory>
#include <string>

#include "support/fake_server.h"

namespace vux::testsupport {

// A fake of the OpenAI Images API: POST /v1/images/generations with a bearer
// key, answered from a queue (the last reply repeats).
class FakeOpenAI {
 public:
  FakeOpenAI();
  std::string URL() const;
  FakeServer& Server();
  void AcceptKey(const std::string& key);
  // "{{key}}" in a body is replaced by the bearer key of the request.
  void Queue(Reply r);

  static Reply Image(const std::string& bytes);
  static Reply Error(int status, const std::string& message);

 private:
  FakeServer server_;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vux::testsupport
