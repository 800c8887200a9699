// What the files of the studio server share: its state, the guard's
// stores, and the helpers every handler uses.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "base/context.h"
#include "base/json.h"
#include "httpd/httpd.h"
#include "studiosvc/jobs.h"
#include "studiosvc/studiosvc.h"

namespace vux::studiosvc {

using SteadyClock = std::chrono::steady_clock;

// Studio session tokens, stored by their SHA-256 only.
class sessionStore {
 public:
  // A new 64-hex-digit token valid for 12 hours; "" when the random source fails.
  std::string mint();
  bool valid(const std::string& token);
  std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };

 private:
  std::mutex mu_;
  std::map<std::string, SteadyClock::time_point> tokens_;
};

struct pairEntry {
  std::string userID;
  std::string email;
  SteadyClock::time_point expires;
};

// Browser sessions verified with the platform (5 minutes) and refused ones
// (30 seconds), keyed by the SHA-256 of the bearer value.
class pairCache {
 public:
  std::optional<pairEntry> get(const std::string& bearer);
  void put(const std::string& bearer, const std::string& userID, const std::string& email);
  bool recentlyFailed(const std::string& bearer);
  void putFailure(const std::string& bearer);
  std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };

 private:
  std::mutex mu_;
  std::map<std::string, pairEntry> entries_;
  std::map<std::string, SteadyClock::time_point> negatives_;
};

// A token bucket in front of the platform's verification call.
class rateLimiter {
 public:
  rateLimiter(double tokens, double max, double refill) : tokens_(tokens), max_(max), refill_(refill) {}
  bool allow();
  std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };

 private:
  std::mutex mu_;
  double tokens_, max_, refill_;
  std::optional<SteadyClock::time_point> last_;
};

struct State {
  Options opts;
  std::set<std::string> origins;
  std::vector<std::string> roots;
  std::string sourcesDir;
  // The shared brand fonts folder; "" when it could not be prepared.
  std::string fontsDir;
  std::unique_ptr<Manager> jobs;
  sessionStore sessions;
  pairCache pair;
  rateLimiter verifyLimiter{10, 10, 2};
  bool libassOK = false;
  std::unique_ptr<httpd::Router> router;
  std::unique_ptr<httpd::Server> httpSrv;
  std::mutex closeMu;
  bool closed = false;
  // The runner of each task kind; a kind without one fails its project.
  std::map<std::string, std::function<void(const Context&, const task&)>> runners;
};

// ---- server (lifecycle, folders, Gemini state) ----------------------------------

struct GeminiState {
  bool available = false;
  std::string mode;
  std::string reason;
};
GeminiState geminiState(State& s);
void refreshGemini(State& s, const Context& ctx);
std::vector<std::string> resolveRoots(const std::vector<std::string>& extra);
// The resolved path when path lies in one of roots or extra; nullopt otherwise.
std::optional<std::string> underRoots(const std::string& path, const std::vector<std::string>& roots,
                                      const std::vector<std::string>& extra);
bool withinDir(const std::string& path, const std::string& dir);

// ---- guard ------------------------------------------------------------------

std::string bearerToken(const httpd::Request& r);
bool sessionAuthed(State& s, const httpd::Request& r);
bool isStreamingGet(const httpd::Request& r);
bool authenticated(State& s, const httpd::Request& r);
// (user id, e-mail); throws the verification error.
std::pair<std::string, std::string> verifyBrowserJWT(State& s, const Context& ctx, const std::string& bearer);
std::pair<std::string, std::string> fetchAccountWithJWT(const Context& ctx, const std::string& baseURL,
                                                        const std::string& bearer);
std::string hostOnly(const std::string& host);
std::vector<httpd::Middleware> guardLayers(State& s);
void handlePair(State& s, httpd::Request& r, httpd::ResponseWriter& w);
void handleHealth(State& s, httpd::Request& r, httpd::ResponseWriter& w);
// The fixed prefix of the platform's personal access tokens.
inline constexpr std::string_view kPATPrefix = "vux_pat_";

// ---- handlers ---------------------------------------------------------------

void writeJSON(httpd::ResponseWriter& w, int status, const json::Value& v);
void writeJSONText(httpd::ResponseWriter& w, int status, const std::string& json);
void writeJSONError(httpd::ResponseWriter& w, int status, const std::string& text);
// Reads the body into out; false after writing the refusal.
template <class T>
bool readJSONBody(httpd::Request& r, httpd::ResponseWriter& w, size_t limit, T& out);
std::shared_ptr<Job> jobFromPath(State& s, httpd::Request& r, httpd::ResponseWriter& w);
// The project and clip index; nullptr after writing the refusal.
std::shared_ptr<Job> clipFromPath(State& s, httpd::Request& r, httpd::ResponseWriter& w, int& idx);
bool isVideoExt(const std::string& name);
std::string lowerExt(const std::string& name);
std::string safeSourceExt(const std::string& name);
const RE2& libraryIDPattern();
const RE2& lineErrorPattern();
// The router's handler for a studio handler function of the server's state.
httpd::Handler route(State& s, void (*f)(State&, httpd::Request&, httpd::ResponseWriter&));
void registerRoutes(State& s, httpd::Router& r);
void registerFileRoutes(State& s, httpd::Router& r);
bool validateTreatmentMedia(State& s, httpd::ResponseWriter& w, highlight::Treatment& t);
void snapshotExport(const std::string& source, const std::string& destination);

// ---- work -------------------------------------------------------------------

void runJob(State& s, const task& t);
void finishJob(State& s, const Context& ctx, Job& job, std::exception_ptr err);

inline constexpr size_t kBodyLimit = 8 << 20;

template <class T>
bool readJSONBody(httpd::Request& r, httpd::ResponseWriter& w, size_t limit, T& out) {
  std::optional<std::string> body;
  try {
    body = r.ReadBody(limit);
  } catch (const std::exception& e) {
    writeJSONError(w, 400, std::string("reading body: ") + e.what());
    return false;
  }
  if (!body) {
    writeJSONError(w, 413, "body too large");
    return false;
  }
  try {
    json::Unmarshal(*body, out);
  } catch (const std::exception& e) {
    writeJSONError(w, 400, std::string("invalid JSON: ") + e.what());
    return false;
  }
  return true;
}

}  // namespace vux::studiosvc
