// concat: the demuxer's list file, the argument vectors of a copy and a
// re-encode, the check whether the clips can be copied, and the join.
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/ffmpeg_args.h"
#include "base/files.h"
#include "base/text.h"
#include "base/unicode.h"
#include "highlight/highlight.h"
#include "mediatools/mediatools.h"
#include "mp4info/mp4info.h"
#include "output/output.h"

namespace vux::mediatools {

// Joins clips into one file with ffmpeg's concat demuxer, by stream copy where the clips match and
// by re-encode where they differ or the job asks for it. concatClips probes every clip, lets
// concatCopyMismatch settle the mode, writes the list with writeConcatListFile and runs the
// arguments of buildConcatArgs, with one more run as a re-encode if a copy fails. A separate audio
// track replaces the clips' own sound, which changes both the comparison and the stream mapping.
std::string writeConcatListFile(const std::vector<std::string>& clips) {
  std::string text;
  for (const std::string& clip : clips) {
    // The list is read line by line: a line break would end the entry and
    // start a directive of the file name's choosing.
    if (clip.find_first_of("\n\r") != std::string::npos) {
      throw Errorf("input clip {}: a path holding a line break cannot go into the concat list", base::Quote(clip));
    }
    // The demuxer resolves a relative entry against the list's own directory, here the temporary
    // one, so the path is converted before it is written.
    std::string path = base::FFmpegFile(clip);
    std::string quoted;
    for (char c : path) {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new quote opened: it's.mp4 is written 'it'\''s.mp4'.
      if (c == '\'')
        quoted += "'\\''";
      else
        quoted += c;
    }
    text += "file '" + quoted + "'\n";
  }
  std::optional<base::TempFile> f;
  try {
    f.emplace("", "vux-concat-*.txt");
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "creating concat list file");
  }
  try {
    f->Write(text);
  } catch (const std::exception&) {
    throw Wrap(std::current_exception(), "writing concat list file");
  }
  // Closed before the name is handed out, so that ffmpeg reads a finished file.
  f->Close();
  return f->Release();
}

std::vector<std::string> buildConcatArgs(const std::string& list, const std::string& audio,
                                         const std::string& output, bool reencode, double audioSeconds) {
  // Input options act on the -i that follows them, so the format and -safe must precede the list.
  // With -safe 0 the demuxer accepts absolute paths.
  std::vector<std::string> args = {"-y", "-hide_banner", "-loglevel", "warning", "-stats",
                                   "-f", "concat", "-safe", "0", "-i", base::FFmpegFile(list)};
  if (audio.empty()) {
    if (reencode) {
      args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k"});
    } else {
      args.insert(args.end(), {"-c", "copy"});
    }
  } else {
    // The list is input 0 and the track input 1, so the maps take the picture from the join and
    // the sound from the track alone.
    args.insert(args.end(), {"-i", base::FFmpegFile(audio), "-map", "0:v:0", "-map", "1:a:0"});
    if (reencode) {
      args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    } else {
      args.insert(args.end(), {"-c:v", "copy"});
    }
    // The track is encoded to AAC in either mode; only the picture can be copied here.
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k", "-ac", "2", "-shortest"});
    // The cut is written in seconds to three decimals, 12.3456 as 12.346. An unknown length (0)
    // leaves only -shortest to end the output.
    if (reencode && audioSeconds > 0) args.insert(args.end(), {"-t", fmt::format("{:.3f}", audioSeconds)});
  }
  args.insert(args.end(), {"-movflags", "+faststart"});
  const std::vector<std::string> out = base::FFmpegVideoOutput(output);
  args.insert(args.end(), out.begin(), out.end());
  return args;
}

namespace {

// This text serves both as the comparison in trackDifference and as the message shown, so a field
// added here changes both.
std::string describeTrack(const mp4info::Track& t) {
  if (t.Handler == "vide") return fmt::format("{} {}x{}", t.Codec, t.Width, t.Height);
  return fmt::format("{} {} ch {} Hz", t.Codec, t.Channels, t.SampleRate);
}

// How clip b's streams differ from clip a's ("" when they match).
std::string trackDifference(const std::vector<mp4info::Track>& a, const std::vector<mp4info::Track>& b) {
  auto kinds = [](const std::vector<mp4info::Track>& ts) {
    std::string k;
    for (const auto& t : ts) k += t.Handler == "vide" ? "video " : "audio ";
    return k.empty() ? std::string("no streams") : std::string(base::TrimSpace(k));
  };
  // Equal counts are settled first, since the loop below indexes both lists with the same i.
  if (a.size() != b.size()) return fmt::format("{} against {}", kinds(b), kinds(a));
  for (size_t i = 0; i < a.size(); i++) {
    const mp4info::Track& x = a[i];
    const mp4info::Track& y = b[i];
    if (x == y) continue;
    if (x.Handler != y.Handler) return fmt::format("{} against {}", kinds(b), kinds(a));
    // Differences are tested from the easiest to explain to the least: track kind, codec and size,
    // rotation, then the rest. A 1280x720 clip after a 1920x1080 one is reported by its size.
    if (describeTrack(x) != describeTrack(y)) return fmt::format("{} against {}", describeTrack(y), describeTrack(x));
    if (x.Matrix != y.Matrix) return "a different rotation";
    // Reached when the tracks are unequal though their kind, description and matrix agree, so the
    // message can only name codec settings.
    return fmt::format("other {} codec settings", x.Handler == "vide" ? "video" : "audio");
  }
  return "";
}

// Compared as a whole string, so frame rate, pixel format and rotation count as differences too.
// The sound is left out when a separate track will replace it.
std::string describeProbe(const vuro::MediaProbe& p, bool withAudio) {
  std::string d = fmt::format("{} {}x{} {} {} fps", p.VideoCodec, p.W, p.H, p.PixFmt, base::FormatFloatG(p.FPS));
  if (p.Rotated) d += " rotated";
  if (withAudio) d += p.HasAudio ? " with " + p.AudioCodec + " audio" : " without audio";
  return d;
}

}  // namespace

std::string concatCopyMismatch(const Context& ctx, const std::string& ffmpeg, const std::vector<std::string>& clips,
                               bool ownAudio) {
  if (clips.size() < 2) return "";
  std::vector<std::vector<mp4info::Track>> read;
  for (const std::string& clip : clips) {
    auto tracks = mp4info::ReadTracks(clip);
    // One clip without readable tracks ends this method for all of them: read stays shorter than
    // clips, and the size test below then falls through to the probes.
    if (!tracks) break;
    // The clips' own sound is not mapped when a track is laid over, so it must not force a
    // re-encode.
    if (ownAudio) std::erase_if(*tracks, [](const mp4info::Track& t) { return t.Handler != "vide"; });
    read.push_back(std::move(*tracks));
  }
  if (read.size() == clips.size()) {
    // Comparing with the first clip is enough, and the first one that differs is the one named.
    for (size_t i = 1; i < clips.size(); i++) {
      std::string diff = trackDifference(read[0], read[i]);
      if (!diff.empty()) return fmt::format("{}: {}", base::Quote(clips[i]), diff);
    }
    return "";
  }
  // Not all of them are MP4 or QuickTime files: what ffmpeg reports.
  std::vector<std::string> described;
  for (const std::string& clip : clips) {
    try {
      described.push_back(describeProbe(highlight::ProbeMedia(ctx, ffmpeg, clip), !ownAudio));
    } catch (const std::exception&) {
      return "";
    }
  }
  for (size_t i = 1; i < clips.size(); i++) {
    if (described[i] != described[0])
      return fmt::format("{}: {} against {}", base::Quote(clips[i]), described[i], described[0]);
  }
  return "";
}

void statConcatClips(const std::vector<std::string>& clips) {
  for (const std::string& clip : clips) {
    try {
      // A stat shows only that the path can be reached; whether ffmpeg can read the clip is tested
      // by the probes in concatClips.
      base::Stat(clip);
    } catch (const std::exception&) {
      throw Wrapf(std::current_exception(), "input clip {}", base::Quote(clip));
    }
  }
}

ConcatResult concatClips(const Context& ctx, const std::string& ffmpeg, const ConcatJob& job) {
  const std::vector<std::string>& clips = job.Clips;
  const std::string& audio = job.Audio;
  bool reencode = job.Reencode;
  // ffmpeg's concat reader skips a clip it cannot open and still exits 0,
  // with the rest of the join missing: such a clip is refused first.
  for (const std::string& clip : clips) {
    try {
      highlight::ProbeMedia(ctx, ffmpeg, clip);
    } catch (const std::exception&) {
      // After a cancellation the error is passed on as it is, so that the clip is not blamed for
      // it.
      if (ctx.Done()) throw;
      throw Wrapf(std::current_exception(), "input clip {}", base::Quote(clip));
    }
  }

  // A stream copy of clips that differ exits 0 and writes a file whose
  // later clips play wrongly (other sizes, other parameter sets): such
  // clips go straight to the re-encode.
  if (!reencode) {
    if (std::string diff = concatCopyMismatch(ctx, ffmpeg, clips, !audio.empty()); !diff.empty()) {
      output::Progressf("[vux] the clips differ ({}) — joining them with a re-encode instead of a stream copy...",
                        diff);
      reencode = true;
    }
  }

  const std::string list = writeConcatListFile(clips);
  // The guard lives until the method returns or throws, so the list is still there for the retry.
  // Its destructor swallows errors because an exception leaving it would end the program.
  struct Remove {
    std::string path;
    ~Remove() {
      try {
        base::Remove(path);
      } catch (const std::exception&) {
      }
    }
  } removeList{list};
  // A re-encode with an audio track is cut at the track's length.
  auto args = [&](bool re) {
    double seconds = 0;
    // The track is probed only where its length is used. A failed probe is not fatal: 0 drops the
    // -t option.
    if (re && !audio.empty()) {
      try {
        seconds = highlight::ProbeMedia(ctx, ffmpeg, audio).Duration;
      } catch (const std::exception&) {
        seconds = 0;
      }
    }
    return buildConcatArgs(list, audio, job.Output, re, seconds);
  };
  try {
    runToolFFmpeg(ctx, ffmpeg, args(reencode));
  } catch (const std::exception&) {
    // A failed re-encode has nothing to fall back on. After a failed copy, -y lets the second run
    // overwrite whatever the first left behind.
    if (reencode) throw;
    output::Progressf("[vux] stream-copy concat failed, retrying with re-encode...");
    // Set again here so that the result's mode tells how the output was really made.
    reencode = true;
    runToolFFmpeg(ctx, ffmpeg, args(true));
  }
  return ConcatResult{audio, ffmpeg, clips, reencode ? "reencode" : "copy", job.Output};
}

}  // namespace vux::mediatools
