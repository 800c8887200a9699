// The per-run egress proxy: the sandboxed program's only way out. It tunnels
// HTTPS (CONNECT) to the hosts of the run's allow-list, resolving each name
// itself and dialling only the public addresses it checked, so a name that
// points at the machine, its network or the metadata service, or whose
// answer changes between look-ups, gets nowhere.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "base/errors.h"
#include "base/stdlog.h"
#include "base/unicode.h"
#include "httpd/httpd.h"
#include "pyexecsvc/pyexecsvc.h"
#include "pyexecsvc/sandbox.h"

namespace vux::pyexecsvc {

namespace {

bool PublicV4(uint32_t a) {
  auto in = [&](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8) ||    // 0.0.0.0/8, unspecified
           in(0x0A000000, 8) ||    // 10/8
           in(0x7F000000, 8) ||    // 127/8, loopback
           in(0xA9FE0000, 16) ||   // 169.254/16, link-local and metadata
           in(0xAC100000, 12) ||   // 172.16/12
           in(0xC0A80000, 16));    // 192.168/16
}

std::vector<sockaddr_storage> ResolveSystem(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type, and each would be
  // dialled again.
  hints.ai_socktype = SOCK_STREAM;
  // The port has to be digits already, so no service name is looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) throw Errorf("lookup {}: {}", host, ::gai_strerror(rc));
  std::vector<sockaddr_storage> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    // Keeps the copy below within the fixed-size storage.
    if (p->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, p->ai_addr, p->ai_addrlen);
    out.push_back(ss);
  }
  ::freeaddrinfo(res);
  return out;
}

socklen_t AddrLen(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// A TCP connection to addr within timeout; -1 when it fails.
int Dial(const sockaddr_storage& addr, std::chrono::milliseconds timeout) {
  // Non-blocking, so connect returns at once and poll can bound the wait; close-on-exec keeps the
  // socket out of programs the service starts.
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), AddrLen(addr));
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    // A socket also turns writable when its connect failed, so only SO_ERROR tells the two apart.
    // On a timeout n is 0, rc stays -1 and the socket is closed below.
    int err = 0;
    socklen_t len = sizeof err;
    if (n == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) rc = 0;
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  // SendAll and Pump count on blocking calls: on a non-blocking socket they would take EAGAIN for
  // the end of the connection.
  int fl = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // With MSG_NOSIGNAL a peer that has gone yields an error here instead of a SIGPIPE, whose
    // default action ends the whole service.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send may take only part of the data; the rest goes out on the next turn.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Copies from one socket to the other until end of stream or an error.
void Pump(int from, int to) {
  char buf[32768];
  for (;;) {
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // Nothing more is read until this chunk is fully sent, so a slow receiver holds back the
    // sender and memory stays at one buffer per direction.
    if (!SendAll(to, std::string_view(buf, static_cast<size_t>(n)))) return;
  }
}

// Splits "host:port" (or "[v6]:port"); false when there is no numeric port.
bool SplitTarget(const std::string& target, std::string& host, std::string& port) {
  // The last colon separates the port, since an IPv6 host has colons of its own:
  // "[2001:db8::1]:443" gives "2001:db8::1" and "443".
  size_t colon = target.rfind(':');
  if (colon == std::string::npos) return false;
  host = target.substr(0, colon);
  port = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // At most five characters, so the number below stays at or under 99999 and stoi cannot overflow.
  if (host.empty() || port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  int p = std::stoi(port);
  return p >= 1 && p <= 65535;
}

}  // namespace

// Families other than IPv4 and IPv6 count as not public, so an unknown kind of address is refused.
bool IsPublicAddress(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    return PublicV4(ntohl(in->sin_addr.s_addr));
  }
  if (addr->sa_family != AF_INET6) return false;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
  const uint8_t* b = in6->sin6_addr.s6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) || IN6_IS_ADDR_V4COMPAT(&in6->sin6_addr)) {
    uint32_t v4 = (uint32_t(b[12]) << 24) | (uint32_t(b[13]) << 16) | (uint32_t(b[14]) << 8) | b[15];
    return PublicV4(v4);
  }
  if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return false;
  if ((b[0] & 0xFE) == 0xFC) return false;                    // fc00::/7, unique local (fd00:ec2::254 too)
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;    // fe80::/10, link-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;    // fec0::/10, old site-local
  return true;
}

// State shared by the request threads. The allow-list and options are filled in before the server
// starts and only read afterwards, so they need no lock; the counter is atomic, and mu guards
// stopped and the hand-over of srv in Stop.
struct EgressProxy::Impl {
  std::set<std::string> allow;
  ProxyOptions opts;
  std::atomic<int64_t> connSeen{0};
  std::unique_ptr<httpd::Server> srv;
  std::mutex mu;
  bool stopped = false;

  void Log(const std::string& line) const {
    if (opts.log) opts.log(line);
  }

  // Handles one request on its server thread and stays there for the life of the tunnel. The
  // checks run from cheap to costly, so a host off the list causes no look-up and no connection.
  // Until the hijack a failure is an HTTP answer; after it, the sockets are simply closed.
  void ServeHTTP(httpd::Request& req, httpd::ResponseWriter& w) {
    if (req.Method() != "CONNECT") {
      w.Error(405, "only CONNECT (HTTPS) egress is permitted");
      return;
    }
    // fetch_add returns the count before this request, hence the + 1. CONNECTs refused further
    // down have been counted too, so failed tries also use up the run's limit.
    if (connSeen.fetch_add(1) + 1 > kMaxConnectsPerRun) {
      w.Error(429, "egress connection limit exceeded");
      return;
    }
    const std::string& target = req.Target();
    std::string lowered = base::ToLower(target);
    // An entry without a port admits the host on any port, one with a port only that port:
    // "Example.com:8443" matches either "example.com" or "example.com:8443".
    if (!allow.count(hostOnly(target)) && !allow.count(lowered)) {
      Log("[egress-proxy] DENY " + target + " (not in allowlist)");
      w.Error(403, "host not in egress allowlist");
      return;
    }
    std::string host, port;
    // A target without a port can match the list but ends here, as there is nothing to dial.
    if (!SplitTarget(lowered, host, port)) {
      w.Error(502, "upstream dial failed");
      return;
    }
    std::vector<sockaddr_storage> addrs;
    try {
      addrs = opts.resolve(host, port);
    } catch (const std::exception& e) {
      // The cause goes only to the log; the client gets the same 502 as for a failed dial.
      Log("[egress-proxy] resolve " + target + ": " + e.what());
      w.Error(502, "upstream dial failed");
      return;
    }
    // Every address is checked, and only the checked ones are dialled.
    for (const auto& a : addrs) {
      // One refused address turns down the whole name, even when others beside it are public.
      if (!opts.permit(reinterpret_cast<const sockaddr*>(&a))) {
        Log("[egress-proxy] DENY " + target + " (resolves to a non-public address)");
        w.Error(403, "host resolves to a non-public address");
        return;
      }
    }
    // Addresses are tried in the resolver's order, each with the full dial timeout, until one
    // connects. An empty list leaves up at -1 and ends in the 502 below.
    int up = -1;
    for (const auto& a : addrs) {
      up = Dial(a, opts.dial_timeout);
      if (up >= 0) break;
    }
    if (up < 0) {
      w.Error(502, "upstream dial failed");
      return;
    }
    // Taken over only once the upstream connection stands, because a dial failure still needs the
    // response writer. From here this method must close both descriptors.
    auto h = w.Hijack();
    if (!h) {
      ::close(up);
      if (!w.WroteHeader()) w.Error(500, "hijack unsupported");
      return;
    }
    int client = h->fd;
    // Bytes the client sent right behind its CONNECT head were already read by the server; they
    // must go upstream before the copying starts, or the stream would lack its beginning.
    if (!SendAll(client, "HTTP/1.1 200 Connection Established\r\n\r\n") ||
        (!h->buffered.empty() && !SendAll(up, h->buffered))) {
      ::close(up);
      ::close(client);
      return;
    }
    // Each direction ends the other by shutting its sockets down; the
    // descriptors are closed once both copies have stopped.
    std::thread upward([client, up] {
      Pump(client, up);
      ::shutdown(up, SHUT_RDWR);
    });
    // When the upstream side ends, shutting down the client wakes the other thread's blocked recv.
    // Closing here instead would free a descriptor number that thread still uses, and a new
    // connection could get it.
    Pump(up, client);
    ::shutdown(client, SHUT_RDWR);
    // Must come before the closes, and before the thread object is destroyed, which would
    // terminate the process if it were still joinable.
    upward.join();
    ::close(up);
    ::close(client);
  }
};

EgressProxy::~EgressProxy() { Stop(); }

// May be called repeatedly, as runOnce and then the destructor do: the first call takes the server
// out under the lock and later ones return. The shutdown itself runs outside the lock. Waiting for
// the request threads matters because they use impl_ through a raw pointer.
void EgressProxy::Stop() {
  if (!impl_) return;
  std::unique_ptr<httpd::Server> srv;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    srv = std::move(impl_->srv);
  }
  if (srv) {
    srv->Shutdown();
    srv.reset();  // waits for its request threads
  }
}

// The counter lives in impl_, not in the server, so it can still be read after Stop.
int64_t EgressProxy::ConnSeen() const { return impl_ ? impl_->connSeen.load() : 0; }

std::unique_ptr<EgressProxy> startEgressProxy(const std::vector<std::string>& allow, ProxyOptions opts) {
  auto impl = std::make_shared<EgressProxy::Impl>();
  for (const auto& entry : allow) {
    // Lower-cased because ServeHTTP looks up lower-cased targets; blank entries are dropped.
    std::string e = base::ToLower(base::TrimSpace(entry));
    if (!e.empty()) impl->allow.insert(e);
  }
  // Options left empty get defaults here, so ServeHTTP can call resolve and permit without testing
  // them.
  if (!opts.resolve) opts.resolve = ResolveSystem;
  if (!opts.permit) opts.permit = IsPublicAddress;
  if (!opts.log) opts.log = base::StandardLog;
  impl->opts = std::move(opts);
  httpd::ServerOptions so;
  so.header_timeout = std::chrono::seconds(10);
  // A plain pointer, since impl owns the server and the server owns the handler: a shared_ptr
  // captured there would form a cycle and keep both alive.
  EgressProxy::Impl* raw = impl.get();
  impl->srv = std::make_unique<httpd::Server>(
      [raw](httpd::Request& req, httpd::ResponseWriter& w) { raw->ServeHTTP(req, w); }, so);
  try {
    // Port 0 lets the kernel choose a free port. For an isolated run, listen_inside makes this
    // call within the run's network, and the socket stays there although the proxy itself serves
    // from outside.
    auto listen = [raw] { raw->srv->Listen("127.0.0.1:0"); };
    if (impl->opts.listen_inside) {
      impl->opts.listen_inside(listen);
    } else {
      listen();
    }
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "egress proxy listen");
  }
  impl->srv->Start();
  std::unique_ptr<EgressProxy> p(new EgressProxy());
  // The chosen port is known only after listening; runOnce passes this address to the program in
  // HTTPS_PROXY.
  p->addr_ = "127.0.0.1:" + std::to_string(impl->srv->Port());
  p->impl_ = std::move(impl);
  return p;
}

}  // namespace vux::pyexecsvc
