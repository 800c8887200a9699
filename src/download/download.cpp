#include "download/download.h"

#include <fcntl.h>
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
#include "output/output.h"

namespace vux::download {

namespace {

namespace fp = base::filepath;

// A file created beside its final name, removed unless it was renamed. A
// failure to create it names `shown`.
class PartialFile {
 public:
  PartialFile(const std::string& dir, const std::string& shown) {
    for (int attempt = 0; attempt < 10000; attempt++) {
      std::string name = fp::Join(dir, base::RandomName(".dl-*"));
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

  void Write(std::string_view data) { base::WriteAll(fd_, data, path_); }

  // Closes the file and gives it its final name.
  void Commit(const std::string& path) {
    int f = fd_;
    fd_ = -1;
    if (::close(f) != 0) throw base::PathError("close", path_, errno);
    base::Rename(path_, path);
    path_.clear();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Streams the item into file and gives the complete file its final name.
std::string fill(const Context& ctx, client::Client& c, const std::string& id, PartialFile& file,
                 const std::string& path) {
  std::string contentType = c.DownloadMedia(ctx, id, [&](std::string_view chunk) { file.Write(chunk); });
  file.Commit(path);
  return contentType;
}

}  // namespace

std::string DownloadFile(const Context& ctx, client::Client& c, const std::string& id, const std::string& path) {
  std::string target = path;
  std::optional<base::FileInfo> info;
  try {
    info = base::StatIfExists(path);
  } catch (const std::exception&) {
    // Creating the file beside it reports what is wrong with the name.
  }
  if (info) {
    // A directory would only refuse the rename, after the transfer.
    if (info->is_dir()) throw base::PathError("open", path, EISDIR);
    // A device or a pipe is written as it is: a rename would replace it.
    if (!info->is_regular()) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) throw base::PathError("open", path, errno);
      struct Close {
        int fd;
        ~Close() { ::close(fd); }
      } closeFD{fd};
      return c.DownloadMedia(ctx, id, [&](std::string_view chunk) { base::WriteAll(fd, chunk, path); });
    }
    // A symbolic link stays: the file it leads to is replaced.
    target = fp::EvalSymlinks(path);
  }
  PartialFile file(fp::Dir(target), path);
  return fill(ctx, c, id, file, target);
}

std::string sanitizeFilename(std::string_view name) {
  std::string base = fp::Base(name);
  if (base == "." || base == ".." || base == "/" || base == "\\") return "";
  for (char& c : base) {
    if (isControl(static_cast<unsigned char>(c))) c = '_';
  }
  return base;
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
    file = std::make_unique<PartialFile>(fp::Dir(path), fp::Join(fp::Dir(path), ".dl-*"));
  } catch (const std::exception& e) {
    r.Error = std::string("create: ") + e.what();
    return r;
  }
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
