// vux media slideshow run in the background for the slideshow tests.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "net/net.h"
#include "support/blackbox.h"

namespace vux::testsupport::slideshow {

namespace net = vux::net;

// One slideshow process: started in the background, stopped on destruction.
// The browser opener is a stub that records the address the server prints
// for the user and the server's process id.
struct Show {
  BlackBox& box;
  std::string url, pid;
  BlackBoxResult result;
  std::thread runner;
  std::string stub;

  Show(BlackBox& b, std::vector<std::string> args) : box(b) {
    stub = box.Home() + "/bin";
    vux::base::MkdirAll(stub, 0755);
    vux::base::WriteFile(stub + "/xdg-open", "#!/bin/sh\necho \"$PPID\" > \"$HOME/browser.pid\"\necho \"$1\" > \"$HOME/browser.url\"\n", 0755);
    ::unlink((box.Home() + "/browser.url").c_str());
    BlackBoxOptions o;
    o.env["PATH"] = stub + ":" + std::string(::getenv("PATH"));
    o.timeout = std::chrono::seconds(60);
    args.insert(args.begin(), {"media", "slideshow"});
    runner = std::thread([this, args, o] { result = box.Run(args, o); });
    for (int i = 0; i < 500; i++) {
      std::ifstream u(box.Home() + "/browser.url");
      std::ifstream p(box.Home() + "/browser.pid");
      if (std::getline(u, url) && std::getline(p, pid) && !url.empty()) break;
      url.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Stops the server (once) and gives its result.
  const BlackBoxResult& Stop() {
    if (runner.joinable()) {
      if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
      runner.join();
    }
    return result;
  }
  ~Show() { Stop(); }

  // The server's own origin, without the page's query.
  std::string Origin() const { return net::Origin(url); }
  net::Response Call(const std::string& path, const std::string& method = "GET",
                     std::vector<std::pair<std::string, std::string>> headers = {}) const {
    net::Request req;
    req.method = method;
    req.url = Origin() + path;
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    req.divert_status = 0;
    req.max_redirects = 0;
    return net::Do(std::move(req));
  }
};

}  // namespace vux::testsupport::slideshow
