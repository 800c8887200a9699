// The playground commands run as a user runs them: orchestrators, sessions,
// messages, and the task command with its live event lines, proposals,
// --wait=false, --no-stream, a broken stream and an interrupt.
#include <re2/re2.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "characterscli/helpers.h"

namespace characterscli {
namespace {

// Adds an active session led by c-lead. The id is spliced into the JSON text unescaped, so it must
// hold no quotes or backslashes. Only the session is added: a test that lists orchestrators has to
// add c-lead itself.
void SeedSession(Env& e, const std::string& id = "ps-1") {
  e.p.Characters().AddSession(vux::json::Parse(R"({"id":")" + id +
                                               R"(","name":"Trip","orchestrator_character_id":"c-lead","status":"active"})"));
}

// The requests to a path in arrival order, as "METHOD path" lines.
std::vector<std::string> Order(Env& e, const std::vector<std::string>& paths) {
  // The outer loop runs over the requests, which keeps their arrival order whatever the order of
  // the wanted paths. Paths must match whole, so asking for ".../task" does not bring in
  // ".../task-status".
  std::vector<std::string> out;
  for (const auto& r : e.p.Server().Requests()) {
    for (const auto& p : paths) {
      if (r.path == p) out.push_back(r.method + " " + r.path);
    }
  }
  return out;
}

// One Env serves the whole test and later steps build on earlier ones: ps-2 has to exist for both
// listings, so it is deleted only near the end.
TEST(playground_Sessions, ListGetCreateDeleteMessages) {
  Env e;
  FakeCharacters& fc = e.p.Characters();
  fc.AddOrchestrator(vux::json::Parse(R"({"id":"c-lead","name":"Lead","is_orchestrator":true,"expertise_areas":[]})"));
  SeedSession(e);
  fc.AddSession(vux::json::Parse(R"({"id":"ps-2","name":"Old","orchestrator_character_id":"c-lead","status":"completed",)"
                                 R"("message_count":"4","orchestrator_name":"Lead"})"));
  BlackBoxResult r = e.Run({"playground", "orchestrators"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The empty expertise_areas seeded above is absent here. Comparing the whole text pins that
  // omission together with the field order, the indent and the final newline.
  EXPECT_EQ(r.out, "[\n  {\n    \"id\": \"c-lead\",\n    \"name\": \"Lead\",\n    \"is_orchestrator\": true\n  }\n]\n");

  r = e.Run({"playground", "sessions", "list", "--pretty"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(e.p.Server().Last().raw_query, "limit=20");
  Value list = Parse(r.out);
  ASSERT_EQ(list.size(), 2u) << "no table form: JSON even with --pretty";
  EXPECT_EQ(list[1]["message_count"], 4) << "a quoted count prints as a number";
  // A limit or offset of 0 is not sent, which leaves the status alone in the query. One session
  // matches, ps-2, because ps-1 is active.
  r = e.Run({"playground", "sessions", "list", "--status", "completed", "--limit", "0", "--offset", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(e.p.Server().Last().raw_query, "status=completed");
  EXPECT_EQ(Parse(r.out).size(), 1u);

  fc.AddMessage("ps-1", vux::json::Parse(R"({"id":"m1","session_id":"ps-1","sender_type":"user","content":"hi"})"));
  r = e.Run({"playground", "sessions", "get", "ps-1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Parse(r.out)["messages"][0]["content"], "hi");
  r = e.Run({"playground", "messages", "ps-1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(e.p.Server().Last().raw_query, "limit=50");
  EXPECT_EQ(r.out,
            "[\n  {\n    \"id\": \"m1\",\n    \"session_id\": \"ps-1\",\n    \"sender_type\": \"user\",\n"
            "    \"content\": \"hi\"\n  }\n]\n");

  // --team can be repeated and each value is split at commas: "a,b" and "c" become one list of
  // three, in the order given.
  r = e.Run({"playground", "sessions", "create", "--name", "New", "--orchestrator", "c-lead", "--team", "a,b", "--team",
             "c"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(LastBody(e, "POST", "/api/playground/sessions"),
            J(R"({"name":"New","orchestrator_character_id":"c-lead","team_member_ids":["a","b","c"]})"));
  EXPECT_EQ(Parse(r.out)["message_count"], nullptr) << "a count of \"0\" is left out";
  // Without --team the body has no team_member_ids at all, rather than an empty list.
  r = e.Run({"playground", "sessions", "create", "--name", "Solo", "--orchestrator", "c-lead"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(LastBody(e, "POST", "/api/playground/sessions"),
            J(R"({"name":"Solo","orchestrator_character_id":"c-lead"})"));

  // Usage errors come before the token is needed.
  ExpectRefused(e.Run({"playground", "sessions", "create", "--orchestrator", "c"}, {.env = {{"VUX_TOKEN", ""}}}), 1,
                "error", "--name is required");
  ExpectRefused(e.Run({"playground", "sessions", "create", "--name", "n"}, {.env = {{"VUX_TOKEN", ""}}}), 1, "error",
                "--orchestrator <id> is required (run 'vux playground orchestrators' to find one)");

  // An upper-case Y is accepted too. The question goes to stderr, so stdout holds nothing but the
  // JSON result.
  r = e.RunIn({"playground", "sessions", "delete", "ps-2"}, "Y\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"success\": true,\n  \"id\": \"ps-2\"\n}\n");
  EXPECT_EQ(r.err, "Delete session ps-2? This cannot be undone. [y/N]: ");
  // A plain no, a word that merely begins with "yes", and input that ends without an answer all
  // abort.
  for (const char* answer : {"n\n", "yess\n", ""}) {
    r = e.RunIn({"playground", "sessions", "delete", "ps-1"}, answer);
    EXPECT_EQ(r.exit_code, 1) << answer;
    EXPECT_EQ(Envelope(r)["error"], "aborted");
  }
  // This count has to come before the --yes run below, which does send a DELETE for ps-1.
  EXPECT_EQ(Calls(e, "DELETE", "/api/playground/sessions/ps-1"), 0u);
  r = e.Run({"playground", "sessions", "delete", "ps-1", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

TEST(playground_Task, StreamsEventsAndPrintsTheSynthesis) {
  Env e;
  SeedSession(e);
  FakeCharacters& fc = e.p.Characters();
  fc.SetSynthesis("ps-1", "Day 1: Oslo.", 1);
  // Each event tests one rule of the live lines: "message" lacks the playground- prefix and is
  // ignored; the reply has a number and empty strings in the preferred fields, so its message is
  // shown; "playground-" has nothing after the prefix and keeps its full name; the tick has data
  // that is not JSON and prints its name alone.
  fc.SetEventStream(Reply::SSE(
      {SSEEvent{300, "playground-started", R"({"subtask":"plan the days","status":"running"})", ""},
       SSEEvent{0, "message", R"({"specialist_name":"not shown"})", ""},
       SSEEvent{0, "playground-delegated", R"({"specialist_name":"Ada","subtask":"x"})", ""},
       SSEEvent{0, "playground-reply", R"({"specialist_name":5,"character_name":"","subtask":"","message":"drafted"})", ""},
       SSEEvent{0, "playground-", R"({"status":"ok"})", ""},
       SSEEvent{0, "playground-tick", "not json", ""}},
      true));
  BlackBoxResult r = e.Run({"playground", "task", "ps-1", "Plan a trip"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Value out = Parse(r.out);
  EXPECT_EQ(out["status"], "completed");
  EXPECT_EQ(out["session_id"], "ps-1");
  EXPECT_EQ(out["result"], "Day 1: Oslo.");
  // rfind with position 0 can match only at the start, so a result of 0 means the id begins with
  // "pm-".
  EXPECT_EQ(out["message_id"].get<std::string>().rfind("pm-", 0), 0u);

  // The clock time differs from run to run, so it is matched by shape only.
  const std::string t = R"(\[\d\d:\d\d:\d\d\] )";
  for (const std::string& line : {t + "started — plan the days\n", t + "delegated — Ada\n", t + "reply — drafted\n",
                                   t + "playground- — ok\n", t + "tick\n"}) {
    // (?m) lets ^ match at the start of any line in stderr. The line text is used as a pattern
    // without escaping, so a new entry must not hold regex characters by accident.
    EXPECT_TRUE(RE2::PartialMatch(r.err, "(?m)^" + line)) << line << " in:\n" << r.err;
  }
  EXPECT_EQ(r.err.find("not shown"), std::string::npos) << r.err;
  EXPECT_EQ(LastBody(e, "POST", "/api/playground/sessions/ps-1/task"), J(R"({"content":"Plan a trip"})"));
  // The stream is opened (given 200 ms to connect before the rest goes on,
  // so on a loaded machine it may arrive later), then the baseline, the
  // submission and the poll.
  EXPECT_EQ(Calls(e, "GET", "/api/sse"), 1u);
  // The status read before the POST matters: it notes the synthesis that already exists, so an
  // older answer is not taken for this task's. /api/sse is not in the list because its place can
  // vary.
  EXPECT_EQ(Order(e, {"/api/playground/sessions/ps-1/task-status", "/api/playground/sessions/ps-1/task"}),
            (std::vector<std::string>{"GET /api/playground/sessions/ps-1/task-status",
                                      "POST /api/playground/sessions/ps-1/task",
                                      "GET /api/playground/sessions/ps-1/task-status"}));
  EXPECT_EQ(e.p.Server().RequestsTo("/api/playground/sessions/ps-1/messages").back().raw_query, "limit=1&offset=1")
      << "the last of the two messages: the task and the synthesis";
}

TEST(playground_Task, NoWaitAndNoStream) {
  Env e;
  SeedSession(e);
  e.p.Characters().SetSynthesis("ps-1", "done", 1);
  e.p.Characters().SetEventStream(Reply::SSE({SSEEvent{0, "playground-started", "{}", ""}}, true));
  BlackBoxResult r = e.Run({"playground", "task", "ps-1", "Go", "--wait=false"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"session_id\": \"ps-1\",\n  \"status\": \"accepted\"\n}\n");
  EXPECT_EQ(Calls(e, "GET", "/api/playground/sessions/ps-1/task-status"), 1u) << "only the baseline, no polling";
  // --wait=false drops the polling but not the stream, which is still opened.
  EXPECT_EQ(Calls(e, "GET", "/api/sse"), 1u);

  // Without this reset the counts below would include the first run: one /api/sse request instead
  // of none, and two submissions at the end instead of one.
  e.p.Server().ClearRequests();
  r = e.Run({"playground", "task", "ps-1", "Go again", "--no-stream"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Parse(r.out)["result"], "done");
  EXPECT_EQ(Calls(e, "GET", "/api/sse"), 0u);
  EXPECT_EQ(r.err, "") << "no event lines without the stream";

  ExpectRefused(e.Run({"playground", "task", "ps-1", "x", "--max-new-characters", "-1"}), 1, "error",
                "--max-new-characters must be >= 0");
  // A refusal by the platform exits with 3 and "validation", unlike the usage error above, which
  // exits with 1 and "error".
  ExpectRefused(e.Run({"playground", "task", "nope", "x", "--no-stream"}), 3, "validation",
                "HTTP 404 session not found");
  EXPECT_EQ(Calls(e, "POST", "/api/playground/sessions/ps-1/task"), 1u) << "nothing sent for refused runs";
}

TEST(playground_Task, ProposalsUpToTheCapWhileTheStreamBreaks) {
  Env e;
  SeedSession(e);
  FakeCharacters& fc = e.p.Characters();
  // Three proposals meet a cap of 2, so p1 and p2 are approved and p3 is rejected. p3 has no
  // proposed_name and is printed with empty quotes.
  fc.SetTaskProposals("ps-1", {vux::json::Parse(R"({"id":"p1","proposed_name":"Chef"})"),
                               vux::json::Parse(R"({"id":"p2","proposed_name":"Guide"})"),
                               vux::json::Parse(R"({"id":"p3"})")});
  fc.SetSynthesis("ps-1", "ok", 1);
  // The data line is cut off inside its JSON and flushed before the connection is aborted, so the
  // reader meets a failure in the middle of an event instead of a normal end.
  e.p.Server().OnRaw("GET", "/api/sse", [](vux::httpd::Request&, vux::httpd::ResponseWriter& w) {
    if (!w.StartSSE() || !w.SendRaw("event: playground-a\ndata: {\"x\"") || !w.Flush()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    w.Abort(true);
  });
  BlackBoxResult r = e.Run({"playground", "task", "ps-1", "Cook", "--auto-approve-proposals", "--max-new-characters", "2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Parse(r.out)["result"], "ok") << "a broken stream only stops the live lines";
  EXPECT_TRUE(RE2::PartialMatch(r.err, "(?m)^playground: stream error: sse stream: .+$")) << r.err;
  // The three lines are searched for as one block, so their order counts as well as their text.
  EXPECT_NE(r.err.find("[proposal] approve \"Chef\" (p1)\n[proposal] approve \"Guide\" (p2)\n"
                       "[proposal] reject \"\" (p3) — cap reached\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(fc.Proposal("p1")->value("status", ""), "approved");
  EXPECT_EQ(fc.Proposal("p3")->value("status", ""), "rejected");
  EXPECT_EQ(fc.Proposal("p3")->value("reason", ""), "auto-rejected: per-task character creation cap of 2 reached");
  // The session is resumed once after the whole batch is settled, not once per proposal.
  EXPECT_EQ(Calls(e, "POST", "/api/playground/sessions/ps-1/resume"), 1u);
}

TEST(playground_Task, InterruptEndsAStalledStreamAndWait) {
  Env e;
  SeedSession(e);
  // A stream that only ever sends one event, and a task that never ends.
  e.p.Characters().SetEventStream(Reply::SSE({SSEEvent{0, "playground-started", R"({"subtask":"s"})", ""}}, true));
  // The process is started through its options because the test has to act while the command is
  // still running, from the stderr callback.
  vux::base::RunOptions o = e.box.Options({"playground", "task", "ps-1", "Forever"});
  vux::Context ctx = vux::Context::Background().WithCancel();
  std::string seen;
  // Output can arrive in pieces that split a line, so the chunks are joined before the search.
  // Cancelling only once the event line shows makes sure that the interrupt hits a stream already
  // in use.
  o.on_stderr = [&](std::string_view chunk) {
    seen.append(chunk);
    if (seen.find("started — s") != std::string::npos) ctx.Cancel();
  };
  o.ctx = ctx;
  o.interrupt_signal = SIGINT;
  // The grace is twice the 10 seconds allowed below, so a run within that bound cannot have been
  // ended by the kill.
  o.kill_grace = std::chrono::seconds(20);
  auto start = std::chrono::steady_clock::now();
  vux::base::RunResult r = vux::base::RunUnchecked(o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "the interrupt ended the command";
  EXPECT_EQ(r.signal, 0) << "it ended by itself, not by the kill";
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(RE2::PartialMatch(r.err, R"("error": "[^"]*context canceled")")) << r.err;
  EXPECT_EQ(r.err.find("stream error"), std::string::npos) << "a stream ended by the interrupt is not reported";
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace characterscli
