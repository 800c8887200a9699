// vux media upload (and the render's upload flags) run as a user runs them,
// against the fake platform and its storage. The transfer sizes are lowered
// through the program's test-only settings so that a "multipart" file is a
// few hundred KiB and a "very large" video a real two-second clip.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/filepath.h"
#include "base/json.h"
#include "support/blackbox.h"
#include "support/dirnames.h"
#include "support/fake_platform.h"
#include "support/media.h"

namespace uploadcli {

using vux::json::Value;
using vux::testsupport::BlackBox;
using vux::testsupport::BlackBoxOptions;
using vux::testsupport::BlackBoxResult;
using vux::testsupport::FakePlatform;
using vux::testsupport::FakeStorage;
using vux::testsupport::FakeUpload;
using vux::testsupport::Reply;
using vux::testsupport::SHA256Hex;
using vux::testsupport::StorageFault;
using vux::testsupport::StoragePut;
namespace fp = vux::base::filepath;
namespace media = vux::testsupport::media;

constexpr int64_t kPart = 16 * 1024;
constexpr int64_t kMultipartMin = 64 * 1024;
constexpr int64_t kLargeVideo = 32 * 1024;

using vux::testsupport::DirNames;

struct Env {
  FakePlatform p;
  BlackBox box;
  vux::base::TempDir work{"vux-uploadcli-*"};
  std::vector<BlackBoxResult> runs;

  Env() {
    p.UseWith(box);
    p.AddAlbum(vux::json::Parse(R"({"id":"alb-1","name":"Trip"})"));
    box.SetEnv("VUX_TEST_UPLOAD_PART_SIZE", std::to_string(kPart));
    box.SetEnv("VUX_TEST_UPLOAD_MULTIPART_MIN", std::to_string(kMultipartMin));
    box.SetEnv("VUX_TEST_UPLOAD_LARGE_VIDEO_MIN", std::to_string(kLargeVideo));
    box.SetEnv("VUX_TEST_UPLOAD_WAIT_MS", "1");
    vux::base::MkdirAll(Tmp(), 0700);
    box.SetEnv("TMPDIR", Tmp());
  }
  // Every run of the test, swept for anything of a presigned address.
  ~Env() {
    for (const auto& r : runs) {
      for (const std::string* s : {&r.out, &r.err}) {
        EXPECT_EQ(s->find(FakeStorage::kSignature), std::string::npos) << *s;
        EXPECT_EQ(s->find("X-Amz"), std::string::npos) << *s;
        EXPECT_EQ(s->find("/storage/"), std::string::npos) << *s;
      }
    }
  }

  std::string Tmp() const { return box.Home() + "/tmp"; }
  std::string ResumeDir() const { return box.Home() + "/.vux/uploads"; }

  BlackBoxResult Run(const std::vector<std::string>& args, const BlackBoxOptions& o = {}) {
    runs.push_back(box.Run(args, o));
    return runs.back();
  }

  std::string File(const std::string& rel, size_t n, int seed = 1) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; i++) bytes[i] = static_cast<char>((i * 37 + seed * 11 + (i >> 8)) & 0xff);
    std::string path = work.Join(rel);
    vux::base::MkdirAll(fp::Dir(path), 0755);
    vux::base::WriteFile(path, bytes, 0644);
    return path;
  }

  // The finished upload of one result, and its stored object.
  std::optional<FakeUpload> UploadOf(const Value& result) { return p.Storage().UploadOf(result.value("mediaId", "")); }
  std::string StoredSha(const Value& result) {
    auto u = UploadOf(result);
    if (!u) return "";
    auto o = p.Storage().Object(u->filePath);
    return o ? o->sha256 : "";
  }
};

inline Value Parse(const std::string& s) {
  Value v;
  EXPECT_NO_THROW(v = vux::json::Parse(s)) << s;
  return v;
}

inline std::string Sha(const std::string& path) { return SHA256Hex(vux::base::ReadFile(path)); }

// The envelope printed last on standard error.
inline Value Envelope(const BlackBoxResult& r) {
  size_t at = r.err.rfind("{\n  \"error\"");
  return Parse(at == std::string::npos ? r.err : r.err.substr(at));
}

// The parts recorded in the one resume file, or -1 when there is none yet.
inline int64_t RecordedParts(Env& e) {
  auto names = DirNames(e.ResumeDir());
  if (names.size() != 1) return -1;
  try {
    Value v = vux::json::Parse(vux::base::ReadFile(e.ResumeDir() + "/" + names[0]));
    return v["parts"].is_array() ? static_cast<int64_t>(v["parts"].size()) : 0;
  } catch (...) {
    return -1;
  }
}

}  // namespace uploadcli
