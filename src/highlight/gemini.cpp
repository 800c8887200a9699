// Supported text models and the upload to the Gemini file store.
#include "highlight/gemini.h"

#include <atomic>
#include <thread>

#include "base/filepath.h"
#include "base/unicode.h"
#include "media/media.h"

namespace vux::highlight {

namespace gc = geminiclient;

// These are plain globals read at the moment of use. UploadPollInterval is read again on every
// turn of the wait loop, UploadWaitLimit once per upload, so a change reaches a running upload
// only through the former. With the defaults, a file that never settles is queried roughly 300
// times.
std::chrono::milliseconds UploadPollInterval = std::chrono::seconds(2);
std::chrono::milliseconds UploadWaitLimit = std::chrono::minutes(10);
std::chrono::milliseconds UploadCancelGrace = std::chrono::seconds(5);

const std::vector<std::string>& TextModels() {
  static const std::vector<std::string> models = {"gemini-3-flash-preview", "gemini-3.7-flash",
                                                  "gemini-3.8-flash",       "gemini-3.5-flash-lite",
                                                  "gemini-3.1-flash-lite",  "gemini-3.1-pro-preview"};
  return models;
}

std::string TextModelList() {
  std::string out;
  for (const std::string& m : TextModels()) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

bool IsTextModel(const std::string& name) {
  for (const std::string& m : TextModels())
    if (m == name) return true;
  return false;
}

std::pair<std::string, std::string> CollectResponseText(const gc::GenerateContentResponse& resp) {
  // With no candidate the reason is "none", the same as for a candidate that gave no reason;
  // callers can't tell the two apart from this pair.
  if (resp.Candidates.empty()) return {"", "none"};
  const gc::Candidate& c = resp.Candidates.front();
  std::string reason = c.FinishReason.empty() ? "none" : c.FinishReason;
  // A candidate may end without content, and its finish reason is then the only hint why the text
  // is empty.
  if (!c.HasContent) return {"", reason};
  std::string text;
  for (const gc::Part& p : c.Content.Parts) {
    // The parts are joined with no separator, so {"a": and 1} become {"a":1}. Trimming happens
    // once at the end, which keeps the white space between parts.
    if (p.Thought || p.Text.empty()) continue;
    text += p.Text;
  }
  return {std::string(base::TrimSpace(text)), reason};
}

std::string StripJSONFences(const std::string& text) { return media::stripCodeFences(text); }

// rfind with position 0 can only match at the start, so this is a prefix test. Each model in
// TextModels passes it.
std::string ThinkingLevelFor(const std::string& model) { return model.rfind("gemini-3", 0) == 0 ? "LOW" : ""; }

// Errors are swallowed so that this can run in the destructor of DeleteGeminiFileWhenDone and just
// before a throw, without replacing the error being reported.
void DeleteGeminiFile(gc::Client& client, const std::string& name) {
  try {
    client.DeleteFile(Context::Background().WithTimeout(std::chrono::seconds(30)), name);
  } catch (const std::exception&) {
    // A file left behind expires on the service; nothing more to do here.
  }
}

gc::File UploadToGeminiAndWait(const Context& ctx, gc::Client& client, const std::string& path,
                               const std::string& mimeType, const Progressf& progress) {
  if (progress) progress("[vux] uploading media to Gemini...");
  gc::File f;
  try {
    f = client.UploadFile(ctx, path, mimeType, base::filepath::Base(path));
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "uploading to Gemini");
  }
  if (f.Name.empty()) throw Error("uploading to Gemini: received nil file response");
  // Kept apart from f, which each state query overwrites; a reply without a name must still leave
  // something to delete by.
  const std::string name = f.Name;
  // The clock starts after the transfer, so a slow upload doesn't use up the processing time.
  auto deadline = Context::Clock::now() + UploadWaitLimit;
  while (true) {
    if (f.State == "ACTIVE") return f;
    if (f.State == "FAILED") {
      DeleteGeminiFile(client, name);
      throw Error("Gemini could not process the uploaded media");
    }
    // Tested after the state, so a file found ACTIVE by a late query is still returned.
    if (Context::Clock::now() > deadline) {
      DeleteGeminiFile(client, name);
      throw Error("timed out waiting for Gemini to process the uploaded media");
    }
    // WaitFor returns true when the context has ended, and false after a full interval.
    if (ctx.WaitFor(UploadPollInterval)) {
      DeleteGeminiFile(client, name);
      std::rethrow_exception(ctx.Err());
    }
    try {
      f = client.GetFile(ctx, name);
    } catch (const std::exception&) {
      std::exception_ptr e = std::current_exception();
      DeleteGeminiFile(client, name);
      throw Wrap(e, "checking uploaded media state");
    }
    if (f.Name.empty()) {
      DeleteGeminiFile(client, name);
      throw Error("checking uploaded media state: received nil file response");
    }
  }
}

gc::File uploadKeepingTheName(const Context& ctx, gc::Client& client, const std::string& path,
                              const std::string& mimeType, const Progressf& progress) {
  // This context has no tie to ctx; a cancellation reaches the upload only through the watcher
  // thread below.
  const Context up = Context::Background().WithCancel();
  std::atomic<bool> finished{false};
  std::thread watch([&] {
    while (!finished && !ctx.WaitFor(std::chrono::milliseconds(50))) {
    }
    // Reached when the upload finished or ctx ended. The grace covers the wait for ACTIVE as well
    // as the transfer: with 5 s, a ctx cancelled at 10 s cancels the upload at about 15 s.
    const auto until = Context::Clock::now() + UploadCancelGrace;
    while (!finished && Context::Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!finished) up.Cancel();
  });
  gc::File file;
  std::exception_ptr err;
  try {
    file = UploadToGeminiAndWait(up, client, path, mimeType, progress);
  } catch (...) {
    // Everything is caught, because leaving with the thread unjoined would terminate the program,
    // and the thread uses this function's locals.
    err = std::current_exception();
  }
  finished = true;
  watch.join();
  // The end of ctx outranks the upload's own outcome. When err is set, UploadToGeminiAndWait has
  // already deleted a file it had a name for, so only a successful upload is deleted here.
  if (std::exception_ptr done = ctx.Err()) {
    if (!err) DeleteGeminiFile(client, file.Name);
    std::rethrow_exception(done);
  }
  if (err) std::rethrow_exception(err);
  return file;
}

bool isAPIRejection(const std::exception_ptr& err) {
  // Null when the chain holds no API error, so a time-out or a broken connection is no rejection,
  // nor is a status such as 429 or 500.
  const gc::APIError* e = errors::As<gc::APIError>(err);
  return e && (e->Code == 400 || e->Code == 404);
}

}  // namespace vux::highlight
