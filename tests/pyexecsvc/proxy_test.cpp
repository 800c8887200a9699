// The egress proxy: the allow-list, the connection limit, the refusal of
// non-public addresses (directly, by name and by a name whose answer
// changes), many tunnels at once, and a client that hangs up mid-tunnel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "httpd/httpd.h"
#include "pyexecsvc/pysupport.h"
#include "pyexecsvc/sandbox.h"

namespace vux::pyexecsvc {
namespace {

using pyexectest::DialLoopback;
using pyexectest::ReadHead;
using pyexectest::ReadN;
using pyexectest::SendAll;

// A TCP server on 127.0.0.1 that greets each connection with "hi" and then
// echoes; it counts connections and notices when a peer closes.
class EchoServer {
 public:
  EchoServer() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~EchoServer() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    ::close(lfd_);
    thread_.join();
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& t : conns_) t.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }
  int closed() const { return closed_; }

 private:
  void Loop() {
    while (!stop_) {
      int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      accepted_++;
      std::lock_guard<std::mutex> lk(mu_);
      conns_.emplace_back([this, c] {
        SendAll(c, "hi");
        char buf[4096];
        for (;;) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          SendAll(c, std::string(buf, static_cast<size_t>(n)));
        }
        closed_++;
        ::close(c);
      });
    }
  }
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, closed_{0};
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::thread thread_;
};

sockaddr_storage Loopback(int port) {
  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  in->sin_family = AF_INET;
  in->sin_port = htons(static_cast<uint16_t>(port));
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ss;
}

int PortOf(const sockaddr* a) { return ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port); }

int ProxyPort(const EgressProxy& p) { return std::stoi(p.Addr().substr(p.Addr().rfind(':') + 1)); }

// Sends one CONNECT through the proxy; returns the status line's code and
// keeps the connection open in *fd_out when asked.
int Connect(const EgressProxy& p, const std::string& target, int* fd_out = nullptr,
            const std::string& method = "CONNECT") {
  int fd = DialLoopback(ProxyPort(p));
  if (fd < 0) return -1;
  SendAll(fd, method + " " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  std::string head = ReadHead(fd);
  int status = head.size() > 12 ? std::stoi(head.substr(9, 3)) : -1;
  if (fd_out) {
    *fd_out = fd;
  } else {
    ::close(fd);
  }
  return status;
}

// Options that send every allowed name to the echo server and let only its
// address through.
ProxyOptions ToEcho(const EchoServer& echo, std::vector<std::string>* logs = nullptr) {
  ProxyOptions o;
  int port = echo.port();
  o.resolve = [port](const std::string&, const std::string&) { return std::vector<sockaddr_storage>{Loopback(port)}; };
  o.permit = [port](const sockaddr* a) { return PortOf(a) == port; };
  auto mu = std::make_shared<std::mutex>();
  o.log = [logs, mu](const std::string& line) {
    std::lock_guard<std::mutex> lk(*mu);
    if (logs) logs->push_back(line);
  };
  return o;
}

TEST(EgressProxyTest, AllowListDecidesWhatIsTunnelled) {
  EchoServer echo;
  std::vector<std::string> logs;
  auto bare = startEgressProxy({" Api.Example.com "}, ToEcho(echo, &logs));
  int fd = -1;
  ASSERT_EQ(Connect(*bare, "api.example.com:443", &fd), 200);
  EXPECT_EQ(ReadN(fd, 2), "hi");
  SendAll(fd, "ping");
  EXPECT_EQ(ReadN(fd, 4), "ping");
  ::close(fd);
  EXPECT_EQ(Connect(*bare, "API.EXAMPLE.COM:8443"), 200);
  EXPECT_EQ(Connect(*bare, "sub.api.example.com:443"), 403);
  EXPECT_EQ(Connect(*bare, "example.com:443"), 403);
  EXPECT_EQ(Connect(*bare, "api.example.com:443", nullptr, "GET"), 405);
  bool denied = false;
  for (const auto& l : logs) denied |= l == "[egress-proxy] DENY sub.api.example.com:443 (not in allowlist)";
  EXPECT_TRUE(denied);

  auto ported = startEgressProxy({"api.example.com:443"}, ToEcho(echo));
  EXPECT_EQ(Connect(*ported, "api.example.com:443"), 200);
  EXPECT_EQ(Connect(*ported, "api.example.com:8443"), 403);

  auto none = startEgressProxy({}, ToEcho(echo));
  EXPECT_EQ(Connect(*none, "api.example.com:443"), 403);
}

TEST(EgressProxyTest, NonPublicAddressesAreRefused) {
  EchoServer echo;
  // The real resolver and the default address check: every name or address
  // here is on the allow-list and still gets nowhere.
  const std::vector<std::string> targets = {
      "localhost:" + std::to_string(echo.port()),
      "127.0.0.1:" + std::to_string(echo.port()),
      "169.254.169.254:80",
      "10.1.2.3:443",
      "172.16.0.1:443",
      "192.168.1.1:443",
      "0.0.0.0:" + std::to_string(echo.port()),
  };
  std::vector<std::string> allow;
  for (const auto& t : targets) allow.push_back(t.substr(0, t.rfind(':')));
  ProxyOptions o;
  o.log = [](const std::string&) {};
  auto p = startEgressProxy(allow, o);
  for (const auto& t : targets) {
    SCOPED_TRACE(t);
    EXPECT_EQ(Connect(*p, t), 403);
  }
  EXPECT_EQ(echo.accepted(), 0);
}

TEST(EgressProxyTest, AddressClassification) {
  struct C {
    const char* ip;
    bool is_public;
  };
  const std::vector<C> cases = {
      {"8.8.8.8", true},          {"192.0.2.1", true},       {"172.32.0.1", true},
      {"127.0.0.1", false},       {"127.255.1.2", false},    {"10.0.0.1", false},
      {"172.16.0.1", false},      {"172.31.255.255", false}, {"192.168.0.1", false},
      {"169.254.169.254", false}, {"0.0.0.0", false},        {"2001:4860::8888", true},
      {"::1", false},             {"::", false},             {"fe80::1", false},
      {"fd00:ec2::254", false},   {"fc00::1", false},        {"::ffff:127.0.0.1", false},
      {"::ffff:169.254.169.254", false}, {"::ffff:8.8.8.8", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    sockaddr_storage ss{};
    if (std::string(c.ip).find(':') != std::string::npos) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, c.ip, &in6->sin6_addr), 1);
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, c.ip, &in->sin_addr), 1);
    }
    EXPECT_EQ(IsPublicAddress(reinterpret_cast<sockaddr*>(&ss)), c.is_public);
  }
}

TEST(EgressProxyTest, NameWhoseAnswerChangesIsResolvedOnceAndTheCheckedAddressDialled) {
  // The "public" service and an internal one; the name first answers with
  // the public address, then with the internal one.
  EchoServer outside, inside;
  std::atomic<int> lookups{0};
  ProxyOptions o;
  o.resolve = [&](const std::string&, const std::string&) {
    int n = lookups++;
    return std::vector<sockaddr_storage>{Loopback(n == 0 ? outside.port() : inside.port())};
  };
  o.permit = [&](const sockaddr* a) { return PortOf(a) == outside.port(); };
  o.log = [](const std::string&) {};
  auto p = startEgressProxy({"flip.example"}, o);
  int fd = -1;
  ASSERT_EQ(Connect(*p, "flip.example:443", &fd), 200);
  EXPECT_EQ(ReadN(fd, 2), "hi");
  ::close(fd);
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_EQ(inside.accepted(), 0);
  // The second look-up answers the internal address: refused, not dialled.
  EXPECT_EQ(Connect(*p, "flip.example:443"), 403);
  EXPECT_EQ(inside.accepted(), 0);

  // A name that resolves to a public and an internal address is refused as
  // a whole.
  o.resolve = [&](const std::string&, const std::string&) {
    return std::vector<sockaddr_storage>{Loopback(outside.port()), Loopback(inside.port())};
  };
  auto mixed = startEgressProxy({"mixed.example"}, o);
  EXPECT_EQ(Connect(*mixed, "mixed.example:443"), 403);
  EXPECT_EQ(inside.accepted(), 0);
}

TEST(EgressProxyTest, SixtyFourConnectsPerRunThenRefused) {
  EchoServer echo;
  auto p = startEgressProxy({"ok.example"}, ToEcho(echo));
  // Refused requests count too: 10 refusals, then 54 tunnels held open at
  // once, then everything is 429.
  for (int i = 0; i < 10; i++) EXPECT_EQ(Connect(*p, "no.example:443"), 403);
  std::vector<int> fds(54, -1);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 54; i++) {
    ts.emplace_back([&, i] {
      if (Connect(*p, "ok.example:443", &fds[i]) == 200 && ReadN(fds[i], 2) == "hi") ok++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 54);
  // Every tunnel still works while all are open.
  int echoed = 0;
  for (int fd : fds) {
    SendAll(fd, "x");
    echoed += ReadN(fd, 1) == "x";
  }
  EXPECT_EQ(echoed, 54);
  EXPECT_EQ(Connect(*p, "ok.example:443"), 429);
  EXPECT_EQ(Connect(*p, "no.example:443"), 429);
  EXPECT_EQ(p->ConnSeen(), 66);
  for (int fd : fds) ::close(fd);
  p->Stop();
}

TEST(EgressProxyTest, ClientHangingUpMidTunnelEndsIt) {
  EchoServer echo;
  auto p = startEgressProxy({"ok.example"}, ToEcho(echo));
  int fd = -1;
  ASSERT_EQ(Connect(*p, "ok.example:443", &fd), 200);
  EXPECT_EQ(ReadN(fd, 2), "hi");
  SendAll(fd, "partial");
  // Gone with a reset, in the middle of the exchange.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
  for (int i = 0; i < 200 && echo.closed() < 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(echo.closed(), 1);  // the upstream side was closed too
  auto start = std::chrono::steady_clock::now();
  p->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(DialLoopback(ProxyPort(*p)), -1);  // the port is closed
}

}  // namespace
}  // namespace vux::pyexecsvc
