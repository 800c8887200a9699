// The sandbox's parts below the service: the runner script and the per-run
// egress proxy. Used by the service and by the tests.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vux::pyexecsvc {

// runner.py, written into the folder of every run.
extern const std::string_view kRunnerScript;

// The addresses the proxy may dial: it refuses loopback, link-local (the
// cloud metadata address included), private, unique-local and unspecified
// addresses, IPv4 ones also when written as IPv4-mapped IPv6.
bool IsPublicAddress(const sockaddr* addr);

struct ProxyOptions {
  // Resolves a host and port to the addresses to dial (getaddrinfo by
  // default). Throws when the name does not resolve.
  std::function<std::vector<sockaddr_storage>(const std::string& host, const std::string& port)> resolve;
  // Whether an address may be dialled (IsPublicAddress by default).
  std::function<bool(const sockaddr*)> permit;
  std::chrono::milliseconds dial_timeout{std::chrono::seconds(10)};
  // Receives each log line (base::StandardLog by default).
  std::function<void(const std::string&)> log;
  // Runs listen, which makes the proxy's listening socket, where the proxy
  // is to listen: in a run's network namespace. Unset: right here. Only the
  // listening socket is made there; the proxy serves, and dials out, from
  // the caller's namespace.
  std::function<void(const std::function<void()>& listen)> listen_inside;
};

// A running egress proxy: CONNECT tunnels to the allow-listed hosts only.
class EgressProxy {
 public:
  ~EgressProxy();
  // "127.0.0.1:<port>"
  const std::string& Addr() const { return addr_; }
  // Closes the listener and the requests it still tracks; tunnels already
  // handed over end when either side closes. Idempotent.
  void Stop();
  // CONNECT requests seen so far, allowed or not.
  int64_t ConnSeen() const;

 private:
  friend std::unique_ptr<EgressProxy> startEgressProxy(const std::vector<std::string>&, ProxyOptions);
  EgressProxy() = default;
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::string addr_;
};

inline constexpr int kMaxConnectsPerRun = 64;

// Listens on 127.0.0.1 (a free port) and serves in the background. Throws
// "egress proxy listen: ..." when it cannot listen.
std::unique_ptr<EgressProxy> startEgressProxy(const std::vector<std::string>& allow, ProxyOptions opts = {});

}  // namespace vux::pyexecsvc
