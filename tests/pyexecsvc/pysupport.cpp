#include "pyexecsvc/pysupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "base/files.h"
#include "svcsign/svcsign.h"

namespace vux::pyexectest {

std::string SystemPython() { return base::Exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

int DialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

namespace {
bool WaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 5000) > 0;
}
}  // namespace

std::string ReadHead(int fd) {
  std::string out;
  char c;
  while (out.find("\r\n\r\n") == std::string::npos) {
    if (!WaitReadable(fd) || ::recv(fd, &c, 1, 0) != 1) break;
    out.push_back(c);
  }
  return out;
}

std::string ReadN(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    if (!WaitReadable(fd)) break;
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string RandomUids(uint32_t count, uid_t* first) {
  std::random_device rd;
  // Blocks of 65536 ids from 2^20 to 2^31.
  uid_t base = (1u << 20) + static_cast<uid_t>(std::uniform_int_distribution<uint32_t>(0, (1u << 15) - 32)(rd)) * 65536u;
  if (first) *first = base;
  return std::to_string(base) + "-" + std::to_string(base + count - 1);
}

Service::Service(const std::string& python, const std::string& uids, const std::map<std::string, std::string>& env)
    : tmp("vux-pyexec-tmp-*") {
  // The run folders live here; sandbox users must be able to pass through.
  ::chmod(tmp.path().c_str(), 0755);
  box.SetEnv("PYEXEC_SHARED_SECRET", kSecret);
  box.SetEnv("PYTHON_BIN", python);
  box.SetEnv("PYEXEC_SANDBOX_UIDS", uids);
  box.SetEnv("TMPDIR", tmp.path());
  for (const auto& [k, v] : env) box.SetEnv(k, v);
  // A port free a moment ago may be taken by another suite's server by the
  // time the service listens: then another one is tried.
  for (int attempt = 0; attempt < 3; attempt++) {
    port = FreePort();
    box.SetEnv("PORT", std::to_string(port));
    daemon = std::make_unique<testsupport::Daemon>(box, std::vector<std::string>{"serve", "pyexec-service"});
    ready = daemon->WaitErr("listening on :" + std::to_string(port));
    if (ready || daemon->Err().find("address already in use") == std::string::npos) break;
  }
}

std::string Service::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

net::Response Service::Post(const std::string& body, const std::string& path) const {
  net::Request r;
  svcsign::SignRequest(r, URL(path), body, kSecret);
  r.timeout = std::chrono::seconds(60);
  return net::Do(r);
}

net::Response Service::Execute(json::Value req) const {
  if (!req.contains("timestamp")) req["timestamp"] = svcsign::NowUnix();
  return Post(json::Compact(req.dump()));
}

json::Value Service::Run(const std::string& code, json::Value extra) const {
  extra["code"] = code;
  extra["request_id"] = "job-1";
  auto r = Execute(extra);
  EXPECT_EQ(r.status, 200) << r.body;
  return json::Parse(r.body);
}

bool Service::Isolated() const { return daemon->Err().find("[pyexec-service] runs are isolated") != std::string::npos; }

std::unique_ptr<base::TempDir> VisibleDir(const std::string& pattern) {
  auto dir = std::make_unique<base::TempDir>("/var/lib", pattern);
  ::chmod(dir->path().c_str(), 0755);
  return dir;
}

std::vector<pid_t> ProcessesOf(uid_t first, uint32_t count) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st;
    if (::stat(it->path().c_str(), &st) != 0) continue;
    if (st.st_uid >= first && st.st_uid - first < count) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

std::string ExecBypass(const std::string& code) {
  return "import operator, posix\n"
         "operator.attrgetter('ex' 'ecv')(posix)(" +
         json::QuoteString(SystemPython()) + ", ['python3', '-c', " + json::QuoteString(code) + "])\n";
}

int Service::Leftovers() const {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    n += e.path().filename().string().rfind("pyexec-", 0) == 0;
  }
  return n;
}

}  // namespace vux::pyexectest
