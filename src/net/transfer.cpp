// The transfer engine: one request, its redirects and its reply, driven
// through a libcurl multi handle so that a cancelled context wakes the wait at
// once (curl_multi_wakeup) and deadlines are checked between polls.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "net/net.h"

namespace vux::net {

namespace {

using Clock = std::chrono::steady_clock;

// DNS answers and TLS sessions are shared by every handle of the process;
// connections stay with the multi handle of each thread.
struct Share {
  CURLSH* sh = nullptr;
  // One mutex for each kind of shared data, indexed by the `curl_lock_data` value libcurl passes
  // to the lock callbacks. A thread busy with DNS data thus does not hold up one that needs TLS
  // sessions.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mu;
};

Share& GetShare() {
  // Built once, under the lock C++ puts around a static local, and never freed, so handles that
  // are cleaned up late, such as a thread's own at exit, still find a live share.
  static Share* share = [] {
    GlobalInit();
    auto* s = new Share;
    s->sh = curl_share_init();
    // The access mode is ignored, so readers exclude each other too. The callbacks and their user
    // data are in place before `GetShare` returns, since any handle given the share may call them
    // from its own thread.
    curl_share_setopt(s->sh, CURLSHOPT_LOCKFUNC,
                      +[](CURL*, curl_lock_data d, curl_lock_access, void* p) {
                        static_cast<Share*>(p)->mu[d].lock();
                      });
    curl_share_setopt(s->sh, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* p) {
      static_cast<Share*>(p)->mu[d].unlock();
    });
    curl_share_setopt(s->sh, CURLSHOPT_USERDATA, s);
    curl_share_setopt(s->sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(s->sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return s;
  }();
  return *share;
}

// A multi handle and the single easy handle that runs in it. `busy` is set and cleared by the
// `Transfer` using the pair, and `ThreadHandles` reads it.
struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool busy = false;

  Handles() {
    GlobalInit();
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (!multi || !easy) throw Error("curl: cannot create handles");
  }
  ~Handles() {
    // libcurl wants easy handles gone before their multi handle. By this time `Transfer::EndHop`
    // has taken the easy handle out of the multi.
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
};

// The calling thread's handles (and so its connection cache), or fresh ones
// when they are in use further up the stack (a callback making a request).
std::shared_ptr<Handles> ThreadHandles() {
  thread_local std::shared_ptr<Handles> mine;
  if (!mine) mine = std::make_shared<Handles>();
  // A nested request on the same pair would reset the easy handle in the middle of the outer
  // transfer. The fresh pair lives only as long as its users hold it, and its connections go with
  // it.
  if (mine->busy) return std::make_shared<Handles>();
  return mine;
}

std::string NoProxyList() {
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string list = env ? env : "";
  // libcurl takes `*` as "no proxy for any host" only when it is the whole list, so nothing may be
  // appended to it.
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.0/8,::1";
}

bool IsRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Header names that `NextHop` drops when a redirect leaves the first origin, whatever the request
// itself lists as sensitive. Names are matched whole and without regard to case.
bool DefaultSensitive(std::string_view name) {
  for (std::string_view s : {"Authorization", "Proxy-Authorization", "Cookie", "Cookie2",
                             "WWW-Authenticate", "X-Goog-Api-Key"}) {
    if (EqualFold(s, name)) return true;
  }
  return false;
}

// Strips blanks at both ends and also CR and LF at the back, because libcurl hands over header
// lines with their line ending. The result is a view into the argument's storage.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// What `OnWrite` does with body bytes. `OnHead` picks the mode once the final head is in;
// `kBuffer` is for streams, which read from `buf_`.
enum class Mode { kDiscard, kBody, kWriter, kLines, kBuffer };

// One request from first hop to last. A hop runs `StartHop`, `Pump`, `Finish` and `EndHop`; when
// `follow_` is set, `NextHop` rewrites the method, URL and headers and the cycle starts again. The
// static callbacks run inside `curl_multi_perform`, on the thread that calls `Pump`, and leave
// their results in the fields that `Pump` and `Finish` look at. `Run` drives it all for a plain
// request; `OpenHead` followed by `Read` or `ReadLine` does so for a stream.
class Transfer {
 public:
  Transfer(Request req, const ClientOptions& opts, std::shared_ptr<Handles> h, bool streaming)
      : req_(std::move(req)), h_(std::move(h)), streaming_(streaming) {
    h_->busy = true;
    // Client defaults only fill gaps: a header the request already has wins over the default of
    // the same name. Merging them into `req_` puts them under the same redirect rules as the
    // request's own headers.
    for (const auto& d : opts.default_headers.All()) {
      if (!req_.headers.Has(d.name)) req_.headers.Add(d.name, d.value);
    }
    // An unset timeout takes the client's, while an explicit zero stays and means no total limit.
    // For the connect timeout zero itself means unset.
    if (!req_.timeout) req_.timeout = opts.timeout;
    if (req_.connect_timeout.count() == 0) req_.connect_timeout = opts.connect_timeout;
    if (opts.ipv4_only) req_.ipv4_only = true;
    // Fixed once, here, so the limit covers every redirect and, for a stream, the reading of the
    // body as well.
    if (req_.timeout->count() > 0) timeout_at_ = Clock::now() + *req_.timeout;
    method_ = req_.method.empty() ? "GET" : req_.method;
    url_ = req_.url;
    send_body_ = req_.body.kind != Body::Kind::kNone;
    hop_headers_ = req_.headers;
    // The hook holds its own reference to the handles, so the multi it wakes is still alive even
    // if the hook runs while this transfer is being torn down. It only wakes the wait;
    // `CheckAbort` does the throwing.
    std::shared_ptr<Handles> hh = h_;
    cancel_id_ = req_.ctx.OnCancel([hh] { curl_multi_wakeup(hh->multi); });
  }

  ~Transfer() {
    req_.ctx.RemoveOnCancel(cancel_id_);
    EndHop();
    // The handle outlives this transfer: it must not keep our buffer.
    curl_easy_setopt(h_->easy, CURLOPT_ERRORBUFFER, nullptr);
    h_->busy = false;
  }

  // libcurl holds `this` and the address of `errbuf_` while a hop runs, so a transfer must stay
  // where it was built.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Response Run() {
    for (;;) {
      StartHop();
      // A condition that is never true: the pump stops only at the end of the transfer or by
      // throwing.
      Pump([] { return false; });
      Finish();
      EndHop();
      if (!follow_) return std::move(resp_);
      // `resp_` still holds the redirect reply here. `NextHop` needs its status and `Location`
      // before the next `StartHop` clears them.
      NextHop();
    }
  }

  // Streaming: runs until the final reply's head is in.
  void OpenHead() {
    for (;;) {
      StartHop();
      // For a redirect the condition stays false, so the pump runs to the end of that reply and
      // its body is discarded. For a final reply it returns as soon as the head is parsed, perhaps
      // with body bytes already in `buf_`.
      Pump([this] { return head_done_ && !follow_; });
      // With the final head in, the body read so far is the caller's even
      // when the transfer has already failed: the failure comes with the
      // first read past it.
      if (!follow_ && (!done_ || head_done_)) return;
      Finish();
      if (!follow_) return;
      EndHop();
      NextHop();
    }
  }

  const Response& response() const { return resp_; }

  // Hands out buffered bytes first and pumps only when there are none. It may return fewer than
  // `n` bytes; 0 means a clean end (or `n` of 0), because a failed transfer throws from `Finish`
  // once the buffer is used up.
  size_t Read(char* out, size_t n) {
    if (n == 0) return 0;
    while (buf_pos_ >= buf_.size() && !done_) {
      Pump([this] { return buf_pos_ < buf_.size(); });
    }
    if (buf_pos_ < buf_.size()) {
      size_t k = std::min(n, buf_.size() - buf_pos_);
      std::memcpy(out, buf_.data() + buf_pos_, k);
      buf_pos_ += k;
      // Once drained, the buffer starts again at the front, so consumed bytes do not pile up over
      // a long stream.
      if (buf_pos_ == buf_.size()) {
        buf_.clear();
        buf_pos_ = 0;
      }
      return k;
    }
    Finish();
    return 0;
  }

  // Gathers a line over as many buffer fills as it takes, without its `\n` or the `\r` before it.
  // An empty line gives true with an empty string; false means the body has ended.
  bool ReadLine(std::string* line, size_t max_line) {
    line->clear();
    for (;;) {
      if (buf_pos_ < buf_.size()) {
        std::string_view avail(buf_.data() + buf_pos_, buf_.size() - buf_pos_);
        size_t nl = avail.find('\n');
        size_t take = nl == std::string_view::npos ? avail.size() : nl;
        if (line->size() + take > max_line) throw LineTooLongError();
        line->append(avail.substr(0, take));
        buf_pos_ += take;
        if (nl != std::string_view::npos) {
          ++buf_pos_;
          if (!line->empty() && line->back() == '\r') line->pop_back();
          return true;
        }
        // No newline yet: all that was buffered has moved to `line`, so the buffer is emptied and
        // the loop either pumps for more or sees the end.
        buf_.clear();
        buf_pos_ = 0;
        continue;
      }
      if (done_) {
        // Comes before the unfinished last line is returned, so a broken transfer throws instead
        // of passing off a cut line as a whole one.
        Finish();
        if (line->empty()) return false;
        if (line->back() == '\r') line->pop_back();
        return true;
      }
      Pump([this] { return buf_pos_ < buf_.size(); });
    }
  }

  // May be called more than once: `EndHop` clears what it releases, and the destructor calls it
  // again.
  void Close() { EndHop(); }

 private:
  // ---- hop set-up -------------------------------------------------------

  void StartHop() {
    ResetHopState();
    CURL* e = h_->easy;
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Redirects are followed by `NextHop`, which decides on method, body and credentials for each
    // hop.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_SHARE, GetShare().sh);
    noproxy_ = NoProxyList();
    curl_easy_setopt(e, CURLOPT_NOPROXY, noproxy_.c_str());
    // Otherwise `OnHeader` would get the proxy's reply to CONNECT and take its blank line for the
    // end of the real head.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    errbuf_[0] = '\0';
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    if (req_.ipv4_only) curl_easy_setopt(e, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    if (req_.path_as_is) curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    if (connect_to_) curl_slist_free_all(connect_to_);
    connect_to_ = nullptr;
    for (const std::string& c : req_.connect_to) connect_to_ = curl_slist_append(connect_to_, c.c_str());
    if (connect_to_) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to_);
    if (req_.connect_timeout.count() > 0) {
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(req_.connect_timeout.count()));
    }
    if (req_.progress) {
      // libcurl leaves the progress callback uncalled unless this is switched off.
      curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
      curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
    }

    // POST, PUT and PATCH take the upload path even without a body, so that they declare a length
    // of 0 instead of looking like a GET.
    bool upload = send_body_ || method_ == "POST" || method_ == "PUT" || method_ == "PATCH";
    if (method_ == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (upload) {
      // Must run before the size is set below, as it works out `body_len_`. A negative value tells
      // libcurl that the size is unknown.
      OpenBody();
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_len_));
      // `CURLOPT_UPLOAD` makes the method PUT, so any other name has to be put in its place.
      if (method_ != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      if (method_ != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
    }

    if (slist_) curl_slist_free_all(slist_);
    slist_ = nullptr;
    bool has_accept = false, has_expect = false;
    for (const auto& hd : hop_headers_.All()) {
      // Framing follows from `body_len_` alone. A caller's own value could contradict the bytes
      // that `OnRead` delivers.
      if (EqualFold(hd.name, "Content-Length") || EqualFold(hd.name, "Transfer-Encoding")) {
        continue;
      }
      if (EqualFold(hd.name, "Accept")) has_accept = true;
      if (EqualFold(hd.name, "Expect")) has_expect = true;
      // libcurl reads `Name:` with nothing after it as "remove this header"; `Name;` is its way to
      // send the header with an empty value.
      std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
      slist_ = curl_slist_append(slist_, line.c_str());
    }
    // libcurl's own defaults that a plain HTTP client does not send.
    if (!has_accept) slist_ = curl_slist_append(slist_, "Accept:");
    if (!has_expect) slist_ = curl_slist_append(slist_, "Expect:");
    if (upload && body_len_ < 0) slist_ = curl_slist_append(slist_, "Transfer-Encoding: chunked");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, slist_);

    // `in_multi_` is set only after this succeeds, so `EndHop` never removes a handle that was not
    // added. If it throws, the destructor frees the lists and the body file.
    CURLMcode mc = curl_multi_add_handle(h_->multi, e);
    if (mc != CURLM_OK) throw Error(fmt::format("curl: {}", curl_multi_strerror(mc)));
    in_multi_ = true;
  }

  // Clears what belongs to one hop. `method_`, `url_`, `send_body_`, `hop_headers_` and
  // `redirects_` are kept, as the constructor or `NextHop` has set them for the hop about to
  // start.
  void ResetHopState() {
    resp_ = Response{};
    resp_.effective_url = url_;
    resp_.redirects = redirects_;
    head_done_ = follow_ = done_ = finished_ = stop_ok_ = false;
    // Body bytes have nowhere to go until `OnHead` has chosen a mode.
    mode_ = Mode::kDiscard;
    line_buf_.clear();
    buf_.clear();
    buf_pos_ = 0;
    cb_error_ = nullptr;
    result_ = CURLE_OK;
    body_pos_ = 0;
    body_len_ = 0;
  }

  // Finds the length of the body and opens its file, afresh for each hop, so a 307 or 308 sends it
  // again from the start. A negative `body_len_` means unknown and leads to chunked encoding.
  void OpenBody() {
    CloseBody();
    const Body& b = req_.body;
    if (!send_body_) {
      body_len_ = 0;
      return;
    }
    switch (b.kind) {
      case Body::Kind::kNone:
        body_len_ = 0;
        break;
      case Body::Kind::kString:
        body_len_ = static_cast<int64_t>(b.data.size());
        break;
      case Body::Kind::kFile:
      case Body::Kind::kFilePart: {
        // The descriptor goes into `fd_` before any check, so when one of them throws, `EndHop`
        // still closes it.
        fd_ = ::open(b.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw base::PathError("open", b.path, errno);
        struct stat st {};
        if (::fstat(fd_, &st) != 0) throw base::PathError("stat", b.path, errno);
        if (b.kind == Body::Kind::kFile) {
          body_off_ = 0;
          // The size is taken once from the open file. Bytes added to it later are not sent,
          // because `OnRead` stops at `body_len_`.
          body_len_ = st.st_size;
        } else {
          // Offset 100 with length 50 in a file of 120 bytes ends at 150 and is refused before the
          // request goes out.
          if (b.offset < 0 || b.length < 0 || b.offset + b.length > st.st_size) {
            throw Error(fmt::format("read {}: range {}+{} lies beyond the file's {} bytes",
                                    b.path, b.offset, b.length,
                                    static_cast<int64_t>(st.st_size)));
          }
          body_off_ = b.offset;
          body_len_ = b.length;
        }
        break;
      }
      case Body::Kind::kReader:
        body_len_ = b.length;
        break;
    }
  }

  void CloseBody() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Releases what the hop holds. The handle leaves the multi first, since libcurl does not copy
  // the lists and could still read them while the transfer is attached. Connections stay in the
  // multi's cache for later hops.
  void EndHop() {
    if (in_multi_) {
      curl_multi_remove_handle(h_->multi, h_->easy);
      in_multi_ = false;
    }
    CloseBody();
    if (slist_) curl_slist_free_all(slist_);
    slist_ = nullptr;
    if (connect_to_) curl_slist_free_all(connect_to_);
    connect_to_ = nullptr;
  }

  // Prepares the request that follows a redirect reply.
  void NextHop() {
    // Checked before counting: with a limit of 3, three redirects are followed and the fourth
    // redirect reply throws. A limit of 0 does not get here, as `OnHead` then returns the redirect
    // reply itself.
    if (redirects_ >= req_.max_redirects) {
      throw TransportError(method_, url_, ErrorKind::kTooManyRedirects,
                           std::make_exception_ptr(Error(
                               fmt::format("stopped after {} redirects", req_.max_redirects))),
                           req_.include_url);
    }
    std::string location = resp_.headers.Get("Location");
    std::string next;
    try {
      // Resolved against the URL of the hop that sent it, so a relative `Location` works anywhere
      // along the chain.
      next = ResolveURL(url_, location);
      std::string scheme = ParseURL(next).scheme;
      if (scheme != "http" && scheme != "https") {
        throw Error(fmt::format("unsupported protocol scheme \"{}\"", scheme));
      }
    } catch (const Error&) {
      throw TransportError(method_, url_, ErrorKind::kBadURL,
                           std::make_exception_ptr(
                               Wrap(std::current_exception(), "failed to follow redirect")),
                           req_.include_url);
    }
    int status = resp_.status;
    // After 301, 302 or 303 a POST, or any method but GET and HEAD, goes on as a GET without its
    // body; 307 and 308 keep both method and body.
    if ((status == 301 || status == 302 || status == 303) && method_ != "GET" &&
        method_ != "HEAD") {
      method_ = "GET";
      send_body_ = false;
    }
    ++redirects_;
    url_ = next;
    // Starts from the full list again instead of the last hop's, so headers dropped for one hop
    // are weighed anew for the next.
    hop_headers_ = req_.headers;
    if (!send_body_) {
      hop_headers_.Del("Content-Type");
      hop_headers_.Del("Content-Encoding");
    }
    // Credentials stay with the origin they were given for: another host,
    // another port or another scheme gets the request without them.
    if (!SameOrigin(url_, req_.url)) {
      std::vector<Header> kept;
      for (const auto& hd : hop_headers_.All()) {
        bool drop = DefaultSensitive(hd.name);
        for (const auto& s : req_.sensitive_headers) drop = drop || EqualFold(s, hd.name);
        if (!drop) kept.push_back(hd);
      }
      hop_headers_ = Headers();
      for (auto& hd : kept) hop_headers_.Add(std::move(hd.name), std::move(hd.value));
    }
  }

  // ---- driving ----------------------------------------------------------

  template <typename Until>
  void Pump(Until until) {
    while (!done_) {
      if (until()) return;
      CheckAbort();
      int running = 0;
      curl_multi_perform(h_->multi, &running);
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(h_->multi, &queued)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == h_->easy) {
          // Only records the outcome; `Finish` turns it into an error. That lets `Read` hand out
          // bytes that arrived before a failure.
          done_ = true;
          result_ = m->data.result;
        }
      }
      // Tested again before waiting, as the callbacks may just have delivered what was wanted and
      // the poll could otherwise sleep on a full buffer.
      if (done_ || until()) return;
      CheckAbort();
      long wait_ms = 1000;
      auto deadline = Deadline();
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        // Milliseconds are cut off downwards, so one is added to wake just past the deadline and
        // not spin right before it: 250.4 ms left gives 251, 5 s left gives 1000, a deadline
        // already past gives at most 1.
        wait_ms = std::clamp<long>(static_cast<long>(left.count()) + 1, 0, wait_ms);
      }
      // Returns early on socket activity or a wakeup. libcurl remembers a wakeup sent before the
      // poll starts, so a cancel that falls between `CheckAbort` and this line is not lost.
      curl_multi_poll(h_->multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
  }

  // The earlier of the context's deadline and the total timeout, or nothing when neither is set.
  // It only bounds the wait in `Pump`.
  std::optional<Clock::time_point> Deadline() const {
    auto d = req_.ctx.Deadline();
    if (timeout_at_ && (!d || *timeout_at_ < *d)) d = timeout_at_;
    return d;
  }

  void CheckAbort() {
    if (req_.ctx.Done()) {
      std::exception_ptr err = req_.ctx.Err();
      bool deadline = errors::As<DeadlineExceededError>(err) != nullptr;
      throw TransportError(method_, url_, deadline ? ErrorKind::kTimeout : ErrorKind::kCanceled,
                           err, req_.include_url);
    }
    if (timeout_at_ && Clock::now() >= *timeout_at_) {
      // The text tells whether the time ran out before or after the head arrived. A
      // `DeadlineExceededError` sits inside as the cause, so callers can test for it as they would
      // with a context's deadline.
      std::string text = head_done_ ? "context deadline exceeded (Client.Timeout or context "
                                      "cancellation while reading body)"
                                    : "context deadline exceeded (Client.Timeout exceeded "
                                      "while awaiting headers)";
      throw TransportError(
          method_, url_, ErrorKind::kTimeout,
          std::make_exception_ptr(Error(text, std::make_exception_ptr(DeadlineExceededError()))),
          req_.include_url);
    }
  }

  // Called once the transfer of this hop has ended: success, or the error.
  void Finish() {
    if (finished_) return;
    // Set before anything can throw, so the outcome of a hop is reported once and the last line is
    // delivered once.
    finished_ = true;
    // An exception from a callback comes first: libcurl knows only that the callback aborted, and
    // its code would hide the cause.
    if (cb_error_) std::rethrow_exception(cb_error_);
    // `stop_ok_` marks the stop that `OnWrite` asks for when a body is cut at its limit. libcurl
    // reports it as a write error, but here it counts as success.
    if (result_ != CURLE_OK && !stop_ok_) {
      // An abort raised while the context ended reads as the context's error.
      CheckAbort();
      ThrowCurl(result_);
    }
    if (!head_done_) {
      ThrowError(ErrorKind::kProtocol, "malformed HTTP response");
    }
    // A body may end without a newline; its last line is delivered here. The size is checked after
    // the `\r` is gone, because `FeedLines` lets one byte more than `max_line` wait for it.
    if (mode_ == Mode::kLines && !line_buf_.empty()) {
      if (line_buf_.back() == '\r') line_buf_.pop_back();
      if (line_buf_.size() > req_.sink.max_line) throw LineTooLongError();
      std::string last = std::move(line_buf_);
      line_buf_.clear();
      req_.sink.line(last);
    }
  }

  [[noreturn]] void ThrowError(ErrorKind kind, std::string text) {
    throw TransportError(method_, url_, kind, std::make_exception_ptr(Error(std::move(text))),
                         req_.include_url);
  }

  // Maps a libcurl code to an `ErrorKind` and a text, using the system's errno where the code
  // alone is too coarse. `ThrowError` does not return, so no case falls into the next.
  [[noreturn]] void ThrowCurl(CURLcode rc) {
    long os_errno = 0;
    curl_easy_getinfo(h_->easy, CURLINFO_OS_ERRNO, &os_errno);
    int err = static_cast<int>(os_errno);
    // libcurl's texts are kept as written.
    std::string generic = curl_easy_strerror(rc);
    switch (rc) {
      case CURLE_COULDNT_RESOLVE_HOST:
        ThrowError(ErrorKind::kDNS, "lookup: no such host");
      case CURLE_COULDNT_RESOLVE_PROXY:
        ThrowError(ErrorKind::kDNS, "proxyconnect: lookup: no such host");
      case CURLE_COULDNT_CONNECT:
        if (err == ECONNREFUSED) ThrowError(ErrorKind::kConnectRefused, "connect: connection refused");
        if (err == ETIMEDOUT) ThrowError(ErrorKind::kConnectTimeout, "connect: connection timed out");
        ThrowError(ErrorKind::kConnectRefused,
                   err ? "connect: " + base::ErrnoText(err) : std::string("connect: failed"));
      // Only the connect timeout is handed to libcurl; the total one is kept by `CheckAbort`.
      // Hence the connect kind.
      case CURLE_OPERATION_TIMEDOUT:
        ThrowError(ErrorKind::kConnectTimeout, "connect: i/o timeout");
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ENGINE_NOTFOUND:
      case CURLE_SSL_ENGINE_SETFAILED:
      case CURLE_SSL_ENGINE_INITFAILED:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_SHUTDOWN_FAILED:
      case CURLE_SSL_CRL_BADFILE:
      case CURLE_USE_SSL_FAILED:
        // The detailed text names the cause ("SSL certificate problem:
        // self-signed certificate"); it holds no path or query.
        ThrowError(ErrorKind::kTLS, "tls: " + (errbuf_[0] != '\0' ? std::string(errbuf_) : generic));
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR: {
        const char* op = rc == CURLE_RECV_ERROR ? "read" : "write";
        if (err == ECONNRESET) {
          ThrowError(ErrorKind::kReset, fmt::format("{}: connection reset by peer", op));
        }
        if (err == EPIPE) ThrowError(ErrorKind::kBrokenPipe, "write: broken pipe");
        ThrowError(ErrorKind::kProtocol,
                   err ? fmt::format("{}: {}", op, base::ErrnoText(err)) : fmt::format("{}: {}", op, generic));
      }
      case CURLE_GOT_NOTHING:
        ThrowError(ErrorKind::kProtocol, "EOF");
      case CURLE_PARTIAL_FILE:
        ThrowError(ErrorKind::kProtocol, "unexpected EOF");
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
        ThrowError(ErrorKind::kBadURL, generic);
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_HTTP3:
        ThrowError(ErrorKind::kProtocol, generic);
      default:
        ThrowError(ErrorKind::kOther, generic);
    }
  }

  // ---- callbacks --------------------------------------------------------

  // The head of the final reply of this hop is in: choose where its body goes.
  void OnHead() {
    head_done_ = true;
    if (resp_.reason.empty()) resp_.reason = StatusText(resp_.status);
    // A redirect status without a `Location`, or with redirects turned off, is an ordinary final
    // reply and its body goes to the caller.
    follow_ = req_.max_redirects > 0 && IsRedirectStatus(resp_.status) &&
              !resp_.headers.Get("Location").empty();
    // A body that cannot be sent again ends the chain at a 307/308.
    if (follow_ && (resp_.status == 307 || resp_.status == 308) && send_body_ &&
        req_.body.kind == Body::Kind::kReader) {
      follow_ = false;
    }
    if (follow_) {
      mode_ = Mode::kDiscard;
      return;
    }
    if (streaming_) {
      mode_ = Mode::kBuffer;
      return;
    }
    const Sink& s = req_.sink;
    // Keeps error pages out of a writer or line sink: with `divert_status` 400, a 404 has its body
    // stored in `resp_.body`, cut at `max_error_body`. Zero turns this off, and a body sink keeps
    // its own limits.
    if (s.kind != Sink::Kind::kBody && req_.divert_status > 0 &&
        resp_.status >= req_.divert_status) {
      mode_ = Mode::kBody;
      body_limit_ = req_.max_error_body;
      truncate_ = true;
      return;
    }
    switch (s.kind) {
      case Sink::Kind::kBody:
        mode_ = Mode::kBody;
        body_limit_ = s.max_body;
        truncate_ = s.truncate;
        break;
      case Sink::Kind::kWriter:
        // A sink without a callback drops the body.
        mode_ = s.write ? Mode::kWriter : Mode::kDiscard;
        break;
      case Sink::Kind::kLines:
        mode_ = s.line ? Mode::kLines : Mode::kDiscard;
        break;
      case Sink::Kind::kDiscard:
        mode_ = Mode::kDiscard;
        break;
    }
  }

  // Gets one complete header line per call, not null-terminated. Returning anything but `len`
  // would make libcurl abort the transfer, so lines that cannot be parsed are skipped.
  static size_t OnHeader(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    size_t len = size * n;
    if (t->head_done_) return len;  // trailers
    std::string_view line(data, len);
    std::string_view trimmed = Trim(line);
    if (line.substr(0, 5) == "HTTP/") {
      // A new status line starts a new head, so headers of an interim reply such as 100 do not
      // leak into the final one.
      t->resp_.headers = Headers();
      t->resp_.reason.clear();
      std::string_view rest = trimmed;
      size_t sp = rest.find(' ');
      rest = sp == std::string_view::npos ? std::string_view() : Trim(rest.substr(sp + 1));
      int code = 0;
      size_t i = 0;
      // At most three digits are read: `HTTP/1.1 404 Not Found` gives 404 and the reason `Not
      // Found`. Without digits the status is 0. HTTP/2 carries no reason, so `OnHead` fills it in.
      while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9') {
        code = code * 10 + (rest[i] - '0');
        ++i;
      }
      t->resp_.status = code;
      bool http1 = line.substr(0, 7) == "HTTP/1.";
      if (http1 && i < rest.size()) t->resp_.reason = std::string(Trim(rest.substr(i)));
      return len;
    }
    if (trimmed.empty()) {
      int s = t->resp_.status;
      // After an interim reply another head follows. 101 is the exception: no further head comes,
      // so it counts as final.
      if (s >= 100 && s < 200 && s != 101) return len;  // interim reply
      t->OnHead();
      return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->resp_.headers.empty()) {
      // Obsolete line folding: continues the previous value.
      auto& all = const_cast<std::vector<Header>&>(t->resp_.headers.All());
      all.back().value += " ";
      all.back().value += trimmed;
      return len;
    }
    // Split at the first colon only, so a value such as `host:80` stays whole.
    size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) return len;
    t->resp_.headers.Add(std::string(Trim(trimmed.substr(0, colon))),
                         std::string(Trim(trimmed.substr(colon + 1))));
    return len;
  }

  // Returning less than `len` stops the transfer. Exceptions must not pass through libcurl's C
  // frames, so they are kept in `cb_error_` and rethrown by `Finish`.
  static size_t OnWrite(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    size_t len = size * n;
    std::string_view chunk(data, len);
    try {
      switch (t->mode_) {
        case Mode::kDiscard:
          return len;
        case Mode::kBuffer:
          t->buf_.append(chunk);
          return len;
        case Mode::kBody: {
          // With a limit of 10 and 8 bytes stored, room is 2. A chunk of 5 then either throws or,
          // when truncating, adds 2 bytes, marks the reply truncated and stops. A body that ends
          // exactly at the limit is not marked.
          int64_t room = t->body_limit_ - static_cast<int64_t>(t->resp_.body.size());
          if (static_cast<int64_t>(len) <= room) {
            t->resp_.body.append(chunk);
            return len;
          }
          if (!t->truncate_) throw BodyTooLargeError();
          t->resp_.body.append(chunk.substr(0, static_cast<size_t>(std::max<int64_t>(room, 0))));
          t->resp_.truncated = true;
          t->stop_ok_ = true;
          return 0;
        }
        case Mode::kWriter:
          t->req_.sink.write(chunk);
          return len;
        case Mode::kLines:
          t->FeedLines(chunk);
          return len;
      }
    } catch (...) {
      t->cb_error_ = std::current_exception();
      return 0;
    }
    return len;
  }

  // Splits the body into lines. A line may hold max_line bytes besides its
  // "\n" and one "\r" before it.
  void FeedLines(std::string_view chunk) {
    const Sink& s = req_.sink;
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = nl == std::string_view::npos ? chunk : chunk.substr(0, nl);
      // Checked before appending, so an endless line cannot grow the buffer past the limit. The
      // extra byte allows for a `\r` whose `\n` may come in the next chunk.
      if (line_buf_.size() + part.size() > s.max_line + 1) throw LineTooLongError();
      if (nl == std::string_view::npos) {
        line_buf_.append(part);
        return;
      }
      std::string_view line = part;
      // A line that lies within one chunk is passed on without a copy. Otherwise its end joins the
      // waiting part: `ab\r` and then `\n` give `ab`.
      if (!line_buf_.empty()) {
        line_buf_.append(part);
        line = line_buf_;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > s.max_line) throw LineTooLongError();
      s.line(line);
      // Only after the callback, since `line` may point into this buffer. The callback's view is
      // valid just for the length of the call.
      line_buf_.clear();
      chunk.remove_prefix(nl + 1);
    }
  }

  // Fills libcurl's buffer with the next piece of the body; returning 0 ends it. A known length is
  // never exceeded: for a body of 100 bytes and a 64-byte buffer the calls give 64, 36 and 0.
  static size_t OnRead(char* buf, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    size_t want = size * n;
    const Body& b = t->req_.body;
    try {
      if (!t->send_body_) return 0;
      int64_t left = t->body_len_ < 0 ? -1 : t->body_len_ - t->body_pos_;
      if (left == 0) return 0;
      if (left > 0) want = std::min<size_t>(want, static_cast<size_t>(left));
      size_t got = 0;
      switch (b.kind) {
        case Body::Kind::kNone:
          return 0;
        case Body::Kind::kString:
          std::memcpy(buf, b.data.data() + t->body_pos_, want);
          got = want;
          break;
        case Body::Kind::kFile:
        case Body::Kind::kFilePart: {
          ssize_t r;
          do {
            // Reads at an explicit position, so the descriptor's own offset plays no part and
            // `OnSeek` only has to change `body_pos_`.
            r = ::pread(t->fd_, buf, want, t->body_off_ + t->body_pos_);
          } while (r < 0 && errno == EINTR);
          if (r < 0) throw base::PathError("read", b.path, errno);
          // Bytes are still owed here. Returning 0 would end the body short of the length already
          // announced.
          if (r == 0) throw Error(fmt::format("read {}: file shrank while sending", b.path));
          got = static_cast<size_t>(r);
          break;
        }
        case Body::Kind::kReader:
          got = b.reader(buf, want);
          if (got > want) got = want;
          // With an unknown length an empty read is the normal end of the body; with a known one
          // it means the reader ran dry too early.
          if (got == 0 && left > 0) {
            throw Error(fmt::format("http: ContentLength={} with Body length {}", t->body_len_,
                                    t->body_pos_));
          }
          break;
      }
      t->body_pos_ += static_cast<int64_t>(got);
      return got;
    } catch (...) {
      t->cb_error_ = std::current_exception();
      return CURL_READFUNC_ABORT;
    }
  }

  // libcurl calls this to rewind when it must send the body again, for instance after a reused
  // connection turned out to be dead. A reader cannot go back. Offsets count from the start of the
  // body, so 0 in a file part means `body_off_` in the file.
  static int OnSeek(void* p, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(p);
    if (origin != SEEK_SET || t->req_.body.kind == Body::Kind::kReader) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    if (offset < 0 || (t->body_len_ >= 0 && offset > t->body_len_)) return CURL_SEEKFUNC_FAIL;
    t->body_pos_ = offset;
    return CURL_SEEKFUNC_OK;
  }

  static int OnProgress(void* p, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                        curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(p);
    try {
      // The order changes here: libcurl passes each total before the current count, the callback
      // takes the current count first. A non-zero return aborts the transfer.
      t->req_.progress(dlnow, dltotal, ulnow, ultotal);
    } catch (...) {
      t->cb_error_ = std::current_exception();
      return 1;
    }
    return 0;
  }

  Request req_;
  std::shared_ptr<Handles> h_;
  bool streaming_;
  uint64_t cancel_id_ = 0;
  // Empty when there is no total timeout.
  std::optional<Clock::time_point> timeout_at_;
  std::string noproxy_;

  // The current hop.
  std::string method_;
  std::string url_;
  // Starts true when the request has a body and turns false for good once a redirect changes the
  // method to GET.
  bool send_body_ = false;
  Headers hop_headers_;
  // Both lists are owned here and must outlive the attached transfer; `EndHop` frees them.
  curl_slist* slist_ = nullptr;
  curl_slist* connect_to_ = nullptr;
  bool in_multi_ = false;
  int fd_ = -1;
  int64_t body_off_ = 0;
  int64_t body_len_ = 0;
  int64_t body_pos_ = 0;
  int redirects_ = 0;

  // Its reply.
  Response resp_;
  bool head_done_ = false;
  bool follow_ = false;
  // Set by `Pump` when libcurl reports the end, good or bad; `finished_` follows once `Finish` has
  // dealt with the outcome.
  bool done_ = false;
  bool finished_ = false;
  bool stop_ok_ = false;
  CURLcode result_ = CURLE_OK;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::exception_ptr cb_error_;
  Mode mode_ = Mode::kDiscard;
  int64_t body_limit_ = 0;
  bool truncate_ = false;
  // The start of a line whose newline has not arrived yet, used in `kLines` mode only.
  std::string line_buf_;
  std::string buf_;
  // Bytes of `buf_` before this position have already been handed out.
  size_t buf_pos_ = 0;
};

// A `Stream` over a transfer that stays open between calls. It takes a pair of handles of its own,
// because it can outlive the call that opened it and would otherwise keep the thread's pair busy.
class StreamImpl : public Stream {
 public:
  StreamImpl(Request req, const ClientOptions& opts)
      : t_(std::move(req), opts, std::make_shared<Handles>(), true) {
    // Blocks until the final head is in. If it throws, `t_` is already complete and its destructor
    // cleans up.
    t_.OpenHead();
  }
  const Response& response() const override { return t_.response(); }
  size_t Read(char* buf, size_t n) override { return t_.Read(buf, n); }
  bool ReadLine(std::string* line, size_t max_line) override { return t_.ReadLine(line, max_line); }
  // Stops at the end of the body or at `max` bytes, whichever comes first, and does not tell the
  // two apart. With a `max` of 20000 the first read asks for 16384 bytes and the later ones for no
  // more than what is left.
  std::string ReadAll(int64_t max) override {
    std::string out;
    char buf[16384];
    while (static_cast<int64_t>(out.size()) < max) {
      size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, max - static_cast<int64_t>(out.size())));
      size_t n = t_.Read(buf, want);
      if (n == 0) break;
      out.append(buf, n);
    }
    return out;
  }
  void Close() override { t_.Close(); }

 private:
  Transfer t_;
};

// Refuses, before anything is sent, a header that would change the request
// on the wire. The value is never part of the text: it may be a secret.
void CheckHeaders(const Request& req, const ClientOptions& opts) {
  // Client defaults are checked as well, even one that the request's own header would replace. The
  // first bad header throws.
  for (const Headers* hs : {&req.headers, &opts.default_headers}) {
    for (const auto& h : hs->All()) {
      const char* what = nullptr;
      if (!ValidHeaderName(h.name)) {
        what = "name";
      } else if (!ValidHeaderValue(h.value)) {
        what = "value for";
      }
      if (what == nullptr) continue;
      throw TransportError(req.method.empty() ? "GET" : req.method, req.url,
                           ErrorKind::kInvalidHeader,
                           std::make_exception_ptr(Error(fmt::format(
                               "net/http: invalid header field {} {}", what, base::Quote(h.name)))),
                           req.include_url);
    }
  }
}

}  // namespace

Response Client::Do(Request req) const {
  CheckHeaders(req, opts_);
  // A context that has already ended throws before a handle is taken or a body file opened.
  if (req.ctx.Done()) {
    std::exception_ptr err = req.ctx.Err();
    bool deadline = errors::As<DeadlineExceededError>(err) != nullptr;
    throw TransportError(req.method, req.url,
                         deadline ? ErrorKind::kTimeout : ErrorKind::kCanceled, err,
                         req.include_url);
  }
  // `req` is moved from here on, so the checks above had to come first. The destructor of `t`
  // frees the thread's handles for the next request even when `Run` throws.
  Transfer t(std::move(req), opts_, ThreadHandles(), false);
  return t.Run();
}

Response Do(Request req) { return Client().Do(std::move(req)); }

// Returns once the final reply's head is in, so status and headers can be read at once. Failures
// up to that point throw from here, later ones from the reads.
std::unique_ptr<Stream> Open(Request req, const ClientOptions& opts) {
  CheckHeaders(req, opts);
  return std::make_unique<StreamImpl>(std::move(req), opts);
}

}  // namespace vux::net
