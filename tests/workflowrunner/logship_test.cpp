// Log shipping: line cuts, batches, the line limit, early and regular
// flushes, dropped batches and the drain at stop.
#include <thread>

#include "base/unicode.h"
#include "workflowrunner/helpers.h"

namespace workflowrunner_test {
namespace {

using ms = std::chrono::milliseconds;

// Everything queued so far, batch by batch.
std::vector<std::vector<wr::LogEntry>> Batches(wr::LogShipper& s) {
  // This empties the queue through takeBatch without sending anything, so the tests can look at
  // the batches themselves. The call updates more to say whether entries are left, and an empty
  // batch ends the loop as well.
  std::vector<std::vector<wr::LogEntry>> out;
  for (bool more = true; more;) {
    auto b = s.takeBatch(&more);
    if (b.empty()) break;
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<std::string> Chunks(wr::LogShipper& s) {
  std::vector<std::string> out;
  for (const auto& b : Batches(s)) {
    for (const auto& e : b) out.push_back(e.Chunk);
  }
  return out;
}

bool WaitUntil(const std::function<bool()>& f, ms limit = ms(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(ms(5));
  }
  // One last check after the deadline counts a condition that came true during the final sleep.
  return f();
}

TEST(LineWriter, CutsLinesAsTheProgramWroteThem) {
  const std::string x10k(10000, 'x');
  const std::string y20k(20000, 'y');
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    // Two limits are at work. A finished line over 8192 bytes is cut there and marked. An
    // unfinished one is held up to 16384 bytes; past that its first 8192 bytes go out unmarked and
    // the rest is discarded. So 20000 y's lose 11808 bytes and "tail" starts a new line, while
    // exactly 16384 z's are still held until "!\n" completes them.
    std::vector<std::string> lines;  // after Flush
  } cases[] = {
      {"crlf and a lone cr", {"a\r\nb\rc\n"}, {"a", "b\rc"}},
      {"empty lines", {"\n\r\n"}, {"", ""}},
      {"split across writes", {"hel", "lo\nwor"}, {"hello", "wor"}},
      {"a last line without newline keeps its text", {"end\r"}, {"end"}},
      {"a long line with its newline is cut and marked", {x10k + "\n"}, {std::string(8192, 'x') + "… (line truncated)"}},
      {"a partial line past 16384 bytes keeps its first 8192",
       {y20k, "tail\n"},
       {std::string(8192, 'y'), "tail"}},
      {"16384 bytes without newline are still held", {std::string(16384, 'z'), "!\n"},
       {std::string(8192, 'z') + "… (line truncated)"}},
  };
  for (const auto& tc : cases) {
    Env e;
    wr::CallbackClient cb(e.cfg);
    wr::LogShipper s(cb);
    wr::lineWriter w("stdout", s);
    // Write reports the full length even where text is cut, so the caller does not take it for a
    // short write.
    for (const auto& piece : tc.writes) EXPECT_EQ(w.Write(piece), piece.size()) << tc.name;
    w.Flush();
    // The second Flush must add nothing, since the first has already emptied the held text.
    w.Flush();
    EXPECT_EQ(Chunks(s), tc.lines) << tc.name;
  }
}

TEST(LogShipper, BatchesByCountAndByteBudget) {
  Env e;
  wr::CallbackClient cb(e.cfg);
  wr::LogShipper s(cb);
  // The shipper is not started, so the lines stay queued until Batches takes them: 1200 split into
  // 500, 500 and 200.
  for (int i = 0; i < 1200; i++) s.Line("stdout", "line " + std::to_string(i));
  auto batches = Batches(s);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 500u);
  EXPECT_EQ(batches[1].size(), 500u);
  EXPECT_EQ(batches[2].size(), 200u);
  EXPECT_EQ(batches[0].front().Seq, 1);
  EXPECT_EQ(batches[2].back().Seq, 1200);

  // 8192-byte chunks count 8256 each: 31 fit in 262,144.
  for (int i = 0; i < 40; i++) s.Line("stderr", std::string(8192, 'a'));
  batches = Batches(s);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].size(), 31u);
  EXPECT_EQ(batches[1].size(), 9u);
}

TEST(LogShipper, LineLimitQueuesOneNoticeThenDropsEverything) {
  Env e;
  wr::CallbackClient cb(e.cfg);
  wr::LogShipper s(cb);
  // Exactly 50000 lines are still accepted. The next one is replaced by the notice, which takes
  // number 50001, and after that even System messages are dropped.
  for (int i = 0; i < 50000; i++) s.Line("stdout", "x");
  s.Line("stderr", "over the limit");
  s.System("Finished");
  s.Line("stdout", "later");
  std::vector<wr::LogEntry> all;
  for (auto& b : Batches(s)) all.insert(all.end(), b.begin(), b.end());
  ASSERT_EQ(all.size(), 50001u);
  const wr::LogEntry& last = all.back();
  EXPECT_EQ(last.Seq, 50001);
  EXPECT_EQ(last.Stream, "system");
  EXPECT_EQ(last.Chunk,
            "Log limit reached (50000 lines). The workflow is still running; further output is not being recorded.");
}

TEST(LogShipper, SixtyFourPendingFlushAtOnceFewerWaitForTheTick) {
  Env e;
  wr::CallbackClient cb(e.cfg);
  wr::LogShipper s(cb);
  // The tick is set well beyond the 400 ms pause below. The wait for the 64th line then ends about
  // 1400 ms after the start, still before the first tick, so the tick cannot be what sent it.
  s.FlushEvery = ms(1500);
  s.Start(vux::Context::Background());
  for (int i = 0; i < 63; i++) s.Line("stdout", "x");
  std::this_thread::sleep_for(ms(400));
  EXPECT_TRUE(e.wf.Delivered("log").empty()) << "63 entries wait for the tick";
  s.Line("stdout", "64th");
  EXPECT_TRUE(WaitUntil([&] { return e.wf.Lines().size() == 64; }, ms(1000))) << "the 64th flushes at once";

  // 1,200 lines go out in batches of at most 500 in quick succession,
  // without waiting for ticks.
  for (int i = 0; i < 1200; i++) s.Line("stdout", "y");
  // The 64 lines from before are counted too: 64 + 1200 = 1264.
  EXPECT_TRUE(WaitUntil([&] { return e.wf.Lines().size() == 1264; }, ms(1000)));
  for (const auto& b : e.wf.Delivered("log")) EXPECT_LE(b["entries"].size(), 500u);
  std::vector<int64_t> seqs;
  for (const auto& l : e.wf.Lines()) seqs.push_back(l.seq);
  // Numbers running from 1 without a gap show that the batches arrived in order, with nothing lost
  // or sent twice.
  for (size_t i = 0; i < seqs.size(); i++) EXPECT_EQ(seqs[i], int64_t(i + 1));

  // A few lines are shipped by the regular tick.
  s.Line("stdout", "tick");
  EXPECT_TRUE(WaitUntil([&] { return e.wf.Lines().size() == 1265; }, ms(3000)));
  s.Stop();
  EXPECT_EQ(e.wf.BadSignatures(), 0);
}

TEST(LogShipper, FailedBatchesAreDroppedAndLaterOnesStillSent) {
  Env e;
  // The first flush uses up the 400, the second all three 503s, so the third one gets through.
  e.wf.FailWebhook("log", {400, 503, 503, 503});
  wr::CallbackClient cb(e.cfg);
  wr::LogShipper s(cb);
  std::vector<std::string> diag;
  s.Diag = [&](std::string_view m) { diag.emplace_back(m); };
  for (const char* l : {"a", "b", "c"}) s.Line("stdout", l);
  // Calling flush directly, without Start, lets the requests be counted as soon as it returns.
  s.flush(vux::Context::Background());
  EXPECT_EQ(e.wf.WebhookRequests().size(), 1u) << "a refusal below 500 is sent once";
  s.Line("stdout", "d");
  s.flush(vux::Context::Background());
  EXPECT_EQ(e.wf.WebhookRequests().size(), 4u) << "a 503 is sent three times";
  s.Line("stdout", "e");
  s.flush(vux::Context::Background());
  EXPECT_EQ(diag, (std::vector<std::string>{"vux workflow: dropped 3 log line(s): callback rejected with status 400",
                                            "vux workflow: dropped 1 log line(s): callback failed with status 503"}));
  ASSERT_EQ(e.wf.Lines().size(), 1u);
  // Lines a, b and c had numbers 1 to 3 and d had 4. Those numbers are not given out again, so a
  // gap shows where lines were dropped.
  EXPECT_EQ(e.wf.Lines()[0].chunk, "e");
  EXPECT_EQ(e.wf.Lines()[0].seq, 5) << "sequence numbers keep counting across dropped batches";
}

TEST(LogShipper, StopDrainsAfterTheRunWasCancelled) {
  Env e;
  wr::CallbackClient cb(e.cfg);
  wr::LogShipper s(cb);
  // A tick of one minute keeps the regular flush out of this test.
  s.FlushEvery = ms(60000);
  vux::Context ctx = vux::Context::Background().WithCancel();
  s.Start(ctx);
  // Below the early-flush mark nothing is in flight when the run ends (a
  // batch in flight then is sent with the run's context and dropped).
  for (int i = 0; i < 63; i++) s.Line("stdout", "q");
  ctx.Cancel();
  for (int i = 63; i < 1100; i++) s.Line("stdout", "q");
  // The run's context is already cancelled, so the drain must send without depending on it. The
  // 1100 lines need three batches: 500, 500 and 100.
  s.Stop();
  EXPECT_EQ(s.Pending(), 0u);
  EXPECT_EQ(e.wf.Lines().size(), 1100u) << "queued lines are delivered by the drain";
  s.Stop();  // once
}

TEST(LogShipper, DrainGivesUpAtItsDeadline) {
  Env e;
  std::vector<int> failing(200, 503);
  e.wf.FailWebhook("log", failing);
  // A failing batch waits 150 ms and then 300 ms between its three attempts. The deadline of 500
  // ms therefore falls within the second of the four batches.
  e.cfg.T.RetryUnit = ms(150);
  wr::CallbackClient cb(e.cfg);
  wr::LogShipper s(cb);
  s.DrainDeadline = ms(500);
  for (int i = 0; i < 2000; i++) s.Line("stdout", "z");
  auto start = std::chrono::steady_clock::now();
  // Stop drains the queue even though Start was not called.
  s.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(s.Pending(), 0u) << "every remaining batch fails at once after the deadline";
  EXPECT_TRUE(e.wf.Lines().empty());
}

TEST(LogShipper, ACutInsideACharacterIsSentAsValidJSON) {
  Env e;
  wr::CallbackClient cb(e.cfg);
  wr::LogShipper s(cb);
  wr::lineWriter w("stdout", s);
  // "é" is two bytes; the cut at 8192 leaves its first one alone.
  w.Write(std::string(8191, 'a') + "\xC3\xA9 and more\n");
  // FF and FE cannot occur in UTF-8, and each of them gets a replacement character of its own.
  w.Write("raw \xFF\xFE bytes\n");
  s.flush(vux::Context::Background());
  auto sent = e.wf.WebhookRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(vux::base::ValidUTF8(sent[0].body));
  auto lines = e.wf.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].chunk, std::string(8191, 'a') + "\xEF\xBF\xBD" + "… (line truncated)");
  EXPECT_EQ(lines[1].chunk, "raw \xEF\xBF\xBD\xEF\xBF\xBD bytes");
}

}  // namespace
}  // namespace workflowrunner_test
