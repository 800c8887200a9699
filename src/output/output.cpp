// Output modes, the envelope, the error classifier and desktop notifications.
#include "output/output.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "base/context.h"
#include "base/process.h"
#include "base/text.h"
#include "client/client.h"

namespace vux::output {

// Writes command results to Stdout, progress and error envelopes to Stderr, and turns exceptions
// into exit codes. An error runs from handleError through classifyError, which picks message,
// category, hint and code, to Fail, which prints the envelope and ends the process. Text is
// escaped for display only when the stream is the process's own and a terminal, except for
// progress lines, which are escaped wherever they go. The globals here are shared by these
// functions without a lock, so they have to be set before other threads use them.
bool Pretty = false;
bool NotifyEnabled = false;
std::ostream* Stdout = &std::cout;
std::ostream* Stderr = &std::cerr;

std::string GeminiKeyPageURL = "https://aistudio.google.com/apikey";
std::string WebSettingsURL = "https://app.vux.example/settings";
std::string WebSubscriptionURL = "https://app.vux.example/settings/subscription";

std::function<std::optional<CreditsRefusal>(const std::exception_ptr&)> findCreditsRefusal;

std::string EncodeEnvelope(const Envelope& env) { return json::Pretty(env); }

namespace {
void writeTo(std::ostream* w, std::string_view s) {
  if (!w) return;
  w->write(s.data(), static_cast<std::streamsize>(s.size()));
  w->flush();
}

[[noreturn]] void exitNow(int code) {
  // std::_Exit flushes nothing, so the C++ streams, the current targets and the C streams are all
  // flushed by hand first; buffered output would be lost otherwise.
  std::cout.flush();
  std::cerr.flush();
  if (Stdout) Stdout->flush();
  if (Stderr) Stderr->flush();
  std::fflush(nullptr);
  // No static destructors: worker threads may still be running.
  std::_Exit(code);
}
}  // namespace

namespace {
// The pointer is compared as well, so a Stdout pointed at another stream never counts as a
// terminal, even when descriptor 1 is one.
bool stdoutIsTerminal() { return Stdout == &std::cout && ::isatty(STDOUT_FILENO) == 1; }
bool stderrIsTerminal() { return Stderr == &std::cerr && ::isatty(STDERR_FILENO) == 1; }

void writeStdout(std::string_view text) {
  Stdout->write(text.data(), static_cast<std::streamsize>(text.size()));
  Stdout->flush();
  // Checked after the flush, because a full disk or closed pipe often shows only when the buffer
  // is written out. Callers get an exception instead of silently cut output.
  if (!*Stdout) throw Error("write /dev/stdout: write failed");
}
}  // namespace

void WriteResult(std::string_view text) {
  if (stdoutIsTerminal()) {
    writeStdout(json::EscapeForTerminal(text));
    return;
  }
  writeStdout(text);
}

void WriteText(std::string_view text) {
  if (stdoutIsTerminal()) {
    writeStdout(base::TerminalSafe(text, true));
    return;
  }
  writeStdout(text);
}

void WriteBytes(std::string_view bytes) { writeStdout(bytes); }

bool StdoutIsTerminal() { return stdoutIsTerminal(); }

void Exit(int code) { exitNow(code); }

void WriteProgressLine(std::string_view line) {
  std::string s = base::TerminalSafe(line);
  // Added after the escaping, so that this break stays real while those inside the line do not.
  s.push_back('\n');
  writeTo(Stderr, s);
}

// With code 0 it prints the envelope and returns to the caller; with another code it does not
// return.
void Fail(int code, std::string_view message, std::string_view category, std::string_view hint,
          const std::optional<CreditsStopDetail>& credits) {
  Envelope env{std::string(message), std::string(category), std::string(hint), credits};
  try {
    std::string text = EncodeEnvelope(env);
    writeTo(Stderr, stderrIsTerminal() ? json::EscapeForTerminal(text) : text);
  } catch (...) {
    // Writing the envelope is best effort; the exit code still tells.
  }
  if (code != 0) exitNow(code);
}

std::pair<int, std::string> categoryFor(int status) {
  // Tested before the general 4xx range, which would otherwise claim both: 403 gives 2 and "auth",
  // 404 gives 3 and "validation". A status below 400 falls through to 1 and "error".
  if (status == 401 || status == 403) return {2, "auth"};
  if (status >= 400 && status <= 499) return {3, "validation"};
  if (status >= 500) return {5, "server"};
  return {1, "error"};
}

// Keeps the context wrapped around the platform's message and swaps only that message for the
// refusal's sentence: "upload: X" becomes "upload: " plus the sentence. If the message is not
// found in the text, the text stays as it was.
EnvelopeParts creditsStopEnvelope(const std::exception_ptr& err, const CreditsRefusal& stop) {
  EnvelopeParts p;
  p.message = ErrorText(err);
  if (const auto* api = errors::As<client::APIError>(err)) {
    std::string apiText = api->message();
    // An empty message is skipped, since find would match it at 0 and the sentence would be
    // inserted in front.
    size_t at = apiText.empty() ? std::string::npos : p.message.find(apiText);
    if (at != std::string::npos) p.message.replace(at, apiText.size(), stop.sentence);
  }
  CreditsStopDetail detail{stop.reason, std::nullopt, std::nullopt};
  // Amounts stay unset unless the refusal has them, so unknown is not reported as zero.
  if (stop.hasAmounts) {
    detail.needed = stop.neededCredits;
    detail.available = stop.availableCredits;
  }
  p.credits = detail;
  // A pause exits like a server failure, 5; other refusals exit like a rejected request, 3.
  p.code = stop.reason == "paused" ? 5 : 3;
  p.hint = stop.hint;
  p.category = "credits";
  return p;
}

EnvelopeParts classifyError(const std::exception_ptr& err) {
  // Comes first because a credit refusal may itself carry an APIError, which the branch below
  // would report by status alone. An empty std::function would throw if called, hence the test.
  if (findCreditsRefusal) {
    if (std::optional<CreditsRefusal> stop = findCreditsRefusal(err)) return creditsStopEnvelope(err, *stop);
  }
  if (const auto* api = errors::As<client::APIError>(err)) {
    EnvelopeParts p;
    // Takes the platform's own message, so text added by outer wrappers is left out here, unlike
    // in the branches that use ErrorText.
    p.message = api->message();
    // Chooses only the hint, and for a missing Gemini key the message; exit code and category come
    // from categoryFor afterwards. A 402 thus exits with 3 whether or not it gets the upgrade
    // hint.
    switch (api->Status) {
      case 400:
        if (api->Message == "gemini_api_key_required") {
          p.message = "this operation requires a Gemini API key";
          p.hint = "get a key at " + GeminiKeyPageURL +
                   ", then run 'vux keys set gemini <key>' (or save it in the web UI at " + WebSettingsURL + ")";
        }
        break;
      case 401: p.hint = "token may be invalid or expired — run 'vux login'"; break;
      case 402:
        if (api->Code == "storage_quota_exceeded" ||
            api->Message.find("Storage limit exceeded") != std::string::npos) {
          p.hint = "upgrade at " + WebSubscriptionURL;
        }
        break;
      case 403:
        p.hint = api->Required.empty() ? "token lacks permission for this operation"
                                       : "this operation requires the '" + api->Required + "' scope";
        break;
      default: break;
    }
    auto [code, category] = categoryFor(api->Status);
    p.code = code;
    p.category = category;
    return p;
  }
  if (errors::As<DeadlineExceededError>(err)) {
    return {4, "request timed out: " + ErrorText(err), "network", "", std::nullopt};
  }
  return {1, ErrorText(err), "error", "", std::nullopt};
}

void handleError(const std::exception_ptr& err) {
  if (!err) return;
  EnvelopeParts p = classifyError(err);
  // An envelope code of 0 is raised to 1, because Fail would return on 0 and a failed command must
  // not exit as a success.
  Fail(p.code == 0 ? 1 : p.code, p.message, p.category, p.hint, p.credits);
  exitNow(p.code == 0 ? 1 : p.code);
}

// ---- notifications ----

namespace {
std::string singleQuotedPS(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Inside a single-quoted PowerShell string a quote is written twice: it's becomes 'it''s'.
    if (c == '\'') out += "''";
    else out.push_back(c);
  }
  return out + "'";
}
}  // namespace

std::optional<std::vector<std::string>> notifyCommand(std::string_view os, std::string_view title,
                                                      std::string_view body) {
  if (os == "linux") {
    try {
      // LookPath throws when the program is not found; that means no notifier, not an error.
      base::LookPath("notify-send");
    } catch (const std::exception&) {
      return std::nullopt;
    }
    return std::vector<std::string>{"notify-send", std::string(title), std::string(body)};
  }
  if (os == "darwin") {
    return std::vector<std::string>{
        "osascript", "-e",
        "display notification " + base::Quote(body) + " with title " + base::Quote(title)};
  }
  if (os == "windows") {
    std::string script =
        "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, ContentType = "
        "WindowsRuntime] | Out-Null; "
        "$t = [Windows.UI.Notifications.ToastNotificationManager]::GetTemplateContent("
        "[Windows.UI.Notifications.ToastTemplateType]::ToastText02); "
        "$x = $t.GetElementsByTagName('text'); "
        "$x.Item(0).AppendChild($t.CreateTextNode(" + singleQuotedPS(title) + ")) | Out-Null; "
        "$x.Item(1).AppendChild($t.CreateTextNode(" + singleQuotedPS(body) + ")) | Out-Null; "
        "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier('vux').Show("
        "[Windows.UI.Notifications.ToastNotification]::new($t))";
    return std::vector<std::string>{"powershell", "-NoProfile", "-NonInteractive", "-Command", script};
  }
  return std::nullopt;
}

void runNotifierProcess(const std::vector<std::string>& argv) {
  try {
    base::StartOptions opts;
    opts.argv = argv;
    // All three streams are detached, so the notifier can neither read the command's input nor mix
    // text into its output.
    opts.stdin_mode = base::Stdio::kNull;
    opts.stdout_mode = base::Stdio::kNull;
    opts.stderr_mode = base::Stdio::kNull;
    base::Child child = base::Start(opts);
    // The steady clock keeps the limit at 5 seconds even if the system time is changed meanwhile.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      // Polls every 10 ms, so a quick notifier holds up the command only briefly.
      if (child.TryWait()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    child.Kill();
    // Waits after the kill so that the ended child is collected and not left as a zombie.
    child.Wait();
  } catch (...) {
    // A notifier that cannot start, fails or hangs is ignored.
  }
}

std::function<void(const std::vector<std::string>&)> runNotifier = runNotifierProcess;

void Notify(std::string_view title, std::string_view body) {
  if (!NotifyEnabled) return;
  // The bell goes out before the notifier is looked up, so it sounds even where none is installed.
  writeTo(Stderr, "\a");
  std::optional<std::vector<std::string>> cmd = notifyCommand("linux", title, body);
  if (!cmd) return;
  if (runNotifier) runNotifier(*cmd);
}

}  // namespace vux::output
