// The upload pool in process, against the fake platform and its storage,
// with the transfer sizes and waits lowered so that a "multipart" file is a
// few KiB and a retry waits a millisecond.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/osenv.h"
#include "client/client.h"
#include "output/output.h"
#include "support/fake_platform.h"
#include "base/filepath.h"
#include "upload/internal.h"

namespace uploadtest {

using vux::json::Value;
using vux::testsupport::FakeObject;
using vux::testsupport::FakePlatform;
using vux::testsupport::FakeUpload;
using vux::testsupport::Reply;
using vux::testsupport::SHA256Hex;
using vux::testsupport::StorageFault;
using vux::testsupport::StoragePut;
namespace up = vux::upload;

constexpr int64_t kPart = 1024;

// A process-wide stage for one test: the fake, a client, a private temp
// directory (also $TMPDIR, so temporary files can be counted), the resume
// directory inside it, and the progress lines captured.
struct Env {
  FakePlatform p;
  vux::client::Client c{p.URL(), FakePlatform::kPAT};
  vux::base::TempDir dir{"vux-uploadtest-*"};
  std::ostringstream err;
  std::ostream* savedErr = nullptr;
  std::string savedTmp;
  up::TransferTuning savedTuning;

  Env() {
    savedErr = vux::output::Stderr;
    vux::output::Stderr = &err;
    savedTuning = up::Tuning();
    up::Tuning().PartSize = kPart;
    up::Tuning().MultipartMin = 4 * kPart;
    up::Tuning().LargeVideoMin = 64 * kPart;
    up::Tuning().WaitUnit = std::chrono::milliseconds(1);
    up::resumeDir = dir.Join("home/.vux/uploads");
    up::resetResumeGC();
    up::forceIPv4 = false;
    savedTmp = vux::base::Getenv("TMPDIR");
    vux::base::MkdirAll(dir.Join("tmp"), 0700);
    vux::base::Setenv("TMPDIR", dir.Join("tmp"));
    p.AddAlbum(vux::json::Parse(R"({"id":"alb-1","name":"Trip"})"));
  }
  ~Env() {
    vux::output::Stderr = savedErr;
    up::Tuning() = savedTuning;
    up::forceIPv4 = false;
    if (savedTmp.empty()) {
      vux::base::Unsetenv("TMPDIR");
    } else {
      vux::base::Setenv("TMPDIR", savedTmp);
    }
  }

  // A file of n pattern bytes (seeded) in the temp directory.
  std::string File(const std::string& name, size_t n, int seed = 1) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; i++) bytes[i] = static_cast<char>((i * 31 + seed * 17 + (i >> 7)) & 0xff);
    std::string path = dir.Join(name);
    vux::base::WriteFile(path, bytes, 0644);
    return path;
  }

  up::Result Upload(const std::string& path, up::Options o = {}, const std::string& album = "alb-1") {
    return up::UploadOne(vux::Context::Background(), c, album, path, o);
  }

  std::string Lines() const { return err.str(); }

  // The stored object of a finished upload.
  std::optional<FakeObject> ObjectOf(const up::Result& r) {
    auto u = p.Storage().UploadOf(r.MediaID);
    if (!u) return std::nullopt;
    return p.Storage().Object(u->filePath);
  }

  // The part numbers PUT to storage, in arrival order.
  std::vector<int64_t> PartPuts() {
    std::vector<int64_t> out;
    for (const StoragePut& put : p.Storage().Puts())
      if (put.partNumber > 0) out.push_back(put.partNumber);
    return out;
  }

  // The names left in the temporary directory.
  std::vector<std::string> TempNames() const;

  // Files in the resume directory.
  std::vector<std::string> ResumeFiles() const;
};

// A storage fault for counting workers: each PUT (of a part, with parts)
// waits until `want` PUTs have arrived since `arrived` was last zeroed (at
// most 2 s), then is held for holdMs, so that a worker too many shows as
// one more in flight however loaded the machine is.
struct Gather {
  std::shared_ptr<std::atomic<int>> arrived = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> want = std::make_shared<std::atomic<int>>(1);
  void Reset(int n) {
    *arrived = 0;
    *want = n;
  }
  vux::testsupport::StorageFaultFunc Fault(bool partsOnly, int holdMs = 100) const {
    return [arrived = arrived, want = want, partsOnly, holdMs](const StoragePut& p) {
      StorageFault f;
      if (partsOnly && p.partNumber == 0) return f;
      const int mine = ++*arrived;
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (arrived->load() < want->load() && mine <= want->load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      f.stallMs = holdMs;
      return f;
    };
  }
};

// The platform calls of one path.
inline size_t Calls(const FakePlatform& p, const std::string& method, const std::string& path) {
  return p.RequestsTo(method, path).size();
}

inline std::string Sha(const std::string& path) { return SHA256Hex(vux::base::ReadFile(path)); }

}  // namespace uploadtest
