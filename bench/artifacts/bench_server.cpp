// The artifact service frame with one signed route that admits every
// request it is handed, for run.sh. Prints its port, writes signed request
// bodies to the file given (one "signature body" per line; every fourth one
// signed with a wrong key, so the check refuses it), serves until standard
// input closes, then prints how many requests the route accepted.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "artifactsvc/service.h"
#include "svcsign/svcsign.h"

int main(int argc, char** argv) {
  using namespace vux;
  if (argc < 2) {
    std::cerr << "usage: artifacts_bench_server BODIES_FILE [COUNT]\n";
    return 2;
  }
  int count = argc > 2 ? std::stoi(argv[2]) : 1000;
  artifactsvc::setLogger([](const std::string&) {});
  artifactsvc::Server srv;
  srv.SharedSecret = "bench secret";
  std::atomic<int64_t> accepted{0};
  srv.Route("/bench", [&](httpd::Request&, httpd::ResponseWriter& w, const std::string&) {
    accepted++;
    artifactsvc::WriteJSON(w, 202, artifactsvc::acceptedResponse{true, "bench"});
  });
  srv.Start("127.0.0.1:0");
  {
    std::ofstream out(argv[1]);
    int64_t now = svcsign::NowUnix();
    for (int i = 0; i < count; i++) {
      std::string body = fmt::format(R"({{"request_id":"r{}","user_id":"u","timestamp":{}}})", i, now);
      std::string key = i % 4 == 3 ? "wrong key" : srv.SharedSecret;
      out << svcsign::Sign(body, key) << ' ' << body << '\n';
    }
  }
  std::cout << srv.Port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  srv.Close();
  std::cout << "accepted " << accepted.load() << std::endl;
  return 0;
}
