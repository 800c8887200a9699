/*
 * Turns the JSON of a film inspection into a struct and reads the narration's length from the part
 * that stays raw.
 */
#include "motionrt/film.h"

#include "base/errors.h"

namespace vux::motionrt {

motionInspection decodeMotionInspection(const json::RawMessage& result) {
  motionInspection in;
  try {
    json::Unmarshal(result.text, in);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "motion runtime returned an unexpected inspection");
  }
  return in;
}

double motionNarrationSeconds(const motionInspection& in) {
  if (in.narration.empty()) return 0;
  try {
    json::Value v = json::Parse(in.narration.text);
    // The type is tested before get, so a duration written as a string gives 0.
    if (v.is_object() && v.contains("duration") && v["duration"].is_number()) return v["duration"].get<double>();
  } catch (const std::exception&) {
  }
  return 0;
}

}  // namespace vux::motionrt
