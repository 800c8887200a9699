// The image-edit bridge: a short-lived HTTP server on the loopback interface,
// reachable only under a random secret path, through which the image-edit
// runtime (which holds no platform credentials) reaches the platform's
// segmentation jobs (select) and object eraser (erase) for one library image.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"

namespace vux::client {
class Client;
}

namespace vux::motionrt {

class imageEditBridge {
 public:
  virtual ~imageEditBridge() = default;
  // "http://127.0.0.1:<port>/<secret>", handed to the runtime as `remote`.
  virtual const std::string& base() const = 0;
  // Closes the server at once, cutting open connections. Idempotent; also
  // done on destruction.
  virtual void stop() = 0;
};

// Images larger than this are refused, never cut short.
inline constexpr int64_t kBridgeMaxImage = int64_t{384} << 20;

// Starts the bridge for one library image. Request contexts derive from ctx.
std::unique_ptr<imageEditBridge> imageEditRemote(const Context& ctx, const std::shared_ptr<client::Client>& c,
                                                 const std::string& mediaID);

}  // namespace vux::motionrt
