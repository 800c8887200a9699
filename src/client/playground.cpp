// The Playground endpoints: sessions, orchestrators, messages, task status,
// proposals, task submission and resumption, and the live event stream.
#include "client/playground.h"

#include "base/urlesc.h"
#include "client/client.h"
#include "net/net.h"

namespace vux::client {

namespace {

// The request methods build a path, send it with Do or DoQuery and return whatever was filled in.
// The event stream works differently: SubscribePlaygroundEvents reads it line by line and feeds a
// PlaygroundEventParser, which gathers a block until an empty line ends it. A finished event goes
// to the callback before the next line is read, so a slow callback holds up the reading.
constexpr const char* kSessions = "/api/playground/sessions";

std::string sessionPath(const std::string& sessionID) { return std::string(kSessions) + "/" + escapeSegment(sessionID); }

std::string proposalPath(const std::string& proposalID) {
  return "/api/playground/proposals/" + escapeSegment(proposalID);
}

struct TaskBody {
  std::string Content;
};
VUX_JSON_RECORD(TaskBody, json::Field("content", &TaskBody::Content));

// The field has no kOmitEmpty, so an empty reason is still sent.
struct RejectBody {
  std::string Reason;
};
VUX_JSON_RECORD(RejectBody, json::Field("reason", &RejectBody::Reason));

// Zero or negative values are left out of the query: limit 50 with offset 0 sends only "limit=50".
void pageQuery(base::url::Values& q, int64_t limit, int64_t offset) {
  if (limit > 0) q.Set("limit", std::to_string(limit));
  if (offset > 0) q.Set("offset", std::to_string(offset));
}

// substr stops at the end of s, so a text shorter than the prefix simply compares unequal.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Largest refused-stream body read for its error text.

}  // namespace

// ---------------------------------------------------------------- event lines

std::optional<PlaygroundEvent> PlaygroundEventParser::Line(std::string_view line) {
  if (!line.empty()) {
    if (hasPrefix(line, "event: ")) {
      // 7 is the length of "event: " with its space. A second event line in the same block
      // replaces the name.
      event_ = std::string(line.substr(7));
    } else if (hasPrefix(line, "data: ")) {
      std::string_view rest = line.substr(6);
      // Checked before appending, so data_ cannot outgrow the limit. The 1 stands for the joining
      // newline and is counted for the first line as well, which may therefore hold at most
      // 8388607 bytes.
      if (data_.size() + 1 + rest.size() > kMaxEventData) throw EventTooLargeError();
      if (data_.empty()) {
        data_ = std::string(rest);
      } else {
        data_ += '\n';
        data_.append(rest);
      }
    }
    return std::nullopt;
  }
  std::string name = std::move(event_);
  std::string data = std::move(data_);
  // A moved-from string has no guaranteed content, so both are cleared. This comes before the name
  // test so that a dropped block leaves nothing behind for the next one.
  event_.clear();
  data_.clear();
  // Blocks without a name end here too, as do repeated empty lines.
  if (!hasPrefix(name, "playground-")) return std::nullopt;
  PlaygroundEvent ev;
  ev.Event = std::move(name);
  ev.Raw = std::move(data);
  if (!ev.Raw.empty()) {
    try {
      json::Value v = json::Parse(ev.Raw);
      // Data that is valid JSON but no object, such as a list, leaves Data empty; Raw still
      // carries the text.
      if (v.is_object()) json::FromValue(v, ev.Data);
    } catch (const std::exception&) {
      // Removes anything filled in before the failure. The event is still delivered, with its text
      // in Raw.
      ev.Data.clear();
    }
  }
  return ev;
}

// ---------------------------------------------------------------- sessions

std::vector<PlaygroundSession> Client::ListPlaygroundSessions(const Context& ctx, const std::string& status,
                                                              int64_t limit, int64_t offset) {
  base::url::Values q;
  if (!status.empty()) q.Set("status", status);
  pageQuery(q, limit, offset);
  std::vector<PlaygroundSession> out;
  DoQuery(ctx, kSessions, &q, &out);
  return out;
}

JSONObject Client::GetPlaygroundSession(const Context& ctx, const std::string& sessionID) {
  JSONObject out;
  Do(ctx, "GET", sessionPath(sessionID), &out);
  return out;
}

PlaygroundSession Client::CreatePlaygroundSession(const Context& ctx, const CreatePlaygroundSessionInput& in) {
  PlaygroundSession out;
  Do(ctx, "POST", kSessions, in, &out);
  return out;
}

void Client::DeletePlaygroundSession(const Context& ctx, const std::string& sessionID) {
  Do(ctx, "DELETE", sessionPath(sessionID));
}

std::vector<Orchestrator> Client::ListOrchestrators(const Context& ctx) {
  std::vector<Orchestrator> out;
  Do(ctx, "GET", "/api/playground/orchestrators", &out);
  return out;
}

std::vector<PlaygroundMessage> Client::GetPlaygroundMessages(const Context& ctx, const std::string& sessionID,
                                                             int64_t limit, int64_t offset) {
  base::url::Values q;
  pageQuery(q, limit, offset);
  std::vector<PlaygroundMessage> out;
  DoQuery(ctx, sessionPath(sessionID) + "/messages", &q, &out);
  return out;
}

PlaygroundTaskStatus Client::GetPlaygroundTaskStatus(const Context& ctx, const std::string& sessionID) {
  PlaygroundTaskStatus out;
  Do(ctx, "GET", sessionPath(sessionID) + "/task-status", &out);
  return out;
}

std::vector<JSONObject> Client::ListPlaygroundProposals(const Context& ctx, const std::string& sessionID) {
  std::vector<JSONObject> out;
  Do(ctx, "GET", sessionPath(sessionID) + "/proposals", &out);
  return out;
}

JSONObject Client::SubmitPlaygroundTask(const Context& ctx, const std::string& sessionID, const std::string& content) {
  JSONObject out;
  Do(ctx, "POST", sessionPath(sessionID) + "/task", TaskBody{content}, &out);
  return out;
}

JSONObject Client::ResumePlaygroundSession(const Context& ctx, const std::string& sessionID) {
  JSONObject out;
  Do(ctx, "POST", sessionPath(sessionID) + "/resume", &out);
  return out;
}

ProposalApprovalResult Client::ApproveProposal(const Context& ctx, const std::string& proposalID) {
  ProposalApprovalResult out;
  Do(ctx, "POST", proposalPath(proposalID) + "/approve", &out);
  return out;
}

ProposalApprovalResult Client::RejectProposal(const Context& ctx, const std::string& proposalID,
                                              const std::string& reason) {
  ProposalApprovalResult out;
  Do(ctx, "POST", proposalPath(proposalID) + "/reject", RejectBody{reason}, &out);
  return out;
}

// ---------------------------------------------------------------- event stream

void Client::SubscribePlaygroundEvents(const Context& ctx, const PlaygroundEventFunc& f) {
  // A usable token first: the stream itself is never repeated.
  try {
    // The header value is not used here; the call is made so that a failure to get it surfaces
    // before the stream is opened, under its own label.
    AuthHeaderFor(ctx);
  } catch (...) {
    throw Wrap(std::current_exception(), "playground events");
  }
  net::Headers headers{{"Accept", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  std::unique_ptr<net::Stream> stream = StreamGet(ctx, "/api/sse", headers, false);
  // Closes the stream on every way out, including an exception from the callback. It is declared
  // after the unique_ptr, so it runs while the stream still exists.
  struct Closer {
    net::Stream& s;
    ~Closer() { s.Close(); }
  } closer{*stream};
  const net::Response& r = stream->response();
  // Thrown without the "sse stream" label, so the caller gets the API error as parsed.
  if (r.status >= 400) throw parseAPIError(r.status, stream->ReadAll(static_cast<int64_t>(kMaxErrorBody)));

  PlaygroundEventParser parser;
  std::string line;
  for (;;) {
    bool more = false;
    try {
      more = stream->ReadLine(&line, kMaxEventLine);
    } catch (const net::TransportError& e) {
      // The cause alone ("context canceled"), still inspectable.
      throw Wrap(e.cause() ? e.cause() : std::current_exception(), "sse stream");
    } catch (...) {
      throw Wrap(std::current_exception(), "sse stream");
    }
    // The end of the stream is a normal return. A block not yet ended by an empty line is dropped
    // with the parser.
    if (!more) return;
    std::optional<PlaygroundEvent> ev;
    try {
      ev = parser.Line(line);
    } catch (const EventTooLargeError&) {
      throw Wrap(std::current_exception(), "sse stream");
    }
    // Called outside the try blocks, so an exception from the callback reaches the caller
    // unwrapped and ends the subscription.
    if (ev) f(*ev);
  }
}

}  // namespace vux::client
