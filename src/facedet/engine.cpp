// Opening the engine module with dlopen and talking to it through its C
// table. The module is looked for beside the running executable, so a build
// tree (build/vux with build/libvux_facedet_cv.so) and an unpacked release
// work the same way.
#include "facedet/engine.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>

#include "base/dynlib.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/filepath.h"
#include "facedet/testing.h"

#ifndef VUX_FACEDET_MODULE_NAME
#error "VUX_FACEDET_MODULE_NAME names the engine module's file (set by CMake)"
#endif

namespace vux::facedet {

namespace {

std::mutex gMu;
std::string gTestPath;

std::string executableDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw Errorf("readlink /proc/self/exe: {}", base::ErrnoText(errno));
  return base::filepath::Dir(std::string_view(buf, static_cast<size_t>(n)));
}

// The module at path, opened once (a failure is remembered) and never closed:
// an engine may still be alive at exit.
const vux_facedet_api* loadModule(const std::string& path) {
  static auto* opened = new std::map<std::string, std::unique_ptr<base::DynLib>>;
  base::DynLib* lib = nullptr;
  {
    std::lock_guard<std::mutex> lock(gMu);
    auto& slot = (*opened)[path];
    if (!slot) slot = std::make_unique<base::DynLib>(path, "face engine");
    lib = slot.get();
  }
  const vux_facedet_api* api =
      lib->Function<std::remove_pointer_t<vux_facedet_entry_fn>>(VUX_FACEDET_ENTRY)();
  if (api == nullptr || api->abi_version != VUX_FACEDET_ABI_VERSION) {
    throw Errorf("face engine unavailable: {}: interface version {}, this program needs {}", path,
                 api == nullptr ? 0 : api->abi_version, VUX_FACEDET_ABI_VERSION);
  }
  return api;
}

}  // namespace

namespace testing {

void SetEngineModule(std::string path) {
  std::lock_guard<std::mutex> lock(gMu);
  gTestPath = std::move(path);
}

void SetEngineThreads(int threads) { loadModule(detail::ModulePath())->set_threads(threads); }

}  // namespace testing

namespace detail {

Engine::~Engine() {
  if (api != nullptr && handle != nullptr) api->close(handle);
}

std::string ModulePath() {
  {
    std::lock_guard<std::mutex> lock(gMu);
    if (!gTestPath.empty()) return gTestPath;
  }
  return base::filepath::Join(executableDir(), VUX_FACEDET_MODULE_NAME);
}

std::shared_ptr<Engine> OpenEngine(std::string_view cascade) {
  std::string path;
  try {
    path = ModulePath();
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "face engine unavailable");
  }
  const vux_facedet_api* api = loadModule(path);
  char err[512] = {0};
  vux_facedet_engine* handle = api->open(cascade.data(), cascade.size(), err, sizeof err);
  if (handle == nullptr) throw Error(err[0] != 0 ? err : "the engine refused the cascade");
  auto engine = std::make_shared<Engine>();
  engine->api = api;
  engine->handle = handle;
  return engine;
}

std::vector<Detection> Detect(Engine& engine, const uint8_t* pixels, int width, int height, int stride,
                              const vux_facedet_search& search) {
  char err[512] = {0};
  const vux_facedet_hit* hits = nullptr;
  int count = 0;
  if (engine.api->detect(engine.handle, pixels, width, height, stride, &search, &hits, &count, err, sizeof err) != 0)
    throw Errorf("face detector: {}", err);
  std::vector<Detection> out;
  out.reserve(static_cast<size_t>(std::max(count, 0)));
  for (int i = 0; i < count; i++) out.push_back({hits[i].row, hits[i].col, hits[i].size, hits[i].score});
  return out;
}

}  // namespace detail

}  // namespace vux::facedet
