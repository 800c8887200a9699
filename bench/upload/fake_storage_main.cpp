// The fake platform with its object storage on loopback, for bench/upload
// and bench/camera.
//
// The platform's handshakes are the test fake's; storage PUTs go to a plain
// socket reader of their own (a thread per connection, 1 MiB reads, bytes
// counted and dropped), so that the storage is never what limits a transfer.
// Prints the platform's base URL and a presigned URL for a whole-object PUT
// (the curl anchor), one per line, then serves until its standard input
// closes. GET /bench/stats on the platform answers the bytes received.
// For the camera ingest server it also accepts the camera credentials
// bench/bench-pw (binding the album Bench) and reports every file as new.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/fake_platform.h"

namespace {

using vux::testsupport::FakeStorage;

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Serves PUTs with a Content-Length on one keep-alive connection.
void serveConn(int fd, FakeStorage& storage) {
  std::vector<char> buf(1 << 20);
  std::string pending;
  for (;;) {
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      pending.append(buf.data(), static_cast<size_t>(n));
    }
    std::string head = pending.substr(0, end);
    pending.erase(0, end + 4);
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    int64_t length = 0;
    bool expect = false;
    size_t at = head.find("\r\n");
    while (at != std::string::npos) {
      size_t next = head.find("\r\n", at + 2);
      std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        if (name == "content-length") length = std::stoll(value);
        if (name == "expect") expect = true;
      }
      at = next;
    }
    if (expect && !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) break;
    int64_t got = std::min<int64_t>(static_cast<int64_t>(pending.size()), length);
    pending.erase(0, static_cast<size_t>(got));
    while (got < length) {
      ssize_t n = ::recv(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), length - got)), 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      got += n;
    }
    FakeStorage::Accepted a = storage.Accept(target, length);
    std::string reply = "HTTP/1.1 " + std::to_string(a.status) + (a.status == 200 ? " OK" : " Refused") + "\r\n";
    if (!a.etag.empty()) reply += "ETag: " + a.etag + "\r\n";
    reply += "Content-Length: 0\r\n\r\n";
    if (!sendAll(fd, reply)) break;
  }
  ::close(fd);
}

}  // namespace

int main() {
  using vux::json::Value;
  vux::testsupport::FakePlatform p;
  p.Storage().SetKeepBytes(false);
  p.AddAlbum(vux::json::Parse(R"({"id":"alb-1","name":"Bench"})"));
  p.Server().OnDynamic("GET", "/bench/stats", [&p](const vux::testsupport::RecordedRequest&) {
    Value v = Value::object();
    v["bytes"] = p.Storage().BytesReceived();
    return vux::testsupport::Reply::JSON(200, vux::json::Marshal(v));
  });

  p.Server().OnDynamic("POST", "/api/c2c/auth", [&p](const vux::testsupport::RecordedRequest& r) {
    Value body = vux::json::Parse(r.body);
    if (body.value("username", "") != "bench" || body.value("password", "") != "bench-pw") {
      return vux::testsupport::Reply::JSON(401, R"({"error":"invalid camera credentials"})");
    }
    Value v = Value::object();
    v["user_id"] = "user-bench";
    v["access_token"] = p.AccessToken();
    v["expires_in"] = 3600;
    v["credential_id"] = "cred-bench";
    v["album_id"] = "alb-1";
    v["album_name"] = "Bench";
    return vux::testsupport::Reply::JSON(200, vux::json::Marshal(v));
  });
  p.Route("POST", "/api/images/check-backed-up",
          [](const vux::testsupport::RecordedRequest& r, const vux::testsupport::FakeParams&) {
            Value v = Value::object();
            v["backed_up"] = Value::array();
            v["not_found"] = vux::json::Parse(r.body)["content_hashes"];
            return vux::testsupport::Reply::JSON(200, vux::json::Marshal(v));
          });

  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 64) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::cerr << "storage listener: " << std::strerror(errno) << "\n";
    return 1;
  }
  p.Storage().SetURLBase("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  std::thread([lfd, &p] {
    for (;;) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      std::thread(serveConn, fd, std::ref(p.Storage())).detach();
    }
  }).detach();

  std::cout << p.URL() << "\n" << p.Storage().PresignedURL("bench/curl-object") << std::endl;
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  std::_Exit(0);
}
