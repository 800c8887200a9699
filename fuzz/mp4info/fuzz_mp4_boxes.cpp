// The MP4 box reader accepts any bytes: it answers or refuses without
// reading past what it was given, and every walk ends (a box size that
// wraps the offset, or never moves it, would loop for good and time the
// run out). A track it answers with has the handler it was kept for.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mp4info/mp4info.h"

using namespace vux;

namespace {

void check(const std::optional<std::vector<mp4info::Track>>& tracks) {
  if (!tracks) return;
  for (const mp4info::Track& t : *tracks) {
    if (t.Handler != "vide" && t.Handler != "soun") abort();
    if (t.Codec.size() != 4) abort();
    if (t.Handler == "vide" && t.Matrix.size() != 36) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the given length, so that the sanitizer sees any read
  // beyond it.
  std::string copy(reinterpret_cast<const char*>(data), size);
  check(mp4info::ReadTracksFromBytes(copy));
  check(mp4info::ParseMovie(copy));
  return 0;
}
