// What the transcription tests share: speech made once per test binary, a
// Gemini access source aimed at a fake, replies of the speech model, the
// shortened chunk limits, and a private temporary directory and home per
// test so that leftovers and cache entries can be checked.
#pragma once

#include <dirent.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/osenv.h"
#include "geminiaccess/geminiaccess.h"
#include "highlight/transcribe/transcribe.h"
#include "support/errors.h"
#include "support/fake_gemini.h"
#include "support/media.h"
#include "support/speech.h"
#include "support/tempdir.h"

namespace vux::highlight::testing {

namespace gm = testsupport::gemini;
using testsupport::FakeGemini;
using testsupport::GeminiReply;

inline const Context& bg() {
  static Context c = Context::Background();
  return c;
}

using testsupport::ErrorOf;

inline std::exception_ptr exceptionOf(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Speech files made once per binary, each on first use: one pass of the
// sentences (about 11 s) and four passes (about 45 s), as audio and as video.
// They live under the temporary directory the process started with.
inline const std::string& fixtureDir() {
  static const testsupport::ProcessTempDir d(base::TempDirPath(), "vux-tfix-*");
  return d.path();
}
inline const std::string& fixtureDirAtStart = fixtureDir();

struct Speech {
  const std::string& once() const {
    static const std::string p = testsupport::speech::Audio(fixtureDir(), 1, "once.m4a");
    return p;
  }
  const std::string& longAudio() const {
    static const std::string p = testsupport::speech::Audio(fixtureDir(), 4, "long.m4a");
    return p;
  }
  const std::string& video() const {
    static const std::string p = testsupport::speech::Video(fixtureDir(), 1, "talk.mp4");
    return p;
  }
  const std::string& longVideo() const {
    static const std::string p = testsupport::speech::Video(fixtureDir(), 4, "long-talk.mp4");
    return p;
  }
};
inline const Speech& speech() {
  static const Speech s;
  return s;
}

// A source that resolves to the user's own key at the fake.
inline std::shared_ptr<geminiaccess::Source> sourceFor(const FakeGemini& g, const std::string& key = "test-key") {
  auto src = geminiaccess::NewSource(nullptr);
  const std::string url = g.URL();
  src->env = geminiaccess::Environment{
      [key, url](const std::string& name) {
        if (name == "GEMINI_API_KEY") return key;
        if (name == "GOOGLE_GEMINI_BASE_URL") return url;
        return std::string();
      },
      [] { return auth::APIKeys{}; }, [](const std::string&, const std::string&) {}};
  return src;
}

// A speech-model reply of one record per segment: (start, end, text) with
// the words spread evenly, every word but the last of a segment unpunctuated.
struct Said {
  double start;
  double end;
  std::string text;
  std::string speaker;
};
inline GeminiReply sttReply(const std::vector<Said>& said, const std::string& language = "en-US",
                            const std::string& finish = "STOP") {
  std::vector<json::Value> parts;
  for (const Said& s : said) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < s.text.size()) {
      size_t sp = s.text.find(' ', at);
      if (sp == std::string::npos) sp = s.text.size();
      if (sp > at) words.push_back(s.text.substr(at, sp - at));
      at = sp + 1;
    }
    std::vector<gm::Word> timed;
    const double step = (s.end - s.start) / static_cast<double>(words.size());
    for (size_t i = 0; i < words.size(); i++) {
      timed.push_back({words[i], fmt::format("{:.3f}s", s.start + step * static_cast<double>(i)),
                       fmt::format("{:.3f}s", s.start + step * static_cast<double>(i + 1))});
    }
    parts.push_back(gm::TranscriptionPart(s.text, timed, s.speaker, language));
  }
  return GeminiReply::Parts(parts, finish);
}

// Shorter chunk limits for the length of the speech fixtures; restored when
// the test ends.
struct ShortChunks {
  TranscribeLimits saved = transcribeLimits;
  explicit ShortChunks(double sttChunk = 8, double promptChunk = 8) {
    transcribeLimits = TranscribeLimits{sttChunk, promptChunk, 2.5, 3};
  }
  ~ShortChunks() { transcribeLimits = saved; }
};

// A private $TMPDIR and $HOME for one test: temporary audio files and
// cache entries land there and can be counted.
struct PrivateDirs {
  base::TempDir tmp{"vux-transcribe-tmp-*"};
  base::TempDir home{"vux-transcribe-home-*"};
  std::string oldTmp = base::Getenv("TMPDIR");
  std::string oldHome = base::Getenv("HOME");
  PrivateDirs() {
    base::Setenv("TMPDIR", tmp.path());
    base::Setenv("HOME", home.path());
  }
  ~PrivateDirs() {
    base::Setenv("TMPDIR", oldTmp);
    base::Setenv("HOME", oldHome);
  }
  // Names in the temporary directory that begin with "vux-transcribe".
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(tmp.path().c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind("vux-transcribe", 0) == 0) out.push_back(n);
      }
      ::closedir(d);
    }
    return out;
  }
};

// The bytes a request sent as its one uploaded file.
inline std::string fileURIOf(const json::Value& body) {
  for (const auto& part : body["contents"][0]["parts"])
    if (part.contains("fileData")) return part["fileData"]["fileUri"].get<std::string>();
  return "";
}

}  // namespace vux::highlight::testing
