// The studio companion server: a loopback HTTP server through which the
// platform's clip page lists local videos, creates clip projects, follows
// their progress and fetches their clips. Requests pass a guard (recovery,
// Host check, origin allow-list, pairing and session tokens) before the
// routes; project work runs on one worker fed by a queue of 4.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"

namespace vux::client {
class Client;
}
namespace vux::geminiaccess {
class Source;
}
namespace vux::httpd {
class Request;
class ResponseWriter;
}  // namespace vux::httpd

namespace vux::studiosvc {

struct Options {
  std::shared_ptr<client::Client> Client;
  std::string OwnUserID;
  std::string OwnEmail;
  std::shared_ptr<geminiaccess::Source> Gemini;
  std::string FFmpeg;
  std::string FontFile;
  std::string Version;
  int Port = 0;
  std::string Model;
  std::vector<std::string> ExtraRoots;
  std::vector<std::string> ExtraOrigins;
  int KeepDays = 0;
  std::string BaseDir;
};

// The platform's web origin and its host name (build settings).
std::string WebOrigin();
std::string WebHost();

struct State;

class Server {
 public:
  // Validates the options, makes the folders, restores and sweeps the
  // projects; nothing listens yet.
  static std::unique_ptr<Server> New(Options opts);
  ~Server();

  // Binds 127.0.0.1:<port>, starts the worker and serves until Close.
  void ListenAndServe();
  // Stops the worker and closes the listener and every connection at once.
  void Close();
  // After Close, for an owner that never frees the server: the task in
  // progress is left to end with the process.
  void Abandon();
  // The routes inside the guard.
  std::function<void(httpd::Request&, httpd::ResponseWriter&)> Handler();

  State& state() { return *s_; }

 private:
  Server() = default;
  std::unique_ptr<State> s_;
};

// Where the studio's "[studio]" lines go: the process log (standard error,
// each line preceded by the local date and time).
void studioLog(const std::string& line);

}  // namespace vux::studiosvc
