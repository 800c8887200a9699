// Timed transcripts: the record and its JSON form, the cleaning pass, the
// SRT and WebVTT writers and the tolerant reader, time-range arithmetic that
// cuts a transcript down to the kept parts of a clip, find-and-replace over
// segment texts and word realignment after an edit.
//
// Pure data code: no input or output, no shared state. Operations that return
// a new transcript never change their input; Sanitize and ReplaceEverywhere
// change the transcript in place.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/json.h"

namespace vux::vuro {

// One word with its timing; Text is the word as written, punctuation kept.
struct WordTiming {
  double StartS = 0;
  double EndS = 0;
  std::string Text;
};

struct TranscriptSegment {
  double StartS = 0;  // seconds on the media's timeline
  double EndS = 0;
  std::string Speaker;  // empty when unknown
  std::string Text;     // one line
  std::vector<WordTiming> Words;  // optional; empty means absent
};

struct Range {
  double Start = 0;
  double End = 0;
  double Dur() const { return End - Start; }
};

// A find-and-replace rule over segment texts (the studio's `replace` list).
struct ReplaceRule {
  std::string From;
  std::string To;
  bool WholeWord = false;
  bool MatchCase = false;
};

struct Transcript {
  std::string Language;
  // Written as null when empty (a slice that matched nothing); readers take
  // null as an empty list.
  std::vector<TranscriptSegment> Segments;

  // Cleans in place against the media duration (<= 0: unknown) and returns
  // the number of segments dropped.
  int Sanitize(double durationS);
  // EndS of the last segment; 0 when there are none.
  double Duration() const;

  // The JSON form: two-space indent, HTML characters escaped. Throws
  // vux::Error on a time that is not a finite number.
  std::string ToJSON() const;

  // SRT with "Speaker: " before the text when a speaker is set.
  std::string ToSRT() const;
  // SRT for burned-in captions: the segment text alone.
  std::string ToCaptionSRT() const;
  // WebVTT; cue text as in ToSRT, no cue numbers.
  std::string ToVTT() const;

  Transcript WithoutSpeakers() const;

  Transcript SliceForClip(double start, double end) const;
  // The parts inside the ranges, re-timed onto the output timeline, where
  // consecutive pieces overlap by `overlap` seconds (a transition).
  Transcript SliceForRanges(std::span<const Range> ranges, double overlap) const;

  // Applies the rules in order to every segment text and returns the number of
  // replacements. A refused rule throws ReplaceError; the earlier rules'
  // changes stay.
  int ReplaceEverywhere(std::span<const ReplaceRule> rules);
  // The replacements the rules would make, each rule counted on the current
  // texts; checks no rule and changes nothing.
  int CountReplacements(std::span<const ReplaceRule> rules) const;
};

VUX_JSON_RECORD(WordTiming,
                json::Field("start_s", &WordTiming::StartS),
                json::Field("end_s", &WordTiming::EndS),
                json::Field("text", &WordTiming::Text));
VUX_JSON_RECORD(TranscriptSegment,
                json::Field("start_s", &TranscriptSegment::StartS),
                json::Field("end_s", &TranscriptSegment::EndS),
                json::Field("speaker", &TranscriptSegment::Speaker, json::kOmitEmpty),
                json::Field("text", &TranscriptSegment::Text),
                json::Field("words", &TranscriptSegment::Words, json::kOmitEmpty));
VUX_JSON_RECORD(Transcript,
                json::Field("language", &Transcript::Language, json::kOmitEmpty),
                json::Field("segments", &Transcript::Segments, json::kNullWhenEmpty));
VUX_JSON_RECORD(ReplaceRule,
                json::Field("from", &ReplaceRule::From),
                json::Field("to", &ReplaceRule::To),
                json::Field("wholeWord", &ReplaceRule::WholeWord, json::kOmitEmpty),
                json::Field("matchCase", &ReplaceRule::MatchCase, json::kOmitEmpty));

// Decodes the JSON form. `segments` null or missing gives an empty list.
// Throws vux::Error on malformed JSON.
Transcript TranscriptFromJSON(std::string_view json);

// A refused replacement rule; Count holds the replacements made before it.
class ReplaceError : public Error {
 public:
  ReplaceError(std::string message, int count) : Error(std::move(message)), Count(count) {}
  int Count;
};

// Reads SRT or WebVTT text, tolerantly; the result is sanitized with no
// duration. Throws vux::Error with "bad cue timing %q ...", or
// "no cues found (is this an SRT/VTT file?)".
Transcript ParseSRT(std::string_view text);

// Sorted and merged copy; touching ranges merge.
std::vector<Range> MergeRanges(std::span<const Range> ranges);
// What remains of each keep range (in the given order) after removing the
// merged removal ranges; pieces of 0.05 s or less are dropped.
std::vector<Range> SubtractRanges(std::span<const Range> keep, std::span<const Range> remove);

// Letters and decimal digits only, lower-cased by the simple mapping.
std::string NormalizeWordish(std::string_view text);
void normalizeWordish(std::string& out, std::string_view text);

// New word timings for an edited segment text, one per white-space token:
// words that survived keep their times, new ones share the time of what
// they replaced or of the gap they fill. Absent when the text cannot be
// aligned (no tokens, no old words, fewer than half of the old words found
// again, or a pairing table over its size budget).
std::optional<std::vector<WordTiming>> RealignWords(std::span<const WordTiming> old, std::string_view text);

// Cell budget of the pairing table of RealignWords (old words + 1) x
// (tokens + 1); past it the segment is reported as not alignable.
inline constexpr std::size_t kMaxAlignCells = 16'000'000;

// Lower-level steps, public for their own tests.

// Spreads tokens over [a, b] into words[f..e), in proportion to their
// character counts; the last one ends exactly at b.
void distributeSpan(std::vector<WordTiming>& words, std::size_t f, std::size_t e,
                    std::span<const std::string> tokens, double a, double b);
// Longest-common-subsequence pairs (index into a, index into b), increasing in
// both; empty texts never pair. Absent when the table would exceed
// kMaxAlignCells.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> lcsPairs(std::span<const std::string> a,
                                                                         std::span<const std::string> b);
// One replacement rule over one text: the new text and the count.
std::pair<std::string, int> replaceRunes(std::string_view text, std::string_view from, std::string_view to,
                                         bool wholeWord, bool matchCase);
// Do the words spell the text in wordish form.
bool wordsMatchText(std::span<const WordTiming> words, std::string_view text);
// "HH:MM:SS,mmm" (sep "," for SRT, "." for WebVTT).
std::string srtTime(double seconds, char sep);
// One time stamp; throws vux::Error "bad time %q".
double parseSRTTime(std::string_view text);

}  // namespace vux::vuro
