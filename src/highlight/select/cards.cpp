// The cards director: one model call proposes the editorial cards of every
// clip of a run, and the card checks of the edit documents keep what the
// transcript supports.
#include <fmt/format.h>

#include "base/unicode.h"
#include "geminiaccess/geminiaccess.h"
#include "highlight/gemini.h"
#include "highlight/select/select.h"

namespace vux::highlight {

namespace gc = geminiclient;

// Asks a model for the cards of all clips in one request and turns the reply into checked cards.
// DirectCards drives the attempts: directCardsOnce sends the text of directorPrompt with the
// schema of directorSchema and decodes the reply, then vuro::DirectorToCards checks the record
// against the clips and the transcript. When an attempt fails as unusable, its error text goes
// into the next prompt; other failures end the call. Transcript segment indexes link the two
// halves of the request, since the prompt prints them and the schema bounds the anchors to them.
json::Value directorSchema(int64_t maxSegment) {
  // Only the fields that every card type uses are required; secondary and items stay optional
  // because a quote, for example, has neither.
  json::Value card = {
      {"type", "OBJECT"},
      {"properties",
       {{"type", {{"type", "STRING"}, {"enum", json::Value::array({"callout", "quote", "list", "title"})}}},
        {"anchor_segment", {{"type", "INTEGER"}, {"minimum", 0}, {"maximum", maxSegment}}},
        {"duration_s", {{"type", "NUMBER"}, {"minimum", 2}, {"maximum", 8}}},
        {"primary", {{"type", "STRING"}}},
        {"secondary", {{"type", "STRING"}}},
        {"items", {{"type", "ARRAY"}, {"items", {{"type", "STRING"}}}}}}},
      {"required", json::Value::array({"type", "anchor_segment", "duration_s", "primary"})}};
  json::Value clip = {
      {"type", "OBJECT"},
      {"properties",
       {{"clip", {{"type", "INTEGER"}, {"description", "1-based clip number as listed"}}},
        {"cards", {{"type", "ARRAY"}, {"items", card}}}}},
      {"required", json::Value::array({"clip", "cards"})}};
  return json::Value{{"type", "OBJECT"},
                     {"properties", {{"clips", {{"type", "ARRAY"}, {"items", clip}}}}},
                     {"required", json::Value::array({"clips"})}};
}

// Clips are numbered from 1, but segments keep their zero-based transcript index even in later
// clips, so an anchor_segment in the reply refers to t.Segments directly and not to a position
// within the clip.
std::string directorPrompt(const std::string& brief, const std::vector<vuro::ClipSpec>& clips,
                           const vuro::Transcript& t, const DirectorOpts& opts, const std::string& previousFailure) {
  std::string p;
  p += "You are the motion-graphics editor for short vertical clips cut from a talking-head recording.\n";
  p += "For each clip below, propose the editorial CARDS that would make it more watchable \u2014 or none: an empty "
       "list is a fine answer.\n";
  p += "\nCard types:\n";
  p += "- callout: a striking number or a 1-3 word phrase the speaker says (primary, at most 14 characters) with a "
       "short label (secondary). Example: primary \"10\", secondary \"swipes to stick\".\n";
  p += "- quote: one sentence worth pulling, VERBATIM from the transcript, under 15 words (primary).\n";
  p += "- list: 3-5 short items the speaker enumerates (items), with a 2-4 word heading (primary).\n";
  // Withholding this line is what discourages title cards when clips already have a title: the
  // schema lists the type regardless, and HasTitle is passed to DirectorToCards as well.
  if (!opts.HasTitle) {
    p += "- title: a 2-5 word title with an optional subtitle (secondary), only at the very start of a clip.\n";
  }
  p += "\nRules:\n";
  p += "- At most 3 cards per clip, at most one quote and one title. Prefer fewer, stronger cards.\n";
  p += "- anchor_segment is the transcript segment index where the card should appear (it appears when that "
       "segment starts).\n";
  p += "- duration_s between 2 and 8 seconds; a list needs about 1.2 seconds per item.\n";
  p += "- Never invent facts, numbers or quotes: every card must come from what is actually said in that clip.\n";
  p += "- Write in the transcript's own language.\n";
  const std::string_view want = base::TrimSpace(brief);
  if (!want.empty()) p += fmt::format("\nCREATIVE BRIEF: {}\n", want);
  const auto& segs = t.Segments;
  const int n = static_cast<int>(segs.size());
  for (size_t i = 0; i < clips.size(); i++) {
    const vuro::ClipSpec& c = clips[i];
    p += fmt::format("\nCLIP {} ({:.1f}\u2013{:.1f}s):\n", i + 1, c.StartS, c.EndS);
    auto line = [&](int idx) {
      const vuro::TranscriptSegment& s = segs[static_cast<size_t>(idx)];
      const std::string_view text = base::TrimSpace(s.Text);
      if (!s.Speaker.empty()) {
        p += fmt::format("[{}] {:.1f}-{:.1f} {}: {}\n", idx, s.StartS, s.EndS, s.Speaker, text);
      } else {
        p += fmt::format("[{}] {:.1f}-{:.1f} {}\n", idx, s.StartS, s.EndS, text);
      }
    };
    bool any = false;
    // The index range is inclusive and is used only when it lies wholly inside the transcript;
    // otherwise segments are chosen by time. With 10 segments, 3..5 prints three lines, while
    // 8..10 takes the fallback.
    if (c.StartIdx >= 0 && c.StartIdx <= c.EndIdx && c.EndIdx < n) {
      for (int idx = c.StartIdx; idx <= c.EndIdx; idx++) line(idx);
      any = true;
    } else {
      for (int idx = 0; idx < n; idx++) {
        // Strict comparisons leave out segments that merely touch the clip: for a clip from 10 to
        // 20 s, one ending at 10.0 is skipped and one from 9.5 to 10.5 is listed.
        if (segs[static_cast<size_t>(idx)].EndS > c.StartS && segs[static_cast<size_t>(idx)].StartS < c.EndS) {
          line(idx);
          any = true;
        }
      }
    }
    if (!any) p += "(no speech)\n";
  }
  if (!previousFailure.empty()) {
    p += "\nYour previous attempt failed validation: " + previousFailure + ". Fix that this time.\n";
  }
  return p;
}

vuro::JSONDirector directCardsOnce(const Context& ctx, geminiaccess::Source* src, const std::string& model,
                                   const std::string& brief, const vuro::Transcript& t, const Progressf& progress,
                                   const DirectorOpts& opts, const std::string& previousFailure) {
  vuro::JSONDirector out;
  geminiaccess::Do(ctx, src, [&](gc::Client& client) {
    const std::string prompt = directorPrompt(brief, opts.Clips, t, opts, previousFailure);
    gc::GenerateContentConfig config;
    config.ResponseMIMEType = "application/json";
    // The highest valid index, so 12 segments give 11. An empty transcript gives 0 instead of -1,
    // which would put the maximum below the schema's minimum of 0.
    config.ResponseSchema = directorSchema(t.Segments.empty() ? 0 : static_cast<int64_t>(t.Segments.size()) - 1);
    config.ThinkingLevel = ThinkingLevelFor(model);
    if (progress) progress(fmt::format("[vux] proposing cards with {}...", model));
    gc::GenerateContentResponse resp;
    try {
      resp = client.GenerateContent(ctx, model, {gc::Content{"user", {gc::Part::FromText(prompt)}}}, config);
    } catch (const std::exception&) {
      // Wrapped without the unusable marker, so a failed request is not retried by DirectCards on
      // that ground.
      throw Wrap(std::current_exception(), "proposing cards");
    }
    auto [raw, finish] = CollectResponseText(resp);
    const std::string text = StripJSONFences(raw);
    // A reply with no text left after the fences are stripped and one that does not decode both
    // become unusable errors, the kind that earns a second attempt.
    if (text.empty()) {
      throw unusableClips(fmt::format("{} returned no cards JSON (finish reason: {})", model, finish));
    }
    try {
      out = vuro::JSONDirectorFromJSON(text);
    } catch (const std::exception& e) {
      throw unusableClips(fmt::format("parsing the cards JSON: {}", e.what()));
    }
  });
  return out;
}

vuro::DirectorCards DirectCards(const Context& ctx, geminiaccess::Source* src, const std::string& model,
                                const std::string& brief, const vuro::Transcript* t, const Progressf& progress,
                                const DirectorOpts& opts) {
  if (src == nullptr || t == nullptr || opts.Clips.empty()) return {};
  const std::string m = model.empty() ? TextModels().front() : model;
  std::string previousFailure;
  // The loop has no bound of its own: it ends by returning cards or by the rethrow in the handler.
  // DirectorToCards runs inside the try too, so an unusable error from the checks would be retried
  // like one from the reply.
  for (int attempt = 1;; attempt++) {
    try {
      const vuro::JSONDirector record = directCardsOnce(ctx, src, m, brief, *t, progress, opts, previousFailure);
      return vuro::DirectorToCards(record.Clips, opts.Clips, t, opts.MaxCards, opts.MinDur, opts.MaxDur,
                                   opts.HasTitle, opts.DisplayName);
    } catch (const std::exception&) {
      std::exception_ptr err = std::current_exception();
      // The bare throw passes on the original exception, so callers see the failure of the last
      // attempt made.
      if (attempt == 2 || !errors::Is(err, errUnusableClips)) throw;
      if (progress) progress(fmt::format("[vux] card proposal unusable ({}) \u2014 retrying once...", ErrorText(err)));
      previousFailure = ErrorText(err);
    }
  }
}

}  // namespace vux::highlight
