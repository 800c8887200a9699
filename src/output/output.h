// Output of every command: one result on standard output (JSON, or an aligned
// table when table mode is on and the result can draw one), progress lines on
// standard error, and the error envelope with its exit code on failure.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace vux::output {

// Table output mode and desktop notification mode; written once by the root
// pre-run hook before a command starts, only read afterwards.
extern bool Pretty;
extern bool NotifyEnabled;

// Where results and everything else go (the process's standard output and
// standard error at start; tests may point them elsewhere).
extern std::ostream* Stdout;
extern std::ostream* Stderr;

// A result that can print itself as an aligned text table. Print uses it when
// table mode is on.
class Renderer {
 public:
  virtual ~Renderer() = default;
  virtual void PrettyTable(std::ostream& w) const = 0;
};

// The column aligner of every table: a table is written row by row, and the
// cells are padded with spaces into columns, no minimum width, a gap of 2
// spaces between columns. The last cell of a row is not aligned. Every text
// cell is shown through base::TerminalSafe, so a value from outside (a name,
// an id, an error text) can neither reach the terminal with its control
// characters nor split its cell or row with a tab or a line break. Nothing
// reaches the destination before Flush.
class TabWriter {
 public:
  explicit TabWriter(std::ostream& out) : out_(&out) {}

  // Adds one row. A cell is text or a number (written as fmt's "{}" writes
  // it); callers format other values into text first.
  template <typename... Cells>
  void Row(const Cells&... cells) {
    static_assert(sizeof...(Cells) > 0, "a row has at least one cell");
    bool first = true;
    auto add = [&](const auto& cell) {
      if (!first) buf_.push_back('\t');
      first = false;
      appendCell(cell);
    };
    (add(cells), ...);
    buf_.push_back('\n');
  }

  // Aligns everything written so far and writes it out.
  void Flush() {
    std::string out = AlignTabs(buf_);
    buf_.clear();
    out_->write(out.data(), static_cast<std::streamsize>(out.size()));
  }

  // The aligned form of text whose cells are separated by tabs and whose
  // rows end in line breaks (exposed for tests).
  static std::string AlignTabs(std::string_view text);

 private:
  template <typename T>
  void appendCell(const T& cell) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      buf_ += base::TerminalSafe(std::string_view(cell));
    } else {
      static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, char>, "a table cell is text or a number");
      buf_ += fmt::format("{}", cell);
    }
  }

  std::ostream* out_;
  std::string buf_;
};

inline TabWriter NewTab(std::ostream& w) { return TabWriter(w); }

namespace tab_detail {
struct Cell {
  std::string_view text;
  size_t width = 0;  // in code points
};
inline size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}
// Column blocks: consecutive lines that have a tab-terminated cell in the
// column share its width (the widest cell plus the gap).
inline void formatBlock(std::string& out, std::vector<size_t>& widths,
                        const std::vector<std::vector<Cell>>& lines, size_t line0, size_t line1) {
  auto writeLines = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; i++) {
      const auto& line = lines[i];
      for (size_t j = 0; j < line.size(); j++) {
        out.append(line[j].text);
        if (j < widths.size() && widths[j] > line[j].width) out.append(widths[j] - line[j].width, ' ');
      }
      if (i + 1 < lines.size()) out.push_back('\n');
    }
  };
  size_t column = widths.size();
  for (size_t cur = line0; cur < line1; cur++) {
    if (column + 1 >= lines[cur].size()) continue;
    writeLines(line0, cur);
    line0 = cur;
    size_t width = 0;
    for (; cur < line1; cur++) {
      if (column + 1 >= lines[cur].size()) break;
      width = std::max(width, lines[cur][column].width + 2);
    }
    widths.push_back(width);
    formatBlock(out, widths, lines, line0, cur);
    widths.pop_back();
    line0 = cur;
    if (cur == line1) break;
  }
  writeLines(line0, line1);
}
}  // namespace tab_detail

inline std::string TabWriter::AlignTabs(std::string_view text) {
  std::vector<std::vector<tab_detail::Cell>> lines;
  std::vector<tab_detail::Cell> line;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); i++) {
    if (i == text.size() || text[i] == '\t' || text[i] == '\n') {
      std::string_view cell = text.substr(start, i - start);
      if (i < text.size() || !cell.empty() || !line.empty()) {
        line.push_back({cell, tab_detail::runeCount(cell)});
      }
      if (i < text.size() && text[i] == '\n') {
        lines.push_back(std::move(line));
        line.clear();
      }
      start = i + 1;
    }
  }
  // The text after the last line break is a line of its own (possibly empty).
  lines.push_back(std::move(line));
  std::string out;
  std::vector<size_t> widths;
  tab_detail::formatBlock(out, widths, lines, 0, lines.size());
  return out;
}

// The detail of an AI-credit refusal inside the envelope.
struct CreditsStopDetail {
  std::string reason;
  std::optional<int64_t> needed;     // whole credits, present with amounts
  std::optional<int64_t> available;  // whole credits, present with amounts
};

// The error object written to standard error on failure.
struct Envelope {
  std::string error;
  std::string category;
  std::string hint;                          // omitted when empty
  std::optional<CreditsStopDetail> credits;  // omitted when absent
};

VUX_JSON_RECORD(CreditsStopDetail,
                json::Field("reason", &CreditsStopDetail::reason),
                json::Field("needed", &CreditsStopDetail::needed, json::kOmitEmpty),
                json::Field("available", &CreditsStopDetail::available, json::kOmitEmpty));
VUX_JSON_RECORD(Envelope,
                json::Field("error", &Envelope::error),
                json::Field("category", &Envelope::category),
                json::Field("hint", &Envelope::hint, json::kOmitEmpty),
                json::Field("credits", &Envelope::credits, json::kOmitEmpty));

// The JSON text of an envelope in the print form (two-space indentation, no
// HTML escaping, trailing line break).
std::string EncodeEnvelope(const Envelope& env);

// Writes the envelope to Stderr; exits the process with code unless it is 0.
void Fail(int code, std::string_view message, std::string_view category, std::string_view hint,
          const std::optional<CreditsStopDetail>& credits = std::nullopt);

// Fail with a formatted message and no credits detail.
template <typename... Args>
void Errorf(int code, std::string_view category, std::string_view hint,
            fmt::format_string<Args...> f, Args&&... args) {
  Fail(code, fmt::format(f, std::forward<Args>(args)...), category, hint);
}

// Ends the process with code at once (streams flushed, no hooks), for the
// commands that print their result and still exit non-zero.
[[noreturn]] void Exit(int code);

// Writes one progress line and a line break to Stderr. The line is shown
// through base::TerminalSafe: it is one line on the terminal whatever
// platform or model text it carries (a caller that wants an empty line
// before it writes an empty line first).
void WriteProgressLine(std::string_view line);
template <typename... Args>
void Progressf(fmt::format_string<Args...> f, Args&&... args) {
  WriteProgressLine(fmt::format(f, std::forward<Args>(args)...));
}

// Writes an encoded result (JSON text) to Stdout. Into a pipe or a file it
// goes as it is; on a terminal the characters a terminal acts on that JSON
// leaves raw (DEL, the C1 controls, the bidirectional controls) are written
// as JSON escapes, the same value in inert bytes. The envelope of Fail is
// written the same way on a terminal.
void WriteResult(std::string_view text);
// Writes bytes to Stdout exactly as they are, terminal or not (a download
// streamed to standard output).
void WriteBytes(std::string_view bytes);
// Whether Stdout is the process's standard output and that is a terminal.
bool StdoutIsTerminal();
// Writes text from outside the program (a model's reply, a webhook's body)
// as a command's human result: on a terminal its control characters are
// shown escaped (line feeds and tabs kept); into a pipe or a file the bytes
// pass as they came.
void WriteText(std::string_view text);

// Prints one command result: its table when table mode is on and the value
// can draw one, else JSON in the print form (two-space indentation, no HTML
// escaping, trailing line break). Encoding failures are thrown.
template <typename T>
void Print(const T& v) {
  if constexpr (std::is_base_of_v<Renderer, T>) {
    if (Pretty) {
      v.PrettyTable(*Stdout);
      return;
    }
  }
  WriteResult(json::Pretty(v));
}

// A desktop notification at the end of a long-running command: the bell on
// Stderr, then the system notifier (killed after 5 seconds). Never fails.
void Notify(std::string_view title, std::string_view body);

// The notifier's argument vector for an operating system ("linux", "darwin",
// "windows"), or none.
std::optional<std::vector<std::string>> notifyCommand(std::string_view os, std::string_view title,
                                                      std::string_view body);
// Runs a notifier and waits at most 5 seconds for it, killing it then.
void runNotifierProcess(const std::vector<std::string>& argv);
// The runner Notify uses (runNotifierProcess; replaceable in tests).
extern std::function<void(const std::vector<std::string>&)> runNotifier;

// The exit code and category of a platform HTTP status.
std::pair<int, std::string> categoryFor(int status);

// What the shell needs of an AI-credit refusal found in an error chain.
struct CreditsRefusal {
  std::string reason;      // "exhausted" or "paused"
  std::string sentence;    // the refusal's own text
  std::string hint;        // what the user can do
  bool hasAmounts = false;
  int64_t neededCredits = 0;
  int64_t availableCredits = 0;
};

// Finds an AI-credit refusal in an error chain. Empty until the credits
// package installs its finder at start-up; while empty no error is treated as
// a credit refusal.
extern std::function<std::optional<CreditsRefusal>(const std::exception_ptr&)> findCreditsRefusal;

struct EnvelopeParts {
  int code = 0;
  std::string message;
  std::string category;
  std::string hint;
  std::optional<CreditsStopDetail> credits;
};

// The envelope of an AI-credit refusal carried by err.
EnvelopeParts creditsStopEnvelope(const std::exception_ptr& err, const CreditsRefusal& stop);

// The envelope an error gets at the shell (first match wins: credit refusal,
// platform refusal by status, deadline, anything else).
EnvelopeParts classifyError(const std::exception_ptr& err);

// Prints the envelope for err and exits with its code; does nothing for a
// null err.
void handleError(const std::exception_ptr& err);

// Settings used in hints.
extern std::string GeminiKeyPageURL;
extern std::string WebSettingsURL;
extern std::string WebSubscriptionURL;

}  // namespace vux::output
