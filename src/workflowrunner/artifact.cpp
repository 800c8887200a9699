// Workflow artifacts: a file of the run stored in its artifact hub through a
// presigned upload address.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/osenv.h"
#include "base/regular_file.h"
#include "base/unicode.h"
#include "client/library.h"
#include "httpd/httpd.h"
#include "workflowrunner/workflowrunner.h"

namespace vux::workflowrunner {

namespace fp = base::filepath;

namespace {

// Set on the one client that carries all three requests, so it has to leave time for the file
// transfer as well as the short JSON calls.
constexpr std::chrono::seconds kArtifactTimeout{600};
constexpr int64_t kMaxPostReply = 65536;
// The storage reply is used only as a quote in an error message, so a short piece is enough.
constexpr size_t kQuotedUploadReply = 512;

// Filled by position in requestUploadURL. Swapping two string members would still compile and send
// the values under the wrong keys.
struct uploadURLBody {
  std::string FileName;
  std::string ContentType;
  int64_t DeclaredBytes = 0;
  std::string Label;
};
VUX_JSON_RECORD(uploadURLBody, json::Field("file_name", &uploadURLBody::FileName),
                json::Field("content_type", &uploadURLBody::ContentType),
                json::Field("declared_bytes", &uploadURLBody::DeclaredBytes),
                json::Field("label", &uploadURLBody::Label));

// Also filled by position, and all three members are strings, so their order must match the call
// in completeUpload.
struct completeBody {
  std::string R2Key;
  std::string Label;
  std::string MimeType;
};
VUX_JSON_RECORD(completeBody, json::Field("r2_key", &completeBody::R2Key), json::Field("label", &completeBody::Label),
                json::Field("mime_type", &completeBody::MimeType));

// The two fields in which a failed call may explain itself; authedPost prefers Message.
struct refusal {
  std::string Message;
  std::string Error;
};
VUX_JSON_RECORD(refusal, json::Field("message", &refusal::Message), json::Field("error", &refusal::Error));

// The run id is escaped to stay one path segment, while step is appended as it is. APIURL must not
// end in a slash.
std::string runPath(const ArtifactConfig& cfg, std::string_view step) {
  return cfg.APIURL + "/api/workflows/runs/" + client::escapeSegment(cfg.RunID) + "/artifacts/" + std::string(step);
}

}  // namespace

ArtifactConfig LoadArtifactConfig() {
  ArtifactConfig c;
  c.RunID = base::Getenv("WORKFLOW_RUN_ID");
  // Trailing slashes are cut so that runPath does not produce a double one. A value made only of
  // slashes ends up empty and is reported as not set.
  c.APIURL = base::Getenv("TOR_VAN_API_URL");
  while (!c.APIURL.empty() && c.APIURL.back() == '/') c.APIURL.pop_back();
  c.Token = base::Getenv("VUX_TOKEN");
  // Points at the members, so the test sees the trimmed URL. The first empty one in this order is
  // the one reported.
  const std::pair<const char*, const std::string*> required[] = {
      {"WORKFLOW_RUN_ID", &c.RunID}, {"TOR_VAN_API_URL", &c.APIURL}, {"VUX_TOKEN", &c.Token}};
  for (const auto& [name, value] : required) {
    if (value->empty()) throw Errorf("{} is not set", name);
  }
  // Runs after the empty check, so a missing URL gets the plainer message. The token is later sent
  // to this address.
  requireSecureURL("TOR_VAN_API_URL", c.APIURL);
  return c;
}

std::string artifactContentType(std::string_view fileName) {
  // Only the last extension counts: "logs.tar.gz" is looked up as ".gz". Without a dot or a known
  // type, the generic binary type is used.
  size_t dot = fileName.rfind('.');
  std::string type = dot == std::string_view::npos ? "" : httpd::TypeByExtension(fileName.substr(dot));
  return type.empty() ? "application/octet-stream" : type;
}

std::string authedPost(const Context& ctx, const net::Client& http, const std::string& url, const std::string& body,
                       const std::string& token) {
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.Add("Authorization", "Bearer " + token);
  req.headers.Add("Content-Type", "application/json");
  req.body = net::Body::String(body);
  req.ctx = ctx;
  req.sink = net::Sink::Whole(kMaxPostReply, true);
  // The token goes to the address named, never to where a redirect points.
  req.max_redirects = 0;
  net::Response resp = http.Do(std::move(req));
  // Anything outside 200 to 299 is a failure, including a redirect reply that arrives here.
  if (resp.status >= 200 && resp.status <= 299) return resp.body;
  refusal r;
  try {
    json::Unmarshal(resp.body, r);
  } catch (const std::exception&) {
    // Parsing may have filled a field before it failed, so the record is reset and the plain
    // status message below is used.
    r = refusal{};
  }
  // A message is thrown alone, an error text with its status: "quota" with 403 reads "quota
  // (status 403)".
  if (!r.Message.empty()) throw Error(r.Message);
  if (!r.Error.empty()) throw Errorf("{} (status {})", r.Error, resp.status);
  throw Errorf("request failed with status {}", resp.status);
}

uploadTarget requestUploadURL(const Context& ctx, const net::Client& http, const ArtifactConfig& cfg,
                              const std::string& fileName, const std::string& contentType, int64_t size,
                              const std::string& label) {
  std::string reply = authedPost(ctx, http, runPath(cfg, "upload-url"),
                                 json::Marshal(uploadURLBody{fileName, contentType, size, label}), cfg.Token);
  uploadTarget t;
  try {
    json::Unmarshal(reply, t);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "malformed upload-url response");
  }
  // Both are needed: the URL receives the file, and the key names it in the completion call.
  if (t.URL.empty() || t.R2Key.empty()) throw Error("the server did not return an upload URL");
  return t;
}

void uploadToStorage(const Context& ctx, const net::Client& http, const std::string& url, const std::string& path,
                     const std::string& contentType, int64_t size) {
  // Read in pieces for the upload body; only a regular file (a FIFO would
  // hold the upload open for good, a device never ends).
  std::shared_ptr<base::RegularFile> file;
  try {
    // Shared ownership, because the body callback holds a copy: the descriptor stays open for as
    // long as the request can still read from it.
    file = std::make_shared<base::RegularFile>(base::RegularFile::Open(path));
  } catch (...) {
    throw Wrapf(std::current_exception(), "cannot open {}", path);
  }
  net::Request req;
  req.method = "PUT";
  // The presigned address carries its own permission, so no Authorization header is added and the
  // token does not reach the storage host.
  req.url = url;
  req.headers.Add("Content-Type", contentType);
  // Exactly the size that was declared: a file that shrank meanwhile fails
  // the transfer instead of storing something else.
  req.body = net::Body::Reader(
      [file, path](char* buf, size_t n) -> size_t {
        // A read interrupted by a signal is repeated. Zero is returned at the end of the file, and
        // other errors are thrown with the path.
        for (;;) {
          ssize_t got = ::read(file->fd(), buf, n);
          if (got >= 0) return static_cast<size_t>(got);
          if (errno != EINTR) throw base::PathError("read", path, errno);
        }
      },
      size);
  req.ctx = ctx;
  req.sink = net::Sink::Whole(kQuotedUploadReply, true);
  net::Response resp;
  try {
    resp = http.Do(std::move(req));
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "upload failed");
  }
  if (resp.status < 200 || resp.status > 299) {
    throw Errorf("upload rejected with status {}: {}", resp.status, base::TrimSpace(resp.body));
  }
}

ArtifactResult completeUpload(const Context& ctx, const net::Client& http, const ArtifactConfig& cfg,
                              const std::string& r2Key, const std::string& label, const std::string& contentType) {
  std::string reply =
      authedPost(ctx, http, runPath(cfg, "complete"), json::Marshal(completeBody{r2Key, label, contentType}), cfg.Token);
  ArtifactResult out;
  try {
    json::Unmarshal(reply, out);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "malformed completion response");
  }
  // The label of the result is the one the caller passed, whatever the reply contained.
  out.Label = label;
  return out;
}

// Checks the file, asks for an upload address, sends the bytes, then reports completion. Each step
// throws on failure, so completion is reported only after storage has accepted the file.
ArtifactResult PutArtifact(const Context& ctx, const ArtifactConfig& cfg, const std::string& path,
                           const std::string& label) {
  base::FileInfo info;
  try {
    // The local checks come first, so an unusable path fails before any request is made.
    info = base::Stat(path);
  } catch (const std::exception&) {
    throw Wrapf(std::current_exception(), "cannot read {}", path);
  }
  if (info.is_dir()) throw Errorf("{} is a directory — upload files individually", path);
  if (!info.is_regular()) throw Errorf("{} is not a regular file — upload regular files only", path);
  // A file of exactly the limit passes. The message divides down to whole MB, so a file one byte
  // over shows the same number as the limit.
  if (info.size > kMaxArtifactBytes) {
    throw Errorf("{} is {} MB; artifacts are capped at {} MB", path, info.size / 1048576, kMaxArtifactBytes / 1048576);
  }
  std::string name = fp::Base(path);
  std::string contentType = artifactContentType(name);

  net::ClientOptions o;
  o.timeout = kArtifactTimeout;
  net::Client http(o);
  uploadTarget t = requestUploadURL(ctx, http, cfg, name, contentType, info.size, label);
  // Must be the same size that was declared above. The path is opened afresh here, which is why
  // uploadToStorage tests for a regular file again.
  uploadToStorage(ctx, http, t.URL, path, contentType, info.size);
  return completeUpload(ctx, http, cfg, t.R2Key, label, contentType);
}

}  // namespace vux::workflowrunner
