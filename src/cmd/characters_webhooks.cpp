// characters webhooks: a character's outgoing webhook connections (list,
// create, update, delete, a signed test delivery, secret rotation) and the
// checks they share: the receiver URL rule, the auth object and the event
// families.
#include <arpa/inet.h>

#include <unistd.h>

#include <cstring>
#include <memory>

#include "base/signals.h"
#include "base/text.h"
#include "base/unicode.h"
#include "cmd/characters.h"
#include "cmd/cmd.h"
#include "listener/listener.h"
#include "output/output.h"

namespace vux::cmd {

namespace {

// ---------------------------------------------------------------- URL reading

// What the receiver check needs of a URL read the way Go's net/url reads it.
struct webhookURL {
  // Stays empty when the text has no scheme, which validateOutboundWebhookURL then refuses.
  std::string scheme;  // lower case
  // Stays empty for an opaque URL such as mailto:x and for one without an authority part.
  std::string host;    // host[:port] as written, brackets kept, escapes undone
};

// Compares ranges directly, so the answer does not depend on the locale. It guards unhex, which
// does no checking of its own.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks the %XX escapes of s; throws `invalid URL escape "%zz"`.
void checkEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    // The bound comes first so that the two digits are read only if they exist. A text ending in
    // "%4" fails here, and substr then quotes just the characters that are left.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      throw Errorf("invalid URL escape {}", base::Quote(s.substr(i, 3)));
    }
    // Steps over the two digits; the loop's own increment steps over the percent sign.
    i += 2;
  }
}

// The caller must have checked c with isHex, as other characters yield a meaningless number. 'C'
// gives 12 and '9' gives 9.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Takes the port with its leading colon. Empty text, ":" and ":8080" pass, "8080" does not; the
// numeric range is not checked, so ":99999" passes too.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A character that may stand unescaped in a host name.
bool hostChar(unsigned char c) {
  // Bytes from 0x80 up are accepted, which lets host names written in UTF-8 through.
  if (c >= 0x80 || std::isalnum(c)) return true;
  // strchr also finds the terminating zero of its string, so without the test for 0 a NUL byte
  // would count as a host character.
  return std::strchr("-_.~!$&'()*+,;=:[]<>\"", c) != nullptr && c != 0;
}

// The host of an authority, escapes undone; the checks of Go's parseHost.
std::string parseHost(std::string_view host) {
  // A bracketed host holds an IPv6 address whose own colons must not be taken for a port. In
  // "[::1]:8443" only ":8443", the text after the last ']', is checked as the port.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) throw Error("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!validOptionalPort(port)) throw Errorf("invalid port {} after host", base::Quote(port));
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!validOptionalPort(port)) throw Errorf("invalid port {} after host", base::Quote(port));
  }
  // Must come before the loop below, which reads the two characters after each '%' without
  // checking bounds or digits.
  checkEscapes(host);
  std::string out;
  for (size_t i = 0; i < host.size(); i++) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (c == '%') {
      // A first digit below 8 means an ASCII byte, and of those only the escaped percent sign is
      // allowed in a host. "%41" is refused, while "%C3" passes and becomes 12 * 16 + 3 = 195.
      if (unhex(host[i + 1]) < 8 && host.substr(i, 3) != "%25") {
        throw Errorf("invalid URL escape {}", base::Quote(host.substr(i, 3)));
      }
      out.push_back(static_cast<char>(unhex(host[i + 1]) * 16 + unhex(host[i + 2])));
      i += 2;
      continue;
    }
    if (!hostChar(c)) throw Errorf("invalid character {} in host name", base::Quote(host.substr(i, 1)));
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Reads a URL as Go's url.Parse does, as far as the receiver check needs.
// Errors name the fault but never the URL, which may carry a credential.
webhookURL parseWebhookURL(std::string_view raw) {
  // The bytes are read as unsigned: with a signed char, every UTF-8 byte from 0x80 up would be
  // negative and fall under the 0x20 test.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) throw Error("net/url: invalid control character in URL");
  }
  std::string_view rest = raw;
  // The fragment goes first, so that a '?', ':' or '/' inside it cannot affect the steps that
  // follow.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    checkEscapes(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  webhookURL u;
  // Looks for a scheme, which is a letter followed by letters, digits, '+', '-' or '.' up to a
  // colon. Any other character before the colon ends the search with the scheme left empty, so
  // "/a:b" is read as a path.
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) throw Error("missing protocol scheme");
      u.scheme = base::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  // The query is dropped without an escape check; nothing the receiver check uses depends on it.
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.empty() || rest[0] != '/') {
    // With a scheme but no slash after it, as in "http:name", there is no authority to read. The
    // host stays empty, and validateOutboundWebhookURL then refuses this http URL as not being
    // local.
    if (!u.scheme.empty()) return u;  // opaque: no host
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) throw Error("first path segment in URL cannot contain colon");
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    // The path is kept only so that its escapes can be checked at the end. Without a slash it is
    // empty and the authority runs to the end of the text.
    std::string_view path = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    size_t at = authority.rfind('@');
    u.host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      for (unsigned char c : userinfo) {
        // strchr would match a NUL as the end of its list, but the control character loop at the
        // start has already refused one.
        if (!std::isalnum(c) && std::strchr("-._:~!$&'()*+,;=%@", c) == nullptr) {
          // The message leaves the user part out because it can hold a password.
          throw Error("net/url: invalid userinfo");
        }
      }
      checkEscapes(userinfo);
    }
    rest = path;
  }
  checkEscapes(rest);
  return u;
}

// The host of host[:port] without port and brackets (Go's URL.Hostname).
std::string hostname(const std::string& host) {
  std::string h = host;
  // The text after the last colon is dropped only if it reads as a port. "[::1]:8443" loses
  // ":8443" and then its brackets, giving "::1"; in a bare "[::1]" the tail ":1]" is no port, so
  // only the brackets go.
  if (size_t colon = h.rfind(':'); colon != std::string::npos && validOptionalPort(std::string_view(h).substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

// 127.0.0.0/8, ::1, or an IPv4-mapped 127.x address.
bool isLoopbackIP(const std::string& host) {
  // Large enough for both families: an IPv4 address fills 4 bytes and an IPv6 address all 16.
  unsigned char b[16];
  // inet_pton only parses numeric addresses and looks nothing up, so a name that merely resolves
  // to loopback is not accepted.
  if (inet_pton(AF_INET, host.c_str(), b) == 1) return b[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), b) != 1) return false;
  static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, loop, 16) == 0) return true;
  return std::memcmp(b, mapped, 12) == 0 && b[12] == 127;
}

// The flags that shape the receiver: URL and auth.
struct targetFlags {
  std::string url, auth = "none", bearerToken, headerName, headerValue, events;
  int64_t timeoutMS = 0;
};

// Shared by create and update; the create flag changes the URL help and the default event list.
// Update can leave that default empty because it sends events only when the flag was passed. The
// flag set points into f, so f must outlive the run.
void registerTargetFlags(cli::Command& c, targetFlags& f, bool create) {
  cli::FlagSet& fs = c.Flags();
  fs.StringVar(&f.url, "url", "", "", create ? "Webhook URL (https://, or http:// to localhost)" : "New webhook URL");
  fs.StringVar(&f.auth, "auth", "", "none", "How the platform authenticates to the receiver: none, bearer or header");
  fs.StringVar(&f.bearerToken, "bearer-token", "", "", "Token for --auth=bearer");
  fs.StringVar(&f.headerName, "header-name", "", "", "Header name for --auth=header");
  fs.StringVar(&f.headerValue, "header-value", "", "", "Header value for --auth=header");
  fs.StringVar(&f.events, "events", "", create ? "chat,skill" : "",
               "Comma-separated event families (chat: chat.completed, skill: skill.executed)");
  fs.IntVar(&f.timeoutMS, "timeout-ms", "", 0,
            "Per-delivery time-out in milliseconds (0 leaves the platform's default of 30000)");
}

}  // namespace

// ---------------------------------------------------------------- shared checks

void validateOutboundWebhookURL(const std::string& raw) {
  webhookURL u;
  try {
    u = parseWebhookURL(raw);
  } catch (...) {
    throw Wrap(std::current_exception(), "--url is not a valid URL");
  }
  // With https any host is accepted. The loopback test below applies to plain http only.
  if (u.scheme == "https") return;
  if (u.scheme == "http") {
    std::string host = hostname(u.host);
    if (host == "localhost" || isLoopbackIP(host)) return;
    throw Error("--url must use https:// (http:// is only allowed for localhost)");
  }
  // Covers a missing scheme and every other one. "localhost:8080/hook" ends here too, as the text
  // before its colon is read as the scheme.
  throw Error("--url must start with https://");
}

// Turns the auth flags into the object the platform stores. Only the values that belong to the
// chosen kind are checked and used: with none, a bearer token that was passed is dropped silently.
// An empty kind counts as none.
client::JSONObject buildAuthConfig(const std::string& kind, const std::string& bearerToken,
                                   const std::string& headerName, const std::string& headerValue) {
  if (kind.empty() || kind == "none") return client::JSONObject{{"type", "none"}};
  if (kind == "bearer") {
    if (bearerToken.empty()) throw Error("--bearer-token required when --auth=bearer");
    return client::JSONObject{{"type", "bearer"}, {"token", bearerToken}};
  }
  if (kind == "header") {
    if (headerName.empty() || headerValue.empty()) {
      throw Error("--header-name and --header-value required when --auth=header");
    }
    return client::JSONObject{{"type", "header"}, {"header_name", headerName}, {"header_value", headerValue}};
  }
  throw Errorf("--auth must be one of: none, bearer, header (got {})", base::Quote(kind));
}

// A missing list from parseCSV becomes an empty one, so callers always get a vector. The family
// names are not checked here.
std::vector<std::string> parseEvents(const std::string& text) {
  return parseCSV(text).value_or(std::vector<std::string>{});
}

// ---------------------------------------------------------------- commands

namespace {

std::unique_ptr<cli::Command> newWebhooksListCmd() {
  auto c = newCommand("list <characterId>", "List webhook (and other) connections for a character", cli::ExactArgs(1));
  c->longHelp =
      "Lists every connection of the character as the platform returns it, each webhook's signing secret "
      "(access_token) included, so that a receiver can be set up to verify deliveries.";
  c->run = [](cli::Command&, const std::vector<std::string>& args) {
    output::Print(resolveClient(true)->ListConnections(base::RootContext(), args[0]));
  };
  return c;
}

std::unique_ptr<cli::Command> newWebhooksCreateCmd() {
  auto c = newCommand("create <characterId>", "Create a webhook connection", cli::ExactArgs(1));
  c->longHelp =
      "Creates a webhook: the platform POSTs the character's events (chat.completed, skill.executed) to --url, "
      "each delivery signed with HMAC-SHA-256 under the connection's signing secret. The platform generates the "
      "secret; 'vux characters webhooks list' shows it for verification on the receiver's side.";
  auto name = std::make_shared<std::string>();
  auto f = std::make_shared<targetFlags>();
  c->Flags().StringVar(name.get(), "name", "", "", "Connection name (required)");
  registerTargetFlags(*c, *f, true);
  c->MarkFlagRequired("name");
  c->MarkFlagRequired("url");
  c->run = [name, f](cli::Command&, const std::vector<std::string>& args) {
    // URL and auth are checked before the client is resolved, so a mistake in the flags creates
    // nothing on the platform.
    validateOutboundWebhookURL(f->url);
    client::JSONObject auth = buildAuthConfig(f->auth, f->bearerToken, f->headerName, f->headerValue);
    client::CreateConnectionInput in;
    in.ConnectionType = "webhook";
    in.ConnectionName = *name;
    in.ConnectionConfig = client::JSONObject{{"url", f->url}, {"auth", json::ToValue(auth)}};
    in.AllowedActions = parseEvents(f->events);
    // The field is set only for a positive value; with the default of 0 the platform applies its
    // own time-out.
    if (f->timeoutMS > 0) in.ResponseTimeoutMS = f->timeoutMS;
    output::Print(resolveClient(true)->CreateConnection(base::RootContext(), args[0], in));
  };
  return c;
}

std::unique_ptr<cli::Command> newWebhooksUpdateCmd() {
  auto c = newCommand("update <characterId> <connId>", "Update a webhook connection", cli::ExactArgs(2));
  c->longHelp =
      "Sends only the flags you pass; the rest stays unchanged. The receiver target (URL and auth) is sent as "
      "one unit: passing any of --url, --auth, --bearer-token, --header-name or --header-value sends the auth "
      "built from the auth flags (none unless --auth says otherwise), so keeping bearer or header auth takes "
      "--auth and its values again.";
  auto name = std::make_shared<std::string>();
  auto f = std::make_shared<targetFlags>();
  auto active = std::make_shared<boolFlag>();
  c->Flags().StringVar(name.get(), "name", "", "", "New connection name");
  registerTargetFlags(*c, *f, false);
  boolFlagVar(c->Flags(), active.get(), "active", "Enable or disable deliveries (true|false)");
  c->run = [name, f, active](cli::Command& cmd, const std::vector<std::string>& args) {
    client::UpdateConnectionInput in;
    if (cmd.Changed("name")) in.ConnectionName = *name;
    bool target = false;
    // Any one of these flags marks the whole target as changed, because URL and auth travel in the
    // same config object.
    for (const char* flag : {"url", "auth", "bearer-token", "header-name", "header-value"}) {
      target = target || cmd.Changed(flag);
    }
    if (target) {
      if (cmd.Changed("url")) validateOutboundWebhookURL(f->url);
      // Built from the flags alone, not from what the connection has now. Passing only
      // --bearer-token leaves --auth at its default of none, so the object sent is {"type":
      // "none"}, without the token.
      client::JSONObject auth = buildAuthConfig(f->auth, f->bearerToken, f->headerName, f->headerValue);
      in.ConnectionConfig = client::JSONObject{{"auth", json::ToValue(auth)}};
      // The URL is added only when it was passed, so a change of auth alone does not send an empty
      // one.
      if (cmd.Changed("url")) in.ConnectionConfig["url"] = f->url;
    }
    if (cmd.Changed("events")) in.AllowedActions = parseEvents(f->events);
    in.IsActive = active->get();
    // Goes by whether the flag was passed, so an explicit 0 is sent here, while create leaves the
    // field unset for 0.
    if (cmd.Changed("timeout-ms")) in.ResponseTimeoutMS = f->timeoutMS;
    output::Print(resolveClient(true)->UpdateConnection(base::RootContext(), args[0], args[1], in));
  };
  return c;
}

std::unique_ptr<cli::Command> newWebhooksDeleteCmd() {
  auto c = newCommand("delete <characterId> <connId>", "Delete a webhook connection", cli::ExactArgs(2));
  auto yes = std::make_shared<bool>(false);
  c->Flags().BoolVar(yes.get(), "yes", "", false, "Skip the confirmation prompt");
  c->run = [yes](cli::Command&, const std::vector<std::string>& args) {
    // A refusal returns normally: nothing is deleted, nothing is printed and no error is raised.
    if (!confirm(*yes, "Delete connection " + args[1] + "?")) return;
    resolveClient(true)->DeleteConnection(base::RootContext(), args[0], args[1]);
    output::Print(deletedResult{args[1]});
  };
  return c;
}

std::unique_ptr<cli::Command> newWebhooksTestCmd() {
  auto c = newCommand("test <characterId> <connId>",
                   "Send a synthetic connection.test event and report the receiver's response", cli::ExactArgs(2));
  c->longHelp =
      "Makes the platform send a real signed POST of a synthetic connection.test event to the configured URL. "
      "The test ignores is_active and allowed_actions and is not counted in the connection's error count. The "
      "result carries the signed timestamp and signature, so the HMAC can be checked offline against the logged "
      "body.";
  c->run = [](cli::Command&, const std::vector<std::string>& args) {
    output::Print(resolveClient(true)->TestConnection(base::RootContext(), args[0], args[1]));
  };
  return c;
}

std::unique_ptr<cli::Command> newWebhooksRotateSecretCmd() {
  auto c = newCommand("rotate-secret <characterId> <connId>", "Regenerate the HMAC signing secret for a connection",
                   cli::ExactArgs(2));
  c->longHelp =
      "The old secret stops verifying at once: give the receiver the new one before the next delivery. The new "
      "secret is shown only this once.";
  auto yes = std::make_shared<bool>(false);
  c->Flags().BoolVar(yes.get(), "yes", "", false, "Skip the confirmation prompt");
  c->run = [yes](cli::Command&, const std::vector<std::string>& args) {
    // Asked before the request because rotation cannot be undone from here: deliveries signed
    // afterwards no longer verify with the old secret.
    if (!confirm(*yes, "Rotate signing secret for connection " + args[1] + "? Old secret stops working immediately.")) {
      return;
    }
    output::Print(resolveClient(true)->RotateConnectionSecret(base::RootContext(), args[0], args[1]));
  };
  return c;
}


// Ties a local server to a temporary webhook. The order matters: the flags are checked first, then
// the connection is created to obtain the signing secret, then the server starts with that secret.
// From the creation on, each way out either deletes the connection or, with --keep, leaves it on
// purpose, except that a reply without a secret is deleted regardless.
std::unique_ptr<cli::Command> newWebhooksListenCmd() {
  auto c = newCommand("listen <characterId>",
                   "Receive webhook events on a local server (requires a public URL pointing at it)",
                   cli::ExactArgs(1));
  c->longHelp =
      "Starts a local HTTP server and registers a webhook on the character pointing at --url followed by "
      "--path. Every delivery's HMAC signature is verified, and the verified events are printed on standard "
      "output until Ctrl+C. The public URL is yours to provide: a tunnel or reverse proxy that forwards to the "
      "local port. The connection is deleted on exit unless --keep is given.";
  struct listenFlags {
    std::string url, path = "/hook", events = "chat,skill", name;
    int64_t port = 0;
    bool keep = false, json = false;
  };
  auto f = std::make_shared<listenFlags>();
  cli::FlagSet& fs = c->Flags();
  fs.StringVar(&f->url, "url", "", "", "Public URL that forwards to this listener (http:// or https://)");
  fs.IntVar(&f->port, "port", "", 0, "Local port to bind (0 picks a free one)");
  fs.StringVar(&f->path, "path", "", "/hook", "URL path the listener handles");
  fs.StringVar(&f->events, "events", "", "chat,skill", "Comma-separated event families to subscribe to");
  fs.StringVar(&f->name, "name", "", "", "Connection name (default vux-cli-listen-<pid>)");
  fs.BoolVar(&f->keep, "keep", "", false, "Do not delete the connection on exit");
  fs.BoolVar(&f->json, "json", "", false, "Print each event's raw body only");
  c->MarkFlagRequired("url");
  c->run = [f](cli::Command&, const std::vector<std::string>& args) {
    // After the first SIGINT or SIGTERM, later ones do not cut the clean-up
    // short.
    base::IgnoreRepeatedSignals();
    Context root = base::RootContext();
    if (!f->url.starts_with("https://") && !f->url.starts_with("http://")) {
      throw Error("--url must start with http:// or https://");
    }
    // Converted before the connection exists, so a port that is refused leaves nothing behind.
    const int listenPort = portFlag(f->port);
    std::string path = f->path;
    // Both the local server and the public URL need a leading slash: "hook" becomes "/hook" and an
    // empty path becomes "/".
    if (path.empty() || path[0] != '/') path = "/" + path;
    // Trailing slashes are removed before the path is added, so a base ending in "/" with the path
    // "/hook" gives one slash between them and not two.
    std::string publicURL = f->url;
    while (!publicURL.empty() && publicURL.back() == '/') publicURL.pop_back();
    publicURL += path;
    auto cl = resolveClient(true);
    const std::string& characterID = args[0];
    // The process id keeps the default names of listeners running side by side on one machine
    // apart.
    std::string name = f->name.empty() ? fmt::format("vux-cli-listen-{}", ::getpid()) : f->name;
    client::CreateConnectionInput in;
    in.ConnectionType = "webhook";
    in.ConnectionName = name;
    in.ConnectionConfig =
        client::JSONObject{{"url", publicURL}, {"auth", json::ToValue(buildAuthConfig("none", "", "", ""))}};
    in.AllowedActions = parseEvents(f->events);
    // A stop does not cut the creation short (within the client's own time
    // limit): the connection would be left on the platform without its id.
    // It is deleted again below instead.
    if (root.Done()) return;
    client::Connection conn = cl->CreateConnection(Context::Background(), characterID, in);
    // Without the secret no delivery could be verified, so the new connection is of no use and is
    // removed even with --keep.
    if (conn.AccessToken.empty()) {
      try {
        // A failed delete is swallowed so that the error about the missing secret below is the one
        // reported.
        cl->DeleteConnection(Context::Background(), characterID, conn.ID);
      } catch (...) {
      }
      throw Error("connection created but signing secret missing in response (cannot verify HMAC)");
    }
    // Called on three paths: a stop before the server starts, a failed start and the normal end.
    // It captures locals by reference, so it must not outlive this run.
    auto cleanup = [&] {
      if (f->keep) {
        output::Progressf("[vux] keeping connection {} (--keep)", conn.ID);
        return;
      }
      try {
        // Uses a fresh context because the root one is usually done by now and would cancel the
        // request. The five seconds bound how long the exit can hang.
        cl->DeleteConnection(Context::Background().WithTimeout(std::chrono::seconds(5)), characterID, conn.ID);
        output::Progressf("[vux] deleted connection {}", conn.ID);
      } catch (const std::exception& e) {
        // Reported and not thrown, so that after a failed start the caller still sees the start
        // error and not this one.
        output::Progressf("[vux] warning: failed to delete connection {}: {}", conn.ID, e.what());
      }
    };
    // Copied out so that the handler holds a plain bool and no reference to the flags.
    const bool bodyOnly = f->json;
    listener::Server server;
    server.Path = path;
    server.SigningSecret = conn.AccessToken;
    server.Handler = [bodyOnly](const listener::Event& ev) { listener::PrintEvent(ev, bodyOnly); };
    server.OnInvalid = listener::PrintRejection;
    // A stop may have arrived while the connection was being created, since that call ignores the
    // root context. The connection is then cleaned up without starting the server.
    if (root.Done()) {
      cleanup();
      return;
    }
    int port = 0;
    try {
      // Returns the port actually bound, which is the one to show when 0 was asked for and a free
      // port was picked.
      port = server.Start(listenPort);
    } catch (...) {
      cleanup();
      throw;
    }
    output::Progressf("[vux] listening on :{} (path={})", port, path);
    output::Progressf("[vux] webhook {} registered at {}", conn.ID, publicURL);
    output::Progressf("[vux] events: {}", f->events);
    output::Progressf("[vux] press Ctrl+C to stop and delete the connection");
    // Each wait lasts up to an hour and simply starts again until the root context is done, so the
    // loop needs no body.
    while (!root.WaitFor(std::chrono::hours(1))) {
    }
    output::Progressf("[vux] shutting down...");
    // The server stops before the connection is deleted, so a delivery arriving during the
    // clean-up is no longer handled or printed.
    server.Stop();
    cleanup();
  };
  return c;
}
}  // namespace

std::unique_ptr<cli::Command> newCharactersWebhooksCmd() {
  auto g = newCommand("webhooks", "Manage a character's webhook connections");
  // The local receiver (listen) comes last.
  g->AddCommands(newWebhooksListCmd(), newWebhooksCreateCmd(), newWebhooksUpdateCmd(), newWebhooksDeleteCmd(),
                 newWebhooksTestCmd(), newWebhooksRotateSecretCmd(), newWebhooksListenCmd());
  return g;
}

}  // namespace vux::cmd
