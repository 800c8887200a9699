// Log shipping: the queue of a run's lines, its batches, the background
// flusher and the final drain, and the writers that cut output into lines.
#include <condition_variable>

#include <fmt/format.h>

#include "workflowrunner/workflowrunner.h"

namespace vux::workflowrunner {

namespace {
constexpr std::string_view kTruncated = "… (line truncated)";
}  // namespace

struct LogShipper::wakeState {
  std::mutex mu;
  std::condition_variable cv;
  bool flushNow = false;  // one waiting early-flush signal
  bool done = false;      // set by Stop
};

LogShipper::LogShipper(CallbackClient& client) : client_(client), wake_(std::make_shared<wakeState>()) {}

LogShipper::~LogShipper() {
  // A shipper that was started is stopped (and drained) before it goes.
  Stop();
}

void LogShipper::Line(std::string_view stream, std::string_view text) {
  size_t pending = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    std::string notice;
    if (total_ >= kMaxRunLines) {
      if (capNoted_) return;
      capNoted_ = true;
      stream = "system";
      notice = fmt::format(
          "Log limit reached ({} lines). The workflow is still running; further output is not being recorded.",
          kMaxRunLines);
      text = notice;
    }
    LogEntry e;
    e.Stream = std::string(stream);
    if (text.size() > kMaxLineBytes) {
      // The cut may fall inside a character; the JSON writer sends the
      // broken bytes as U+FFFD.
      e.Chunk.reserve(kMaxLineBytes + kTruncated.size());
      e.Chunk.append(text.substr(0, kMaxLineBytes));
      e.Chunk.append(kTruncated);
    } else {
      e.Chunk = std::string(text);
    }
    e.Seq = ++seq_;
    ++total_;
    pending_.push_back(std::move(e));
    pending = pending_.size();
  }
  if (pending >= kEarlyFlushEntries) signalFlush();
}

size_t LogShipper::Pending() const {
  std::lock_guard<std::mutex> lk(mu_);
  return pending_.size();
}

std::vector<LogEntry> LogShipper::takeBatch(bool* more) {
  std::lock_guard<std::mutex> lk(mu_);
  size_t n = 0;
  size_t bytes = 0;
  while (n < pending_.size() && n < kMaxBatchEntries) {
    size_t cost = pending_[n].Chunk.size() + kEntryOverhead;
    if (n > 0 && bytes + cost > kBatchByteBudget) break;
    bytes += cost;
    n++;
  }
  std::vector<LogEntry> batch(std::make_move_iterator(pending_.begin()),
                              std::make_move_iterator(pending_.begin() + static_cast<std::ptrdiff_t>(n)));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  if (more) *more = !pending_.empty();
  return batch;
}

void LogShipper::flush(const Context& ctx) {
  bool more = false;
  std::vector<LogEntry> batch = takeBatch(&more);
  if (batch.empty()) return;
  try {
    client_.ShipLogs(ctx, batch);
  } catch (const std::exception& e) {
    if (Diag) Diag(fmt::format("vux workflow: dropped {} log line(s): {}", batch.size(), e.what()));
  }
  if (more) signalFlush();
}

void LogShipper::signalFlush() {
  {
    std::lock_guard<std::mutex> lk(wake_->mu);
    wake_->flushNow = true;
  }
  wake_->cv.notify_all();
}

void LogShipper::Start(const Context& ctx) {
  if (task_.joinable() || stopped_) return;
  task_ = std::thread([this, ctx] { loop(ctx); });
}

void LogShipper::loop(Context ctx) {
  wakeState& w = *wake_;
  // The end of the run's context wakes the task at once.
  uint64_t onCancel = ctx.OnCancel([wake = wake_] {
    std::lock_guard<std::mutex> lk(wake->mu);
    wake->cv.notify_all();
  });
  auto nextTick = std::chrono::steady_clock::now() + FlushEvery;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(w.mu);
      // A deadline passing does not cancel; the wait is bounded by the tick
      // anyway, so Done is looked at again soon.
      w.cv.wait_until(lk, nextTick, [&] { return w.flushNow || w.done || ctx.Done(); });
      if (w.done || ctx.Done()) break;
      if (w.flushNow) {
        w.flushNow = false;
      } else if (std::chrono::steady_clock::now() >= nextTick) {
        nextTick = std::chrono::steady_clock::now() + FlushEvery;
      } else {
        continue;
      }
    }
    flush(ctx);
  }
  ctx.RemoveOnCancel(onCancel);
}

void LogShipper::Stop() {
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard<std::mutex> lk(wake_->mu);
    wake_->done = true;
  }
  wake_->cv.notify_all();
  if (task_.joinable()) task_.join();
  // The drain has its own deadline, independent of the run's context: lines
  // queued before a cancellation are still delivered.
  Context drain = Context::Background().WithTimeout(DrainDeadline);
  while (Pending() > 0) flush(drain);
}

size_t lineWriter::Write(std::string_view data) {
  std::lock_guard<std::mutex> lk(mu_);
  buf_.append(data);
  size_t start = 0;
  for (size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(buf_.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    shipper_.Line(stream_, line);
  }
  buf_.erase(0, start);
  if (buf_.size() > kMaxPartialLine) {
    shipper_.Line(stream_, std::string_view(buf_).substr(0, kMaxLineBytes));
    buf_.clear();
  }
  return data.size();
}

void lineWriter::Flush() {
  std::lock_guard<std::mutex> lk(mu_);
  if (buf_.empty()) return;
  std::string_view line(buf_);
  if (line.back() == '\r') line.remove_suffix(1);
  shipper_.Line(stream_, line);
  buf_.clear();
}

}  // namespace vux::workflowrunner
