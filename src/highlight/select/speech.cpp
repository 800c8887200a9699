// Clips picked by a text model from the numbered transcript: the prompt, the
// schema that bounds the segment indexes, and the one retry of an answer the
// clip checks cannot use.
#include <fmt/format.h>

#include "base/text.h"
#include "base/unicode.h"
#include "geminiaccess/geminiaccess.h"
#include "highlight/gemini.h"
#include "highlight/select/select.h"
#include "vuro/docs/prompt_lines.h"

namespace vux::highlight {

namespace gc = geminiclient;

// Marks an answer that is worth asking for again. The retry loops here and in visual.cpp test for
// it with errors::Is, so a failure without it ends the selection at once.
const errors::Sentinel errUnusableClips("unusable clips result");

// The message starts with the sentinel's own text and the sentinel is attached as the cause;
// errors::Is relies on the attachment, not on the wording.
Error unusableClips(std::string_view detail) {
  return Error(fmt::format("{}: {}", errUnusableClips.message(), detail), errUnusableClips.Ptr());
}

// Turns a failed clip check into the retryable kind of error. The warnings are reported here
// because the new error carries only e.what(). The exception is returned, not thrown, so the
// caller's loop can decide what to do with it.
std::exception_ptr unusableProposal(const vuro::ProposalError& e, const Progressf& progress) {
  if (progress) {
    for (const std::string& w : e.Warnings) progress("[vux] repair: " + w);
  }
  return std::make_exception_ptr(unusableClips(e.what()));
}

// Asks for clips a little above the real minimum when there is room. With 45 and 5 the prompt says
// 8 seconds; with 7 and 5 the raised value 8 would pass the maximum, so it stays 5.
double promptLowerLength(double longestS, double shortestS) {
  return shortestS + 3 < longestS ? shortestS + 3 : shortestS;
}

namespace {

// The most a prompt's transcript may take before neighbours are merged.
constexpr int64_t kPromptBudget = 700'000;

}  // namespace

// Writes the instructions, the numbered transcript and, on a second attempt, the reason the first
// one failed. The rules in the text cover what the schema does not express, such as clips not
// overlapping and the strongest coming first.
std::string genClipsPrompt(const std::string& brief, const std::string& lines, int64_t count, double longestS,
                           double shortestS, const std::string& repairNote) {
  // Zero or negative settings mean unset: with all three at 0 the prompt asks for 5 clips of 8-45
  // seconds. Only these local copies change, so the clip checks in GenerateClips receive the
  // caller's own values.
  if (count <= 0) count = 5;
  if (longestS <= 0) longestS = 45;
  if (shortestS <= 0) shortestS = 5;
  const std::string_view want = base::TrimSpace(brief);
  std::string p;
  p += "You are a short-form video editor mining a long recording for standalone clips\n";
  p += "(the kind of moments that work as short vertical videos on the popular short-video feeds).\n";
  p += "\n";
  p += fmt::format("WHAT TO CAPTURE: {}\n", want.empty() ? "the most engaging, self-contained moments" : want);
  p += fmt::format("CLIP COUNT: exactly {} clips (fewer only if the material truly cannot support them).\n", count);
  p += fmt::format("CLIP LENGTH: each clip roughly {:.0f}-{:.0f} seconds.\n", promptLowerLength(longestS, shortestS),
                   longestS);
  p += "\n";
  p += "TRANSCRIPT (numbered segments, [index] start\u2013end):\n";
  p += lines;
  p += "\n";
  p += "Rules:\n";
  // Inclusive on both ends, as the descriptions in genClipsSchema also say; the two must stay in
  // step.
  p += "- Each clip is ONE contiguous range of transcript segments (start_segment..end_segment, inclusive; equal "
       "for a single segment).\n";
  p += "- Clips must NOT overlap each other.\n";
  p += "- Each clip must stand alone: a hook in the first seconds, a complete thought, a payoff at the end. Never "
       "start or end mid-sentence.\n";
  p += "- Order clips STRONGEST FIRST: clip 1 is the moment most likely to hold a stranger's attention.\n";
  p += "- title: a caption for the clip, under 40 characters, in the transcript's own language.\n";
  p += "- hook: one sentence (under 15 words) on why this moment grabs a viewer; never quote the transcript.\n";
  p += "- keywords: 2-6 words or two-word phrases spoken INSIDE the clip that deserve emphasis in its captions "
       "(copy them verbatim from the transcript; [] if none stand out).\n";
  // Empty on the first attempt. GenerateClips fills it with the text of the last failure, so that
  // text is read by the model as well as by people.
  if (!repairNote.empty()) {
    p += "\nYour previous attempt failed validation: " + repairNote + ". Fix that this time.\n";
  }
  return p;
}

// The reply shape shared by speech and visual selection; only the names and types of the two edges
// and the title's description differ. keywords is left out of the required list, so a reply
// without it still fits the schema.
json::Value proposalSchema(const std::string& startKey, json::Value start, const std::string& endKey, json::Value end,
                           const std::string& titleDescription) {
  json::Value clip = {
      {"type", "OBJECT"},
      {"properties",
       {{startKey, std::move(start)},
        {endKey, std::move(end)},
        {"title", {{"type", "STRING"}, {"description", titleDescription}}},
        {"hook", {{"type", "STRING"}, {"description", "one sentence on why the moment grabs a viewer"}}},
        {"keywords",
         {{"type", "ARRAY"},
          {"items", {{"type", "STRING"}}},
          {"description",
           "2-6 spoken words or two-word phrases worth emphasising in the captions, verbatim from the clip"}}}}},
      {"required", json::Value::array({startKey, endKey, "title", "hook"})}};
  return json::Value{{"type", "OBJECT"},
                     {"properties", {{"clips", {{"type", "ARRAY"}, {"items", clip}}}}},
                     {"required", json::Value::array({"clips"})}};
}

// maxIndex is the last valid index, not the count. Each edge is bounded on its own; that the start
// must not come after the end is not expressed here.
json::Value genClipsSchema(int64_t maxIndex) {
  auto index = [maxIndex](const char* description) {
    return json::Value{{"type", "INTEGER"}, {"description", description}, {"minimum", 0}, {"maximum", maxIndex}};
  };
  return proposalSchema("start_segment", index("first transcript segment of the clip (inclusive)"), "end_segment",
                        index("last transcript segment of the clip (inclusive)"),
                        "clip caption, under 40 characters, in the transcript's language");
}

// Returns the reply without its code fences. An empty reply counts as unusable and is therefore
// retried.
std::string clipsReplyText(const gc::GenerateContentResponse& resp, const std::string& model, std::string& finish) {
  auto [raw, reason] = CollectResponseText(resp);
  // Set before the emptiness check, so both the error below and the caller have the finish reason.
  finish = reason;
  std::string text = StripJSONFences(raw);
  if (text.empty()) throw unusableClips(fmt::format("{} returned no clips JSON (finish reason: {})", model, finish));
  return text;
}

// Quotes at most the first 200 bytes of the reply, since this message goes to the progress output
// and into the next prompt. The error is of the unusable kind, so bad JSON leads to a retry.
Error clipsParseFailure(const std::string& finish, const std::exception& e, const std::string& text) {
  const std::string head = text.size() <= 200 ? text : text.substr(0, 200) + "\u2026";
  return unusableClips(fmt::format("parsing the model's clips JSON (finish reason: {}): {} \u2014 response began: {}",
                                   finish, e.what(), base::Quote(head)));
}

// One request and its decoding, without any retry. Whether the segments named in the answer make
// valid clips is checked later, in GenerateClips.
vuro::JSONClips generateClipsOnceClient(const Context& ctx, gc::Client& client, const std::string& model,
                                        const std::string& brief, const vuro::Transcript& t, int64_t count,
                                        double longestS, double shortestS, const std::string& repairNote,
                                        const Progressf& progress) {
  const std::vector<vuro::PromptLine> lines = vuro::BuildPromptLines(t, kPromptBudget);
  // Fewer lines than segments means neighbours were merged to fit the budget; the user is told
  // because the model then sees a coarser transcript.
  if (progress && lines.size() < t.Segments.size()) {
    progress(fmt::format("[vux] transcript condensed for the prompt ({} \u2192 {} lines)", t.Segments.size(),
                         lines.size()));
  }
  const std::string prompt =
      genClipsPrompt(brief, vuro::FormatPromptLines(lines), count, longestS, shortestS, repairNote);
  gc::GenerateContentConfig config;
  config.ResponseMIMEType = "application/json";
  // The bound comes from the transcript's segments, not from the possibly merged prompt lines. 120
  // segments give a maximum of 119, and an empty transcript gives 0 instead of -1.
  config.ResponseSchema = genClipsSchema(t.Segments.empty() ? 0 : static_cast<int64_t>(t.Segments.size()) - 1);
  config.ThinkingLevel = ThinkingLevelFor(model);
  if (progress) progress(fmt::format("[vux] picking clips with {}...", model));
  gc::GenerateContentResponse resp;
  try {
    resp = client.GenerateContent(ctx, model, {gc::Content{"user", {gc::Part::FromText(prompt)}}}, config);
  } catch (const std::exception&) {
    // Adds context but does not mark the failure as errUnusableClips, since asking again with a
    // repair note would not help a request that failed.
    throw Wrap(std::current_exception(), "generating clips");
  }
  return decodeClipsReply(resp, model, vuro::JSONClipsFromJSON);
}

// Runs the request with a client that geminiaccess::Do supplies. The answer leaves the callback
// through the captured variable, so if the callback runs again, the last successful run counts.
vuro::JSONClips generateClipsOnce(const Context& ctx, geminiaccess::Source* src, const std::string& model,
                                  const std::string& brief, const vuro::Transcript& t, int64_t count, double longestS,
                                  double shortestS, const std::string& repairNote, const Progressf& progress) {
  vuro::JSONClips answer;
  geminiaccess::Do(ctx, src, [&](gc::Client& client) {
    answer = generateClipsOnceClient(ctx, client, model, brief, t, count, longestS, shortestS, repairNote, progress);
  });
  return answer;
}

// Makes at most two attempts. Each one asks the model, turns its answer into clip specs and
// returns on success; an unusable answer feeds its reason into the next prompt. The returned
// Answer is the model's own reply, while Specs and Notes come from the checks on it.
ClipSelection GenerateClips(const Context& ctx, geminiaccess::Source* src, const std::string& model,
                            const std::string& brief, const vuro::Transcript& t, int64_t count, double longestS,
                            double shortestS, const Progressf& progress) {
  const std::string m = model.empty() ? TextModels().front() : model;
  // Rejects an unknown model before any request is made. An empty name has already become the
  // first entry of TextModels.
  if (!IsTextModel(m)) {
    throw Errorf("model {} is not a supported text model (choose one of: {})", base::Quote(m), TextModelList());
  }
  std::string repairNote;
  // The loop has no end condition because each pass returns, throws or goes on to the second
  // attempt.
  for (int attempt = 1;; attempt++) {
    ClipSelection out;
    std::exception_ptr err;
    try {
      out.Answer = generateClipsOnce(ctx, src, m, brief, t, count, longestS, shortestS, repairNote, progress);
      vuro::ClipSpecs specs = vuro::ClipsToSpecs(out.Answer.Clips, t, count, longestS, shortestS);
      out.Specs = std::move(specs.Specs);
      out.Notes = std::move(specs.Warnings);
      return out;
    } catch (const vuro::ProposalError& e) {
      // A failed check becomes errUnusableClips here, so it takes the same retry path as empty or
      // unparsable JSON.
      err = unusableProposal(e, progress);
    } catch (const std::exception&) {
      err = std::current_exception();
    }
    // Tested before the attempt count, so other failures reach the caller unchanged and are not
    // described as a model that could not produce clips.
    if (!errors::Is(err, errUnusableClips)) std::rethrow_exception(err);
    if (attempt == 2) throw Wrap(err, "the model could not produce usable clips");
    if (progress) progress(fmt::format("[vux] attempt unusable ({}) \u2014 retrying once...", ErrorText(err)));
    repairNote = ErrorText(err);
  }
}

}  // namespace vux::highlight
