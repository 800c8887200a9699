/*
 * Turns a prompt into Python code through Gemini, has a separate service run it and reports the
 * outcome by webhook. The handler checks the request and the configuration, starts a job on a copy
 * of the route and answers 202. The job generates the code, scans it for disallowed text and sends
 * it in a signed call, filling one payload on the way; blocked, failed and finished runs all
 * report through that payload. A single deadline spans generation and execution, so slow
 * generation leaves less time to run the code.
 */
#include "artifactsvc/run_python.h"

#include "artifactsvc/service.h"

#include <fmt/format.h>

#include <thread>

#include "base/errors.h"
#include "base/osenv.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/urlesc.h"
#include "geminiclient/geminiclient.h"
#include "media/media.h"
#include "svcsign/svcsign.h"

namespace vux::artifactsvc {

namespace {

// Counts raw entries, blank ones included: 33 entries fail even if one is empty.
constexpr size_t kMaxAllowlist = 32;
constexpr auto kJobDeadline = std::chrono::seconds(90);

// Matched as plain substrings, in this order, by prefilterPython. Longer names that contain an
// entry match as well: "re.compile(" is refused because of "compile(".
const char* const kDisallowedSnippets[] = {
    "import subprocess", "from subprocess", "import ctypes", "from ctypes", "import multiprocessing",
    "from multiprocessing", "import socket", "from socket", "import tkinter", "from tkinter", "PyQt5", "PyQt6",
    "PySide2", "PySide6", "import torch", "torch.cuda", "import cupy", "pyopencl", "pycuda", "import pickle",
    "import marshal", "import os", "from os", "import sys", "from sys", "import builtins", "from builtins",
    "os.system", "os.popen", "os.exec", "os.fork", "os.spawn", "os.kill", "__import__", "__subclasses__",
    "__globals__", "__builtins__", "eval(", "exec(", "compile(", "getattr(", "setattr(", "delattr(",
};

bool DebugSwitch() {
  std::string v = base::ToLower(base::TrimSpace(base::Getenv("PYEXEC_DEBUG")));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}
// Read when the program starts, before the serve group loads its --env-file.
const bool kPythonDebug = DebugSwitch();

void Log(const std::string& line) { logLine(line); }

// Removes every trailing copy of c, so a base ending in "//" still joins with "/execute" through a
// single slash.
std::string TrimRight(std::string s, char c) {
  while (!s.empty() && s.back() == c) s.pop_back();
  return s;
}

// Built on first use, which C++ makes thread-safe for a local static, and then shared by the jobs
// that run at the same time.
net::Client& PyExecClient() {
  static net::Client c(net::ClientOptions{std::chrono::seconds(90), false, std::chrono::seconds(10), {}});
  return c;
}

}  // namespace

// Returns the reason for the first table entry found, or nullopt when none occurs. Table order
// decides, not position in the code: a script with "import os" on top and "import subprocess"
// below reports the latter.
std::optional<std::string> prefilterPython(const std::string& code) {
  for (const char* s : kDisallowedSnippets) {
    if (code.find(s) != std::string::npos) {
      return "generated code contains a disallowed construct: " + base::Quote(s);
    }
  }
  return std::nullopt;
}

void validateEgressAllowlist(const std::vector<std::string>& list) {
  if (list.size() > kMaxAllowlist) throw Errorf("egress_allowlist exceeds {} entries", kMaxAllowlist);
  for (const auto& raw : list) {
    // The trimmed copy serves the check only; the list goes on to the job as it was sent. Blank
    // entries are skipped here rather than refused.
    std::string e(base::TrimSpace(raw));
    if (e.empty()) continue;
    if (!pyexecsvc::IsBareHostname(e)) {
      throw Errorf("egress_allowlist entry {} is not a bare hostname", base::Quote(e));
    }
  }
}

// Asks the Google Cloud metadata server for an identity token of the default service account.
// GCE_METADATA_HOST replaces the host when set. Anything but a 200 with a non-blank body throws.
std::string FetchIdentityToken(const Context& ctx, const std::string& audience) {
  std::string host = std::string(base::TrimSpace(base::Getenv("GCE_METADATA_HOST")));
  if (host.empty()) host = "metadata.google.internal";
  net::Request req;
  // The audience is itself a URL, so it must be escaped to stay one query value.
  req.url = "http://" + host + "/computeMetadata/v1/instance/service-accounts/default/identity?audience=" +
            base::url::QueryEscape(audience) + "&format=full";
  // The metadata server refuses requests that lack this header.
  req.headers.Set("Metadata-Flavor", "Google");
  req.ctx = ctx;
  req.timeout = std::chrono::seconds(10);
  net::Response r = net::Do(req);
  if (r.status != 200) {
    // Quotes at most 512 bytes of the body, which keeps a long error page out of the message; a
    // shorter body is quoted whole.
    throw Errorf("metadata server returned status {}: {}", r.status,
                 base::TrimSpace(std::string_view(r.body).substr(0, 512)));
  }
  std::string token(base::TrimSpace(r.body));
  if (token.empty()) throw Error("metadata server returned an empty identity token");
  return token;
}

void attachOIDCToken(const Context& ctx, net::Request& req, const std::string& audience) {
  // A token in the environment wins and skips the metadata call, which allows running outside
  // Google Cloud.
  std::string token(base::TrimSpace(base::Getenv("PYEXEC_ID_TOKEN")));
  if (token.empty()) token = FetchIdentityToken(ctx, audience);
  req.headers.Set("Authorization", "Bearer " + token);
}

// Answers the first failed check and stops: 400 for the caller's input, then 500 for missing
// server settings. No job starts until all of them pass.
void PythonRoute::handleRunPython(httpd::Request&, httpd::ResponseWriter& w, const std::string& body) const {
  runPythonRequest in;
  try {
    json::Unmarshal(body, in);
  } catch (const std::exception&) {
    writeErr(w, 400, "invalid JSON body");
    return;
  }
  try {
    validateIDs(in.user_id, in.session_id);
  } catch (const std::exception& e) {
    writeErr(w, 400, e.what());
    return;
  }
  if (base::TrimSpace(in.prompt).empty()) {
    writeErr(w, 400, "prompt is required");
    return;
  }
  if (in.gemini_api_key.empty()) {
    writeErr(w, 400, "gemini_api_key is required");
    return;
  }
  // This check hands back its error as an exception_ptr instead of throwing; a null pointer means
  // the URL passed.
  if (std::exception_ptr e = geminiclient::ValidateBaseURL(in.gemini_base_url)) {
    writeErr(w, 400, ErrorText(e));
    return;
  }
  if (in.request_id.empty()) {
    writeErr(w, 400, "request_id is required");
    return;
  }
  try {
    validateEgressAllowlist(in.egress_allowlist);
  } catch (const std::exception& e) {
    writeErr(w, 400, e.what());
    return;
  }
  if (APIBaseURL.empty()) {
    writeErr(w, 500, "TOR_VAN_API_URL not configured \xE2\x80\x94 cannot deliver async result");
    return;
  }
  if (PyExecURL.empty() || PyExecSecret.empty()) {
    writeErr(w, 500, "pyexec service not configured (PYEXEC_SERVICE_URL / PYEXEC_SHARED_SECRET)");
    return;
  }
  // The job can outlive this call, and Server::handleRunPython passes a route that lives on its
  // stack, so the job gets its own copies of the route and the request.
  PythonRoute self = *this;
  auto job = [self, in] { self.runPythonJob(in); };
  // A caller may supply its own way to run the job; without one, a detached thread is used and
  // nothing waits for it.
  if (spawn) {
    spawn(job);
  } else {
    std::thread(job).detach();
  }
  // QuoteString escapes the id, so quotes or backslashes in it cannot break the JSON.
  w.WriteJSON(202, "{\"accepted\":true,\"request_id\":" + json::QuoteString(in.request_id) + "}");
}

void PythonRoute::runPythonJob(const runPythonRequest& req) const {
  // The clock starts before code generation: if that takes 60 s, the execution call has 30 s left.
  Context ctx = Context::Background().WithTimeout(kJobDeadline);
  pythonWebhookPayload p;
  p.request_id = req.request_id;
  p.user_id = req.user_id;
  p.session_id = req.session_id;
  p.character_id = req.character_id;
  p.timestamp = nowUnix();
  // Captures the payload by reference, so fields must be set before the call. The timestamp is
  // renewed to show when the result was sent, not when the job began.
  auto send = [&] {
    p.timestamp = nowUnix();
    postPythonWebhook(p);
  };
  try {
    std::string code;
    try {
      code = media::GenPythonCode(ctx, req.gemini_api_key, req.prompt, req.egress_allowlist, req.gemini_base_url);
    } catch (const std::exception& e) {
      // The model's errors may quote the caller's key: it reaches neither
      // the log nor the backend.
      std::string text = base::HideSecret(ErrorText(e), req.gemini_api_key);
      Log(fmt::format("[run-python] job {} codegen failed: {}", req.request_id, text));
      p.status = "failed";
      p.error = "code generation failed: " + text;
      // current_exception() is only set while the exception is being handled, so this has to stay
      // inside the catch block.
      p.reason = geminiclient::ErrorReason(std::current_exception());
      send();
      return;
    }
    // Stored before the scan, so the webhook carries the code even when it is blocked or the
    // execution call fails.
    p.generated_code = code;
    if (kPythonDebug) {
      Log(fmt::format("[run-python][debug] job {} prompt: {}", req.request_id, req.prompt));
      Log(fmt::format("[run-python][debug] job {} generated code:\n{}", req.request_id, code));
    }
    if (auto reason = prefilterPython(code)) {
      Log(fmt::format("[run-python] job {} blocked by pre-scan: {}", req.request_id, *reason));
      // A blocked script counts as "completed" with blocked set; "failed" is kept for jobs that
      // broke down. No process ran, so the exit code is filled in here.
      p.status = "completed";
      p.blocked = true;
      p.blocked_reason = *reason;
      p.exit_code = 3;
      send();
      return;
    }
    pyexecsvc::executeResponse r;
    try {
      r = callPyExec(ctx, req.request_id, code, req.egress_allowlist, req.egress_given);
    } catch (const std::exception& e) {
      Log(fmt::format("[run-python] job {} pyexec call failed: {}", req.request_id, ErrorText(e)));
      p.status = "failed";
      p.error = "execution service error: " + ErrorText(e);
      send();
      return;
    }
    // Means the service gave an answer, not that the script succeeded: a non-zero exit or a
    // timeout is still "completed" and shows in its own field.
    p.status = "completed";
    p.stdout_text = r.stdout_text;
    p.stderr_text = r.stderr_text;
    p.exit_code = r.exit_code;
    p.blocked = r.blocked;
    p.blocked_reason = r.blocked_reason;
    p.timed_out = r.timed_out;
    if (kPythonDebug) {
      Log(fmt::format("[run-python][debug] job {} result: exit={} blocked={} timedOut={}", req.request_id, r.exit_code,
                      r.blocked, r.timed_out));
      Log(fmt::format("[run-python][debug] job {} stdout:\n{}", req.request_id, r.stdout_text));
      if (!base::TrimSpace(r.stderr_text).empty()) {
        Log(fmt::format("[run-python][debug] job {} stderr:\n{}", req.request_id, r.stderr_text));
      }
    }
    send();
  } catch (const std::exception& e) {
    // Last resort for exceptions the inner handlers did not take. The caller gets a general
    // message while the detail goes to the log; fields already filled, such as generated_code, are
    // sent along.
    Log(fmt::format("[run-python] PANIC in job {}: {}\n{}", req.request_id, e.what(), ErrorText(e)));
    p.status = "failed";
    p.error = "internal error during python execution";
    send();
  }
}

pyexecsvc::executeResponse PythonRoute::callPyExec(const Context& ctx, const std::string& requestID,
                                                   const std::string& code, const std::vector<std::string>& allow,
                                                   bool allowGiven) const {
  json::Writer jw(true);
  jw.BeginObject();
  jw.Key("timestamp");
  jw.Int(nowUnix());
  jw.Key("request_id");
  jw.String(requestID);
  jw.Key("code");
  jw.String(code);
  jw.Key("egress_allowlist");
  // Keeps "no list given" apart from "an empty list": the first is sent as null, the second as [].
  if (!allowGiven) {
    jw.Null();
  } else {
    jw.BeginArray();
    for (const auto& a : allow) jw.String(a);
    jw.EndArray();
  }
  jw.Key("wall_clock_seconds");
  jw.Int(0);
  jw.Key("memory_mb");
  jw.Int(0);
  jw.EndObject();

  net::Request req;
  // Signs the finished body, so any new field has to be written before this call.
  svcsign::SignRequest(req, TrimRight(PyExecURL, '/') + "/execute", jw.Take(), PyExecSecret);
  req.ctx = ctx;
  // Only an https address gets an identity token; a plain http one skips the token lookup. The
  // audience is PyExecURL as configured, without "/execute".
  if (base::ToLower(PyExecURL).rfind("https://", 0) == 0) {
    try {
      attachOIDCToken(ctx, req, PyExecURL);
    } catch (const std::exception&) {
      throw Wrap(std::current_exception(), "oidc token");
    }
  }
  net::Response r = PyExecClient().Do(std::move(req));
  // Redirects count as errors too, since anything from 300 up throws.
  if (r.status >= 300) {
    throw Errorf("pyexec service returned status {}: {}", r.status,
                 base::TrimSpace(std::string_view(r.body).substr(0, 512)));
  }
  try {
    return json::Unmarshal<pyexecsvc::executeResponse>(r.body);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "decode pyexec response");
  }
}

// A payload that cannot be turned into JSON is logged and dropped, so in that case the backend
// hears nothing.
void PythonRoute::postPythonWebhook(pythonWebhookPayload payload) const {
  std::string body;
  try {
    body = json::Marshal(payload);
  } catch (const std::exception& e) {
    Log(fmt::format("[run-python] webhook marshal failed: {}", e.what()));
    return;
  }
  deliverWebhook(APIBaseURL, SharedSecret, "run-python", payload.request_id, body, "");
}

// Builds a route per request from the server's settings and leaves spawn unset.
void Server::handleRunPython(httpd::Request& req, httpd::ResponseWriter& w, const std::string& body) {
  PythonRoute route;
  route.APIBaseURL = APIBaseURL;
  route.PyExecURL = PyExecURL;
  route.PyExecSecret = PyExecSecret;
  route.SharedSecret = SharedSecret;
  route.handleRunPython(req, w, body);
}

}  // namespace vux::artifactsvc
