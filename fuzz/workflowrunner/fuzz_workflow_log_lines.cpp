// A workflow program's output from outside, cut into lines, queued and
// batched for shipping: never crashes, and what is shipped keeps its
// promises (no line end in a chunk, bounded chunks, ordered sequence
// numbers, batches within their limits, valid JSON and UTF-8 on the wire).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "base/unicode.h"
#include "workflowrunner/workflowrunner.h"

namespace wr = vux::workflowrunner;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  wr::Config cfg;
  cfg.RunID = "run";
  cfg.APIURL = "http://127.0.0.1:1";
  wr::CallbackClient cb(cfg);
  wr::LogShipper shipper(cb);
  wr::lineWriter out("stdout", shipper);
  wr::lineWriter err("stderr", shipper);
  // The first byte of each piece picks the stream and the piece's length,
  // so that lines arrive split at arbitrary points.
  while (!in.empty()) {
    uint8_t ctl = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    size_t n = std::min(in.size(), static_cast<size_t>(ctl & 0x7f) * 331 + 1);
    wr::lineWriter& w = (ctl & 0x80) ? err : out;
    if (w.Write(in.substr(0, n)) != n) abort();
    in.remove_prefix(n);
  }
  out.Flush();
  err.Flush();
  int64_t seq = 0;
  for (bool more = true; more;) {
    std::vector<wr::LogEntry> batch = shipper.takeBatch(&more);
    if (batch.empty()) break;
    if (batch.size() > wr::kMaxBatchEntries) abort();
    size_t bytes = 0;
    for (const wr::LogEntry& e : batch) {
      if (e.Seq != ++seq) abort();
      if (e.Chunk.find('\n') != std::string::npos) abort();
      if (e.Chunk.size() > wr::kMaxLineBytes + 20) abort();
      bytes += e.Chunk.size() + wr::kEntryOverhead;
    }
    if (batch.size() > 1 && bytes > wr::kBatchByteBudget) abort();
    std::string wire = vux::json::Marshal(batch);
    if (!vux::base::ValidUTF8(wire)) abort();
    std::vector<wr::LogEntry> back;
    vux::json::Unmarshal(wire, back);
    if (back.size() != batch.size()) abort();
  }
  if (shipper.Pending() != 0) abort();
  return 0;
}
