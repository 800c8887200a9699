// vux media clips: a long video cut into standalone short clips, each
// captioned, optionally titled and reframed, with its edit script beside it
// and a manifest of the run. The run itself belongs to the highlight
// pipeline; this command turns its flags into the request and the treatment.
#include <fmt/format.h>

#include "base/errors.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "base/signals.h"
#include "base/text.h"
#include "base/unicode.h"
#include "brandfonts/brandfonts.h"
#include "cmd/cmd.h"
#include "cmd/media.h"
#include "cmd/media_upload.h"
#include "ffmpegcap/ffmpegcap.h"
#include "highlight/clips/clips.h"
#include "output/output.h"

namespace vux::cmd {

namespace fp = base::filepath;

namespace {

// Turns the flags of one command into a request and a look, runs the pipeline once and records the
// outcome. The run checks the video path and the album flags, fills the render options and the
// request, with the look coming from clipsTreatment, and hands both to RunClips. The returned
// clips are copied into a manifest in the output folder, uploaded when an album was named, and
// last a short result is printed. The order matters: errors in the treatment flags surface before
// the pipeline starts, and the manifest is attempted before an upload can fail.
struct manifestClip {
  int64_t index = 0;
  std::string title;
  std::string hook;
  double startSec = 0;
  double endSec = 0;
  // Taken from the render's own result, not computed as endSec minus startSec, so the two need not
  // agree.
  double durationSec = 0;
  // The paths of a clip are stored as bare file names, so they stay right when the whole output
  // folder is moved.
  std::string file;
  // Empty when the clip has no subtitle file; the key is printed all the same.
  std::string srt;
  std::string vuro;
  int64_t width = 0;
  int64_t height = 0;
};
// The fields are listed in the struct's own order here, not alphabetically as in the two records
// below.
VUX_JSON_RECORD(manifestClip, json::Field("index", &manifestClip::index), json::Field("title", &manifestClip::title),
                json::Field("hook", &manifestClip::hook), json::Field("startSec", &manifestClip::startSec),
                json::Field("endSec", &manifestClip::endSec), json::Field("durationSec", &manifestClip::durationSec),
                json::Field("file", &manifestClip::file), json::Field("srt", &manifestClip::srt),
                json::Field("vuro", &manifestClip::vuro), json::Field("width", &manifestClip::width),
                json::Field("height", &manifestClip::height));

// Keys in alphabetical order, as a map prints them.
struct clipsManifest {
  std::vector<manifestClip> clips;
  std::string model;
  std::vector<std::string> repairNotes;
  // The absolute path of the input video, unlike the bare names held by the clips.
  std::string source;
  // The run never assigns this, so every manifest carries this fixed name.
  std::string transcript = "transcript.json";
};
VUX_JSON_RECORD(clipsManifest, json::Field("clips", &clipsManifest::clips), json::Field("model", &clipsManifest::model),
                json::Field("repairNotes", &clipsManifest::repairNotes, json::kOmitEmpty),
                json::Field("source", &clipsManifest::source),
                json::Field("transcript", &clipsManifest::transcript));

// What the command prints once everything, uploads included, has succeeded. Without an upload the
// album key is left out, and so are empty warnings, while transcriptCached is printed even when
// false.
struct clipsResult {
  std::string album;
  int64_t clips = 0;
  std::string model;
  std::string outDir;
  bool transcriptCached = false;
  std::vector<std::string> warnings;
};
VUX_JSON_RECORD(clipsResult, json::Field("album", &clipsResult::album, json::kOmitEmpty),
                json::Field("clips", &clipsResult::clips), json::Field("model", &clipsResult::model),
                json::Field("outDir", &clipsResult::outDir),
                json::Field("transcriptCached", &clipsResult::transcriptCached),
                json::Field("warnings", &clipsResult::warnings, json::kOmitEmpty));

// An existing file made absolute; "<flag>: <stat error>" when it is missing.
std::string existingAbs(const std::string& flag, const std::string& path) {
  // Stat is called only for its exception: the flag's name is put in front so that the user can
  // tell which of several file flags is wrong.
  try {
    base::Stat(path);
  } catch (...) {
    throw Wrap(std::current_exception(), flag);
  }
  return fp::Abs(path);
}

}  // namespace

// Values picked from a fixed set are lower-cased here, while names, colours, the font family and
// listed keywords stay as typed. Throws on a missing logo, intro, outro or music file, on a
// malformed speaker and on a music style without music. Caption and brand parts are created only
// when one of their own flags is given, because their mere presence makes the result count as a
// treatment.
std::optional<highlight::Treatment> clipsTreatment(const std::string& framing, const std::string& recentre,
                                                   const std::string& cards, const std::string& captions,
                                                   bool uppercase, const clipsTreatmentFlags& f) {
  highlight::Treatment t;
  t.Catalog = "v1";
  t.Framing = base::ToLower(framing);
  t.Recentre = base::ToLower(recentre);
  t.Cards = base::ToLower(cards);

  highlight::Keywords kw;
  // The whole value is compared, not its parts: \" None \" means none, but \"auto, GPU\" is a list
  // of the two words \"auto\" and \"GPU\".
  const std::string mode = base::ToLower(base::TrimSpace(f.keywords));
  if (mode.empty() || mode == "auto") {
    kw.Mode = "auto";
  } else if (mode == "none") {
    kw.Mode = "none";
  } else {
    kw.Mode = "list";
    // The list is created before any word is found, so a value of commas alone gives list mode
    // with an empty list rather than no list.
    kw.List.emplace();
    size_t start = 0;
    // Splits at commas, trims each word and drops blank ones. With \"GPU, ,Cloud run\" the commas
    // are at 3 and 5: the first pass takes \"GPU\", the second finds only a blank, and the third
    // starts at 6, meets no further comma, takes \"Cloud run\" and stops.
    for (;;) {
      const size_t comma = f.keywords.find(',', start);
      std::string word(base::TrimSpace(std::string_view(f.keywords).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start)));
      if (!word.empty()) kw.List->push_back(std::move(word));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  // The flag's default, auto, does not count as a request, so a plain run gets no caption
  // treatment. Any other keyword mode does count: --keywords none alone creates one, with an empty
  // style.
  if (!captions.empty() || kw.Mode != "auto" || !f.accent.empty() || !f.captionsPos.empty() || uppercase) {
    highlight::CaptionTreatment ct;
    ct.Style = base::ToLower(captions);
    ct.Keywords = kw;
    ct.Accent = f.accent;
    ct.Pos = base::ToLower(f.captionsPos);
    // Set only when asked for. Without the flag the field keeps its initial state instead of
    // becoming an explicit false, which matters because the pop style is uppercase by default.
    if (uppercase) ct.Uppercase = true;
    t.Captions = std::move(ct);
  }

  std::string logo;
  // The logo is a file and must exist; the brand font is a family name and is not looked up on
  // disk.
  if (!f.brandLogo.empty()) logo = existingAbs("--brand-logo", f.brandLogo);
  if (!f.brandName.empty() || !f.brandLogo.empty() || !f.brandFont.empty() || !f.brandAccent.empty() ||
      !f.speakers.empty() || !f.speakerChips.empty()) {
    highlight::BrandTreatment b;
    b.Name = f.brandName;
    b.Accent = f.brandAccent;
    b.Font = f.brandFont;
    b.SpeakerChips = base::ToLower(f.speakerChips);
    if (!logo.empty()) b.Logo = highlight::MediaRef{.Path = logo};
    for (const std::string& v : f.speakers) {
      // Splits at the first equals sign, so the name may hold more of them: \"Speaker 1=Host=A\"
      // gives the label \"Speaker 1\" and the name \"Host=A\". Blanks around both parts are
      // dropped. A missing sign, an empty label or an empty name is refused.
      const size_t eq = v.find('=');
      const std::string label = eq == std::string::npos ? "" : std::string(base::TrimSpace(v.substr(0, eq)));
      const std::string name = eq == std::string::npos ? "" : std::string(base::TrimSpace(v.substr(eq + 1)));
      if (label.empty() || name.empty()) {
        throw Errorf("--speaker wants \"Speaker 1=Name\", got {}", base::Quote(v));
      }
      b.Speakers.push_back({label, name});
    }
    t.Brand = std::move(b);
  }
  if (!f.intro.empty()) t.Intro = highlight::MediaRef{.Path = existingAbs("--intro", f.intro)};
  if (!f.outro.empty()) t.Outro = highlight::MediaRef{.Path = existingAbs("--outro", f.outro)};
  // A style without a track has nothing to apply to, so it is an error rather than being silently
  // dropped.
  if (!f.music.empty()) {
    t.Music = highlight::MusicTreatment{.Path = existingAbs("--music", f.music), .Style = base::ToLower(f.musicStyle)};
  } else if (!f.musicStyle.empty()) {
    throw Error("--music-style needs --music");
  }
  // Validation comes before the emptiness test, so a bad value is reported and the test sees the
  // treatment as validation leaves it.
  highlight::Validate(&t);
  // Catalog is left out of this test on purpose: it is set on every call, and counting it would
  // turn a run without any look flags into a treated one. A new treatment field needs a term here,
  // or a run that sets only that field loses it.
  if (!t.Framing.empty() || !t.Cards.empty() || !t.Recentre.empty() || t.Captions || t.Brand ||
      !highlight::isZeroRef(t.Intro) || !highlight::isZeroRef(t.Outro) || t.Music) {
    return t;
  }
  return std::nullopt;
}

// \"talk.mp4\" gives \"talk-clips\" in the same folder. \"talk.mov\" beside it gives the same
// name, so two such videos share one default folder.
std::string clipsOutDir(const std::string& video) {
  const std::string ext = fp::Ext(video);
  return video.substr(0, video.size() - ext.size()) + "-clips";
}

std::unique_ptr<cli::Command> newMediaClipsCmd() {
  auto c = std::make_unique<cli::Command>(
      "clips <video>", "Cut a long video into standalone short clips with AI (TikTok, YouTube Shorts)");
  c->longHelp =
      "Cut a long video into a handful of standalone short clips.\n\n"
      "The video is transcribed (cached under ~/.vux/transcripts), Gemini is asked for the N strongest "
      "self-contained moments, and each is rendered as its own clip with burned-in subtitles and an optional "
      "title. The model picks transcript segment indexes, never timestamps, and the result is repaired "
      "deterministically: length caps are snapped to segment boundaries and overlapping picks are dropped, "
      "strongest first.\n\n"
      "Every clip writes an editable clip-NN.vuro next to its render: tune it and render it again with `vux "
      "media edit render`.\n\n"
      "With --visual, or automatically when the source has no speech, the clips are chosen from the picture: a "
      "downscaled copy is watched and listened to by Gemini, which seeks and re-watches as it needs and returns "
      "time ranges. Subtitles do not depend on that choice: with speech and a style other than none the video is "
      "still transcribed, the transcript guides the choice and is sliced for burn-in.\n\n"
      "A Gemini key and an ffmpeg with libass (the `ass` filter) are needed unless --style none. Portrait and "
      "square output centre-crop by default; --fit contain letterboxes.";
  // Exactly one argument is required, which is what lets the run read args[0] without a check.
  c->args = cli::ExactArgs(1);
  cli::FlagSet& f = c->Flags();
  f.String("out-dir", "o", "", "Output directory (default: <video>-clips)");
  f.Int("count", "", 5, "How many clips to extract (1-10)");
  f.Float64("max-clip-len", "", 45, "Per-clip length cap in seconds (snapped to transcript boundaries)");
  f.String("aspect", "", "9:16", "Output aspect: source, 9:16, 1:1, or 16:9");
  f.String("fit", "", "", "Canvas fit for non-source aspects: cover (center-crop, default) or contain (letterbox)");
  f.String("style", "", "clean", "Burned-in subtitle style: " + highlight::subtitleStyleList());
  f.Bool("no-titles", "", false, "Skip the AI title overlay at the top of each clip");
  f.String("brief", "", "", "What the clips should capture (e.g. \"the product demo moments\")");
  f.String("language", "", "", "Spoken-language hint; default auto-detect");
  f.String("model", "", "", "Gemini model (default: gemini-3-flash-preview)");
  f.String("font", "", "", "Font file for title overlays (default: a system font)");
  f.String("ffmpeg", "", "", "Path to the ffmpeg binary (overrides $FFMPEG and PATH)");
  f.Bool("force-transcribe", "", false, "Re-transcribe even when a cached transcript exists");
  f.Bool("visual", "", false,
         "Pick clips by watching a downscaled copy of the video instead of reading its transcript (subtitles still "
         "burn unless --style none; automatic when the source has no speech)");
  f.String("upload-album", "", "", "Upload the clips into this album (ID or name)");
  f.String("new-upload-album", "", "", "Create/reuse an album with this name and upload the clips into it");
  f.String("framing", "", "",
           "Framing for portrait/square output: center (default), face (fill on the speaker's face), auto (face, "
           "and a split when two speakers alternate), or split");
  f.String("recentre", "", "",
           "How a face-aware crop follows a drifting face: pan (default, a short smooth pan) or cut");
  f.String("cards", "", "",
           "Editorial cards proposed by the AI per clip: auto (callout, quote, list and title cards) or none "
           "(default)");
  f.String("captions", "", "",
           "Caption look: clean, bold, minimal, karaoke, pop, or none (alias of --style; pop is the kinetic "
           "word-by-word style)");
  f.String("keywords", "", "auto",
           "Caption emphasis: auto (the AI picks spoken keywords), none, or a comma-separated list");
  f.String("accent", "", "", "Accent colour for keywords and chips (name or #rrggbb; default: the brand accent)");
  f.String("captions-pos", "", "", "Caption position: bottom (default), center, or top");
  f.Bool("uppercase", "", false, "Force uppercase captions (pop is uppercase by default)");
  f.String("brand-name", "", "", "Brand or show name");
  f.String("brand-logo", "", "", "Logo image overlaid on every clip (top-right)");
  f.String("brand-font", "", "", "Brand font family for captions and chips: Inter or \"Instrument Serif\"");
  f.String("brand-accent", "", "", "Brand accent colour (name or #rrggbb)");
  f.StringArray("speaker", "", {},
                "Name a diarized speaker for the speaker chips: \"Speaker 1=Name\" (the label as the transcript has "
                "it); repeatable");
  f.String("speaker-chips", "", "",
           "How often a named speaker's chip shows: intro (default, once for 4s), turns (start of every turn), "
           "always, or off");
  f.String("intro", "", "", "Intro clip prepended to every clip");
  f.String("outro", "", "", "Outro clip appended to every clip");
  f.String("music", "", "", "Music bed, ducked under the voice (podcast preset by default)");
  f.String("music-style", "", "", "Music preset: podcast, documentary, promo, or ambient");

  // Failures leave this function as exceptions; the result is printed only when its end is
  // reached.
  c->run = [](cli::Command& cmd, const std::vector<std::string>& args) {
    Context ctx = base::RootContext();
    // The looked-up flag is dereferenced at once, so each name passed here must match a flag
    // registered above.
    auto str = [&](const char* name) { return cmd.LookupFlag(name)->String(); };
    const std::string& video = args[0];
    // Stops on a missing video before ffmpeg, fonts or Gemini are looked at.
    base::Stat(video);
    const std::string uploadAlbum = str("upload-album");
    const std::string newUploadAlbum = str("new-upload-album");
    if (!uploadAlbum.empty() && !newUploadAlbum.empty()) {
      throw Error("--upload-album and --new-upload-album are mutually exclusive");
    }
    const std::string ffmpeg = resolveFFmpegBinary(str("ffmpeg"));
    const std::string outDir = str("out-dir").empty() ? clipsOutDir(video) : str("out-dir");
    const std::string source = fp::Abs(video);
    // May be empty when no font was given and no system font was found; that alone does not stop
    // the run.
    std::string font = resolveTitleFont(str("font"));
    // Asks the chosen ffmpeg whether it has the ass filter; the answer decides how titles are
    // drawn.
    const bool viaASS = ffmpegcap::HasFilter(ffmpeg, "ass");

    highlight::RenderClipOpts opts;
    opts.FFmpeg = ffmpeg;
    opts.FontPath = font;
    opts.TitlesViaASS = viaASS;
    // Chunks are passed on as they come, without added line ends, and flushed each time so that
    // output shows while the render is still running.
    opts.Log = [](std::string_view chunk) {
      output::Stderr->write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      output::Stderr->flush();
    };
    opts.Progress = stderrProgress();

    highlight::ClipsRequest req;
    req.SourcePath = source;
    req.Brief = str("brief");
    req.Language = str("language");
    req.Model = str("model");
    req.Gemini = sharedGeminiSource();
    req.ClipCount = cmd.LookupFlag("count")->Int();
    req.MaxClipLenSec = cmd.LookupFlag("max-clip-len")->Float64();
    req.Aspect = str("aspect");
    req.Fit = str("fit");
    req.SubtitleStyle = str("style");
    req.WithTitles = !cmd.LookupFlag("no-titles")->Bool();
    req.ForceTranscribe = cmd.LookupFlag("force-transcribe")->Bool();
    // An empty value is not a choice for the transcript: it leaves the decision open, so that a
    // source without speech can still be handled by picture.
    req.SelectBy = cmd.LookupFlag("visual")->Bool() ? "visual" : "";

    clipsTreatmentFlags tf;
    tf.keywords = str("keywords");
    tf.accent = str("accent");
    tf.captionsPos = str("captions-pos");
    tf.brandName = str("brand-name");
    tf.brandLogo = str("brand-logo");
    tf.brandFont = str("brand-font");
    tf.brandAccent = str("brand-accent");
    tf.speakers = cmd.LookupFlag("speaker")->StringSlice();
    tf.speakerChips = str("speaker-chips");
    tf.intro = str("intro");
    tf.outro = str("outro");
    tf.music = str("music");
    tf.musicStyle = str("music-style");
    // --captions goes into the treatment, while --style goes into the request itself, so both may
    // reach the pipeline.
    req.Treatment = clipsTreatment(str("framing"), str("recentre"), str("cards"), str("captions"),
                                   cmd.LookupFlag("uppercase")->Bool(), tf);
    if (req.Treatment) {
      // The brand fonts are prepared only for a run with a treatment. A failure is tolerated: the
      // folder is cleared and the clips are rendered without it.
      try {
        opts.FontsDir = brandfonts::EnsureDir("");
      } catch (const std::exception&) {
        opts.FontsDir.clear();
      }
    }

    // If this throws, no manifest is written and nothing is uploaded.
    highlight::ClipsOutcome o =
        highlight::RunClips(ctx, outDir, opts.Progress, nullptr, nullptr, req, opts);
    // The same warnings go into the printed result too, so they reach both a person watching and a
    // program reading the output.
    for (const std::string& w : o.Warnings) output::WriteProgressLine("[vux] warning: " + w);

    clipsManifest m;
    m.model = o.Model;
    m.repairNotes = o.RepairNotes;
    m.source = source;
    for (const highlight::ClipResult& r : o.Clips) {
      manifestClip e;
      e.index = r.Index;
      e.title = r.Spec.Title;
      e.hook = r.Spec.Hook;
      e.startSec = r.Spec.StartS;
      e.endSec = r.Spec.EndS;
      e.durationSec = r.DurationS;
      e.file = fp::Base(r.OutPath);
      e.srt = r.SRTPath.empty() ? "" : fp::Base(r.SRTPath);
      e.vuro = fp::Base(r.VuroPath);
      e.width = r.W;
      e.height = r.H;
      m.clips.push_back(std::move(e));
    }
    // Written before the uploads, so a failed upload still leaves a described folder behind.
    try {
      base::WriteFileAtomic(fp::Join(outDir, "manifest.json"), json::MarshalIndent(m, "", "  "), 0644);
    } catch (const std::exception&) {
      // The clips are what the user came for; a manifest that cannot be
      // written does not undo them.
    }

    clipsResult res;
    res.clips = static_cast<int64_t>(o.Clips.size());
    res.model = o.Model;
    res.outDir = outDir;
    res.transcriptCached = o.TranscriptCached;
    res.warnings = o.Warnings;
    if (!uploadAlbum.empty() || !newUploadAlbum.empty()) {
      // In order; clips uploaded before a failure stay uploaded.
      for (const highlight::ClipResult& r : o.Clips) {
        try {
          // Each pass replaces the album label, so the result shows the one returned for the last
          // clip. Without clips the loop does not run and the label stays empty.
          res.album = uploadCollageResult(ctx, r.OutPath, uploadAlbum, newUploadAlbum);
        } catch (const std::exception&) {
          // The message tells that rendering succeeded and names the clip that stopped the
          // uploads. With five clips it begins \"rendered 5 clip(s) but uploading\". Later clips
          // are not tried, and the result below is not printed.
          throw Wrapf(std::current_exception(), "rendered {} clip(s) but uploading {} failed", o.Clips.size(),
                      fp::Base(r.OutPath));
        }
      }
    }
    output::Notify("vux media clips", fmt::format("{} clip(s) ready in {}", o.Clips.size(), outDir));
    output::Print(res);
  };
  return c;
}

}  // namespace vux::cmd
