// The camera credential check (one signed call to the backend) and the
// session of one logged-in connection, FTP or SFTP alike.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/unicode.h"
#include "c2csvc/internal.h"
#include "client/client.h"
#include "net/net.h"
#include "svcsign/svcsign.h"

namespace vux::c2csvc {

namespace {

struct authRequest {
  std::string Password;
  int64_t Timestamp = 0;
  std::string Username;
};
VUX_JSON_RECORD(authRequest, json::Field("password", &authRequest::Password),
                json::Field("timestamp", &authRequest::Timestamp), json::Field("username", &authRequest::Username));

}  // namespace

}  // namespace vux::c2csvc

namespace vux::c2csvc {

VUX_JSON_RECORD(authResult, json::Field("user_id", &authResult::UserID),
                json::Field("access_token", &authResult::AccessToken),
                json::Field("expires_in", &authResult::ExpiresIn),
                json::Field("credential_id", &authResult::CredentialID),
                json::Field("album_id", &authResult::AlbumID), json::Field("album_name", &authResult::AlbumName));

authResult backendAuth::Authenticate(const std::string& username, const std::string& password) const {
  std::string body = json::Marshal(authRequest{password, svcsign::NowUnix(), username});
  net::Request req;
  svcsign::SignRequest(req, apiBase + "/api/c2c/auth", body, secret);
  req.timeout = timeout;
  req.ctx = Context::Background().WithTimeout(std::chrono::seconds(15));
  req.sink = net::Sink::Whole(int64_t{1} << 20, true);
  req.max_redirects = 0;
  net::Response resp = net::Client().Do(std::move(req));
  if (resp.status != 200) {
    std::string text = resp.body.substr(0, 4096);
    throw Errorf("backend auth: {}: {}", resp.Status(), base::TrimSpace(text));
  }
  authResult out;
  try {
    json::Unmarshal(resp.body, out);
  } catch (...) {
    throw Wrap(std::current_exception(), "decode auth response");
  }
  if (out.AccessToken.empty() || out.UserID.empty() || out.AlbumID.empty()) {
    throw Error("backend auth: incomplete response");
  }
  return out;
}

bool is401(const std::exception_ptr& e) {
  const auto* api = errors::As<client::APIError>(e);
  return api && api->Status == 401;
}

namespace {

// The elements of a clean virtual path ("/" has none).
size_t levelsOf(std::string_view clean) {
  return clean == "/" ? 0 : static_cast<size_t>(std::count(clean.begin(), clean.end(), '/'));
}

[[noreturn]] void tooLong() {
  throw pathLimitExceeded(fmt::format("invalid path: longer than {} bytes", kMaxPathBytes));
}
[[noreturn]] void tooDeep() {
  throw pathLimitExceeded(fmt::format("invalid path: deeper than {} levels", kMaxPathDepth));
}

}  // namespace

std::string cleanVirtual(const std::string& path) {
  // The operating system would read a name only up to a NUL byte: such a
  // path would name another file than the one asked for.
  if (path.find('\0') != std::string::npos) throw Error("invalid path");
  std::string p = path;
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  std::string clean = base::filepath::Clean("/" + p);
  if (clean.find("..") != std::string::npos) throw Error("invalid path");
  if (clean.size() > kMaxPathBytes) tooLong();
  if (levelsOf(clean) > kMaxPathDepth) tooDeep();
  return clean;
}

void checkMoveFits(const std::string& real, const std::string& target) {
  struct stat st {};
  if (::lstat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const size_t base = levelsOf(target);
  // Every path below the folder, as it would read under the target: a list
  // of folders still to read instead of recursion. The spool's own limits
  // bound what is found.
  std::vector<std::pair<std::string, size_t>> todo = {{"", 0}};
  while (!todo.empty()) {
    auto [rel, levels] = std::move(todo.back());
    todo.pop_back();
    DIR* d = ::opendir((real + rel).c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string child = rel + "/" + n;
      if (target.size() + child.size() > kMaxPathBytes || base + levels + 1 > kMaxPathDepth) {
        bool deep = base + levels + 1 > kMaxPathDepth;
        ::closedir(d);
        if (deep) tooDeep();
        tooLong();
      }
      struct stat cs {};
      if (::fstatat(dirfd(d), n.c_str(), &cs, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(cs.st_mode)) {
        todo.emplace_back(std::move(child), levels + 1);
      }
    }
    ::closedir(d);
  }
}

// ---------------------------------------------------------------- spoolRegistry

void spoolRegistry::add(const std::string& dir) {
  std::lock_guard<std::mutex> lk(mu_);
  if (stopped_) throw Error("the server is stopping");
  base::MkdirAll(dir, 0700);
  dirs_.insert(dir);
}

void spoolRegistry::remove(const std::string& dir) {
  try {
    base::RemoveAll(dir);
  } catch (...) {
  }
  std::lock_guard<std::mutex> lk(mu_);
  dirs_.erase(dir);
}

void spoolRegistry::making(const std::function<void()>& fn) {
  std::lock_guard<std::mutex> lk(mu_);
  if (stopped_) throw Error("the server is stopping");
  fn();
}

void spoolRegistry::stop() {
  std::set<std::string> dirs;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopped_ = true;
    dirs.swap(dirs_);
  }
  for (const auto& d : dirs) {
    try {
      base::RemoveAll(d);
    } catch (...) {
    }
  }
}

session::session(Config c, std::shared_ptr<const backendAuth> a, std::string user, std::string pass,
                 authResult result, std::string dir, uint32_t id, std::shared_ptr<spoolRegistry> spools)
    : cfg(std::move(c)),
      auth(std::move(a)),
      username(std::move(user)),
      connID(id),
      spoolDir(std::move(dir)),
      password_(std::move(pass)),
      spools_(std::move(spools)),
      result_(std::move(result)) {
  api_ = std::make_unique<client::Client>(cfg.APIBaseURL, "");
  api_->Timeout = std::chrono::seconds(60);
  api_->SetAccessToken(result_.AccessToken);
}

session::~session() = default;

std::string session::userID() const {
  std::lock_guard<std::mutex> lk(mu_);
  return result_.UserID;
}

std::pair<std::string, std::string> session::boundAlbum() const {
  std::lock_guard<std::mutex> lk(mu_);
  return {result_.AlbumID, result_.AlbumName};
}

std::pair<std::string, std::string> session::resolve(const std::string& virtualPath) const {
  std::string clean = cleanVirtual(virtualPath);
  return {clean, clean == "/" ? spoolDir : base::filepath::Join(spoolDir, clean)};
}

authResult session::reauth() {
  authResult fresh = auth->Authenticate(username, password_);
  {
    std::lock_guard<std::mutex> lk(mu_);
    result_ = fresh;
  }
  api_->SetAccessToken(fresh.AccessToken);
  return fresh;
}

void session::withClient(const std::function<void(client::Client&)>& fn) {
  try {
    fn(*api_);
    return;
  } catch (...) {
    if (!is401(std::current_exception())) throw;
  }
  try {
    reauth();
  } catch (...) {
    throw Wrap(std::current_exception(), "session re-auth failed");
  }
  fn(*api_);
}

void session::rememberIngested(const std::string& virtualPath, int64_t size,
                               std::chrono::system_clock::time_point modTime) {
  std::unique_lock<std::shared_mutex> lk(metaMu_);
  ingestedMeta_[virtualPath] = ingestedFileMeta{size, modTime};
}

std::optional<ingestedFileMeta> session::ingestedMetaFor(const std::string& virtualPath) const {
  std::shared_lock<std::shared_mutex> lk(metaMu_);
  auto it = ingestedMeta_.find(virtualPath);
  if (it == ingestedMeta_.end()) return std::nullopt;
  return it->second;
}

void session::forgetIngested(const std::string& virtualPath) {
  std::unique_lock<std::shared_mutex> lk(metaMu_);
  ingestedMeta_.erase(virtualPath);
}

void session::cleanup() {
  if (spoolDir.empty()) return;
  if (spools_) return spools_->remove(spoolDir);
  try {
    base::RemoveAll(spoolDir);
  } catch (...) {
  }
}

void session::making(const std::function<void()>& fn) {
  if (spools_) return spools_->making(fn);
  fn();
}

}  // namespace vux::c2csvc
