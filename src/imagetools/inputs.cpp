// What the image tools read and write: input formats by their first bytes,
// output files written whole, and the worker loop of the batches.
#include <malloc.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/text.h"
#include "base/umask.h"
#include "heif/heif.h"
#include "imagetools/imagetools.h"
#include "imaging/imaging.h"
#include "output/output.h"

namespace vux::imagetools {

namespace fp = base::filepath;

// ---- formats ------------------------------------------------------------------

std::string sniffInputFormat(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Wrap(std::make_exception_ptr(base::PathError("open", path, errno)), "open input");
  char buf[32];
  size_t have = 0;
  int readErr = 0;
  while (have < sizeof buf) {
    ssize_t n = ::read(fd, buf + have, sizeof buf - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      readErr = errno;
      break;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  if (readErr != 0) throw Wrap(std::make_exception_ptr(base::PathError("read", path, readErr)), "read input header");
  if (have == 0) throw Error("read input header: EOF");
  const std::string_view head(buf, have);
  switch (imaging::Sniff(head)) {
    case imaging::Format::PNG:
      return "png";
    case imaging::Format::JPEG:
      return "jpeg";
    case imaging::Format::WebP:
      return "webp";
    default:
      break;
  }
  if (heif::isHEIFHeader(head)) return "heif";
  throw Errorf("unsupported input format: file {} is not PNG, JPEG, WebP, or HEIF/HEIC", base::Quote(path));
}

// ---- outputs ------------------------------------------------------------------------

imaging::Format imageFormatOf(const std::string& name) {
  if (name == "png") return imaging::Format::PNG;
  if (name == "jpeg") return imaging::Format::JPEG;
  if (name == "webp") return imaging::Format::WebP;
  return imaging::Format::Unknown;
}

imaging::Image decodeInputImage(const std::string& path, const std::string& format) {
  try {
    return imaging::DecodeFile(path, imageFormatOf(format));
  } catch (const base::PathError&) {
    throw Wrap(std::current_exception(), "open input");
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "decode input");
  }
}

void checkEncodable(const std::string& format, int64_t w, int64_t h) {
  try {
    imaging::CheckSize(imageFormatOf(format), w, h);
  } catch (const std::exception&) {
    throw Wrapf(std::current_exception(), "encode {}", format);
  }
}

namespace {
// The threads one picture's scaling and PNG compression may use: every core
// (at most 8) for a single file; in a batch, the cores shared among the
// workers.
thread_local int pictureThreads = 0;
}  // namespace

int imageThreads() {
  if (pictureThreads > 0) return pictureThreads;
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

std::string encodeImageAs(const imaging::Image& img, const std::string& format, int quality) {
  try {
    if (format == "png") return imaging::EncodePNG(img, imageThreads());
    return imaging::Encode(img, imageFormatOf(format), quality);
  } catch (const std::exception&) {
    throw Wrapf(std::current_exception(), "encode {}", format);
  }
}

void writeImageOutput(const std::string& path, const std::string& bytes) {
  try {
    struct stat lst;
    if (::lstat(path.c_str(), &lst) == 0) {
      struct stat st;
      // A link, a device or a pipe is written through, as a truncating
      // write would; a regular file is replaced whole, keeping its mode.
      if (S_ISLNK(lst.st_mode) || !S_ISREG(lst.st_mode) || ::stat(path.c_str(), &st) != 0) {
        base::WriteFile(path, bytes, 0666);
        return;
      }
      base::WriteFileAtomic(path, bytes, st.st_mode & 07777);
      return;
    }
    base::WriteFileAtomic(path, bytes, 0666 & ~base::ProcessUmask());
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "create output");
  }
}

std::vector<int> outputsOverInputs(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
  struct id {
    std::string abs;
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  auto identify = [](const std::string& p) {
    id r;
    try {
      r.abs = fp::Abs(p);
    } catch (const std::exception&) {
      r.abs = fp::Clean(p);
    }
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      r.exists = true;
      r.dev = st.st_dev;
      r.ino = st.st_ino;
    }
    return r;
  };
  std::vector<id> in;
  for (const auto& p : inputs) in.push_back(identify(p));
  std::vector<int> hit(outputs.size(), -1);
  for (size_t o = 0; o < outputs.size(); o++) {
    if (outputs[o].empty()) continue;
    const id out = identify(outputs[o]);
    for (size_t i = 0; i < in.size(); i++) {
      const bool same = out.abs == in[i].abs ||
                        (out.exists && in[i].exists && out.dev == in[i].dev && out.ino == in[i].ino);
      if (same) {
        hit[o] = static_cast<int>(i);
        break;
      }
    }
  }
  return hit;
}

// ---- batches --------------------------------------------------------------------------

void runIndexed(int n, int workers, const std::function<void(int)>& fn) {
  if (n <= 0) return;
  // More workers than jobs would only wait for nothing.
  const int w = std::clamp(workers, 1, n);
  std::atomic<int> next{0};
  auto loop = [&] {
    for (int i = next++; i < n; i = next++) fn(i);
  };
  if (w == 1) {
    loop();
    return;
  }
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(w));
  for (int i = 0; i < w; i++) pool.emplace_back(loop);
  for (auto& t : pool) t.join();
}

namespace {

json::Value collisionRecord(const std::string& input, const std::string& message) {
  json::Value r = json::Value::object();
  r["input"] = input;
  r["status"] = "error";
  r["error"] = message;
  return r;
}

json::Value failureRecord(const std::string& input, const std::string& output, const std::string& message) {
  json::Value r = collisionRecord(input, message);
  r["output"] = output;
  return r;
}

// The planned outputs of a batch, each claimed by the first input that names
// it; a later claimant, and an output that is one of the inputs, get a
// collision record instead of a job.
std::vector<std::optional<json::Value>> claimOutputs(const std::vector<std::string>& inputs,
                                                     const std::vector<std::string>& outputs) {
  std::vector<std::optional<json::Value>> early(inputs.size());
  std::map<std::string, size_t> claimed;
  for (size_t i = 0; i < inputs.size(); i++) {
    auto [it, fresh] = claimed.emplace(outputs[i], i);
    if (!fresh) {
      early[i] = collisionRecord(inputs[i], fmt::format("output collision: {} would overwrite output of {}",
                                                        base::Quote(outputs[i]), base::Quote(inputs[it->second])));
    }
  }
  const std::vector<int> over = outputsOverInputs(inputs, outputs);
  for (size_t i = 0; i < inputs.size(); i++) {
    if (early[i] || over[i] < 0) continue;
    early[i] = collisionRecord(inputs[i], fmt::format("output collision: {} would overwrite input {}",
                                                      base::Quote(outputs[i]),
                                                      base::Quote(inputs[static_cast<size_t>(over[i])])));
  }
  return early;
}

}  // namespace

json::Value runImageBatch(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                          int workers, const char* verb, const std::function<json::Value(size_t)>& job) {
#ifdef __GLIBC__
  // Every photo of a batch takes buffers of tens of megabytes: kept in the
  // workers' arenas, they serve the next photo without mapping (and
  // faulting in) fresh pages each time, which costs a fifth of the CPU time
  // of a batch. Set before the workers start; the process ends with the
  // command.
  ::mallopt(M_MMAP_THRESHOLD, 512 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
  std::vector<std::optional<json::Value>> slots = claimOutputs(inputs, outputs);
  std::vector<int> todo;
  for (size_t i = 0; i < inputs.size(); i++)
    if (!slots[i]) todo.push_back(static_cast<int>(i));
  std::atomic<int> done{0};
  const size_t total = inputs.size();
  const int running = std::clamp(workers, 1, std::max(1, static_cast<int>(todo.size())));
  const int share = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / running);
  runIndexed(static_cast<int>(todo.size()), workers, [&](int k) {
    pictureThreads = share;
    const auto i = static_cast<size_t>(todo[static_cast<size_t>(k)]);
    json::Value rec;
    std::string err;
    try {
      rec = job(i);
      rec["status"] = "ok";
    } catch (const std::exception& e) {
      err = e.what();
      rec = failureRecord(inputs[i], outputs[i], err);
    }
    const int n = ++done;
    if (err.empty()) {
      progressLine(fmt::format("[{}/{}] {} {} -> {}", n, total, verb, inputs[i], outputs[i]));
    } else {
      progressLine(fmt::format("[{}/{}] failed {}: {}", n, total, inputs[i], err));
    }
    slots[i] = std::move(rec);
  });
  json::Value list = json::Value::array();
  for (auto& s : slots) list.push_back(std::move(*s));
  return list;
}

void progressLine(const std::string& line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  output::WriteProgressLine(line);
}

}  // namespace vux::imagetools
