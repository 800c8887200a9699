// The engine module as package facedet sees it: opened once per path, one
// engine per detector. Private to the package.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "facedet/engine_abi.h"
#include "facedet/facedet.h"

namespace vux::facedet::detail {

// An unpacked cascade inside the module; closed when the last owner goes.
struct Engine {
  const vux_facedet_api* api = nullptr;
  vux_facedet_engine* handle = nullptr;
  ~Engine();
};

// The cascade compiled into the executable (its XML text).
std::string_view EmbeddedCascade();

// The module's path: beside the executable (the directory of
// /proc/self/exe), unless a test named another one.
std::string ModulePath();

// Opens the module (once per path; a failure is remembered and repeated)
// and unpacks the cascade. Throws "face engine unavailable: <reason>" when
// the module cannot be opened, or the engine's reason when it refuses the
// cascade.
std::shared_ptr<Engine> OpenEngine(std::string_view cascade);

// One search over a frame. Throws the engine's reason on failure.
std::vector<Detection> Detect(Engine& engine, const uint8_t* pixels, int width, int height, int stride,
                              const vux_facedet_search& search);

}  // namespace vux::facedet::detail
