// How local files are named on an ffmpeg command line. ffmpeg reads every
// input, output, list entry and script name as a URL: "concat:a.wav",
// "pipe:0" or "http:x" pick a protocol, and a name that begins with "-"
// reads as an option. Every builder of an ffmpeg argument vector places its
// files through these, so that no caller has to remember to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vux::base {

// A local file as an ffmpeg argument (input, output, probe, concat-list
// entry, filter script or metadata file): its absolute path (an absolute
// path comes back unchanged), or "file:" before the name when the working
// directory cannot be read. "" stays "".
std::string FFmpegFile(std::string_view path);

// The input options (before "-i") that make ffmpeg read a still image from
// exactly the file named. ffmpeg's image demuxer, which it picks for a name
// with an image extension, reads a "%" in the name as a frame-number
// pattern: "p%03d.png" opens "p001.png", and a "%" that starts no pattern
// cuts the name short. Such a name is given to that demuxer explicitly with
// the pattern off ("-f image2 -pattern_type none"); any other name is read
// as it is and needs no option (the option exists for that demuxer alone).
std::vector<std::string> FFmpegStillInput(std::string_view path);

// The closing arguments of a run that writes a video: the file as
// FFmpegFile gives it, preceded by "-f mp4" when ffmpeg would not know the
// container from the name (no extension, or one that names no video
// container), so that any name gets an MP4 file.
std::vector<std::string> FFmpegVideoOutput(std::string_view path);

}  // namespace vux::base
