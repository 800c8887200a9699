// The image-edit runtime: a separately installed Node.js program with two
// entry scripts, the image-edit runner (recipes) and the motion runner
// (films). This finds both, builds the reduced environment every runtime
// child receives, and drives the motion runner through its one-request
// protocol: a request line on standard input, progress events as JSON lines
// on standard error, optional answer or reload lines, and one JSON reply on
// standard output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace vux::cli {
class FlagSet;
}
namespace vux::client {
class Client;
}

namespace vux::motionrt {

// ---- where the runtime lives

// The shared runtime flags of a motion command.
struct motionHost {
  std::string runtime;       // --runtime, "" = the installed runtime
  std::string node = "node"; // --node
  // Registers --runtime and --node on a command's flags.
  void bind(cli::FlagSet& flags);
};

// The image-edit runner: the flag made absolute, else $IEDL_RUNTIME made
// absolute (neither tested for existence), else the installed runner of
// this release, else <exe dir>/image-editor/runner.mjs.
std::string imageEditRuntime(const std::string& flag);
// The motion runner: the flag made absolute, else motion/runner.mjs beside
// the image-edit runner that imageEditRuntime("") finds.
std::string motionRuntime(const std::string& flag);
// The entries of env ("NAME=value") a runtime child may see: PATH, HOME,
// temp, locale, display, font and browser settings only; never tokens or
// keys. Order and spelling are kept.
std::vector<std::string> imageEditEnvironment(const std::vector<std::string>& env);

// ---- the motion protocol

// A request: member names to JSON values, written in sorted key order.
using motionRequest = std::map<std::string, json::RawMessage>;
// A request member from any value with a JSON form.
template <typename T>
json::RawMessage motionValue(const T& v) {
  return json::RawMessage(json::Marshal(v));
}

// One progress event of the runtime (every member optional).
struct motionEvent {
  std::string event;
  std::string stage;
  int64_t frames = 0;
  int64_t width = 0;
  int64_t height = 0;
  int64_t fps = 0;
  std::string hash;
  int64_t workers = 0;
  int64_t done = 0;
  int64_t total = 0;
  std::string url;
};
VUX_JSON_RECORD(motionEvent, json::Field("event", &motionEvent::event, json::kOmitEmpty),
                json::Field("stage", &motionEvent::stage, json::kOmitEmpty),
                json::Field("frames", &motionEvent::frames, json::kOmitEmpty),
                json::Field("width", &motionEvent::width, json::kOmitEmpty),
                json::Field("height", &motionEvent::height, json::kOmitEmpty),
                json::Field("fps", &motionEvent::fps, json::kOmitEmpty),
                json::Field("hash", &motionEvent::hash, json::kOmitEmpty),
                json::Field("workers", &motionEvent::workers, json::kOmitEmpty),
                json::Field("done", &motionEvent::done, json::kOmitEmpty),
                json::Field("total", &motionEvent::total, json::kOmitEmpty),
                json::Field("url", &motionEvent::url, json::kOmitEmpty));

// Called on the calling thread for each event, in order. A returned answer
// is written to the runtime as one line, after which its standard input is
// closed (one answer per run). A throw ends the relaying of events and
// becomes the run's error.
using motionEventFunc = std::function<std::optional<std::string>(const motionEvent&)>;

// Messages written to a running child's standard input, one line each
// (motion preview sends a fresh request for each change).
class motionReloads {
 public:
  void Send(std::string message);
  // No more messages: the child's standard input is closed.
  void Close();
  // The next message; nullopt once closed (and drained) or ctx is done.
  std::optional<std::string> Receive(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool closed_ = false;
};

// Time-outs the callers of runMotionSession use.
inline constexpr std::chrono::seconds kMotionShortTimeout{120};  // inspect, probe, generate, narrate, fonts
inline constexpr std::chrono::minutes kMotionStillsTimeout{30};
inline constexpr std::chrono::hours kMotionRenderTimeout{3};
inline constexpr std::chrono::hours kMotionPreviewTimeout{24};

// Runs the motion runner once: one request (protocol set to 1), events to
// onEvent, reload messages from reloads, the reply's `result` returned raw
// (empty when absent; a reply over 16 MiB fails). On time-out or
// cancellation the whole run gets SIGINT (the child's process group, its
// descendants, and any process holding its streams) and is killed `grace`
// later; whatever the child leaves in its group or holding its streams when
// it exits is killed, so that no helper keeps the run waiting. A test build
// may shorten the time-out and the grace (VUX_TEST_MOTION_TIMEOUT_MS,
// VUX_TEST_MOTION_GRACE_MS).
json::RawMessage runMotionSession(const Context& ctx, const std::string& runtime, const std::string& node,
                                  motionRequest request, std::chrono::steady_clock::duration timeout,
                                  const motionEventFunc& onEvent = nullptr, motionReloads* reloads = nullptr,
                                  std::chrono::steady_clock::duration grace = std::chrono::seconds(10));

// Decodes a runtime's reply: standard output, white space trimmed, must be
// one JSON object of the record's shape; false when it is not.
template <typename T>
bool decodeRuntimeReply(std::string_view out, T& reply) {
  try {
    json::Value v = json::Parse(out);
    if (!v.is_object()) return false;
    json::FromValue(v, reply);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The platform's answer about films.
struct motionFeatures {
  bool enabled = false;
  bool video = false;  // films may hold video clips
};
VUX_JSON_RECORD(motionFeatures, json::Field("enabled", &motionFeatures::enabled),
                json::Field("video", &motionFeatures::video));

// Asks the platform whether films are available to this account.
motionFeatures requireMotion(const Context& ctx, client::Client& c);

}  // namespace vux::motionrt
