// characters chat: talks to a character one-shot or line by line, runs the
// local skills the character asks for under the approval rules, saves the
// HTML previews of render_html, downloads the media of a reply and keeps the
// conversation in a history file.
#include <openssl/sha.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "base/filepath.h"
#include "base/files.h"
#include "base/osenv.h"
#include "base/testhooks.h"
#include "base/regular_file.h"
#include "base/govalue.h"
#include "base/text.h"
#include "base/umask.h"
#include "base/unicode.h"
#include "cmd/characters.h"
#include "cmd/cmd.h"
#include "output/output.h"
#include "skills/skills.h"

namespace vux::cmd {

namespace {

constexpr size_t kMaxLine = 64 * 1024;

struct chatFlags {
  std::string history, downloadDir, renderOutput;
  bool json = false, noSave = false, autoApprove = false, allowOutside = false, downloadMedia = false,
       renderOpen = false;
};

client::ChatMessage textMessage(const std::string& role, const std::string& text) {
  client::ChatPart p;
  p.Text = text;
  return client::ChatMessage{role, {p}};
}

client::JSONObject toObject(const json::Value& v) {
  client::JSONObject out;
  if (!v.is_object()) return out;
  for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = it.value();
  return out;
}

json::Value errorResult(const std::string& text) { return json::Value{{"error", text}}; }

// The "[media]" block of a reply: one line per link, its type and URL each
// in the one-line form, so that a line break or a control character in
// them can neither start a line of its own nor reach the terminal.
std::string mediaLines(const std::vector<client::MediaURL>& media) {
  std::string text = "[media]\n";
  for (const auto& mu : media) text += fmt::format("  {} {}\n", base::TerminalSafe(mu.Type), base::TerminalSafe(mu.URL));
  return text;
}

}  // namespace

std::vector<client::ChatMessage> loadHistory(const std::string& path) {
  if (path.empty()) return {};
  std::string text;
  try {
    text = base::ReadRegularFile(path, kMaxHistoryBytes);
  } catch (...) {
    if (base::IsNotExist(std::current_exception())) return {};
    throw;
  }
  if (text.empty()) return {};
  return json::Unmarshal<std::vector<client::ChatMessage>>(text);
}

void saveHistory(const std::string& path, const std::vector<client::ChatMessage>& messages) {
  if (path.empty()) return;
  // Through a temp file and a rename, so a link planted at the path is
  // replaced rather than followed; an existing file keeps its mode.
  mode_t mode = 0600;
  if (auto st = base::StatIfExists(path); st && !st->is_dir()) mode = st->perm();
  base::WriteFileAtomic(path, json::MarshalIndent(messages, "", "  "), mode);
}

void openInBrowser(const std::string& path) { openBrowser(path); }

json::Value executeLocalSkill(const Context& ctx, const std::shared_ptr<client::Client>& cl, const std::string& name,
                              const json::Value& args, bool autoApprove, bool allowOutside) {
  skills::SkillSet all = skills::GetAllSkills();
  const skills::LocalSkill* skill = nullptr;
  for (const auto& s : all.Skills) {
    if (s.Name == name) {
      skill = &s;
      break;
    }
  }
  if (skill == nullptr) return errorResult("Skill not found");
  bool destructive = skill->IsDestructive ? skill->IsDestructive(args) : false;
  skills::OutsideAccess access = skills::CheckOutsideWorkspace(name, args, allowOutside);
  if (!access.Error.empty()) return errorResult(access.Error);
  std::string argsText = json::GoText(args.is_null() ? json::Value::object() : args);
  if (!autoApprove || destructive || access.Outside) {
    std::string question;
    if (access.Outside) {
      question = fmt::format("[vux] WARNING: '{}' targets {}, which is OUTSIDE the current workspace. Allow this access?",
                             name, access.Resolved);
    } else if (destructive) {
      question = fmt::format("[vux] WARNING: Destructive command detected! Execute {} (args: {})?", name, argsText);
    } else {
      question = fmt::format("[vux] Execute local skill '{}' (args: {})?", name, argsText);
    }
    if (!confirm(false, question)) return errorResult("User denied execution");
  } else {
    output::Progressf("[vux] executing local skill: {}", name);
  }
  json::Value result;
  try {
    // The skill opens paths outside the workspace only where the user
    // agreed to (or where outside access is allowed), whatever a link
    // swapped in after the question would make of them.
    skills::OutsideGrant grant(allowOutside, access.Paths);
    result = skill->Handler(ctx, cl, args);
  } catch (const std::exception& e) {
    output::Progressf("[vux] skill '{}' error: {}", name, e.what());
    return errorResult(e.what());
  }
  if (result.is_object() && result.contains("error") && result["error"].is_string()) {
    output::Progressf("[vux] skill '{}' failed: {}", name, result["error"].get<std::string>());
  } else {
    output::Progressf("[vux] skill '{}' completed successfully", name);
  }
  return result;
}

void handleRenderHTMLToolCalls(const std::vector<client::ToolCall>& calls, const std::string& output, bool open) {
  for (size_t i = 0; i < calls.size(); i++) {
    const client::ToolCall& call = calls[i];
    if (call.Name != "render_html") continue;
    auto html = call.Args.find("html");
    if (html == call.Args.end() || !html->second.is_string() || html->second.get<std::string>().empty()) continue;
    const std::string& text = html->second.get_ref<const std::string&>();
    std::string title = "Interactive Preview";
    if (auto t = call.Args.find("title"); t != call.Args.end() && t->second.is_string() &&
                                          !t->second.get<std::string>().empty()) {
      title = t->second.get<std::string>();
    }
    std::string path;
    if (!output.empty()) {
      if (i == 0) {
        path = output;
      } else {
        std::string ext = base::filepath::Ext(output);
        path = fmt::format("{}_{}{}", output.substr(0, output.size() - ext.size()), i, ext);
      }
    } else {
      unsigned char digest[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
      path = base::filepath::Join({base::TempDirPath(), fmt::format("vux-render-{:02x}{:02x}{:02x}{:02x}.html",
                                                                   digest[0], digest[1], digest[2], digest[3])});
    }
    try {
      // A new file by temp file and rename: a link planted at the path is
      // replaced, never followed.
      base::WriteFileAtomic(path, text, 0644);
    } catch (const std::exception& e) {
      output::Progressf("[render_html] write failed: {}", e.what());
      continue;
    }
    output::Progressf("[render_html] {} saved to {} — open in a browser to view.", base::Quote(title), path);
    if (open) {
      try {
        openInBrowser(path);
      } catch (const std::exception& e) {
        output::Progressf("[render_html] auto-open failed: {}", e.what());
      }
    }
  }
}

namespace {

// The file a media link is saved to: its last path element, which must be
// a plain name.
// The file name a media URL gives: its last element, with no leading dot (a
// name from the platform must not make a hidden file such as .bashrc).
std::optional<std::string> mediaFileName(const std::string& url) {
  std::string name = url.substr(url.rfind('/') + 1);
  name.erase(0, name.find_first_not_of('.'));
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  return name;
}

// The most a chat download writes: a longer body is dropped, with nothing
// left behind.
int64_t maxMediaBytes() {
  if (std::string v = base::TestSetting("VUX_TEST_CHAT_MEDIA_MAX_BYTES"); !v.empty()) return std::stoll(v);
  return kMaxChatMediaBytes;
}

// The media of a reply, written to a temporary file (tmp, in dir) and then given
// the first free name of name, name_1, name_2, ... (the extension kept
// last): a name from the platform never replaces a file that exists, even
// one that appears during the download. Returns the path written.
std::string saveMedia(base::TempFile& tmp, const std::string& dir, const std::string& name,
                      const std::function<void(const std::function<void(std::string_view)>&)>& fetch) {
  const int64_t limit = maxMediaBytes();
  int64_t written = 0;
  fetch([&](std::string_view chunk) {
    written += static_cast<int64_t>(chunk.size());
    if (written > limit) throw Errorf("the body is larger than {} bytes", limit);
    tmp.Write(chunk);
  });
  if (::fchmod(tmp.fd(), 0666 & ~base::ProcessUmask()) != 0) throw base::PathError("chmod", tmp.path(), errno);
  if (::fsync(tmp.fd()) != 0) throw base::PathError("sync", tmp.path(), errno);
  tmp.Close();
  std::string ext = base::filepath::Ext(name);
  std::string stem = name.substr(0, name.size() - ext.size());
  for (int n = 0; n < 100000; n++) {
    std::string candidate = n == 0 ? name : fmt::format("{}_{}{}", stem, n, ext);
    std::string path = dir.empty() ? candidate : base::filepath::Join({dir, candidate});
    if (::renameat2(AT_FDCWD, tmp.path().c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      tmp.Release();
      return path;
    }
    if (errno == EINVAL) {
      // A file system without that kind of rename: a new link never
      // replaces anything either (the temporary name goes with tmp).
      if (::link(tmp.path().c_str(), path.c_str()) == 0) return path;
    }
    if (errno != EEXIST) throw base::PathError("rename", path, errno);
  }
  throw base::PathError("open", name, EEXIST);
}

class chatSession {
 public:
  chatSession(std::shared_ptr<client::Client> cl, std::string characterID, const chatFlags& f)
      : cl_(std::move(cl)), id_(std::move(characterID)), f_(f) {}

  std::vector<client::ChatMessage> history;
  std::vector<client::JSONObject> tools;

  void turn(const std::string& message) {
    for (std::string m = message;;) {
      client::ChatRequest req{m, history, tools};
      client::ChatResponse resp = cl_->Chat(Context::Background(), id_, req);
      if (f_.downloadMedia && !resp.MediaURLs.empty()) download(resp.MediaURLs);
      if (!resp.RequiresLocalExecution) {
        if (!m.empty()) history.push_back(textMessage("user", m));
        history.push_back(textMessage("model", resp.Response));
        if (f_.json) {
          output::Print(resp);
          return;
        }
        output::WriteText(resp.Response + "\n");
        if (!resp.ToolCalls.empty()) {
          output::Progressf("");
          output::Progressf("[tool calls]");
          for (const auto& c : resp.ToolCalls) {
            if (!c.Error.empty()) {
              output::Progressf("  {} ERROR: {}", c.Name, c.Error);
            } else {
              output::Progressf("  {}", c.Name);
            }
          }
          handleRenderHTMLToolCalls(resp.ToolCalls, f_.renderOutput, f_.renderOpen);
        }
        if (!resp.MediaURLs.empty()) {
          output::WriteText("\n" + mediaLines(resp.MediaURLs));
        }
        return;
      }
      if (!f_.json) {
        if (!resp.Response.empty()) output::WriteText(resp.Response + "\n");
        if (!resp.ToolCalls.empty()) {
          output::Progressf("[server tool calls]");
          for (const auto& c : resp.ToolCalls) output::Progressf("  {}", c.Name);
          handleRenderHTMLToolCalls(resp.ToolCalls, f_.renderOutput, f_.renderOpen);
        }
        if (!resp.MediaURLs.empty()) {
          output::WriteText(mediaLines(resp.MediaURLs));
        }
      } else {
        try {
          output::Print(resp);
        } catch (...) {
        }
      }
      if (!m.empty()) history.push_back(textMessage("user", m));
      history.push_back(client::ChatMessage{"model", modelTurn(resp)});
      std::vector<client::ChatPart> answer;
      for (const auto& r : resp.ServerToolResults) {
        client::ChatPart p;
        p.FunctionResponse = client::GeminiFunctionResponse{r.Name, r.ID, r.Response};
        answer.push_back(std::move(p));
      }
      for (const auto& c : resp.ClientToolCalls) {
        json::Value result = executeLocalSkill(Context::Background(), cl_, c.Name, json::ToValue(c.Args),
                                               f_.autoApprove, skills::OutsideWorkspaceAllowed(f_.allowOutside));
        client::ChatPart p;
        p.FunctionResponse = client::GeminiFunctionResponse{c.Name, c.ID, toObject(result)};
        answer.push_back(std::move(p));
      }
      history.push_back(client::ChatMessage{"user", std::move(answer)});
      m.clear();
    }
  }

 private:
  // The model turn to keep: the reply's own parts when they read as a
  // non-empty list, else one rebuilt from the text and the calls.
  static std::vector<client::ChatPart> modelTurn(const client::ChatResponse& resp) {
    if (!resp.ResponseParts.empty()) {
      try {
        auto parts = json::Unmarshal<std::vector<client::ChatPart>>(resp.ResponseParts.text);
        if (!parts.empty()) return parts;
      } catch (...) {
      }
    }
    std::vector<client::ChatPart> parts;
    if (!resp.Response.empty()) parts.push_back(textMessage("model", resp.Response).Parts[0]);
    for (const auto& c : resp.ClientToolCalls) {
      client::ChatPart p;
      p.FunctionCall = client::GeminiFunctionCall{c.Name, c.ID, c.Args};
      parts.push_back(std::move(p));
    }
    for (const auto& r : resp.ServerToolResults) {
      client::ChatPart p;
      p.FunctionCall = client::GeminiFunctionCall{r.Name, r.ID, r.Args};
      parts.push_back(std::move(p));
    }
    return parts;
  }

  void download(const std::vector<client::MediaURL>& media) {
    if (!f_.downloadDir.empty()) {
      try {
        base::MkdirAll(f_.downloadDir, 0755);
      } catch (...) {
      }
    }
    for (const auto& mu : media) {
      if (mu.URL.empty() || mu.URL.starts_with("data:")) continue;
      // Only a path on the platform's own address is fetched: the request
      // carries the user's credentials.
      if (mu.URL[0] != '/' || mu.URL.starts_with("//")) {
        output::Progressf("[vux] failed to download {}: not a path on the platform's base URL", mu.URL);
        continue;
      }
      std::optional<std::string> name = mediaFileName(mu.URL);
      std::string path = name ? (f_.downloadDir.empty() ? *name : base::filepath::Join({f_.downloadDir, *name})) : "";
      if (!name) {
        output::Progressf("[vux] failed to create file {}: not a file name", mu.URL.substr(mu.URL.rfind('/') + 1));
        continue;
      }
      std::optional<base::TempFile> tmp;
      try {
        tmp.emplace(f_.downloadDir.empty() ? "." : f_.downloadDir, ".vux-media-*");
      } catch (const std::exception& e) {
        output::Progressf("[vux] failed to create file {}: {}", path, e.what());
        continue;
      }
      try {
        path = saveMedia(*tmp, f_.downloadDir, *name, [&](const std::function<void(std::string_view)>& sink) {
          cl_->DownloadURL(Context::Background(), mu.URL, sink);
        });
      } catch (const std::exception& e) {
        output::Progressf("[vux] failed to download {}: {}", mu.URL, e.what());
        continue;
      }
      output::Progressf("[vux] downloaded media to {}", path);
    }
  }

  std::shared_ptr<client::Client> cl_;
  std::string id_;
  const chatFlags& f_;
};

}  // namespace

std::unique_ptr<cli::Command> newCharactersChatCmd() {
  auto c = newCommand("chat <characterId> [message]", "Chat with a character (one-shot or interactive)",
                      cli::RangeArgs(1, 2));
  c->longHelp =
      "With a message, sends it and prints the answer; without one, reads lines from standard input until an "
      "empty line or end of input. The character may call local skills (read_file, run_command, custom skills): "
      "each call is confirmed first unless --auto-approve, and destructive calls and file access outside the "
      "working directory are always confirmed unless explicitly allowed.";
  auto f = std::make_shared<chatFlags>();
  cli::FlagSet& fs = c->Flags();
  fs.StringVar(&f->history, "history", "", "", "Conversation history file (loaded at start, saved at the end)");
  fs.BoolVar(&f->json, "json", "", false, "Print the whole reply as JSON");
  fs.BoolVar(&f->noSave, "no-save", "", false, "Do not write the history back");
  fs.BoolVar(&f->autoApprove, "auto-approve", "", false,
             "Run local skills without asking (destructive calls and outside-workspace access still ask)");
  fs.BoolVar(&f->allowOutside, "allow-outside-workspace", "", false,
             "Let read_file/write_file reach paths outside the working directory (or VUX_ALLOW_OUTSIDE_WORKSPACE=1)");
  fs.BoolVar(&f->downloadMedia, "download-media", "", false, "Download the media of each reply");
  fs.StringVar(&f->downloadDir, "download-dir", "", "", "Directory for downloaded media (default: current directory)");
  fs.StringVar(&f->renderOutput, "render-html-output", "", "",
               "Path for render_html output (default: $TMPDIR/vux-render-<hash>.html)");
  fs.BoolVar(&f->renderOpen, "render-html-open", "", false, "Open each saved HTML file with xdg-open");
  c->run = [f](cli::Command&, const std::vector<std::string>& args) {
    auto cl = resolveClient(true);
    chatSession s(cl, args[0], *f);
    try {
      s.history = loadHistory(f->history);
    } catch (...) {
      throw Wrap(std::current_exception(), "load history");
    }
    skills::SkillSet all = skills::GetAllSkills();
    for (const auto& p : all.Problems) output::Progressf("vux: custom skill load warning: {}", p);
    for (const auto& sk : all.Skills) {
      s.tools.push_back(
          client::JSONObject{{"name", sk.Name}, {"description", sk.Description}, {"input_schema", sk.Schema}});
    }
    if (args.size() == 2) {
      s.turn(args[1]);
      if (!f->noSave) saveHistory(f->history, s.history);
      return;
    }
    output::Progressf("[vux] chatting with {} — empty line or Ctrl+D to exit", args[0]);
    for (;;) {
      *output::Stderr << "> " << std::flush;
      std::string line;
      if (!std::getline(std::cin, line) || line.size() > kMaxLine) break;
      line = std::string(base::TrimSpace(line));
      if (line.empty()) break;
      try {
        s.turn(line);
        output::Progressf("");
      } catch (const std::exception& e) {
        output::Progressf("[vux] error: {}", e.what());
      }
    }
    if (!f->noSave) saveHistory(f->history, s.history);
  };
  return c;
}

}  // namespace vux::cmd
