/*
 * Speaks the server side of FTP: it accepts control connections, runs each one as a Session on its
 * own thread, and leaves logins, TLS settings and files to the Driver and the ClientFs it returns.
 * A Session reads a line, dispatches it in handle and answers before reading the next, so a
 * transfer occupies its session until it ends. PASV or EPSV prepares a Passive listener, and the
 * next transfer consumes it. With a configured port range those listeners live in a pool shared by
 * the whole process under gPoolMu; otherwise each belongs to one session.
 */
#include "c2csvc/ftp_engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <map>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/gotime.h"
#include "base/text.h"
#include "c2csvc/netconn.h"

namespace vux::c2csvc::ftp {

bool FileInfo::isDir() const { return S_ISDIR(mode); }

namespace {

// Compared with the bytes buffered while no line end has been found. At exactly 4096 one more read
// of up to 1024 bytes is still made, so a slightly longer line can get through.
constexpr size_t kMaxCommandLine = 4096;

// The ports of the passive range, one pool for every connection of the
// process. A port's listener is open while some connection waits on it,
// and one port serves several connections at once, one per client address:
// each data connection it accepts goes to the connection waiting there for
// that address, and one from any other address is closed.
struct sharedPort {
  int fd = -1;
  // The local address the listener is bound to. A client that reached the server on another local
  // address cannot share it.
  std::string localIP;
  std::map<std::string, int> waiting;  // client address → its accepted data socket (-1: none yet)
  bool accepting = false;              // a waiter is in accept, outside the lock
};
// Guards gPool and all its entries, but is not held while a waiter polls or accepts. gPoolCv is
// signalled when a socket has been handed out, an accept round ends or a waiter leaves.
std::mutex gPoolMu;
std::condition_variable gPoolCv;
std::map<int, sharedPort> gPool;

// A passive data listener: its own socket, or a port of the shared pool
// with the client address waiting there.
struct Passive {
  // Owned only by an unpooled listener. For a pooled one it stays -1 and the descriptor belongs to
  // gPool[port].
  int fd = -1;
  int port = 0;
  bool pooled = false;
  std::string clientIP;
  // Takes gPoolMu for a pooled port, so such an object must not be destroyed by a thread that
  // already holds it. A data socket accepted for this client but not yet picked up is closed here.
  ~Passive() {
    if (fd >= 0) ::close(fd);
    if (!pooled) return;
    std::lock_guard<std::mutex> lk(gPoolMu);
    auto it = gPool.find(port);
    if (it == gPool.end()) return;
    auto w = it->second.waiting.find(clientIP);
    if (w != it->second.waiting.end()) {
      if (w->second >= 0) ::close(w->second);
      it->second.waiting.erase(w);
    }
    // The last waiter to leave closes the port. While accepting is set, another thread uses the
    // descriptor outside the lock, so it must stay open.
    if (it->second.waiting.empty() && !it->second.accepting) {
      ::close(it->second.fd);
      gPool.erase(it);
    }
    gPoolCv.notify_all();
  }
};

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Formats in UTC the way ls does: a file more than 180 days old, or more than an hour in the
// future, shows its year in place of hour and minute.
std::string lsTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::time_t now = std::time(nullptr);
  if (now - tt > 180 * 24 * 3600 || tt - now > 3600) {
    std::strftime(buf, sizeof buf, "%b %e  %Y", &tm);
  } else {
    std::strftime(buf, sizeof buf, "%b %e %H:%M", &tm);
  }
  return buf;
}

std::string modeText(mode_t m) {
  std::string s = S_ISDIR(m) ? "d" : "-";
  const char* rwx = "rwxrwxrwx";
  // 0400 >> i walks the nine permission bits from owner read to others execute. A plain file of
  // mode 0644 gives "-rw-r--r--".
  for (int i = 0; i < 9; i++) s.push_back((m & (0400 >> i)) ? rwx[i] : '-');
  return s;
}

// The text of the exception being handled.
std::string currentText() { return ErrorText(std::current_exception()); }

// After a failed accept of a data connection: the connection stays queued
// while the process is out of descriptors or memory, so the next try waits
// a little instead of spinning.
void pauseAfterShortage(int err) {
  if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Only the three known error types get a code of their own; other failures are reported as 550.
int replyCodeFor(const std::exception_ptr& e) {
  if (errors::As<FileNameNotAllowed>(e)) return 553;
  if (errors::As<StorageExceeded>(e)) return 552;
  if (errors::As<InvalidRestart>(e)) return 554;
  return 550;
}

}  // namespace

// Held by shared_ptr because the connection threads are detached: each keeps the Impl, and with it
// the driver and the log, alive after the Server object is gone. mu guards listenFd, stopped,
// failed and addr.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  std::shared_ptr<Driver> driver;
  std::function<void(const std::string&)> log;
  std::mutex mu;
  std::condition_variable cv;
  int listenFd = -1;
  // Stop writes to end 1, and the accept loop is given end 0, so that a stop wakes it while no
  // client is connecting.
  int wakePipe[2] = {-1, -1};
  bool stopped = false;
  bool failed = false;
  std::string addr;
  std::atomic<uint32_t> nextID{0};

  void serveConn(int fd, Settings settings);
};

namespace {

// One control connection from greeting to disconnect, used by a single thread, so its fields need
// no lock. Only the passive port pool is shared with other sessions.
class Session {
 public:
  Session(std::shared_ptr<Server::Impl> srv, std::unique_ptr<Conn> ctrl, Settings st, uint32_t id)
      : srv_(std::move(srv)), ctrl_(std::move(ctrl)), st_(std::move(st)) {
    cc_.id = id;
    cc_.remoteAddr = ctrl_->peerAddr();
  }

  void Run() {
    ctrl_->SetTimeout(st_.idleTimeout);
    std::string greeting;
    try {
      greeting = srv_->driver->ClientConnected(cc_);
    } catch (...) {
      // The refusal is sent when the client is still there to read it.
      try {
        reply(500, currentText());
      } catch (...) {
      }
      // end() also runs for a refused client, so the driver's ClientDisconnected must cope with a
      // connection it turned down.
      end();
      return;
    }
    try {
      reply(220, greeting);
      while (!quit_) {
        std::string line;
        // False means the client closed the connection. A lost connection, a timeout or a failed
        // TLS handshake arrives as an exception instead, and the session ends the same way.
        if (!readLine(&line)) break;
        handle(line);
      }
    } catch (const std::exception& e) {
      if (cc_.debug) srv_->log(fmt::format("[c2c] conn {}: control: {}", cc_.id, e.what()));
    }
    end();
  }

 private:
  std::shared_ptr<Server::Impl> srv_;
  std::unique_ptr<Conn> ctrl_;
  Settings st_;
  ClientContext cc_;
  // Bytes received but not yet handled. A client may send several commands at once, and the later
  // ones wait here.
  std::string buf_;
  bool quit_ = false;
  std::string user_;
  bool haveUser_ = false;
  // Null until PASS succeeds; this is the session's login state.
  std::unique_ptr<ClientFs> fs_;
  std::string cwd_ = "/";
  // Whether data connections use TLS, as set by PROT or by the AUTH mechanism.
  bool protP_ = false;
  // Offset from the last REST, taken and reset to 0 by the next STOR, APPE or RETR.
  int64_t rest_ = 0;
  std::string renameFrom_;
  std::unique_ptr<Passive> passive_;

  void end() {
    // Gives a pooled port back before the driver is told, without waiting for the Session object
    // to be destroyed.
    passive_.reset();
    ctrl_->Close();
    try {
      srv_->driver->ClientDisconnected(cc_);
    } catch (...) {
    }
  }

  // Text "a\nb" with code 550 goes out as "550-a" and "550 b": the hyphen announces more lines and
  // the space marks the last. A failed write throws and so ends the session.
  void reply(int code, const std::string& text) {
    std::string out;
    // Multi-line texts use the continuation form.
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
      size_t nl = text.find('\n', start);
      lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    for (size_t i = 0; i < lines.size(); i++) {
      std::string l = lines[i];
      // A carriage return inside a text, which may quote a client's path, could be read as part of
      // a line end, so it becomes a space.
      for (char& c : l)
        if (c == '\r') c = ' ';
      out += fmt::format("{}{}{}\r\n", code, i + 1 < lines.size() ? "-" : " ", l);
    }
    if (cc_.debug) srv_->log(fmt::format("[c2c] conn {} > {} {}", cc_.id, code, text));
    ctrl_->WriteAll(out);
  }

  // The FEAT reply: one feature per line, each line beginning with a
  // single space, between the opening and the closing line.
  void replyFeatures() {
    static const char* const features[] = {"AUTH TLS", "PBSZ", "PROT", "EPSV", "PASV",
                                           "SIZE",     "MDTM", "REST STREAM", "UTF8"};
    std::string out = "211-Features:\r\n";
    for (const char* f : features) out += fmt::format(" {}\r\n", f);
    out += "211 End\r\n";
    if (cc_.debug) srv_->log(fmt::format("[c2c] conn {} > 211 Features", cc_.id));
    ctrl_->WriteAll(out);
  }

  bool readLine(std::string* line) {
    while (true) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        *line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        // Lines ending in a bare newline are accepted as well as those ending in CR LF.
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return true;
      }
      if (buf_.size() > kMaxCommandLine) throw Error("command line too long");
      char tmp[1024];
      size_t n = ctrl_->Read(tmp, sizeof tmp);
      // A last line without its newline is dropped, not run as a command, since it may have been
      // cut short.
      if (n == 0) return false;
      buf_.append(tmp, n);
    }
  }

  // The absolute virtual path of an argument.
  std::string abs(const std::string& arg) const {
    // An empty argument stands for the current directory, so a bare LIST lists it.
    if (arg.empty()) return cwd_;
    if (arg.front() == '/') return base::filepath::Clean(arg);
    // CDUP relies on this joining: with cwd_ "/a/b" the argument ".." gives "/a".
    return base::filepath::Clean(cwd_ + "/" + arg);
  }

  bool tlsRequired() const { return st_.tlsRequired; }

  // Splits at the first space only, so "STOR my clip.mov" keeps "my clip.mov" whole. The order of
  // the tests matters: what stands above the fs_ check is open to clients that have not logged in,
  // and what stands below it may use fs_ freely.
  void handle(const std::string& line) {
    size_t sp = line.find(' ');
    std::string cmd = upper(line.substr(0, sp));
    std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    cc_.lastCommand = cmd;
    // No name or path holds a NUL byte; the file system would cut it there.
    if (line.find('\0') != std::string::npos) return reply(501, "Syntax error: NUL byte in the command");
    // The password is masked here because this log would otherwise hold the raw line.
    if (cc_.debug) srv_->log(fmt::format("[c2c] conn {} < {}", cc_.id, cmd == "PASS" ? "PASS ****" : line));
    if (cmd != "REST" && cmd != "STOR" && cmd != "APPE" && cmd != "RETR") {
      // RNFR and RNTO belong together: a PWD sent between them clears the source name, and RNTO
      // then gets 503.
      if (cmd != "RNTO") renameFrom_.clear();
    }
    if (cmd == "AUTH") return cmdAuth(upper(arg));
    if (cmd == "USER") return cmdUser(arg);
    if (cmd == "PASS") return cmdPass(arg);
    if (cmd == "QUIT") {
      reply(221, "Goodbye");
      quit_ = true;
      return;
    }
    if (cmd == "NOOP") return reply(200, "OK");
    if (cmd == "FEAT") return replyFeatures();
    if (cmd == "SYST") return reply(215, "UNIX Type: L8");
    if (cmd == "OPTS") return reply(200, "OK");
    if (cmd == "PBSZ") {
      if (!ctrl_->isTLS()) return reply(503, "PBSZ needs a TLS control connection");
      return reply(200, "PBSZ=0");
    }
    if (cmd == "PROT") {
      std::string level = upper(arg);
      if (level == "P") {
        // PROT P is tied to a protected control connection, as is PBSZ above.
        if (!ctrl_->isTLS()) return reply(503, "PROT needs a TLS control connection");
        protP_ = true;
        return reply(200, "Protection level set to P");
      }
      if (level == "C") {
        // Without this refusal a client could log in over TLS and then move its files in the
        // clear.
        if (tlsRequired()) return reply(536, "Data connections must be protected (PROT P)");
        protP_ = false;
        return reply(200, "Protection level set to C");
      }
      return reply(504, "Protection level not supported");
    }
    // Commands below dereference fs_, so one that needs a login must not be moved above this line.
    if (!fs_) return reply(530, "Please log in with USER and PASS");
    if (cmd == "PWD" || cmd == "XPWD") return reply(257, base::Quote(cwd_).substr(0) + " is the current directory");
    if (cmd == "CWD" || cmd == "XCWD") return cmdCwd(abs(arg));
    if (cmd == "CDUP" || cmd == "XCUP") return cmdCwd(abs(".."));
    if (cmd == "TYPE") return reply(200, "Type set");
    if (cmd == "MODE") return upper(arg) == "S" ? reply(200, "Mode set") : reply(504, "Only stream mode");
    if (cmd == "STRU") return upper(arg) == "F" ? reply(200, "Structure set") : reply(504, "Only file structure");
    if (cmd == "PASV") return cmdPasv(false);
    if (cmd == "EPSV") {
      if (upper(arg) == "ALL") return reply(200, "EPSV ALL ok");
      return cmdPasv(true);
    }
    // Data connections are opened by the client only; the engine does not connect out to an
    // address a client names.
    if (cmd == "PORT" || cmd == "EPRT") return reply(502, "Active mode is disabled: use PASV or EPSV");
    if (cmd == "REST") return cmdRest(arg);
    if (cmd == "STOR") return cmdStore(abs(arg), false);
    if (cmd == "APPE") return cmdStore(abs(arg), true);
    if (cmd == "RETR") return cmdRetr(abs(arg));
    if (cmd == "LIST" || cmd == "NLST") return cmdList(arg, cmd == "NLST");
    if (cmd == "SIZE") return cmdSize(abs(arg));
    if (cmd == "MDTM") return cmdMdtm(abs(arg));
    if (cmd == "DELE") return fileCmd([&] { fs_->Remove(abs(arg)); }, 250, "File removed");
    if (cmd == "MKD" || cmd == "XMKD") {
      std::string p = abs(arg);
      return fileCmd([&] { fs_->Mkdir(p); }, 257, base::Quote(p) + " created");
    }
    if (cmd == "RMD" || cmd == "XRMD") return fileCmd([&] { fs_->Rmdir(abs(arg)); }, 250, "Directory removed");
    if (cmd == "RNFR") {
      // Checks the source now, so a missing file is reported at RNFR and not only after the new
      // name has been sent.
      try {
        fs_->Stat(abs(arg));
      } catch (...) {
        return reply(550, currentText());
      }
      renameFrom_ = abs(arg);
      return reply(350, "Ready for RNTO");
    }
    if (cmd == "RNTO") {
      if (renameFrom_.empty()) return reply(503, "RNFR first");
      std::string from = renameFrom_;
      // Cleared before the attempt, so a failed rename needs a new RNFR.
      renameFrom_.clear();
      return fileCmd([&] { fs_->Rename(from, abs(arg)); }, 250, "Renamed");
    }
    // A transfer runs inside its own command, so none can be in progress by the time this line is
    // read.
    if (cmd == "ABOR") return reply(226, "No transfer to abort");
    if (cmd == "STAT") return reply(211, "Server status OK");
    if (cmd == "HELP") return reply(214, "Help OK");
    if (cmd == "ALLO") return reply(202, "No storage allocation necessary");
    reply(502, "Command not implemented");
  }

  void fileCmd(const std::function<void()>& fn, int code, const std::string& ok) {
    try {
      fn();
    } catch (...) {
      return reply(replyCodeFor(std::current_exception()), currentText());
    }
    // Sent outside the try block: if writing the reply fails, the session ends instead of trying a
    // second, contradictory reply.
    reply(code, ok);
  }

  void cmdAuth(const std::string& mech) {
    if (mech != "TLS" && mech != "SSL" && mech != "TLS-C" && mech != "TLS-P") {
      return reply(504, "Unsupported security mechanism");
    }
    if (ctrl_->isTLS()) return reply(503, "Already using TLS");
    std::shared_ptr<ssl_ctx_st> ctx;
    try {
      // Fetched before the 234 reply, while a refusal can still be sent as plain text. After 234
      // the client expects a handshake.
      ctx = srv_->driver->GetTLSConfig();
    } catch (...) {
      return reply(431, currentText());
    }
    reply(234, "AUTH " + mech + " successful");
    // Whatever came after the AUTH line was sent in the clear before the
    // handshake (a client waits for the reply): it is dropped, never read
    // as commands of the protected session.
    if (!buf_.empty()) {
      srv_->log(fmt::format("[c2c] conn {}: discarded {} byte(s) sent after AUTH {} before the TLS handshake", cc_.id,
                            buf_.size(), mech));
      buf_.clear();
    }
    // A failed handshake throws out of handle and ends the session; there is no falling back to
    // plain text.
    ctrl_->StartTLS(std::move(ctx));
    cc_.tlsControl = true;
    // TLS-P switches data protection on and SSL switches it off. TLS and TLS-C leave it to a later
    // PROT command.
    if (mech == "TLS-P" || mech == "SSL") protP_ = mech == "TLS-P";
  }

  void cmdUser(const std::string& user) {
    // Refused at USER, before the client has been asked for a password, so it has no reason to
    // send one in the clear.
    if (tlsRequired() && !ctrl_->isTLS()) {
      reply(421, "TLS is required: use AUTH TLS before logging in");
      quit_ = true;
      return;
    }
    if (fs_) return reply(503, "Already logged in");
    user_ = user;
    haveUser_ = true;
    reply(331, "User name okay, need password");
  }

  void cmdPass(const std::string& pass) {
    // haveUser_ is set only past the TLS check of cmdUser, so where TLS is required this test also
    // turns away a PASS sent without it.
    if (!haveUser_) return reply(503, "Login with USER first");
    if (fs_) return reply(503, "Already logged in");
    try {
      fs_ = srv_->driver->AuthUser(cc_, user_, pass);
    } catch (...) {
      reply(530, currentText());
      // One failed login ends the connection, so another guess needs a new one and passes
      // ClientConnected again.
      quit_ = true;
      return;
    }
    reply(230, "Password ok, continue");
  }

  void cmdCwd(const std::string& path) {
    try {
      FileInfo fi = fs_->Stat(path);
      if (!fi.isDir()) return reply(550, path + ": not a directory");
    } catch (...) {
      return reply(550, currentText());
    }
    // Changed only once Stat has shown a directory, so cwd_ keeps its old value after a failed
    // CWD.
    cwd_ = path;
    reply(250, "CD worked on " + path);
  }

  void cmdRest(const std::string& arg) {
    int64_t v = 0;
    // Eighteen digits fit in an int64, so the stoll below cannot overflow, and the digit loop
    // rules out signs and spaces.
    bool ok = !arg.empty() && arg.size() <= 18;
    for (char c : arg) {
      if (c < '0' || c > '9') ok = false;
    }
    if (ok) v = std::stoll(arg);
    if (!ok) return reply(501, "Invalid restart offset");
    rest_ = v;
    reply(350, fmt::format("Restarting at {}", v));
  }

  void cmdSize(const std::string& path) {
    try {
      FileInfo fi = fs_->Stat(path);
      if (fi.isDir()) return reply(550, path + ": is a directory");
      reply(213, std::to_string(fi.size));
    } catch (...) {
      reply(550, currentText());
    }
  }

  void cmdMdtm(const std::string& path) {
    try {
      FileInfo fi = fs_->Stat(path);
      std::time_t tt = std::chrono::system_clock::to_time_t(fi.modTime);
      std::tm tm{};
      gmtime_r(&tt, &tm);
      char buf[32];
      // UTC as fourteen digits, year first; fractions of a second are lost.
      std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
      reply(213, buf);
    } catch (...) {
      reply(550, currentText());
    }
  }

  void cmdPasv(bool extended) {
    // The old listener goes first. In the pool, a client address can wait only once per port, so
    // with a range of one port a repeated PASV would otherwise be blocked by its own earlier one.
    passive_.reset();
    std::string ip = ctrl_->localIP();
    bool v6 = ip.find(':') != std::string::npos;
    // A 227 reply has room for an IPv4 address only. With a public host configured, that address
    // is announced instead, and an IPv6 control connection may use PASV too.
    if (!extended && v6 && st_.publicHost.empty()) return reply(522, "PASV needs IPv4: use EPSV");
    auto p = std::make_unique<Passive>();
    // Listens on the address the client reached for its control connection. On failure p is left
    // as it was, so the caller can go on to the next port.
    auto bindPort = [&](int port) -> bool {
      int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_storage ss{};
      socklen_t len;
      if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
        a->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *a;
      } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
        a->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *a;
      }
      if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return false;
      }
      // Asks for the port actually bound, which differs from the one requested when that was 0.
      len = sizeof ss;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
      p->fd = fd;
      p->port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                   : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
      return true;
    };
    if (st_.passivePortStart > 0) {
      // A port nobody uses first, else one that no connection of this
      // client's address waits on.
      int span = st_.passivePortEnd - st_.passivePortStart + 1;
      // Shared by all sessions, so successive requests start their search at different ports
      // instead of crowding the first ones.
      static std::atomic<int> cursor{0};
      int first = cursor++;
      std::string client = ctrl_->peerIP();
      // Held through the whole search, binding included, so that two sessions cannot claim the
      // same port, or the same address on it, together.
      std::lock_guard<std::mutex> lk(gPoolMu);
      // Pass 0 looks for a port that is not in the pool and can be bound; pass 1 runs only when
      // there is none and joins a port already open.
      for (int pass = 0; pass < 2 && !p->pooled; pass++) {
        for (int i = 0; i < span; i++) {
          // With ports 50000 to 50009 the span is 10; a cursor value of 13 starts at 50003 and the
          // search wraps from 50009 to 50000.
          int port = st_.passivePortStart + ((first + i) % span);
          auto it = gPool.find(port);
          if (pass == 0 && it == gPool.end() && bindPort(port)) {
            ::fcntl(p->fd, F_SETFL, ::fcntl(p->fd, F_GETFL) | O_NONBLOCK);
            // The new listener was made non-blocking because a client may vanish between poll and
            // accept, and acceptPooled would then hang in accept and hold up the other waiters on
            // the port.
            sharedPort& sp = gPool[port];
            sp.fd = p->fd;
            sp.localIP = ip;
            // The pool owns the descriptor from here on; left in p it would be closed by ~Passive
            // while others still use it.
            p->fd = -1;
          } else if (pass == 1 && it != gPool.end() && it->second.localIP == ip &&
                     !it->second.waiting.count(client)) {
            // Sharing needs the same local address, since the listener is bound to it, and no
            // waiter from this client address, since arriving connections are told apart by peer
            // address alone.
            p->port = port;
          } else {
            continue;
          }
          // Registered before the client learns the port, so its connection finds an entry however
          // fast it arrives.
          gPool[port].waiting[client] = -1;
          p->pooled = true;
          p->clientIP = client;
          break;
        }
      }
    } else {
      bindPort(0);
    }
    if (p->fd < 0 && !p->pooled) return reply(425, "No passive port available");
    int port = p->port;
    passive_ = std::move(p);
    // EPSV announces the port alone; the client connects to the host it already uses for control.
    if (extended) return reply(229, fmt::format("Entering Extended Passive Mode (|||{}|)", port));
    std::string host = st_.publicHost.empty() ? ip : st_.publicHost;
    for (char& c : host)
      if (c == '.') c = ',';
    // The port is sent as two bytes: 50003 becomes 195,83, since 195 * 256 + 83 = 50003.
    reply(227, fmt::format("Entering Passive Mode ({},{},{})", host, port >> 8, port & 255));
  }

  // Accepts the data connection of the passive listener: only from the
  // control connection's peer; others are closed and the wait goes on.
  std::unique_ptr<Conn> acceptData() {
    // Taking the listener out of passive_ makes it good for one attempt, successful or not. The
    // caller must have made sure that it exists, which checkDataAllowed does.
    std::unique_ptr<Passive> p = std::move(passive_);
    // Fixed once, before the loop, so connections from strangers cannot prolong the wait.
    auto deadline = std::chrono::steady_clock::now() + st_.dataAcceptWait;
    if (p->pooled) return acceptPooled(*p, deadline);
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw Error("data connection: timed out waiting for the client");
      pollfd pfd{p->fd, POLLIN, 0};
      int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) continue;
      int fd = ::accept4(p->fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        pauseAfterShortage(errno);
        continue;
      }
      auto c = std::make_unique<Conn>(fd);
      // The port is open to whoever finds it, so the peer address is what ties a data connection
      // to this session. A mismatch drops c and waits on.
      if (c->peerIP() != ctrl_->peerIP()) {
        refusedData(c->peerIP());
        continue;
      }
      c->SetTimeout(st_.idleTimeout);
      return c;
    }
  }

  void refusedData(const std::string& from) {
    srv_->log(fmt::format("[c2c] conn {}: refused data connection from {} (control peer {})", cc_.id, from,
                          ctrl_->peerIP()));
  }

  // The same on a port of the shared pool: whichever waiter is accepting
  // hands each connection to the waiter of its address.
  std::unique_ptr<Conn> acceptPooled(Passive& p, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lk(gPoolMu);
    while (true) {
      // Looked up afresh in each round, because the lock is released further down. The entries are
      // sure to exist: p stays alive in acceptData until this method has returned.
      sharedPort& sp = gPool.at(p.port);
      int& mine = sp.waiting.at(p.clientIP);
      if (mine >= 0) {
        auto c = std::make_unique<Conn>(mine);
        // The Conn owns the socket now; -1 keeps ~Passive from closing it a second time.
        mine = -1;
        c->SetTimeout(st_.idleTimeout);
        return c;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw Error("data connection: timed out waiting for the client");
      // One waiter accepts for all. The others sleep until notified or for 200 ms, then look for
      // their socket, check their deadline and may take over accepting.
      if (sp.accepting) {
        gPoolCv.wait_for(lk, std::chrono::milliseconds(200));
        continue;
      }
      sp.accepting = true;
      int lfd = sp.fd;
      lk.unlock();
      pollfd pfd{lfd, POLLIN, 0};
      int fd = -1;
      // The wait is done without the lock, so other sessions can use the pool meanwhile. It is
      // capped at 200 ms so that the deadline is checked again and the role can pass to another
      // waiter.
      if (::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 200))) > 0) {
        fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) pauseAfterShortage(errno);
      }
      // Stays empty when the peer cannot be determined; an empty address matches no waiter, and
      // the socket is closed.
      std::string from;
      if (fd >= 0) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) sockaddrText(&ss, &from);
      }
      lk.lock();
      sharedPort& again = gPool.at(p.port);
      again.accepting = false;
      if (fd >= 0) {
        auto w = again.waiting.find(from);
        // Only an empty slot is filled: a second connection from the same address, arriving before
        // the first is picked up, is closed.
        if (w != again.waiting.end() && w->second < 0) {
          w->second = fd;
        } else {
          ::close(fd);
          refusedData(from);
        }
      }
      // Wakes the waiter whose socket may just have arrived, and lets another one take the
      // accepting role.
      gPoolCv.notify_all();
    }
  }

  // Opens the data connection for a transfer after the 150 reply; false
  // (with the reply sent) when it cannot.
  std::unique_ptr<Conn> openData(bool clientSpeaksFirst) {
    std::unique_ptr<Conn> data;
    try {
      data = acceptData();
      // Peeking waits for the client's bytes. In a plain download or listing the client sends
      // none, so it is done only for uploads and for TLS, where the client opens the handshake.
      if (srv_->driver->VerboseData() && (protP_ || clientSpeaksFirst)) logFirstData(*data);
      if (protP_) {
        data->StartTLS(srv_->driver->GetTLSConfig(), true);
        cc_.tlsData = true;
      }
    } catch (...) {
      // Covers the failed handshake as well as the failed accept. Callers see null and must not
      // send a second final reply.
      reply(425, "Cannot open data connection: " + currentText());
      return nullptr;
    }
    return data;
  }

  void logFirstData(Conn& c) {
    char b[32];
    // Peek leaves the bytes in place, so the handshake or upload that follows still reads them.
    size_t n = c.Peek(b, sizeof b);
    if (n == 0) return;
    // The version logged is the raw one from the record header: bytes 3 and 1 print as "TLS 3.1",
    // which is not the version the two sides agree on later.
    if (static_cast<unsigned char>(b[0]) == 22 && n >= 5) {
      srv_->log(fmt::format("[c2c] data conn from {}: TLS ClientHello ({} bytes, TLS {}.{})", c.peerAddr(), n,
                            static_cast<int>(static_cast<unsigned char>(b[1])),
                            static_cast<int>(static_cast<unsigned char>(b[2]))));
    } else {
      srv_->log(fmt::format("[c2c] data conn from {}: non-TLS data ({} bytes: {})", c.peerAddr(), n,
                            base::Quote(std::string_view(b, n))));
    }
  }

  // Sends the refusal itself, so callers just return. It must pass before openData, which relies
  // on passive_ being set.
  bool checkDataAllowed() {
    if (!passive_) {
      reply(425, "Use PASV or EPSV first");
      return false;
    }
    if (tlsRequired() && !protP_) {
      reply(421, "Data connections must be protected: use PROT P");
      quit_ = true;
      return false;
    }
    return true;
  }

  void cmdStore(const std::string& path, bool append) {
    // APPE writes at the end of the file and ignores a REST offset; the offset is used up all the
    // same, even when the command is then refused.
    int64_t offset = append ? 0 : rest_;
    rest_ = 0;
    if (!checkDataAllowed()) return;
    // After REST 1000 the file is opened without O_TRUNC, so the first 1000 bytes stay and writing
    // goes on behind them. Without an offset STOR starts from an empty file.
    int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : (offset > 0 ? 0 : O_TRUNC));
    std::unique_ptr<Handle> h;
    try {
      // Opened before the 150 reply, so a refused name or offset is answered with its own code and
      // no data connection is made.
      h = fs_->GetHandle(path, flags, offset);
      if (offset > 0) h->Seek(offset);
    } catch (...) {
      passive_.reset();
      return reply(replyCodeFor(std::current_exception()), currentText());
    }
    reply(150, "Opening data connection");
    std::unique_ptr<Conn> data = openData(true);
    if (!data) {
      // The handle must hear of the failure before Close, or it would take an upload that received
      // nothing for a finished one. openData has already replied.
      h->TransferError(std::make_exception_ptr(Error("no data connection")));
      try {
        h->Close();
      } catch (...) {
      }
      return;
    }
    std::vector<char> buf(256 * 1024);
    // Kept apart because they are answered differently: a write failure gets the code of its error
    // type, a failed connection gets 426.
    std::exception_ptr writeErr, readErr;
    while (true) {
      size_t n = 0;
      try {
        n = data->ReadMore(buf.data(), buf.size());
      } catch (...) {
        readErr = std::current_exception();
        break;
      }
      if (n == 0) {
        // Over TLS only a proper closing message proves that the sender was done. Without this
        // test a connection cut halfway would leave a truncated file reported as complete.
        if (data->isTLS() && !data->cleanEOF()) readErr = std::make_exception_ptr(Error("read: unexpected EOF"));
        break;
      }
      try {
        // Write may take less than it is given: with 1000 bytes read and 600 taken, the next call
        // gets the remaining 400.
        size_t off = 0;
        while (off < n) off += h->Write(buf.data() + off, n - off);
      } catch (...) {
        writeErr = std::current_exception();
        break;
      }
    }
    if (writeErr || readErr) {
      std::exception_ptr err = writeErr ? writeErr : readErr;
      data.reset();  // dropped without close_notify: the transfer failed
      h->TransferError(err);
      try {
        h->Close();
      } catch (...) {
      }
      if (writeErr) return reply(replyCodeFor(writeErr), ErrorText(writeErr));
      return reply(426, "Transfer aborted: " + ErrorText(readErr));
    }
    data->Close();
    // A failure in Close still fails the upload. The client gets 226 only after it has succeeded,
    // since it may delete its own copy on that reply.
    try {
      h->Close();
    } catch (...) {
      return reply(replyCodeFor(std::current_exception()), currentText());
    }
    reply(226, "Transfer complete");
  }

  void cmdRetr(const std::string& path) {
    int64_t offset = rest_;
    rest_ = 0;
    if (!checkDataAllowed()) return;
    std::unique_ptr<Handle> h;
    try {
      h = fs_->GetHandle(path, O_RDONLY, offset);
      if (offset > 0) h->Seek(offset);
    } catch (...) {
      passive_.reset();
      return reply(replyCodeFor(std::current_exception()), currentText());
    }
    reply(150, "Opening data connection");
    std::unique_ptr<Conn> data = openData(false);
    if (!data) {
      h->Close();
      return;
    }
    std::vector<char> buf(256 * 1024);
    try {
      while (true) {
        size_t n = h->Read(buf.data(), buf.size());
        if (n == 0) break;
        data->WriteAll(std::string_view(buf.data(), n));
      }
    } catch (...) {
      std::string why = currentText();
      // Dropped without the orderly Close used after success, so the client has a sign on the data
      // connection too that the file is incomplete.
      data.reset();
      try {
        h->Close();
      } catch (...) {
      }
      return reply(426, "Transfer aborted: " + why);
    }
    data->Close();
    // All bytes have been sent by now, so a failure to close the source does not change the result
    // for the client.
    try {
      h->Close();
    } catch (...) {
    }
    reply(226, "Transfer complete");
  }

  void cmdList(std::string arg, bool namesOnly) {
    // Options such as "-la" are accepted and ignored.
    while (!arg.empty() && arg.front() == '-') {
      // "-la /a" becomes "/a", and "-la" alone becomes empty, which abs turns into the current
      // directory. A name that itself begins with a hyphen is taken for an option.
      size_t sp = arg.find(' ');
      arg = sp == std::string::npos ? "" : arg.substr(sp + 1);
    }
    if (!checkDataAllowed()) return;
    std::string path = abs(arg);
    std::vector<FileInfo> entries;
    try {
      FileInfo fi = fs_->Stat(path);
      if (fi.isDir()) {
        entries = fs_->ReadDir(path);
      } else {
        // For a single file the listing shows the last element of the path, whatever name Stat
        // filled in.
        fi.name = base::filepath::Base(path);
        entries.push_back(fi);
      }
    } catch (...) {
      entries = fs_->ReadDir(path);
    }
    std::string out;
    for (const FileInfo& e : entries) {
      if (namesOnly) {
        out += e.name + "\r\n";
      } else {
        // Link count, owner and group are fixed text that fills the columns clients expect from a
        // Unix listing.
        out += fmt::format("{} 1 ftp ftp {:>12} {} {}\r\n", modeText(e.mode), e.size, lsTime(e.modTime), e.name);
      }
    }
    reply(150, "Opening data connection for the listing");
    std::unique_ptr<Conn> data = openData(false);
    if (!data) return;
    try {
      data->WriteAll(out);
    } catch (...) {
      return reply(426, "Transfer aborted: " + currentText());
    }
    data->Close();
    reply(226, "Listing complete");
  }
};

}  // namespace

void Server::Impl::serveConn(int fd, Settings settings) {
  // Whatever a connection meets ends that connection only.
  try {
    // Numbers start at 1 and are unique within this server; the driver builds its connection key
    // and the spool folder name from them.
    uint32_t id = ++nextID;
    auto ctrl = std::make_unique<Conn>(fd);
    Session s(shared_from_this(), std::move(ctrl), std::move(settings), id);
    s.Run();
  } catch (const std::exception& e) {
    log(fmt::format("[c2c] ftp: connection ended: {}", e.what()));
  } catch (...) {
  }
}

Server::Server(std::shared_ptr<Driver> driver, std::function<void(const std::string&)> log)
    : impl_(std::make_shared<Impl>()) {
  impl_->driver = std::move(driver);
  impl_->log = std::move(log);
  if (::pipe2(impl_->wakePipe, O_CLOEXEC) != 0) throw Error("pipe: " + base::ErrnoText(errno));
}

// Runs one session on the calling thread for a socket that is already connected, and returns when
// it ends. Settings are read anew for it, while ListenAndServe reads them once for all its
// connections.
void Server::ServeConn(int fd) { impl_->serveConn(fd, impl_->driver->GetSettings()); }

Server::~Server() {
  // ListenAndServe must have returned before this runs, because its accept loop uses the pipe
  // closed below. Sessions still open go on with their own reference to the Impl.
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (impl_->listenFd >= 0) ::close(impl_->listenFd);
  impl_->listenFd = -1;
  ::close(impl_->wakePipe[0]);
  ::close(impl_->wakePipe[1]);
}

void Server::ListenAndServe() {
  Settings st = impl_->driver->GetSettings();
  if (!st.publicHost.empty()) {
    in_addr a{};
    // Checked before the listener opens, because PASV only swaps the dots for commas and would
    // send a host name as a malformed reply.
    if (inet_pton(AF_INET, st.publicHost.c_str(), &a) != 1) {
      std::lock_guard<std::mutex> lk(impl_->mu);
      impl_->failed = true;
      impl_->cv.notify_all();
      throw Errorf("invalid passive public host {}: not an IPv4 address", base::Quote(st.publicHost));
    }
  }
  int fd;
  try {
    fd = listenTCP(st.listenAddr.empty() ? ":2121" : st.listenAddr);
  } catch (...) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    // Lets WaitListening return at once instead of sitting out its full time.
    impl_->failed = true;
    impl_->cv.notify_all();
    throw;
  }
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    // Stop may have come before the listener existed. It could not close anything then, so the
    // flag it left is honoured here.
    if (impl_->stopped) {
      ::close(fd);
      return;
    }
    impl_->listenFd = fd;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    impl_->addr = sockaddrText(&ss, nullptr);
    impl_->cv.notify_all();
  }
  impl_->log(fmt::format("[c2c] ftp: listening on {}", impl_->addr));
  // Blocks until Stop or a failure of the listener. Each accepted socket gets a detached thread
  // with its own copy of the settings and a reference to the Impl, so a slow client does not delay
  // the next one.
  acceptConnections(
      fd, impl_->wakePipe[0],
      [&] {
        std::lock_guard<std::mutex> lk(impl_->mu);
        return impl_->stopped;
      },
      [&](int cfd) { std::thread([impl = impl_, cfd, st] { impl->serveConn(cfd, st); }).detach(); },
      [&](const std::string& what) { impl_->log("[c2c] ftp: " + what); });
}

// Ends the accepting only; sessions in progress carry on. The flag and the wake-up byte are set
// before the check that throws, so a ListenAndServe still starting up returns too. A second call
// finds no listener and throws.
void Server::Stop() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  bool listening = impl_->listenFd >= 0;
  impl_->stopped = true;
  char b = 1;
  (void)!::write(impl_->wakePipe[1], &b, 1);
  if (!listening) throw Error("server is not listening");
  ::close(impl_->listenFd);
  impl_->listenFd = -1;
}

std::string Server::Addr() const {
  // Empty until the listener is open, and kept after Stop.
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->addr;
}

bool Server::WaitListening(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lk(impl_->mu);
  // Waits for success or failure, then tells them apart by listenFd: a timeout, a failed start and
  // a server already stopped all give false.
  return impl_->cv.wait_for(lk, d, [&] { return impl_->listenFd >= 0 || impl_->failed; }) && impl_->listenFd >= 0;
}

}  // namespace vux::c2csvc::ftp
