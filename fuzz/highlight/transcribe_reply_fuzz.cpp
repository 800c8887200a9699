// What transcription reads from outside, on arbitrary bytes: a reply of the
// speech model turned into segments, ffmpeg's silence report, and clock
// times written by a text model. The first byte picks the reader.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "geminiclient/geminiclient.h"
#include "highlight/transcribe/transcribe.h"

namespace {

namespace gc = vux::geminiclient;
namespace hl = vux::highlight;

void check(bool ok) {
  if (!ok) std::abort();
}

void speechReply(std::string_view body) {
  gc::GenerateContentResponse resp;
  try {
    resp = gc::ParseGenerateContentResponse(body);
  } catch (const vux::Error&) {
    // A refused body is a valid outcome; an exception of another type is not caught here and ends
    // the run.
    return;
  }
  std::vector<gc::AudioTranscription> records;
  for (const gc::Candidate& c : resp.Candidates)
    for (const gc::Part& p : c.Content.Parts)
      if (p.AudioTranscription) records.push_back(*p.AudioTranscription);
  hl::TranscriptionSegments segs = hl::SegmentsFromTranscriptions(records, 12);
  check(segs.Skipped >= 0);
  bool named = false, unnamed = false;
  for (const auto& s : segs.Segments) {
    check(!s.Words.empty());
    // Bounds come from the first and last word, not from the smallest and largest times.
    check(s.StartS == s.Words.front().StartS && s.EndS == s.Words.back().EndS);
    std::string text;
    for (const auto& w : s.Words) {
      // Infinity would pass the sign test alone, so finiteness is checked too.
      check(std::isfinite(w.StartS) && w.StartS >= 0 && std::isfinite(w.EndS) && w.EndS >= 0);
      check(!w.Text.empty());
      text += (text.empty() ? "" : " ") + w.Text;
    }
    // The segment text must equal its words joined by single spaces: "a" and "b" give "a b".
    check(text == s.Text);
    (s.Speaker.empty() ? unnamed : named) = true;
    check(s.Speaker.empty() || s.Speaker.rfind("Speaker ", 0) == 0);
  }
  vux::vuro::Transcript t;
  t.Segments = segs.Segments;
  // Until this call a segment may start at or after its end; afterwards each one left must have a
  // positive length.
  t.Sanitize(0);
  for (const auto& s : t.Segments) check(s.StartS < s.EndS);
}

void silences(std::string_view text) {
  for (double m : hl::parseSilenceMidpoints(text)) check(std::isfinite(m) && m >= 0);
}

void clock(std::string_view text) {
  try {
    double v = hl::parseClockTime(text);
    // A failed check aborts rather than throws, so the handler below cannot hide it.
    check(std::isfinite(v) && v >= 0);
  } catch (const vux::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no reader to pick, and size - 1 would wrap around.
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // A first byte of 7 leaves 1 and picks the silence report.
  switch (data[0] % 3) {
    case 0:
      speechReply(in);
      break;
    case 1:
      silences(in);
      break;
    default:
      clock(in);
  }
  return 0;
}
