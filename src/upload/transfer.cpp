// The transfer layer of every road: the two process-wide HTTP clients for
// storage, the switch to IPv4 after a network failure, the status error of a
// storage answer, errors cleaned of presigned URLs, the rule of attempts and
// waits, and the whole-file PUT.
#include "base/filepath.h"
#include "base/text.h"
#include "base/urlesc.h"
#include "upload/internal.h"

namespace vux::upload {

httpStatusError::httpStatusError(std::string op, int status, std::string text)
    : Error(op + " failed: " + text), Op(std::move(op)), Status(status), Text(std::move(text)) {}

std::atomic<bool> forceIPv4{false};

// Neither client has an overall time-out: every attempt carries its own
// deadline. Connections are kept per worker thread and reused.
const net::Client& defaultTransferClient() {
  static const net::Client c{net::ClientOptions{}};
  return c;
}

const net::Client& ipv4TransferClient() {
  static const net::Client c = [] {
    net::ClientOptions o;
    o.ipv4_only = true;
    o.connect_timeout = std::chrono::seconds(30);
    return net::Client(o);
  }();
  return c;
}

namespace {

// "storage/<object>" with "#part<N>" for a part, from the presigned URL.
std::string storageLabel(const std::string& rawURL) {
  std::string label = "storage";
  try {
    net::URL u = net::ParseURL(rawURL);
    std::string path = u.path;
    try {
      path = base::url::PathUnescape(path);
    } catch (const std::exception&) {
    }
    // The last element of the path, as Go's path.Base gives it.
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::string last = path.empty() ? "." : path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (last.empty()) last = "/";
    label += "/" + last;
    // The first value of partNumber in the query.
    std::string_view q = u.query;
    while (!q.empty()) {
      size_t amp = q.find('&');
      std::string_view kv = q.substr(0, amp);
      q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
      size_t eq = kv.find('=');
      std::string key, value;
      try {
        key = base::url::QueryUnescape(kv.substr(0, eq));
        value = eq == std::string_view::npos ? "" : base::url::QueryUnescape(kv.substr(eq + 1));
      } catch (const std::exception&) {
        continue;
      }
      if (key == "partNumber") {
        if (!value.empty()) label += "#part" + value;
        break;
      }
    }
  } catch (const std::exception&) {
    // An address that does not parse keeps the bare label.
  }
  return label;
}

}  // namespace

std::exception_ptr sanitizeTransferError(const std::exception_ptr& err) {
  const auto* te = errors::As<net::TransportError>(err);
  if (!te) return err;
  return std::make_exception_ptr(
      Error(fmt::format("{} {}: {}", te->op(), storageLabel(te->url()), te->detail()), te->cause()));
}

bool isNetworkFailure(const std::exception_ptr& err) {
  if (const auto* te = errors::As<net::TransportError>(err)) {
    (void)te;
    return true;
  }
  if (const auto* pe = errors::As<base::PathError>(err)) return pe->err() == EPIPE || pe->err() == ECONNRESET;
  return false;
}

void withAttempts(const Context& ctx, int attempts, std::chrono::milliseconds perAttempt, const std::string& name,
                  bool stopOn404, const AttemptFunc& attempt) {
  bool v4 = forceIPv4.load();
  std::exception_ptr last;
  for (int k = 1; k <= attempts; k++) {
    const net::Client& client = v4 ? ipv4TransferClient() : defaultTransferClient();
    std::exception_ptr err;
    try {
      attempt(ctx.WithTimeout(perAttempt), client, k);
      return;
    } catch (const std::exception&) {
      err = std::current_exception();
    }
    // A transfer stopped by its caller is no failure of the network: the
    // caller's own error comes back at once, and the process keeps its
    // stack.
    if (ctx.Done()) std::rethrow_exception(ctx.Err());
    const bool network = isNetworkFailure(err);
    last = sanitizeTransferError(err);
    if (stopOn404) {
      const auto* se = errors::As<httpStatusError>(last);
      if (se && se->Status == 404) std::rethrow_exception(last);
    }
    if (!v4 && network) {
      progressf("[{}] network error on the default stack ({}) — switching this upload to IPv4", name,
                ErrorText(last));
      v4 = true;
      forceIPv4.store(true);
    }
    if (ctx.WaitFor(Tuning().WaitUnit * k)) std::rethrow_exception(ctx.Err());
  }
  throw Error(fmt::format("after {} attempts: {}", attempts, ErrorText(last)), last);
}

void putFile(const Context& ctx, const std::string& url, const std::string& path, const std::string& contentType,
             const std::map<std::string, std::string>& headers) {
  const int64_t size = base::Stat(path).size;
  withAttempts(ctx, 3, std::chrono::minutes(30), base::filepath::Base(path), false,
               [&](const Context& actx, const net::Client& client, int) {
                 net::Request req;
                 req.method = "PUT";
                 req.url = url;
                 req.ctx = actx;
                 req.body = net::Body::FilePart(path, 0, size);
                 req.headers.Set("Content-Type", contentType);
                 for (const auto& [k, v] : headers) req.headers.Set(net::CanonicalHeaderKey(k), v);
                 req.sink = net::Sink::Discard();
                 net::Response resp = client.Do(std::move(req));
                 if (resp.status >= 300) throw httpStatusError("PUT", resp.status, resp.Status());
               });
}

}  // namespace vux::upload
