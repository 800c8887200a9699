/*
 * Imitates the platform's character, agent and playground endpoints in memory. Tests seed a State
 * through the public methods, Install registers routes that read and change that same State, and
 * getters hand back copies of what the requests left there. The mutex mu guards the shared data.
 * Agent polls can hold a request open: they sleep on pollCV until a poll is queued, their time
 * runs out or the object is being destroyed. The routes keep a pointer to State, so they must not
 * be called after destruction.
 */
#include "support/fake_characters.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace vux::testsupport {

using fakeplatform::ErrorReply;
using fakeplatform::JSONReply;
using fakeplatform::ParseBody;
using vux::json::Value;

namespace {

// The result points into the list, so it is good only while mu is held and the list is not
// changed. It is null when nothing matches. Agents are looked up with "name" as the key.
Value* findByID(std::vector<Value>& list, const std::string& id, const char* key = "id") {
  for (auto& v : list) {
    if (v.is_object() && v.value(key, "") == id) return &v;
  }
  return nullptr;
}

// Removes the first match; false lets the routes answer 404.
bool eraseByID(std::vector<Value>& list, const std::string& id, const char* key = "id") {
  auto it = std::find_if(list.begin(), list.end(), [&](const Value& v) { return v.is_object() && v.value(key, "") == id; });
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

Value arrayOf(const std::vector<Value>& list) {
  // Starting from an array makes an empty list come out as [] and not as null.
  Value a = Value::array();
  for (const auto& v : list) a.push_back(v);
  return a;
}

// Copies every key of the body object into target (null values included).
void merge(Value& target, const Value& body) {
  // The merge is one level deep: a body of {"connection_config": {"url": "u"}} replaces the whole
  // stored config, not just its url. Keys missing from the body keep their stored values.
  if (!body.is_object()) return;
  for (auto it = body.begin(); it != body.end(); ++it) target[it.key()] = it.value();
}

// A missing, non-numeric or overflowing value gives 0, which the callers take as no limit, no
// offset or no waiting. Negative numbers are returned as they are, so callers have to handle them.
int64_t queryInt(const RecordedRequest& r, const char* key) {
  std::string v = r.Query(key);
  if (v.empty()) return 0;
  try {
    return std::stoll(v);
  } catch (...) {
    return 0;
  }
}

// The type is checked before the flag is read, so a message with missing or null metadata counts
// as an ordinary one.
bool isSynthesis(const Value& m) {
  return m.contains("metadata") && m["metadata"].is_object() && m["metadata"].value("is_synthesis", false);
}

}  // namespace

// Holds what the routes and the public methods share. The small helpers below take no lock and
// expect the caller to hold mu, which a thread cannot lock twice.
struct FakeCharacters::State {
  mutable std::mutex mu;
  // One counter serves all kinds of id, so a number depends on what was created before. Creating a
  // character and then a connection gives char-1, conn-2 and the token whsec-3.
  int nextID = 1;
  std::vector<Value> characters;
  std::map<std::string, std::vector<Value>> connections;
  std::map<std::string, std::vector<Value>> tasks;
  Value availableSkills = Value::array();
  // Null means no reply was set; the execute route then echoes the request.
  Value executeReply;
  std::vector<Value> agents;
  std::vector<Value> registrations;
  std::deque<FakePoll> polls;
  // Upper bound on how long a poll is held, whatever the client asks for, so that tests stay
  // quick.
  std::chrono::milliseconds pollHoldCap{1000};
  // From 400 up, the result route refuses with this status, though it still records the result.
  int resultStatus = 200;
  std::vector<Value> agentResults;
  // Raised when a poll arrives, so it includes polls that are still waiting.
  size_t pollCount = 0;
  // Polls in progress wait on this; the destructor wakes them and waits
  // until none is left.
  mutable std::condition_variable pollCV;
  int activePolls = 0;
  bool stopping = false;

  std::vector<Value> orchestrators;
  std::vector<Value> sessions;
  std::map<std::string, std::vector<Value>> messages;
  // Templates by session id; a task submission copies them into proposals.
  std::map<std::string, std::vector<Value>> taskProposals;
  struct Synthesis {
    std::string text;
    // The number of the status read that adds the synthesis message, counted from the last task
    // submission.
    int after = 0;
    int reads = -1;  // status reads since the last submission; -1 before one
  };
  std::map<std::string, Synthesis> synthesis;
  // A vector keeps the order of submission, which is the order the proposals route lists them in.
  std::vector<std::pair<std::string, Value>> proposals;  // session id, proposal
  std::map<std::string, int> failProposals;
  Reply eventStream = Reply::SSE({}, true);

  std::string NewID(const char* prefix) { return prefix + std::to_string(nextID++); }

  // Searches from the oldest entry. Submitting a task twice stores the same template ids twice,
  // and the first of them is found.
  Value* FindProposal(const std::string& id) {
    for (auto& [session, p] : proposals) {
      if (p.value("id", "") == id) return &p;
    }
    return nullptr;
  }

  std::string SessionOfProposal(const std::string& id) {
    for (auto& [session, p] : proposals) {
      if (p.value("id", "") == id) return session;
    }
    return "";
  }

  // A session without proposals counts as resolved, since none_of is true when nothing matches.
  bool AllResolved(const std::string& session) {
    return std::none_of(proposals.begin(), proposals.end(), [&](const auto& sp) {
      return sp.first == session && sp.second.value("status", "") == "pending";
    });
  }

  Value TaskStatus(const std::string& session) {
    // Looking up an unknown session creates an empty list, so its status is a count of 0 and a
    // null last message.
    const auto& msgs = messages[session];
    Value v = Value::object();
    v["message_count"] = msgs.size();
    if (msgs.empty()) {
      v["last_message"] = Value();
    } else {
      const Value& m = msgs.back();
      // The content is left out, so a client has to fetch the messages to get the text.
      v["last_message"] = Value{{"id", m.value("id", "")},
                                {"sender_type", m.value("sender_type", "")},
                                {"is_synthesis", isSynthesis(m)},
                                {"created_at", m.value("created_at", "")}};
    }
    return v;
  }

  void Install(const fakeplatform::RouteAdder& add);
};

FakeCharacters::FakeCharacters() : s_(std::make_unique<State>()) {}
FakeCharacters::~FakeCharacters() {
  std::unique_lock<std::mutex> lk(s_->mu);
  s_->stopping = true;
  s_->pollCV.notify_all();
  // Waiting releases mu, which the sleeping polls need to wake up and lower activePolls. Without
  // this wait, State could be freed while a poll still uses its mutex.
  s_->pollCV.wait(lk, [this] { return s_->activePolls == 0; });
}

void FakeCharacters::Install(const fakeplatform::RouteAdder& add) { s_->Install(add); }

void FakeCharacters::State::Install(const fakeplatform::RouteAdder& add) {
  // ------------------------------------------------------------ characters
  const std::string ch = "/api/ai-characters";
  add("GET", ch + "/", [this](const RecordedRequest&, const FakeParams&) {
    std::lock_guard<std::mutex> lk(mu);
    return JSONReply(200, arrayOf(characters));
  });
  add("GET", ch + "/skills/available", [this](const RecordedRequest&, const FakeParams&) {
    std::lock_guard<std::mutex> lk(mu);
    return JSONReply(200, availableSkills);
  });
  add("POST", ch + "/", [this](const RecordedRequest& r, const FakeParams&) {
    Value body = ParseBody(r);
    if (!body.is_object()) return ErrorReply(400, "invalid body");
    if (body.value("name", "").empty()) return ErrorReply(400, "name is required");
    std::lock_guard<std::mutex> lk(mu);
    Value c = body;
    // Set after the body is copied, so an id or is_active sent by the client is overwritten.
    c["id"] = NewID("char-");
    c["is_active"] = true;
    // The flag steers this request and is not part of the character. The reply below reads it from
    // body, which still has it.
    c.erase("auto_mint_token");
    characters.push_back(c);
    Value reply = Value{{"character", c}};
    if (body.value("auto_mint_token", false)) reply["cli_token"] = "vux_pat_minted";
    return JSONReply(201, reply);
  });
  add("GET", ch + "/{id}", [this](const RecordedRequest&, const FakeParams& p) {
    std::lock_guard<std::mutex> lk(mu);
    Value* c = findByID(characters, p.at("id"));
    return c ? JSONReply(200, *c) : ErrorReply(404, "character not found");
  });
  add("PUT", ch + "/{id}", [this](const RecordedRequest& r, const FakeParams& p) {
    Value body = ParseBody(r);
    if (!body.is_object()) return ErrorReply(400, "invalid body");
    std::lock_guard<std::mutex> lk(mu);
    Value* c = findByID(characters, p.at("id"));
    if (!c) return ErrorReply(404, "character not found");
    // Although the method is PUT, this is a partial update: fields the client leaves out stay as
    // they were.
    merge(*c, body);
    return JSONReply(200, *c);
  });
  add("DELETE", ch + "/{id}", [this](const RecordedRequest&, const FakeParams& p) {
    std::lock_guard<std::mutex> lk(mu);
    if (!eraseByID(characters, p.at("id"))) return ErrorReply(404, "character not found");
    // The connections go with the character, but its scheduled tasks stay and can still be read
    // through Tasks.
    connections.erase(p.at("id"));
    return JSONReply(200, Value{{"success", true}});
  });
  add("GET", ch + "/{id}/skills/tools", [this](const RecordedRequest&, const FakeParams& p) {
    std::lock_guard<std::mutex> lk(mu);
    Value* c = findByID(characters, p.at("id"));
    if (!c) return ErrorReply(404, "character not found");
    Value tools = Value::array();
    // A character without a skills array gets an empty tool list. A skill needs enabled set to
    // true to be listed: {"name": "search", "enabled": true} becomes a tool with the description
    // "Runs search".
    if (c->contains("skills") && (*c)["skills"].is_array()) {
      for (const auto& s : (*c)["skills"]) {
        if (s.value("enabled", false)) {
          tools.push_back(Value{{"name", s.value("name", "")}, {"description", "Runs " + s.value("name", "")}});
        }
      }
    }
    return JSONReply(200, Value{{"character_id", p.at("id")}, {"character_name", c->value("name", "")}, {"tools", tools}});
  });
  add("POST", ch + "/{id}/skills/execute", [this](const RecordedRequest& r, const FakeParams& p) {
    Value body = ParseBody(r);
    std::lock_guard<std::mutex> lk(mu);
    if (!findByID(characters, p.at("id"))) return ErrorReply(404, "character not found");
    // A reply set by the test is returned for any tool. Otherwise the echo shows the test which
    // tool name and input the client sent.
    if (!executeReply.is_null()) return JSONReply(200, executeReply);
    return JSONReply(200, Value{{"ok", true}, {"tool", body.value("tool_name", "")}, {"input", body["tool_input"]}});
  });

  // ------------------------------------------------------------ connections
  add("GET", ch + "/{id}/connections", [this](const RecordedRequest&, const FakeParams& p) {
    std::lock_guard<std::mutex> lk(mu);
    if (!findByID(characters, p.at("id"))) return ErrorReply(404, "character not found");
    // operator[] supplies an empty list for a character that has no connections yet, so the answer
    // is [].
    return JSONReply(200, arrayOf(connections[p.at("id")]));
  });
  add("POST", ch + "/{id}/connections", [this](const RecordedRequest& r, const FakeParams& p) {
    Value body = ParseBody(r);
    if (!body.is_object()) return ErrorReply(400, "invalid body");
    std::lock_guard<std::mutex> lk(mu);
    if (!findByID(characters, p.at("id"))) return ErrorReply(404, "character not found");
    Value c = body;
    c["id"] = NewID("conn-");
    c["character_id"] = p.at("id");
    c["access_token"] = NewID("whsec-");
    c["is_active"] = true;
    // These two defaults fill in just what the client left out, unlike the fields above, which
    // replace what it sent.
    if (!c.contains("allowed_actions")) c["allowed_actions"] = Value::array({"chat", "skill"});
    if (!c.contains("response_timeout_ms")) c["response_timeout_ms"] = 30000;
    connections[p.at("id")].push_back(c);
    return JSONReply(201, c);
  });
  add("PUT", ch + "/{id}/connections/{connId}", [this](const RecordedRequest& r, const FakeParams& p) {
    Value body = ParseBody(r);
    if (!body.is_object()) return ErrorReply(400, "invalid body");
    std::lock_guard<std::mutex> lk(mu);
    // The character itself is not looked up: an unknown one has an empty list here and so answers
    // "connection not found".
    Value* c = findByID(connections[p.at("id")], p.at("connId"));
    if (!c) return ErrorReply(404, "connection not found");
    // The fixed updated_at is written after the merge, so it wins over one in the body and replies
    // stay the same from run to run.
    merge(*c, body);
    (*c)["updated_at"] = "2026-01-02T03:04:05Z";
    return JSONReply(200, *c);
  });
  add("DELETE", ch + "/{id}/connections/{connId}", [this](const RecordedRequest&, const FakeParams& p) {
    std::lock_guard<std::mutex> lk(mu);
    if (!eraseByID(connections[p.at("id")], p.at("connId"))) return ErrorReply(404, "connection not found");
    return JSONReply(200, Value{{"success", true}});
  });
  add("POST", ch + "/{id}/connections/{connId}/test", [this](const RecordedRequest& r, const FakeParams& p) {
    std::lock_guard<std::mutex> lk(mu);
    Value* c = findByID(connections[p.at("id")], p.at("connId"));
    if (!c) return ErrorReply(404, "connection not found");
    // A client that sends a body here gets a 400, which makes the mistake visible to the test.
    if (!r.body.empty()) return ErrorReply(400, "no body expected");
    // Nothing is sent to the stored url; apart from the type and the url, the reply is fixed. A
    // connection without a config reports an empty url.
    Value cfg = c->value("connection_config", Value::object());
    return JSONReply(200, Value{{"ok", true},
                                {"connection_type", c->value("connection_type", "")},
                                {"url", cfg.value("url", Value(""))},
                                {"status", 204},
                                {"duration_ms", 12},
                                {"timestamp", 1767323045},
                                {"signature", "sha256=00ff"}});
  });
  add("POST", ch + "/{id}/connections/{connId}/rotate-secret", [this](const RecordedRequest&, const FakeParams& p) {
    std::lock_guard<std::mutex> lk(mu);
    Value* c = findByID(connections[p.at("id")], p.at("connId"));
    if (!c) return ErrorReply(404, "connection not found");
    (*c)["access_token"] = NewID("whsec-rotated-");
    (*c)["updated_at"] = "2026-01-02T03:04:05Z";
    // The new token is stored as well as returned, so Connection shows it too. The connection part
    // of the reply carries just the id and the time.
    return JSONReply(200, Value{{"access_token", (*c)["access_token"]},
                                {"connection", Value{{"id", p.at("connId")}, {"updated_at", (*c)["updated_at"]}}}});
  });

  // ------------------------------------------------------------ scheduled tasks
  add("GET", ch + "/{id}/scheduled-tasks", [this](const RecordedRequest&, const FakeParams& p) {
    std::lock_guard<std::mutex> lk(mu);
    // find is used because operator[] would create an empty entry and turn the null answer into
    // [].
    auto it = tasks.find(p.at("id"));
    // A character that never had a task answers null, as the platform may.
    return it == tasks.end() ? JSONReply(200, Value()) : JSONReply(200, arrayOf(it->second));
  });
  add("POST", ch + "/{id}/scheduled-tasks", [this](const RecordedRequest& r, const FakeParams& p) {
    Value body = ParseBody(r);
    if (!body.is_object()) return ErrorReply(400, "invalid body");
    std::lock_guard<std::mutex> lk(mu);
    // The character is not looked up, so tasks can be created for an id that was never seeded.
    Value t = body;
    t["id"] = NewID("task-");
    t["status"] = "active";
    auto& list = tasks[p.at("id")];
    // Newest first: after creating task-1 and then task-2, the list is task-2, task-1.
    list.insert(list.begin(), t);
    return JSONReply(201, t);
  });
  add("PUT", ch + "/{id}/scheduled-tasks/{taskId}", [this](const RecordedRequest& r, const FakeParams& p) {
    Value body = ParseBody(r);
    if (!body.is_object()) return ErrorReply(400, "invalid body");
    std::lock_guard<std::mutex> lk(mu);
    Value* t = findByID(tasks[p.at("id")], p.at("taskId"));
    if (!t) return ErrorReply(404, "task not found");
    merge(*t, body);
    return JSONReply(200, *t);
  });
  add("DELETE", ch + "/{id}/scheduled-tasks/{taskId}", [this](const RecordedRequest&, const FakeParams& p) {
    std::lock_guard<std::mutex> lk(mu);
    // The task is not removed but marked cancelled, so it still shows up in the list route and in
    // Tasks.
    Value* t = findByID(tasks[p.at("id")], p.at("taskId"));
    if (!t) return ErrorReply(404, "task not found");
    (*t)["status"] = "cancelled";
    return JSONReply(200, Value{{"success", true}, {"task", *t}});
  });

  // ------------------------------------------------------------ server agents
  add("GET", "/api/agents", [this](const RecordedRequest&, const FakeParams&) {
    std::lock_guard<std::mutex> lk(mu);
    return JSONReply(200, Value{{"agents", arrayOf(agents)}});
  });
  add("DELETE", "/api/agents/{name}", [this](const RecordedRequest&, const FakeParams& p) {
    std::lock_guard<std::mutex> lk(mu);
    if (!eraseByID(agents, p.at("name"), "name")) return ErrorReply(404, "agent not found");
    return JSONReply(200, Value{{"success", true}});
  });
  add("POST", "/api/agents/register", [this](const RecordedRequest& r, const FakeParams&) {
    Value body = ParseBody(r);
    if (!body.is_object()) return ErrorReply(400, "invalid body");
    std::lock_guard<std::mutex> lk(mu);
    // The body is kept before the agent is looked up, so repeated registrations under one name are
    // all recorded.
    registrations.push_back(body);
    std::string name = body.value("name", "");
    // Registering a known name updates that agent and keeps its id; a new name adds an entry.
    Value* a = findByID(agents, name, "name");
    if (!a) {
      agents.push_back(Value{{"id", NewID("agent-")}, {"name", name}});
      // The pointer is taken after push_back, which may move the elements of the vector.
      a = &agents.back();
    }
    (*a)["status"] = "online";
    (*a)["online"] = true;
    (*a)["agent_version"] = body.value("agent_version", "");
    (*a)["capability_count"] = body.contains("capabilities") ? body["capabilities"].size() : 0;
    return JSONReply(200, Value{{"agent", *a}});
  });
  add("GET", "/api/agents/commands", [this](const RecordedRequest& r, const FakeParams&) {
    // The waits below need a unique_lock, since they release mu while asleep so that tests and
    // other requests can go on.
    std::unique_lock<std::mutex> lk(mu);
    activePolls++;
    // Runs on every return path. It is declared after lk and so destroyed before it, which means
    // activePolls is lowered while mu is still held. The notify wakes a destructor waiting for
    // zero.
    struct Leave {
      State* s;
      ~Leave() {
        s->activePolls--;
        s->pollCV.notify_all();
      }
    } leave{this};
    pollCount++;
    // With the default cap, wait=30 gives min(1000 ms, 30000 ms), so one second. A missing or
    // negative wait gives 0 and the poll does not sleep.
    auto hold = std::min(pollHoldCap, std::chrono::milliseconds(std::max<int64_t>(0, queryInt(r, "wait")) * 1000));
    auto until = std::chrono::steady_clock::now() + hold;
    // The condition is checked first, so a poll queued earlier is answered at once. It is checked
    // again after a wake-up, because pollCV is also notified for results and for polls that leave.
    pollCV.wait_until(lk, until, [this] { return stopping || !polls.empty(); });
    // Both a hold that ran out and a shutdown with nothing queued answer with an empty command
    // list, not an error.
    if (polls.empty()) return JSONReply(200, Value{{"commands", Value::array()}});
    FakePoll p = std::move(polls.front());
    // The entry leaves the queue before the delay, which releases mu, so a second poll cannot take
    // the same one.
    polls.pop_front();
    if (p.delay_ms > 0) {
      // Just a shutdown cuts the delay short; other notifications let it run on.
      pollCV.wait_for(lk, std::chrono::milliseconds(p.delay_ms), [this] { return stopping; });
    }
    // An error status drops the commands queued with it. A status below 400 is answered as 200.
    if (p.status >= 400) return ErrorReply(p.status, p.status == 404 ? "agent not registered" : "poll refused");
    return JSONReply(200, Value{{"commands", arrayOf(p.commands)}});
  });
  add("POST", "/api/agents/commands/{id}/result", [this](const RecordedRequest& r, const FakeParams& p) {
    std::lock_guard<std::mutex> lk(mu);
    // Recorded before the status check, so a refused result counts too and a retry adds another
    // entry.
    agentResults.push_back(Value{{"id", p.at("id")}, {"body", ParseBody(r)}});
    // WaitForAgentResults sleeps on the same condition variable as the polls.
    pollCV.notify_all();
    if (resultStatus >= 400) return ErrorReply(resultStatus, "result refused");
    return JSONReply(200, Value{{"success", true}});
  });

  // ------------------------------------------------------------ Playground
  const std::string pg = "/api/playground";
  add("GET", pg + "/orchestrators", [this](const RecordedRequest&, const FakeParams&) {
    std::lock_guard<std::mutex> lk(mu);
    return JSONReply(200, arrayOf(orchestrators));
  });
  add("GET", pg + "/sessions", [this](const RecordedRequest& r, const FakeParams&) {
    std::lock_guard<std::mutex> lk(mu);
    std::string status = r.Query("status");
    int64_t limit = queryInt(r, "limit"), offset = queryInt(r, "offset");
    Value out = Value::array();
    int64_t skipped = 0;
    for (const auto& s : sessions) {
      // The filter comes before the offset, so offset and limit count matching sessions only. With
      // the statuses active, closed, active and the query status=active&offset=1, the reply holds
      // the third session.
      if (!status.empty() && s.value("status", "") != status) continue;
      if (skipped++ < offset) continue;
      // A limit of 0, which is also what a missing one gives, means no limit.
      if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
      out.push_back(s);
    }
    return JSONReply(200, out);
  });
  add("POST", pg + "/sessions", [this](const RecordedRequest& r, const FakeParams&) {
    Value body = ParseBody(r);
    if (!body.is_object()) return ErrorReply(400, "invalid body");
    std::lock_guard<std::mutex> lk(mu);
    Value s = body;
    s["id"] = NewID("ps-");
    s["status"] = "active";
    // Text here, and left at "0" as messages arrive; the task-status route counts the stored
    // messages instead.
    s["message_count"] = "0";
    // The team is accepted in the request but neither stored nor returned.
    s.erase("team_member_ids");
    sessions.push_back(s);
    return JSONReply(201, s);
  });
  add("GET", pg + "/sessions/{id}", [this](const RecordedRequest&, const FakeParams& p) {
    std::lock_guard<std::mutex> lk(mu);
    Value* s = findByID(sessions, p.at("id"));
    if (!s) return ErrorReply(404, "session not found");
    // The messages are added to a copy, so they do not end up in the stored session or in the
    // session list.
    Value v = *s;
    v["messages"] = arrayOf(messages[p.at("id")]);
    return JSONReply(200, v);
  });
  add("DELETE", pg + "/sessions/{id}", [this](const RecordedRequest&, const FakeParams& p) {
    std::lock_guard<std::mutex> lk(mu);
    if (!eraseByID(sessions, p.at("id"))) return ErrorReply(404, "session not found");
    return JSONReply(200, Value{{"success", true}});
  });
  add("GET", pg + "/sessions/{id}/messages", [this](const RecordedRequest& r, const FakeParams& p) {
    std::lock_guard<std::mutex> lk(mu);
    if (!findByID(sessions, p.at("id"))) return ErrorReply(404, "session not found");
    const auto& msgs = messages[p.at("id")];
    int64_t limit = queryInt(r, "limit"), offset = queryInt(r, "offset");
    Value out = Value::array();
    // An offset past the end gives an empty list and a negative one starts at 0. With five
    // messages, offset=3 and limit=10 return the last two.
    for (int64_t i = std::max<int64_t>(offset, 0); i < static_cast<int64_t>(msgs.size()); i++) {
      if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
      out.push_back(msgs[static_cast<size_t>(i)]);
    }
    return JSONReply(200, out);
  });
  add("GET", pg + "/sessions/{id}/task-status", [this](const RecordedRequest&, const FakeParams& p) {
    std::lock_guard<std::mutex> lk(mu);
    const std::string id = p.at("id");
    if (!findByID(sessions, id)) return ErrorReply(404, "session not found");
    auto sy = synthesis.find(id);
    // With after set to 2, a submission sets reads to 0, the first status read makes it 1 and the
    // second makes it 2, which adds the message. Further reads go past 2, so it is added once per
    // submission. Before a submission reads is -1 and nothing is counted.
    if (sy != synthesis.end() && sy->second.reads >= 0 && ++sy->second.reads == sy->second.after) {
      messages[id].push_back(Value{{"id", NewID("pm-")},
                                   {"session_id", id},
                                   {"sender_type", "character"},
                                   {"sender_name", "Lead"},
                                   {"content", sy->second.text},
                                   {"content_type", "text"},
                                   {"created_at", "2026-01-02T03:04:05Z"},
                                   {"metadata", Value{{"is_synthesis", true}}}});
    }
    // Built after the step above, so the read that adds the synthesis already reports it as the
    // last message.
    return JSONReply(200, TaskStatus(id));
  });
  add("GET", pg + "/sessions/{id}/proposals", [this](const RecordedRequest&, const FakeParams& p) {
    std::lock_guard<std::mutex> lk(mu);
    Value out = Value::array();
    for (const auto& [session, prop] : proposals) {
      // Decided proposals drop out of this list but stay stored, where Proposal can still find
      // them.
      if (session == p.at("id") && prop.value("status", "") == "pending") out.push_back(prop);
    }
    return JSONReply(200, out);
  });
  add("POST", pg + "/sessions/{id}/task", [this](const RecordedRequest& r, const FakeParams& p) {
    Value body = ParseBody(r);
    const std::string id = p.at("id");
    std::lock_guard<std::mutex> lk(mu);
    if (!findByID(sessions, id)) return ErrorReply(404, "session not found");
    // An unknown session is reported before a bad body, so that case answers 404 even with no
    // content.
    if (!body.is_object() || body.value("content", "").empty()) return ErrorReply(400, "content is required");
    messages[id].push_back(Value{{"id", NewID("pm-")},
                                 {"session_id", id},
                                 {"sender_type", "user"},
                                 {"content", body["content"]},
                                 {"created_at", "2026-01-02T03:04:00Z"}});
    // The loop copies each template, so the stored one is unchanged and a later submission starts
    // from pending again.
    for (Value prop : taskProposals[id]) {
      prop["status"] = "pending";
      proposals.emplace_back(id, prop);
    }
    // Restarts the count, so a second task gets a synthesis message of its own.
    if (auto sy = synthesis.find(id); sy != synthesis.end()) sy->second.reads = 0;
    return JSONReply(202, Value{{"status", "accepted"}, {"session_id", id}});
  });
  // Uses no stored state: it answers the same way for any session id, known or not.
  add("POST", pg + "/sessions/{id}/resume", [](const RecordedRequest&, const FakeParams& p) {
    return JSONReply(200, Value{{"status", "resumed"}, {"session_id", p.at("id")}});
  });
  auto decide = [this](const RecordedRequest& r, const FakeParams& p, bool approve) {
    Value body = ParseBody(r);
    std::lock_guard<std::mutex> lk(mu);
    const std::string id = p.at("id");
    // A forced failure is checked before anything changes, so the proposal stays pending and can
    // be decided once the failure is cleared.
    if (auto f = failProposals.find(id); f != failProposals.end()) return ErrorReply(f->second, "proposal refused");
    Value* prop = FindProposal(id);
    // A proposal that was already decided gets the same 404 as an unknown one, so it cannot be
    // decided twice.
    if (!prop || prop->value("status", "") != "pending") return ErrorReply(404, "proposal not pending");
    (*prop)["status"] = approve ? "approved" : "rejected";
    // This copies the proposal with its new status. The reason is stored afterwards, so it shows
    // in Proposal but not in this reply.
    Value v = Value{{"proposal", *prop}};
    if (approve) {
      // The new character exists in the reply only; it is not added to the list that the character
      // routes read.
      v["character"] = Value{{"id", NewID("char-")}, {"name", prop->value("proposed_name", "")}};
    } else {
      (*prop)["reason"] = body.is_object() ? body.value("reason", Value()) : Value();
    }
    // Worked out after the status has changed. With two pending proposals, the first decision
    // gives false and the second gives true.
    v["all_resolved"] = AllResolved(SessionOfProposal(id));
    return JSONReply(200, v);
  };
  // decide is captured by value because it is local to Install and gone by the time a request
  // arrives.
  add("POST", pg + "/proposals/{id}/approve",
      [decide](const RecordedRequest& r, const FakeParams& p) { return decide(r, p, true); });
  add("POST", pg + "/proposals/{id}/reject",
      [decide](const RecordedRequest& r, const FakeParams& p) { return decide(r, p, false); });

  add("GET", "/api/sse", [this](const RecordedRequest&, const FakeParams&) {
    std::lock_guard<std::mutex> lk(mu);
    return eventStream;
  });
}

// ---------------------------------------------------------------- seeding

void FakeCharacters::AddCharacter(Value c) {
  // Fills in a default, so a test can still seed an inactive character. c is this call's own copy,
  // so no lock is needed yet.
  if (!c.contains("is_active")) c["is_active"] = true;
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->characters.push_back(std::move(c));
}

std::optional<Value> FakeCharacters::Character(const std::string& id) const {
  std::lock_guard<std::mutex> lk(s_->mu);
  Value* c = findByID(s_->characters, id);
  // Returns a copy, since a request may change or remove the stored character once the lock is
  // released.
  return c ? std::optional<Value>(*c) : std::nullopt;
}

void FakeCharacters::AddConnection(const std::string& characterID, Value connection) {
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->connections[characterID].push_back(std::move(connection));
}

std::optional<Value> FakeCharacters::Connection(const std::string& characterID, const std::string& connID) const {
  std::lock_guard<std::mutex> lk(s_->mu);
  // operator[] adds an empty list for an unknown character, so the search finds nothing and the
  // result is nullopt.
  Value* c = findByID(s_->connections[characterID], connID);
  return c ? std::optional<Value>(*c) : std::nullopt;
}

void FakeCharacters::SetAvailableSkills(Value skills) {
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->availableSkills = std::move(skills);
}

void FakeCharacters::SetExecuteReply(Value reply) {
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->executeReply = std::move(reply);
}

std::vector<Value> FakeCharacters::Tasks(const std::string& characterID) const {
  std::lock_guard<std::mutex> lk(s_->mu);
  auto it = s_->tasks.find(characterID);
  // The result is empty both for a character that never had a task and for an unknown id.
  return it == s_->tasks.end() ? std::vector<Value>{} : it->second;
}

void FakeCharacters::AddAgent(Value agent) {
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->agents.push_back(std::move(agent));
}

std::vector<Value> FakeCharacters::Registrations() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->registrations;
}

void FakeCharacters::QueuePoll(FakePoll poll) {
  std::lock_guard<std::mutex> lk(s_->mu);
  // Entries are used in the order they were queued, one for each poll, and wait here if no poll is
  // in progress.
  s_->polls.push_back(std::move(poll));
  s_->pollCV.notify_all();
}

void FakeCharacters::QueueCommands(std::vector<Value> commands) {
  FakePoll p;
  p.commands = std::move(commands);
  // QueuePoll takes the lock, so this method must not hold it.
  QueuePoll(std::move(p));
}

void FakeCharacters::SetPollHoldCap(std::chrono::milliseconds cap) {
  std::lock_guard<std::mutex> lk(s_->mu);
  // Affects polls that arrive later; one that is already waiting has worked out its end time.
  s_->pollHoldCap = cap;
}

void FakeCharacters::SetResultStatus(int status) {
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->resultStatus = status;
}

std::vector<Value> FakeCharacters::AgentResults() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->agentResults;
}

bool FakeCharacters::WaitForAgentResults(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(s_->mu);
  // True as soon as at least n results are recorded, and false if the time runs out first. The
  // wait releases mu so that the result route can add them.
  return s_->pollCV.wait_for(lk, timeout, [&] { return s_->agentResults.size() >= n; });
}

size_t FakeCharacters::Polls() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->pollCount;
}

void FakeCharacters::AddOrchestrator(Value orchestrator) {
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->orchestrators.push_back(std::move(orchestrator));
}

void FakeCharacters::AddSession(Value session) {
  std::lock_guard<std::mutex> lk(s_->mu);
  // The id is read before the next line moves the session away. try_emplace leaves messages that
  // were added earlier for this id in place.
  s_->messages.try_emplace(session.value("id", ""));
  s_->sessions.push_back(std::move(session));
}

void FakeCharacters::AddMessage(const std::string& sessionID, Value message) {
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->messages[sessionID].push_back(std::move(message));
}

void FakeCharacters::SetTaskProposals(const std::string& sessionID, std::vector<Value> proposals) {
  std::lock_guard<std::mutex> lk(s_->mu);
  // Replaces the earlier templates. They turn into proposals with the next task submission, not
  // here.
  s_->taskProposals[sessionID] = std::move(proposals);
}

void FakeCharacters::SetSynthesis(const std::string& sessionID, std::string text, int afterStatusReads) {
  std::lock_guard<std::mutex> lk(s_->mu);
  // The -1 makes counting wait for the next task submission, even if an earlier setting was
  // already being counted.
  s_->synthesis[sessionID] = State::Synthesis{std::move(text), afterStatusReads, -1};
}

void FakeCharacters::FailProposal(const std::string& proposalID, int status) {
  std::lock_guard<std::mutex> lk(s_->mu);
  // Status 0 lifts the failure, so a test can check that a retry succeeds.
  if (status == 0) {
    s_->failProposals.erase(proposalID);
  } else {
    s_->failProposals[proposalID] = status;
  }
}

std::optional<Value> FakeCharacters::Proposal(const std::string& id) const {
  std::lock_guard<std::mutex> lk(s_->mu);
  // Finds decided proposals as well as pending ones, so a test can check the status and reason.
  Value* p = s_->FindProposal(id);
  return p ? std::optional<Value>(*p) : std::nullopt;
}

void FakeCharacters::SetEventStream(Reply reply) {
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->eventStream = std::move(reply);
}

}  // namespace vux::testsupport
