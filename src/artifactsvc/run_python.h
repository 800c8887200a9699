// The Python route of the artifact service: a task in words becomes one
// generated script, screened by a fixed pre-scan and run by the separate
// Python execution service; the outcome goes to the backend in a signed
// result webhook.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "httpd/httpd.h"
#include "net/net.h"
#include "pyexecsvc/pyexecsvc.h"

namespace vux::artifactsvc {

// The body of POST /run-python.
struct runPythonRequest {
  int64_t timestamp = 0;
  std::string user_id;
  std::string session_id;
  std::string request_id;
  std::string character_id;
  std::string prompt;
  std::string gemini_api_key;
  std::string gemini_base_url;
  std::vector<std::string> egress_allowlist;
  bool egress_given = false;  // the list was present and not null
};
VUX_JSON_RECORD(runPythonRequest, json::Field("timestamp", &runPythonRequest::timestamp),
                json::Field("user_id", &runPythonRequest::user_id),
                json::Field("session_id", &runPythonRequest::session_id),
                json::Field("request_id", &runPythonRequest::request_id),
                json::Field("character_id", &runPythonRequest::character_id),
                json::Field("prompt", &runPythonRequest::prompt),
                json::Field("gemini_api_key", &runPythonRequest::gemini_api_key),
                json::Field("gemini_base_url", &runPythonRequest::gemini_base_url),
                json::Given("egress_allowlist", &runPythonRequest::egress_allowlist, &runPythonRequest::egress_given))

// The body of the result webhook of a Python job.
struct pythonWebhookPayload {
  std::string kind = "python";
  std::string request_id;
  std::string user_id;
  std::string session_id;
  std::string character_id;
  std::string status;
  std::string generated_code;
  std::string stdout_text;
  std::string stderr_text;
  int64_t exit_code = 0;
  bool blocked = false;
  std::string blocked_reason;
  bool timed_out = false;
  std::string error;
  std::string reason;
  int64_t timestamp = 0;
};
VUX_JSON_RECORD(pythonWebhookPayload, json::Field("kind", &pythonWebhookPayload::kind),
                json::Field("request_id", &pythonWebhookPayload::request_id),
                json::Field("user_id", &pythonWebhookPayload::user_id),
                json::Field("session_id", &pythonWebhookPayload::session_id),
                json::Field("character_id", &pythonWebhookPayload::character_id, json::kOmitEmpty),
                json::Field("status", &pythonWebhookPayload::status),
                json::Field("generated_code", &pythonWebhookPayload::generated_code, json::kOmitEmpty),
                json::Field("stdout", &pythonWebhookPayload::stdout_text, json::kOmitEmpty),
                json::Field("stderr", &pythonWebhookPayload::stderr_text, json::kOmitEmpty),
                json::Field("exit_code", &pythonWebhookPayload::exit_code),
                json::Field("blocked", &pythonWebhookPayload::blocked),
                json::Field("blocked_reason", &pythonWebhookPayload::blocked_reason, json::kOmitEmpty),
                json::Field("timed_out", &pythonWebhookPayload::timed_out),
                json::Field("error", &pythonWebhookPayload::error, json::kOmitEmpty),
                json::Field("reason", &pythonWebhookPayload::reason, json::kOmitEmpty),
                json::Field("timestamp", &pythonWebhookPayload::timestamp))

// What the Python route uses of the artifact service's settings.
struct PythonRoute {
  std::string APIBaseURL;    // TOR_VAN_API_URL
  std::string PyExecURL;     // PYEXEC_SERVICE_URL
  std::string PyExecSecret;  // PYEXEC_SHARED_SECRET
  std::string SharedSecret;  // TOR_VAN_WEBHOOK_SHARED_SECRET
  // Starts the background job (a detached thread by default).
  std::function<void(std::function<void()>)> spawn;

  // POST /run-python, behind the signed-request check.
  void handleRunPython(httpd::Request& req, httpd::ResponseWriter& w, const std::string& body) const;
  void runPythonJob(const runPythonRequest& req) const;
  pyexecsvc::executeResponse callPyExec(const Context& ctx, const std::string& requestID, const std::string& code,
                                        const std::vector<std::string>& allow, bool allowGiven) const;
  void postPythonWebhook(pythonWebhookPayload payload) const;
};

// The pre-scan: the reason when the code holds a disallowed snippet.
std::optional<std::string> prefilterPython(const std::string& code);
// Throws when the list has more than 32 entries or an entry that is not a
// bare host name (with an optional port); blank entries are skipped.
void validateEgressAllowlist(const std::vector<std::string>& list);
// Adds "Authorization: Bearer <ID token>" for the audience: PYEXEC_ID_TOKEN
// when set, else a token from the hosting cloud's metadata server.
void attachOIDCToken(const Context& ctx, net::Request& req, const std::string& audience);

// The identity token of the machine's service account for an audience, from
// the metadata server (GCE_METADATA_HOST, else metadata.google.internal).
std::string FetchIdentityToken(const Context& ctx, const std::string& audience);

}  // namespace vux::artifactsvc
