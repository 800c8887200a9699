// The speech-to-text back end: one piece of audio sent to the speech model
// with speaker diarization and word timestamps; its timed words become
// sentence segments with word timings. A reply cut at the model's output
// ceiling is tried once more as two halves.
#include <map>

#include "base/filepath.h"
#include "base/osenv.h"
#include "base/process.h"
#include "base/text.h"
#include "base/unicode.h"
#include "geminiaccess/geminiaccess.h"
#include "highlight/gemini.h"
#include "highlight/transcribe/transcribe.h"

namespace vux::highlight {

namespace gc = geminiclient;

// Its identity matters as well as its text: transcribeWithSTT tests for it with errors::Is, and
// only this failure leads to a split.
const errors::Sentinel errSTTMaxTokens(std::string(kSTTModel) +
                                       " stopped at MAX_TOKENS before the end of the audio");

namespace {

// Keys are bare lower-case codes, so a lookup must lower-case its hint first.
const std::map<std::string, std::string>& sttLanguageTable() {
  static const std::map<std::string, std::string> table = {
      {"ar", "ar-EG"}, {"de", "de-DE"}, {"en", "en-US"}, {"es", "es-419"}, {"fa", "fa-IR"},
      {"fr", "fr-FR"}, {"hi", "hi-IN"}, {"it", "it-IT"}, {"ja", "ja-JP"}, {"ko", "ko-KR"},
      {"nl", "nl-NL"}, {"pt", "pt-BR"}, {"ru", "ru-RU"}, {"tr", "tr-TR"}, {"zh", "cmn-Hans-CN"}};
  return table;
}

// The size test comes first because the unsigned subtraction would wrap for a suffix longer than
// s.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// A hint with a hyphen goes through unchanged apart from trimming, so "pt-PT" stays "pt-PT". A
// bare code is mapped, "EN" to "en-US". An empty hint or a bare code outside the table gives an
// empty list, so the request names no language.
std::vector<std::string> sttLanguageCodes(std::string_view hint) {
  std::string_view h = base::TrimSpace(hint);
  if (h.empty()) return {};
  if (h.find('-') != std::string_view::npos) return {std::string(h)};
  auto it = sttLanguageTable().find(base::ToLower(h));
  if (it == sttLanguageTable().end()) return {};
  return {it->second};
}

std::optional<double> parseOffsetSeconds(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::nullopt;
  if (t.back() == 's') t.remove_suffix(1);
  double v = 0;
  try {
    v = base::ParseFloat(t);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // NaN needs the finiteness test, since v < 0 is false for it.
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

bool endsSentence(std::string_view word) {
  std::string_view w = base::TrimSpace(word);
  static const std::string_view closers[] = {"\"", "'", ")", "]", "\u00bb"};
  // Closers can be nested in any order, so passes repeat until one removes nothing. For done.")
  // the first pass takes the bracket, the second the quote, and the full stop is left to match.
  // Whole suffixes are compared because some of these characters take several bytes in UTF-8.
  for (bool trimmed = true; trimmed && !w.empty();) {
    trimmed = false;
    for (std::string_view c : closers) {
      if (endsWith(w, c)) {
        w.remove_suffix(c.size());
        trimmed = true;
      }
    }
  }
  // A word made only of closers does not end a sentence.
  if (w.empty()) return false;
  static const std::string_view marks[] = {".", "!", "?", "\u061f", "\u06d4", "\u3002", "\uff01", "\uff1f"};
  for (std::string_view m : marks)
    if (endsWith(w, m)) return true;
  return false;
}

// An explicit path wins, then the FFMPEG variable, then a search of PATH. It is called only once a
// split is due, so a missing ffmpeg does not stop audio that fits in one reply.
std::string sttFFmpegBin(const std::string& ffmpeg) {
  if (!ffmpeg.empty()) return ffmpeg;
  std::string env = base::Getenv("FFMPEG");
  if (!env.empty()) return env;
  try {
    return base::LookPath("ffmpeg");
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "ffmpeg is needed to re-split a transcription chunk");
  }
}

TranscriptionSegments SegmentsFromTranscriptions(const std::vector<gc::AudioTranscription>& records,
                                                 double longestS) {
  if (longestS <= 0) longestS = 12;
  TranscriptionSegments out;
  std::map<std::string, int> speakerNumbers;
  // Speakers are numbered before any segment is built, by first appearance: labels b, a, b become
  // 1, 2, 1. Records without words take part too, so the numbers seen in the segments can have
  // gaps.
  for (const gc::AudioTranscription& r : records) {
    std::string label(base::TrimSpace(r.SpeakerLabel));
    if (!label.empty() && !speakerNumbers.count(label)) {
      const int next = static_cast<int>(speakerNumbers.size()) + 1;
      speakerNumbers[label] = next;
    }
    // The first non-empty language code stands for the whole result.
    if (out.LanguageCode.empty()) out.LanguageCode = r.LanguageCode;
  }
  for (const gc::AudioTranscription& r : records) {
    if (r.Words.empty()) {
      if (!base::TrimSpace(r.Text).empty()) out.Skipped++;
      continue;
    }
    std::string label(base::TrimSpace(r.SpeakerLabel));
    std::string speaker = label.empty() ? "" : fmt::format("Speaker {}", speakerNumbers[label]);
    std::optional<vuro::TranscriptSegment> open;
    // Finishes the open segment, if there is one. A segment is opened only when a word is about to
    // be added, so Words.back() is valid here.
    auto close = [&] {
      if (!open) return;
      std::string text;
      for (const vuro::WordTiming& w : open->Words) {
        if (!text.empty()) text += ' ';
        text += w.Text;
      }
      open->Text = std::move(text);
      open->EndS = open->Words.back().EndS;
      out.Segments.push_back(std::move(*open));
      // A moved-from optional still holds a value, so it must be reset for the next word to start
      // a new segment.
      open.reset();
    };
    for (const gc::TranscribedWord& w : r.Words) {
      std::string text(base::TrimSpace(w.Word));
      std::optional<double> start = parseOffsetSeconds(w.StartOffset);
      std::optional<double> end = parseOffsetSeconds(w.EndOffset);
      // A bad word is counted and left out, but the segment around it stays open.
      if (text.empty() || !start || !end) {
        out.Skipped++;
        continue;
      }
      if (!open) {
        open.emplace();
        open->StartS = *start;
        open->Speaker = speaker;
      }
      open->Words.push_back(vuro::WordTiming{*start, *end, text});
      // Tested after the word is added, so the word that reaches the limit stays in the segment.
      // With a start of 10 s and a limit of 12, a word ending at 21.8 keeps it open and one ending
      // at 22.3 closes it at 12.3 s.
      if (endsSentence(text) || *end - open->StartS >= longestS) close();
    }
    // Flushes words left without a sentence end, so a segment never spans two records or their
    // speakers.
    close();
  }
  // Counts speakers in the finished segments, not in the records: a second speaker with no usable
  // words does not keep the names.
  std::map<std::string, bool> names;
  for (const vuro::TranscriptSegment& s : out.Segments)
    if (!s.Speaker.empty()) names[s.Speaker] = true;
  if (names.size() < 2) {
    for (vuro::TranscriptSegment& s : out.Segments) s.Speaker.clear();
  }
  return out;
}

vuro::Transcript transcribeWithSTTClient(const Context& ctx, gc::Client& client, const std::string& audioPath,
                                         const std::string& mimeType, const std::string& language,
                                         double durationS, int chunk, int count, const Progressf& progress) {
  gc::GenerateContentConfig config;
  config.AudioTranscription = gc::AudioTranscriptionConfig{true, true, "VERBATIM", sttLanguageCodes(language)};
  const std::string line = count < 2
                               ? fmt::format("[vux] transcribing with {}...", kSTTModel)
                               : fmt::format("[vux] transcribing part {}/{} with {}...", chunk, count, kSTTModel);
  const gc::GenerateContentResponse resp =
      sendWithUploadedAudio(ctx, client, audioPath, mimeType, kSTTModel, {}, config, line, progress);
  std::vector<gc::AudioTranscription> records;
  for (const gc::Candidate& c : resp.Candidates) {
    if (!c.HasContent) continue;
    for (const gc::Part& p : c.Content.Parts)
      if (p.AudioTranscription) records.push_back(*p.AudioTranscription);
  }
  auto [text, finish] = CollectResponseText(resp);
  // Checked before the empty test, so a cut reply without any records still carries the sentinel
  // and can be split. Partial records are dropped because the halves cover the same audio again.
  if (finish == "MAX_TOKENS") {
    throw Error(fmt::format("{} ({} transcription part(s) discarded)", errSTTMaxTokens.message(), records.size()),
                errSTTMaxTokens.Ptr());
  }
  if (records.empty()) throw Errorf("{} returned no transcription (finish reason: {})", kSTTModel, finish);

  TranscriptionSegments segs = SegmentsFromTranscriptions(records, 12);
  vuro::Transcript t;
  // The language reported in the reply takes precedence over the caller's hint.
  t.Language = segs.LanguageCode.empty() ? language : segs.LanguageCode;
  t.Segments = std::move(segs.Segments);
  const int dropped = t.Sanitize(durationS);
  if (segs.Skipped + dropped > 0 && progress) {
    progress(fmt::format("[vux] warning: dropped {} untimed transcript segment(s)", segs.Skipped + dropped));
  }
  return t;
}

vuro::Transcript transcribeSTTOnce(const Context& ctx, geminiaccess::Source* src, const std::string& audioPath,
                                   const std::string& mimeType, const std::string& language, double durationS,
                                   int chunk, int count, const Progressf& progress) {
  vuro::Transcript out;
  // The callback replaces out as a whole, so a repeated call would not mix two transcripts.
  geminiaccess::Do(ctx, src, [&](gc::Client& client) {
    out = transcribeWithSTTClient(ctx, client, audioPath, mimeType, language, durationS, chunk, count, progress);
  });
  return out;
}

// Tries the whole span, then on errSTTMaxTokens sends two halves in turn through
// transcribeSTTOnce. The halves do not come back through this function, so splitting goes one
// level deep.
vuro::Transcript transcribeWithSTT(const Context& ctx, geminiaccess::Source* src, const std::string& ffmpeg,
                                   const std::string& audioPath, const std::string& mimeType, double durationS,
                                   const std::string& language, int chunk, int count, const Progressf& progress) {
  std::exception_ptr first;
  try {
    return transcribeSTTOnce(ctx, src, audioPath, mimeType, language, durationS, chunk, count, progress);
  } catch (const std::exception&) {
    first = std::current_exception();
    if (!errors::Is(first, errSTTMaxTokens)) throw;
  }
  const std::string label = count > 1 ? fmt::format("chunk {}/{}", chunk, count) : "the transcript";
  // At 120 s the halves are 60 s each; anything shorter fails here with the first error as its
  // cause.
  if (durationS < 120) {
    throw Error(fmt::format("{} ({:.0f}s): {}; the span is too short to split further", label, durationS,
                            ErrorText(first)),
                first);
  }
  if (progress) {
    progress(fmt::format(
        "[vux] {} hit the transcription output ceiling — splitting it in two and retrying once...", label));
  }
  const std::string bin = sttFFmpegBin(ffmpeg);
  const double half = durationS / 2;
  // Times are relative to the given audio: 1500 s gives 0 to 750 and 750 to 1500.
  const std::vector<chunkSpan> spans = {{0, half}, {half, durationS}};
  std::vector<std::optional<vuro::Transcript>> parts;
  const LogWriter discard = [](std::string_view) {};
  for (int h = 0; h < 2; h++) {
    const chunkSpan& sp = spans[static_cast<size_t>(h)];
    ExtractedSpan piece;
    try {
      piece = extractAudioSpan(ctx, bin, audioPath, discard, sp.start, sp.end);
    } catch (const std::exception&) {
      throw Wrapf(std::current_exception(), "{}: re-splitting after MAX_TOKENS", label);
    }
    // The failure is held until Cleanup has run, so the temporary piece is removed before the
    // error is thrown. If the first half fails, the second is never cut or sent.
    std::exception_ptr err;
    try {
      parts.emplace_back(
          transcribeSTTOnce(ctx, src, piece.Path, piece.MIMEType, language, sp.Dur(), chunk, count, progress));
    } catch (const std::exception&) {
      err = std::current_exception();
    }
    piece.Cleanup();
    if (!err) continue;
    if (errors::Is(err, errSTTMaxTokens)) {
      throw Error(fmt::format("{}: half {}/2 ({:.0f}s of audio) still {}; the audio is denser than one request "
                              "can return — split it into shorter files",
                              label, h + 1, sp.Dur(), ErrorText(err)),
                  err);
    }
    throw Wrapf(err, "{}: half {}/2 after MAX_TOKENS", label, h + 1);
  }
  // Each half's times start at zero, so the merge needs the spans to place them: 10 s into the
  // second half of 1500 s is 760 s.
  return mergeChunkTranscripts(spans, parts, durationS);
}

}  // namespace vux::highlight
