/*
 * Talks HTTP to a server on the loopback address, either byte by byte over a raw socket or through
 * the curl command. The socket reads share one buffer: bytes received beyond what a call returns
 * are kept in pending_, and the next read takes them first, so several responses can be read from
 * one connection. Each read works against a fixed deadline and recomputes the time left before
 * every poll. Do ties the parts together: it sends a request, reads until the server closes and
 * parses the result.
 */
#include "client_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "base/process.h"

namespace vux::httpd::testing {

RawConn::RawConn(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("connect failed");
  }
}

RawConn::~RawConn() { Close(); }

void RawConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the socket as closed, so that Close can run again from the destructor without closing a
  // descriptor number reused elsewhere.
  fd_ = -1;
}

void RawConn::Reset() {
  // Lingering switched on with a time of zero makes close drop unsent data and send an RST instead
  // of the normal FIN.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

bool RawConn::Send(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error. Without it SIGPIPE would end
    // the test process. A send may also take only part of the data, hence the loop.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string RawConn::ReadSome(std::chrono::milliseconds timeout, const std::string& until) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  out.swap(pending_);
  // Without `until` the first bytes are enough, and kept bytes can satisfy the call without
  // touching the socket.
  while (until.empty() ? out.empty() : out.find(until) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (!until.empty()) {
    size_t at = out.find(until);
    if (at != std::string::npos) {
      // Reading "abcXYdef" with until "XY" returns "abcXY" and keeps "def" for the next read.
      pending_ = out.substr(at + until.size());
      out.resize(at + until.size());
    }
  }
  return out;
}

bool RawConn::ReadToClose(std::chrono::milliseconds timeout, std::string* got) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  out.swap(pending_);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // An orderly close (0) and an error such as a reset (-1) both count as closed.
    if (n <= 0) {
      if (got) *got = out;
      return true;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  if (got) *got = out;
  return false;
}

namespace {
std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Bytes of a complete response at the start of raw, or 0 when incomplete.
size_t CompleteLength(const std::string& raw) {
  size_t he = raw.find("\r\n\r\n");
  if (he == std::string::npos) return 0;
  // Only the header block is parsed here, since the body may still be incomplete.
  Response r = ParseResponse(raw.substr(0, he + 4));
  size_t body_start = he + 4;
  // These statuses never carry a body, so the response ends at the blank line even if a
  // Content-Length is present.
  if (r.status == 304 || r.status == 204 || r.status / 100 == 1) return body_start;
  std::string cl = r.header.Get("Content-Length");
  if (!cl.empty()) {
    size_t n = std::stoul(cl);
    return raw.size() >= body_start + n ? body_start + n : 0;
  }
  if (Lower(r.header.Get("Transfer-Encoding")) == "chunked") {
    // The search starts two bytes early so that the CRLF ending the headers can also precede the
    // final "0" of an empty chunked body. The matched text is 7 bytes long, hence end + 7.
    size_t end = raw.find("\r\n0\r\n\r\n", body_start - 2);
    return end == std::string::npos ? 0 : end + 7;
  }
  // Without either framing the end cannot be known, so ReadResponse goes on until the peer closes
  // or time runs out and returns what it has.
  return 0;
}
}  // namespace

std::string RawConn::ReadResponse(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  out.swap(pending_);
  for (;;) {
    size_t n = CompleteLength(out);
    if (n > 0) {
      // Bytes of a following response on the same connection are kept for the next call.
      pending_ = out.substr(n);
      out.resize(n);
      return out;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    char buf[65536];
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) return out;
    out.append(buf, static_cast<size_t>(got));
  }
}

Response ParseResponse(const std::string& raw) {
  Response r;
  size_t he = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, he);
  std::string body = he == std::string::npos ? "" : raw.substr(he + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // In "HTTP/1.1 200" the code starts at offset 9 and ends at 12. A shorter line, such as an empty
  // reply, leaves the status at 0.
  if (status_line.size() >= 12) r.status = std::stoi(status_line.substr(9, 3));
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.header.Add(line.substr(0, colon), v);
    }
    pos = e + 2;
  }
  if (Lower(r.header.Get("Transfer-Encoding")) == "chunked") {
    std::string out;
    size_t p = 0;
    while (p < body.size()) {
      size_t e = body.find("\r\n", p);
      if (e == std::string::npos) break;
      // The size is hexadecimal, and stoul stops at the first other character, so a chunk
      // extension after ";" is ignored.
      size_t n = std::stoul(body.substr(p, e - p), nullptr, 16);
      if (n == 0) break;
      out += body.substr(e + 2, n);
      // Skips the size line, the data and the CRLF after it: for "5\r\nhello\r\n" at p = 0, e is 1
      // and the next chunk starts at 1 + 2 + 5 + 2 = 10.
      p = e + 2 + n + 2;
    }
    body = out;
  }
  r.body = body;
  return r;
}

Response Do(int port, const std::string& method, const std::string& target,
            const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  RawConn c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  c.Send(req);
  std::string raw;
  // Reading to the close works because the request asks for "Connection: close". After 10 seconds,
  // whatever has arrived is parsed.
  c.ReadToClose(std::chrono::seconds(10), &raw);
  return ParseResponse(raw);
}

CurlResult Curl(const std::vector<std::string>& args, const std::string& stdin_data) {
  base::RunOptions o;
  o.argv = {"curl", "-sS", "--max-time", "30"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  if (!stdin_data.empty()) o.stdin_data = stdin_data;
  // A non-zero exit is returned in the result, so tests can examine curl's failures.
  auto r = base::RunUnchecked(o);
  return {r.exit_code, r.out, r.err};
}

}  // namespace vux::httpd::testing
