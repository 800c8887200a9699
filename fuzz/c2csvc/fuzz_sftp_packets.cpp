// The bytes a logged-in SFTP client sends on a session channel, fed to the
// camera server's SFTP request server over a spool folder in a temporary
// folder, without the SSH transport. Whatever the bytes: no crash, leak or
// undefined behaviour; the first packet taken is the client's version and
// is answered with the server's; every later packet taken gets exactly one
// well-formed reply with its id, in order; the first packet that breaks the
// framing ends the channel; nothing is made outside the spool folder.
//
// The channel hands the bytes over in pieces of changing size, so that
// packets arrive split across reads as they do over SSH.
#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "c2csvc/internal.h"

namespace c2c = vux::c2csvc;

namespace {

// The server's framing: the largest packet it takes (a write of 1 MiB with
// its header).
constexpr uint32_t kMaxPacket = (1u << 20) + 1024;
constexpr uint8_t kInit = 1, kVersion = 2;
constexpr uint8_t kStatus = 101, kHandle = 102, kData = 103, kName = 104, kAttrs = 105;

class memStream : public c2c::sftpStream {
 public:
  explicit memStream(std::string_view in) : in_(in) {}

  size_t read(char* buf, size_t n) override {
    static constexpr size_t kPieces[] = {1, 3, 4096, 2, 70000, 5, 9, 1 << 20};
    size_t k = std::min({n, in_.size() - at_, kPieces[reads_++ % std::size(kPieces)]});
    std::memcpy(buf, in_.data() + at_, k);
    at_ += k;
    return k;
  }

  bool write(const char* buf, size_t n) override {
    out.append(buf, n);
    return true;
  }

  std::string out;

 private:
  std::string_view in_;
  size_t at_ = 0;
  size_t reads_ = 0;
};

// Big-endian fields of a byte string; any read past the end fails the
// check.
class reader {
 public:
  explicit reader(std::string_view b) : b_(b) {}
  bool u32(uint32_t* v) {
    if (b_.size() - at_ < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; i++) *v = (*v << 8) | static_cast<unsigned char>(b_[at_++]);
    return true;
  }
  bool u64() {
    uint32_t a, b;
    return u32(&a) && u32(&b);
  }
  bool str(std::string_view* s = nullptr) {
    uint32_t n;
    if (!u32(&n) || b_.size() - at_ < n) return false;
    if (s) *s = b_.substr(at_, n);
    at_ += n;
    return true;
  }
  bool attrs() {
    uint32_t flags, n;
    if (!u32(&flags)) return false;
    if ((flags & 0x1) && !u64()) return false;
    if ((flags & 0x2) && !(u32(&n) && u32(&n))) return false;
    if ((flags & 0x4) && !u32(&n)) return false;
    if ((flags & 0x8) && !(u32(&n) && u32(&n))) return false;
    if (flags & 0x80000000u) {
      if (!u32(&n)) return false;
      for (uint32_t i = 0; i < n; i++) {
        if (!str() || !str()) return false;
      }
    }
    return true;
  }
  bool done() const { return at_ == b_.size(); }

 private:
  std::string_view b_;
  size_t at_ = 0;
};

// One framed packet from the front of s (false when s holds no whole one).
bool takePacket(std::string_view* s, uint32_t* len, std::string_view* packet) {
  reader r(*s);
  if (!r.u32(len)) return false;
  if (*len == 0 || *len > kMaxPacket || s->size() - 4 < *len) return false;
  *packet = s->substr(4, *len);
  s->remove_prefix(4 + *len);
  return true;
}

// The ids of the requests the server must answer, in order: packets are
// taken until one is too short for an id, too long, or cut off by the end.
bool expectedReplies(std::string_view in, std::vector<uint32_t>* ids) {
  uint32_t len;
  std::string_view p;
  if (!takePacket(&in, &len, &p) || static_cast<uint8_t>(p[0]) != kInit) return false;
  while (takePacket(&in, &len, &p) && len >= 5) {
    uint32_t id;
    reader(p.substr(1)).u32(&id);
    ids->push_back(id);
  }
  return true;
}

bool wellFormed(uint8_t type, reader& r) {
  std::string_view s;
  uint32_t n;
  switch (type) {
    case kStatus:
      return r.u32(&n) && n <= 8 && r.str() && r.str();
    case kHandle:
      return r.str(&s) && !s.empty() && s.size() <= 256;
    case kData:
      return r.str(&s) && s.size() <= 64 * 1024;
    case kName:
      if (!r.u32(&n)) return false;
      for (uint32_t i = 0; i < n; i++) {
        if (!r.str() || !r.str() || !r.attrs()) return false;
      }
      return true;
    case kAttrs:
      return r.attrs();
    default:
      return false;
  }
}

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

void checkReplies(std::string_view in, std::string_view out) {
  std::vector<uint32_t> ids;
  bool inited = expectedReplies(in, &ids);
  uint32_t len;
  std::string_view p;
  if (!inited) return check(out.empty(), "an answer without the client's version");
  check(takePacket(&out, &len, &p), "no version answer");
  reader v(p.substr(1));
  uint32_t version;
  check(static_cast<uint8_t>(p[0]) == kVersion && v.u32(&version) && version == 3, "version answer");
  while (!v.done()) check(v.str() && v.str(), "version extensions");
  for (uint32_t id : ids) {
    check(takePacket(&out, &len, &p) && len >= 5, "a request without its reply");
    reader r(p.substr(1));
    uint32_t got;
    check(r.u32(&got) && got == id, "a reply with another request's id");
    check(wellFormed(static_cast<uint8_t>(p[0]), r) && r.done(), "a malformed reply");
  }
  check(out.empty(), "more replies than requests");
}

// Entries of a folder other than the one named keep.
void checkOnly(const std::string& dir, const std::string& keep) {
  DIR* d = ::opendir(dir.c_str());
  check(d != nullptr, "the temporary folder is gone");
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    check(n == "." || n == ".." || n == keep, "a file outside the spool folder");
  }
  ::closedir(d);
}

struct fixture {
  // In memory where the machine has a memory file system: a disk makes each
  // run wait on folders made and removed.
  vux::base::TempDir root{vux::base::IsDir("/dev/shm") ? "/dev/shm" : "", "vux-fuzz-sftp-*"};
  std::string outer = root.Join("sessions");
  std::string spool = outer + "/session-sftp-1";
  c2c::Config cfg;
  std::shared_ptr<c2c::backendAuth> auth = std::make_shared<c2c::backendAuth>();

  fixture() {
    // The platform is out of reach at once: an ingest fails without waiting
    // on the network.
    cfg.APIBaseURL = "http://127.0.0.1:1";
    cfg.MaxFileBytes = 1 << 20;
    cfg.SpoolDir = outer;
    auth->apiBase = cfg.APIBaseURL;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fixture fx;
  fixture* f = &fx;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  vux::base::RemoveAll(f->outer);
  vux::base::MkdirAll(f->spool, 0700);
  c2c::authResult res;
  res.UserID = "user-1";
  res.AccessToken = "token";
  res.AlbumID = "album-1";
  res.AlbumName = "Camera Roll";
  auto sess = std::make_shared<c2c::session>(f->cfg, f->auth, "cam", "pw", res, f->spool, 1);
  memStream io(in);
  {
    c2c::sftpRequestServer srv(io, sess);
    while (srv.serveOne()) {
    }
  }
  checkReplies(in, io.out);
  checkOnly(f->root.path(), "sessions");
  checkOnly(f->outer, "session-sftp-1");
  return 0;
}
