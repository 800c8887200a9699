/*
 * Runs a Node.js script as a child process for one image-edit request and checks its JSON reply.
 * The request goes to the child's standard input under a deadline derived from the per-image
 * timeout. Failures are judged in a fixed order: cancellation or timeout, undecodable output,
 * wrong protocol, reported error, exit status. The result is then cut from the output text itself,
 * so its spacing and number forms survive.
 */
#include "motionrt/imageedit.h"

#include <signal.h>

#include <limits>

#include "base/errors.h"
#include "base/gotime.h"
#include "base/osenv.h"
#include "base/process.h"
#include "base/unicode.h"
#include "motionrt/runtime.h"

namespace vux::motionrt {

namespace {

struct imageEditReply {
  // Starts at 0 so that a reply without this member fails the check for 1.
  int64_t protocol = 0;
  bool ok = false;
  json::RawMessage result;
  std::string error;
};
VUX_JSON_RECORD(imageEditReply, json::Field("protocol", &imageEditReply::protocol),
                json::Field("ok", &imageEditReply::ok), json::Field("result", &imageEditReply::result),
                json::Field("error", &imageEditReply::error));

}  // namespace

std::optional<std::string> rawMember(std::string_view text, std::string_view name) {
  size_t consumed = 0;
  json::Value v;
  try {
    // Parsing the whole value first proves the text well formed, which the walk below relies on.
    v = json::ParsePrefix(text, &consumed);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!v.is_object() || !v.contains(std::string(name))) return std::nullopt;
  // Walk the object's members: each key, then its value's extent.
  size_t pos = text.find('{') + 1;
  std::optional<std::string> found;
  for (;;) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) pos++;
    if (pos >= text.size() || text[pos] == '}') break;
    size_t used = 0;
    // The key is decoded by the parser, so one written with escapes still matches name.
    std::string key = json::ParsePrefix(text.substr(pos), &used).get<std::string>();
    pos += used;
    while (pos < text.size() && text[pos] != ':') pos++;
    pos++;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) pos++;
    // Parsed only for its length: commas and braces inside a nested value cannot end it early.
    json::ParsePrefix(text.substr(pos), &used);
    // A later duplicate wins, as decoding does.
    if (key == name) found = std::string(text.substr(pos, used));
    pos += used;
    while (pos < text.size() && text[pos] != ',' && text[pos] != '}') pos++;
    if (pos < text.size() && text[pos] == ',') pos++;
  }
  return found;
}

json::RawMessage runImageEdit(const Context& ctx, const std::string& node, const std::string& runner,
                              const imageEditRequest& request, std::chrono::steady_clock::duration grace) {
  std::string nodePath;
  try {
    nodePath = base::LookPath(node);
  } catch (const std::exception&) {
    throw Error("image-edit requires Node.js 20+: install Node or use --node /path/to/node");
  }
  std::string body = json::Marshal(request);
  using ns = std::chrono::nanoseconds;
  int64_t perImage = request.timeout;
  int64_t waves = 0;
  if (request.action == "batch") {
    // Must come before the division below, which a concurrency of 0 would break.
    if (request.concurrency < 1 || request.concurrency > 4) throw Error("batch concurrency must be between 1 and 4");
    int64_t n = static_cast<int64_t>(request.items.size());
    waves = (n + request.concurrency - 1) / request.concurrency;
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Tested by division, since the products themselves could overflow; the first test keeps the
  // multiplication in the second within range.
  if (perImage > kMax / 1000000 || perImage * 1000000 > kMax / (waves + 1)) {
    throw Error(request.action == "batch" ? "batch timeout is too large" : "timeout is too large");
  }
  // Ten items at concurrency 4 make 3 waves, so 60000 ms per image allows 240 s. Any other action
  // has 0 waves and gets the timeout once.
  ns limit(perImage * 1000000 * (waves + 1));

  base::RunOptions ro;
  ro.argv = {nodePath, runner};
  ro.env = imageEditEnvironment(base::Environ());
  // With this set, the child sees just the variables chosen by imageEditEnvironment.
  ro.clear_env = true;
  ro.stdin_data = body;
  ro.timeout = base::CapTimeout(limit);  // a far deadline must not overflow the clock
  ro.ctx = ctx;
  ro.interrupt_signal = SIGINT;
  ro.kill_grace = grace;
  ro.kill_group_at_end = true;
  base::RunResult r = base::RunUnchecked(ro);
  if (r.timed_out || r.canceled) {
    // A finished ctx supplies its own error as the cause; otherwise the run's time limit was what
    // expired.
    std::exception_ptr cause = ctx.Done() ? ctx.Err() : std::make_exception_ptr(DeadlineExceededError());
    throw Wrap(cause, "image editing cancelled or timed out");
  }
  std::string_view out = base::TrimSpace(r.out);
  imageEditReply reply;
  if (!decodeRuntimeReply(out, reply)) {
    throw Errorf("image runtime failed: {}: {}", r.success() ? "<nil>" : r.StatusText(), r.err);
  }
  if (reply.protocol != 1) throw Error("incompatible image runtime protocol");
  if (!reply.ok) throw Error(reply.error);
  // A reply that claims success does not outweigh a failing exit status.
  if (!r.success()) throw Error(r.StatusText());
  if (auto raw = rawMember(out, "result")) return json::RawMessage(*raw);
  return reply.result;
}

}  // namespace vux::motionrt
