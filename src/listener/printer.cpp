// The printers of a listening command: each verified event on standard
// output (its JSON object re-indented, or its body as it came), each refused
// delivery as a line on standard error.
#include "base/json.h"
#include "listener/listener.h"
#include "output/output.h"

namespace vux::listener {

namespace {

// Every number of v as a double-precision value, the way an event's object
// is printed: an integer past 2^53 comes out as its nearest double.
void numbersAsDoubles(json::Value& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_object() || v.is_array()) {
    for (auto& item : v) numbersAsDoubles(item);
  }
}

}  // namespace

void PrintEvent(const Event& ev, bool bodyOnly) {
  if (bodyOnly) {
    // The body as it was signed: byte for byte into a pipe, with its
    // control characters shown escaped on a terminal.
    output::WriteText(ev.Body + "\n");
    return;
  }
  output::Progressf("[vux] {} id={} ts={}", ev.Name, ev.ID, ev.Timestamp);
  std::string text = ev.Body + "\n";
  try {
    json::Value v = json::Parse(ev.Body);
    if (v.is_object()) {
      numbersAsDoubles(v);
      text = json::Pretty(v);
    }
  } catch (...) {
  }
  output::WriteText(text);
}

void PrintRejection(const std::string& reason, int status) {
  output::Progressf("[vux] rejected delivery: {} (status={})", reason, status);
}

}  // namespace vux::listener
