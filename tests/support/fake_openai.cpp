/*
 * Scripts an image-generation endpoint for tests: the constructor installs one POST handler, which
 * checks the bearer key and then hands out the queued replies in order. Image and Error build
 * replies that a test can pass to Queue. The handler and the setters share one State under its
 * mutex, so replies can be added while requests arrive.
 */
#include "support/fake_openai.h"

#include <mutex>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "support/replace.h"

namespace vux::testsupport {

struct FakeOpenAI::State {
  std::mutex mu;
  std::string key;
  std::vector<Reply> queue;
  size_t next = 0;
};

FakeOpenAI::FakeOpenAI() : state_(std::make_shared<State>()) {
  // The handler holds its own reference, because state_ is declared after server_ and so is
  // destroyed before it.
  std::shared_ptr<State> st = state_;
  server_.OnDynamic("POST", "/v1/images/generations", [st](const RecordedRequest& r) -> Reply {
    std::string auth = r.Header("Authorization");
    std::string given = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
    std::lock_guard<std::mutex> lk(st->mu);
    if (given.empty() || (!st->key.empty() && given != st->key)) {
      Reply e = Error(401, "Incorrect API key provided: {{key}}.");
      e.body = ReplaceAll(e.body, "{{key}}", given);
      return e;
    }
    if (st->queue.empty()) return Error(500, "nothing scripted");
    // The index stops at the last reply: with two queued, the third request gets the second again.
    // Working on a copy keeps {{key}} in the queued body.
    Reply r2 = st->queue[std::min(st->next, st->queue.size() - 1)];
    st->next++;
    r2.body = ReplaceAll(r2.body, "{{key}}", given);
    return r2;
  });
}

std::string FakeOpenAI::URL() const { return server_.URL(); }
FakeServer& FakeOpenAI::Server() { return server_; }

void FakeOpenAI::AcceptKey(const std::string& key) {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->key = key;
}

void FakeOpenAI::Queue(Reply r) {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->queue.push_back(std::move(r));
}

Reply FakeOpenAI::Image(const std::string& bytes) {
  return Reply::JSON(200, json::Marshal(json::Value{
                              {"created", 1700000000},
                              {"data", json::Value::array({json::Value{{"b64_json", base::EncodeBase64(bytes)}}})}}));
}

Reply FakeOpenAI::Error(int status, const std::string& message) {
  return Reply::JSON(status, json::Marshal(json::Value{
                                 {"error", {{"message", message}, {"type", "invalid_request_error"}, {"code", nullptr}}}}));
}

}  // namespace vux::testsupport
