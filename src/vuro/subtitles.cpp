// SRT and WebVTT: the writers and the tolerant reader.

#include <cmath>
#include <cstdint>
#include <functional>

#include <fmt/format.h>

#include "vuro/transcript.h"
#include "base/text.h"
#include "base/unicode.h"
#include "vuro/transcript_text.h"

namespace vux::vuro {

namespace {

using CueTextFn = std::function<std::string(const TranscriptSegment&)>;

// Cue text on one line: every run of CR and LF becomes one space, since a
// line break inside a cue would end it (and start a new block) on reading.
void appendCueText(std::string& out, std::string_view text) {
  bool inBreak = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      if (!inBreak) out.push_back(' ');
      inBreak = true;
      continue;
    }
    inBreak = false;
    out.push_back(c);
  }
}

std::string cueText(const TranscriptSegment& seg) {
  if (seg.Speaker.empty()) return seg.Text;
  return seg.Speaker + ": " + seg.Text;
}

std::string srt(const std::vector<TranscriptSegment>& segs, const CueTextFn& text) {
  std::string out;
  out.reserve(segs.size() * 64);
  std::size_t n = 0;
  for (const TranscriptSegment& seg : segs) {
    out += std::to_string(++n);
    out += '\n';
    out += srtTime(seg.StartS, ',');
    out += " --> ";
    out += srtTime(seg.EndS, ',');
    out += '\n';
    appendCueText(out, text(seg));
    out += "\n\n";
  }
  return out;
}

// A whole decimal integer with an optional sign, as a 64-bit value.
bool isCueNumber(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty() || s.size() > 19) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return s.size() < 19 || s <= "9223372036854775807";
}

bool isSpeakerChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' ||
         c == '.' || c == '\'' || c == '-';
}

// "Label: text" with a label of 1 to 39 characters of [A-Za-z0-9 _.'-]
// starting with an ASCII letter, and a non-empty text.
void splitSpeaker(std::string_view line, std::string& speaker, std::string& text) {
  if (!line.empty() && ((line[0] >= 'A' && line[0] <= 'Z') || (line[0] >= 'a' && line[0] <= 'z'))) {
    std::size_t p = 1;
    while (p < line.size() && isSpeakerChar(line[p])) ++p;
    if (p <= 39 && p + 2 < line.size() && line[p] == ':' && line[p + 1] == ' ') {
      speaker.assign(line.substr(0, p));
      text.assign(line.substr(p + 2));
      return;
    }
  }
  speaker.clear();
  text.assign(line);
}

void parseBlock(std::vector<std::string_view>& lines, std::vector<TranscriptSegment>& out) {
  std::size_t first = 0;
  if (base::EqualFold(lines[0], "WEBVTT")) {
    if (lines.size() == 1) return;
    first = 1;
  }
  if (isCueNumber(lines[first])) ++first;
  if (lines.size() - first < 2 || lines[first].find("-->") == std::string_view::npos) return;

  std::string_view timing = lines[first];
  std::size_t arrow = timing.find("-->");
  std::string_view left = base::TrimSpace(timing.substr(0, arrow));
  std::vector<std::string_view> right = base::Fields(timing.substr(arrow + 3));
  if (right.empty()) {
    throw Errorf("bad cue timing {} (nothing after \"-->\")", base::Quote(timing));
  }
  TranscriptSegment seg;
  try {
    seg.StartS = parseSRTTime(left);
    seg.EndS = parseSRTTime(right[0]);
  } catch (const Error&) {
    throw Errorf("bad cue timing {}", base::Quote(timing));
  }
  std::string joined;
  for (std::size_t i = first + 1; i < lines.size(); ++i) {
    if (i > first + 1) joined.push_back(' ');
    joined.append(lines[i]);
  }
  splitSpeaker(joined, seg.Speaker, seg.Text);
  out.push_back(std::move(seg));
}

}  // namespace

std::string srtTime(double seconds, char sep) {
  // Clamped before the conversion so that a huge or NaN time cannot
  // overflow it; 1e15 ms is far beyond any real media.
  double msf = std::round(seconds * 1000);
  if (!(msf > 0)) msf = 0;
  if (msf > 1e15) msf = 1e15;
  auto ms = static_cast<std::int64_t>(msf);
  return fmt::format("{:02d}:{:02d}:{:02d}{}{:03d}", ms / 3600000, (ms % 3600000) / 60000, (ms % 60000) / 1000,
                     sep, ms % 1000);
}

double parseSRTTime(std::string_view text) {
  // ^(?:(\d+):)?(\d{1,2}):(\d{1,2})[.,](\d{1,3})$
  auto fail = [&]() -> double { throw Errorf("bad time {}", base::Quote(text)); };
  auto digits = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  auto value = [](std::string_view s) {
    double v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
  };
  std::size_t frac = text.find_last_of(".,");
  if (frac == std::string_view::npos) return fail();
  std::string_view fraction = text.substr(frac + 1);
  std::string_view clock = text.substr(0, frac);
  if (!digits(fraction) || fraction.size() > 3) return fail();
  std::size_t c2 = clock.rfind(':');
  if (c2 == std::string_view::npos) return fail();
  std::string_view secs = clock.substr(c2 + 1);
  std::string_view rest = clock.substr(0, c2);
  std::size_t c1 = rest.rfind(':');
  std::string_view mins = c1 == std::string_view::npos ? rest : rest.substr(c1 + 1);
  std::string_view hours = c1 == std::string_view::npos ? std::string_view{} : rest.substr(0, c1);
  if (!digits(secs) || secs.size() > 2 || !digits(mins) || mins.size() > 2) return fail();
  if (c1 != std::string_view::npos && !digits(hours)) return fail();
  double ms = value(fraction);
  for (std::size_t i = fraction.size(); i < 3; ++i) ms *= 10;
  return value(hours) * 3600 + value(mins) * 60 + value(secs) + ms / 1000;
}

std::string Transcript::ToSRT() const { return srt(Segments, cueText); }

std::string Transcript::ToCaptionSRT() const {
  return srt(Segments, [](const TranscriptSegment& s) { return s.Text; });
}

std::string Transcript::ToVTT() const {
  std::string out = "WEBVTT\n\n";
  out.reserve(Segments.size() * 64);
  for (const TranscriptSegment& seg : Segments) {
    out += srtTime(seg.StartS, '.');
    out += " --> ";
    out += srtTime(seg.EndS, '.');
    out += '\n';
    appendCueText(out, cueText(seg));
    out += "\n\n";
  }
  return out;
}

Transcript ParseSRT(std::string_view text) {
  // A byte-order mark would otherwise stick to the first line and hide a
  // cue number or the WEBVTT header.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Transcript t;
  std::vector<std::string_view> lines;
  auto flush = [&] {
    if (!lines.empty()) parseBlock(lines, t.Segments);
    lines.clear();
  };
  // Blocks are runs of non-blank lines: an empty line or one holding only
  // white space ends a block. CR LF reads as LF; trimming takes a lone CR.
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.empty()) {
      flush();
    } else {
      lines.push_back(trimmed);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  flush();
  if (t.Segments.empty()) throw Error("no cues found (is this an SRT/VTT file?)");
  t.Sanitize(0);
  return t;
}

}  // namespace vux::vuro
