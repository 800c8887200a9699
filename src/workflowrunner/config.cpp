// The run's settings, the program's environment and the result line.
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/osenv.h"
#include "base/text.h"
#include "base/unicode.h"
#include "workflowrunner/workflowrunner.h"

namespace vux::workflowrunner {

namespace {

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A decimal integer at the start of s, as a scan of "%d" reads it: blanks
// and one sign first, digits up to the first other byte; nothing when no
// digit comes or the number leaves the 64-bit range.
std::optional<int64_t> leadingInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f')) i++;
  bool neg = false;
  // The index moves past either sign, but only "-" sets neg.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  size_t start = i;
  uint64_t v = 0;
  // The negative range reaches one further than the positive: 2^63 against 2^63 - 1.
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tests v * 10 + d against limit without computing it, which could wrap. For a positive number
    // with v = 922337203685477580, d = 7 passes and d = 8 gives nothing.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (i == start) return std::nullopt;
  // A magnitude of 2^63 does not fit in int64_t, so the minimum is returned directly instead of
  // being negated.
  if (neg) return v == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

}  // namespace

void requireSecureURL(const std::string& name, const std::string& url) {
  bool ok = false;
  try {
    net::URL u = net::ParseURL(url);
    // Runs inside the try so that an address that does not parse gets the same refusal as one with
    // the wrong scheme or no host.
    ok = !u.host.empty() && (u.scheme == "https" || (u.scheme == "http" && net::IsLoopbackHost(u.host)));
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) throw Errorf("{} must be an https address (http only to a loopback host), got {}", name, base::Quote(url));
}

Config LoadConfig() {
  Config c;
  c.RunID = base::Getenv("WORKFLOW_RUN_ID");
  c.APIURL = trimTrailingSlashes(base::Getenv("TOR_VAN_API_URL"));
  c.Token = base::Getenv("VUX_TOKEN");
  c.CallbackSecret = base::Getenv("RUN_CALLBACK_SECRET");
  c.GeminiKey = base::Getenv("GEMINI_API_KEY");
  c.GeminiBaseURL = base::Getenv("GOOGLE_GEMINI_BASE_URL");
  std::string python = base::Getenv("PYTHON_BIN");
  // An unset or empty PYTHON_BIN leaves the default "python3" in place.
  if (!python.empty()) c.PythonBin = python;
  c.Timeout = kDefaultTimeout;

  // Points at the fields already filled in above; the first empty one in this order is the one
  // reported.
  const std::pair<const char*, const std::string*> required[] = {
      {"WORKFLOW_RUN_ID", &c.RunID},
      {"TOR_VAN_API_URL", &c.APIURL},
      {"VUX_TOKEN", &c.Token},
      {"RUN_CALLBACK_SECRET", &c.CallbackSecret},
  };
  for (const auto& [name, value] : required) {
    if (value->empty()) throw Errorf("{} is required", name);
  }

  std::string args = base::Getenv("WORKFLOW_ARGS");
  // Unset or blank means no arguments; other text must parse as JSON.
  if (!base::TrimSpace(args).empty()) {
    try {
      json::Unmarshal(args, c.Args);
    } catch (const std::exception&) {
      throw Wrap(std::current_exception(), "WORKFLOW_ARGS must be a JSON array of strings");
    }
  }

  std::string timeout = base::Getenv("WORKFLOW_TIMEOUT_S");
  if (!timeout.empty()) {
    // Only the leading number counts: "90s" gives 90 and "1.5" gives 1, while "abc", "0" and "-5"
    // are refused.
    std::optional<int64_t> n = leadingInt(timeout);
    if (!n || *n <= 0) throw Errorf("WORKFLOW_TIMEOUT_S must be a positive integer, got {}", base::Quote(timeout));
    // Too large a value is lowered, not refused: 20000 becomes 10800 seconds.
    c.Timeout = *n > kMaxTimeout.count() ? kMaxTimeout : std::chrono::seconds(*n);
  }

  // Checked on the trimmed address, the same text the callbacks and the program's environment are
  // built from.
  requireSecureURL("TOR_VAN_API_URL", c.APIURL);
  return c;
}

// The cause goes into the message and also to the base class, while the result is kept for the
// caller to read through result().
ReportError::ReportError(Result r, std::exception_ptr cause)
    : Error("run finished but the status callback failed: " + ErrorText(cause), cause), result_(std::move(r)) {}

// execute calls this for non-zero codes only and passes -1 for a program ended by a signal, which
// falls to the default text. Codes 3 to 6 are worded with an alternative because a program may
// exit with any number it likes.
std::string describeExit(int64_t code) {
  switch (code) {
    case 1:
      return "the workflow reported an error";
    case 2:
      return "the program rejected its arguments, or a vux call was not authenticated — see the output above";
    case 3:
      return "a vux call was rejected as invalid, or the program chose this code — see the output above";
    case 4:
      return "a network request failed or timed out, or the program chose this code — see the output above";
    case 5:
      return "a vux server error, or the program chose this code — see the output above";
    case 6:
      return "the bundled vux CLI is older than the server supports, or the program chose this code";
    default:
      return fmt::format("the workflow exited with code {}", code);
  }
}

std::vector<std::string> childEnv(const Config& cfg, const std::string& workDir) {
  std::string path = base::Getenv("PATH");
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> env = {
      "PATH=" + path,
      "HOME=" + workDir,
      "TMPDIR=" + workDir,
      "LANG=C.UTF-8",
      "LC_ALL=C.UTF-8",
      "PYTHONUNBUFFERED=1",
      "PYTHONDONTWRITEBYTECODE=1",
      "VUX_TOKEN=" + cfg.Token,
      "VUX_BASE_URL=" + cfg.APIURL,
      "VUX_DISABLE_KEYRING=1",
      "VUX_NO_UPDATE_CHECK=1",
      "WORKFLOW_RUN_ID=" + cfg.RunID,
      "TOR_VAN_API_URL=" + cfg.APIURL,
  };
  // The base address is passed on only together with a key; alone it is left out.
  if (!cfg.GeminiKey.empty()) {
    env.push_back("GEMINI_API_KEY=" + cfg.GeminiKey);
    if (!cfg.GeminiBaseURL.empty()) env.push_back("GOOGLE_GEMINI_BASE_URL=" + cfg.GeminiBaseURL);
  }
  for (const char* name : {"FFMPEG", "IEDL_RUNTIME", "CHROME_PATH", "TORVAN_MOTION_FONTS"}) {
    std::string v = base::Getenv(name);
    // An empty value is left out, so the program sees the variable as unset and not as an empty
    // string.
    if (!v.empty()) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

void PrintResult(std::ostream& w, const Result& r) {
  std::string line = json::Marshal(r);
  line.push_back('\n');
  w.write(line.data(), static_cast<std::streamsize>(line.size()));
  // Flushing before the test brings out a failure that buffering would otherwise hide until later.
  w.flush();
  if (!w) throw Error("write /dev/stdout: write failed");
}

}  // namespace vux::workflowrunner
