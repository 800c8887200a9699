// The camera ingest server: cameras upload photos and videos over FTP with
// explicit TLS (and, when configured, SFTP); every camera's credentials are
// checked by a signed call to the backend, which binds them to a user and an
// album, and every received file is spooled, checked against the library and
// uploaded into that album.
//
// The server reads its settings from the environment (C2C_*, TOR_VAN_API_URL)
// once, at start; `serve c2c-service` runs it until SIGINT or SIGTERM.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vux::c2csvc {

// The settings of one server, read once at start and copied by value into
// every part that needs them.
struct Config {
  std::string APIBaseURL;     // TOR_VAN_API_URL without trailing "/"
  std::string SharedSecret;   // C2C_AUTH_SHARED_SECRET, else TOR_VAN_WEBHOOK_SHARED_SECRET
  std::string ListenAddr;     // FTP control listener ("" = ":2121")
  std::string PublicHost;     // IPv4 literal announced by passive replies
  int PassivePortStart = 0;   // 0 = any free port
  int PassivePortEnd = 0;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  bool AllowPlainFTP = false;
  std::string SpoolDir;
  int64_t MaxFileBytes = int64_t{2147483648};
  bool Verbose = false;
  std::string SFTPListenAddr;  // "" = no SFTP
  std::string SFTPHostKeyDir;
  std::vector<std::string> SFTPKex;
  std::vector<std::string> SFTPCiphers;
  std::vector<std::string> SFTPMACs;
};

// Reads and checks the environment (first failure wins).
Config ConfigFromEnv();

// "start-end" → the two ports; "expected \"start-end\", got %q" without a
// hyphen, "invalid range %q" otherwise.
std::pair<int, int> parsePortRange(const std::string& text);
// The variable split on ",", items trimmed, empty items dropped.
std::vector<std::string> splitCSVEnv(const std::string& name);
// Removes session-* directories of the spool older than 24 hours; when
// sole (no other server uses the spool, so none belongs to a live session)
// also every younger one named as servers name them (session-N-N,
// session-sftp-N-N).
void cleanSpoolOrphans(const std::string& dir, bool sole = false);

class Server {
 public:
  // Reads the environment into a Config and builds the server.
  static std::unique_ptr<Server> New();
  static std::unique_ptr<Server> NewWithConfig(Config cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves FTP (and SFTP when configured) until Close or a listener fails.
  void ListenAndServe();
  // Stops the listeners and the spool: the spool folders of the sessions
  // still open are removed (their uploads in flight end with the process)
  // and nothing new is made there. Safe from another thread.
  void Close();
  std::string Addr() const;
  std::string SFTPAddr() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vux::c2csvc
