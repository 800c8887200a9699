// The prompt-based back end: a text model is asked, with fixed instructions
// and a JSON schema, for the segments of an uploaded piece of audio with
// "MM:SS" times. A result that ends well before the audio does is tried once
// more.
#include <re2/re2.h>

#include <cmath>

#include "base/json.h"
#include "base/text.h"
#include "base/unicode.h"
#include "geminiaccess/geminiaccess.h"
#include "highlight/gemini.h"
#include "highlight/transcribe/transcribe.h"

namespace vux::highlight {

namespace gc = geminiclient;

namespace {

// Times stay text here, so an unreadable one costs its segment and not the whole reply.
struct replySegment {
  std::string start;
  std::string end;
  std::string speaker;
  std::string text;
};

struct transcriptReply {
  std::string language;
  std::vector<replySegment> segments;
};

VUX_JSON_RECORD(replySegment, json::Field("start", &replySegment::start), json::Field("end", &replySegment::end),
                json::Field("speaker", &replySegment::speaker), json::Field("text", &replySegment::text));
VUX_JSON_RECORD(transcriptReply, json::Field("language", &transcriptReply::language),
                json::Field("segments", &transcriptReply::segments));

// The share of the audio a result covers: its last end over the duration.
double coverage(const vuro::Transcript& t, double durationS) {
  // An unknown duration or an empty result counts as 0, which also avoids dividing by zero.
  if (t.Segments.empty() || durationS <= 0) return 0;
  // Looks at the last end alone, so a gap in the middle of the transcript goes unnoticed.
  return t.Segments.back().EndS / durationS;
}

}  // namespace

// Reads "MM:SS", "H:MM:SS" or plain seconds: "1:02:03.5" gives 3723.5, "75:30" gives 4530 and "90"
// gives 90. Minutes and seconds are not held below 60, so "1:75" is 135. Anything else throws.
double parseClockTime(std::string_view text) {
  static const RE2 clock(R"(^(?:(\d+):)?(\d{1,3}):(\d{1,2}(?:\.\d+)?)$)");
  std::string_view t = base::TrimSpace(text);
  std::string hours, minutes, seconds;
  // The hours group is optional; when it takes no part in the match its string is left empty and
  // counts as 0.
  if (RE2::FullMatch(re2::StringPiece(t.data(), t.size()), clock, &hours, &minutes, &seconds)) {
    try {
      const double h = hours.empty() ? 0 : base::ParseFloat(hours);
      return h * 3600 + base::ParseFloat(minutes) * 60 + base::ParseFloat(seconds);
    } catch (const std::exception&) {
      // Digits beyond a float's range fall through to the refusal below.
    }
  }
  try {
    const double v = base::ParseFloat(t);
    // A parser may accept "nan", "inf" or a minus sign; none of them is a usable position in the
    // audio.
    if (std::isfinite(v) && v >= 0) return v;
  } catch (const std::exception&) {
  }
  throw Errorf("bad timestamp {}", base::Quote(text));
}

std::string clockString(double seconds) {
  // Rounded to whole seconds before it is split, so 59.6 becomes 1:00 and never 0:60. From 3600 on
  // an hours field appears, a form parseClockTime also reads.
  const auto total = static_cast<int64_t>(std::floor(seconds + 0.5));
  if (total < 3600) return fmt::format("{}:{:02d}", total / 60, total % 60);
  return fmt::format("{}:{:02d}:{:02d}", total / 3600, (total % 3600) / 60, total % 60);
}

std::string transcriptPrompt(const std::string& language, double durationS, int chunk, int count) {
  std::string p =
      "Transcribe this audio verbatim. Split the transcript into segments at natural sentence and speaker "
      "boundaries, each segment roughly 3-15 seconds of speech. start and end are MM:SS timestamps "
      "(minutes:seconds) measured from the very start of the audio; they must be accurate, non-overlapping, and "
      "strictly increasing. Label speakers (Speaker 1, Speaker 2, ...) when more than one voice is clearly "
      "distinguishable; omit the speaker field otherwise. Skip long silences and music-only passages entirely. ";
  p += language.empty() ? std::string("Auto-detect the spoken language.")
                        : fmt::format("The spoken language is {}.", base::Quote(language));
  // The length is given both as seconds and as a clock time, in the form the reply must use: 754 s
  // reads as "754 seconds (12:34)". An unknown length leaves the sentence out.
  if (durationS > 0) {
    const std::string clock = clockString(durationS);
    p += fmt::format(
        " The audio is exactly {:.0f} seconds ({}) long: no timestamp may exceed {}, and the final segment must "
        "end near it.",
        durationS, clock, clock);
  }
  // Times must be relative to the part because the merge adds the part's offset; times relative to
  // the whole recording would be shifted twice.
  if (count > 1) {
    p += fmt::format(
        " This audio is part {} of {} of a longer recording, split only for transcription; report timestamps "
        "relative to the start of THIS part, and transcribe even if it begins or ends mid-sentence.",
        chunk, count);
  }
  return p;
}

// The schema has to match the field names registered for transcriptReply. Speaker is not required,
// since the prompt tells the model to omit it when voices cannot be told apart.
json::Value transcriptSchema() {
  json::Value segment = {
      {"type", "OBJECT"},
      {"properties",
       {{"start", {{"type", "STRING"}, {"description", "segment start as \"MM:SS\" from the beginning of the audio"}}},
        {"end", {{"type", "STRING"}, {"description", "segment end as \"MM:SS\""}}},
        {"speaker", {{"type", "STRING"}}},
        {"text", {{"type", "STRING"}}}}},
      {"required", json::Value::array({"start", "end", "text"})}};
  return json::Value{
      {"type", "OBJECT"},
      {"properties",
       {{"language", {{"type", "STRING"}, {"description", "detected spoken language, e.g. 'en'"}}},
        {"segments", {{"type", "ARRAY"}, {"items", segment}}}}},
      {"required", json::Value::array({"segments"})}};
}

vuro::Transcript transcribeWithGeminiClient(const Context& ctx, gc::Client& client, const std::string& audioPath,
                                            const std::string& mimeType, const std::string& language,
                                            double durationS, const std::string& model, int chunk, int count,
                                            const Progressf& progress) {
  gc::GenerateContentConfig config;
  config.ResponseMIMEType = "application/json";
  config.ResponseSchema = transcriptSchema();
  // An unsplit run passes 0 for the count, so anything below 2 is reported without chunk numbers.
  const std::string line = count < 2 ? fmt::format("[vux] transcribing with {}...", model)
                                     : fmt::format("[vux] transcribing chunk {}/{} with {}...", chunk, count, model);
  const gc::GenerateContentResponse resp =
      sendWithUploadedAudio(ctx, client, audioPath, mimeType, model,
                            {gc::Part::FromText(transcriptPrompt(language, durationS, chunk, count))}, config, line,
                            progress);
  // The finish reason is kept for the two errors below: it helps tell a reply that was cut short
  // from one that was never valid JSON.
  auto [raw, finish] = CollectResponseText(resp);
  // Code fences are removed even though JSON was requested, because the parser would refuse them.
  const std::string text = StripJSONFences(raw);
  if (text.empty()) throw Errorf("no transcript returned from {} (finish reason: {})", model, finish);
  transcriptReply reply;
  try {
    reply = json::Unmarshal<transcriptReply>(text);
  } catch (const std::exception&) {
    throw Wrapf(std::current_exception(), "parsing transcript JSON (finish reason: {})", finish);
  }
  vuro::Transcript t;
  t.Language = reply.language;
  int unreadable = 0;
  for (const replySegment& s : reply.segments) {
    double start = 0, end = 0;
    try {
      start = parseClockTime(s.start);
      end = parseClockTime(s.end);
    } catch (const std::exception&) {
      unreadable++;
      continue;
    }
    // The schema asks for no word times, so the last member stays empty.
    t.Segments.push_back(vuro::TranscriptSegment{start, end, s.speaker, s.text, {}});
  }
  // Runs after the times are parsed, with the audio's length as the bound. Its count is added to
  // the unreadable ones for a single warning: 2 unreadable and 1 dropped are reported as 3.
  const int dropped = t.Sanitize(durationS);
  if (unreadable + dropped > 0 && progress) {
    progress(fmt::format("[vux] warning: dropped {} malformed transcript segment(s)", unreadable + dropped));
  }
  return t;
}

vuro::Transcript transcribeWithGemini(const Context& ctx, geminiaccess::Source* src, const std::string& audioPath,
                                      const std::string& mimeType, const std::string& language, double durationS,
                                      const std::string& model, int chunk, int count, const Progressf& progress) {
  // The model is settled and checked before anything is uploaded, so a wrong --model fails at
  // once.
  const std::string m = model.empty() ? TextModels().front() : model;
  if (!IsTextModel(m)) {
    throw Errorf("--model {} is not a supported text model (choose one of: {})", base::Quote(m), TextModelList());
  }
  vuro::Transcript out;
  geminiaccess::Do(ctx, src, [&](gc::Client& client) {
    // The result is assigned rather than appended, so if the callback runs again the later result
    // replaces the earlier one.
    out = transcribeWithGeminiClient(ctx, client, audioPath, mimeType, language, durationS, m, chunk, count,
                                     progress);
  });
  return out;
}

vuro::Transcript transcribeWithRetry(const Context& ctx, geminiaccess::Source* src, const std::string& audioPath,
                                     const std::string& mimeType, const std::string& language, double durationS,
                                     const std::string& model, int chunk, int count, const Progressf& progress) {
  // An error from this first attempt goes straight to the caller; only a result that came back too
  // short is tried again.
  vuro::Transcript first =
      transcribeWithGemini(ctx, src, audioPath, mimeType, language, durationS, model, chunk, count, progress);
  const double firstCov = coverage(first, durationS);
  // Without a duration the coverage cannot be judged, so the first result stands. For 600 s of
  // audio, a last end of 560 s (93%) is accepted and one of 500 s (83%) leads to a second request.
  if (durationS <= 0 || firstCov >= 0.9) return first;
  const std::string label = count > 1 ? fmt::format("chunk {}/{} transcript", chunk, count) : "transcript";
  if (progress) {
    progress(fmt::format("[vux] {} timeline suspect ({:.0f}% of {:.0f}s) — retrying once...", label,
                         firstCov * 100, durationS));
  }
  try {
    vuro::Transcript second =
        transcribeWithGemini(ctx, src, audioPath, mimeType, language, durationS, model, chunk, count, progress);
    // The second result must reach strictly further. If the first covers 83% and the second 80%,
    // or both the same, the first is returned.
    if (coverage(second, durationS) > firstCov) return second;
  } catch (const std::exception&) {
    // A failed second attempt keeps the first result.
  }
  return first;
}

}  // namespace vux::highlight
