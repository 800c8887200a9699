// The capability list and the command executor of the server agent.
#include <algorithm>
#include <exception>
#include <utility>

#include "agentd/agentd.h"
#include "base/errors.h"
#include "base/gotime.h"

namespace vux::agentd {

// Builds the capability list that a registration advertises and runs the commands sent against it.
// Execute hands dataset_query to runDatasetQuery; other names are looked up among the enabled
// manifests, and their arguments are decoded and checked before the skill starts. Output from both
// routes is cut to size by truncateResult, and errors on the way become results with status
// "failed".
const std::string_view kDatasetQueryDescription =
    "Query typed datasets ingested on this server: op=list_datasets|count|count_distinct|group_by|stats|latest "
    "(stats = min/max/avg of a number field; latest = most recent row), with optional filters "
    "([{field,op,value}], ops eq/ne/gt/gte/lt/lte/contains), since/until (RFC3339 or relative like \"-24h\"), "
    "field (for count_distinct/group_by/stats), and limit.";

const std::string_view kDestructiveRefusedMessage =
    "this skill invocation was flagged destructive; the server operator must run the agent with "
    "--allow-destructive to permit it";

namespace {

client::AgentCommandResult failed(std::string error) {
  client::AgentCommandResult r;
  r.Status = "failed";
  r.Error = std::move(error);
  return r;
}

// Anything but an object, null included, becomes an empty object, since a result's payload has to
// be one.
client::JSONObject toObject(const json::Value& v) {
  client::JSONObject out;
  if (!v.is_object()) return out;
  for (auto it = v.begin(); it != v.end(); ++it) out.emplace(it.key(), it.value());
  return out;
}

// A steady-clock deadline for a wall-clock instant, read against wallNow.
// The distance is held within a century so that no far date overflows.
std::chrono::steady_clock::time_point steadyDeadline(const base::Time& at, std::chrono::system_clock::time_point wallNow,
                                                     std::chrono::steady_clock::time_point steadyNow) {
  const base::Time now = base::Time::FromSystem(wallNow);
  constexpr int64_t kCentury = base::kFarTimeout.count();
  // A century is about 3.2e18 nanoseconds, which still fits the 9.2e18 of a signed 64-bit count.
  int64_t secs = std::clamp<int64_t>(at.unix - now.unix, -kCentury, kCentury);
  // The nanosecond part may be negative: from 99.9 s to 100.2 s is 1 s minus 0.7 s, so 0.3 s. An
  // instant already past gives a deadline before steadyNow, which is how Execute notices an
  // expired command.
  auto delta = std::chrono::seconds(secs) + std::chrono::nanoseconds(int64_t{at.nanos} - now.nanos);
  return steadyNow + std::chrono::duration_cast<std::chrono::steady_clock::duration>(delta);
}

}  // namespace

std::vector<json::Value> BuildCapabilities(dataset::Store& store, const std::vector<skills::CustomSkill>& manifests) {
  std::vector<dataset::DatasetInfo> infos = store.ListDatasets();
  // Starts as an array rather than a default value, which would be sent as null when there are no
  // datasets.
  json::Value datasets = json::Value::array();
  for (const dataset::DatasetInfo& info : infos) datasets.push_back(json::ToValue(info));
  std::vector<json::Value> caps;
  caps.push_back(json::Value{{"kind", "builtin"},
                             {"name", "dataset_query"},
                             {"description", std::string(kDatasetQueryDescription)},
                             {"datasets", std::move(datasets)}});
  for (const skills::CustomSkill& m : manifests) {
    if (m.Disabled) continue;
    json::Value schema;  // null when the manifest has none
    if (m.InputSchema) schema = json::ToValue(*m.InputSchema);
    // The destructive flag is worked out for empty arguments and only informs the platform;
    // Execute asks again with the real arguments of each call.
    caps.push_back(json::Value{{"kind", "custom"},
                               {"name", m.Name},
                               {"description", m.Description},
                               {"input_schema", std::move(schema)},
                               {"destructive", m.IsDestructiveCall(json::Value::object())}});
  }
  return caps;
}

Executor::Executor(dataset::Store* store, const std::vector<skills::CustomSkill>& manifests, bool allowDestructive)
    : Store(store), AllowDestructive(allowDestructive) {
  // Manifests holds copies, so the vector may go away afterwards. Store is a bare pointer and must
  // outlive the Executor.
  for (const skills::CustomSkill& m : manifests) {
    if (!m.Disabled) Manifests.insert_or_assign(m.Name, m);
  }
}

// A missing key, a null, an empty string and the text "null" all mean no arguments, so what is
// returned is an object in each case.
json::Value decodeCustomArgs(const client::JSONObject& input) {
  auto it = input.find("custom_args_json");
  if (it == input.end() || it->second.is_null()) return json::Value::object();
  if (!it->second.is_string()) throw Error("custom_args_json must be a JSON object string");
  const std::string& text = it->second.get_ref<const std::string&>();
  if (text.empty()) return json::Value::object();
  json::Value v;
  try {
    v = json::Parse(text);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "not a JSON object");
  }
  if (v.is_null()) return json::Value::object();
  if (!v.is_object()) {
    // The doubled braces print as single ones; the text "[1]" is refused with "cannot unmarshal
    // array".
    throw Errorf("not a JSON object: json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                 v.is_array() ? "array" : v.is_string() ? "string" : v.is_boolean() ? "bool" : "number");
  }
  return v;
}

client::AgentCommandResult truncateResult(std::string status, client::JSONObject result) {
  client::AgentCommandResult r;
  r.Status = std::move(status);
  std::string text;
  // A result that cannot be written as JSON cannot be measured either, so it is passed on
  // unchanged.
  try {
    text = json::Marshal(result);
  } catch (const std::exception&) {
    r.Result = std::move(result);
    return r;
  }
  if (text.size() <= kMaxResultBytes) {
    r.Result = std::move(result);
    return r;
  }
  // p is the first byte left out. While it is a UTF-8 continuation byte the cut moves back: a
  // three-byte character at 32767 to 32769 moves it from 32768 to 32767, dropping the whole
  // character. The preview can end in the middle of a JSON value, so it is text to show, not to
  // parse.
  size_t p = kMaxResultBytes;
  while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) p--;
  r.Result = client::JSONObject{{"truncated", true},
                                {"preview", text.substr(0, p)},
                                {"total_chars", static_cast<int64_t>(text.size())}};
  return r;
}

client::AgentCommandResult Executor::Execute(const Context& ctx, const client::AgentCommand& cmd) const {
  try {
    auto deadline = Now() + kCommandDeadline;
    if (!cmd.ExpiresAt.empty()) {
      try {
        // A readable expiry replaces the default in both directions: one ten minutes ahead allows
        // ten minutes, not 60 seconds.
        deadline = steadyDeadline(base::ParseRFC3339(cmd.ExpiresAt), Wall(), Now());
      } catch (const std::exception&) {
        // An expiry that does not parse leaves the default deadline.
      }
    }
    Context callCtx = ctx.WithDeadline(deadline);

    // Returns before callCtx is used, so the deadline and the expiry check below apply to custom
    // skills only.
    if (cmd.Capability == "dataset_query") return runDatasetQuery(cmd.Input);

    auto found = Manifests.find(cmd.Capability);
    if (found == Manifests.end()) return failed("unknown_capability");
    const skills::CustomSkill& skill = found->second;

    json::Value args;
    try {
      args = decodeCustomArgs(cmd.Input);
    } catch (const std::exception& e) {
      return failed("bad custom_args_json: " + ErrorText(e));
    }
    // Needs the decoded arguments, since the answer can depend on them, and must come before the
    // skill starts. The refusal carries a fixed code in Error and the explanation for people in
    // Result.
    if (!AllowDestructive && skill.IsDestructiveCall(args)) {
      client::AgentCommandResult r = failed("destructive_refused");
      r.Result = client::JSONObject{{"message", std::string(kDestructiveRefusedMessage)}};
      return r;
    }
    // A command whose expiry has passed is not started: nobody waits for
    // its result any more.
    if (callCtx.Done() && !ctx.Done()) return failed("expired before it started (expires_at " + cmd.ExpiresAt + ")");

    json::Value out;
    try {
      // Whatever the skill leaves running in its process group ends with
      // the call, so nothing it started outlives the daemon.
      out = skill.Execute(callCtx, args, /*endLeftovers=*/true);
    } catch (const std::exception& e) {
      return failed(ErrorText(e));
    }
    return truncateResult("completed", toObject(out));
  } catch (const std::exception& e) {
    // Catches what the inner handlers do not cover, such as an error from the clocks or the
    // destructive check, so that one command cannot end the daemon.
    return failed(ErrorText(e));
  } catch (...) {
    return failed("unknown failure");
  }
}

client::AgentCommandResult Executor::runDatasetQuery(const client::JSONObject& input) const {
  std::string text;
  try {
    // The input goes through JSON text so that the reader of dataset::Query does the type checks.
    // Each step has its own handler, and the prefix of the error tells which one failed.
    text = json::Marshal(input);
  } catch (const std::exception& e) {
    return failed("bad input: " + ErrorText(e));
  }
  dataset::Query q;
  try {
    json::Unmarshal(text, q);
  } catch (const std::exception& e) {
    return failed("bad dataset_query args: " + ErrorText(e));
  }
  dataset::Result res;
  try {
    res = Store->Run(q);
  } catch (const std::exception& e) {
    return failed(ErrorText(e));
  }
  json::Value obj;
  try {
    // Turns the typed result into a generic value, the form that toObject and truncateResult work
    // on.
    obj = json::Parse(json::Marshal(res));
  } catch (const std::exception& e) {
    return failed("encode result: " + ErrorText(e));
  }
  return truncateResult("completed", toObject(obj));
}

}  // namespace vux::agentd
