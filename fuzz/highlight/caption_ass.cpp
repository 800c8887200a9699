// The caption writer on arbitrary transcript text: whatever the bytes
// (invalid UTF-8, braces, backslashes, control characters, line breaks),
// every event stays on its one line and its text holds no override tag or
// line-break code but the writer's own; the line breaker's offsets stay
// inside their words.
//
// Input: byte 0 chooses the style, the position, the case and the keywords;
// byte 1 the size and the frame; the rest is the transcript, segments
// separated by 0x1E, words of a segment by '|'.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "highlight/render/ass_writers.h"

namespace {

using namespace vux;

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  while (true) {
    size_t at = s.find(sep, from);
    out.emplace_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool hex6(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// One override block the writer makes: "\k<n>", "\r", the keyword colour,
// the fade of a new phrase, or the grow of a popped word.
bool ownTag(std::string_view t) {
  if (t == "\\r" || t == "\\fad(80,0)") return true;
  if (t.starts_with("\\k")) return digits(t.substr(2));
  if (t.starts_with("\\c&H") && t.size() == 14 && t.ends_with("&\\b1")) return hex6(t.substr(4, 6));
  if (t.starts_with("\\fscx")) {
    size_t y = t.find("\\fscy");
    size_t tr = t.find("\\t(0,");
    if (y == std::string_view::npos || tr == std::string_view::npos || !t.ends_with(",\\fscx100\\fscy100)")) return false;
    size_t comma = t.find(',', tr + 5);
    return digits(t.substr(5, y - 5)) && digits(t.substr(y + 5, tr - y - 5)) && comma != std::string_view::npos &&
           digits(t.substr(tr + 5, comma - tr - 5));
  }
  return false;
}

void checkEventText(std::string_view text) {
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    check(c != '\n' && c != '\r' && c != '}');
    if (c == '{') {
      size_t end = text.find('}', i);
      check(end != std::string_view::npos);
      check(ownTag(text.substr(i + 1, end - i - 1)));
      i = end;
    } else if (c == '\\') {
      check(i + 1 < text.size() && text[i + 1] == 'N');
      i++;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  const uint8_t a = data[0], b = data[1];
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  static const char* styles[] = {"clean", "bold", "minimal", "karaoke", "pop"};
  static const char* positions[] = {"bottom", "center", "top", ""};

  vuro::Transcript t;
  double at = 0;
  size_t words = 0;
  for (const std::string& piece : split(rest, '\x1e')) {
    vuro::TranscriptSegment seg;
    seg.StartS = at;
    std::vector<std::string> ws = split(piece, '|');
    seg.EndS = at + 0.5 * static_cast<double>(ws.size());
    for (char& c : seg.Text = piece)
      if (c == '|') c = ' ';
    if (ws.size() > 1 || (b & 1)) {
      for (size_t i = 0; i < ws.size(); i++) {
        // Times not always in order: a later word may start earlier.
        double start = at + 0.5 * static_cast<double>(i) - ((b & 2) && i % 3 == 2 ? 0.7 : 0);
        seg.Words.push_back(vuro::WordTiming{start, start + 0.4, ws[i]});
      }
    }
    words += seg.Words.size();
    at = seg.EndS;
    t.Segments.push_back(std::move(seg));
  }

  vuro::CaptionSpec spec;
  spec.Style = styles[a % 5];
  spec.Pos = positions[(a / 5) % 4];
  spec.Case = (a & 0x20) ? "upper" : "keep";
  if (a & 0x40) spec.Keywords = {t.Segments[0].Words.empty() ? t.Segments[0].Text : t.Segments[0].Words[0].Text};
  if (a & 0x80) spec.Keywords.push_back("東京");
  spec.Size = b >> 2;
  const int64_t w = (b & 0x80) ? 1080 : 320, h = (b & 0x40) ? 1920 : 180;

  std::string script = highlight::BuildSubtitleASSFor(t, spec, std::nullopt, w, h);
  check(script.starts_with("[Script Info]\n"));
  size_t events = 0;
  for (const std::string& line : split(script, '\n')) {
    if (!line.starts_with("Dialogue: ")) {
      check(line.find('\r') == std::string::npos);
      continue;
    }
    events++;
    size_t field = 0;
    for (int i = 0; i < 9; i++) {
      field = line.find(',', field);
      check(field != std::string::npos);
      field++;
    }
    std::string_view text(line);
    text.remove_prefix(field);
    // The directional mark leads the text.
    if (text.starts_with("\u200E") || text.starts_with("\u200F")) text.remove_prefix(3);
    checkEventText(text);
  }
  // One event per segment, or per word when words pop in one by one.
  size_t want = 0;
  for (const auto& s : t.Segments) want += spec.Style == "pop" && !s.Words.empty() ? s.Words.size() : 1;
  check(events == want);
  (void)words;

  // The line breaker on the same words at a width from the input.
  std::vector<std::string> ws = split(rest, '|');
  std::vector<std::string> seps(ws.size(), (b & 4) ? " " : "");
  if (auto breaks = highlight::cjkBreaks(ws, seps, static_cast<double>(b) / 16)) {
    check(breaks->size() == ws.size());
    for (size_t i = 0; i < ws.size(); i++) {
      const int64_t n = static_cast<int64_t>(vux::base::Runes(ws[i]).size());
      int64_t prev = -1;
      for (int64_t o : (*breaks)[i]) {
        check(o > prev && o < n);
        prev = o;
      }
      std::string broken = highlight::brokenText(ws[i], (*breaks)[i]);
      checkEventText(broken);
    }
  }
  return 0;
}
