#include "download/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/text.h"
#include "base/unicode.h"
#include "output/output.h"

namespace vux::download {

namespace {

namespace fp = base::filepath;

// A file created beside its final name, removed unless it was renamed.
// Every failure names `shown`, the name the user knows (never the
// temporary one).
class PartialFile {
 public:
  PartialFile(const std::string& dir, const std::string& shown) : dir_(dir), shown_(shown) {
    for (int attempt = 0; attempt < 10000; attempt++) {
      // Beside the final name, in the directory as written (not cleaned).
      std::string name = dir + "/" + base::RandomName(".dl-*");
      int f = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (f >= 0) {
        path_ = name;
        fd_ = f;
        return;
      }
      if (errno != EEXIST) throw base::PathError("open", shown, errno);
    }
    throw base::PathError("open", shown, EEXIST);
  }
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  void Write(std::string_view data) { base::WriteAll(fd_, data, shown_); }

  // The file that is replaced keeps its permissions and, where this user
  // may give it, its owner; set-id bits are never carried over.
  void KeepOwnerAndMode(const struct stat& old) { old_ = old; }

  // Makes the bytes durable, closes the file and gives it its final name.
  void Commit(const std::string& path) {
    if (old_) {
      struct stat st {};
      if (::fstat(fd_, &st) == 0 && (st.st_uid != old_->st_uid || st.st_gid != old_->st_gid)) {
        // Refused (another user's file): the new file stays ours.
        (void)::fchown(fd_, old_->st_uid, old_->st_gid);
      }
      if (::fchmod(fd_, old_->st_mode & 0777) != 0) throw base::PathError("chmod", shown_, errno);
    }
    if (::fsync(fd_) != 0) throw base::PathError("sync", shown_, errno);
    int f = fd_;
    fd_ = -1;
    if (::close(f) != 0) throw base::PathError("close", shown_, errno);
    if (::rename(path_.c_str(), path.c_str()) != 0) throw base::PathError("rename", shown_, errno);
    path_.clear();
    // The new name itself survives a crash once the directory is synced.
    if (int d = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
      (void)::fsync(d);
      ::close(d);
    }
  }

 private:
  std::string dir_;
  std::string shown_;
  std::string path_;
  int fd_ = -1;
  std::optional<struct stat> old_;
};

// Streams the item into file and gives the complete file its final name.
std::string fill(const Context& ctx, client::Client& c, const std::string& id, PartialFile& file,
                 const std::string& path) {
  std::string contentType = c.DownloadMedia(ctx, id, [&](std::string_view chunk) { file.Write(chunk); });
  file.Commit(path);
  return contentType;
}

// The directory part of a path as written ("." for a bare name), without
// lexical cleaning: ".." after a linked directory is the kernel's to read.
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The name a file at path is written under: path itself, or for a symbolic
// link the name it leads to, through a chain of links to its end. The last
// link may dangle: the file is then made where it points.
std::string linkTarget(const std::string& path) {
  std::string cur = path;
  for (int hops = 0; hops < 40; hops++) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT) return cur;
      throw base::PathError("open", path, errno);
    }
    if (!S_ISLNK(st.st_mode)) return cur;
    std::string to(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(cur.c_str(), to.data(), to.size());
    if (n < 0) throw base::PathError("open", path, errno);
    if (static_cast<size_t>(n) >= to.size()) throw base::PathError("open", path, ENAMETOOLONG);
    to.resize(static_cast<size_t>(n));
    cur = !to.empty() && to[0] == '/' ? to : dirOf(cur) + "/" + to;
  }
  throw base::PathError("open", path, ELOOP);
}

bool replacedInName(char32_t r) {
  return r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F) || r == 0x2028 || r == 0x2029 ||
         base::IsBidiControl(r);
}

}  // namespace

std::string DownloadFile(const Context& ctx, client::Client& c, const std::string& id, const std::string& path) {
  const std::string target = linkTarget(path);
  struct stat st {};
  // When it cannot be examined, creating the file beside it reports what is
  // wrong with the name.
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists) {
    // A directory would only refuse the rename, after the transfer.
    if (S_ISDIR(st.st_mode)) throw base::PathError("open", path, EISDIR);
    // A device or a pipe is written as it is: a rename would replace it.
    if (!S_ISREG(st.st_mode)) {
      const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) throw base::PathError("open", path, errno);
      struct Close {
        int fd;
        ~Close() { ::close(fd); }
      } closeFD{fd};
      return c.DownloadMedia(ctx, id, [&](std::string_view chunk) { base::WriteAll(fd, chunk, path); });
    }
  }
  // A symbolic link stays: the file it leads to is replaced (or made).
  PartialFile file(dirOf(target), path);
  if (exists) file.KeepOwnerAndMode(st);
  return fill(ctx, c, id, file, target);
}

std::string sanitizeFilename(std::string_view name) {
  std::string base = fp::Base(name);
  if (base == "." || base == ".." || base == "/" || base == "\\") return "";
  std::string out;
  out.reserve(base.size());
  for (size_t i = 0; i < base.size();) {
    base::DecodedRune d = base::DecodeRune(std::string_view(base).substr(i));
    if (d.rune == base::kRuneError && d.size == 1) {
      out.push_back(base[i]);
    } else if (replacedInName(d.rune)) {
      out.push_back('_');
    } else {
      out.append(base, i, d.size);
    }
    i += d.size;
  }
  return out;
}

std::string safeID(std::string_view id) {
  std::string out;
  for (char c : id) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out.push_back(c);
    }
  }
  return out.empty() ? "media" : out;
}

std::string chooseOutputPath(const std::string& dir, const std::string& id, const std::string& fileName,
                             std::set<std::string>& taken) {
  std::string name = sanitizeFilename(fileName);
  if (name.empty()) name = safeID(id) + ".bin";
  std::string path = fp::Join(dir, name);
  if (taken.count(path) != 0) {
    size_t dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    std::string stem = name.substr(0, name.size() - ext.size());
    std::string tagged = stem + "_" + safeID(id).substr(0, 8);
    path = fp::Join(dir, tagged + ext);
    for (int n = 2; taken.count(path) != 0; n++) path = fp::Join(dir, fmt::format("{}_{}{}", tagged, n, ext));
  }
  taken.insert(path);
  return path;
}

Result downloadOne(const Context& ctx, client::Client& c, const std::string& id, const std::string& path) {
  Result r{id, path, "error", ""};
  std::unique_ptr<PartialFile> file;
  try {
    file = std::make_unique<PartialFile>(fp::Dir(path), path);
  } catch (const std::exception& e) {
    r.Error = std::string("create: ") + e.what();
    return r;
  }
  // A file of the same name that is replaced keeps its permissions.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) file->KeepOwnerAndMode(st);
  try {
    fill(ctx, c, id, *file, path);
  } catch (...) {
    r.Error = ErrorText(std::current_exception());
    return r;
  }
  r.Status = "ok";
  return r;
}

std::vector<Result> Run(const Context& ctx, client::Client& c, const std::string& dir,
                        const std::vector<Item>& items, int64_t workers) {
  const size_t total = items.size();
  std::vector<Result> results(total);
  if (total == 0) return results;

  std::vector<std::string> paths;
  paths.reserve(total);
  std::set<std::string> taken;
  for (const Item& it : items) paths.push_back(chooseOutputPath(dir, it.ID, it.FileName, taken));

  std::atomic<size_t> next{0};
  std::atomic<size_t> finished{0};
  std::mutex printMu;
  auto work = [&] {
    for (;;) {
      if (ctx.Done()) return;
      size_t i = next.fetch_add(1);
      if (i >= total) return;
      Result r = downloadOne(ctx, c, items[i].ID, paths[i]);
      size_t n = finished.fetch_add(1) + 1;
      std::string line = r.Status == "ok"
                             ? fmt::format("[{}/{}] {} ok", n, total, fp::Base(r.Path))
                             : fmt::format("[{}/{}] {} ERROR: {}", n, total, r.ID, r.Error);
      results[i] = std::move(r);
      std::lock_guard<std::mutex> lk(printMu);
      output::WriteProgressLine(line);
    }
  };
  size_t count = static_cast<size_t>(std::clamp<int64_t>(workers, 1, static_cast<int64_t>(total)));
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (size_t i = 0; i < count; i++) threads.emplace_back(work);
  for (auto& t : threads) t.join();

  for (size_t i = 0; i < total; i++) {
    if (results[i].Status.empty()) results[i] = Result{items[i].ID, paths[i], "error", "canceled"};
  }
  return results;
}

}  // namespace vux::download
