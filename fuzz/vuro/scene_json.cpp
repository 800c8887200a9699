// The strict JSON readers of scene photos, events, props, subject plates,
// compositions, presentations and joins never crash; what they accept writes
// back to compact JSON that reads to an equal value and writes identically.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vuro/scene.h"

namespace {

template <typename T, typename Read, typename Write>
void roundTrip(std::string_view text, Read read, Write write) {
  auto r = read(text);
  if (!r.ok()) return;
  const std::string first = write(r.value);
  auto again = read(first);
  if (!again.ok()) {
    std::fprintf(stderr, "written JSON does not read back: %s\n%s\n", again.err.c_str(), first.c_str());
    std::abort();
  }
  const std::string second = write(again.value);
  if (second != first) {
    std::fprintf(stderr, "not a fixed point\n%s\n%s\n", first.c_str(), second.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using namespace vux::vuro;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0: roundTrip<std::vector<ScenePhoto>>(text, parsePhotosJSON, photosJSON); break;
    case 1: roundTrip<std::vector<SheetEvent>>(text, parseEventsJSON, eventsJSON); break;
    case 2: roundTrip<std::vector<SceneProp>>(text, parsePropsJSON, propsJSON); break;
    case 3: roundTrip<SubjectPlate>(text, parseSubject, subjectJSON); break;
    case 4: {
      roundTrip<SceneComposition>(text, parseCompositionJSON, compositionJSON);
      auto c = parseCompositionJSON(text);
      if (c.ok()) (void)ValidateComposition(c.value);
      break;
    }
    case 5: roundTrip<Presentation>(text, parsePresentationJSON, presentationJSON); break;
    case 6: roundTrip<JoinOp>(text, parseJoinJSON, joinJSON); break;
  }
  return 0;
}
