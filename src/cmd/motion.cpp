// The motion group: films (`*.motion.json`) checked and rendered through the
// motion runner of the image-edit runtime.
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/signals.h"
#include "cmd/cmd.h"
#include "cmd/motion.h"
#include "cmd/motion_films.h"
#include "motionrt/motionrt.h"
#include "output/output.h"

namespace vux::cmd {

namespace {

// Checks a film without rendering it and prints the findings as one JSON record. The lint command
// builds a request from the film's text and its flags, sends it to the motion runtime as an
// "inspect" action, decodes the reply and copies it into this record. Issues in the film are data,
// not errors: the command fails only when a step throws, for instance in reading the film or
// running the session. The group's commands, lint among them, are attached to their parent at the
// end.
struct motionLintResult {
  std::string film;
  std::string title;
  std::string format;
  double duration = 0;
  int64_t scenes = 0;
  int64_t fps = 0;
  int64_t frames = 0;
  int64_t width = 0;
  int64_t height = 0;
  int64_t photos = 0;
  int64_t clips = 0;
  std::vector<motionrt::motionFont> fonts;
  bool audio = false;
  double narration = 0;
  std::string hash;
  int64_t fixes = 0;
  std::vector<motionrt::motionIssue> issues;
  std::vector<std::string> warnings;
};
// These keys are what scripts read, "fixes" above all, since the exit status does not reflect
// issues. Keep them stable when a member is renamed.
VUX_JSON_RECORD(motionLintResult, json::Field("film", &motionLintResult::film),
                json::Field("title", &motionLintResult::title), json::Field("format", &motionLintResult::format),
                json::Field("duration", &motionLintResult::duration),
                json::Field("scenes", &motionLintResult::scenes), json::Field("fps", &motionLintResult::fps),
                json::Field("frames", &motionLintResult::frames), json::Field("width", &motionLintResult::width),
                json::Field("height", &motionLintResult::height), json::Field("photos", &motionLintResult::photos),
                json::Field("clips", &motionLintResult::clips), json::Field("fonts", &motionLintResult::fonts),
                json::Field("audio", &motionLintResult::audio),
                json::Field("narration", &motionLintResult::narration),
                json::Field("hash", &motionLintResult::hash), json::Field("fixes", &motionLintResult::fixes),
                json::Field("issues", &motionLintResult::issues),
                json::Field("warnings", &motionLintResult::warnings));

// The flags write straight into these fields. The defaults of 60 and 1080p are given again where
// the flags are registered, so change both together.
struct lintFlags {
  std::string format;
  double duration = 0;
  int64_t fps = 60;
  std::string resolution = "1080p";
  std::string narration;
  bool noNarration = false;
  motionrt::motionHost host;
};

}  // namespace

std::unique_ptr<cli::Command> newMotionLintCmd() {
  // The flag set keeps addresses inside this object after the function has returned. The run
  // action's copy of the shared pointer keeps the object alive; a plain local would leave those
  // addresses dangling.
  auto f = std::make_shared<lintFlags>();
  auto c = std::make_unique<cli::Command>("lint <film.motion.json>",
                                          "Check a film: what the normalizer changed, layout issues, size and fonts");
  c->longHelp =
      "Normalize the film exactly as a render would and report what changed (warnings), layout issues\n"
      "(level \"fix\" needs attention), the render size and the fonts it loads. Works offline and costs\n"
      "nothing. Exits 0 even when there are issues: read \"fixes\" to decide.";
  c->args = cli::ExactArgs(1);
  auto& fl = c->Flags();
  fl.StringVar(&f->format, "format", "", "", "Check the film re-laid out for another format: 16:9, 9:16 or 1:1");
  fl.Float64Var(&f->duration, "duration", "", 0, "Check the film retimed to this many seconds (6 to 60)");
  fl.IntVar(&f->fps, "fps", "", 60, "Frame rate the render would use: 30 or 60");
  fl.StringVar(&f->resolution, "resolution", "", "1080p", "Render size by the short side: 1080p or 1440p");
  fl.StringVar(&f->narration, "narration", "", "", "A narration take (.narration.json) other than the film's own");
  fl.BoolVar(&f->noNarration, "no-narration", "", false, "Check the film without its narration");
  // The host adds its own flags here, and the runtime and node values they fill are read only when
  // the command runs.
  f->host.bind(fl);
  c->run = [f](cli::Command& cmd, const std::vector<std::string>& args) {
    const std::string& film = args[0];
    std::string doc = motionrt::readMotionFilm(film);
    motionrt::motionRequest req;
    req["action"] = motionrt::motionValue(std::string("inspect"));
    // The film is already JSON text, so it goes in raw. Encoding it like the other values would
    // turn it into one quoted string.
    req["doc"] = json::RawMessage(doc);
    req["fps"] = motionrt::motionValue(f->fps);
    req["resolution"] = motionrt::motionValue(f->resolution);
    // Frame rate and resolution have defaults and are always sent, whereas the format is sent only
    // when asked for. Leaving the key out is how the request says that no other layout is wanted.
    if (!f->format.empty()) req["format"] = motionrt::motionValue(f->format);
    // The film's path, the flag and the opt-out are weighed together in one call. An empty take
    // means the request carries no narration key.
    motionrt::motionNarration take = motionrt::motionNarrationFor(film, f->narration, f->noNarration);
    if (!take.take.empty()) req["narration"] = json::RawMessage(take.take);
    // The test is whether the flag was typed, not whether it is zero. Thus --duration 0 is sent on
    // as given, while an untouched flag adds nothing.
    if (cmd.Changed("duration")) req["duration"] = motionrt::motionValue(f->duration);
    json::RawMessage raw = motionrt::runMotionSession(base::RootContext(), f->host.runtime, f->host.node, req,
                                                      motionrt::kMotionShortTimeout);
    motionrt::motionInspection in = motionrt::decodeMotionInspection(raw);
    motionLintResult r;
    r.film = film;
    r.title = in.title;
    r.format = in.format;
    r.duration = in.duration;
    r.scenes = in.scenes;
    r.fps = in.fps;
    r.frames = in.frames;
    r.width = in.width;
    r.height = in.height;
    // The reply lists the photos and clips, but the record keeps just how many there are.
    r.photos = static_cast<int64_t>(in.photos.size());
    r.clips = static_cast<int64_t>(in.clips.size());
    r.fonts = in.fonts;
    r.audio = in.audio;
    r.narration = motionrt::motionNarrationSeconds(in);
    r.hash = in.hash;
    // Only level "fix" raises the count, while the full list is still reported. Two issues at that
    // level and one at another give 2 fixes and 3 issues.
    for (const auto& is : in.issues) {
      if (is.level == "fix") r.fixes++;
    }
    r.issues = in.issues;
    r.warnings = in.warnings;
    output::Print(r);
  };
  return c;
}

// Each factory returns an owning pointer that is passed directly to the parent, so no command is
// held here afterwards. A new motion command becomes reachable by adding its factory to this list.
void addMotionCommands(cli::Command& motion) {
  motion.AddCommands(newMotionGenerateCmd(), newMotionReviseCmd(), newMotionLintCmd(), newMotionNarrateCmd(),
                     newMotionPreviewCmd(), newMotionRenderCmd(), newMotionStillsCmd(), newMotionSheetCmd(),
                     newMotionFontsCmd());
}

}  // namespace vux::cmd
